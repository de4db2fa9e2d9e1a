/*
 * Runs a pull loop between one frame source and the host callback: a completed frame is delivered
 * first and only then is the next one requested, so a single buffer is enough and a slow callback
 * delays the next request. The callback's route for the session is fetched once in the constructor
 * and passed along with every delivery.
 */
#include "ingest/DummySink.hh"

namespace Rtsp {

DummySink* DummySink::createNew(UsageEnvironment& env, uint32_t sessionId, uint32_t codec,
                                ServerSessionCallback* callback,
                                std::vector<std::vector<uint8_t>> parameterSets) {
    // The destructor is protected, so the owner gives the sink up through Medium::close instead of
    // deleting it.
    return new DummySink(env, sessionId, codec, callback, std::move(parameterSets));
}

DummySink::DummySink(UsageEnvironment& env, uint32_t sessionId, uint32_t codec,
                     ServerSessionCallback* callback, std::vector<std::vector<uint8_t>> parameterSets)
    : MediaSink(env),
      receiveBuffer_(new uint8_t[kReceiveBufferSize]),
      sessionId_(sessionId),
      codec_(codec),
      sessionCallback_(callback),
      route_(callback != nullptr ? callback->routeFor(sessionId) : ServerSessionCallback::FrameRoute{}),
      parameterSets_(std::move(parameterSets)) {}

DummySink::~DummySink() {
    // The source must not complete a request into the buffer after it is gone.
    stopPlaying();
}

bool DummySink::requestNextFrame() {
    if (fSource == nullptr) return false;
    fSource->getNextFrame(receiveBuffer_.get(), kReceiveBufferSize, onFrameReceived, this, onSourceClosure,
                          this);
    return true;
}

void DummySink::onFrameReceived(void* sink, unsigned frameSize, unsigned /*numTruncatedBytes*/,
                                TimeOfDay presentationTime, unsigned /*durationInMicroseconds*/) {
    auto* self = static_cast<DummySink*>(sink);
    self->deliverFrame(frameSize, presentationTime.totalMicroseconds());
    // Must follow the delivery: the next request lets the source overwrite the frame that the host
    // is still reading.
    self->requestNextFrame();
}

void DummySink::deliverFrame(unsigned frameSize, uint64_t presentationTime) {
    if (sessionCallback_ == nullptr) return;
    if (!parameterSetsDelivered_) {
        // Set ahead of the loop, so the sets go out once per sink. They carry the first frame's
        // presentation time.
        parameterSetsDelivered_ = true;
        for (const std::vector<uint8_t>& parameterSet : parameterSets_) {
            sessionCallback_->onRoutedFrame(route_, sessionId_, codec_, parameterSet.data(),
                                            uint32_t(parameterSet.size()), presentationTime);
        }
    }
    // Read from where the source says the frame lies, which need not be receiveBuffer_.
    sessionCallback_->onRoutedFrame(route_, sessionId_, codec_, fSource->frameData(), frameSize,
                                    presentationTime);
}

}  // namespace Rtsp
