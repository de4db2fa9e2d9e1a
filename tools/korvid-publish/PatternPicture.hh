// The pictures of the generated video: colour bars with a box that moves across them, 8 luma
// samples a frame, as 8-bit 4:2:0 planes that the picture writers code block by block.
#pragma once

#include <cstdint>
#include <vector>

namespace publish {

class PatternPicture {
public:
    static constexpr unsigned kWidth = 320;
    static constexpr unsigned kHeight = 240;
    // The block that both codecs code as one unit of raw samples: a macroblock or a coding unit.
    static constexpr unsigned kBlockSize = 16;
    static constexpr unsigned kColumns = kWidth / kBlockSize;
    static constexpr unsigned kRows = kHeight / kBlockSize;
    // Luma, Cb and Cr samples of one block.
    static constexpr unsigned kBlockSamples = kBlockSize * kBlockSize * 3 / 2;
    // The block rows of one slice: a slice of raw samples then fits in the one UDP datagram that
    // the raw transport sends a NAL unit in.
    static constexpr unsigned kSliceRows = 5;
    static constexpr unsigned kSlices = kRows / kSliceRows;
    static_assert(kRows % kSliceRows == 0, "slices of whole block rows cover the picture");

    PatternPicture();

    void render(uint64_t frameIndex);

    // The block's luma samples in raster order, then its Cb and its Cr samples.
    void copyBlock(unsigned column, unsigned row, uint8_t* out) const;
    bool blockDiffers(const PatternPicture& other, unsigned column, unsigned row) const;

    const std::vector<uint8_t>& luma() const { return luma_; }
    const std::vector<uint8_t>& cb() const { return cb_; }
    const std::vector<uint8_t>& cr() const { return cr_; }

private:
    void paintBars();
    void paintBox(uint64_t frameIndex);

    std::vector<uint8_t> luma_;
    std::vector<uint8_t> cb_;
    std::vector<uint8_t> cr_;
};

}  // namespace publish
