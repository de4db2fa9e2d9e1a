/*
 * Compares what the host recorded with the source media and words the first difference as an
 * assertion result. expectSourceDelivered() joins the single checks: it splits the recorded frames
 * by codec, then tests the session, the leading parameter sets, the content of both streams and
 * their timestamps. The helpers before it turn media and frames into plain lists of units, so that
 * one comparison, sameUnits(), serves video and audio alike. Nothing here keeps state between
 * calls.
 */
#include "FrameChecks.hh"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "korvid/ingest.h"

namespace korvid::test {

namespace {

std::string hexPrefix(const Unit& unit) {
    std::string text;
    // Room for two hex digits, a space and the terminating null.
    char byte[4];
    for (size_t i = 0; i < unit.size() && i < 8; ++i) {
        std::snprintf(byte, sizeof byte, "%02x ", unit[i]);
        text += byte;
    }
    return text + "(" + std::to_string(unit.size()) + " bytes)";
}

}  // namespace

// Gives the number that received frames carry as their codec. Any value other than H264 is taken
// as H265.
uint32_t codecNumber(VideoCodec codec) {
    return codec == VideoCodec::H264 ? CODEC_H264 : CODEC_H265;
}

std::vector<Unit> announcedParameterSets(const TestMedia& media) {
    // These are NAL unit types: 7 and 8 are SPS and PPS in H.264; 32, 33 and 34 are VPS, SPS and
    // PPS in H.265. Their order here is the order of the result.
    const std::vector<uint8_t> order =
        media.codec == VideoCodec::H264 ? std::vector<uint8_t>{7, 8} : std::vector<uint8_t>{32, 33, 34};
    std::vector<Unit> sets;
    for (uint8_t type : order) {
        for (const Unit& unit : media.videoUnits) {
            if (nalUnitType(media.codec, unit) == type) {
                sets.push_back(unit);
                // Only the first unit of each type is taken, however often the stream repeats it.
                // A type that doesn't occur is left out, so the result can be shorter than the
                // order list.
                break;
            }
        }
    }
    return sets;
}

std::vector<Unit> bytesOf(const std::vector<ReceivedFrame>& frames) {
    std::vector<Unit> units;
    units.reserve(frames.size());
    for (const ReceivedFrame& frame : frames) units.push_back(frame.bytes);
    return units;
}

std::vector<Unit> looped(const std::vector<Unit>& units, size_t count) {
    std::vector<Unit> repeated;
    // Units A, B, C with a count of 5 give A, B, C, A, B. The test for empty units also prevents a
    // remainder by zero.
    for (size_t i = 0; i < count && !units.empty(); ++i) repeated.push_back(units[i % units.size()]);
    return repeated;
}

size_t sliceCount(VideoCodec codec, const std::vector<Unit>& units) {
    size_t slices = 0;
    for (const Unit& unit : units) slices += isSlice(codec, nalUnitType(codec, unit)) ? 1 : 0;
    return slices;
}

size_t sliceCount(VideoCodec codec, const std::vector<ReceivedFrame>& frames) {
    size_t slices = 0;
    for (const ReceivedFrame& frame : frames) {
        // The codec is tested first because the list may hold audio too, whose bytes would be
        // misread as a NAL unit header.
        if (frame.codec == codecNumber(codec) && isSlice(codec, nalUnitType(codec, frame.bytes))) ++slices;
    }
    return slices;
}

size_t frameCount(const std::vector<ReceivedFrame>& frames, uint32_t codec) {
    size_t count = 0;
    for (const ReceivedFrame& frame : frames) count += frame.codec == codec ? 1 : 0;
    return count;
}

testing::AssertionResult sameUnits(const std::vector<Unit>& expected, const std::vector<Unit>& actual) {
    // The common part is compared before the lengths, so a unit lost in the middle is reported at
    // its position and not just as a wrong count.
    const size_t common = std::min(expected.size(), actual.size());
    for (size_t i = 0; i < common; ++i) {
        if (expected[i] != actual[i]) {
            return testing::AssertionFailure()
                   << "unit " << i << " of " << expected.size() << " differs: expected "
                   << hexPrefix(expected[i]) << ", received " << hexPrefix(actual[i]) << " (" << actual.size()
                   << " received)";
        }
    }
    if (expected.size() != actual.size()) {
        return testing::AssertionFailure() << "expected " << expected.size() << " units, received "
                                           << actual.size() << " (the first " << common << " agree)";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult startsWithParameterSets(const TestMedia& media,
                                                 const std::vector<ReceivedFrame>& video) {
    const std::vector<Unit> sets = announcedParameterSets(media);
    if (sets.empty()) return testing::AssertionFailure() << "the source has no parameter sets";
    // Also keeps the index into video within range in the loop below.
    if (video.size() < sets.size())
        return testing::AssertionFailure() << "only " << video.size() << " video frames";
    for (size_t i = 0; i < sets.size(); ++i) {
        if (video[i].bytes != sets[i]) {
            return testing::AssertionFailure() << "video frame " << i << " is " << hexPrefix(video[i].bytes)
                                               << ", not the announced parameter set " << hexPrefix(sets[i]);
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult timestampsAdvance(const std::vector<ReceivedFrame>& frames,
                                           double expectedSpanSeconds, double tolerance,
                                           int32_t syncStepBackMs) {
    if (frames.size() < 2) return testing::AssertionFailure() << "fewer than two frames";
    bool steppedBack = false;
    for (size_t i = 1; i < frames.size(); ++i) {
        // The cast makes a wrap look like the small step it is: from 4294967290 to 10 the
        // difference is 16, not a huge jump back.
        const int32_t step = int32_t(frames[i].timestampMs - frames[i - 1].timestampMs);
        if (step >= 0) continue;
        // One step back of exactly syncStepBackMs still passes; a second one fails whatever its
        // size. With the default of 0 the first step back already fails.
        if (steppedBack || -step > syncStepBackMs) {
            return testing::AssertionFailure()
                   << "timestamp of frame " << i << " goes back by " << -step << " ms ("
                   << frames[i - 1].timestampMs << " then " << frames[i].timestampMs << ")";
        }
        steppedBack = true;
    }
    const double span = int32_t(frames.back().timestampMs - frames.front().timestampMs) / 1000.0;
    // The tolerance is a share of the expected span: 10 s with 0.1 accepts 9 s to 11 s. A
    // permitted step back shortens the measured span and has to fit in here as well.
    if (std::fabs(span - expectedSpanSeconds) > tolerance * expectedSpanSeconds) {
        return testing::AssertionFailure() << "timestamps span " << span << " s, expected "
                                           << expectedSpanSeconds << " s within " << tolerance * 100 << " %";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult oneSession(const HostRecorder& host, uint32_t videoCodec, uint32_t audioCodec) {
    const std::vector<StartedSession> started = host.started();
    const std::vector<uint32_t> ended = host.ended();
    // Checked first, since the code below reads started[0].
    if (started.size() != 1)
        return testing::AssertionFailure() << started.size() << " sessions started, not 1";
    const StartedSession& session = started[0];
    if (session.videoCodec != videoCodec || session.audioCodec != audioCodec) {
        return testing::AssertionFailure()
               << "session started with codecs (" << session.videoCodec << ", " << session.audioCodec
               << "), expected (" << videoCodec << ", " << audioCodec << ")";
    }
    if (ended.size() != 1 || ended[0] != session.sessionId) {
        return testing::AssertionFailure()
               << ended.size() << " session ends reported, expected one of " << session.sessionId;
    }
    // Frames of every codec are looked at here, so a stray session is noticed even if the later
    // checks by codec would not select its frames.
    for (const ReceivedFrame& frame : host.allFrames()) {
        if (frame.sessionId != session.sessionId)
            return testing::AssertionFailure() << "a frame of session " << frame.sessionId << " arrived";
    }
    return testing::AssertionSuccess();
}

// The checks use EXPECT, so one run reports all differences; each has to cope with lists that an
// earlier failure left short or empty.
void expectSourceDelivered(const HostRecorder& host, const TestMedia& media,
                           const DeliveryExpectation& expectation) {
    constexpr double kSpanTolerance = 0.1;
    const uint32_t videoCodec = codecNumber(media.codec);
    EXPECT_TRUE(oneSession(host, videoCodec, CODEC_MPEG4_GENERIC));

    const std::vector<ReceivedFrame> video = host.frames(videoCodec);
    const std::vector<ReceivedFrame> audio = host.frames(CODEC_MPEG4_GENERIC);
    EXPECT_TRUE(startsWithParameterSets(media, video));
    // Both sides pass through the same filter, so units it leaves out can't cause a difference,
    // whether they were sent or not.
    EXPECT_TRUE(sameUnits(unchangedUnits(media.codec, media.videoUnits, expectation.dropSei),
                          unchangedUnits(media.codec, bytesOf(video), expectation.dropSei)))
        << "video";
    // The min keeps the unsigned subtraction from wrapping when more units are to be dropped than
    // exist. With 100 units and 1 dropped, 99 are available.
    const size_t available =
        media.audioUnits.size() - std::min(media.audioUnits.size(), expectation.leadingAudioDropped);
    // If 97 of those 99 arrived, 2 are missing. More units than available count as 0 missing, and
    // sameUnits() then reports the surplus.
    const size_t missing = available - std::min(available, audio.size());
    EXPECT_LE(missing, expectation.unsentAudioTail) << "audio access units missing at the end";
    // Continuing the example, this takes units 1 to 97, exactly 97 of them. As missing never
    // exceeds available, the range can't turn negative.
    const std::vector<Unit> sentAudio(media.audioUnits.begin() + long(media.audioUnits.size() - available),
                                      media.audioUnits.end() - long(missing));
    // The count alone can't tell where units were lost. The expected list is shortened only at its
    // end, so a gap earlier in the stream shows up here as a differing unit.
    EXPECT_TRUE(sameUnits(sentAudio, bytesOf(audio))) << "audio";
    EXPECT_TRUE(timestampsAdvance(video, media.durationSeconds, kSpanTolerance, expectation.syncStepBackMs))
        << "video";
    EXPECT_TRUE(timestampsAdvance(audio, media.durationSeconds, kSpanTolerance, expectation.syncStepBackMs))
        << "audio";
}

}  // namespace korvid::test
