/*
 * Splits the AU-header section off a payload in begin, which also counts the headers, and then
 * hands out one access unit size per call of next.
 */
#include "media/AuHeaderReader.hh"

bool AuHeaderReader::begin(ByteReader& payload, const AuHeaderLayout& layout) {
    // Works on a copy, so a refused payload keeps its position.
    ByteReader probe = payload;
    uint16_t sectionBits = 0;
    if (!probe.read16(sectionBits)) return false;
    const uint8_t* section = nullptr;
    // The payload must hold the whole section it announces, padding included.
    if (!probe.take((sectionBits + 7u) / 8u, section)) return false;

    layout_ = layout;
    bits_ = BitReader(section, sectionBits);
    headersRead_ = 0;
    unsigned firstBits = layout.sizeLength + layout.indexLength;
    unsigned laterBits = layout.sizeLength + layout.indexDeltaLength;
    headerCount_ = 0;
    // With sizes of 13 bits and indexes of 3, a 32-bit section holds 1 + (32 - 16) / 16 = 2
    // headers; leftover bits are ignored.
    if (firstBits > 0 && sectionBits >= firstBits) {
        headerCount_ = 1;
        if (laterBits > 0) headerCount_ += (sectionBits - firstBits) / laterBits;
    }
    payload = probe;
    return true;
}

bool AuHeaderReader::next(uint32_t& auSize) {
    if (headersRead_ >= headerCount_) return false;
    uint32_t index = 0;
    unsigned indexBits = headersRead_ == 0 ? layout_.indexLength : layout_.indexDeltaLength;
    if (!bits_.readBits(layout_.sizeLength, auSize) || !bits_.readBits(indexBits, index)) return false;
    ++headersRead_;
    return true;
}
