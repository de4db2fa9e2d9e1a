// RTCP packets (RFC 3550 section 6) as bytes, with no socket or clock inside: a walk over a compound
// packet that checks every announced length and hands each packet to a handler, the writer of the
// packets a receiver sends, and the report-block arithmetic of RFC 3550 appendix A.3.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/TimeOfDay.hh"

namespace rtcp {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kSourceDescription = 202;
constexpr uint8_t kGoodbye = 203;
constexpr uint8_t kApplication = 204;

constexpr uint8_t kSdesEnd = 0;
constexpr uint8_t kSdesCname = 1;

constexpr unsigned kHeaderSize = 4;
constexpr unsigned kSenderInfoSize = 20;
constexpr unsigned kReportBlockSize = 24;
// The count field has five bits.
constexpr unsigned kMaxCount = 31;
// An SDES item's length field has eight bits.
constexpr unsigned kMaxSdesTextLength = 255;

struct SenderInfo {
    uint32_t ntpMsw = 0;
    uint32_t ntpLsw = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;    // in 1/256 of the packets expected in the interval
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;            // timestamp units
    uint32_t lastSR = 0;            // middle 32 bits of the NTP time of the last sender report
    uint32_t delaySinceLastSR = 0;  // 1/65536 s
};

// The report blocks of one SR or RR, still in their wire bytes; the walk has checked that all
// count() of them are there.
class ReportBlockList {
public:
    ReportBlockList(const uint8_t* bytes, unsigned count) : bytes_(bytes), count_(count) {}
    unsigned count() const { return count_; }
    // index must be below count().
    ReportBlock operator[](unsigned index) const;

private:
    const uint8_t* bytes_;
    unsigned count_;
};

// Receives the packets of a compound packet in order. Every pointer is valid only during the call.
// Each operation does nothing unless overridden.
class PacketHandler {
public:
    virtual ~PacketHandler() = default;
    // (ssrc of the sender, its sender info, its report blocks)
    virtual void onSenderReport(uint32_t, const SenderInfo&, const ReportBlockList&) {}
    // (ssrc of the reporter, its report blocks)
    virtual void onReceiverReport(uint32_t, const ReportBlockList&) {}
    // (ssrc of the chunk, item type, text, text length): every item but the END of each chunk.
    virtual void onSdesItem(uint32_t, uint8_t, const uint8_t*, unsigned) {}
    // (ssrc): once for each source a BYE lists.
    virtual void onBye(uint32_t) {}
    // (subtype, ssrc, the 4 name bytes big-endian, data after the name, its length)
    virtual void onApp(uint8_t, uint32_t, uint32_t, const uint8_t*, unsigned) {}
};

// Hands every packet of the compound packet data[0..size) to handler, in order; packets of other
// types are skipped. A packet is handed on only once all of it has been checked. The first malformed
// packet (wrong version, a length or padding count that does not fit, a body too short for what its
// header announces) ends the walk; the packets before it have been handed on. Answers true when
// every byte belonged to a valid packet, false for a malformed packet or an empty input.
bool parseCompound(const uint8_t* data, size_t size, PacketHandler& handler);

// Appends whole packets to a caller's buffer. An add that does not fit (or whose count exceeds
// kMaxCount) writes nothing and answers false, and the writer stays failed: a compound packet is
// sent whole or not at all.
class PacketWriter {
public:
    PacketWriter(uint8_t* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}

    bool addSenderReport(uint32_t ssrc, const SenderInfo& info, const ReportBlock* blocks, unsigned count);
    bool addReceiverReport(uint32_t ssrc, const ReportBlock* blocks, unsigned count);
    // One chunk with the CNAME item (text cut to kMaxSdesTextLength bytes) and END, zero-padded to
    // 32 bits.
    bool addSdesCname(uint32_t ssrc, const char* cname, size_t cnameLength);
    bool addBye(uint32_t ssrc);
    // subtype keeps its low five bits; the data is zero-padded to a multiple of 4.
    bool addApp(uint8_t subtype, uint32_t ssrc, uint32_t name, const uint8_t* data, unsigned dataSize);

    size_t size() const { return size_; }
    bool failed() const { return failed_; }

private:
    // Room for a packet of packetSize bytes at the end, or false (and failed) when there is none.
    bool reserve(size_t packetSize);
    void putHeader(uint8_t count, uint8_t type, size_t packetSize);
    void put8(uint8_t value) { buffer_[size_++] = value; }
    void put32(uint32_t value);
    void putReportBlock(const ReportBlock& block);
    void putZeros(size_t count);

    uint8_t* buffer_;
    size_t capacity_;
    size_t size_ = 0;
    bool failed_ = false;
};

// The four name characters of an APP packet as a big-endian word: name's first 4 characters,
// zero-padded when shorter; 0 for none.
uint32_t appName(const char* name);

// One sender as the receiver saw it at report time.
struct ReceptionFigures {
    uint32_t ssrc = 0;
    uint32_t baseExtSeqNum = 0;       // extended sequence number of the first packet received
    uint32_t lastResetExtSeqNum = 0;  // highest extended sequence number before this interval
    uint32_t highestExtSeqNum = 0;
    uint64_t totalPacketsReceived = 0;
    unsigned packetsSinceLastReset = 0;
    uint32_t jitter = 0;
    bool hasReceivedSR = false;
    uint32_t lastSrNtpMsw = 0;
    uint32_t lastSrNtpLsw = 0;
    TimeOfDay lastSrArrival{0, 0};
};

// The report block for one sender at time now (RFC 3550 appendix A.3): fraction lost over this
// interval (0 when none were lost, or more arrived than expected), cumulative loss clamped to 24
// bits signed, LSR and DLSR (both 0 before any sender report).
ReportBlock computeReportBlock(const ReceptionFigures& figures, TimeOfDay now);

}  // namespace rtcp
