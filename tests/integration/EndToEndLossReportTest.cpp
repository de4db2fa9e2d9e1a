// Losses as the host tool shows them: a publisher that leaves packets out (a lossy path) and one
// whose packets overflow the server's receive socket while the server is held up each show up in
// korvid-ingest's status lines, on their own counter.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "ExternalProcess.hh"
#include "PublisherFixture.hh"

namespace korvid::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kVideoPayloadType = 96;
constexpr uint32_t kVideoSsrc = 0x1234;
constexpr uint32_t kTicksPerPacket = 900;  // 100 packets a second at 90 kHz
constexpr uint16_t kSkippedPackets = 25;
// Far more than any receive buffer the server gets (it asks for 10 MiB).
constexpr int kOverflowPackets = 30000;

enum class Fault { LeftOutBySender, OverflowWhileHeldUp };

struct Counts {
    long onTheWay = -1;
    long atTheSocket = -1;
};

// The counts of the last video status line that shows losses.
Counts lastVideoLosses(const std::string& output) {
    static const std::regex line(
        R"(video H264 [0-9.]+ fps [0-9]+ kbit/s \(lost ([0-9]+) on the way, ([0-9]+) at the socket\))");
    Counts counts;
    for (auto match = std::sregex_iterator(output.begin(), output.end(), line);
         match != std::sregex_iterator(); ++match) {
        counts = Counts{std::stol((*match)[1]), std::stol((*match)[2])};
    }
    return counts;
}

class LossReportTest : public testing::TestWithParam<Fault> {
protected:
    // One single-NAL-unit H.264 packet, the next in sequence.
    bool sendVideo(Publication& publication) {
        const Bytes payload = patterned(0x41, 1000, sequence_);
        const Bytes packet = rtpPacket(kVideoPayloadType, sequence_, timestamp_, kVideoSsrc, true, payload);
        ++sequence_;
        timestamp_ += kTicksPerPacket;
        return publication.sendRtp(publication.video(), packet);
    }

    void streamFor(Publication& publication, std::chrono::milliseconds time) {
        const Clock::time_point until = Clock::now() + time;
        while (Clock::now() < until) {
            ASSERT_TRUE(sendVideo(publication));
            std::this_thread::sleep_for(10ms);
        }
    }

    uint16_t sequence_ = 0;
    uint32_t timestamp_ = 0;
};

TEST_P(LossReportTest, TheHostToolShowsTheLossOnItsCounter) {
    const std::string tool =
        ExternalProcess::findProgram(ExternalProcess::buildDirectory() + "/korvid-ingest");
    if (tool.empty()) FAIL() << "korvid-ingest is not built beside the test binary";
    ExternalProcess ingest;
    ASSERT_TRUE(ingest.start({tool})) << ingest.errors();
    ASSERT_TRUE(ingest.waitForOutput("listening on", 10s)) << ingest.describe();
    const int port = listeningPort(ingest.output());
    ASSERT_GT(port, 0) << ingest.output();

    Publication publication(uint16_t(port), Road::Udp);
    ASSERT_TRUE(publication.start());
    streamFor(publication, 500ms);
    if (GetParam() == Fault::LeftOutBySender) {
        sequence_ = uint16_t(sequence_ + kSkippedPackets);
        timestamp_ += kSkippedPackets * kTicksPerPacket;
    } else {
        ingest.signal(SIGSTOP);
        for (int i = 0; i < kOverflowPackets; ++i) sendVideo(publication);
        ingest.signal(SIGCONT);
    }
    // Past the 3 s that the server waits for a missing packet, then a sender report, which the
    // server answers with a receiver report and its loss line.
    streamFor(publication, 3500ms);
    ASSERT_TRUE(publication.sendRtcp(publication.video(), senderReport(kVideoSsrc, timestamp_)));
    streamFor(publication, 2500ms);
    ASSERT_TRUE(publication.publisher().teardown());
    ingest.stop(SIGTERM, 10000ms);

    const Counts counts = lastVideoLosses(ingest.output());
    if (GetParam() == Fault::LeftOutBySender) {
        EXPECT_EQ(counts.onTheWay, kSkippedPackets) << ingest.output();
        EXPECT_EQ(counts.atTheSocket, 0) << ingest.output();
    } else {
        EXPECT_EQ(counts.onTheWay, 0) << ingest.output();
        EXPECT_GT(counts.atTheSocket, 0) << ingest.output();
    }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, LossReportTest,
                         testing::Values(Fault::LeftOutBySender, Fault::OverflowWhileHeldUp),
                         [](const testing::TestParamInfo<Fault>& info) {
                             return info.param == Fault::LeftOutBySender ? "LeftOutBySender"
                                                                         : "OverflowWhileHeldUp";
                         });

}  // namespace
}  // namespace korvid::test
