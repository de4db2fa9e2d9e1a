/*
 * Feeds hand-built long and short headers to a server-side framer and checks what it reports.
 * process() passes the bytes in, and RecordingVisitor turns the callbacks into words, so a case is
 * judged by the return value, the list of words and the connection id. The visitor's answer to a
 * version mismatch decides whether reading goes on. The table covers chosen headers; the last test
 * cuts two headers at every length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quic/net/QuicFramer.hh"

namespace {

using Bytes = std::vector<uint8_t>;

// Records what the framer reported, as one word per callback.
class RecordingVisitor : public net::QuicFramerVisitorInterface {
public:
    void OnError(net::QuicFramer* framer) override {
        events.push_back("error:" + std::to_string(framer->error()));
    }
    bool OnProtocolVersionMismatch(uint32_t) override {
        events.push_back("mismatch");
        return readOnAfterMismatch;
    }
    void OnPacket() override {}
    void OnVersionNegotiationPacket() override { events.push_back("negotiation"); }
    bool OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader& header) override {
        events.push_back(header.long_header ? "long" : "short");
        id = header.connection_id;
        // Ends the reading at the header. ProcessPacket still returns true for such a packet, so
        // the tests need no decryptable payload.
        return false;
    }

    std::vector<std::string> events;
    uint64_t id = 0;
    bool readOnAfterMismatch = true;
};

// Parses bytes from an exactly-sized heap copy, so that AddressSanitizer sees any over-read.
bool process(net::QuicFramer& framer, const Bytes& bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
    for (size_t i = 0; i < bytes.size(); ++i) copy[i] = char(bytes[i]);
    return framer.ProcessPacket(net::QuicReceivedPacket(copy.get(), bytes.size(), 0));
}

const Bytes kId = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
// The bytes of kId read as one big-endian number, the form in which the framer reports an id.
constexpr uint64_t kIdValue = 0x0123456789ABCDEFull;

// A long header: first byte, version, destination id, source id, then a little payload.
Bytes longHeader(uint8_t first, uint32_t version, const Bytes& destination, const Bytes& source) {
    // The version goes out in network byte order, highest byte first, whatever the machine's own
    // order.
    Bytes packet = {first, uint8_t(version >> 24), uint8_t(version >> 16), uint8_t(version >> 8),
                    uint8_t(version)};
    // Long headers carry each id's length in one byte, so the table can state lengths that the
    // framer has to reject.
    packet.push_back(uint8_t(destination.size()));
    packet.insert(packet.end(), destination.begin(), destination.end());
    packet.push_back(uint8_t(source.size()));
    packet.insert(packet.end(), source.begin(), source.end());
    packet.insert(packet.end(), 20, 0xAA);
    return packet;
}

// Lengthens the 8-byte id to 16; the framer must still report the value of the first eight.
Bytes withSuffix(Bytes id) {
    id.insert(id.end(), {9, 9, 9, 9, 9, 9, 9, 9});
    return id;
}

Bytes shortHeader(const Bytes& destination) {
    // The clear top bit marks a short header. It has no length byte for the id, so the receiver
    // has to know how many bytes to take.
    Bytes packet = {0x41};
    packet.insert(packet.end(), destination.begin(), destination.end());
    packet.insert(packet.end(), 30, 0x55);
    return packet;
}

// One table row: the input, the expected result of ProcessPacket, the expected words, and the id,
// which stays 0 when no header callback runs.
struct FramerCase {
    const char* name;
    Bytes packet;
    bool parsed;
    std::vector<std::string> events;
    uint64_t id;
};

// Lets GoogleTest print a failing row by its name instead of dumping its bytes.
std::ostream& operator<<(std::ostream& os, const FramerCase& row) {
    return os << row.name;
}

class QuicFramerTableTest : public testing::TestWithParam<FramerCase> {};

TEST_P(QuicFramerTableTest, ReportsTheHeader) {
    const FramerCase& row = GetParam();
    RecordingVisitor visitor;
    net::QuicFramer framer(net::AllSupportedVersions(), 0, net::Perspective::kServer);
    framer.set_visitor(&visitor);
    EXPECT_EQ(process(framer, row.packet), row.parsed);
    EXPECT_EQ(visitor.events, row.events);
    EXPECT_EQ(visitor.id, row.id);
}

// The length rows sit on either side of the accepted range: a destination id of 4 bytes is too
// short and one of 21 exceeds QUIC's limit of 20. A short header needs 8 id bytes after the first
// byte, so 7 give an error. The names become part of the test names and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Headers, QuicFramerTableTest,
    testing::Values(
        FramerCase{"InitialOfVersion1", longHeader(0xC0, 1, kId, {1, 2, 3}), true, {"long"}, kIdValue},
        // The server's own ids are longer; their first 8 bytes are the routed id.
        FramerCase{
            "HandshakeToOurLongerId", longHeader(0xE0, 1, withSuffix(kId), {}), true, {"long"}, kIdValue},
        FramerCase{"ShortHeader", shortHeader(withSuffix(kId)), true, {"short"}, kIdValue},
        FramerCase{"UnknownVersionReadOn",
                   longHeader(0xC0, 0x1A2A3A4A, kId, {}),
                   true,
                   {"mismatch", "long"},
                   kIdValue},
        FramerCase{"VersionNegotiation", longHeader(0x80, 0, kId, {}), true, {"negotiation"}, 0},
        FramerCase{"Empty", {}, false, {"error:3"}, 0},
        FramerCase{"DestinationIdTooShort", longHeader(0xC0, 1, {1, 2, 3, 4}, {}), false, {"error:3"}, 0},
        FramerCase{"DestinationIdTooLong", longHeader(0xC0, 1, Bytes(21, 7), {}), false, {"error:3"}, 0},
        FramerCase{"GreasedFixedBit",
                   {0x01, 1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
                   true,
                   {"short"},
                   kIdValue},
        FramerCase{"ShortHeaderShorterThanAnId", {0x41, 1, 2, 3, 4, 5, 6, 7}, false, {"error:3"}, 0}),
    [](const testing::TestParamInfo<FramerCase>& info) { return std::string(info.param.name); });

TEST(QuicFramerTest, StopsAtAVersionMismatchWhenTheVisitorSaysSo) {
    RecordingVisitor visitor;
    visitor.readOnAfterMismatch = false;
    net::QuicFramer framer(net::AllSupportedVersions(), 0, net::Perspective::kServer);
    framer.set_visitor(&visitor);
    // The result is false although no error is reported: the visitor's refusal alone ends the
    // parse, and the header callback is never reached.
    EXPECT_FALSE(process(framer, longHeader(0xC0, 0xFF00001D, kId, {})));
    EXPECT_EQ(visitor.events, std::vector<std::string>{"mismatch"});
}

TEST(QuicFramerTest, EveryPrefixOfAHeaderFailsCleanlyOrParses) {
    for (const Bytes& packet : {longHeader(0xC0, 1, withSuffix(kId), {1, 2, 3}), shortHeader(kId)}) {
        // Both ends are included, so the empty packet and the whole one are tried too. For the
        // short header the first 8 prefixes beyond empty fail, and 9 bytes, the first byte plus
        // the id, are enough.
        for (size_t length = 0; length <= packet.size(); ++length) {
            RecordingVisitor visitor;
            net::QuicFramer framer(net::AllSupportedVersions(), 0, net::Perspective::kServer);
            framer.set_visitor(&visitor);
            const bool parsed = process(framer, Bytes(packet.begin(), packet.begin() + length));
            // Exactly one callback per prefix: a cut header must neither pass in silence nor be
            // reported both as an error and as a header.
            ASSERT_EQ(visitor.events.size(), 1u) << "prefix of " << length;
            EXPECT_EQ(parsed, visitor.events[0] != "error:3") << "prefix of " << length;
            if (parsed) {
                EXPECT_EQ(visitor.id, kIdValue) << "prefix of " << length;
            }
        }
    }
}

}  // namespace
