// The AU-header section at the front of an MPEG4-GENERIC payload (RFC 3640, 3.2.1): a 16-bit
// length in bits, then one header per access unit (its size, then an index for the first and an
// index delta for each later one), padded to a whole byte. No auxiliary section is configured.
#pragma once

#include <cstdint>

#include "media/BitReader.hh"
#include "media/ByteReader.hh"

struct AuHeaderLayout {
    unsigned sizeLength = 0;
    unsigned indexLength = 0;
    unsigned indexDeltaLength = 0;

    // Each field must fit the 32 bits that one read yields.
    bool isSupported() const { return sizeLength <= 32 && indexLength <= 32 && indexDeltaLength <= 32; }
};

class AuHeaderReader {
public:
    // Takes the section off the front of payload, which is left at the first access unit. False
    // (payload unchanged) when the announced length runs past the payload.
    bool begin(ByteReader& payload, const AuHeaderLayout& layout);
    // The size of the next access unit; false when no whole AU header is left.
    bool next(uint32_t& auSize);
    // How many AU headers the section holds, and how many of them next has not read yet.
    unsigned headerCount() const { return headerCount_; }
    unsigned headersLeft() const { return headerCount_ - headersRead_; }

private:
    AuHeaderLayout layout_;
    BitReader bits_{nullptr, 0};
    unsigned headerCount_ = 0;
    unsigned headersRead_ = 0;
};
