/*
 * Ties a sink to one source at a time: starting records source and handler and makes the first
 * pull, and a stop or the source's closure clears them along with the pending task. Only closure
 * calls the handler.
 */
#include "media/MediaSink.hh"

MediaSink::~MediaSink() {
    stopPlaying();
}

bool MediaSink::startPlaying(MediaSource& source, afterPlayingFunc* afterFunc, void* afterClientData) {
    if (fSource != nullptr) {
        envir().setResultMsg("This sink is already being played");
        return false;
    }
    if (!sourceIsCompatibleWithUs(source)) {
        envir().setResultMsg("MediaSink::startPlaying(): source is not compatible!");
        return false;
    }
    // The downcast relies on the check above, so an override of sourceIsCompatibleWithUs() must
    // accept framed sources only.
    fSource = static_cast<FramedSource*>(&source);
    afterFunc_ = afterFunc;
    afterClientData_ = afterClientData;
    return continuePlaying();
}

void MediaSink::stopPlaying() {
    if (fSource != nullptr) fSource->stopGettingFrames();
    envir().taskScheduler().unscheduleDelayedTask(nextTask_);
    fSource = nullptr;
    afterFunc_ = nullptr;
    afterClientData_ = nullptr;
}

void MediaSink::onSourceClosure(void* clientData) {
    static_cast<MediaSink*>(clientData)->onSourceClosure();
}

void MediaSink::onSourceClosure() {
    envir().taskScheduler().unscheduleDelayedTask(nextTask_);
    fSource = nullptr;
    // Taken first: the handler may well destroy this sink.
    afterPlayingFunc* afterFunc = afterFunc_;
    void* afterClientData = afterClientData_;
    // Cleared before the call, so a handler that starts this sink again keeps its new
    // registration.
    afterFunc_ = nullptr;
    afterClientData_ = nullptr;
    if (afterFunc != nullptr) afterFunc(afterClientData);
}
