// The asynchronous next-frame protocol: a consumer asks a source for one frame into its own
// buffer and is called back, from the event loop, when the frame is there (or when the source
// has closed).
#pragma once

#include <cstdint>

#include "core/TimeOfDay.hh"
#include "media/MediaSource.hh"

class FramedSource : public MediaSource {
public:
    using afterGettingFunc = void(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  TimeOfDay presentationTime, unsigned durationInMicroseconds);
    using onCloseFunc = void(void* clientData);

    // Asks for the next frame into to (at most maxSize bytes; the rest of a larger frame is
    // dropped and counted as truncated). afterGettingFunc runs once the frame is there; onCloseFunc
    // when the source ends instead. Only one request may be outstanding.
    void getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                      void* afterGettingClientData, onCloseFunc* onCloseFunc, void* onCloseClientData);
    // Cancels an outstanding request.
    void stopGettingFrames();
    bool isCurrentlyAwaitingData() const { return isCurrentlyAwaitingData_; }
    // Where the frame that afterGetting announced lies: the buffer of the request, or the source's
    // own memory when it handed the frame on without a copy. Valid until afterGettingFunc returns.
    const unsigned char* frameData() const { return frameData_; }

    // Called by the source when the frame in fTo is complete: ends the request and calls the
    // consumer's afterGettingFunc.
    static void afterGetting(FramedSource* source);
    // Called by the source when it has ended: calls the consumer's onCloseFunc.
    static void handleClosure(void* clientData);
    void handleClosure();

    bool isFramedSource() const override { return true; }

protected:
    explicit FramedSource(UsageEnvironment& env) : MediaSource(env) {}
    ~FramedSource() override;

    // Delivers the next frame into fTo (at most fMaxSize), sets fFrameSize, fNumTruncatedBytes and
    // fPresentationTime, and calls afterGetting(this), at once or later from the event loop.
    virtual void doGetNextFrame() = 0;
    virtual void doStopGettingFrames() {}
    // Whom afterGetting calls back: the consumer of the request outstanding.
    void* consumer() const { return afterGettingClientData_; }

    unsigned char* fTo = nullptr;
    const unsigned char* frameData_ = nullptr;
    unsigned fMaxSize = 0;
    unsigned fFrameSize = 0;
    unsigned fNumTruncatedBytes = 0;
    TimeOfDay fPresentationTime{0, 0};
    unsigned fDurationInMicroseconds = 0;

private:
    afterGettingFunc* afterGettingFunc_ = nullptr;
    void* afterGettingClientData_ = nullptr;
    onCloseFunc* onCloseFunc_ = nullptr;
    void* onCloseClientData_ = nullptr;
    bool isCurrentlyAwaitingData_ = false;
};
