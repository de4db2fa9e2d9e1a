// Test media for the end-to-end tests: a 4-second MP4 (H.264 or H.265 with AAC) made with ffmpeg's
// test sources, its video as an Annex-B stream and its audio as ADTS, and the source units that a
// publisher sends (NAL units without start codes, AAC access units without ADTS headers) to compare
// with what reaches the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvid::test {

enum class VideoCodec { H264, H265 };

using Unit = std::vector<uint8_t>;

struct TestMedia {
    VideoCodec codec = VideoCodec::H264;
    std::string container;    // MP4: the video track and a mono 44.1 kHz AAC track
    std::string videoStream;  // Annex-B elementary stream (.h264 / .h265)
    std::string audioStream;  // ADTS (.aac)
    std::vector<Unit> videoUnits;
    std::vector<Unit> audioUnits;
    double durationSeconds = 0;
    double framesPerSecond = 0;
};

// The NAL unit header's type, for either codec; 0xFF for an empty unit.
uint8_t nalUnitType(VideoCodec codec, const Unit& unit);
bool isParameterSet(VideoCodec codec, uint8_t type);
bool isSlice(VideoCodec codec, uint8_t type);
bool isAccessUnitDelimiter(VideoCodec codec, uint8_t type);
bool isSei(VideoCodec codec, uint8_t type);

// The units that publishers pass on unchanged: all but parameter sets and access unit delimiters,
// which they may add, drop or move out of band, and SEI when dropSei is set.
std::vector<Unit> unchangedUnits(VideoCodec codec, const std::vector<Unit>& units, bool dropSei);

// ffmpeg 5.1 gathers AAC access units into one RTP packet up to its payload limit and never sends
// the packet it is gathering when the input ends: the last few units of a file never leave it. The
// most final units that one such packet holds.
size_t ffmpegUnsentAudioLimit(const std::vector<Unit>& accessUnits);

// The NAL units of an Annex-B stream, without start codes and trailing zero bytes.
std::vector<Unit> splitAnnexB(const std::vector<uint8_t>& stream);
// The access units of an ADTS stream with their headers (and CRCs) removed; false when a header is
// malformed or a frame runs past the end.
bool splitAdts(const std::vector<uint8_t>& stream, std::vector<Unit>& accessUnits);

bool readFile(const std::string& path, std::vector<uint8_t>& bytes);

class MediaFixture {
public:
    // The media of that codec, made at the first call in this process; null when ffmpeg is missing
    // or failed (failure() says why). With KORVID_TEST_MEDIA_DIR set, the files are made once in that
    // directory and every later process reuses them (encoding takes seconds per process).
    static const TestMedia* media(VideoCodec codec);
    static std::string failure();
    // A new empty directory inside the run's temporary directory (removed at exit); empty on failure.
    static std::string scratchDirectory(const std::string& name);
};

}  // namespace korvid::test
