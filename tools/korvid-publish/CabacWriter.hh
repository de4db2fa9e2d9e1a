// The arithmetic encoder of H.265 CABAC: context-coded and terminating bins, the flush that ends an
// arithmetic codeword (before raw PCM samples and at the end of a slice segment) and the context
// initialisation from an init value and the slice QP.
#pragma once

#include <cstdint>

#include "BitWriter.hh"

namespace publish {

// The adaptive probability of one context: the state index and the most probable bin value.
struct CabacContext {
    uint8_t state = 0;
    uint8_t mostProbable = 0;

    static CabacContext initialised(uint8_t initValue, int sliceQp);
};

class CabacWriter {
public:
    explicit CabacWriter(BitWriter& bits) : bits_(bits) {}

    // Starts a new arithmetic codeword: at the start of a slice segment and after PCM samples.
    void start();
    void encodeDecision(CabacContext& context, unsigned bin);
    // A terminating bin: 1 ends the arithmetic codeword with its flush, whose last bit is a 1.
    void encodeTerminate(unsigned bin);

private:
    void renormalise();
    void putBit(unsigned bit);
    void flush();

    BitWriter& bits_;
    uint32_t low_ = 0;
    uint32_t range_ = 510;
    uint32_t outstanding_ = 0;
    bool firstBit_ = true;
};

}  // namespace publish
