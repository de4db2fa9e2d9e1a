/*
 * Checks RTCP handling in both directions: parseCompound walking compound packets, PacketWriter
 * building them, and computeReportBlock turning reception counts into a report block. Inputs are
 * mostly byte tables, which parse copies to the heap and walks with a Recorder as the handler. The
 * Recorder stores what its callbacks receive and writes it out again, so a test can compare both
 * the decoded values and the bytes from written(). Malformed and cut-off inputs check how far the
 * walk gets, and some writer tests parse their own output back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "media/RtcpPacket.hh"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Records what the walk hands on, and writes each packet back out so that a canonical input can
// be compared with its re-serialisation.
struct Recorder : rtcp::PacketHandler {
    // Holds a copy of the data, since the input buffer that parse walks is freed when it returns.
    struct App {
        uint8_t subtype;
        uint32_t ssrc;
        uint32_t name;
        Bytes data;
    };
    struct SdesItem {
        uint32_t ssrc;
        uint8_t type;
        std::string text;
    };

    // The writer fills this object's own array, which written() reads back.
    Recorder() : writer(rewritten, sizeof rewritten) {}

    void onSenderReport(uint32_t ssrc, const rtcp::SenderInfo& info,
                        const rtcp::ReportBlockList& list) override {
        events.push_back("SR");
        senderSsrc = ssrc;
        senderInfo = info;
        // Must come before the writer call, which takes the blocks from the vector.
        takeBlocks(list);
        // Blocks pile up over the reports of a compound, so the last list.count() of them belong
        // to this report: with 3 stored and a count of 2, the pointer skips 1.
        writer.addSenderReport(ssrc, info, blocks.data() + blocks.size() - list.count(), list.count());
    }
    void onReceiverReport(uint32_t ssrc, const rtcp::ReportBlockList& list) override {
        events.push_back("RR");
        reporterSsrc = ssrc;
        takeBlocks(list);
        writer.addReceiverReport(ssrc, blocks.data() + blocks.size() - list.count(), list.count());
    }
    void onSdesItem(uint32_t ssrc, uint8_t type, const uint8_t* text, unsigned length) override {
        events.push_back("SDES");
        // The text comes with a length and need not be terminated, so the string is built from
        // both.
        sdesItems.push_back({ssrc, type, std::string(reinterpret_cast<const char*>(text), length)});
        // Just the CNAME is written back. A packet with other items, such as NAME, does not come
        // out of written() the way it went in.
        if (type == rtcp::kSdesCname) writer.addSdesCname(ssrc, sdesItems.back().text.data(), length);
    }
    void onBye(uint32_t ssrc) override {
        events.push_back("BYE");
        byes.push_back(ssrc);
        // Writes a separate BYE packet per source and no reason, so an input BYE with two sources
        // or a reason cannot be compared with written().
        writer.addBye(ssrc);
    }
    void onApp(uint8_t subtype, uint32_t ssrc, uint32_t name, const uint8_t* data, unsigned length) override {
        events.push_back("APP");
        apps.push_back({subtype, ssrc, name, Bytes(data, data + length)});
        writer.addApp(subtype, ssrc, name, data, length);
    }

    void takeBlocks(const rtcp::ReportBlockList& list) {
        for (unsigned i = 0; i < list.count(); ++i) blocks.push_back(list[i]);
    }
    Bytes written() const { return Bytes(rewritten, rewritten + writer.size()); }

    // One entry per callback, not per packet: an SDES packet with three items adds three.
    std::vector<std::string> events;
    uint32_t senderSsrc = 0;
    uint32_t reporterSsrc = 0;
    rtcp::SenderInfo senderInfo;
    std::vector<rtcp::ReportBlock> blocks;
    std::vector<SdesItem> sdesItems;
    std::vector<uint32_t> byes;
    std::vector<App> apps;
    // Left uninitialised; written() stops at writer.size(), so the bytes behind that are not read.
    uint8_t rewritten[2048];
    rtcp::PacketWriter writer;
};

// Parses an exactly-sized heap copy, so that AddressSanitizer reports any read past the input.
bool parse(const Bytes& bytes, rtcp::PacketHandler& handler) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // 0 bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    return rtcp::parseCompound(copy.get(), bytes.size(), handler);
}

// cumulative is signed because duplicates can push the received count above the expected one.
void expectBlock(const rtcp::ReportBlock& block, uint32_t ssrc, uint8_t fraction, int32_t cumulative,
                 uint32_t highest, uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
    EXPECT_EQ(block.ssrc, ssrc);
    EXPECT_EQ(block.fractionLost, fraction);
    EXPECT_EQ(block.cumulativeLost, cumulative);
    EXPECT_EQ(block.extendedHighestSeq, highest);
    EXPECT_EQ(block.jitter, jitter);
    EXPECT_EQ(block.lastSR, lsr);
    EXPECT_EQ(block.delaySinceLastSR, dlsr);
}

// ---- Packets of the compound ----

const Bytes kSenderReportNoBlocks = {
    0x80, 200,  0x00, 0x06,  // V=2, P=0, RC=0; SR; length 6 words
    0x11, 0x22, 0x33, 0x44,  // sender SSRC
    0xE5, 0x00, 0x00, 0x01,  // NTP seconds (MSW)
    0x80, 0x00, 0x00, 0x00,  // NTP fraction (LSW): half a second
    0x00, 0x01, 0x5F, 0x90,  // RTP timestamp 90000
    0x00, 0x00, 0x00, 0x0A,  // sender's packet count 10
    0x00, 0x00, 0x10, 0x00,  // sender's octet count 4096
};

// 24 bytes, so each copy adds 6 to the length field of the report that carries it.
const Bytes kReportBlock = {
    0xAA, 0xBB, 0xCC, 0xDD,  // SSRC reported on
    0x40, 0xFF, 0xFF, 0xFE,  // fraction lost 64/256; cumulative lost -2 (24-bit signed)
    0x00, 0x01, 0x00, 0x05,  // extended highest sequence number: cycle 1, seq 5
    0x00, 0x00, 0x00, 0x21,  // jitter 33
    0x56, 0x78, 0x9A, 0xBC,  // LSR
    0x00, 0x01, 0x80, 0x00,  // DLSR 1.5 s
};

// 16 bytes are 4 words; the length field holds the number of words less one, hence 3.
const Bytes kSdesCname = {
    0x81, 202,  0x00, 0x03,  // V=2, SC=1; SDES; 3 words
    0x11, 0x22, 0x33, 0x44,  // chunk SSRC
    0x01, 0x04, 'c',  'a',   // CNAME, 4 bytes
    'm',  '1',  0x00, 0x00,  // END, padding to 32 bits
};

const Bytes kBye = {
    0x81, 203,  0x00, 0x01,  // V=2, SC=1; BYE; 1 word
    0x11, 0x22, 0x33, 0x44,  // leaving SSRC
};

// The clock echo of a publisher: 12 bytes of data.
const Bytes kEcho = {
    0x82, 204,  0x00, 0x05,  // V=2, subtype 2; APP; 5 words
    0x11, 0x22, 0x33, 0x44,  // SSRC
    'e',  'c',  'h',  'o',   // name
    0x07, 0x00, 0x00, 0x00,  // echoed ping sequence 7, little-endian
    0x08, 0x07, 0x06, 0x05,  // publisher clock, little-endian microseconds ...
    0x04, 0x03, 0x02, 0x01,  // ... high half
};

TEST(RtcpPacketTest, SenderReportWithoutBlocksParsesAndReserialises) {
    Recorder recorder;
    ASSERT_TRUE(parse(kSenderReportNoBlocks, recorder));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"SR"});
    EXPECT_EQ(recorder.senderSsrc, 0x11223344u);
    EXPECT_EQ(recorder.senderInfo.ntpMsw, 0xE5000001u);
    EXPECT_EQ(recorder.senderInfo.ntpLsw, 0x80000000u);
    EXPECT_EQ(recorder.senderInfo.rtpTimestamp, 90000u);
    EXPECT_EQ(recorder.senderInfo.packetCount, 10u);
    EXPECT_EQ(recorder.senderInfo.octetCount, 4096u);
    EXPECT_TRUE(recorder.blocks.empty());
    // An exact match of the bytes means that the count, the length and the sender fields survive
    // both directions.
    EXPECT_EQ(recorder.written(), kSenderReportNoBlocks);
}

TEST(RtcpPacketTest, ReportBlocksOfSenderAndReceiverReportsParseAndReserialise) {
    Bytes senderReport = concat({kSenderReportNoBlocks, kReportBlock});
    // The table describes a report without blocks, so its count and length are patched here: 6
    // words plus 6 for the block make 12.
    senderReport[0] = 0x81;  // RC=1
    senderReport[3] = 0x0C;  // 12 words
    // One word for the reporter's SSRC and 2 * 6 for the blocks make 13. Two blocks also check
    // that the second is read from the right offset.
    const Bytes receiverReport = concat({{
                                             0x82, 201, 0x00, 0x0D,   // V=2, RC=2; RR; 13 words
                                             0x99, 0x88, 0x77, 0x66,  // reporter SSRC
                                         },
                                         kReportBlock,
                                         kReportBlock});
    for (const Bytes& packet : {senderReport, receiverReport}) {
        Recorder recorder;
        ASSERT_TRUE(parse(packet, recorder));
        // Without this, the loop below would pass on an empty list.
        ASSERT_FALSE(recorder.blocks.empty());
        for (const rtcp::ReportBlock& block : recorder.blocks) {
            expectBlock(block, 0xAABBCCDD, 64, -2, 0x00010005, 33, 0x56789ABC, 0x00018000);
        }
        EXPECT_EQ(recorder.written(), packet);
    }
}

TEST(RtcpPacketTest, SourceDescriptionItemsOfEveryChunk) {
    // Chunk 1 takes 4 + 3 + 4 + 1 = 12 bytes, so its single END byte already lands on a word
    // boundary and chunk 2 starts right behind it.
    const Bytes twoChunks = {
        0x82, 202,  0x00, 0x05,  // V=2, SC=2; SDES; 5 words
        0x11, 0x22, 0x33, 0x44,  // chunk 1 SSRC
        0x01, 0x01, 'a',  0x02,  // CNAME "a"; NAME ...
        0x02, 'n',  'm',  0x00,  // ... "nm"; END
        0x55, 0x66, 0x77, 0x88,  // chunk 2 SSRC
        0x01, 0x00, 0x00, 0x00,  // empty CNAME; END and padding
    };
    Recorder recorder;
    ASSERT_TRUE(parse(twoChunks, recorder));
    ASSERT_EQ(recorder.sdesItems.size(), 3u);
    EXPECT_EQ(recorder.sdesItems[0].ssrc, 0x11223344u);
    EXPECT_EQ(recorder.sdesItems[0].text, "a");
    EXPECT_EQ(recorder.sdesItems[1].type, 2);
    EXPECT_EQ(recorder.sdesItems[1].text, "nm");
    // The new SSRC shows that the walk found the start of the second chunk.
    EXPECT_EQ(recorder.sdesItems[2].ssrc, 0x55667788u);
    // An item of length 0 is still handed on, not taken for the END.
    EXPECT_EQ(recorder.sdesItems[2].text, "");

    Recorder cname;
    ASSERT_TRUE(parse(kSdesCname, cname));
    EXPECT_EQ(cname.written(), kSdesCname);
}

TEST(RtcpPacketTest, ByeListsEverySourceAndMayCarryAReason) {
    const Bytes withReason = {
        0x82, 203,  0x00, 0x03,  // V=2, SC=2; BYE; 3 words
        0x11, 0x22, 0x33, 0x44,  // SSRC 1
        0x55, 0x66, 0x77, 0x88,  // SSRC 2
        0x03, 'e',  'n',  'd',   // reason, 3 bytes
    };
    Recorder recorder;
    ASSERT_TRUE(parse(withReason, recorder));
    // onBye is called once per source, in packet order, and the reason text does not reach it.
    EXPECT_EQ(recorder.byes, (std::vector<uint32_t>{0x11223344, 0x55667788}));

    Recorder plain;
    ASSERT_TRUE(parse(kBye, plain));
    EXPECT_EQ(plain.written(), kBye);
}

TEST(RtcpPacketTest, ClockPingIsExactlySixteenBytes) {
    const uint8_t sequence[4] = {0x07, 0x00, 0x00, 0x00};
    uint8_t buffer[64];
    rtcp::PacketWriter writer(buffer, sizeof buffer);
    // The null name becomes four zero bytes. Header, SSRC, name and sequence take 4 bytes each,
    // which gives the 16.
    ASSERT_TRUE(writer.addApp(1, 0xCAFEBABE, rtcp::appName(nullptr), sequence, sizeof sequence));
    const Bytes expected = {
        0x81, 204,  0x00, 0x03,  // V=2, P=0, subtype 1; APP; 3 words
        0xCA, 0xFE, 0xBA, 0xBE,  // our SSRC
        0x00, 0x00, 0x00, 0x00,  // no name
        0x07, 0x00, 0x00, 0x00,  // ping sequence, little-endian
    };
    EXPECT_EQ(Bytes(buffer, buffer + writer.size()), expected);
}

TEST(RtcpPacketTest, EchoHandsOnSubtypeNameAndData) {
    Recorder recorder;
    ASSERT_TRUE(parse(kEcho, recorder));
    ASSERT_EQ(recorder.apps.size(), 1u);
    EXPECT_EQ(recorder.apps[0].subtype, 2);
    EXPECT_EQ(recorder.apps[0].ssrc, 0x11223344u);
    EXPECT_EQ(recorder.apps[0].name, rtcp::appName("echo"));
    // The data starts after 12 bytes: the header, the SSRC and the name.
    EXPECT_EQ(recorder.apps[0].data, Bytes(kEcho.begin() + 12, kEcho.end()));
    EXPECT_EQ(recorder.written(), kEcho);
}

TEST(RtcpPacketTest, PaddingIsNotPartOfTheData) {
    const Bytes padded = {
        0xA3, 204,  0x00, 0x03,  // V=2, P=1, subtype 3; APP; 3 words
        0x11, 0x22, 0x33, 0x44,  // SSRC
        'n',  'a',  'm',  'e',   // name
        0x2A, 0x00, 0x00, 0x03,  // one data byte, then 3 bytes of padding counting themselves
    };
    Recorder recorder;
    ASSERT_TRUE(parse(padded, recorder));
    ASSERT_EQ(recorder.apps.size(), 1u);
    // The body is 12 bytes long; 3 of padding and 8 for the SSRC and name leave 1.
    EXPECT_EQ(recorder.apps[0].data, Bytes{0x2A});
}

TEST(RtcpPacketTest, CompoundHandsOnPacketsInOrderAndSkipsUnknownTypes) {
    const Bytes extendedReport = {
        0x80, 207,  0x00, 0x01,  // V=2; XR, not handled here; 1 word
        0x11, 0x22, 0x33, 0x44,  // SSRC
    };
    Recorder recorder;
    ASSERT_TRUE(parse(concat({kSenderReportNoBlocks, extendedReport, kSdesCname, kBye}), recorder));
    // The extended report is stepped over without failing the compound, and no callback tells the
    // Recorder about it.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"SR", "SDES", "BYE"}));
    EXPECT_EQ(recorder.written(), concat({kSenderReportNoBlocks, kSdesCname, kBye}));
}

// ---- Malformed input ----

struct MalformedCase {
    const char* name;
    Bytes packet;
};

std::ostream& operator<<(std::ostream& os, const MalformedCase& row) {
    return os << row.name;
}

class RtcpMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Each malformed packet follows a valid SR: the SR still counts, nothing after it does.
TEST_P(RtcpMalformedTest, EndsTheCompoundAfterWhatCameBefore) {
    Recorder recorder;
    // The BYE behind the bad packet is valid by itself, so a walk that resumed there would show up
    // as a second event.
    EXPECT_FALSE(parse(concat({kSenderReportNoBlocks, GetParam().packet, kBye}), recorder));
    EXPECT_EQ(recorder.events, std::vector<std::string>{"SR"});
}

// The rows mostly break one rule each. In SenderReportMissingABlock, 24 body bytes hold the SSRC
// and sender info but not the one block the count promises. In PaddingHidesTheReportBlock, the 28
// body bytes would fit the SSRC and a block, but the final 4 is a pad count that leaves 24. In
// LengthPastTheEnd, 9 words call for 40 bytes, and the packet and the BYE behind it have 16.
INSTANTIATE_TEST_SUITE_P(
    Packets, RtcpMalformedTest,
    ::testing::Values(
        MalformedCase{"Version1", {0x40, 203, 0x00, 0x00}},
        MalformedCase{"Version3", {0xC0, 203, 0x00, 0x00}},
        MalformedCase{"LengthPastTheEnd", {0x80, 201, 0x00, 0x09, 0x11, 0x22, 0x33, 0x44}},
        MalformedCase{"ShortHeader", {0x80, 201}},
        MalformedCase{"PaddingWithoutBody", {0xA0, 204, 0x00, 0x00}},
        MalformedCase{"PaddingCountZero", {0xA0, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x00}},
        MalformedCase{"PaddingCountPastTheBody", {0xA0, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x05}},
        MalformedCase{"SenderReportWithoutSenderInfo", {0x80, 200, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44}},
        MalformedCase{"SenderReportMissingABlock", concat({{0x81, 200, 0x00, 0x06}, Bytes(24, 0)})},
        MalformedCase{"ReceiverReportWithoutSsrc", {0x80, 201, 0x00, 0x00}},
        MalformedCase{"ReceiverReportMissingABlock", concat({{0x82, 201, 0x00, 0x07}, Bytes(28, 0)})},
        MalformedCase{"PaddingHidesTheReportBlock", concat({{0xA1, 201, 0x00, 0x07}, Bytes(27, 0), {0x04}})},
        MalformedCase{"SdesChunkMissing", {0x82, 202, 0x00, 0x02, 1, 2, 3, 4, 0x00, 0x00, 0x00, 0x00}},
        MalformedCase{"SdesItemPastTheBody", {0x81, 202, 0x00, 0x02, 1, 2, 3, 4, 0x01, 0x09, 'a', 'b'}},
        MalformedCase{"SdesWithoutEnd", {0x81, 202, 0x00, 0x02, 1, 2, 3, 4, 0x01, 0x02, 'a', 'b'}},
        // the padding count leaves 7 body bytes: the END item cannot be padded to 32 bits
        MalformedCase{"SdesPaddingPastTheBody", {0xA1, 202, 0x00, 0x02, 1, 2, 3, 4, 0x01, 0x00, 0x00, 0x01}},
        MalformedCase{"ByeMissingASource", {0x82, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44}},
        MalformedCase{"ByeReasonPastTheBody", {0x81, 203, 0x00, 0x02, 1, 2, 3, 4, 0x05, 'a', 'b', 'c'}},
        MalformedCase{"AppWithoutName", {0x81, 204, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44}},
        MalformedCase{"Version0", {0x00, 0x00}}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// An empty compound is refused, not accepted as zero packets, both with a valid pointer and with a
// null one.
TEST(RtcpPacketTest, EmptyInputIsNoPacket) {
    Recorder recorder;
    EXPECT_FALSE(parse({}, recorder));
    EXPECT_FALSE(rtcp::parseCompound(nullptr, 0, recorder));
}

// Every prefix of a valid compound either ends on a packet boundary (and is a valid compound of
// the packets before it) or fails, handing on only whole packets that it holds.
TEST(RtcpPacketTest, TruncationSweep) {
    Bytes senderReport = concat({kSenderReportNoBlocks, kReportBlock});
    senderReport[0] = 0x81;
    senderReport[3] = 0x0C;
    // The reason takes 1 length byte and 2 characters, so one zero byte fills the last word.
    const Bytes byeWithReason = {0x81, 203, 0x00, 0x02, 1, 2, 3, 4, 0x02, 'o', 'k', 0x00};
    const std::vector<Bytes> packets = {senderReport, kSdesCname, byeWithReason, kEcho};

    // Lengths at which a whole packet has just ended: 52, 68, 80 and 104. Length 0 is not among
    // them, so the empty prefix must fail.
    std::set<size_t> boundaries;
    Bytes compound;
    for (const Bytes& packet : packets) {
        compound.insert(compound.end(), packet.begin(), packet.end());
        boundaries.insert(compound.size());
    }
    Recorder full;
    ASSERT_TRUE(parse(compound, full));
    ASSERT_EQ(full.events, (std::vector<std::string>{"SR", "SDES", "BYE", "APP"}));

    for (size_t length = 0; length < compound.size(); ++length) {
        SCOPED_TRACE(length);
        Recorder recorder;
        const bool valid = parse(Bytes(compound.begin(), compound.begin() + length), recorder);
        EXPECT_EQ(valid, boundaries.count(length) == 1);
        // Keeps std::equal below inside full.events, as it takes the length from the first range
        // alone.
        ASSERT_LE(recorder.events.size(), full.events.size());
        // Packets before the cut are still handed on although the parse fails: at 60 bytes the SR
        // is whole and the SDES is not.
        EXPECT_TRUE(std::equal(recorder.events.begin(), recorder.events.end(), full.events.begin()));
    }
}

// ---- Writer ----

TEST(RtcpPacketTest, SdesCnameIsEndedAndPaddedForEveryLength) {
    const std::string cname(300, 'x');
    // 0 to 5 go through each remainder modulo 4, 255 is the most the one-byte item length can
    // state, and 300 has to be cut down to that.
    for (size_t length : {0, 1, 2, 3, 4, 5, 255, 300}) {
        SCOPED_TRACE(length);
        uint8_t buffer[512];
        rtcp::PacketWriter writer(buffer, sizeof buffer);
        ASSERT_TRUE(writer.addSdesCname(0x01020304, cname.data(), length));
        const size_t textLength = std::min<size_t>(length, 255);
        // header, SSRC, item type and length, text, then at least one zero byte to a 32-bit boundary
        const size_t unpadded = 4 + 4 + 2 + textLength;
        EXPECT_EQ(writer.size() % 4, 0u);
        // Strictly greater, because the END byte is needed even when the text already ends on a
        // boundary: a length of 2 makes 12 bytes, and the packet grows to 16.
        EXPECT_GT(writer.size(), unpadded);
        EXPECT_LE(writer.size(), unpadded + 4);
        // The buffer starts out uninitialised, so these zeros have to come from the writer.
        for (size_t i = unpadded; i < writer.size(); ++i) EXPECT_EQ(buffer[i], 0);

        Recorder recorder;
        ASSERT_TRUE(parse(Bytes(buffer, buffer + writer.size()), recorder));
        ASSERT_EQ(recorder.sdesItems.size(), 1u);
        EXPECT_EQ(recorder.sdesItems[0].text, cname.substr(0, textLength));
    }
}

TEST(RtcpPacketTest, AppDataIsZeroPaddedAndNameCut) {
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    uint8_t buffer[64];
    rtcp::PacketWriter writer(buffer, sizeof buffer);
    // 0xE2 cut to five bits is 2, which gives a first byte of 0x82. The 5 data bytes grow to 8,
    // and the padding bit stays clear, so nothing in the packet marks the added zeros as padding.
    ASSERT_TRUE(writer.addApp(0xE2, 0x01020304, rtcp::appName("abcdef"), data, sizeof data));
    const Bytes expected = {
        0x82, 204,  0x00, 0x04,              // subtype keeps its low five bits; 4 words
        0x01, 0x02, 0x03, 0x04,              // SSRC
        'a',  'b',  'c',  'd',               // the name's first 4 characters
        1,    2,    3,    4,    5, 0, 0, 0,  // data, zero-padded
    };
    EXPECT_EQ(Bytes(buffer, buffer + writer.size()), expected);
    // A short name is filled with zeros at its end, so the characters keep the leading bytes.
    EXPECT_EQ(rtcp::appName("ab"), 0x61620000u);
    EXPECT_EQ(rtcp::appName(""), 0u);
}

TEST(RtcpPacketTest, WriterThatRunsOutOfRoomWritesNothingMoreAndStaysFailed) {
    uint8_t buffer[12];
    rtcp::PacketWriter writer(buffer, sizeof buffer);
    ASSERT_TRUE(writer.addBye(1));
    // A BYE takes 8 bytes and just 4 are left. The size checked below stays at 8, so no part of
    // the second packet counts as written.
    EXPECT_FALSE(writer.addBye(2));
    EXPECT_TRUE(writer.failed());
    EXPECT_EQ(writer.size(), 8u);

    uint8_t large[2048];
    rtcp::PacketWriter tooMany(large, sizeof large);
    const rtcp::ReportBlock blocks[32] = {};
    // The count field has five bits and ends at 31. The 32 blocks would need 776 bytes and fit the
    // buffer, so it is the count that gets refused.
    EXPECT_FALSE(tooMany.addReceiverReport(1, blocks, 32));
    // This BYE would fit easily; it fails because the writer has already failed once.
    EXPECT_FALSE(tooMany.addBye(1));
    EXPECT_EQ(tooMany.size(), 0u);
}

TEST(RtcpPacketTest, CumulativeLossExtremesSurviveTheWire) {
    rtcp::ReportBlock blocks[2];
    // The two ends of the 24-bit signed range. The negative one shows whether the parser extends
    // the sign from bit 23.
    blocks[0].cumulativeLost = 0x7FFFFF;
    blocks[1].cumulativeLost = -0x800000;
    uint8_t buffer[64];
    rtcp::PacketWriter writer(buffer, sizeof buffer);
    ASSERT_TRUE(writer.addReceiverReport(1, blocks, 2));
    Recorder recorder;
    ASSERT_TRUE(parse(Bytes(buffer, buffer + writer.size()), recorder));
    ASSERT_EQ(recorder.blocks.size(), 2u);
    EXPECT_EQ(recorder.blocks[0].cumulativeLost, 0x7FFFFF);
    EXPECT_EQ(recorder.blocks[1].cumulativeLost, -0x800000);
}

// ---- Report block arithmetic ----

struct LossCase {
    const char* name;
    // Extended sequence number of the first packet; highest - base + 1 packets are expected in
    // total.
    uint32_t base;
    // Highest extended number at the start of the interval, so highest - lastReset packets are
    // expected within it.
    uint32_t lastReset;
    uint32_t highest;
    uint64_t total;
    unsigned sinceReset;
    // Loss within the interval in 1/256, rounded down and held at 255.
    uint8_t fraction;
    // Expected less received since the start, held within the 24-bit signed range.
    int32_t cumulative;
};

TEST(RtcpPacketTest, LossFiguresFollowAppendixA3) {
    // In QuarterOfIntervalLost, 100 packets are expected in the interval and 75 came, so 25 * 256
    // / 100 = 64; in total 200 - 150 = 50 are missing. In SequenceWrapsIntoNextCycle, the interval
    // expects 10 and got 8, so 2 * 256 / 10 is cut to 51, while 26 expected and 26 received give
    // 0. AllOfIntervalLost would come to 256, which does not fit a byte, hence 255.
    const LossCase cases[] = {
        // first interval: the interval starts just before the first packet
        {"NoLoss", 0x10000, 0x0FFFF, 0x10009, 10, 10, 0, 0},
        {"QuarterOfIntervalLost", 1, 100, 200, 150, 75, 64, 50},
        {"AllOfIntervalLost", 1, 100, 200, 100, 0, 255, 100},
        {"DuplicatesCountAsNoLoss", 1, 100, 110, 115, 15, 0, -5},
        {"NothingExpectedInInterval", 1, 100, 100, 100, 0, 0, 0},
        {"SequenceWrapsIntoNextCycle", 0x1FFF0, 0x1FFFF, 0x20009, 26, 8, 51, 0},
        {"LossClampedHigh", 1, 0x1000000, 0x1000000, 1, 0, 0, 0x7FFFFF},
        {"LossClampedLow", 1, 10, 10, 0x900000, 0, 0, -0x800000},
    };
    for (const LossCase& row : cases) {
        SCOPED_TRACE(row.name);
        rtcp::ReceptionFigures figures;
        figures.ssrc = 0x0A0B0C0D;
        figures.baseExtSeqNum = row.base;
        figures.lastResetExtSeqNum = row.lastReset;
        figures.highestExtSeqNum = row.highest;
        figures.totalPacketsReceived = row.total;
        figures.packetsSinceLastReset = row.sinceReset;
        figures.jitter = 17;
        // The figures name no sender report, so both the LSR and the delay must be 0 whatever time
        // is passed.
        const rtcp::ReportBlock block = rtcp::computeReportBlock(figures, {1000, 0});
        expectBlock(block, 0x0A0B0C0D, row.fraction, row.cumulative, row.highest, 17, 0, 0);
    }
}

TEST(RtcpPacketTest, LastSenderReportAndDelaySinceIt) {
    rtcp::ReceptionFigures figures;
    figures.totalPacketsReceived = 1;
    figures.hasReceivedSR = true;
    figures.lastSrNtpMsw = 0x12345678;
    figures.lastSrNtpLsw = 0x9ABCDEF0;
    figures.lastSrArrival = {100, 750000};

    // middle 32 bits of the NTP time; 1.25 s after arrival in units of 1/65536 s
    rtcp::ReportBlock block = rtcp::computeReportBlock(figures, {102, 0});
    // The low half of the seconds word, 0x5678, followed by the high half of the fraction word,
    // 0x9ABC.
    EXPECT_EQ(block.lastSR, 0x56789ABCu);
    // 102 - 100.75 = 1.25 s, and 1.25 * 65536 = 81920.
    EXPECT_EQ(block.delaySinceLastSR, 81920u);

    EXPECT_EQ(rtcp::computeReportBlock(figures, {100, 750000}).delaySinceLastSR, 0u);
    // A clock that reads earlier than the report's arrival gives 0, not a negative delay wrapped
    // to a huge one.
    EXPECT_EQ(rtcp::computeReportBlock(figures, {99, 0}).delaySinceLastSR, 0u);
    // 69999.25 s in units of 1/65536 s exceeds 32 bits, which end just short of 65536 s, so the
    // delay stays at the maximum.
    EXPECT_EQ(rtcp::computeReportBlock(figures, {100 + 70000, 0}).delaySinceLastSR, 0xFFFFFFFFu);

    // The NTP words and arrival time are still set, which shows that the flag alone decides
    // whether they are used.
    figures.hasReceivedSR = false;
    block = rtcp::computeReportBlock(figures, {102, 0});
    EXPECT_EQ(block.lastSR, 0u);
    EXPECT_EQ(block.delaySinceLastSR, 0u);
}

}  // namespace
