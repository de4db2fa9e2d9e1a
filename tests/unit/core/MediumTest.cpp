/*
 * Checks how media are named, looked up and closed within one usage environment. The tests make
 * TestMedium objects through createNew, close them through Medium::close and read the shared
 * deletions_ counter to see how many destructors ran. The environment's liveMediaPriv is null
 * while no medium exists. A test must close all the media it made, since TearDown checks that
 * pointer before it reclaims the environment.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "core/Medium.hh"

namespace {

class TestMedium : public Medium {
public:
    static TestMedium* createNew(UsageEnvironment& env, int* deletions) {
        return new TestMedium(env, deletions);
    }

    // Closed together with this medium, from its destructor.
    Medium* companion = nullptr;

    void scheduleTask(void (*proc)(void*), void* data) {
        // Kept in nextTask_ so that closing the medium can cancel it. The delay of 0 makes the
        // task due at the next scheduler step.
        nextTask_ = envir().taskScheduler().scheduleDelayedTask(0, proc, data);
    }

protected:
    TestMedium(UsageEnvironment& env, int* deletions) : Medium(env), deletions_(deletions) {}
    ~TestMedium() override {
        ++*deletions_;
        // companion may still be null here; Medium::close accepts that and does nothing.
        Medium::close(companion);
    }

private:
    int* deletions_;
};

class MediumTest : public ::testing::Test {
protected:
    void SetUp() override {
        scheduler_.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(scheduler_, nullptr);
        env_ = BasicUsageEnvironment::createNew(*scheduler_);
    }
    // Closing every medium frees the table, which lets the environment go.
    void TearDown() override {
        EXPECT_EQ(env_->liveMediaPriv, nullptr);
        EXPECT_TRUE(env_->reclaim());
    }

    // Must outlive env_, which is built on it; TearDown reclaims env_ before this member is
    // destroyed.
    std::unique_ptr<BasicTaskScheduler> scheduler_;
    BasicUsageEnvironment* env_ = nullptr;
    int deletions_ = 0;
};

TEST_F(MediumTest, MediaAreNamedInOrderAndFoundByName) {
    TestMedium* first = TestMedium::createNew(*env_, &deletions_);
    TestMedium* second = TestMedium::createNew(*env_, &deletions_);
    EXPECT_STREQ(first->name(), "liveMedia0");
    EXPECT_STREQ(second->name(), "liveMedia1");

    Medium* found = nullptr;
    ASSERT_TRUE(Medium::lookupByName(*env_, "liveMedia1", found));
    EXPECT_EQ(found, second);

    Medium::close(*env_, "liveMedia0");
    EXPECT_EQ(deletions_, 1);
    // The failed lookup must also overwrite found, which still points at second from the lookup
    // above.
    EXPECT_FALSE(Medium::lookupByName(*env_, "liveMedia0", found));
    EXPECT_EQ(found, nullptr);
    EXPECT_STREQ(env_->getResultMsg(), "Medium liveMedia0 does not exist");
    // One medium is left, so the table stays.
    EXPECT_NE(env_->liveMediaPriv, nullptr);

    Medium::close(second);
    EXPECT_EQ(deletions_, 2);
}

TEST_F(MediumTest, UnknownNamesAndNullAreIgnoredWithoutMakingATable) {
    Medium* found = nullptr;
    EXPECT_FALSE(Medium::lookupByName(*env_, "liveMedia0", found));
    Medium::close(*env_, "liveMedia0");
    Medium::close(nullptr);
    EXPECT_EQ(env_->liveMediaPriv, nullptr);
}

TEST_F(MediumTest, DestructorMayCloseOtherMedia) {
    TestMedium* owner = TestMedium::createNew(*env_, &deletions_);
    TestMedium* owned = TestMedium::createNew(*env_, &deletions_);
    owner->companion = owned;
    Medium::close(owner);
    EXPECT_EQ(deletions_, 2);

    // The last medium's destructor closing one made after it, and the table going with them.
    TestMedium* last = TestMedium::createNew(*env_, &deletions_);
    last->companion = TestMedium::createNew(*env_, &deletions_);
    // Closing by name here and by pointer above takes both forms of close through a nested close.
    // The count reaches 4: two from the first pair and two from this one.
    Medium::close(*env_, last->name());
    EXPECT_EQ(deletions_, 4);
}

void markRan(void* clientData) {
    *static_cast<bool*>(clientData) = true;
}

TEST_F(MediumTest, ClosingCancelsThePendingTask) {
    bool ran = false;
    TestMedium* medium = TestMedium::createNew(*env_, &deletions_);
    medium->scheduleTask(markRan, &ran);
    Medium::close(medium);
    // The task would be due in this step, so ran staying false means it was cancelled and not
    // merely late.
    scheduler_->SingleStep(1000);
    EXPECT_FALSE(ran);
    EXPECT_EQ(scheduler_->pendingTaskCount(), 0u);
}

}  // namespace
