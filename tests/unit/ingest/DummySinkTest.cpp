// The frame sink of a received track: what reaches onFrame, the announced parameter sets ahead of the
// first frame, the buffer bound, and delivery only while the sink plays.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "ingest/DummySink.hh"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns a copy of the bytes, so a test can compare frames long after the pointer passed to onFrame
// has gone out of use.
struct Frame {
    uint32_t sessionId;
    uint32_t codec;
    Bytes bytes;
    uint64_t presentationTime;
    bool operator==(const Frame& other) const {
        return sessionId == other.sessionId && codec == other.codec && bytes == other.bytes &&
               presentationTime == other.presentationTime;
    }
};

class FrameLog : public Rtsp::ServerSessionCallback {
public:
    void onSessionStarted(uint32_t, uint32_t, uint32_t) override {}
    void onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                 uint64_t presentationTime) override {
        frames.push_back(Frame{sessionId, codec, Bytes(bytes, bytes + size), presentationTime});
    }
    void onSessionEnded(uint32_t) override {}
    void onClockOffset(uint32_t, int64_t) override {}

    std::vector<Frame> frames;
};

// A host side with routes: records what the sink asked for and what route came with each frame.
class RoutedFrameLog : public FrameLog {
public:
    // Logs each lookup, so a test can tell one route per sink from one per frame.
    FrameRoute routeFor(uint32_t sessionId) override {
        askedFor.push_back(sessionId);
        return FrameRoute{41};
    }
    // The slot is logged before it is raised, so three frames on one kept route log 41, 42, 43. A
    // sink that passed a fresh copy each time would log 41 three times.
    void onRoutedFrame(FrameRoute& route, uint32_t sessionId, uint32_t codec, const uint8_t* bytes,
                       uint32_t size, uint64_t presentationTime) override {
        routes.push_back(route.slot);
        route.slot += 1;  // a refresh the sink must keep
        onFrame(sessionId, codec, bytes, size, presentationTime);
    }

    std::vector<uint32_t> askedFor;
    std::vector<uint32_t> routes;
};

// A source that completes a request with the next frame the test gives it, cut to the consumer's
// buffer as real sources do.
class ScriptedSource : public FramedSource {
public:
    static ScriptedSource* createNew(UsageEnvironment& env) { return new ScriptedSource(env); }

    // The frame is queued first and goes out at once only if a request is open. Otherwise it waits
    // until doGetNextFrame finds it.
    void give(const Bytes& bytes, TimeOfDay presentationTime) {
        pending_.push_back({bytes, presentationTime});
        if (isCurrentlyAwaitingData()) deliver();
    }
    unsigned requests() const { return requests_; }

protected:
    explicit ScriptedSource(UsageEnvironment& env) : FramedSource(env) {}

private:
    struct Pending {
        Bytes bytes;
        TimeOfDay presentationTime;
    };

    void doGetNextFrame() override {
        // Counts requests when they are made, not when they are answered, so the one still open is
        // included.
        ++requests_;
        if (!pending_.empty()) deliver();
    }
    // Needs a non-empty queue; both callers see to that.
    void deliver() {
        // Copied out and popped before afterGetting, because the consumer may ask for its next
        // frame inside that call and so come back here for the following entry.
        const Pending next = pending_.front();
        pending_.pop_front();
        // A frame of 1000001 bytes for a buffer of 1000000 gives a frame size of 1000000 and 1
        // truncated byte.
        fFrameSize = std::min<unsigned>(unsigned(next.bytes.size()), fMaxSize);
        fNumTruncatedBytes = unsigned(next.bytes.size()) - fFrameSize;
        std::copy(next.bytes.begin(), next.bytes.begin() + fFrameSize, fTo);
        fPresentationTime = next.presentationTime;
        // Has to come last: the consumer reads the size, time and bytes set above, and its next
        // request can overwrite them.
        afterGetting(this);
    }

    std::deque<Pending> pending_;
    unsigned requests_ = 0;
};

class DummySinkTest : public testing::Test {
protected:
    DummySinkTest()
        : scheduler_(BasicTaskScheduler::createNew()), env_(BasicUsageEnvironment::createNew(*scheduler_)) {
        source_ = ScriptedSource::createNew(*env_);
    }
    // The sink goes before the source it reads from, and the scheduler last because the
    // environment was built on it. reclaim() is expected to succeed only once both media are
    // closed.
    ~DummySinkTest() override {
        Medium::close(sink_);
        Medium::close(source_);
        EXPECT_TRUE(env_->reclaim());
        delete scheduler_;
    }

    // Starts playing at once, so the first request is already open when a test gives its first
    // frame. The ASSERT leaves only this helper, not the calling test.
    void makeSink(Rtsp::ServerSessionCallback* callback, std::vector<Bytes> parameterSets = {}) {
        sink_ = Rtsp::DummySink::createNew(*env_, 0xCAFE0001, 1, callback, std::move(parameterSets));
        ASSERT_TRUE(sink_->startPlaying(*source_, nullptr, nullptr));
    }

