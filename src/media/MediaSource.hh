// The base of every media source, with the kind queries that a sink asks before it plays one.
#pragma once

#include "core/Medium.hh"

class MediaSource : public Medium {
public:
    bool isSource() const override { return true; }
    virtual bool isFramedSource() const { return false; }
    virtual bool isRTPSource() const { return false; }

protected:
    explicit MediaSource(UsageEnvironment& env) : Medium(env) {}
};
