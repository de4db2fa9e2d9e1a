// NAL unit header fields of H.264 (RFC 6184, 1.3 and 5.8) and H.265 (RFC 7798, 1.1.4 and 4.4),
// and the pieces of their RTP payload structures that the depacketizers share.
#pragma once

#include <cstdint>

#include "media/ByteReader.hh"

namespace NalUnit {

// H.264: F(1) NRI(2) Type(5).
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264StapB = 25;
constexpr uint8_t kH264Mtap16 = 26;
constexpr uint8_t kH264Mtap24 = 27;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH264FuB = 29;

// H.265: F(1) Type(6) LayerId(6) TID(3), two bytes.
constexpr unsigned kH265HeaderSize = 2;
constexpr uint8_t kH265AggregationPacket = 48;
constexpr uint8_t kH265FragmentationUnit = 49;

inline uint8_t h264Type(uint8_t header) {
    return header & 0x1F;
}
inline uint8_t h265Type(uint8_t firstHeaderByte) {
    return (firstHeaderByte >> 1) & 0x3F;
}

// The FU header of either codec: S, E, then the fragmented unit's type (5 bits in H.264, 6 in
// H.265).
struct FragmentHeader {
    bool start;
    bool end;
    uint8_t type;
};
// Inline, like the type getters: they run for every fragment, and a call returning the packed
// struct stalls on reading it back.
inline FragmentHeader h264FragmentHeader(uint8_t fuHeader) {
    return FragmentHeader{(fuHeader & 0x80) != 0, (fuHeader & 0x40) != 0, uint8_t(fuHeader & 0x1F)};
}
inline FragmentHeader h265FragmentHeader(uint8_t fuHeader) {
    return FragmentHeader{(fuHeader & 0x80) != 0, (fuHeader & 0x40) != 0, uint8_t(fuHeader & 0x3F)};
}

// The header of the fragmented unit: F and NRI of the FU indicator with the FU header's type.
inline uint8_t h264HeaderOfFragmented(uint8_t fuIndicator, uint8_t fuType) {
    return uint8_t((fuIndicator & 0xE0) | (fuType & 0x1F));
}
// The same for H.265: F, LayerId and TID of the payload header with the FU header's type.
void h265HeaderOfFragmented(const uint8_t payloadHeader[2], uint8_t fuType, uint8_t header[2]);

// One unit of an aggregation packet: a 16-bit size, then that many bytes. False (reader
// unchanged) when the size or the unit runs past the payload.
bool readSizedUnit(ByteReader& payload, const uint8_t*& unit, uint16_t& size);

}  // namespace NalUnit