    BasicTaskScheduler* scheduler_;
    BasicUsageEnvironment* env_;
    ScriptedSource* source_ = nullptr;
    Rtsp::DummySink* sink_ = nullptr;
    FrameLog log_;
};

TEST_F(DummySinkTest, HandsEveryFrameOnWithItsSessionCodecAndMicrosecondTime) {
    makeSink(&log_);
    source_->give({0x65, 1, 2, 3}, TimeOfDay{1700000000, 250000});
    source_->give({0x41, 9}, TimeOfDay{1700000000, 283333});
    // Seconds and microseconds are joined into one count: 1700000000 * 1000000 + 250000 =
    // 1700000000250000.
    EXPECT_EQ(log_.frames, (std::vector<Frame>{{0xCAFE0001, 1, {0x65, 1, 2, 3}, 1700000000250000},
                                               {0xCAFE0001, 1, {0x41, 9}, 1700000000283333}}));
    // One request comes from startPlaying and one follows each of the two frames; the third is
    // still open.
    EXPECT_EQ(source_->requests(), 3u) << "the next frame is asked for after each one";
}

TEST_F(DummySinkTest, AnnouncedParameterSetsGoFirstOnceWithTheFirstFramesTime) {
    makeSink(&log_, {{0x67, 0x42}, {0x68, 0xCE}});
    source_->give({0x65, 7}, TimeOfDay{10, 5});
    source_->give({0x41, 8}, TimeOfDay{11, 6});
    EXPECT_EQ(log_.frames, (std::vector<Frame>{{0xCAFE0001, 1, {0x67, 0x42}, 10000005},
                                               {0xCAFE0001, 1, {0x68, 0xCE}, 10000005},
                                               {0xCAFE0001, 1, {0x65, 7}, 10000005},
                                               {0xCAFE0001, 1, {0x41, 8}, 11000006}}));
}

TEST_F(DummySinkTest, AsksForTheRouteOnceAndHandsItBackWithEveryFrame) {
    RoutedFrameLog routed;
    makeSink(&routed, {{0x67, 0x42}});
    // No frame has been given yet, so the route is fetched while the sink is being set up.
    EXPECT_EQ(routed.askedFor, std::vector<uint32_t>{0xCAFE0001});
    source_->give({0x65, 7}, TimeOfDay{10, 5});
    source_->give({0x41, 8}, TimeOfDay{11, 6});
    EXPECT_EQ(routed.askedFor.size(), 1u) << "no lookup per frame";
    // The parameter set travels on the route as well and takes slot 41; the two frames get 42 and
    // 43.
    EXPECT_EQ(routed.routes, (std::vector<uint32_t>{41, 42, 43}));
    EXPECT_EQ(routed.frames, (std::vector<Frame>{{0xCAFE0001, 1, {0x67, 0x42}, 10000005},
                                                 {0xCAFE0001, 1, {0x65, 7}, 10000005},
                                                 {0xCAFE0001, 1, {0x41, 8}, 11000006}}));
    // The sink must go before the local log it calls, and the fixture's destructor runs only after
    // that log is gone. Clearing the pointer keeps the destructor from closing the sink twice.
    Medium::close(sink_);
    sink_ = nullptr;
}

TEST_F(DummySinkTest, AFrameBeyondTheBufferArrivesCut) {
    makeSink(&log_);
    Bytes large(Rtsp::DummySink::kReceiveBufferSize + 1, 0x55);
    large[0] = 0x65;
    source_->give(large, TimeOfDay{1, 0});
    ASSERT_EQ(log_.frames.size(), 1u);
    EXPECT_EQ(log_.frames[0].bytes.size(), 1000000u);
    // Compares the whole received frame with the start of the large one: the last byte is what
    // gets lost.
    EXPECT_TRUE(std::equal(log_.frames[0].bytes.begin(), log_.frames[0].bytes.end(), large.begin()));
}

TEST_F(DummySinkTest, WithoutACallbackFramesAreStillDrained) {
    makeSink(nullptr);
    source_->give({0x65}, TimeOfDay{1, 0});
    source_->give({0x41}, TimeOfDay{2, 0});
    EXPECT_EQ(source_->requests(), 3u);
}

TEST_F(DummySinkTest, DeliversOnlyWhilePlayingAndResumesWithTheNextFrame) {
    makeSink(&log_);
    sink_->stopPlaying();
    // With no request open after the stop, the frame stays queued in the source.
    source_->give({0x65, 1}, TimeOfDay{1, 0});
    EXPECT_TRUE(log_.frames.empty());
    ASSERT_TRUE(sink_->startPlaying(*source_, nullptr, nullptr));
    // No further give() is needed: the request made by startPlaying finds the queued frame and
    // delivers it before the call returns.
    ASSERT_EQ(log_.frames.size(), 1u);
    EXPECT_EQ(log_.frames[0].bytes, (Bytes{0x65, 1}));
    EXPECT_FALSE(sink_->startPlaying(*source_, nullptr, nullptr)) << "a sink plays one source at a time";
}

}  // namespace
