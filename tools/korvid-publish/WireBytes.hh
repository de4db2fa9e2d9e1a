// Big- and little-endian stores and loads over byte buffers: wire fields are always read and
// written with explicit shifts, never through a struct laid over the bytes.
#pragma once

#include <cstdint>

namespace publish {

inline void storeBigEndian16(uint8_t* out, uint16_t value) {
    out[0] = uint8_t(value >> 8);
    out[1] = uint8_t(value);
}

inline void storeBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

inline void storeLittleEndian32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}

inline void storeLittleEndian64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out[i] = uint8_t(value >> (8 * i));
}

inline uint16_t loadBigEndian16(const uint8_t* in) {
    return uint16_t((in[0] << 8) | in[1]);
}

inline uint32_t loadLittleEndian32(const uint8_t* in) {
    return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

}  // namespace publish
