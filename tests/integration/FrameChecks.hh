// Comparisons of what reached the host with the source media, shared by the end-to-end tests. Each
// answers an assertion result whose message names the first difference.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "HostRecorder.hh"
#include "MediaFixture.hh"

namespace korvid::test {

uint32_t codecNumber(VideoCodec codec);

// The source's parameter sets in the order an SDP carries them: SPS, PPS (H.264) or VPS, SPS, PPS.
std::vector<Unit> announcedParameterSets(const TestMedia& media);

std::vector<Unit> bytesOf(const std::vector<ReceivedFrame>& frames);

// The units played over and over (as a publisher looping its files sends them), cut to count.
std::vector<Unit> looped(const std::vector<Unit>& units, size_t count);

size_t sliceCount(VideoCodec codec, const std::vector<Unit>& units);
size_t sliceCount(VideoCodec codec, const std::vector<ReceivedFrame>& frames);
size_t frameCount(const std::vector<ReceivedFrame>& frames, uint32_t codec);

// The two sequences are equal.
testing::AssertionResult sameUnits(const std::vector<Unit>& expected, const std::vector<Unit>& actual);

// The frames begin with the announced parameter sets, so a decoder has them before the first slice.
testing::AssertionResult startsWithParameterSets(const TestMedia& media,
                                                 const std::vector<ReceivedFrame>& video);

// Timestamps never go back (read as signed 32-bit differences, since they wrap), except once by at
// most syncStepBackMs, and the last lies expectedSpanSeconds after the first, within the tolerance
// (a share of the span).
testing::AssertionResult timestampsAdvance(const std::vector<ReceivedFrame>& frames,
                                           double expectedSpanSeconds, double tolerance,
                                           int32_t syncStepBackMs = 0);

// Exactly one session started, with these codecs, and ended once; every frame carries its id.
testing::AssertionResult oneSession(const HostRecorder& host, uint32_t videoCodec, uint32_t audioCodec);

struct DeliveryExpectation {
    // The publisher moved SEI out of the stream, or may have.
    bool dropSei = false;
    // This many of the first AAC access units are not sent (a demuxer that applies the MP4 edit list
    // drops the encoder's priming unit).
    size_t leadingAudioDropped = 0;
    // At most this many of the final AAC access units may be missing (never sent).
    size_t unsentAudioTail = 0;
    // Where the publisher's first RTCP sender report comes after its first frames, the server moves
    // the presentation times from the reception clock to the publisher's clock then: they may step
    // back once by up to this much.
    int32_t syncStepBackMs = 0;
};

// The full check of one publication of the media: one session with the right codecs, the SDP's
// parameter sets first, every unchanged video unit and every AAC access unit in order, byte for
// byte, and timestamps that advance with the media.
void expectSourceDelivered(const HostRecorder& host, const TestMedia& media,
                           const DeliveryExpectation& expectation);

}  // namespace korvid::test
