// The one UsageEnvironment implementation: a fixed result-message buffer, debug output to
// standard error, and a logger that receives every complete result message.
#pragma once

#include "core/UsageEnvironment.hh"

class BasicUsageEnvironment : public UsageEnvironment {
public:
    // logger may be null: messages are then only kept.
    static BasicUsageEnvironment* createNew(TaskScheduler& scheduler, ResultMessageLogger* logger = nullptr);

    const char* getResultMsg() const override;
    void setResultMsg(const char* msg) override;
    void setResultMsg(const char* msg1, const char* msg2) override;
    void setResultMsg(const char* msg1, const char* msg2, const char* msg3) override;
    void setResultErrMsg(const char* msg, int err = 0) override;
    void appendToResultMsg(const char* msg) override;
    int getErrno() const override;

    UsageEnvironment& operator<<(const char* str) override;
    UsageEnvironment& operator<<(int i) override;
    UsageEnvironment& operator<<(unsigned u) override;
    UsageEnvironment& operator<<(double d) override;
    UsageEnvironment& operator<<(void* p) override;

    bool reclaim() override;

    static constexpr size_t kResultMessageCapacity = 1000;

private:
    BasicUsageEnvironment(TaskScheduler& scheduler, ResultMessageLogger* logger);
    void logResultMessage();

    ResultMessageLogger* logger_;
    char resultMessage_[kResultMessageCapacity];
    size_t resultLength_ = 0;
};
