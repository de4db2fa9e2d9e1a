/*
 * Converts RTCP between wire bytes and structs in both directions, and computes the figures of a
 * report block. Reading runs from parseCompound through readPacket, which cuts one packet off the
 * compound, to handlePacket, whose per-type functions check the body before they call the handler.
 * In PacketWriter each add works out the whole packet size, reserves it and then writes without
 * further bounds checks, so the computed size and the bytes put must agree. computeReportBlock
 * uses neither path and works from plain figures and a time passed in.
 */
#include "media/RtcpPacket.hh"

#include <algorithm>
#include <cstring>

#include "media/ByteReader.hh"

namespace rtcp {

namespace {

constexpr unsigned kVersion = 2;
// The length field counts 32-bit words minus one in 16 bits.
constexpr size_t kMaxPacketSize = size_t(0x10000) * 4;

uint32_t load32(const uint8_t* bytes) {
    // Each byte is widened before the shift; as a plain int, a byte of 128 or more shifted by 24
    // would not fit.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

size_t paddedTo32Bits(size_t size) {
    // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
    return (size + 3) & ~size_t(3);
}

struct PacketHeader {
    uint8_t count = 0;
    uint8_t type = 0;
};

// Takes one packet off the compound: its header and its body without header or padding.
bool readPacket(ByteReader& compound, PacketHeader& header, ByteReader& body) {
    uint8_t first = 0;
    uint16_t lengthWords = 0;
    if (!compound.read8(first) || !compound.read8(header.type) || !compound.read16(lengthWords)) return false;
    // The first byte holds version, padding flag and count: 0xA1 is version 2, padded, count 1.
    if ((first >> 6) != kVersion) return false;
    const bool padded = (first & 0x20) != 0;
    header.count = first & 0x1F;
    // The header is the one word the length field leaves out, so the field times 4 is the body
    // size. A receiver report with one block announces 7, for 28 body bytes.
    const size_t bodySize = size_t(lengthWords) * 4;
    // The packet must hold the length it announces.
    ByteReader packetBody(nullptr, 0);
    if (!compound.split(bodySize, packetBody)) return false;
    if (!padded) {
        body = packetBody;
        return true;
    }
    // The last byte counts the padding, itself included; the padding must fit in the body.
    if (bodySize == 0) return false;
    // A 12-byte body ending in 4 keeps its first 8 bytes. Zero is refused because the count
    // includes its own byte; a count equal to the body size leaves an empty body.
    const uint8_t padCount = packetBody.position()[bodySize - 1];
    if (padCount == 0 || padCount > bodySize) return false;
    body = ByteReader(packetBody.position(), bodySize - padCount);
    return true;
}

bool readSenderInfo(ByteReader& body, SenderInfo& info) {
    return body.read32(info.ntpMsw) && body.read32(info.ntpLsw) && body.read32(info.rtpTimestamp) &&
           body.read32(info.packetCount) && body.read32(info.octetCount);
}

bool readReportBlocks(ByteReader& body, unsigned count, const uint8_t*& blocks) {
    // The body must hold every report block that the count announces.
    return body.take(size_t(count) * kReportBlockSize, blocks);
}

// The handler is called after every read has succeeded. Bytes left over behind the last report
// block are ignored and do not make the packet malformed.
bool handleSenderReport(const PacketHeader& header, ByteReader body, PacketHandler& handler) {
    uint32_t ssrc = 0;
    SenderInfo info;
    const uint8_t* blocks = nullptr;
    if (!body.read32(ssrc) || !readSenderInfo(body, info) || !readReportBlocks(body, header.count, blocks)) {
        return false;
    }
    handler.onSenderReport(ssrc, info, ReportBlockList(blocks, header.count));
    return true;
}

bool handleReceiverReport(const PacketHeader& header, ByteReader body, PacketHandler& handler) {
    uint32_t ssrc = 0;
    const uint8_t* blocks = nullptr;
    if (!body.read32(ssrc) || !readReportBlocks(body, header.count, blocks)) return false;
    handler.onReceiverReport(ssrc, ReportBlockList(blocks, header.count));
    return true;
}

// Walks the chunks of an SDES body; with a handler, hands on their items. The body starts on a
// 32-bit boundary, and so must every chunk.
bool walkSdesChunks(const PacketHeader& header, ByteReader body, PacketHandler* handler) {
    // A count of zero is valid and yields no items.
    for (unsigned chunk = 0; chunk < header.count; ++chunk) {
        uint32_t ssrc = 0;
        if (!body.read32(ssrc)) return false;
        for (;;) {
            uint8_t type = 0;
            // A chunk must end with an END item inside the body.
            if (!body.read8(type)) return false;
            if (type == kSdesEnd) break;
            uint8_t length = 0;
            if (!body.read8(length)) return false;
            const uint8_t* text = nullptr;
            // The item must hold the text it announces.
            if (!body.take(length, text)) return false;
            if (handler != nullptr) handler->onSdesItem(ssrc, type, text, length);
        }
        // The END item's zero padding up to the next 32-bit boundary must be there.
        if (!body.skip(paddedTo32Bits(body.offset()) - body.offset())) return false;
    }
    return true;
}

bool handleSourceDescription(const PacketHeader& header, ByteReader body, PacketHandler& handler) {
    // The first pass has no handler and just checks, so a fault in a late chunk cannot surface
    // after earlier items were handed on. Each pass gets its own copy of the reader and starts at
    // the first chunk.
    if (!walkSdesChunks(header, body, nullptr)) return false;
    walkSdesChunks(header, body, &handler);
    return true;
}

bool handleGoodbye(const PacketHeader& header, ByteReader body, PacketHandler& handler) {
    const uint8_t* sources = nullptr;
    // The body must hold every SSRC that the count announces.
    if (!body.take(size_t(header.count) * 4, sources)) return false;
    // A failed read of the length means that no reason was sent, which is valid.
    uint8_t reasonLength = 0;
    // An optional reason follows; it must hold the length it announces.
    if (body.read8(reasonLength) && !body.skip(reasonLength)) return false;
    // Runs after the reason has been checked, so a malformed BYE reports no source at all.
    for (unsigned i = 0; i < header.count; ++i) handler.onBye(load32(sources + 4 * i));
    return true;
}

bool handleApplication(const PacketHeader& header, ByteReader body, PacketHandler& handler) {
    uint32_t ssrc = 0;
    uint32_t name = 0;
    if (!body.read32(ssrc) || !body.read32(name)) return false;
    // In an APP packet the header's count field carries the subtype. The data is whatever follows
    // the name, with padding already removed by readPacket, and may be empty.
    handler.onApp(header.count, ssrc, name, body.position(), unsigned(body.remaining()));
    return true;
}

bool handlePacket(const PacketHeader& header, const ByteReader& body, PacketHandler& handler) {
    switch (header.type) {
        case kSenderReport:
            return handleSenderReport(header, body, handler);
        case kReceiverReport:
            return handleReceiverReport(header, body, handler);
        case kSourceDescription:
            return handleSourceDescription(header, body, handler);
        case kGoodbye:
            return handleGoodbye(header, body, handler);
        case kApplication:
            return handleApplication(header, body, handler);
        default:
            // An unknown type counts as handled, so that the walk goes on to the next packet.
            return true;
    }
}

uint32_t encodeCumulativeLost(int32_t lost) {
    // Keeps the low 24 bits of the two's complement value: -1 becomes 0xFFFFFF.
    return uint32_t(lost) & 0xFFFFFF;
}

int32_t decodeCumulativeLost(uint32_t field) {
    // Bit 23 is the sign, and the upper byte is filled to extend it: 0xFFFFFF gives -1, while 5
    // stays 5.
    return (field & 0x800000) != 0 ? int32_t(field | 0xFF000000u) : int32_t(field);
}

}  // namespace

ReportBlock ReportBlockList::operator[](unsigned index) const {
    const uint8_t* bytes = bytes_ + size_t(index) * kReportBlockSize;
    ReportBlock block;
    block.ssrc = load32(bytes);
    // One word holds both loss figures: 0x40000003 is a fraction of 64/256 and 3 packets lost in
    // total.
    const uint32_t lossWord = load32(bytes + 4);
    block.fractionLost = uint8_t(lossWord >> 24);
    block.cumulativeLost = decodeCumulativeLost(lossWord & 0xFFFFFF);
    block.extendedHighestSeq = load32(bytes + 8);
    block.jitter = load32(bytes + 12);
    block.lastSR = load32(bytes + 16);
    block.delaySinceLastSR = load32(bytes + 20);
    return block;
}

bool parseCompound(const uint8_t* data, size_t size, PacketHandler& handler) {
    if (data == nullptr || size == 0) return false;
    ByteReader compound(data, size);
    // Ends for any input, as each successful readPacket consumes at least the 4 header bytes.
    while (compound.remaining() > 0) {
        PacketHeader header;
        ByteReader body(nullptr, 0);
        if (!readPacket(compound, header, body)) return false;
        if (!handlePacket(header, body, handler)) return false;
    }
    return true;
}

bool PacketWriter::reserve(size_t packetSize) {
    // Compares with the space left instead of adding to size_, so a huge packetSize cannot wrap
    // around. With 80 of 100 bytes used, 20 more fit and 24 do not. Once set, failed_ refuses all
    // later packets, even small ones.
    if (failed_ || packetSize > kMaxPacketSize || packetSize > capacity_ - size_) failed_ = true;
    return !failed_;
}

void PacketWriter::putHeader(uint8_t count, uint8_t type, size_t packetSize) {
    // count must be at most 31, or it would spill into the padding and version bits; callers check
    // or mask it. The padding flag stays clear.
    put8(uint8_t(kVersion << 6 | count));
    put8(type);
    // Inverse of the calculation in readPacket: 32 bytes are written as 7. packetSize must be a
    // multiple of 4 and not zero.
    const size_t lengthWords = packetSize / 4 - 1;
    put8(uint8_t(lengthWords >> 8));
    put8(uint8_t(lengthWords));
}

void PacketWriter::put32(uint32_t value) {
    put8(uint8_t(value >> 24));
    put8(uint8_t(value >> 16));
    put8(uint8_t(value >> 8));
    put8(uint8_t(value));
}

// The field order and the shared loss word must match what ReportBlockList::operator[] reads.
void PacketWriter::putReportBlock(const ReportBlock& block) {
    put32(block.ssrc);
    put32(uint32_t(block.fractionLost) << 24 | encodeCumulativeLost(block.cumulativeLost));
    put32(block.extendedHighestSeq);
    put32(block.jitter);
    put32(block.lastSR);
    put32(block.delaySinceLastSR);
}

void PacketWriter::putZeros(size_t count) {
    std::memset(buffer_ + size_, 0, count);
    size_ += count;
}

bool PacketWriter::addSenderReport(uint32_t ssrc, const SenderInfo& info, const ReportBlock* blocks,
                                   unsigned count) {
    const size_t packetSize = kHeaderSize + 4 + kSenderInfoSize + size_t(count) * kReportBlockSize;
    // Setting failed_ first makes reserve refuse, so an excessive count leaves the buffer
    // untouched.
    if (count > kMaxCount) failed_ = true;
    if (!reserve(packetSize)) return false;
    putHeader(uint8_t(count), kSenderReport, packetSize);
    put32(ssrc);
    put32(info.ntpMsw);
    put32(info.ntpLsw);
    put32(info.rtpTimestamp);
    put32(info.packetCount);
    put32(info.octetCount);
    for (unsigned i = 0; i < count; ++i) putReportBlock(blocks[i]);
    return true;
}

bool PacketWriter::addReceiverReport(uint32_t ssrc, const ReportBlock* blocks, unsigned count) {
    const size_t packetSize = kHeaderSize + 4 + size_t(count) * kReportBlockSize;
    if (count > kMaxCount) failed_ = true;
    if (!reserve(packetSize)) return false;
    putHeader(uint8_t(count), kReceiverReport, packetSize);
    put32(ssrc);
    for (unsigned i = 0; i < count; ++i) putReportBlock(blocks[i]);
    return true;
}

bool PacketWriter::addSdesCname(uint32_t ssrc, const char* cname, size_t cnameLength) {
    // Cut by bytes, so that the length fits its 8-bit field.
    const size_t textLength = std::min<size_t>(cnameLength, kMaxSdesTextLength);
    // SSRC, the CNAME item, then at least one zero byte (END) up to the next 32-bit boundary.
    const size_t chunkSize = paddedTo32Bits(4 + 2 + textLength + 1);
    const size_t packetSize = kHeaderSize + chunkSize;
    if (!reserve(packetSize)) return false;
    putHeader(1, kSourceDescription, packetSize);
    put32(ssrc);
    put8(kSdesCname);
    put8(uint8_t(textLength));
    if (textLength > 0) std::memcpy(buffer_ + size_, cname, textLength);
    size_ += textLength;
    // The first zero is the END item and the rest is alignment. A 3-byte text needs 10 bytes,
    // rounded up to 12, so 3 zeros follow; a 5-byte text fills 12 with a single zero.
    putZeros(chunkSize - (4 + 2 + textLength));
    return true;
}

bool PacketWriter::addBye(uint32_t ssrc) {
    const size_t packetSize = kHeaderSize + 4;
    if (!reserve(packetSize)) return false;
    putHeader(1, kGoodbye, packetSize);
    put32(ssrc);
    return true;
}

bool PacketWriter::addApp(uint8_t subtype, uint32_t ssrc, uint32_t name, const uint8_t* data,
                          unsigned dataSize) {
    // Five data bytes take up 8. As the padding flag is not set, a reader sees the added zeros as
    // part of the data.
    const size_t paddedDataSize = paddedTo32Bits(dataSize);
    const size_t packetSize = kHeaderSize + 8 + paddedDataSize;
    if (!reserve(packetSize)) return false;
    putHeader(subtype & 0x1F, kApplication, packetSize);
    put32(ssrc);
    put32(name);
    if (dataSize > 0) std::memcpy(buffer_ + size_, data, dataSize);
    size_ += dataSize;
    putZeros(paddedDataSize - dataSize);
    return true;
}

uint32_t appName(const char* name) {
    uint32_t word = 0;
    bool ended = name == nullptr;
    for (unsigned i = 0; i < 4; ++i) {
        // After the terminator nothing more is read from name, so a short string is not overrun:
        // "ab" gives 0x61620000.
        if (!ended && name[i] == '\0') ended = true;
        word = word << 8 | (ended ? 0u : uint8_t(name[i]));
    }
    return word;
}

namespace {

// The range of a 24-bit signed field.
constexpr int32_t kMaxCumulativeLost = 0x7FFFFF;
constexpr int32_t kMinCumulativeLost = -0x800000;

int32_t cumulativeLost(const ReceptionFigures& figures) {
    // Without this, a sender with all figures at zero would show one packet lost, because of the +
    // 1 below.
    if (figures.totalPacketsReceived == 0) return 0;
    // Both ends count: from 100 to 109 ten packets are expected, and with 8 received 2 are lost.
    // Duplicates can make the result negative.
    const int64_t expected = int64_t(figures.highestExtSeqNum) - int64_t(figures.baseExtSeqNum) + 1;
    const int64_t lost = expected - int64_t(figures.totalPacketsReceived);
    return int32_t(std::clamp<int64_t>(lost, kMinCumulativeLost, kMaxCumulativeLost));
}

uint8_t fractionLost(const ReceptionFigures& figures) {
    // No + 1 here, since the last reset's number belongs to the interval before. From 200 to 300
    // with 75 received, 25 of 100 are lost, which gives 25 * 256 / 100 = 64.
    const int64_t expectedInInterval =
        int64_t(figures.highestExtSeqNum) - int64_t(figures.lastResetExtSeqNum);
    const int64_t lostInInterval = expectedInInterval - int64_t(figures.packetsSinceLastReset);
    // Duplicates can make more arrive than were expected: that counts as no loss.
    if (expectedInInterval <= 0 || lostInInterval <= 0) return 0;
    // All of the interval lost is 256/256, which the 8-bit field cannot hold.
    return uint8_t(std::min<int64_t>((lostInInterval << 8) / expectedInInterval, 255));
}

uint32_t delaySinceLastSR(TimeOfDay arrival, TimeOfDay now) {
    const int64_t elapsedMicros =
        (now.seconds - arrival.seconds) * 1000000 + (now.microseconds - arrival.microseconds);
    // A clock that was set back gives no delay instead of a huge unsigned one.
    if (elapsedMicros <= 0) return 0;
    const int64_t wholeSeconds = elapsedMicros / 1000000;
    // The field holds 65536 seconds in units of 1/65536 s.
    if (wholeSeconds >= 0x10000) return 0xFFFFFFFF;
    // 1.5 seconds become 65536 + 32768 = 98304. The check above keeps the sum within 32 bits.
    return uint32_t(wholeSeconds * 65536 + (elapsedMicros % 1000000) * 65536 / 1000000);
}

}  // namespace

ReportBlock computeReportBlock(const ReceptionFigures& figures, TimeOfDay now) {
    ReportBlock block;
    block.ssrc = figures.ssrc;
    block.fractionLost = fractionLost(figures);
    block.cumulativeLost = cumulativeLost(figures);
    block.extendedHighestSeq = figures.highestExtSeqNum;
    block.jitter = figures.jitter;
    if (figures.hasReceivedSR) {
        // Joins the low half of the seconds to the high half of the fraction: 0x12345678 and
        // 0x9ABCDEF0 give 0x56789ABC.
        block.lastSR = figures.lastSrNtpMsw << 16 | figures.lastSrNtpLsw >> 16;
        block.delaySinceLastSR = delaySinceLastSR(figures.lastSrArrival, now);
    }
    return block;
}

}  // namespace rtcp
