// Codes the pattern's pictures as H.265 without an encoder: 16x16 coding tree blocks that are one
// coding unit each, coded as PCM (raw samples) in an IDR picture and, in a P picture, where the
// block differs from the previous picture; the other blocks of a P picture are skipped with zero
// motion. No in-loop filter runs, so the decoded pictures are the rendered ones exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "CabacWriter.hh"
#include "PatternPicture.hh"

namespace publish {

class H265PcmWriter {
public:
    // Main profile, the pattern's size, PCM coding units, one reference picture.
    static std::vector<uint8_t> videoParameterSet();
    static std::vector<uint8_t> sequenceParameterSet();
    static std::vector<uint8_t> pictureParameterSet();

    // The slice of an IDR picture that starts at block row firstRow into nal (replacing its
    // contents).
    void writeIdrSlice(const PatternPicture& picture, unsigned firstRow, std::vector<uint8_t>& nal);
    // The slice of a P picture, framesSinceIdr pictures after the last IDR picture, which predicts
    // from previous.
    void writePredictedSlice(const PatternPicture& picture, const PatternPicture& previous,
                             uint32_t framesSinceIdr, unsigned firstRow, std::vector<uint8_t>& nal);

private:
    struct Contexts {
        CabacContext partMode;
        CabacContext predMode;
        CabacContext skip[3];
    };

    void writeSliceData(BitWriter& bits, const PatternPicture& picture, const PatternPicture* previous,
                        unsigned firstRow);
    void writePcmBlock(BitWriter& bits, CabacWriter& cabac, const PatternPicture& picture, unsigned column,
                       unsigned row);

    std::vector<uint8_t> rbsp_;
    std::vector<bool> skipped_;
    Contexts contexts_;
};

}  // namespace publish
