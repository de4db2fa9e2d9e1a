// Base of every media object: named, entered in its environment's media table, made by static
// createNew factories that answer null on failure, and released only through Medium::close.
#pragma once

#include "core/SmallObjectPool.hh"
#include "core/UsageEnvironment.hh"

class Medium : public PoolAllocated {
public:
    // Finds a live medium by name; false (with a result message) when there is none.
    static bool lookupByName(UsageEnvironment& env, const char* mediumName, Medium*& resultMedium);
    // Removes the medium from its table and deletes it; unknown names and null are ignored.
    static void close(UsageEnvironment& env, const char* mediumName);
    static void close(Medium* medium);

    UsageEnvironment& envir() const { return env_; }
    const char* name() const { return mediumName_; }

    virtual bool isSource() const { return false; }
    virtual bool isSink() const { return false; }
    virtual bool isRTCPInstance() const { return false; }
    virtual bool isRTSPServer() const { return false; }
    virtual bool isMediaSession() const { return false; }
    virtual bool isServerMediaSession() const { return false; }
    virtual bool isRTSPClient() const { return false; }

    Medium(const Medium&) = delete;
    Medium& operator=(const Medium&) = delete;

protected:
    // Enters the new medium in env's table under a fresh name.
    explicit Medium(UsageEnvironment& env);
    // Cancels nextTask_.
    virtual ~Medium();

    TaskToken nextTask_ = nullptr;

private:
    friend class MediaLookupTable;
    UsageEnvironment& env_;
    char mediumName_[20];
};
