/*
 * Sends UDP datagrams over loopback to a BasicUDPSource and checks the frames its sink collects.
 * Each test starts the sink on the source, sends, then steps the event loop until the expected
 * number of frames has arrived. The fixture owns the whole chain of environment, socket, source
 * and sink, and relies on the order of its members to take it down.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "NetTestSupport.hh"
#include "RTPTestSupport.hh"
#include "media/BasicUDPSource.hh"
#include "net/Groupsock.hh"

namespace {

using rtptest::Bytes;

class BasicUDPSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The port lookup and the source below both need a valid descriptor.
        ASSERT_GE(socket_->socketNum(), 0);
        port_ = nettest::boundPort(socket_->socketNum());
        source_.reset(BasicUDPSource::createNew(environment_.env(), socket_.get()));
        sink_.reset(rtptest::CollectingSink::createNew(environment_.env()));
    }
    // A failed assertion here returns from this helper alone. The test goes on and then fails
    // while waiting for the frame.
    void send(const Bytes& datagram) { ASSERT_TRUE(nettest::sendFrom(sender_.sock(), port_, datagram)); }

    // In this order: the sink goes before its source, the source before its socket.
    rtptest::MediaEnvironment environment_;
    // Port 0 lets the system pick a free port, so parallel runs don't collide; SetUp then asks the
    // socket which one it got.
    std::unique_ptr<Groupsock> socket_ =
        std::make_unique<Groupsock>(environment_.env(), nettest::loopbackAddress(), 0, 255);
    nettest::LoopbackPeer sender_{environment_.env()};
    uint16_t port_ = 0;
    std::unique_ptr<BasicUDPSource, rtptest::MediumCloser> source_;
    std::unique_ptr<rtptest::CollectingSink, rtptest::MediumCloser> sink_;
};

TEST_F(BasicUDPSourceTest, EachDatagramIsOneFrameAsReceived) {
    const std::vector<Bytes> datagrams = {{0x01}, rtptest::filler(1400), {0x80, 0x60, 0x00}};
    // Taken before anything is sent, so it is a lower bound for the presentation times, which come
    // from the local clock.
    int64_t before = rtptest::micros(timeOfDay());
    sink_->startPlaying(*source_, nullptr, nullptr);
    // All three are queued before the loop runs. Their lengths of 1, 1400 and 3 bytes would show
    // any joining or splitting.
    for (const Bytes& datagram : datagrams) send(datagram);
    ASSERT_TRUE(environment_.stepUntil([&] { return sink_->frames.size() == datagrams.size(); }));
    EXPECT_EQ(rtptest::bytesOf(sink_->frames), datagrams);
    for (const rtptest::Frame& frame : sink_->frames) {
        EXPECT_GE(rtptest::micros(frame.presentationTime), before);
        EXPECT_LE(rtptest::micros(frame.presentationTime), rtptest::micros(timeOfDay()));
    }
}

TEST_F(BasicUDPSourceTest, DatagramsWaitInTheSocketWhileNobodyAsks) {
    sink_->maxFrames = 1;
    sink_->startPlaying(*source_, nullptr, nullptr);
    send({0x0A});
    send({0x0B});
    ASSERT_TRUE(environment_.stepUntil([&] { return sink_->frames.size() == 1; }));
    // The socket is no longer watched, so the loop does not spin on the datagram left in it.
    EXPECT_EQ(environment_.scheduler().registeredSocketCount(), 0u);

    // The limit has to rise before resume, as the sink has already reached the old one. The second
    // datagram is not sent again; it comes out of the socket's queue.
    sink_->maxFrames = SIZE_MAX;
    sink_->resume();
    ASSERT_TRUE(environment_.stepUntil([&] { return sink_->frames.size() == 2; }));
    EXPECT_EQ(sink_->frames[1].bytes, Bytes{0x0B});
}

TEST_F(BasicUDPSourceTest, DatagramsFromOtherAddressesAreNotFrames) {
    // Kept in network byte order, as both the bind below and the source's address filter take it
    // that way.
    const uint32_t publisher = htonl(0x7F000002);  // 127.0.0.2
    int publisherSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // The port stays zero from the initialisation, so the system assigns one; the sender is told
    // apart by its address.
    local.sin_addr.s_addr = publisher;
    ASSERT_EQ(bind(publisherSocket, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);

    source_->rtpInterface().setAcceptedSourceAddress(publisher);
    sink_->startPlaying(*source_, nullptr, nullptr);
    send({0x01});  // from 127.0.0.1
    // Loopback keeps the order: once the publisher's datagram is in, the other one was handled.
    ASSERT_TRUE(nettest::sendFrom(publisherSocket, port_, {0x02}));
    ASSERT_TRUE(environment_.stepUntil([&] { return !sink_->frames.empty(); }));
    // Exactly one frame: had the first datagram been let through, it would stand before this one.
    EXPECT_EQ(rtptest::bytesOf(sink_->frames), std::vector<Bytes>{{0x02}});
    close(publisherSocket);
}

}  // namespace
