// MPEG-4 audio over RTP as MP4A-LATM (RFC 6416) with the StreamMuxConfig out of band
// (cpresent=0), in practice AAC: each AudioMuxElement is a PayloadLengthInfo (bytes of 255 summed
// up to the first one below 255), the access unit, and any other data; every access unit becomes
// one frame without its length. A packet holds one or more whole elements, or one fragment of an
// element that spans packets; the marker bit ends the packet that completes the last element.
#pragma once

#include <cstdint>

#include "media/MultiFramedRTPSource.hh"
#include "media/StreamMuxConfig.hh"

class MP4ALatmRTPSource : public MultiFramedRTPSource {
public:
    // config must have been read by parseStreamMuxConfig, which refuses every form this source
    // cannot take.
    static MP4ALatmRTPSource* createNew(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                                        unsigned timestampFrequency, const StreamMuxConfig& config);

    const StreamMuxConfig& config() const { return config_; }
    // RTP ticks between the access units of one packet: the packet's timestamp is its first one's.
    int64_t ticksPerFrame() const { return ticksPerFrame_; }

protected:
    MP4ALatmRTPSource(UsageEnvironment& env, Groupsock* rtpSocket, uint8_t payloadFormat,
                      unsigned timestampFrequency, const StreamMuxConfig& config);

private:
    enum class Part { kNone, kLength, kPayload, kOtherData };

    bool processPayload(const ReceivedRTPPacket& packet, unsigned& offset) override;
    // Whether the packet, just arrived, is to be read: the rest of the element in progress, or
    // one that starts with an element.
    bool startPacket(const ReceivedRTPPacket& packet);
    // Whether a packet may start with an element: whole elements that end where the packet does,
    // or (without the marker) the start of one element that runs on into later packets.
    bool elementsFit(const uint8_t* bytes, unsigned size, bool marker) const;

    StreamMuxConfig config_;
    uint32_t otherDataBytes_;
    int64_t ticksPerFrame_;
    // The element in progress: the part being read, and the bytes of it still to come.
    Part part_ = Part::kNone;
    uint32_t partLeft_ = 0;
    unsigned elementsInPacket_ = 0;
    // After a loss or a broken element, packets are dropped up to the one after a marker, or one
    // of whole elements that ends with its marker.
    bool resynchronizing_ = false;
    bool haveSequence_ = false;
    uint16_t lastSequence_ = 0;
};
