// The receive path must not allocate per packet or per frame. This binary's global operator new
// counts its calls while countingAllocations is set; outside that window it only forwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../../tools/korvid-publish/QuicClient.hh"
#include "NetTestSupport.hh"
#include "RTPTestSupport.hh"
#include "media/H264VideoRTPSource.hh"
#include "media/H265VideoRTPSource.hh"
#include "media/MP4ALatmRTPSource.hh"
#include "media/MPEG4GenericRTPSource.hh"
#include "net/Groupsock.hh"
#include "quic/QuicServerPeer.hh"

namespace {

// Checks that RTP data travels from packet to finished frame without calling operator new once the
// receive path has warmed up. Each test builds its packets beforehand, runs a first stretch of
// traffic uncounted, raises the flag for the rest, lowers it and only then asserts. The packets
// arrive over loopback UDP, over QUIC or by direct calls into the depacketizers, and all end in a
// sink that counts frames, so a zero allocation count is accepted only together with the expected
// frames. Flag and counter belong to the whole process and are shared by the tests.
std::atomic<bool> countingAllocations{false};
// Both atomics are constant-initialised, so operator new already finds valid values when static
// constructors call it before main.
std::atomic<unsigned> allocationCount{0};

void* allocate(size_t size) {
    if (countingAllocations.load(std::memory_order_relaxed)) allocationCount.fetch_add(1);
    // A request for 0 bytes becomes 1, because malloc(0) may return null and the throwing operator
    // new would take that for exhausted memory.
    return std::malloc(size == 0 ? 1 : size);
}

// Out of line, so that the compiler does not pair a new expression with free.
[[gnu::noinline]] void deallocate(void* memory) noexcept {
    std::free(memory);
}

}  // namespace

