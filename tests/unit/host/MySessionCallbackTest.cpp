/*
 * Drives MySessionCallback with fake clocks and recording host functions, and checks what the host
 * is told about session starts, frames and ends. The first start of a session fixes a base from
 * the wall time and tick count of that moment. Later frames get a stamp worked out from their
 * presentation time, that base and the session's latest clock offset. Frames go in by session id
 * or with a route obtained beforehand, and both ways must give the same result. The fakes and
 * records are shared variables, so SetUp resets them for each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "host/MySessionCallback.hh"

namespace {

// The fake clocks count at the moment a session starts, so tests set them before onSessionStarted.
// Changing them later does not move the stamps of a running session.
TimeOfDay fakeNow{};
uint32_t fakeTick = 0;

TimeOfDay readFakeTimeOfDay() {
    return fakeNow;
}
uint32_t readFakeTick() {
    return fakeTick;
}

struct FrameCall {
    uint32_t sessionId, codec, size, timestampMs;
    std::vector<uint8_t> bytes;
};
struct StartCall {
    uint32_t sessionId, videoCodec, audioCodec;
};

std::vector<StartCall> starts;
std::vector<FrameCall> frames;
std::vector<uint32_t> ends;

void recordStart(uint32_t id, uint32_t video, uint32_t audio) {
    starts.push_back({id, video, audio});
}
void recordFrame(uint32_t id, uint32_t codec, const uint8_t* data, uint32_t size, uint32_t timestampMs) {
    // Copies the bytes, so that tests can compare them after the caller's buffer is gone.
    frames.push_back({id, codec, size, timestampMs, std::vector<uint8_t>(data, data + size)});
}
void recordEnd(uint32_t id) {
    ends.push_back(id);
}

class MySessionCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        starts.clear();
        frames.clear();
        ends.clear();
        fakeNow = {1000, 500000};
        fakeTick = 500;
        host.onStart = recordStart;
        host.onFrame = recordFrame;
        host.onEnd = recordEnd;
    }

    // Delivers one 4-byte frame and answers the timestamp the host got.
    uint32_t timestampOf(uint32_t sessionId, uint64_t presentationTime) {
        const uint8_t bytes[4] = {1, 2, 3, 4};
        frames.clear();
        callback.onFrame(sessionId, CODEC_H264, bytes, sizeof bytes, presentationTime);
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. The test goes on after a failure, so the next line must not read an
        // empty vector.
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? 0 : frames[0].timestampMs;
    }

    // Declared before callback, which is built from it and sees later changes: SetUp fills in the
    // functions afterwards, and one test sets them to null.
    korvid::HostCallbacks host;
    korvid::MySessionCallback callback{host, readFakeTimeOfDay, readFakeTick};
};

// expectedMs is startTick + (presentation ms - start ms) + offset ms, modulo 2^32. Each time is
// cut to whole milliseconds before the subtraction.
struct TimestampCase {
    const char* name;
    TimeOfDay startTime;
    uint32_t startTick;
    int64_t offsetMicros;
    uint64_t presentationTime;
    uint32_t expectedMs;
};

// In the first row 1000600123 becomes 1000600 ms and the start 1000500 ms, giving 500 + 100 = 600;
// subtracting microseconds first would leave 99 ms and give 599. In the second, 0xFFFFFF00 + 0x200
// passes 2^32 and leaves 0x100. An offset of -1500 counts as -1 ms, where rounding down would make
// it -2. The offset of hours does not fit 32 bits in microseconds. In the last row 500 + 100 - 700
// is -100, which is 4294967196 unsigned.
const TimestampCase kTimestampCases[] = {
    // wall 1000500 ms at tick 500: 100 ms of presentation time later is tick 600.
    {"plain", {1000, 500999}, 500, 0, 1000600123, 600},
    // The tick clock is about to wrap; presentation ms do not fit 32 bits either.
    {"wraps", {1700000000, 999999}, 0xFFFFFF00u, 0, (1700000000999ull + 0x200) * 1000 + 999, 0x100},
    {"negative offset truncates toward zero", {1000, 500000}, 500, -1500, 1000600000, 599},
    {"small negative offset is no offset", {1000, 500000}, 500, -999, 1000600000, 600},
    {"positive offset", {1000, 500000}, 500, 2500, 1000600000, 602},
    {"offset of hours", {1000, 500000}, 500, 7200000000, 1000600000, 7200600},
    // The offset pushes the stamp below zero: wraps modulo 2^32.
    {"offset below zero wraps", {1000, 500000}, 500, -700000, 1000600000, 0xFFFFFFFFu - 99},
};

TEST_F(MySessionCallbackTest, ConvertsPresentationTimesToTickMilliseconds) {
    // Each case gets a new session id, because starting a known session again would keep the base
    // of its first start.
    uint32_t sessionId = 1;
    for (const TimestampCase& c : kTimestampCases) {
        SCOPED_TRACE(c.name);
        fakeNow = c.startTime;
        fakeTick = c.startTick;
        callback.onSessionStarted(sessionId, CODEC_H264, CODEC_NONE);
        // Cases without an offset skip the call, so they also check that a new session begins with
        // none.
        if (c.offsetMicros != 0) callback.onClockOffset(sessionId, c.offsetMicros);
        EXPECT_EQ(timestampOf(sessionId, c.presentationTime), c.expectedMs);
        ++sessionId;
    }
}

TEST_F(MySessionCallbackTest, LatestOffsetReplacesEarlierOne) {
    callback.onSessionStarted(7, CODEC_H264, CODEC_MPEG4_GENERIC);
    callback.onClockOffset(7, 5000);
    callback.onClockOffset(7, -3000);
    // -3 ms alone gives 600 - 3 = 597; adding up both offsets would give 602.
    EXPECT_EQ(timestampOf(7, 1000600000), 597u);
}

TEST_F(MySessionCallbackTest, OffsetForUnknownSessionIsIgnored) {
    // If this offset were kept for the later start, the stamp would be 5600 and not 600.
    callback.onClockOffset(7, 5000000);
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    EXPECT_EQ(timestampOf(7, 1000600000), 600u);
}

TEST_F(MySessionCallbackTest, RepeatedStartKeepsFirstBaseButTellsHostAgain) {
    callback.onSessionStarted(7, CODEC_H264, CODEC_MPEG4_GENERIC);
    callback.onClockOffset(7, 2000);
    fakeTick = 100000;
    callback.onSessionStarted(7, CODEC_H265, CODEC_NONE);
    // 600 + 2: both the first base and the offset survive the second start. A new base at tick
    // 100000 would give a stamp above 100000.
    EXPECT_EQ(timestampOf(7, 1000600000), 602u);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].sessionId, 7u);
    EXPECT_EQ(starts[1].videoCodec, uint32_t(CODEC_H265));
    EXPECT_EQ(starts[1].audioCodec, uint32_t(CODEC_NONE));
}

TEST_F(MySessionCallbackTest, PassesFrameUnchanged) {
    // The id uses the top bit of its 32 bits, and the frame below carries the audio codec, so a
    // signed id or a codec taken from the session's video would show up.
    callback.onSessionStarted(0xDEADBEEF, CODEC_H264, CODEC_MPEG4_GENERIC);
    const uint8_t unit[] = {0x67, 0x42, 0x00, 0x1F, 0xE9};
    callback.onFrame(0xDEADBEEF, CODEC_MPEG4_GENERIC, unit, sizeof unit, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sessionId, 0xDEADBEEFu);
    EXPECT_EQ(frames[0].codec, uint32_t(CODEC_MPEG4_GENERIC));
    EXPECT_EQ(frames[0].size, sizeof unit);
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(unit, unit + sizeof unit));
}

TEST_F(MySessionCallbackTest, FramesOfUnknownOrEndedSessionsAreDropped) {
    const uint8_t unit[4] = {1, 2, 3, 4};
    callback.onFrame(7, CODEC_H264, unit, sizeof unit, 1000600000);
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    callback.onSessionEnded(7);
    callback.onFrame(7, CODEC_H264, unit, sizeof unit, 1000600000);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(ends, std::vector<uint32_t>{7});

    // A session just served by a frame, then ended, must not be found again.
    callback.onSessionStarted(8, CODEC_H264, CODEC_NONE);
    callback.onFrame(8, CODEC_H264, unit, sizeof unit, 1000600000);
    callback.onSessionEnded(8);
    callback.onFrame(8, CODEC_H264, unit, sizeof unit, 1000600000);
    // An offset that arrives after the end has no session to apply to and must be ignored too.
    callback.onClockOffset(8, 5000000);
    EXPECT_EQ(frames.size(), 1u);
}

TEST_F(MySessionCallbackTest, EndOfUnknownSessionStillReachesHost) {
    // The end is passed on although session 42 never started, whereas frames of unknown sessions
    // are dropped.
    callback.onSessionEnded(42);
    EXPECT_EQ(ends, std::vector<uint32_t>{42});
}

TEST_F(MySessionCallbackTest, MissingHostCallbacksSkipOnlyTheNotification) {
    host.onStart = nullptr;
    host.onFrame = nullptr;
    host.onEnd = nullptr;
    const uint8_t unit[4] = {1, 2, 3, 4};
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    callback.onFrame(7, CODEC_H264, unit, sizeof unit, 1000600000);
    // Ends session 8 and not 7: this reaches the null onEnd while 7 stays known for the frame
    // below.
    callback.onSessionEnded(8);
    // The session was recorded although nobody was told: frames flow once a host listens.
    host.onFrame = recordFrame;
    EXPECT_EQ(timestampOf(7, 1000600000), 600u);
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(ends.empty());
}

TEST_F(MySessionCallbackTest, OneByteFrameIsDelivered) {
    callback.onSessionStarted(7, CODEC_MPEG4_GENERIC, CODEC_NONE);
    // Heap-allocated to its exact size so that the address sanitizer sees any over-read.
    auto unit = std::make_unique<uint8_t[]>(1);
    unit[0] = 0xAB;
    callback.onFrame(7, CODEC_MPEG4_GENERIC, unit.get(), 1, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>{0xAB});
}

// A track's sink asks for its route once, at set-up, and hands it back with every frame.
TEST_F(MySessionCallbackTest, RoutedFramesAreStampedAsPlainOnes) {
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    callback.onSessionStarted(8, CODEC_H264, CODEC_NONE);
    // Session 9 starts at tick 900 and the others at 500, so a route leading to the wrong session
    // would show in the stamp.
    fakeTick = 900;
    callback.onSessionStarted(9, CODEC_H264, CODEC_NONE);
    callback.onClockOffset(9, 2500);
    Rtsp::ServerSessionCallback::FrameRoute route = callback.routeFor(9);
    const uint8_t unit[3] = {9, 8, 7};
    callback.onRoutedFrame(route, 9, CODEC_MPEG4_GENERIC, unit, sizeof unit, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sessionId, 9u);
    EXPECT_EQ(frames[0].codec, uint32_t(CODEC_MPEG4_GENERIC));
    EXPECT_EQ(frames[0].bytes, std::vector<uint8_t>(unit, unit + sizeof unit));
    // 900 + 100 ms since the start + 2 ms of offset; the base of session 7 or 8 would give 600.
    EXPECT_EQ(frames[0].timestampMs, 1002u);
    EXPECT_EQ(timestampOf(9, 1000600000), 1002u) << "the same stamp without the route";
}

TEST_F(MySessionCallbackTest, RouteOutlivingItsSessionDeliversNothingToTheSessionInItsSlot) {
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    Rtsp::ServerSessionCallback::FrameRoute route = callback.routeFor(7);
    callback.onSessionEnded(7);
    const uint8_t unit[4] = {1, 2, 3, 4};
    callback.onRoutedFrame(route, 7, CODEC_H264, unit, sizeof unit, 1000600000);
    EXPECT_TRUE(frames.empty());

    // Session 8 takes the freed slot; the old route still names session 7.
    fakeTick = 900;
    callback.onSessionStarted(8, CODEC_H264, CODEC_NONE);
    // The slot is occupied again, so checking only that it is in use would not be enough: its
    // session must also match the id passed in.
    callback.onRoutedFrame(route, 7, CODEC_H264, unit, sizeof unit, 1000600000);
    EXPECT_TRUE(frames.empty());
    Rtsp::ServerSessionCallback::FrameRoute next = callback.routeFor(8);
    callback.onRoutedFrame(next, 8, CODEC_H264, unit, sizeof unit, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sessionId, 8u);
    // 900 + 100, from session 8's own base; the base of session 7 would give 600.
    EXPECT_EQ(frames[0].timestampMs, 1000u);
}

TEST_F(MySessionCallbackTest, StaleRouteFindsTheSessionAsAPlainFrameWould) {
    // Asked before the session started: empty.
    Rtsp::ServerSessionCallback::FrameRoute early = callback.routeFor(7);
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    const uint8_t unit[4] = {1, 2, 3, 4};
    // An empty route must fall back on finding the session by its id, which exists by now.
    callback.onRoutedFrame(early, 7, CODEC_H264, unit, sizeof unit, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestampMs, 600u);

    // Session 7 ends and starts again in another slot, with a new base.
    Rtsp::ServerSessionCallback::FrameRoute route = callback.routeFor(7);
    callback.onSessionStarted(8, CODEC_H264, CODEC_NONE);
    callback.onSessionEnded(7);
    // Session 9 fills the slot that 7 left, so the restarted 7 has to go elsewhere and the old
    // route leads to a slot held by another session.
    callback.onSessionStarted(9, CODEC_H264, CODEC_NONE);
    fakeTick = 900;
    callback.onSessionStarted(7, CODEC_H264, CODEC_NONE);
    frames.clear();
    callback.onRoutedFrame(route, 7, CODEC_H264, unit, sizeof unit, 1000600000);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].sessionId, 7u);
    // 900 + 100, from the base of the second start; the base of the ended session would give 600.
    EXPECT_EQ(frames[0].timestampMs, 1000u);
}

// A suite of its own without the fixture: describeFrameStart is called without an object, and
// GoogleTest does not let TEST and TEST_F share a suite name.
TEST(MySessionCallbackFrameStart, ShowsFirstFourBytesPaddedWithZeros) {
    struct {
        std::vector<uint8_t> bytes;
        const char* expected;
    } cases[] = {
        {{0x00, 0x00, 0x01, 0x65, 0x88}, "[RTSP] 0x00  0x00  0x01  0x65"},
        {{0xFF, 0x7A, 0x10, 0x09}, "[RTSP] 0xff  0x7a  0x10  0x09"},
        {{0xAB}, "[RTSP] 0xab  0x00  0x00  0x00"},
        {{}, "[RTSP] 0x00  0x00  0x00  0x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Exact-size copy: reading past it is an error the sanitizer reports.
        auto exact = std::make_unique<uint8_t[]>(c.bytes.size());
        // data() of an empty vector may be null, which memcpy must not be given even for a length
        // of 0.
        if (!c.bytes.empty()) std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        // Each expected text is 29 characters long, so the buffer needs at least 30 bytes with the
        // closing zero.
        char line[korvid::MySessionCallback::kFrameStartLineCapacity];
        korvid::MySessionCallback::describeFrameStart(exact.get(), uint32_t(c.bytes.size()), line);
        EXPECT_STREQ(line, c.expected);
    }
}

}  // namespace
