/*
 * Compares the RTCP builders' output byte for byte with hand-written packets, then walks a
 * hand-written compound and records what the walker tells its listener. Builders and parser are
 * never checked against each other, so an error shared by both would still show. The compound is
 * 60 bytes long, packets of 32, 12 and 16 bytes, and the cut test depends on those boundaries.
 * Changing kServerCompound therefore means changing the sizes expected there too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../../../tools/korvid-publish/RtcpPackets.hh"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(PublishClockEchoTest, CarriesThePingSequenceAndTheClockLittleEndian) {
    uint8_t echo[publish::kClockEchoSize];
    // Byte order is mixed within one packet: the SSRC goes out big-endian, the ping sequence and
    // the clock little-endian. The RTCP length field counts 32-bit words less one, so 24 bytes are
    // 6 words and the field holds 5.
    ASSERT_EQ(publish::buildClockEcho(0xAABBCCDD, 0x01020304, 0x1122334455667788ull, echo), 24u);
    const Bytes expected = {
        0x82, 204,  0x00, 0x05,                          // version 2, subtype 2, APP, 6 words
        0xAA, 0xBB, 0xCC, 0xDD,                          // SSRC
        'K',  'R',  'V',  'D',                           // name
        0x04, 0x03, 0x02, 0x01,                          // ping sequence
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // clock in microseconds
    };
    EXPECT_EQ(Bytes(echo, echo + sizeof echo), expected);
}

TEST(PublishSenderReportTest, IsAnSrFollowedByAnSdesWithTheCname) {
    publish::SenderInfo info;
    info.ssrc = 0x01020304;
    info.wallclockMicros = 1700000000500000ull;  // half a second past a whole second
    info.rtpTimestamp = 0x0A0B0C0D;
    info.packetCount = 5;
    info.octetCount = 6000;
    uint8_t packet[publish::kMaxSenderReportSize];
    // The report is 28 bytes and the SDES 20, so 48 in all. Half a second becomes the NTP fraction
    // 0x80000000, because the fraction counts in units of 1/2^32 second.
    const size_t size = publish::buildSenderReport(info, "pub@host", packet);
    const Bytes expected = {
        0x80, 200,  0x00, 0x06, 0x01, 0x02, 0x03, 0x04,  // SR, 7 words, SSRC
        0xE8, 0xFE, 0x6F, 0x80, 0x80, 0x00, 0x00, 0x00,  // NTP 1700000000 + 2208988800 s, 0.5
        0x0A, 0x0B, 0x0C, 0x0D, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x17, 0x70,
        0x81, 202,  0x00, 0x04, 0x01, 0x02, 0x03, 0x04,  // SDES, one chunk, 5 words, SSRC
        0x01, 0x08, 'p',  'u',  'b',  '@',  'h',  'o',  's',  't',  0x00, 0x00,  // CNAME, end, padding
    };
    EXPECT_EQ(Bytes(packet, packet + size), expected);
    // An SDES item stores its length in one byte, so 256 characters cannot be expressed. The
    // builder answers 0 instead of sending a shortened name.
    EXPECT_EQ(publish::buildSenderReport(info, std::string(256, 'x'), packet), 0u);
}

TEST(PublishSenderReportTest, SizeForACnameIsWhatTheReportTakes) {
    // A CNAME item takes 2 + n bytes and needs at least one zero byte after it, up to the next
    // multiple of 4. A length of 5 gives 7 bytes and a single zero; a length of 6 gives 8 bytes,
    // already aligned, and so four more zeros.
    const struct {
        const char* name;
        size_t cnameLength;
    } cases[] = {{"empty", 0},
                 {"padding of three", 1},
                 {"end item fills the word", 5},
                 {"padding of four", 6},
                 {"longest", publish::kMaxCnameLength}};
    for (const auto& c : cases) {
        uint8_t packet[publish::kMaxSenderReportSize];
        const size_t size =
            publish::buildSenderReport(publish::SenderInfo{}, std::string(c.cnameLength, 'c'), packet);
        EXPECT_EQ(publish::senderReportSize(c.cnameLength), size) << c.name;
        // RTCP lengths are counted in whole words, so a size that is no multiple of 4 could not be
        // described by the header.
        EXPECT_EQ(size % 4, 0u) << c.name;
    }
}

// Keeps the ping sequences in order of arrival, so one comparison checks both how many came and
// which.
class CountingListener : public publish::RtcpListener {
public:
    void onReceiverReport() override { ++receiverReports; }
    void onClockPing(uint32_t sequence) override { pings.push_back(sequence); }

    int receiverReports = 0;
    std::vector<uint32_t> pings;
};

// What the server sends: a receiver report with one block and its SDES, then a clock ping.
const Bytes kServerCompound = {
    0x81, 201,  0x00, 0x07, 0x00, 0x00, 0x00, 0x09,  // RR with one report block
    0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
    0x81, 202,  0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x01, 0x01, 's',  0x00,  // SDES CNAME "s"
    0x81, 204,  0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00,  // APP ping, no name
    0x07, 0x00, 0x00, 0x00,                                                  // sequence 7
};

TEST(PublishRtcpCompoundTest, ReportsReceiverReportsAndClockPings) {
    CountingListener listener;
    EXPECT_TRUE(publish::walkRtcpCompound(kServerCompound.data(), kServerCompound.size(), listener));
    EXPECT_EQ(listener.receiverReports, 1);
    EXPECT_EQ(listener.pings, std::vector<uint32_t>{7});

    // an APP packet of another subtype, or one too short to hold a sequence, is no ping
    const Bytes notPings = {0x82, 204, 0x00, 0x03, 0,    0,    0, 9, 0, 0, 0, 0, 1, 0,
                            0,    0,   0x81, 204,  0x00, 0x02, 0, 0, 0, 9, 0, 0, 0, 0};
    CountingListener other;
    // Packets that are well formed but of no interest are passed over, and the walk still counts
    // as complete. The first one here has subtype 2; the second has subtype 1 but only 12 bytes,
    // which end after the name field.
    EXPECT_TRUE(publish::walkRtcpCompound(notPings.data(), notPings.size(), other));
    EXPECT_TRUE(other.pings.empty());
}

TEST(PublishRtcpCompoundTest, StopsCleanlyAtEveryCutAndAtForeignBytes) {
    for (size_t size = 0; size < kServerCompound.size(); ++size) {
        // Each prefix is a vector of its own rather than a shorter size on the full buffer, so a
        // read beyond the cut does not quietly find the real following bytes.
        const Bytes prefix(kServerCompound.begin(), kServerCompound.begin() + long(size));
        CountingListener listener;
        const bool whole = publish::walkRtcpCompound(prefix.data(), prefix.size(), listener);
        // the ping is reported only when all of it arrived
        EXPECT_TRUE(listener.pings.empty()) << size;
        // A cut is whole only where a packet ends: after the receiver report at 32 and after the
        // SDES at 32 + 12 = 44. No bytes at all count as whole too.
        EXPECT_EQ(whole, size == 0 || size == 32 || size == 44) << size;
    }
    Bytes wrongVersion = kServerCompound;
    // The top two bits hold the version: 0x81 is version 2 with count 1, 0x41 is version 1 with
    // the same count. The walk has to stop there, before the receiver report is told to the
    // listener.
    wrongVersion[0] = 0x41;
    CountingListener listener;
    EXPECT_FALSE(publish::walkRtcpCompound(wrongVersion.data(), wrongVersion.size(), listener));
    EXPECT_EQ(listener.receiverReports, 0);
}

}  // namespace
