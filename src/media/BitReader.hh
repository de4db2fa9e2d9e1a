// Reads bit fields, most significant bit first, from a bounded span of bits; a read past the end
// answers false and consumes nothing.
#pragma once

#include <cstddef>
#include <cstdint>

class BitReader {
public:
    // bitCount must not exceed 8 * the bytes at data.
    BitReader(const uint8_t* data, size_t bitCount) : data_(data), bitCount_(bitCount) {}

    size_t remainingBits() const { return bitCount_ - bitOffset_; }

    // count is 0 to 32.
    bool readBits(unsigned count, uint32_t& value) {
        if (count > 32 || remainingBits() < count) return false;
        uint64_t bits = 0;
        for (unsigned i = 0; i < count; ++i, ++bitOffset_) {
            bits = bits << 1 | ((data_[bitOffset_ / 8] >> (7 - bitOffset_ % 8)) & 1u);
        }
        value = uint32_t(bits);
        return true;
    }

private:
    const uint8_t* data_;
    size_t bitCount_;
    size_t bitOffset_ = 0;
};
