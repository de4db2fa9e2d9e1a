// Turns the frames of one track into RTP packets (RFC 3550) of at most 1400 bytes: H.264 as single
// NAL unit packets and FU-A fragments (RFC 6184), H.265 as single NAL unit packets and
// fragmentation units (RFC 7798), AAC as MPEG4-GENERIC AAC-hbr (RFC 3640: 13-bit AU size, 3-bit
// index) with one access unit per packet, fragmented over several packets when it does not fit.
// Every packet is built in one reused buffer; the send function must not keep the pointer. A sender
// that gathers payloads of its own writes the same headers with storeRtpHeader and storeFragmentPrefix.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MediaSource.hh"
#include "WireBytes.hh"

namespace publish {

constexpr size_t kMaxRtpPacketSize = 1400;
constexpr size_t kRtpHeaderSize = 12;
constexpr size_t kMaxRtpPayloadSize = kMaxRtpPacketSize - kRtpHeaderSize;
// Over QUIC a packet and its 2-byte length must fit one QUIC packet of the smallest size every path
// carries (1200 bytes, less the packet's header, stream frame header and authentication tag);
// otherwise every packet takes two.
constexpr size_t kMaxQuicRtpPacketSize = 1140;

enum class PayloadFormat { H264, H265, AacHbr };

// The fixed RTP header: version 2, no padding, no extension, no CSRC.
inline void storeRtpHeader(uint8_t* out, uint8_t payloadType, bool marker, uint16_t sequence,
                           uint32_t timestamp, uint32_t ssrc) {
    out[0] = 0x80;
    out[1] = uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F));
    storeBigEndian16(out + 2, sequence);
    storeBigEndian32(out + 4, timestamp);
    storeBigEndian32(out + 8, ssrc);
}

constexpr uint8_t kFuAType = 28;     // RFC 6184
constexpr uint8_t kH265FuType = 49;  // RFC 7798

// Writes what precedes a fragment of the NAL unit whose header starts at nalHeader: for H.264 the
// FU indicator (F and NRI kept, type FU-A) and FU header, for H.265 the two-byte payload header
// (F and the layer id kept, type FU) and FU header; the FU header carries the start and end bits
// and the original type. Answers the bytes written, 2 or 3.
inline size_t storeFragmentPrefix(uint8_t* out, PayloadFormat format, const uint8_t* nalHeader, bool first,
                                  bool last) {
    const uint8_t startEnd = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0));
    if (format == PayloadFormat::H264) {
        out[0] = uint8_t((nalHeader[0] & 0xE0) | kFuAType);
        out[1] = uint8_t(startEnd | (nalHeader[0] & 0x1F));
        return 2;
    }
    out[0] = uint8_t((nalHeader[0] & 0x81) | (kH265FuType << 1));
    out[1] = nalHeader[1];
    out[2] = uint8_t(startEnd | ((nalHeader[0] >> 1) & 0x3F));
    return 3;
}

class RtpPacketizer {
public:
    // maxPacketSize: at most kMaxRtpPacketSize.
    RtpPacketizer(PayloadFormat format, uint8_t payloadType, uint32_t ssrc, uint16_t firstSequence,
                  size_t maxPacketSize = kMaxRtpPacketSize)
        : format_(format),
          payloadType_(payloadType),
          ssrc_(ssrc),
          sequence_(firstSequence),
          maxPayloadSize_(std::min(maxPacketSize, kMaxRtpPacketSize) - kRtpHeaderSize) {}

    // Sends the packets of one NAL unit (without start code) or one AAC access unit, calling
    // send(const uint8_t* packet, size_t size) for each. endOfFrame puts the marker on the last
    // packet. False, with nothing sent, for an empty unit or an access unit too large for the
    // 13-bit AU size.
    template <class Send>
    bool packetize(const MediaUnit& unit, uint32_t timestamp, bool endOfFrame, Send&& send) {
        if (unit.size == 0) return false;
        if (format_ == PayloadFormat::AacHbr) return packetizeAccessUnit(unit, timestamp, endOfFrame, send);
        if (unit.size <= maxPayloadSize_) {
            std::memcpy(payload(), unit.data, unit.size);
            emit(unit.size, timestamp, endOfFrame, send);
            return true;
        }
        fragmentNalUnit(unit, timestamp, endOfFrame, send);
        return true;
    }

    uint32_t ssrc() const { return ssrc_; }
    uint16_t nextSequence() const { return sequence_; }
    uint32_t packetCount() const { return packetCount_; }
    uint32_t payloadOctets() const { return payloadOctets_; }

private:
    static constexpr size_t kAacHeaderBytes = 4;   // AU-headers-length plus one 16-bit AU header
    static constexpr size_t kMaxAacAuSize = 8191;  // 13-bit AU-size

    uint8_t* payload() { return buffer_.data() + kRtpHeaderSize; }

    // Fragments a NAL unit: each piece follows the fragment prefix, which replaces the NAL unit's
    // header (1 byte for H.264, 2 for H.265).
    template <class Send>
    void fragmentNalUnit(const MediaUnit& nal, uint32_t timestamp, bool endOfFrame, Send& send) {
        const size_t headerSize = format_ == PayloadFormat::H264 ? 1 : 2;
        const size_t pieceCapacity = maxPayloadSize_ - (headerSize + 1);
        uint8_t* out = payload();
        size_t offset = headerSize;
        while (offset < nal.size) {
            const size_t piece = std::min(pieceCapacity, nal.size - offset);
            const bool last = offset + piece == nal.size;
            const size_t prefix = storeFragmentPrefix(out, format_, nal.data, offset == headerSize, last);
            std::memcpy(out + prefix, nal.data + offset, piece);
            emit(prefix + piece, timestamp, last && endOfFrame, send);
            offset += piece;
        }
    }

    // Each packet carries the AU-headers-length (16 bits), one AU header (the size of the whole
    // access unit, index 0) and the access unit or its next fragment; the marker closes the unit.
    template <class Send>
    bool packetizeAccessUnit(const MediaUnit& unit, uint32_t timestamp, bool endOfFrame, Send& send) {
        if (unit.size > kMaxAacAuSize) return false;
        uint8_t* out = payload();
        storeBigEndian16(out, 16);
        storeBigEndian16(out + 2, uint16_t(unit.size << 3));
        const size_t pieceCapacity = maxPayloadSize_ - kAacHeaderBytes;
        size_t offset = 0;
        while (offset < unit.size) {
            const size_t piece = std::min(pieceCapacity, unit.size - offset);
            std::memcpy(out + kAacHeaderBytes, unit.data + offset, piece);
            offset += piece;
            emit(kAacHeaderBytes + piece, timestamp, offset == unit.size && endOfFrame, send);
        }
        return true;
    }

    template <class Send>
    void emit(size_t payloadSize, uint32_t timestamp, bool marker, Send& send) {
        uint8_t* header = buffer_.data();
        storeRtpHeader(header, payloadType_, marker, sequence_++, timestamp, ssrc_);
        ++packetCount_;
        payloadOctets_ += uint32_t(payloadSize);
        send(static_cast<const uint8_t*>(header), kRtpHeaderSize + payloadSize);
    }

    PayloadFormat format_;
    uint8_t payloadType_;
    uint32_t ssrc_;
    uint16_t sequence_;
    size_t maxPayloadSize_;
    uint32_t packetCount_ = 0;
    uint32_t payloadOctets_ = 0;
    std::array<uint8_t, kMaxRtpPacketSize> buffer_{};
};

}  // namespace publish
