/*
 * Checks the pull loop between a MediaSink and its source: playing to the end, refusing a second
 * source, stopping and starting again. The source delivers inside the request and the sink asks
 * again from there, so startPlaying() runs the whole exchange before it returns and no event loop
 * is needed. Setting maxFrames on the collecting sink ends that loop early and leaves the sink
 * attached for the later checks.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "RTPTestSupport.hh"
#include "media/MediaSink.hh"

namespace {

// Delivers a one-byte frame whenever asked while it has frames left, then closes.
class CountdownSource : public FramedSource {
public:
    static CountdownSource* createNew(UsageEnvironment& env, unsigned frames) {
        return new CountdownSource(env, frames);
    }
    unsigned stops = 0;

protected:
    CountdownSource(UsageEnvironment& env, unsigned frames) : FramedSource(env), framesLeft_(frames) {}

    void doGetNextFrame() override {
        if (framesLeft_ == 0) {
            handleClosure();
            return;
        }
        // Writes the count before lowering it, so three frames carry 3, 2 and 1 and show their
        // order.
        fTo[0] = uint8_t(framesLeft_--);
        fFrameSize = 1;
        // Has to come last: the sink may ask for the next frame within this call and re-enter
        // doGetNextFrame().
        afterGetting(this);
    }
    void doStopGettingFrames() override { ++stops; }

private:
    unsigned framesLeft_;
};

void countPlayingEnd(void* clientData) {
    ++*static_cast<int*>(clientData);
}

class MediaSinkTest : public ::testing::Test {
protected:
    rtptest::MediaEnvironment environment_;
    // Declared before the sink, so that the sink is closed first, while its source still exists.
    std::unique_ptr<CountdownSource, rtptest::MediumCloser> source_{
        CountdownSource::createNew(environment_.env(), 3)};
    std::unique_ptr<rtptest::CollectingSink, rtptest::MediumCloser> sink_{
        rtptest::CollectingSink::createNew(environment_.env())};
    int playingEnds_ = 0;
};

TEST_F(MediaSinkTest, PullsUntilTheSourceClosesThenCallsTheAfterPlayingHandler) {
    ASSERT_TRUE(sink_->startPlaying(*source_, countPlayingEnd, &playingEnds_));
    EXPECT_EQ(rtptest::bytesOf(sink_->frames), (std::vector<rtptest::Bytes>{{3}, {2}, {1}}));
    EXPECT_EQ(playingEnds_, 1);
    EXPECT_EQ(sink_->source(), nullptr);
    EXPECT_FALSE(source_->isCurrentlyAwaitingData());
}

TEST_F(MediaSinkTest, RefusesASecondSource) {
    sink_->maxFrames = 1;
    ASSERT_TRUE(sink_->startPlaying(*source_, countPlayingEnd, &playingEnds_));
    std::unique_ptr<CountdownSource, rtptest::MediumCloser> other(
        CountdownSource::createNew(environment_.env(), 1));
    EXPECT_FALSE(sink_->startPlaying(*other, nullptr, nullptr));
    EXPECT_EQ(std::string(environment_.env().getResultMsg()), "This sink is already being played");
    EXPECT_EQ(sink_->source(), source_.get());
}

TEST_F(MediaSinkTest, StopPlayingStopsTheSourceAndForgetsIt) {
    sink_->maxFrames = 1;
    ASSERT_TRUE(sink_->startPlaying(*source_, countPlayingEnd, &playingEnds_));
    sink_->stopPlaying();
    EXPECT_EQ(source_->stops, 1u);
    EXPECT_EQ(sink_->source(), nullptr);
    // Stopping by hand is not the end of playing, so the handler is not called.
    EXPECT_EQ(playingEnds_, 0);
    // Free again for the next start.
    sink_->maxFrames = SIZE_MAX;
    EXPECT_TRUE(sink_->startPlaying(*source_, countPlayingEnd, &playingEnds_));
    // One frame from the first run plus the two that the source had left.
    EXPECT_EQ(sink_->frames.size(), 3u);
}

}  // namespace
