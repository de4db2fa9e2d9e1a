#include "TestPattern.hh"

namespace publish {

namespace {

constexpr uint64_t kPicturesPerGroup = 25;
constexpr size_t kIntraPictureBytes = 25000;
constexpr size_t kPredictedPictureBaseBytes = 3500;
constexpr size_t kAccessUnitBaseBytes = 340;

// Baseline profile, level 3.0, 320x240 (a decodable SPS), and its PPS.
const uint8_t kH264Sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4};
const uint8_t kH264Pps[] = {0x68, 0xCE, 0x3C, 0x80};
// H.265 parameter sets with valid NAL unit headers; their contents are placeholders.
const uint8_t kH265Vps[] = {0x40, 0x01, 0x0C, 0x01, 0xFF, 0xFF, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00,
                            0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0x95, 0x98, 0x09};
const uint8_t kH265Sps[] = {0x42, 0x01, 0x01, 0x01, 0x60, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                            0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x5D, 0xA0, 0x0A, 0x08, 0x0F,
                            0x16, 0x59, 0x59, 0x52, 0x93, 0x0B, 0xC0, 0x5A, 0x02, 0x00, 0x00,
                            0x03, 0x00, 0x02, 0x00, 0x00, 0x03, 0x00, 0x32, 0x10};
const uint8_t kH265Pps[] = {0x44, 0x01, 0xC1, 0x72, 0xB4, 0x62, 0x40};

// Filler that never holds a zero byte, so that no start code (and no trailing zero) can appear
// inside a NAL unit; it differs from frame to frame.
void fillPayload(uint8_t* out, size_t size, uint64_t frameIndex) {
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(1 + (i * 131 + frameIndex * 7919) % 255);
}

}  // namespace

TestPatternVideo::TestPatternVideo(VideoCodec codec) : codec_(codec), picture_(kIntraPictureBytes) {
    if (codec == VideoCodec::H264) {
        parameterSets_ = {{kH264Sps, sizeof kH264Sps}, {kH264Pps, sizeof kH264Pps}};
    } else {
        parameterSets_ = {
            {kH265Vps, sizeof kH265Vps}, {kH265Sps, sizeof kH265Sps}, {kH265Pps, sizeof kH265Pps}};
    }
}

bool TestPatternVideo::nextFrame(std::vector<MediaUnit>& units) {
    const bool intra = frameIndex_ % kPicturesPerGroup == 0;
    const size_t size = intra ? kIntraPictureBytes : kPredictedPictureBaseBytes + (frameIndex_ * 397) % 2000;
    const size_t headerSize = codec_ == VideoCodec::H264 ? 1 : 2;
    fillPayload(picture_.data(), size, frameIndex_);
    if (codec_ == VideoCodec::H264) {
        picture_[0] = intra ? 0x65 : 0x41;  // IDR slice / non-IDR slice, both referenced
    } else {
        picture_[0] = intra ? 0x26 : 0x02;  // IDR_W_RADL / TRAIL_R
        picture_[1] = 0x01;                 // layer 0, temporal id 0
    }
    picture_[headerSize] |= 0x80;  // the first slice of its picture
    units.clear();
    if (intra) units = parameterSets_;
    units.push_back({picture_.data(), size});
    ++frameIndex_;
    return true;
}

TestPatternAudio::TestPatternAudio() : accessUnit_(kAccessUnitBaseBytes + 80) {}

bool TestPatternAudio::nextFrame(std::vector<MediaUnit>& units) {
    const size_t size = kAccessUnitBaseBytes + (frameIndex_ * 37) % 80;
    fillPayload(accessUnit_.data(), size, frameIndex_);
    units.assign(1, MediaUnit{accessUnit_.data(), size});
    ++frameIndex_;
    return true;
}

}  // namespace publish