void* operator new(size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}
// Goes through the single-object form, so an array allocation is counted once and throws in the
// same way.
void* operator new[](size_t size) {
    return operator new(size);
}
// The nothrow forms hand malloc's null to the caller instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
// All the replaced delete forms must end in free, since all the replaced new forms take their
// memory from malloc. The sized forms ignore the size, and releasing memory is not counted.
void operator delete(void* memory) noexcept {
    deallocate(memory);
}
void operator delete[](void* memory) noexcept {
    deallocate(memory);
}
void operator delete(void* memory, size_t) noexcept {
    deallocate(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    deallocate(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    deallocate(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    deallocate(memory);
}

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::rtpPacket;

// Counts frames into a fixed buffer and asks again at once; keeps nothing.
class CountingSink : public MediaSink {
public:
    static CountingSink* createNew(UsageEnvironment& env) { return new CountingSink(env); }
    unsigned frames = 0;

protected:
    // The buffer is allocated here, before any counting starts, and each frame request reuses it.
    explicit CountingSink(UsageEnvironment& env) : MediaSink(env), buffer_(new unsigned char[kBufferSize]) {}

    bool continuePlaying() override {
        if (fSource == nullptr) return false;
        fSource->getNextFrame(buffer_.get(), kBufferSize, afterGettingFrame, this, onSourceClosure, this);
        return true;
    }

private:
    static constexpr unsigned kBufferSize = 1000000;
    static void afterGettingFrame(void* clientData, unsigned, unsigned, TimeOfDay, unsigned) {
        auto* sink = static_cast<CountingSink*>(clientData);
        ++sink->frames;
        // Requests the next frame from inside the handler, so a single startPlaying keeps the
        // frames coming until the sink has no source.
        sink->continuePlaying();
    }
    std::unique_ptr<unsigned char[]> buffer_;
};

// One round of H.264 traffic from firstSeq: a single unit, a STAP-A of three, a FU-A in three
// fragments and two single units sent swapped: 7 frames.
std::vector<Bytes> h264Round(uint16_t firstSeq) {
    const Bytes unit = {0x41, 0x01, 0x02};
    const Bytes fuBody(1200, 0x33);
    uint16_t s = firstSeq;
    // The timestamp follows the sequence number, so rounds need only differ in firstSeq. With
    // firstSeq 65007 the fragments take 65009 to 65011, and the last two units are sent as 65013,
    // then 65012, with a timestamp 3000 later.
    uint32_t ts = 3000u * s;
    return {
        rtpPacket({s, ts}, unit),
        rtpPacket({uint16_t(s + 1), ts}, concat({{0x78}, {0, 3}, unit, {0, 3}, unit, {0, 3}, unit})),
        rtpPacket({uint16_t(s + 2), ts}, concat({{0x7C, 0x85}, fuBody})),
        rtpPacket({uint16_t(s + 3), ts}, concat({{0x7C, 0x05}, fuBody})),
        rtpPacket({uint16_t(s + 4), ts}, concat({{0x7C, 0x45}, fuBody})),
        rtpPacket({uint16_t(s + 6), ts + 3000}, unit),
        rtpPacket({uint16_t(s + 5), ts + 3000}, unit),
    };
}
// Frames are 1 + 3 + 1 + 2 and packets 1 + 1 + 3 + 2, so the two sevens are equal by chance. Waits
// use the frame count and sequence numbers the packet count; a change to h264Round may alter just
// one of them.
constexpr unsigned kFramesPerRound = 7;
constexpr uint16_t kPacketsPerRound = 7;

class ReceivePathAllocationTest : public ::testing::Test {
protected:
    // Steps the loop until sink has seen frames; no std::function, which might allocate.
    bool stepUntilFrames(const CountingSink& sink, unsigned frames) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // More frames than asked for also end the wait, so a true result means at least that many.
        while (sink.frames < frames) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            environment_.scheduler().SingleStep(1000);
        }
        return true;
    }

    rtptest::MediaEnvironment environment_;
};

TEST_F(ReceivePathAllocationTest, DatagramsToFramesAllocateNothing) {
    // The socket is declared before the source and the source before the sink, so destruction
    // closes the sink first and the socket the source reads from last.
    auto socket = std::make_unique<Groupsock>(environment_.env(), nettest::loopbackAddress(), 0, 255);
    // The port stays in network order, which sendFrom puts into the address unchanged.
    uint16_t port = nettest::boundPort(socket->socketNum());
    nettest::LoopbackPeer sender(environment_.env());
    std::unique_ptr<H264VideoRTPSource, rtptest::MediumCloser> source(
        H264VideoRTPSource::createNew(environment_.env(), socket.get(), 96));
    // Each round sends its last two packets swapped and needs a frame from both, so the source
    // must wait for the late one instead of giving it up.
    source->setPacketReorderingThresholdTime(3000000);
    std::unique_ptr<CountingSink, rtptest::MediumCloser> sink(CountingSink::createNew(environment_.env()));
    sink->startPlaying(*source, nullptr, nullptr);

    // The first round makes what is made once: the sender's statistics, the scheduler's slots.
    std::vector<std::vector<Bytes>> rounds;
    // Packets are built before counting because their vectors allocate. Round 19 covers 65133 to
    // 65139, so the sequence numbers do not wrap.
    for (uint16_t round = 0; round < 20; ++round)
        rounds.push_back(h264Round(uint16_t(65000 + kPacketsPerRound * round)));
    for (const Bytes& packet : rounds[0]) ASSERT_TRUE(nettest::sendFrom(sender.sock(), port, packet));
    ASSERT_TRUE(stepUntilFrames(*sink, kFramesPerRound));

    countingAllocations = true;
    for (size_t round = 1; round < rounds.size(); ++round) {
        // The send result is not checked here; a datagram that fails to go out shows up as missing
        // frames below. All 133 datagrams are sent before the loop steps again, so the socket's
        // receive buffer has to hold them.
        for (const Bytes& packet : rounds[round]) nettest::sendFrom(sender.sock(), port, packet);
    }
    // The sink's count still includes the warm-up round, so the target is 7 * 20 = 140.
    bool delivered = stepUntilFrames(*sink, kFramesPerRound * unsigned(rounds.size()));
    countingAllocations = false;
    ASSERT_TRUE(delivered);
    EXPECT_EQ(allocationCount.load(), 0u);
}

// The QUIC road: datagrams through the connection's decryption and the stream's framing to frames.
// The publisher's client runs in this thread too; it allocates nothing per packet either.
TEST_F(ReceivePathAllocationTest, QuicDatagramsToFramesAllocateNothing) {
    auto socket = std::make_unique<Groupsock>(environment_.env(), 0, 0, 255);
    std::unique_ptr<H264VideoRTPSource, rtptest::MediumCloser> source(
        H264VideoRTPSource::createNew(environment_.env(), socket.get(), 96));
    // The source's interface takes ownership of the peer, which works on the same socket, so the
    // socket has to outlive the source.
    source->rtpInterface().setQuicPeer(std::make_unique<Rtsp::QuicServerPeer>(environment_.env(), *socket));
    std::unique_ptr<CountingSink, rtptest::MediumCloser> sink(CountingSink::createNew(environment_.env()));
    sink->startPlaying(*source, nullptr, nullptr);

    publish::QuicClient client;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = nettest::loopbackAddress();
    server.sin_port = nettest::boundPort(socket->socketNum());
    in_addr local{};
    local.s_addr = nettest::loopbackAddress();
    std::string error;
    // The test steps the server's loop only in pumpUntilFrames, so the server's part of the
    // connection set-up happens during the first round.
    ASSERT_TRUE(client.connect(local, server, error)) << error;

    // Rounds until the connection's windows, acknowledgement ranges and timers have settled.
    constexpr unsigned kWarmUpRounds = 500;
    constexpr unsigned kRounds = 1500;
    std::vector<std::vector<Bytes>> rounds;
    for (unsigned round = 0; round < kRounds; ++round)
        rounds.push_back(h264Round(uint16_t(kPacketsPerRound * round)));
    // This lambda and the next keep their own closure types instead of becoming std::function, so
    // calling them inside the counted window allocates nothing.
    auto sendRound = [&](unsigned round) {
        for (const Bytes& packet : rounds[round]) {
            if (!client.sendPacket(packet.data(), packet.size())) return false;
        }
        return client.flush();
    };
    auto pumpUntilFrames = [&](unsigned frames) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sink->frames < frames) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            environment_.scheduler().SingleStep(1000);
            // Client and server share this thread, so each pass gives both a turn; otherwise the
            // client would neither read what the server sends nor act on its timers.
            client.processInput();
            client.handleTimer();
        }
        return true;
    };
    for (unsigned round = 0; round < kWarmUpRounds; ++round) {
        ASSERT_TRUE(sendRound(round));
        // The target is cumulative: 7 frames after round 0, 3500 after round 499. Waiting here
        // keeps at most one round under way.
        ASSERT_TRUE(pumpUntilFrames(kFramesPerRound * (round + 1)));
    }

    // Clears whatever an earlier test in this process may have counted.
    allocationCount = 0;
    countingAllocations = true;
    bool delivered = true;
    // A failure ends the loop through delivered, not an ASSERT, which would return from the test
    // with counting still on and allocate for its message.
    for (unsigned round = kWarmUpRounds; round < kRounds && delivered; ++round) {
        delivered = sendRound(round) && pumpUntilFrames(kFramesPerRound * (round + 1));
    }
    countingAllocations = false;
    ASSERT_TRUE(delivered);
    EXPECT_EQ(allocationCount.load(), 0u);
}

