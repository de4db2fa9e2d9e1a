/*
 * Runs the socket helpers on real loopback sockets: creation, address reuse, buffer sizes, source
 * port, and datagram reads and writes. Failures are mostly provoked with descriptor -1 and are
 * then looked for in the environment's result message or in the list of logged messages, which
 * tests clear before they count entries. The search for an acceptable buffer size is tested apart
 * from the sockets, with a callback that plays the system's part.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <vector>

#include "NetTestSupport.hh"
#include "net/SocketRoutines.hh"

namespace {

using nettest::loggedMessages;
using nettest::LoopbackPeer;
using nettest::TestEnvironment;

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned.
bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

// The port comes in network byte order, as the socket calls use it, and is converted for the text.
// The longest result, with port 65535, has 35 characters and fits the buffer.
std::string bindErrorPrefix(uint16_t port) {
    char text[64];
    std::snprintf(text, sizeof text, "bind() error (port number: %d): ", int(ntohs(port)));
    return text;
}

class SocketRoutinesTest : public ::testing::Test {
protected:
    TestEnvironment test;
    // This refers to an object owned by test, so test has to stay declared before it: members are
    // initialised in the order of declaration.
    UsageEnvironment& env = test.env();
};

TEST_F(SocketRoutinesTest, SocketsAreCloseOnExecAndStreamSocketsNonBlockingOnRequest) {
    // Port 0 lets the system choose. The boundPort check further down shows that the datagram
    // socket is already bound when it is handed out.
    int datagram = setupDatagramSocket(env, 0);
    int blockingStream = setupStreamSocket(env, 0, false);
    int nonBlockingStream = setupStreamSocket(env, 0);
    ASSERT_GE(datagram, 0);
    ASSERT_GE(blockingStream, 0);
    ASSERT_GE(nonBlockingStream, 0);
    for (int sock : {datagram, blockingStream, nonBlockingStream}) {
        EXPECT_TRUE(fcntl(sock, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_FALSE(fcntl(blockingStream, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(nonBlockingStream, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(nettest::boundPort(datagram), 0);
    for (int sock : {datagram, blockingStream, nonBlockingStream}) closeSocket(sock);
}

// UDP ports can be shared only while both sockets ask for address reuse.
TEST_F(SocketRoutinesTest, NoReuseSuspendsAddressReuseForItsLifetime) {
    LoopbackPeer first(env);
    ASSERT_GE(first.sock(), 0);
    uint16_t port = first.port();

    // Sharing the port has to work here first, otherwise the refusal below would prove nothing
    // about NoReuse.
    int shared = setupDatagramSocket(env, port);
    EXPECT_GE(shared, 0);
    closeSocket(shared);
    {
        // The inner object is already gone when the bind is tried, so the refusal also shows that
        // its end does not switch reuse back on while the outer one lives.
        NoReuse outer(env);
        { NoReuse inner(env); }
        // Cleared so that the count below covers this one bind.
        loggedMessages().clear();
        EXPECT_EQ(setupDatagramSocket(env, port), -1);
        ASSERT_EQ(loggedMessages().size(), 1u);
        EXPECT_TRUE(startsWith(loggedMessages()[0], bindErrorPrefix(port) + "Address already in use"))
            << loggedMessages()[0];
    }
    // With the outer object gone, the same port can be shared again.
    shared = setupDatagramSocket(env, port);
    EXPECT_GE(shared, 0);
    closeSocket(shared);
}

TEST_F(SocketRoutinesTest, StreamBindErrorNamesThePort) {
    int listener = setupStreamSocket(env, 0);
    ASSERT_GE(listener, 0);
    // On Linux, SO_REUSEADDR alone does not let a second socket bind to a port that is being
    // listened on, so the listen has to come before the second attempt.
    ASSERT_EQ(listen(listener, 1), 0);
    uint16_t port = nettest::boundPort(listener);

    EXPECT_EQ(setupStreamSocket(env, port), -1);
    EXPECT_TRUE(startsWith(test.resultMessage(), bindErrorPrefix(port))) << test.resultMessage();
    closeSocket(listener);
}

TEST_F(SocketRoutinesTest, BufferEnlargementAnswersTheAcceptedOrTheReadBackSize) {
    LoopbackPeer peer(env);
    unsigned current = getReceiveBufferSize(env, peer.sock());
    ASSERT_GT(current, 0u);
    // Nothing to enlarge: the size read back from the socket.
    EXPECT_EQ(increaseReceiveBufferTo(env, peer.sock(), current / 2), current);
    // A request of 1 is below the present size, so the answer is the size that is read back and
    // not the 1.
    EXPECT_EQ(increaseSendBufferTo(env, peer.sock(), 1), getSendBufferSize(env, peer.sock()));
    // The system takes (and may round) a larger size: the size asked for.
    EXPECT_EQ(increaseReceiveBufferTo(env, peer.sock(), current + 4096), current + 4096);
    EXPECT_TRUE(loggedMessages().empty());

    // With no valid socket there is no size to read back. The answer is 0, and the message comes
    // from the size query.
    EXPECT_EQ(increaseSendBufferTo(env, -1, 65536), 0u);
    EXPECT_TRUE(startsWith(test.resultMessage(), "getBufferSize() error: ")) << test.resultMessage();
}

// Plays a system that accepts sizes up to limit and keeps each size it was offered, in order, so
// that the path of the search can be checked as well as its result.
struct SizeLimit {
    unsigned limit;
    std::vector<unsigned> offers;
};

bool acceptUpToLimit(void* context, unsigned size) {
    auto* sizes = static_cast<SizeLimit*>(context);
    sizes->offers.push_back(size);
    return size <= sizes->limit;
}

// Each refused size is replaced by the midpoint between it and the current size, until one is
// accepted or the midpoint is no longer above the current size. From 100 to 1000 with limit 400:
// 1000 is refused, (100 + 1000) / 2 = 550 is refused, (100 + 550) / 2 = 325 is accepted. From 100
// to 104, the offers 104, 102 and 101 are refused and the next midpoint is 100, so the search
// ends. In the wrapping case the midpoint becomes 0x3FFFFFFF, below the current size.
TEST(BufferSizeNegotiation, HalvesTheGapAfterEachRefusal) {
    struct Case {
        unsigned current, requested, limit;
        bool accepted;
        unsigned acceptedSize;
        std::vector<unsigned> offers;
    } cases[] = {
        {100, 1000, 5000, true, 1000, {1000}},
        {100, 1000, 400, true, 325, {1000, 550, 325}},
        {100, 104, 50, false, 0, {104, 102, 101}},
        {100, 100, 5000, false, 0, {}},
        // The sum wraps in 32 bits, which ends the search after the first refusal.
        {0x80000000u, 0xFFFFFFFFu, 0, false, 0, {0xFFFFFFFFu}},
    };
    for (const Case& c : cases) {
        SizeLimit sizes{c.limit, {}};
        unsigned acceptedSize = 0;
        EXPECT_EQ(negotiateBufferSize(c.current, c.requested, acceptUpToLimit, &sizes, acceptedSize),
                  c.accepted)
            << c.current << " -> " << c.requested;
        // The size is compared only on success; the 0 in the refused rows is a filler.
        if (c.accepted) {
            EXPECT_EQ(acceptedSize, c.acceptedSize);
        }
        EXPECT_EQ(sizes.offers, c.offers) << c.current << " -> " << c.requested;
    }
}

TEST_F(SocketRoutinesTest, SourcePortBindsAnUnboundSocket) {
    // Made with the plain system call, so it has no port yet and getSourcePort has to get it one.
    int unbound = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(unbound, 0);
    uint16_t port = 0;
    EXPECT_TRUE(getSourcePort(env, unbound, port));
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, nettest::boundPort(unbound));
    closeSocket(unbound);

    EXPECT_FALSE(getSourcePort(env, -1, port));
    EXPECT_TRUE(startsWith(test.resultMessage(), "getsockname() error: ")) << test.resultMessage();
}

TEST_F(SocketRoutinesTest, DatagramReadReportsNothingDataOrError) {
    LoopbackPeer receiver(env);
    LoopbackPeer sender(env);
    ASSERT_TRUE(makeSocketNonBlocking(receiver.sock()));
    unsigned char buffer[64];
    // Preset to values other than zero, so that the zeros after the first read show that the read
    // cleared them.
    SocketAddress from{0x01020304, 99};

    EXPECT_EQ(readSocket(env, receiver.sock(), buffer, sizeof buffer, from), 0);
    EXPECT_EQ(from.address, 0u);
    EXPECT_EQ(from.port, 0);

    ASSERT_TRUE(nettest::sendFrom(sender.sock(), receiver.port(), {1, 2, 3, 4, 5}));
    ASSERT_TRUE(nettest::waitReadable(receiver.sock()));
    EXPECT_EQ(readSocket(env, receiver.sock(), buffer, sizeof buffer, from), 5);
    EXPECT_EQ(from.address, nettest::loopbackAddress());
    EXPECT_EQ(from.port, sender.port());
    EXPECT_EQ(buffer[4], 5);

    // An empty datagram is answered with -1 and no log entry, because 0 already means that nothing
    // was waiting.
    ASSERT_TRUE(nettest::sendFrom(sender.sock(), receiver.port(), {}));
    ASSERT_TRUE(nettest::waitReadable(receiver.sock()));
    EXPECT_EQ(readSocket(env, receiver.sock(), buffer, sizeof buffer, from), -1);
    EXPECT_TRUE(loggedMessages().empty());

    EXPECT_EQ(readSocket(env, -1, buffer, sizeof buffer, from), -1);
    EXPECT_EQ(test.resultMessage(), "recvfrom() error: Bad file descriptor");
}

TEST_F(SocketRoutinesTest, DatagramWriteDeliversOrReportsOnce) {
    LoopbackPeer receiver(env);
    LoopbackPeer sender(env);
    const unsigned char bytes[] = {7, 8, 9};

    EXPECT_TRUE(writeSocket(env, sender.sock(), nettest::loopbackAddress(), receiver.port(), 255, bytes, 3));
    ASSERT_TRUE(nettest::waitReadable(receiver.sock()));
    unsigned char buffer[8];
    SocketAddress from;
    EXPECT_EQ(readSocket(env, receiver.sock(), buffer, sizeof buffer, from), 3);
    EXPECT_TRUE(loggedMessages().empty());

    // The overload with a TTL stops at the failed setsockopt and does not go on to send, which
    // would log a second message. The one without a TTL gets as far as the send.
    struct Case {
        bool withTTL;
        const char* message;
    } cases[] = {
        {true, "setsockopt(IP_MULTICAST_TTL) error: Bad file descriptor"},
        {false, "writeSocket(-1), sendTo() error: wrote -1 bytes instead of 3: Bad file descriptor"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that equality with a one-element list proves a single report.
        loggedMessages().clear();
        bool written = c.withTTL
                           ? writeSocket(env, -1, nettest::loopbackAddress(), receiver.port(), 1, bytes, 3)
                           : writeSocket(env, -1, nettest::loopbackAddress(), receiver.port(), bytes, 3);
        EXPECT_FALSE(written);
        EXPECT_EQ(loggedMessages(), std::vector<std::string>{c.message});
    }
}

}  // namespace
