/*
 * Tests an RTCPInstance over loopback sockets, with publisher_ playing the remote sender. Incoming
 * packets pass through the event loop, which the tests turn with runUntil(), into the statistics
 * of source_ and the fixture's handlers, which count sender reports and collect APP packets.
 * Outgoing packets are sent within the call that asks for them, so the tests read them back at
 * once and parse reports into a Received. The last test moves the instance to a TCP connection and
 * feeds it length-prefixed frames.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "NetTestSupport.hh"
#include "core/BasicTaskScheduler.hh"
#include "media/RTCPInstance.hh"
#include "media/RtcpPacket.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using nettest::TestEnvironment;

constexpr uint32_t kPublisherSsrc = 0x5EED0001;
constexpr uint32_t kSessionId = 1;
const char kCname[] = "ingest.example";

// An RTP source that never reads: the tests drive its statistics directly.
class StubRtpSource : public RTPSource {
public:
    StubRtpSource(UsageEnvironment& env, Groupsock* rtpSocket) : RTPSource(env, rtpSocket, 96, 90000) {}
    void setPacketReorderingThresholdTime(unsigned) override {}

protected:
    void doGetNextFrame() override {}
};

// A sender report without report blocks, followed by the CNAME. Tests tell reports apart by the
// two NTP words, which end up in the reception statistics.
Bytes senderReport(uint32_t ntpMsw, uint32_t ntpLsw) {
    uint8_t buffer[64];
    rtcp::PacketWriter writer(buffer, sizeof buffer);
    rtcp::SenderInfo info;
    info.ntpMsw = ntpMsw;
    info.ntpLsw = ntpLsw;
    info.rtpTimestamp = 3000;
    writer.addSenderReport(kPublisherSsrc, info, nullptr, 0);
    writer.addSdesCname(kPublisherSsrc, "publisher", 9);
    return Bytes(buffer, buffer + writer.size());
}

// What one datagram of ours holds.
struct Received : rtcp::PacketHandler {
    void onReceiverReport(uint32_t ssrc, const rtcp::ReportBlockList& list) override {
        types.push_back(rtcp::kReceiverReport);
        reporterSsrc = ssrc;
        for (unsigned i = 0; i < list.count(); ++i) blocks.push_back(list[i]);
    }
    void onSdesItem(uint32_t ssrc, uint8_t type, const uint8_t* text, unsigned length) override {
        types.push_back(rtcp::kSourceDescription);
        // Relies on the receiver report having come first: it sets reporterSsrc, and a CNAME for
        // another SSRC leaves cname empty.
        if (type == rtcp::kSdesCname && ssrc == reporterSsrc)
            cname.assign(reinterpret_cast<const char*>(text), length);
    }
    void onBye(uint32_t ssrc) override {
        types.push_back(rtcp::kGoodbye);
        byeSsrc = ssrc;
    }
    void onApp(uint8_t, uint32_t, uint32_t, const uint8_t*, unsigned) override {
        types.push_back(rtcp::kApplication);
    }

    bool wellFormed = false;
    // Filled in parse order, one entry for each callback, so comparing it checks content and order
    // of the compound together.
    std::vector<uint8_t> types;
    uint32_t reporterSsrc = 0;
    std::vector<rtcp::ReportBlock> blocks;
    std::string cname;
    uint32_t byeSsrc = 0;
};

struct AppSeen {
    uint8_t subtype;
    uint32_t name;
    Bytes data;
};

class RTCPInstanceTest : public ::testing::Test {
protected:
    // The publisher replaces the socket's other destinations, so what the instance sends over UDP
    // lands in publisher_. The socket count is taken just before createNew(), so that the closing
    // test can put the one extra registration down to the instance.
    void SetUp() override {
        rtcpSocket_ = new Groupsock(env(), 0, 0, 255);
        rtpSocket_ = new Groupsock(env(), 0, 0, 255);
        ASSERT_GE(rtcpSocket_->socketNum(), 0);
        rtcpSocket_->removeAllDestinations();
        rtcpSocket_->addDestination(nettest::loopbackAddress(), publisher_.port(), kSessionId);
        source_ = new StubRtpSource(env(), rtpSocket_);
        socketsBefore_ = scheduler().registeredSocketCount();
        instance_ = RTCPInstance::createNew(env(), rtcpSocket_, 500, kCname, source_);
        ASSERT_NE(instance_, nullptr);
        instance_->setSRHandler(onSenderReport, this);
        instance_->setAppHandler(onApp, this);
    }
    // Closing the instance sends a BYE through rtcpSocket_ with the SSRC of source_, so it must go
    // before both. Tests that close it themselves set instance_ to null, or it would be closed
    // twice.
    void TearDown() override {
        Medium::close(instance_);
        Medium::close(source_);
        delete rtpSocket_;
        delete rtcpSocket_;
    }

    UsageEnvironment& env() { return testEnv_.env(); }
    BasicTaskScheduler& scheduler() { return dynamic_cast<BasicTaskScheduler&>(env().taskScheduler()); }
    uint16_t serverPort() const { return nettest::boundPort(rtcpSocket_->socketNum()); }

    // Runs the event loop until done() holds or two seconds have passed.
    bool runUntil(const std::function<bool()>& done) {
        // On a steady clock, so a change of the system time doesn't alter the wait. done() is
        // tested before the deadline, so a condition met in the last step still counts.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            scheduler().SingleStep(10000);
        }
        return true;
    }

    // Waits on the socket without turning the event loop, which is enough because the instance
    // sends inside sendReport(), sendAppPacket() and Medium::close().
    bool receiveAtPublisher(Bytes& datagram) {
        if (!nettest::waitReadable(publisher_.sock())) return false;
        datagram.resize(2048);
        const ssize_t size = recv(publisher_.sock(), datagram.data(), datagram.size(), 0);
        if (size < 0) return false;
        datagram.resize(size_t(size));
        return true;
    }
    Received receiveReport() {
        Bytes datagram;
        Received report;
        if (receiveAtPublisher(datagram))
            report.wellFormed = rtcp::parseCompound(datagram.data(), datagram.size(), report);
        return report;
    }

    // Packets 1, 2, 4 and 5 of the publisher's stream: one in five lost.
    void receiveRtpWithOneLoss() {
        // The highest number minus the first plus one gives 5 expected packets against 4 noted,
        // hence one lost and a fraction of 256 / 5 = 51 in the report.
        RTPReceptionStats* stats = source_->receptionStatsDB().lookupOrAdd(kPublisherSsrc);
        ASSERT_NE(stats, nullptr);
        for (uint16_t seq : {1, 2, 4, 5}) {
            TimeOfDay presentationTime{0, 0};
            bool synced = false;
            stats->noteIncomingPacket(seq, 3000u * seq, 90000, true, presentationTime, synced, 1000);
        }
    }

    // The reply of the track's stream state: one report with the reception reports switched on.
    static void onSenderReport(void* clientData) {
        // By the time this runs the sender report is already in the statistics, which lets the
        // answer carry its lastSR.
        RTCPInstanceTest* test = static_cast<RTCPInstanceTest*>(clientData);
        ++test->senderReports_;
        if (!test->answerSenderReports_) return;
        // enableRTCPReports() returns a reference to the switch. Turning it off right after the
        // send keeps reception blocks out of later reports until a test turns it on.
        test->source_->enableRTCPReports() = true;
        test->instance_->sendReport();
        test->source_->enableRTCPReports() = false;
    }
    static void onApp(void* clientData, uint8_t subtype, uint32_t name, const uint8_t* data, unsigned size) {
        static_cast<RTCPInstanceTest*>(clientData)
            ->apps_.push_back({subtype, name, Bytes(data, data + size)});
    }

    TestEnvironment testEnv_;
    nettest::LoopbackPeer publisher_{testEnv_.env()};
    Groupsock* rtcpSocket_ = nullptr;
    Groupsock* rtpSocket_ = nullptr;
    StubRtpSource* source_ = nullptr;
    RTCPInstance* instance_ = nullptr;
    size_t socketsBefore_ = 0;
    int senderReports_ = 0;
    bool answerSenderReports_ = false;
    std::vector<AppSeen> apps_;
};

TEST_F(RTCPInstanceTest, SenderReportIsNotedThenAnsweredByOneReceiverReport) {
    answerSenderReports_ = true;
    receiveRtpWithOneLoss();
    ASSERT_TRUE(nettest::sendFrom(publisher_.sock(), serverPort(), senderReport(0xE5000001, 0x23456789)));
    ASSERT_TRUE(runUntil([&] { return senderReports_ == 1; }));

    const RTPReceptionStats* stats = source_->receptionStatsDB().lookup(kPublisherSsrc);
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->hasReceivedSR());
    EXPECT_EQ(stats->lastReceivedSR_NTPmsw(), 0xE5000001u);
    EXPECT_EQ(stats->lastReceivedSR_NTPlsw(), 0x23456789u);

    const Received report = receiveReport();
    EXPECT_TRUE(report.wellFormed);
    EXPECT_EQ(report.types, (std::vector<uint8_t>{rtcp::kReceiverReport, rtcp::kSourceDescription}));
    EXPECT_EQ(report.reporterSsrc, source_->SSRC());
    EXPECT_EQ(report.cname, kCname);
    ASSERT_EQ(report.blocks.size(), 1u);
    const rtcp::ReportBlock& block = report.blocks[0];
    EXPECT_EQ(block.ssrc, kPublisherSsrc);
    EXPECT_EQ(block.fractionLost, 256 / 5);
    EXPECT_EQ(block.cumulativeLost, 1);
    EXPECT_EQ(block.extendedHighestSeq & 0xFFFF, 5u);
    // The middle of the 64-bit NTP time: the low half of 0xE5000001 is 0x0001, the high half of
    // 0x23456789 is 0x2345.
    EXPECT_EQ(block.lastSR, 0x00012345u);
    // Answered at once: well under a tenth of a second in units of 1/65536 s.
    EXPECT_LT(block.delaySinceLastSR, 6554u);

    // The interval starts again: nothing more to report on that sender, and no other datagram was
    // sent in between.
    instance_->sendAppPacket(3, "mark", nullptr, 0);
    EXPECT_EQ(receiveReport().types, std::vector<uint8_t>{rtcp::kApplication});
    EXPECT_EQ(stats->numPacketsReceivedSinceLastReset(), 0u);
    // The handler has left the reports off. They are switched on again so that missing blocks come
    // from the restarted interval and not from the switch.
    source_->enableRTCPReports() = true;
    instance_->sendReport();
    EXPECT_TRUE(receiveReport().blocks.empty());
}

// Even without blocks the compound begins with a receiver report and carries the CNAME, as RTCP
// asks. The four packets stay counted, whereas a report with blocks resets the count.
TEST_F(RTCPInstanceTest, ReportsSwitchedOffGiveAReceiverReportWithoutBlocks) {
    source_->enableRTCPReports() = false;
    receiveRtpWithOneLoss();
    instance_->sendReport();
    const Received report = receiveReport();
    EXPECT_TRUE(report.wellFormed);
    EXPECT_EQ(report.types, (std::vector<uint8_t>{rtcp::kReceiverReport, rtcp::kSourceDescription}));
    EXPECT_EQ(report.reporterSsrc, source_->SSRC());
    EXPECT_TRUE(report.blocks.empty());
    // Nothing was reported, so the interval goes on.
    EXPECT_EQ(source_->receptionStatsDB().lookup(kPublisherSsrc)->numPacketsReceivedSinceLastReset(), 4u);
}

// Compares raw bytes, not parsed fields. The first byte is version 2 in the top two bits plus
// subtype 1, and the length field counts 32-bit words less one: 16 / 4 - 1 = 3.
TEST_F(RTCPInstanceTest, ClockPingGoesOutAsSixteenBytes) {
    const uint8_t sequence[4] = {0x2A, 0x00, 0x00, 0x00};
    instance_->sendAppPacket(1, nullptr, sequence, sizeof sequence);
    Bytes datagram;
    ASSERT_TRUE(receiveAtPublisher(datagram));
    Bytes expected = {
        0x81, 204,  0x00, 0x03,  // subtype 1; APP; 3 words
        0x00, 0x00, 0x00, 0x00,  // our SSRC, set below
        0x00, 0x00, 0x00, 0x00,  // no name
        0x2A, 0x00, 0x00, 0x00,  // data
    };
    for (unsigned i = 0; i < 4; ++i) expected[4 + i] = uint8_t(source_->SSRC() >> (24 - 8 * i));
    EXPECT_EQ(datagram, expected);
}

// The broken compound is sent first, so it has been dealt with once the echo's handler has run.
// Its sender report still counts, while the APP at its end promises 7 more words and has none. The
// echo comes without a report in front and is delivered all the same.
TEST_F(RTCPInstanceTest, AppPacketsReachTheHandlerAndAMalformedTailEndsTheCompound) {
    const Bytes echo = {
        0x82, 204,  0x00, 0x05,  // subtype 2; APP; 5 words
        0x5E, 0xED, 0x00, 0x01,  // publisher SSRC
        'e',  'c',  'h',  'o',   // name
        7,    0,    0,    0,     // echoed sequence
        1,    2,    3,    4,     // publisher clock ...
        5,    6,    7,    8,     // ... high half
    };
    Bytes reportWithBrokenTail = senderReport(1, 2);
    reportWithBrokenTail.insert(reportWithBrokenTail.end(), {0x81, 204, 0x00, 0x07});  // APP past the end
    ASSERT_TRUE(nettest::sendFrom(publisher_.sock(), serverPort(), reportWithBrokenTail));
    ASSERT_TRUE(nettest::sendFrom(publisher_.sock(), serverPort(), echo));
    ASSERT_TRUE(runUntil([&] { return !apps_.empty(); }));

    EXPECT_EQ(senderReports_, 1);
    ASSERT_EQ(apps_.size(), 1u);
    EXPECT_EQ(apps_[0].subtype, 2);
    EXPECT_EQ(apps_[0].name, rtcp::appName("echo"));
    // Header, SSRC and name take 4 bytes each, so the handler's data starts at byte 12.
    EXPECT_EQ(apps_[0].data, Bytes(echo.begin() + 12, echo.end()));
}

// The instance holds one registered socket and must give it back on closing. The farewell is a
// full compound with the BYE last; no RTP was noted, so its report has no blocks.
TEST_F(RTCPInstanceTest, ClosingSendsByeAndStopsReading) {
    EXPECT_EQ(scheduler().registeredSocketCount(), socketsBefore_ + 1);
    const uint32_t ssrc = source_->SSRC();
    Medium::close(instance_);
    instance_ = nullptr;
    EXPECT_EQ(scheduler().registeredSocketCount(), socketsBefore_);

    const Received goodbye = receiveReport();
    EXPECT_TRUE(goodbye.wellFormed);
    EXPECT_EQ(goodbye.types,
              (std::vector<uint8_t>{rtcp::kReceiverReport, rtcp::kSourceDescription, rtcp::kGoodbye}));
    EXPECT_TRUE(goodbye.blocks.empty());
    EXPECT_EQ(goodbye.byeSsrc, ssrc);
}

// Ownership stays with the fixture: the socket and source_ are still released in TearDown().
TEST_F(RTCPInstanceTest, CreationNeedsASocketAndASource) {
    EXPECT_EQ(RTCPInstance::createNew(env(), nullptr, 500, kCname, source_), nullptr);
    EXPECT_EQ(RTCPInstance::createNew(env(), rtcpSocket_, 500, kCname, nullptr), nullptr);
}

// ---- Interleaved in a TCP connection ----

// A connected pair of loopback TCP sockets.
class TcpPair {
public:
    // The port is left zero, so the kernel picks a free one and getsockname() reads it back for
    // connect(). One thread suffices, because connect() completes against the backlog before
    // accept() runs. On failure server_ stays -1, which callers must check.
    TcpPair() {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = nettest::loopbackAddress();
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            if (listener >= 0) close(listener);
            return;
        }
        client_ = socket(AF_INET, SOCK_STREAM, 0);
        if (client_ >= 0 && connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            server_ = accept(listener, nullptr, nullptr);
        }
        // Like the RTSP connection's socket that the interleaved reader takes over.
        if (server_ >= 0) makeSocketNonBlocking(server_);
        close(listener);
    }
    ~TcpPair() {
        if (client_ >= 0) close(client_);
        if (server_ >= 0) close(server_);
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    int client() const { return client_; }
    int server() const { return server_; }
    bool send(const Bytes& bytes) const {
        return ::send(client_, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    }
    // Zero means the reader has taken everything; a failed ioctl() gives -1, so it can't be
    // mistaken for a drained socket.
    int serverBytesWaiting() const {
        int count = -1;
        return ioctl(server_, FIONREAD, &count) == 0 ? count : -1;
    }

private:
    int client_ = -1;
    int server_ = -1;
};

// Adds the four-byte prefix of RTSP interleaving: '$', the channel, then the length with its high
// byte first, so 2000 bytes give 0x07 0xD0. The packet must stay below 65536 bytes, or the upper
// bits of its length are lost.
Bytes interleaved(uint8_t channel, const Bytes& packet) {
    Bytes frame(4 + packet.size());
    frame[0] = '$';
    frame[1] = channel;
    frame[2] = uint8_t(packet.size() >> 8);
    frame[3] = uint8_t(packet.size());
    std::copy(packet.begin(), packet.end(), frame.begin() + 4);
    return frame;
}

TEST_F(RTCPInstanceTest, InterleavedFramesInPartsAreJoinedAndOversizedOnesDropped) {
    // Destroyed at the end of the test body, before TearDown() runs, which is why the instance is
    // closed by hand below.
    TcpPair connection;
    ASSERT_GE(connection.server(), 0);
    const uint8_t channel = 1;
    instance_->rtcpInterface().moveToTcp(connection.server(), channel);
    const std::vector<std::string> messagesBefore = nettest::loggedMessages();

    // One report in two segments: handed on once, whole.
    const Bytes frame = interleaved(channel, senderReport(0xE5000001, 0x23456789));
    // The 4 prefix bytes and 6 bytes of the packet, so the cut falls inside the sender report.
    ASSERT_TRUE(connection.send(Bytes(frame.begin(), frame.begin() + 10)));
    // Waits until the first part has been read off the socket, so that the reader has to keep it
    // while the rest is missing.
    ASSERT_TRUE(runUntil([&] { return connection.serverBytesWaiting() == 0; }));
    EXPECT_EQ(senderReports_, 0);
    ASSERT_TRUE(connection.send(Bytes(frame.begin() + 10, frame.end())));
    ASSERT_TRUE(runUntil([&] { return senderReports_ == 1; }));
    // No RTP was noted in this test; the sender report itself created the record that lookup()
    // finds.
    EXPECT_EQ(source_->receptionStatsDB().lookup(kPublisherSsrc)->lastReceivedSR_NTPlsw(), 0x23456789u);

    // A frame longer than the 1500-byte buffer is dropped whole: neither its first 1500 bytes nor
    // the rest are parsed, although both begin with a sender report. The frame after it counts.
    Bytes oversized(2000, 0);
    const Bytes head = senderReport(7, 8);
    const Bytes rest = senderReport(9, 10);
    std::copy(head.begin(), head.end(), oversized.begin());
    std::copy(rest.begin(), rest.end(), oversized.begin() + 1500);
    ASSERT_TRUE(connection.send(interleaved(channel, oversized)));
    ASSERT_TRUE(connection.send(interleaved(channel, senderReport(0xE5000002, 0x11111111))));
    // Waits for a value that just the last frame carries, not for the count. By then the oversized
    // frame is done with, and a count of 2 shows that neither report inside it was handled.
    ASSERT_TRUE(runUntil([&] {
        return source_->receptionStatsDB().lookup(kPublisherSsrc)->lastReceivedSR_NTPlsw() == 0x11111111u;
    }));
    EXPECT_EQ(senderReports_, 2);
    // Each frame is read once it is there, and never from the UDP socket the track has closed.
    EXPECT_EQ(nettest::loggedMessages(), messagesBefore);

    // Closed while the connection is still open, so that the BYE and the release find it.
    Medium::close(instance_);
    instance_ = nullptr;
}

}  // namespace
