/*
 * Runs one frame request at a time between a consumer and a source. getNextFrame stores the buffer
 * and callbacks, then starts the subclass through doGetNextFrame; the request ends through
 * afterGetting, handleClosure or stopGettingFrames, which clear the waiting flag.
 */
#include "media/FramedSource.hh"

FramedSource::~FramedSource() = default;

void FramedSource::getNextFrame(unsigned char* to, unsigned maxSize, afterGettingFunc* afterGettingFunc,
                                void* afterGettingClientData, onCloseFunc* onCloseFunc,
                                void* onCloseClientData) {
    if (isCurrentlyAwaitingData_) {
        envir().setResultMsg("FramedSource::getNextFrame(): a frame is already being read from ", name());
        return;
    }
    fTo = to;
    // The request's buffer is the default; a subclass that hands on its own memory repoints this
    // afterwards.
    frameData_ = to;
    fMaxSize = maxSize;
    fFrameSize = 0;
    fNumTruncatedBytes = 0;
    fDurationInMicroseconds = 0;
    afterGettingFunc_ = afterGettingFunc;
    afterGettingClientData_ = afterGettingClientData;
    onCloseFunc_ = onCloseFunc;
    onCloseClientData_ = onCloseClientData;
    // Set before doGetNextFrame, which may complete the request at once and clear the flag again.
    isCurrentlyAwaitingData_ = true;
    doGetNextFrame();
}

void FramedSource::stopGettingFrames() {
    isCurrentlyAwaitingData_ = false;
    // With both callbacks null, a late afterGetting or handleClosure reaches nobody.
    afterGettingFunc_ = nullptr;
    onCloseFunc_ = nullptr;
    doStopGettingFrames();
}

void FramedSource::afterGetting(FramedSource* source) {
    source->isCurrentlyAwaitingData_ = false;
    // Called last: the consumer may ask for the next frame from inside its handler.
    if (source->afterGettingFunc_ != nullptr) {
        source->afterGettingFunc_(source->afterGettingClientData_, source->fFrameSize,
                                  source->fNumTruncatedBytes, source->fPresentationTime,
                                  source->fDurationInMicroseconds);
    }
}

void FramedSource::handleClosure(void* clientData) {
    static_cast<FramedSource*>(clientData)->handleClosure();
}

void FramedSource::handleClosure() {
    // Cleared first, so the close handler already sees the request as ended.
    isCurrentlyAwaitingData_ = false;
    if (onCloseFunc_ != nullptr) onCloseFunc_(onCloseClientData_);
}
