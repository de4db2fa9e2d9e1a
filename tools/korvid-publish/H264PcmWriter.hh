// Codes the pattern's pictures as H.264 without an encoder: every macroblock of an IDR picture,
// and every macroblock of a P picture that differs from the previous picture, is I_PCM (its raw
// samples); the other macroblocks of a P picture are skipped, which copies them unchanged. The
// decoded pictures are the rendered ones exactly, at about the bitrate of a real encoder.
#pragma once

#include <cstdint>
#include <vector>

#include "PatternPicture.hh"

namespace publish {

class H264PcmWriter {
public:
    // Constrained Baseline profile, the pattern's size, picture order from the frame number.
    static std::vector<uint8_t> sequenceParameterSet();
    static std::vector<uint8_t> pictureParameterSet();

    // The slice of an IDR picture that starts at block row firstRow into nal (replacing its
    // contents); idrNumber tells successive IDR pictures apart.
    void writeIdrSlice(const PatternPicture& picture, uint32_t idrNumber, unsigned firstRow,
                       std::vector<uint8_t>& nal);
    // The slice of a P picture, framesSinceIdr pictures after the last IDR picture, which predicts
    // from previous.
    void writePredictedSlice(const PatternPicture& picture, const PatternPicture& previous,
                             uint32_t framesSinceIdr, unsigned firstRow, std::vector<uint8_t>& nal);

private:
    std::vector<uint8_t> rbsp_;
};

}  // namespace publish