TEST_F(ReceivePathAllocationTest, EveryDepacketizerAllocatesNothing) {
    StreamMuxConfig latmConfig;
    ASSERT_TRUE(parseStreamMuxConfigHex("40002420", latmConfig));
    // The position in this array selects the matching entry in payloads and framesPerRound, so the
    // three must keep the same order.
    std::unique_ptr<MultiFramedRTPSource, rtptest::MediumCloser> sources[] = {
        std::unique_ptr<MultiFramedRTPSource, rtptest::MediumCloser>(
            H265VideoRTPSource::createNew(environment_.env(), nullptr, 96, true)),
        std::unique_ptr<MultiFramedRTPSource, rtptest::MediumCloser>(MPEG4GenericRTPSource::createNew(
            environment_.env(), nullptr, 96, 48000, "audio", "AAC-hbr", 13, 3, 3)),
        std::unique_ptr<MultiFramedRTPSource, rtptest::MediumCloser>(
            MP4ALatmRTPSource::createNew(environment_.env(), nullptr, 96, 44100, latmConfig)),
    };
    const std::vector<Bytes> payloads[] = {
        // Single unit with DONL, an aggregation of two, a unit in two fragments.
        {{0x02, 0x01, 0x00, 0x01, 0xAA},
         {0x60, 0x01, 0x00, 0x02, 0x00, 0x03, 0x02, 0x01, 0xBB, 0x00, 0x00, 0x03, 0x02, 0x01, 0xCC},
         concat({{0x62, 0x01, 0x81, 0x00, 0x03}, Bytes(1000, 0x11)}),
         concat({{0x62, 0x01, 0x41}, Bytes(1000, 0x22)})},
        // Two AUs of 5 and 3 bytes; an AU of 1500 in two fragments.
        {concat({{0x00, 0x20, 0x00, 0x28, 0x00, 0x18}, Bytes(8, 0x44)}),
         concat({{0x00, 0x10, 0x2E, 0xE0}, Bytes(1000, 0x55)}),
         concat({{0x00, 0x10, 0x2E, 0xE0}, Bytes(500, 0x66)})},
        // Two elements of 5 and 3 bytes; an element of 600 bytes in two packets.
        {concat({{0x05}, Bytes(5, 0x77), {0x03}, Bytes(3, 0x78)}),
         concat({{0xFF, 0xFF, 0x5A}, Bytes(300, 0x79)}), Bytes(300, 0x7A)},
    };
    // Frames per round: 1 + 2 + 1 for H.265, and 2 + 1 for each of the audio formats, where a
    // fragmented unit counts once.
    const unsigned framesPerRound[] = {4, 3, 3};
    for (size_t kind = 0; kind < 3; ++kind) {
        std::unique_ptr<CountingSink, rtptest::MediumCloser> sink(
            CountingSink::createNew(environment_.env()));
        sink->startPlaying(*sources[kind], nullptr, nullptr);
        std::vector<Bytes> packets;
        uint16_t seq = 0;
        for (int round = 0; round < 20; ++round) {
            for (size_t i = 0; i < payloads[kind].size(); ++i) {
                // The marker goes on the last packet of each round, and all packets of a round
                // share one timestamp.
                bool lastFragment = i + 1 == payloads[kind].size();
                packets.push_back(
                    rtpPacket({seq++, uint32_t(1024 * round), lastFragment}, payloads[kind][i]));
            }
        }
        // The first round runs uncounted so that the source can make what it makes once. For H.265
        // that is packets 0 to 3, leaving 4 to 79 for the window.
        size_t firstRoundEnd = payloads[kind].size();
        for (size_t i = 0; i < firstRoundEnd; ++i) {
            sources[kind]->handleIncomingPacket(packets[i].data(), unsigned(packets[i].size()));
        }
        countingAllocations = true;
        for (size_t i = firstRoundEnd; i < packets.size(); ++i) {
            sources[kind]->handleIncomingPacket(packets[i].data(), unsigned(packets[i].size()));
        }
        countingAllocations = false;
        // No loop step comes before this check, so the frames must have been delivered within the
        // handleIncomingPacket calls. The totals, 80, 60 and 60, include the uncounted round.
        EXPECT_EQ(sink->frames, 20 * framesPerRound[kind]) << "source " << kind;
        // The count carries over from one source to the next, so the first source reported is the
        // one to look at.
        EXPECT_EQ(allocationCount.load(), 0u) << "source " << kind;
    }
}

}  // namespace
