// Writes the bits of a raw byte sequence payload (RBSP), most significant bit first, with the
// fixed-length and Exp-Golomb codes of the video parameter sets and slice headers, and escapes a
// finished payload into a NAL unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace publish {

class BitWriter {
public:
    explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

    // The low count bits of value; count at most 32.
    void bits(uint32_t value, unsigned count) {
        for (unsigned i = count; i > 0; --i) bit((value >> (i - 1)) & 1u);
    }

    void bit(uint32_t value) {
        current_ = uint8_t(current_ << 1 | (value & 1u));
        if (++used_ == 8) {
            out_.push_back(current_);
            current_ = 0;
            used_ = 0;
        }
    }

    void flag(bool value) { bit(value ? 1 : 0); }

    // ue(v): value + 1 in binary, after as many zeros as it has bits less one.
    void unsignedGolomb(uint32_t value) {
        const uint64_t coded = uint64_t(value) + 1;
        unsigned length = 0;
        while ((coded >> length) > 1) ++length;
        bits(0, length);
        for (unsigned i = length + 1; i > 0; --i) bit(uint32_t(coded >> (i - 1)));
    }

    // se(v): positive values map to odd code numbers, the others to even ones.
    void signedGolomb(int32_t value) {
        unsignedGolomb(value > 0 ? uint32_t(value) * 2 - 1 : uint32_t(-int64_t(value)) * 2);
    }

    bool byteAligned() const { return used_ == 0; }

    void alignWithZeros() {
        while (!byteAligned()) bit(0);
    }

    // rbsp_trailing_bits: the stop bit, then zeros to the byte boundary.
    void trailingBits() {
        bit(1);
        alignWithZeros();
    }

    // Whole bytes; only at a byte boundary.
    void bytes(const uint8_t* data, size_t size) { out_.insert(out_.end(), data, data + size); }

private:
    std::vector<uint8_t>& out_;
    uint8_t current_ = 0;
    unsigned used_ = 0;
};

// Appends rbsp to nal with an emulation prevention byte (3) after every two zero bytes that a byte
// of 0 to 3 follows, and after a payload that ends in a zero byte, so that no start code can appear
// inside the NAL unit and its end is not mistaken for trailing zeros.
inline void appendEscaped(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& nal) {
    unsigned zeros = 0;
    for (const uint8_t byte : rbsp) {
        if (zeros == 2 && byte <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    if (!rbsp.empty() && rbsp.back() == 0) nal.push_back(3);
}

}  // namespace publish
