// The RTCP packets (RFC 3550) the publisher writes and reads: its sender report with the SDES
// CNAME, the clock echo it answers each clock ping with, and a walk over the server's compound
// packets that reports receiver reports and clock pings.
//
// Clock ping from the server: APP, subtype 1, four data bytes holding the ping's sequence number
// (little-endian). Clock echo: APP, subtype 2, name "KRVD", twelve data bytes: the ping's sequence
// number (little-endian 32 bits), then the publisher's time of day in microseconds (little-endian
// 64 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "WireBytes.hh"

namespace publish {

constexpr uint8_t kRtcpSenderReport = 200;
constexpr uint8_t kRtcpReceiverReport = 201;
constexpr uint8_t kRtcpSourceDescription = 202;
constexpr uint8_t kRtcpApp = 204;
constexpr uint8_t kClockPingSubtype = 1;
constexpr uint8_t kClockEchoSubtype = 2;
constexpr size_t kClockEchoSize = 24;
constexpr size_t kMaxCnameLength = 255;  // an SDES item length is one byte

struct SenderInfo {
    uint32_t ssrc = 0;
    uint64_t wallclockMicros = 0;  // since 1970
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

// NTP format: seconds since 1900 in the high 32 bits, the binary fraction of a second below.
inline uint64_t ntpTimestampOf(uint64_t unixMicros) {
    constexpr uint64_t kSecondsFrom1900To1970 = 2208988800u;
    const uint64_t seconds = unixMicros / 1000000u + kSecondsFrom1900To1970;
    const uint64_t fraction = ((unixMicros % 1000000u) << 32) / 1000000u;
    return seconds << 32 | fraction;
}

inline void storeRtcpHeader(uint8_t* out, uint8_t countOrSubtype, uint8_t packetType, size_t packetBytes) {
    out[0] = uint8_t(0x80 | (countOrSubtype & 0x1F));  // version 2, no padding
    out[1] = packetType;
    storeBigEndian16(out + 2, uint16_t(packetBytes / 4 - 1));
}

constexpr size_t kSenderReportBytes = 28;

// The SDES chunk: header, SSRC, CNAME item (type, length, text), then the end item and zero padding
// to 32 bits.
constexpr size_t sdesBytesFor(size_t cnameLength) {
    return (4 + 4 + 2 + cnameLength + 1 + 3) / 4 * 4;
}

// What buildSenderReport writes for a CNAME of that length, so that a caller can size its buffer.
constexpr size_t senderReportSize(size_t cnameLength) {
    return kSenderReportBytes + sdesBytesFor(cnameLength);
}

constexpr size_t kMaxSenderReportSize = senderReportSize(kMaxCnameLength);

// Writes a sender report without report blocks, followed by an SDES chunk holding only the CNAME,
// into out (at least senderReportSize(cname.size()) bytes). Answers the byte count; 0 when the
// CNAME is longer than an SDES item can be.
inline size_t buildSenderReport(const SenderInfo& info, std::string_view cname, uint8_t* out) {
    if (cname.size() > kMaxCnameLength) return 0;
    storeRtcpHeader(out, 0, kRtcpSenderReport, kSenderReportBytes);
    storeBigEndian32(out + 4, info.ssrc);
    const uint64_t ntp = ntpTimestampOf(info.wallclockMicros);
    storeBigEndian32(out + 8, uint32_t(ntp >> 32));
    storeBigEndian32(out + 12, uint32_t(ntp));
    storeBigEndian32(out + 16, info.rtpTimestamp);
    storeBigEndian32(out + 20, info.packetCount);
    storeBigEndian32(out + 24, info.octetCount);

    uint8_t* sdes = out + kSenderReportBytes;
    const size_t sdesBytes = sdesBytesFor(cname.size());
    std::memset(sdes, 0, sdesBytes);
    storeRtcpHeader(sdes, 1, kRtcpSourceDescription, sdesBytes);
    storeBigEndian32(sdes + 4, info.ssrc);
    sdes[8] = 1;
    sdes[9] = uint8_t(cname.size());
    std::memcpy(sdes + 10, cname.data(), cname.size());
    return kSenderReportBytes + sdesBytes;
}

// Writes the echo of ping pingSequence, stamped with clockMicros, into out (kClockEchoSize bytes).
inline size_t buildClockEcho(uint32_t ssrc, uint32_t pingSequence, uint64_t clockMicros, uint8_t* out) {
    storeRtcpHeader(out, kClockEchoSubtype, kRtcpApp, kClockEchoSize);
    storeBigEndian32(out + 4, ssrc);
    std::memcpy(out + 8, "KRVD", 4);
    storeLittleEndian32(out + 12, pingSequence);
    storeLittleEndian64(out + 16, clockMicros);
    return kClockEchoSize;
}

class RtcpListener {
public:
    virtual void onReceiverReport() = 0;
    virtual void onClockPing(uint32_t sequence) = 0;

protected:
    ~RtcpListener() = default;
};

// Walks the packets of a compound RTCP packet, calling the listener for each receiver report and
// each clock ping (an APP packet of subtype 1 with at least four data bytes). Stops at the first
// packet that is not RTCP version 2 or whose announced length runs past the end, and answers false
// then; true when every byte was walked.
inline bool walkRtcpCompound(const uint8_t* data, size_t size, RtcpListener& listener) {
    size_t offset = 0;
    while (offset < size) {
        const uint8_t* packet = data + offset;
        // a header must fit, and carry version 2
        if (size - offset < 4 || (packet[0] >> 6) != 2) return false;
        const size_t packetBytes = (size_t(loadBigEndian16(packet + 2)) + 1) * 4;
        // the packet must hold the length it announces
        if (packetBytes > size - offset) return false;
        const uint8_t subtype = packet[0] & 0x1F;
        if (packet[1] == kRtcpReceiverReport) {
            listener.onReceiverReport();
        } else if (packet[1] == kRtcpApp && subtype == kClockPingSubtype && packetBytes >= 16) {
            listener.onClockPing(loadLittleEndian32(packet + 12));
        }
        offset += packetBytes;
    }
    return true;
}

}  // namespace publish
