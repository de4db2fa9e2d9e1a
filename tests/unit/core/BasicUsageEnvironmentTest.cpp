/*
 * Checks how BasicUsageEnvironment composes, cuts and logs its result message, and when it agrees
 * to be reclaimed. The fixture's logger appends to one shared vector, emptied in SetUp, so a test
 * can compare the complete log with the messages it set. The environment is held by a plain
 * pointer and ends through reclaim(), which TearDown expects to succeed; a test must therefore
 * leave both module pointers null.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"

namespace {

// Global because the logger is a plain function that receives only the message.
std::vector<std::string> logged;

void captureLog(const char* message) {
    logged.emplace_back(message);
}

class BasicUsageEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        logged.clear();
        scheduler_.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(scheduler_, nullptr);
        env_ = BasicUsageEnvironment::createNew(*scheduler_, captureLog);
    }
    void TearDown() override { EXPECT_TRUE(env_->reclaim()); }

    std::unique_ptr<BasicTaskScheduler> scheduler_;
    BasicUsageEnvironment* env_ = nullptr;
};

TEST_F(BasicUsageEnvironmentTest, EachSetterComposesAndLogsTheWholeMessageOnce) {
    env_->setResultMsg("socket() failed");
    env_->setResultMsg("Medium ", "liveMedia3");
    env_->setResultMsg("Medium ", "liveMedia3", " does not exist");
    // Null parts are left out of the message.
    env_->setResultMsg(nullptr, "only", nullptr);
    EXPECT_EQ(logged, (std::vector<std::string>{"socket() failed", "Medium liveMedia3",
                                                "Medium liveMedia3 does not exist", "only"}));
    EXPECT_STREQ(env_->getResultMsg(), "only");
}

TEST_F(BasicUsageEnvironmentTest, ErrorVariantAppendsTheSystemTextOrTheNumber) {
    env_->setResultErrMsg("connect() failed: ", ECONNREFUSED);
    EXPECT_EQ(std::string(env_->getResultMsg()),
              std::string("connect() failed: ") + std::strerror(ECONNREFUSED));

    // The system has no text for this number, so the number itself is written.
    env_->setResultErrMsg("bind() error: ", 99999);
    EXPECT_STREQ(env_->getResultMsg(), "bind() error: error 99999");

    // Error 0 stands for the last socket error of the thread.
    errno = EADDRINUSE;
    env_->setResultErrMsg("bind() error: ");
    EXPECT_EQ(std::string(env_->getResultMsg()), std::string("bind() error: ") + std::strerror(EADDRINUSE));
    EXPECT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged.back(), env_->getResultMsg());
}

TEST_F(BasicUsageEnvironmentTest, PreviousMessageMayBeAPartOfTheNextOne) {
    env_->setResultMsg("sendto() error: ", "No route to host");
    // The second argument points into the buffer being rewritten, so the old text must survive
    // until it is copied.
    env_->setResultMsg("Groupsock write failed: ", env_->getResultMsg());
    EXPECT_STREQ(env_->getResultMsg(), "Groupsock write failed: sendto() error: No route to host");
    // Skips the 24 characters of "Groupsock write failed: " and appends the rest of the buffer to
    // itself.
    env_->appendToResultMsg(env_->getResultMsg() + 24);
    EXPECT_STREQ(env_->getResultMsg(),
                 "Groupsock write failed: sendto() error: No route to hostsendto() error: No route to host");
}

TEST_F(BasicUsageEnvironmentTest, AppendingDoesNotLog) {
    env_->setResultMsg("first");
    env_->appendToResultMsg(", second");
    EXPECT_STREQ(env_->getResultMsg(), "first, second");
    EXPECT_EQ(logged, std::vector<std::string>{"first"});
}

TEST_F(BasicUsageEnvironmentTest, OverlongMessagesAreCutToTheBuffer) {
    // One byte of the capacity is for the closing NUL. The first part and the ten digits fill the
    // limit exactly, so "tail" finds no room.
    const size_t limit = BasicUsageEnvironment::kResultMessageCapacity - 1;
    std::string longPart(limit - 10, 'a');
    env_->setResultMsg(longPart.c_str(), "0123456789", "tail");
    EXPECT_EQ(std::string(env_->getResultMsg()), longPart + "0123456789");

    env_->appendToResultMsg("more");
    EXPECT_EQ(std::strlen(env_->getResultMsg()), limit);

    std::string huge(5000, 'b');
    // The prefix alone overfills the buffer, so nothing of the system text remains.
    env_->setResultErrMsg(huge.c_str(), ECONNREFUSED);
    EXPECT_EQ(std::string(env_->getResultMsg()), huge.substr(0, limit));
    EXPECT_EQ(logged.back(), huge.substr(0, limit));
}

TEST_F(BasicUsageEnvironmentTest, ReclaimWaitsForTheTablesOfOtherModules) {
    int table = 0;
    env_->liveMediaPriv = &table;
    EXPECT_FALSE(env_->reclaim());
    env_->liveMediaPriv = nullptr;
    env_->groupsockPriv = &table;
    EXPECT_FALSE(env_->reclaim());
    // With both pointers null again, the reclaim in TearDown can succeed.
    env_->groupsockPriv = nullptr;
}

TEST(BasicUsageEnvironmentWithoutLogger, KeepsMessages) {
    std::unique_ptr<BasicTaskScheduler> scheduler(BasicTaskScheduler::createNew());
    BasicUsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    env->setResultErrMsg("listen() failed: ", ECONNREFUSED);
    EXPECT_EQ(std::strncmp(env->getResultMsg(), "listen() failed: ", 17), 0);
    EXPECT_TRUE(env->reclaim());
}

}  // namespace
