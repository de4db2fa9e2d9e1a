// A consumer of a framed source: started on a source, it keeps pulling frames until stopped or
// until the source closes, when it calls the after-playing handler given at start.
#pragma once

#include "media/FramedSource.hh"

class MediaSink : public Medium {
public:
    using afterPlayingFunc = void(void* clientData);

    // False (with "This sink is already being played") when the sink already has a source.
    bool startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData);
    // Stops the source's delivery and forgets the source and the handler.
    virtual void stopPlaying();

    bool isSink() const override { return true; }
    virtual bool isRTPSink() const { return false; }
    FramedSource* source() const { return fSource; }

protected:
    explicit MediaSink(UsageEnvironment& env) : Medium(env) {}
    ~MediaSink() override;

    virtual bool sourceIsCompatibleWithUs(MediaSource& source) { return source.isFramedSource(); }
    // Asks the source for the next frame; false when there is none to ask.
    virtual bool continuePlaying() = 0;
    // The source's closure: forgets the source and calls the after-playing handler.
    static void onSourceClosure(void* clientData);
    void onSourceClosure();

    FramedSource* fSource = nullptr;

private:
    afterPlayingFunc* afterFunc_ = nullptr;
    void* afterClientData_ = nullptr;
};
