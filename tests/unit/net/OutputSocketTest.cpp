/*
 * Checks how datagrams are sent, retried, queued and drained, without putting test output on the
 * network. The scripted subclasses replace writeDatagram, so a WriteScript decides whether each
 * attempt succeeds and records what was tried. A new datagram gets two attempts before it is
 * queued, and queued ones must leave before a later one is tried. The tests read this order from
 * the recorded attempts and from the pending count. Only the group socket's read test uses real
 * loopback traffic.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "NetTestSupport.hh"
#include "net/Groupsock.hh"
#include "net/OutputSocket.hh"

namespace {

using nettest::TestEnvironment;

// One call of writeDatagram, refused or accepted. The addresses in these tests are mere labels
// such as 1 or 2, as nothing is sent to them.
struct WriteAttempt {
    uint32_t address;
    uint16_t port;
    uint8_t ttl;
    // Whether the caller asked for the TTL option to be set along with this write.
    bool setTTL;
    std::vector<unsigned char> bytes;
    bool accepted;
};

// Answers the system's side of each datagram write from a script: the next scripted answer, or
// acceptance when the script is empty. Every attempt is recorded with a copy of its bytes.
struct WriteScript {
    std::deque<bool> answers;
    std::vector<WriteAttempt> attempts;

    bool attempt(UsageEnvironment& env, const OutputSocket::SocketPendingWriteData& item, bool setTTL) {
        bool accepted = true;
        if (!answers.empty()) {
            accepted = answers.front();
            answers.pop_front();
        }
        // The bytes are copied because the item only points at them, and its buffer may be gone by
        // the time a test looks.
        attempts.push_back(
            {item.address, item.portNum, item.ttl, setTTL, {item.data, item.data + item.size}, accepted});
        // The message must be set before returning, since the caller builds its own error text on
        // it, as the group socket test shows.
        if (!accepted) env.setResultMsg("scripted write failure");
        return accepted;
    }
    // Appends to the script, so answers not yet used come first. Two failures use up both attempts
    // of a new datagram and leave it queued.
    void failNext(size_t count) { answers.insert(answers.end(), count, false); }
};

// An output socket whose writes go to the script. It keeps a reference, so the script must outlive
// it. Reads just fail, as only sending is tested here.
class ScriptedOutputSocket : public OutputSocket {
public:
    ScriptedOutputSocket(UsageEnvironment& env, WriteScript& script)
        : OutputSocket(env, 0), script_(script) {}
    bool handleRead(unsigned char*, unsigned, unsigned&, SocketAddress&) override { return false; }

protected:
    bool writeDatagram(const SocketPendingWriteData& item, bool setTTL) override {
        return script_.attempt(env(), item, setTTL);
    }

private:
    WriteScript& script_;
};

// The same for a group socket. Its base is built with address 0 and port 0, which counts as a
// first destination; tests that check destinations remove it first.
class ScriptedGroupsock : public Groupsock {
public:
    ScriptedGroupsock(UsageEnvironment& env, WriteScript& script)
        : Groupsock(env, 0, 0, 255), script_(script) {}

protected:
    bool writeDatagram(const SocketPendingWriteData& item, bool setTTL) override {
        return script_.attempt(env(), item, setTTL);
    }

private:
    WriteScript& script_;
};

// Lets a byte list stand inside an EXPECT_EQ: the parentheses of the call keep its commas from
// splitting the macro's arguments.
std::vector<unsigned char> bytesOf(std::initializer_list<unsigned char> bytes) {
    return bytes;
}

class OutputSocketTest : public ::testing::Test {
protected:
    // Sends to a fixed port. The bytes are taken by value and die on return, so a datagram that
    // stays queued can't rely on this buffer.
    bool send(uint32_t address, std::vector<unsigned char> bytes, uint8_t ttl = 255) {
        return socket->sendDatagram(address, 5004, ttl, bytes.data(), uint32_t(bytes.size()));
    }
    // In the order of the attempts, refused ones included, so a retry shows up as a repeated
    // address.
    std::vector<uint32_t> attemptedAddresses() const {
        std::vector<uint32_t> addresses;
        for (const WriteAttempt& attempt : script.attempts) addresses.push_back(attempt.address);
        return addresses;
    }

    // The order matters: the socket refers to the environment and the script, so it is declared
    // last and destroyed first.
    TestEnvironment test;
    WriteScript script;
    std::unique_ptr<ScriptedOutputSocket> socket = std::make_unique<ScriptedOutputSocket>(test.env(), script);
};

TEST_F(OutputSocketTest, TTLOptionIsSetOnlyWhenTheTTLChanges) {
    ASSERT_GE(socket->socketNum(), 0);
    EXPECT_TRUE(send(1, {1}));
    EXPECT_TRUE(send(2, {2}));
    EXPECT_TRUE(send(3, {3}, 7));
    EXPECT_TRUE(send(4, {4}, 7));

    ASSERT_EQ(script.attempts.size(), 4u);
    // The first write sets the option because no TTL has been set yet. After that only the step
    // from 255 to 7 needs it again.
    EXPECT_TRUE(script.attempts[0].setTTL);
    EXPECT_FALSE(script.attempts[1].setTTL);
    EXPECT_TRUE(script.attempts[2].setTTL);
    EXPECT_FALSE(script.attempts[3].setTTL);
    EXPECT_EQ(socket->pendingCount(), 0u);
    // The port is known after sending, and must be the one the system really bound.
    EXPECT_EQ(socket->sourcePort(), nettest::boundPort(socket->socketNum()));
}

// A refused TTL change is not remembered: every attempt sets it until one succeeds.
TEST_F(OutputSocketTest, FailedSendKeepsTheTTLToBeSet) {
    script.failNext(2);
    EXPECT_FALSE(send(1, {1}));
    EXPECT_TRUE(send(2, {2}));
    // Two refused attempts for the first datagram, then its delivery from the queue, then the
    // second datagram. The third attempt is the first to succeed, so only the fourth can leave the
    // TTL alone.
    ASSERT_EQ(script.attempts.size(), 4u);
    EXPECT_TRUE(script.attempts[0].setTTL);
    EXPECT_TRUE(script.attempts[1].setTTL);
    EXPECT_TRUE(script.attempts[2].setTTL);
    EXPECT_FALSE(script.attempts[3].setTTL);
}

TEST_F(OutputSocketTest, RetrySucceedsAfterAFailedFirstAttempt) {
    script.failNext(1);
    EXPECT_TRUE(send(9, {1, 2, 3}));
    ASSERT_EQ(script.attempts.size(), 2u);
    EXPECT_EQ(script.attempts[1].bytes, bytesOf({1, 2, 3}));
    EXPECT_TRUE(script.attempts[1].accepted);
    EXPECT_EQ(socket->pendingCount(), 0u);
}

TEST_F(OutputSocketTest, QueuedDatagramKeepsItsOwnCopy) {
    std::vector<unsigned char> buffer = {10, 20, 30};
    script.failNext(2);
    EXPECT_FALSE(socket->sendDatagram(9, 6000, 17, buffer.data(), uint32_t(buffer.size())));
    EXPECT_EQ(socket->pendingCount(), 1u);
    // Overwrites the caller's buffer while the datagram waits; a queue that kept the pointer would
    // send 0xEE bytes.
    std::memset(buffer.data(), 0xEE, buffer.size());

    EXPECT_TRUE(send(8, {4}));
    ASSERT_EQ(script.attempts.size(), 4u);
    // Attempts 0 and 1 were the refused ones, so 2 is the queued datagram, with its own port and
    // TTL and not those of the send that drained it.
    const WriteAttempt& drained = script.attempts[2];
    EXPECT_EQ(drained.bytes, bytesOf({10, 20, 30}));
    EXPECT_EQ(drained.address, 9u);
    EXPECT_EQ(drained.port, 6000);
    EXPECT_EQ(drained.ttl, 17);
    EXPECT_EQ(script.attempts[3].address, 8u);
    EXPECT_EQ(socket->pendingCount(), 0u);
}

TEST_F(OutputSocketTest, BlockedFrontHoldsBackLaterDatagramsInOrder) {
    script.failNext(2);
    EXPECT_FALSE(send(1, {1}));
    // One failure is enough now: the blocked front gets a single attempt per send, without the
    // retry a new datagram has.
    script.failNext(1);
    EXPECT_FALSE(send(2, {2}));
    script.failNext(1);
    EXPECT_FALSE(send(3, {3}));
    ASSERT_EQ(socket->pendingCount(), 3u);
    // Each later write tried only the blocked front item.
    EXPECT_EQ(attemptedAddresses(), (std::vector<uint32_t>{1, 1, 1, 1}));

    // The front goes out, the next one is refused: the new datagram is queued untried.
    script.attempts.clear();
    script.answers = {true, false};
    EXPECT_FALSE(send(4, {4}));
    EXPECT_EQ(attemptedAddresses(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(socket->pendingCount(), 3u);

    // Once the system takes datagrams again, the queue drains in order before the new one.
    script.attempts.clear();
    EXPECT_TRUE(send(5, {5}));
    EXPECT_EQ(attemptedAddresses(), (std::vector<uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(socket->pendingCount(), 0u);
}

TEST_F(OutputSocketTest, DestroyingTheSocketDiscardsQueuedDatagrams) {
    script.failNext(2);
    EXPECT_FALSE(send(1, {1}));
    socket.reset();
    // Still the two attempts from the send: the destructor makes no last try to deliver what is
    // queued.
    EXPECT_EQ(script.attempts.size(), 2u);
}

// "HH:MM:SS" (or "??:??:??"), then text, then a message and the end of the line.
bool isDebugLine(const std::string& output, const std::string& text) {
    // The size is tested first, so back() is not called on empty output. The 8 is the length of
    // the time.
    if (output.size() < 8 + text.size() + 1 || output.back() != '\n') return false;
    for (size_t i = 0; i < 8; ++i) {
        bool separator = i == 2 || i == 5;
        char c = output[i];
        // The cast is needed because isdigit is undefined for negative values, which a plain char
        // can hold.
        if (c != '?' && (separator ? c != ':' : !std::isdigit(static_cast<unsigned char>(c)))) return false;
    }
    return output.compare(8, text.size(), text) == 0;
}

// The datagram left, but without a source port the attempt counts as failed.
TEST_F(OutputSocketTest, FailedSourcePortDiscoveryFailsTheAttempt) {
    // Closing leaves descriptor -1, so looking up the source port fails, while the script still
    // accepts the writes.
    socket->close();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(send(1, {1}));
    std::string debugOutput = testing::internal::GetCapturedStderr();

    // Both attempts were accepted by the script, yet the datagram was retried and then queued.
    EXPECT_EQ(script.attempts.size(), 2u);
    EXPECT_EQ(socket->pendingCount(), 1u);
    EXPECT_TRUE(isDebugLine(debugOutput, " Socket(-1): failed to get source port: getsockname() error: "))
        << debugOutput;
}

// The members follow the same order rule: the group socket comes last because it refers to the
// other two.
class GroupsockTest : public ::testing::Test {
protected:
    TestEnvironment test;
    WriteScript script;
    ScriptedGroupsock groupsock{test.env(), script};
};

TEST_F(GroupsockTest, OutputGoesToEachDestinationNewestFirst) {
    // The destination made by the constructor.
    EXPECT_EQ(groupsock.destinationCount(), 1u);
    groupsock.removeAllDestinations();
    groupsock.addDestination(1, 100, 7);
    groupsock.addDestination(2, 200, 8);
    groupsock.addDestination(3, 300, 7);
    groupsock.addDestination(2, 200, 8);
    // The third argument of addDestination is an id, not a TTL. Removing id 8 clears address 2
    // although it was added twice, and leaves 3 and 1, tried in that order.
    groupsock.removeDestinations(8);

    unsigned char packet[] = {0x80, 0xC9};
    EXPECT_TRUE(groupsock.output(packet, sizeof packet));
    ASSERT_EQ(script.attempts.size(), 2u);
    EXPECT_EQ(script.attempts[0].address, 3u);
    EXPECT_EQ(script.attempts[0].port, 300);
    // The TTL is the 255 given to the constructor, the same for the whole group socket.
    EXPECT_EQ(script.attempts[0].ttl, 255);
    EXPECT_EQ(script.attempts[1].address, 1u);
}

TEST_F(GroupsockTest, QueuedWriteStopsTheOutputForLaterDestinations) {
    groupsock.removeAllDestinations();
    groupsock.addDestination(1, 100, 7);
    groupsock.addDestination(2, 200, 7);
    script.failNext(2);

    unsigned char packet[] = {0x80, 0xC9};
    EXPECT_FALSE(groupsock.output(packet, sizeof packet));
    ASSERT_EQ(script.attempts.size(), 2u);
    // Address 2 is the newest, so it goes first and uses both failures. Address 1 is neither tried
    // nor queued, which is why one datagram is pending.
    EXPECT_EQ(script.attempts[0].address, 2u);
    EXPECT_EQ(script.attempts[1].address, 2u);
    EXPECT_EQ(test.resultMessage(), "Groupsock write failed: scripted write failure");
    EXPECT_EQ(groupsock.pendingCount(), 1u);
}

TEST_F(GroupsockTest, ReadKeepsSixteenBytesOfTheBufferInReserve) {
    // Without this the first read, with nothing waiting, would block the test.
    ASSERT_TRUE(makeSocketNonBlocking(groupsock.socketNum()));
    nettest::LoopbackPeer sender(test.env());
    unsigned char buffer[1500];
    // Not 0, so that the first read must be seen to reset it: no data counts as success with zero
    // bytes.
    unsigned bytesRead = 99;
    SocketAddress from;

    EXPECT_TRUE(groupsock.handleRead(buffer, sizeof buffer, bytesRead, from));
    EXPECT_EQ(bytesRead, 0u);

    ASSERT_TRUE(nettest::sendFrom(sender.sock(), nettest::boundPort(groupsock.socketNum()),
                                  std::vector<unsigned char>(1500, 0xAB)));
    // Sending returns before the datagram is sure to be readable, and an early read would report
    // zero bytes.
    ASSERT_TRUE(nettest::waitReadable(groupsock.socketNum()));
    // Clears the buffer so that an untouched byte can be told from a received 0xAB. Of the 1500
    // bytes sent, 1500 - 16 = 1484 are stored, and the byte at 1484 must still be 0.
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_TRUE(groupsock.handleRead(buffer, sizeof buffer, bytesRead, from));
    EXPECT_EQ(bytesRead, 1484u);
    EXPECT_EQ(buffer[1483], 0xAB);
    EXPECT_EQ(buffer[1484], 0);
    EXPECT_EQ(from.port, sender.port());

    groupsock.close();
    // Unlike a read that finds nothing waiting, a read on a closed socket is a failure and sets
    // the result message.
    EXPECT_FALSE(groupsock.handleRead(buffer, sizeof buffer, bytesRead, from));
    EXPECT_EQ(test.resultMessage(), "Groupsock read failed: recvfrom() error: Bad file descriptor");
}

}  // namespace
