// Turns the frames of one track into RTP packets (RFC 3550) of at most 1400 bytes: H.264 as single
// NAL unit packets and FU-A fragments (RFC 6184), H.265 as single NAL unit packets and
// fragmentation units (RFC 7798), AAC as MPEG4-GENERIC AAC-hbr (RFC 3640: 13-bit AU size, 3-bit
// index) with one access unit per packet, fragmented over several packets when it does not fit.
// Every packet is built in one reused buffer; the send function must not keep the pointer.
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
        fragmentNalUnit(unit, format_ == PayloadFormat::H264 ? 1 : 2, timestamp, endOfFrame, send);
        return true;
    }

    uint32_t ssrc() const { return ssrc_; }
    uint16_t nextSequence() const { return sequence_; }
    uint32_t packetCount() const { return packetCount_; }
    uint32_t payloadOctets() const { return payloadOctets_; }

private:
    static constexpr uint8_t kFuAType = 28;        // RFC 6184
    static constexpr uint8_t kH265FuType = 49;     // RFC 7798
    static constexpr size_t kAacHeaderBytes = 4;   // AU-headers-length plus one 16-bit AU header
    static constexpr size_t kMaxAacAuSize = 8191;  // 13-bit AU-size

    uint8_t* payload() { return buffer_.data() + kRtpHeaderSize; }

    // Fragments a NAL unit whose header is headerSize bytes (1 for H.264, 2 for H.265): the header
    // becomes the payload header of type FU-A or FU, and a FU header with the start and end bits and
    // the original type precedes each piece.
    template <class Send>
    void fragmentNalUnit(const MediaUnit& nal, size_t headerSize, uint32_t timestamp, bool endOfFrame,
                         Send& send) {
        uint8_t* out = payload();
        uint8_t originalType;
        if (headerSize == 1) {
            out[0] = uint8_t((nal.data[0] & 0xE0) | kFuAType);  // keeps F and NRI
            originalType = nal.data[0] & 0x1F;
        } else {
            out[0] =
                uint8_t((nal.data[0] & 0x81) | (kH265FuType << 1));  // keeps F and the layer id's top bit
            out[1] = nal.data[1];
            originalType = (nal.data[0] >> 1) & 0x3F;
        }
        const size_t prefix = headerSize + 1;
        const size_t pieceCapacity = maxPayloadSize_ - prefix;
        size_t offset = headerSize;
        while (offset < nal.size) {
            const size_t piece = std::min(pieceCapacity, nal.size - offset);
            const bool first = offset == headerSize;
            const bool last = offset + piece == nal.size;
            out[headerSize] = uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | originalType);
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
        header[0] = 0x80;  // version 2, no padding, no extension, no CSRC
        header[1] = uint8_t((marker ? 0x80 : 0) | (payloadType_ & 0x7F));
        storeBigEndian16(header + 2, sequence_++);
        storeBigEndian32(header + 4, timestamp);
        storeBigEndian32(header + 8, ssrc_);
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
