// A generated stream for publishing without files, decodable without an encoder: video of colour
// bars with a moving box (PatternPicture) in groups of 25 pictures, parameter sets and an IDR
// picture of raw-sample blocks, then 24 P pictures that code only the blocks that changed (about
// 1.4 Mbit/s at 25 frames a second); and AAC-LC silence for 44.1 kHz stereo, padded to about
// 128 kbit/s. Sizes and NAL unit structure are like a real encoder's, so that fragmentation, pacing
// and the server's depacketizers are exercised as with real media. Each frame is coded when it is
// asked for, into storage that is reused.
#pragma once

#include <cstdint>
#include <vector>

#include "H264PcmWriter.hh"
#include "H265PcmWriter.hh"
#include "H26xReader.hh"
#include "MediaSource.hh"
#include "PatternPicture.hh"

namespace publish {

class TestPatternVideo final : public MediaSource {
public:
    explicit TestPatternVideo(VideoCodec codec);

    // The parameter sets every group of pictures starts with, in SDP order.
    const std::vector<MediaUnit>& parameterSets() const { return parameterSets_; }

    bool nextFrame(std::vector<MediaUnit>& units) override;
    void rewind() override { frameIndex_ = 0; }

private:
    void writeSlice(const PatternPicture& picture, const PatternPicture& previous, unsigned slice);

    VideoCodec codec_;
    std::vector<std::vector<uint8_t>> parameterSetBytes_;
    std::vector<MediaUnit> parameterSets_;
    PatternPicture pictures_[2];
    H264PcmWriter h264_;
    H265PcmWriter h265_;
    std::vector<uint8_t> slices_[PatternPicture::kSlices];
    uint64_t frameIndex_ = 0;
};

class TestPatternAudio final : public MediaSource {
public:
    TestPatternAudio() = default;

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
