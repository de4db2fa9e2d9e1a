// Host and network byte order, for any host: values are composed from their bytes instead of being
// swapped on the assumption of a little-endian machine.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t hostToNetwork16(uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value)};
    uint16_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

inline uint16_t networkToHost16(uint16_t value) {
    unsigned char bytes[2];
    std::memcpy(bytes, &value, sizeof bytes);
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline uint32_t hostToNetwork32(uint32_t value) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(value >> 24), static_cast<unsigned char>(value >> 16),
        static_cast<unsigned char>(value >> 8), static_cast<unsigned char>(value)};
    uint32_t result;
    std::memcpy(&result, bytes, sizeof result);
    return result;
}

inline uint32_t networkToHost32(uint32_t value) {
    unsigned char bytes[4];
    std::memcpy(bytes, &value, sizeof bytes);
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

// Little-endian fields read from their bytes, as the clock-ping payloads carry them.
inline uint32_t readLittleEndian32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

inline uint64_t readLittleEndian64(const uint8_t* bytes) {
    return uint64_t(readLittleEndian32(bytes)) | uint64_t(readLittleEndian32(bytes + 4)) << 32;
}
