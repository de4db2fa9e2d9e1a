// A generated stream for publishing without files: video of synthetic NAL units with valid headers
// (a group of 25 pictures: parameter sets and an IDR picture, then 24 predicted pictures) and AAC
// access units for 44.1 kHz stereo. The payload bytes do not decode, but the sizes (about 1 Mbit/s
// of video, 128 kbit/s of audio) and the NAL unit structure are those of a real encoder's output,
// so that fragmentation, pacing and the server's depacketizers are exercised as with real media.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "H26xReader.hh"
#include "MediaSource.hh"

namespace publish {

class TestPatternVideo final : public MediaSource {
public:
    explicit TestPatternVideo(VideoCodec codec);

    // The parameter sets every group of pictures starts with, in SDP order.
    const std::vector<MediaUnit>& parameterSets() const { return parameterSets_; }

    bool nextFrame(std::vector<MediaUnit>& units) override;
    void rewind() override { frameIndex_ = 0; }

private:
    VideoCodec codec_;
    std::vector<MediaUnit> parameterSets_;
    std::vector<uint8_t> picture_;
    uint64_t frameIndex_ = 0;
};

class TestPatternAudio final : public MediaSource {
public:
    TestPatternAudio();

    static constexpr uint32_t kSampleRate = 44100;
    static constexpr uint32_t kChannels = 2;
    static constexpr uint16_t kConfig = 0x1210;  // AAC LC, 44.1 kHz, stereo

    bool nextFrame(std::vector<MediaUnit>& units) override;
    void rewind() override { frameIndex_ = 0; }

private:
    std::vector<uint8_t> accessUnit_;
    uint64_t frameIndex_ = 0;
};

}  // namespace publish
