// The usage environment: the scheduler, the result message of the last failed operation, and the
// per-environment tables that media objects keep. Every complete result message is handed to the
// environment's logger (the host's log path).
#pragma once

#include <cstddef>

#include "core/TaskScheduler.hh"

using ResultMessageLogger = void(const char* message);

class UsageEnvironment {
public:
    virtual ~UsageEnvironment() = default;

    TaskScheduler& taskScheduler() const { return scheduler_; }

    // Result messages. Each setter composes a new message and logs it once complete; a part may
    // be the current message itself. Longer messages are cut to the buffer.
    virtual const char* getResultMsg() const = 0;
    virtual void setResultMsg(const char* msg) = 0;
    virtual void setResultMsg(const char* msg1, const char* msg2) = 0;
    virtual void setResultMsg(const char* msg1, const char* msg2, const char* msg3) = 0;
    // msg followed by the system's text for err (0: the last socket error), trailing CR, LF, "."
    // and NUL removed, or "error %d" when the system has no text for it.
    virtual void setResultErrMsg(const char* msg, int err = 0) = 0;
    // Appends to the current message without logging.
    virtual void appendToResultMsg(const char* msg) = 0;
    // The last socket error of the calling thread.
    virtual int getErrno() const = 0;

    // Debug output, to standard error.
    virtual UsageEnvironment& operator<<(const char* str) = 0;
    virtual UsageEnvironment& operator<<(int i) = 0;
    virtual UsageEnvironment& operator<<(unsigned u) = 0;
    virtual UsageEnvironment& operator<<(double d) = 0;
    virtual UsageEnvironment& operator<<(void* p) = 0;

    // Frees the environment when no media object table or socket table is left in it.
    virtual bool reclaim() = 0;

    // Per-environment state owned by other modules (the media table, the socket descriptor
    // table); opaque here, each module casts its own.
    void* liveMediaPriv = nullptr;
    void* groupsockPriv = nullptr;

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler) : scheduler_(scheduler) {}

private:
    TaskScheduler& scheduler_;
};
