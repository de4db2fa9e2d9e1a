// recording_check: compares what korvid-ingest --record wrote for one session (an H.264 Annex-B file
// and an ADTS file) with the files that were published, unit by unit and byte for byte.
// Usage: recording_check [--unsent-audio-tail] SOURCE.h264 SOURCE.aac RECORDED.h264 RECORDED.aac
//   --unsent-audio-tail  the publisher may never send its last AAC packet (ffmpeg holds back the
//                        access units it is gathering when its input ends)
// Exit status 0 when the recording holds exactly what was sent.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "MediaFixture.hh"

namespace {

using korvid::test::Unit;
using korvid::test::VideoCodec;

constexpr uint8_t kSps = 7;
constexpr uint8_t kPps = 8;

struct AdtsFrame {
    unsigned samplingIndex = 0;
    unsigned channels = 0;
    Unit payload;
};

bool readFile(const char* path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

// False, with the offset in error, at the first frame that is not a whole ADTS frame.
bool splitAdts(const std::vector<uint8_t>& stream, std::vector<AdtsFrame>& frames, std::string& error) {
    size_t offset = 0;
    while (offset < stream.size()) {
        const uint8_t* header = stream.data() + offset;
        // The fixed header must be there and begin with the sync word.
        if (stream.size() - offset < 7 || header[0] != 0xFF || (header[1] & 0xF0) != 0xF0) {
            error = "no ADTS header at byte " + std::to_string(offset);
            return false;
        }
        const size_t headerSize = (header[1] & 0x01) ? 7 : 9;
        const size_t length = (size_t(header[3] & 0x03) << 11) | (size_t(header[4]) << 3) | (header[5] >> 5);
        // The frame must hold its header and fit in the file.
        if (length < headerSize || length > stream.size() - offset) {
            error = "ADTS frame at byte " + std::to_string(offset) + " overruns the file";
            return false;
        }
        AdtsFrame frame;
        frame.samplingIndex = (header[2] >> 2) & 0x0F;
        frame.channels = unsigned((header[2] & 0x01) << 2 | header[3] >> 6);
        frame.payload.assign(header + headerSize, header + length);
        frames.push_back(std::move(frame));
        offset += length;
    }
    return true;
}

std::string describe(const Unit& unit) {
    char text[64];
    std::snprintf(text, sizeof text, "%zu bytes, first %02X %02X", unit.size(), unit.empty() ? 0 : unit[0],
                  unit.size() < 2 ? 0 : unit[1]);
    return text;
}

// Empty when equal, else where the sequences first differ.
std::string firstDifference(const std::vector<Unit>& expected, const std::vector<Unit>& actual) {
    for (size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
        if (expected[i] != actual[i]) {
            return "unit " + std::to_string(i) + " differs: sent " + describe(expected[i]) + ", recorded " +
                   describe(actual[i]);
        }
    }
    if (expected.size() != actual.size()) {
        return std::to_string(expected.size()) + " units sent, " + std::to_string(actual.size()) +
               " recorded";
    }
    return {};
}

int failures = 0;

void fail(const std::string& what) {
    std::printf("  %s\n", what.c_str());
    ++failures;
}

void checkVideo(const std::vector<Unit>& source, const std::vector<Unit>& recorded) {
    // A decoder needs the parameter sets before the first slice; the recorder writes them first.
    bool seenSps = false, seenPps = false;
    for (const Unit& unit : recorded) {
        const uint8_t type = korvid::test::nalUnitType(VideoCodec::H264, unit);
        if (korvid::test::isSlice(VideoCodec::H264, type)) break;
        seenSps = seenSps || type == kSps;
        seenPps = seenPps || type == kPps;
    }
    if (!seenSps || !seenPps) fail("video: the recording has no SPS and PPS before its first slice");
    // Publishers may move parameter sets and delimiters to the SDP, repeat or drop them, and the
    // recorder writes the SDP's first.
    const std::vector<Unit> sent = korvid::test::unchangedUnits(VideoCodec::H264, source, false);
    const std::vector<Unit> got = korvid::test::unchangedUnits(VideoCodec::H264, recorded, false);
    const std::string difference = firstDifference(sent, got);
    if (!difference.empty()) fail("video (parameter sets and delimiters aside): " + difference);
    if (got.empty()) fail("video: nothing recorded");
}

void checkAudio(const std::vector<AdtsFrame>& source, const std::vector<AdtsFrame>& recorded,
                bool unsentTail) {
    std::vector<Unit> sent, got;
    for (const AdtsFrame& frame : source) sent.push_back(frame.payload);
    for (const AdtsFrame& frame : recorded) got.push_back(frame.payload);
    if (unsentTail && got.size() < sent.size() &&
        sent.size() - got.size() <= korvid::test::ffmpegUnsentAudioLimit(sent)) {
        sent.resize(got.size());
    }
    const std::string difference = firstDifference(sent, got);
    if (!difference.empty()) fail("audio: " + difference);
    if (got.empty()) {
        fail("audio: nothing recorded");
        return;
    }
    // The recorder infers the format from the frame timestamps, so this also checks their spacing.
    if (recorded[0].samplingIndex != source[0].samplingIndex || recorded[0].channels != source[0].channels) {
        fail("audio: recorded as sampling index " + std::to_string(recorded[0].samplingIndex) + " with " +
             std::to_string(recorded[0].channels) + " channels, sent as " +
             std::to_string(source[0].samplingIndex) + " with " + std::to_string(source[0].channels));
    }
}

}  // namespace

int main(int argc, char** argv) {
    bool unsentTail = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--unsent-audio-tail") == 0) {
        unsentTail = true;
        first = 2;
    }
    if (argc - first != 4) {
        std::fputs(
            "usage: recording_check [--unsent-audio-tail] SOURCE.h264 SOURCE.aac RECORDED.h264 "
            "RECORDED.aac\n",
            stderr);
        return 2;
    }
    std::vector<uint8_t> files[4];
    for (int i = 0; i < 4; ++i) {
        if (!readFile(argv[first + i], files[i])) {
            std::printf("  cannot read %s\n", argv[first + i]);
            return 1;
        }
    }
    const std::vector<Unit> sourceVideo = korvid::test::splitAnnexB(files[0]);
    const std::vector<Unit> recordedVideo = korvid::test::splitAnnexB(files[2]);
    std::vector<AdtsFrame> sourceAudio, recordedAudio;
    std::string error;
    if (!splitAdts(files[1], sourceAudio, error) || sourceAudio.empty() || sourceVideo.empty()) {
        std::printf("  the source files hold no units %s\n", error.c_str());
        return 1;
    }
    if (!splitAdts(files[3], recordedAudio, error)) fail("audio: " + error);
    checkVideo(sourceVideo, recordedVideo);
    checkAudio(sourceAudio, recordedAudio, unsentTail);
    if (failures > 0) return 1;
    std::printf("  %zu NAL units and %zu AAC access units recorded as sent\n", recordedVideo.size(),
                recordedAudio.size());
    return 0;
}
