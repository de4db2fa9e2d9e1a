/*
 * Turns a publisher's SETUP into bound server sockets, a depacketizer and a frame sink, and later
 * starts, holds and ends what it built. prepareStream picks raw datagrams or RTP, searches upward
 * from initialPort_ for free ports, wraps the result in a RecordStreamState that travels as the
 * opaque stream token, and records the publisher's addresses under the session id. beginStream
 * needs both the token and that record, so it does nothing for a session that was not prepared.
 * endStream removes the record and deletes the state once its last reference is released. Codec
 * choice, bitrate estimates and buffer sizes all derive from the TrackCodecInfo fixed at
 * construction.
 */
#include "ingest/LiveServerMediaSubsession.hh"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.hh"
#include "ingest/DummySink.hh"
#include "ingest/RecordStreamState.hh"
#include "media/BasicUDPSource.hh"
#include "media/H264VideoRTPSource.hh"
#include "media/H265VideoRTPSource.hh"
#include "media/MP4ALatmRTPSource.hh"
#include "media/MPEG4GenericRTPSource.hh"
#include "media/MediaSubsession.hh"
#include "net/Groupsock.hh"
#include "net/SocketRoutines.hh"
#include "platform/Sockets.hh"
#include "quic/QuicServerPeer.hh"

namespace Rtsp {

namespace {

constexpr uint8_t kDefaultTTL = 255;
// The streamingMode value that marks a QUIC session in prepareStream.
constexpr uint8_t kModeQuic = 3;
// A missing packet is waited for this long before the frames behind it are given up on: publishers
// on poor uplinks deliver late rather than never.
constexpr unsigned kReorderingThresholdMicros = 3000000;
// The estimates apply only where the track description announces no bandwidth of its own.
constexpr unsigned kAudioEstimateKbps = 96;
constexpr unsigned kVideoEstimateKbps = 2000;
// Receive buffers absorb bursts while the host's callback holds the loop: 0.5 s of audio, 3 s of
// video at the estimate, and never less than these.
constexpr uint32_t kMinAudioReceiveBuffer = 102400;
constexpr uint32_t kMinVideoReceiveBuffer = 10485760;
// Held in 32 bits, like the port counters compared with it: a 16-bit counter would wrap from 65535
// to 0 and the searches would never end.
constexpr uint32_t kHighestPort = 0xFFFF;

// Covers both ways to have no usable socket: no object at all, and an object whose bind failed and
// left a negative descriptor.
bool isOpen(const Groupsock* socket) {
    return socket != nullptr && socket->socketNum() >= 0;
}

// A port search moves on past a port that is taken; any other failure (no descriptor left) would
// only repeat at every port there is.
bool portWasTaken(const Groupsock* socket) {
    // Null counts as taken: bindRtpPorts has no RTCP socket to show when the port above would be
    // 65536, and the search then ends at its own upper bound.
    return socket == nullptr || platform::isPortUnavailable(socket->openError());
}

// Once per process: a burst larger than the granted buffer is lost in the kernel, and the system's
// cap (net.core.rmem_max on Linux) is the place to look.
std::atomic<bool> smallerBufferNoted{false};

}  // namespace

LiveServerMediaSubsession* LiveServerMediaSubsession::createForTrack(UsageEnvironment& env,
                                                                     const MediaSubsession* description,
                                                                     ServerSessionCallback* callback,
                                                                     uint16_t initialPort, bool rtcpMuxed) {
    if (description == nullptr) return nullptr;
    std::unique_ptr<TrackCodecInfo> info = TrackCodecInfo::fromMediaSubsession(*description);
    // Rejecting unknown codecs here means that a track made by this factory has a codec that
    // createTrackSource and createTrackSink can handle.
    if (info == nullptr || codecTypeOf(info->codecName) == CODEC_NONE) return nullptr;
    // RTP ports start even, so that each RTCP port is the odd one above.
    const uint16_t firstPort = rtcpMuxed ? initialPort : uint16_t((initialPort + 1) & ~1u);
    // For example, 5001 becomes 5002 and 5000 stays 5000; a muxed track keeps 5001, as it needs no
    // second port.
    return new LiveServerMediaSubsession(env, std::move(info), callback, firstPort, rtcpMuxed);
}

LiveServerMediaSubsession::LiveServerMediaSubsession(UsageEnvironment& env,
                                                     std::unique_ptr<TrackCodecInfo> trackInfo,
                                                     ServerSessionCallback* callback, uint16_t initialPort,
                                                     bool rtcpMuxed)
    : ServerMediaSubsession(env),
      trackInfo_(std::move(trackInfo)),
      initialPort_(initialPort),
      rtcpMuxed_(rtcpMuxed),
      sessionCallback_(callback) {
    // Zeroed first, so that cname_ reads as an empty string should hostName write nothing.
    std::memset(cname_, 0, sizeof cname_);
    platform::hostName(cname_, sizeof cname_);
}

// Stream states are not touched: the sessions that own them hold the stream, and so end first.
LiveServerMediaSubsession::~LiveServerMediaSubsession() = default;

uint32_t LiveServerMediaSubsession::codecType() const {
    return trackInfo_ == nullptr ? CODEC_NONE : codecTypeOf(trackInfo_->codecName);
}

void LiveServerMediaSubsession::setRtcpAppHandler(RTCPAppHandlerFunc* handler, void* clientData) {
    appHandler_ = handler;
    appHandlerData_ = clientData;
}

void LiveServerMediaSubsession::sendRtcpApp(void* streamToken, uint8_t subtype, const char* name,
                                            const uint8_t* data, unsigned dataSize) {
    auto* state = static_cast<RecordStreamState*>(streamToken);
    // A raw datagram stream is built without an RTCP socket, so a packet for a stream with no RTCP
    // instance is dropped silently.
    if (state != nullptr && state->rtcpInstance() != nullptr) {
        state->rtcpInstance()->sendAppPacket(subtype, name, data, dataSize);
    }
}

const char* LiveServerMediaSubsession::trackName() const {
    if (trackNumber() == 0 || !trackInfo_->hasControlName) return nullptr;
    // Points into trackInfo_, so the text is valid only as long as this subsession lives.
    return trackInfo_->controlName.c_str();
}

const ClientDestination* LiveServerMediaSubsession::destinationOf(uint32_t sessionId) const {
    auto found = destinations_.find(sessionId);
    // The record sits behind its own pointer, so it stays put when the map grows. The answer is
    // valid until the session is prepared again or ended.
    return found == destinations_.end() ? nullptr : found->second.get();
}

// ----- SETUP -----

bool LiveServerMediaSubsession::prepareStream(uint32_t sessionId, uint32_t clientAddress,
                                              uint8_t streamingMode, uint16_t clientRTPPort,
                                              uint16_t clientRTCPPort, int tcpSocket, uint8_t rtpChannelId,
                                              uint8_t rtcpChannelId, uint32_t& destinationAddress,
                                              uint8_t& /*destinationTTL*/, bool& isMulticast,
                                              uint16_t& serverRTPPort, uint16_t& serverRTCPPort,
                                              void*& streamToken) {
    // An address the caller already filled in wins; 0 means the publisher is reached where its
    // request came from.
    if (destinationAddress == 0) destinationAddress = clientAddress;
    isMulticast = false;

    unsigned estimateKbps = 0;
    Groupsock* rtpSocket = nullptr;
    // Without a client port or an interleaving connection there is nothing to receive from.
    if (clientRTPPort != 0 || tcpSocket >= 0) {
        RecordStreamState::Receivers receivers;
        // QUIC authenticates its packets and lets the client move: only plain UDP is pinned.
        receivers.publisherAddress = streamingMode == kModeQuic ? 0 : clientAddress;
        receivers.sink = createTrackSink(sessionId);
        // A client RTCP port of 0 selects raw datagrams: one socket and no RTP source. Any other
        // value selects RTP with RTCP.
        const bool made = clientRTCPPort == 0 ? makeRawReceivers(receivers)
                                              : makeRtpReceivers(receivers, streamingMode == kModeQuic);
        if (made) {
            estimateKbps = receivers.bandwidthKbps;
            rtpSocket = receivers.rtpSocket;
            serverRTPPort = receivers.serverRtpPort;
            // For raw datagrams the caller's serverRTCPPort is left as it was, because no RTCP
            // port was opened.
            if (clientRTCPPort != 0) serverRTCPPort = receivers.serverRtcpPort;
            streamToken = new RecordStreamState(*this, receivers);
        } else {
            // No stream state came into being to take the sink over, so it is closed here. The
            // token and the destination map stay unchanged on this path.
            Medium::close(receivers.sink);
            return false;
        }
    }
    // With neither a client port nor a connection, the estimate is 0 and no socket is touched, yet
    // the destination below is still recorded and the call succeeds with no token set.
    sizeReceiveBuffer(tcpSocket, rtpSocket, estimateKbps);

    auto destination = std::make_unique<ClientDestination>();
    if (tcpSocket < 0) {
        destination->address = destinationAddress;
        destination->clientRtpPort = clientRTPPort;
        destination->clientRtcpPort = clientRTCPPort;
    } else {
        destination->isTcp = true;
        destination->tcpSocket = tcpSocket;
        destination->rtpChannel = rtpChannelId;
        destination->rtcpChannel = rtcpChannelId;
    }
    // Keyed by session, so a repeated SETUP of this track replaces the earlier record and frees
    // it.
    destinations_[sessionId] = std::move(destination);
    return true;
}

bool LiveServerMediaSubsession::makeRawReceivers(RecordStreamState::Receivers& receivers) {
    // In force for the whole search: a bind that may share a port in use would make a taken port
    // look free.
    NoReuse noReuse(envir());
    // Counts in host order and converts at each call, since incrementing a network-order value
    // would not step to the next port on a little-endian machine.
    for (uint32_t port = initialPort_; port <= kHighestPort; ++port) {
        if (Socket::isPortHeldByUs(hostToNetwork16(port))) continue;
        Groupsock* socket = createSocket(0, hostToNetwork16(port));
        if (!isOpen(socket)) {
            // The error has to be read before the socket object that holds it is deleted.
            const bool taken = portWasTaken(socket);
            delete socket;
            if (!taken) return false;
            continue;
        }
        socket->removeAllDestinations();
        receivers.rtpSocket = socket;
        receivers.serverRtpPort = hostToNetwork16(port);
        receivers.datagramSource = BasicUDPSource::createNew(envir(), socket);
        // Limits reception to the publisher's address; prepareStream passes 0 for QUIC, where the
        // sender may move.
        receivers.datagramSource->rtpInterface().setAcceptedSourceAddress(receivers.publisherAddress);
        return true;
    }
    return false;
}

bool LiveServerMediaSubsession::makeRtpReceivers(RecordStreamState::Receivers& receivers, bool overQuic) {
    if (!bindRtpPorts(receivers)) return false;
    unsigned estimateKbps = 0;
    receivers.rtpSource = createTrackSource(receivers.rtpSocket, estimateKbps);
    if (receivers.rtpSource != nullptr) {
        receivers.rtpSource->rtpInterface().setAcceptedSourceAddress(receivers.publisherAddress);
        // The QUIC server reads the RTP port from now on; RTCP stays on its UDP port.
        if (overQuic) {
            receivers.rtpSource->rtpInterface().setQuicPeer(
                std::make_unique<QuicServerPeer>(envir(), *receivers.rtpSocket));
        }
    }
    // An announced bandwidth overrides the codec's estimate. With none announced, an H264 track is
    // sized for 2000 kbit/s and an AAC track for 96.
    receivers.bandwidthKbps = trackInfo_->bandwidthKbps != 0 ? trackInfo_->bandwidthKbps : estimateKbps;
    return true;
}

// Tries ports upward until the RTP port, and unless RTCP is muxed the one above it, are both
// bound. From 5000, with 5001 held by this process, it jumps to 5002 without opening a socket. If
// 5002 binds but 5003 is taken by someone else, both sockets are deleted and the search goes on at
// 5004. A failure other than a taken port ends it at once.
bool LiveServerMediaSubsession::bindRtpPorts(RecordStreamState::Receivers& receivers) {
    NoReuse noReuse(envir());
    uint32_t port = initialPort_;
    while (port <= kHighestPort) {
        // Thousands of publishers hold thousands of ports: skip our own without a failing bind each.
        if (Socket::isPortHeldByUs(hostToNetwork16(port))) {
            ++port;
            continue;
        }
        if (!rtcpMuxed_ && port < kHighestPort && Socket::isPortHeldByUs(hostToNetwork16(port + 1))) {
            port += 2;  // the pair would be released at its RTCP port
            continue;
        }
        Groupsock* rtpSocket = createSocket(0, hostToNetwork16(port));
        if (!isOpen(rtpSocket)) {
            const bool taken = portWasTaken(rtpSocket);
            delete rtpSocket;
            if (!taken) return false;
            ++port;
            continue;
        }
        // When RTCP is muxed, both pointers name the same socket and both server ports are equal,
        // so whoever frees the receivers must not delete it twice.
        Groupsock* rtcpSocket = rtpSocket;
        uint32_t rtcpPort = port;
        if (!rtcpMuxed_) {
            rtcpPort = port + 1;
            // An RTP port of 65535 has no port above it; the null socket sends this try down the
            // failure branch, which frees the RTP socket.
            rtcpSocket = rtcpPort <= kHighestPort ? createSocket(0, hostToNetwork16(rtcpPort)) : nullptr;
            if (!isOpen(rtcpSocket)) {
                const bool taken = portWasTaken(rtcpSocket);
                delete rtpSocket;
                delete rtcpSocket;
                if (!taken) return false;
                // Skips past the whole pair: the RTCP port has just proved unusable, so trying it
                // as the next RTP port would be wasted.
                port = rtcpPort + 1;
                continue;
            }
        }
        // Destinations are added when the stream starts.
        rtpSocket->removeAllDestinations();
        rtcpSocket->removeAllDestinations();
        receivers.rtpSocket = rtpSocket;
        receivers.rtcpSocket = rtcpSocket;
        receivers.serverRtpPort = hostToNetwork16(port);
        receivers.serverRtcpPort = hostToNetwork16(rtcpPort);
        return true;
    }
    return false;
}

void LiveServerMediaSubsession::noteSmallerReceiveBuffer(uint32_t asked, unsigned granted) {
    // exchange answers the previous value, so exactly one caller gets past this even when several
    // servers run their loops on separate threads.
    if (smallerBufferNoted.exchange(true)) return;
    char text[128];
    std::snprintf(text, sizeof text, "Receive buffer: asked for %u bytes, the system granted %u",
                  unsigned(asked), granted);
    envir().setResultMsg(text);
}

// At 2000 kbit/s a tenth of a second is 2000 * 25 / 2 = 25000 bytes, and 3 s are 750000, so the 10
// MiB floor applies. Video exceeds the floor only from 27963 kbit/s up. Audio at 96 kbit/s gives
// 1200 * 5 = 6000 bytes and is raised to 102400. Any codec other than CODEC_MPEG4_GENERIC is sized
// as video.
uint32_t LiveServerMediaSubsession::receiveBufferSize(uint32_t codec, unsigned estimateKbps) {
    // Bytes in 0.1 s at the estimate; the products wrap in 32 bits as they always have.
    const uint32_t tenthOfSecond = uint32_t(estimateKbps * 25u) / 2;
    if (codec == CODEC_MPEG4_GENERIC) {
        const uint32_t size = tenthOfSecond * 5;
        return size < kMinAudioReceiveBuffer ? kMinAudioReceiveBuffer : size;
    }
    const uint32_t size = tenthOfSecond * 30;
    return size < kMinVideoReceiveBuffer ? kMinVideoReceiveBuffer : size;
}

void LiveServerMediaSubsession::sizeReceiveBuffer(int tcpSocket, Groupsock* rtpSocket,
                                                  unsigned estimateKbps) {
    const uint32_t size = receiveBufferSize(codecType(), estimateKbps);
    // Starts at the full size, so that having no socket to enlarge does not count as a shortfall.
    unsigned granted = size;
    // An interleaved track arrives on the RTSP connection, so that socket gets the buffer even
    // though a UDP socket was opened as well. The RTCP socket is not enlarged.
    if (tcpSocket >= 0) {
        granted = increaseReceiveBufferTo(envir(), tcpSocket, size);
    } else if (isOpen(rtpSocket)) {
        granted = increaseReceiveBufferTo(envir(), rtpSocket->socketNum(), size);
    }
    if (granted < size) noteSmallerReceiveBuffer(size, granted);
}

// ----- the stream -----

void LiveServerMediaSubsession::beginStream(uint32_t sessionId, void* streamToken, TaskFunc* livenessHandler,
                                            void* livenessData, uint16_t& /*rtpSeqNum*/,
                                            uint32_t& /*rtpTimestamp*/,
                                            RequestByteHandler* requestByteHandler,
                                            void* requestByteHandlerData) {
    auto* state = static_cast<RecordStreamState*>(streamToken);
    const ClientDestination* destination = destinationOf(sessionId);
    // The token is null when prepareStream had nothing to receive from. The sequence number and
    // timestamp arguments are left untouched in every case.
    if (state == nullptr || destination == nullptr) return;
    state->startReceiving(destination, sessionId, livenessHandler, livenessData, requestByteHandler,
                          requestByteHandlerData);
}

void LiveServerMediaSubsession::holdStream(uint32_t /*sessionId*/, void* streamToken) {
    if (streamToken != nullptr) static_cast<RecordStreamState*>(streamToken)->hold();
}

void LiveServerMediaSubsession::endStream(uint32_t sessionId, void*& streamToken) {
    std::unique_ptr<ClientDestination> destination;
    auto found = destinations_.find(sessionId);
    if (found != destinations_.end()) {
        // Moved out of the map instead of erased in place: lookups no longer find the session,
        // while detach below can still read the record, which is freed on return.
        destination = std::move(found->second);
        destinations_.erase(found);
    }
    auto* state = static_cast<RecordStreamState*>(streamToken);
    if (state == nullptr) return;
    // A TEARDOWN must not throw away the frames that already arrived behind a lost packet.
    if (state->rtpSource() != nullptr) state->rtpSource()->releaseHeldPackets();
    if (destination != nullptr) state->detach(*destination, sessionId);
    // Only the last release deletes the state and clears the caller's token; until then the token
    // stays set because other users still hold the state.
    if (state->releaseReference()) {
        delete state;
        streamToken = nullptr;
    }
}

void LiveServerMediaSubsession::streamEndpoints(void* streamToken, RTPSink*& rtpSink,
                                                RTCPInstance*& rtcpInstance) {
    // A published track is only received, so there is never an RTP sink to report.
    rtpSink = nullptr;
    auto* state = static_cast<RecordStreamState*>(streamToken);
    rtcpInstance = state == nullptr ? nullptr : state->rtcpInstance();
}

// ----- factories -----

RTPSource* LiveServerMediaSubsession::createTrackSource(Groupsock* rtpSocket, unsigned& estimateKbps) {
    const TrackCodecInfo& info = *trackInfo_;
    RTPSource* source = nullptr;
    switch (codecType()) {
        case CODEC_MPEG4_GENERIC:
            estimateKbps = kAudioEstimateKbps;
            // Both AAC packings share one codec number, so the flag tells them apart: LATM needs
            // the stream mux configuration, the generic form the mode and the bit lengths of its
            // header fields.
            if (info.isLatm) {
                source = MP4ALatmRTPSource::createNew(envir(), rtpSocket, info.payloadType,
                                                      info.timestampFrequency, info.streamMuxConfig);
                break;
            }
            source = MPEG4GenericRTPSource::createNew(
                envir(), rtpSocket, info.payloadType, info.timestampFrequency, "audio", info.mode.c_str(),
                info.sizeLength, info.indexLength, info.indexDeltaLength);
            break;
        case CODEC_H264:
            estimateKbps = kVideoEstimateKbps;
            source =
                H264VideoRTPSource::createNew(envir(), rtpSocket, info.payloadType, info.timestampFrequency);
            break;
        case CODEC_H265:
            estimateKbps = kVideoEstimateKbps;
            source = H265VideoRTPSource::createNew(envir(), rtpSocket, info.payloadType, info.donFields,
                                                   info.timestampFrequency);
            break;
        default:
            return nullptr;
    }
    if (source != nullptr) source->setPacketReorderingThresholdTime(kReorderingThresholdMicros);
    return source;
}

DummySink* LiveServerMediaSubsession::createTrackSink(uint32_t sessionId) {
    if (codecType() == CODEC_NONE) return nullptr;
    // The parameter sets are copied, because every session's sink hands them to the host on its
    // own and trackInfo_ must keep them for the next session.
    return DummySink::createNew(envir(), sessionId, codecType(), sessionCallback_, trackInfo_->parameterSets);
}

Groupsock* LiveServerMediaSubsession::createSocket(uint32_t address, uint16_t port) {
    return new Groupsock(envir(), address, port, kDefaultTTL);
}

RTCPInstance* LiveServerMediaSubsession::createRtcp(Groupsock* rtcpSocket, unsigned bandwidthKbps,
                                                    const char* cname, RTPSource* source) {
    return RTCPInstance::createNew(envir(), rtcpSocket, bandwidthKbps, cname, source);
}

}  // namespace Rtsp
