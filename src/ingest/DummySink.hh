// The end of every received track: pulls frames from the track's source into one fixed buffer and
// hands each, unchanged, to the host side's onFrame with the session id and the track's codec. The
// parameter sets announced in the SDP go to the host first, right before the first received frame,
// because publishers that send them only there would otherwise leave the host unable to decode.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ingest/ServerSessionCallback.hh"
#include "media/MediaSink.hh"

namespace Rtsp {

class DummySink : public MediaSink {
public:
    // The largest frame; the rest of a larger one is dropped without telling the host.
    static constexpr unsigned kReceiveBufferSize = 1000000;

    // callback: borrowed, may be null (frames are then drained and dropped).
    static DummySink* createNew(UsageEnvironment& env, uint32_t sessionId, uint32_t codec,
                                ServerSessionCallback* callback,
                                std::vector<std::vector<uint8_t>> parameterSets = {});

    // Asks the source for its next frame; false without a source.
    bool requestNextFrame();

protected:
    DummySink(UsageEnvironment& env, uint32_t sessionId, uint32_t codec, ServerSessionCallback* callback,
              std::vector<std::vector<uint8_t>> parameterSets);
    ~DummySink() override;

    bool continuePlaying() override { return requestNextFrame(); }

private:
    static void onFrameReceived(void* sink, unsigned frameSize, unsigned numTruncatedBytes,
                                TimeOfDay presentationTime, unsigned durationInMicroseconds);
    void deliverFrame(unsigned frameSize, uint64_t presentationTime);

    std::unique_ptr<uint8_t[]> receiveBuffer_;
    uint32_t sessionId_;
    uint32_t codec_;
    ServerSessionCallback* sessionCallback_;
    // Asked once here, so that the host side finds the session's state without a lookup per frame.
    ServerSessionCallback::FrameRoute route_;
    // Read with every frame: kept in the object's first two cache lines, which the source loads
    // ahead of a packet.
    bool parameterSetsDelivered_ = false;
    std::vector<std::vector<uint8_t>> parameterSets_;
};

}  // namespace Rtsp
