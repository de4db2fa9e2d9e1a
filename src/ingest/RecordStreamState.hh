// Every receiving object of one (RTSP session, track) pair: the server sockets, the depacketizer (or
// the raw datagram source), the frame sink and, once the stream has started, its RTCP instance. The
// track's subsession makes it at SETUP and hands it to the session as the stream token.
#pragma once

#include <cstdint>

#include "core/TaskScheduler.hh"
#include "transport/SocketDescriptor.hh"

class BasicUDPSource;
class Groupsock;
class RTCPInstance;
class RTPSource;

namespace Rtsp {

class DummySink;
class LiveServerMediaSubsession;
struct ClientDestination;

class RecordStreamState {
public:
    // The parts made at SETUP. Ports in network byte order; publisherAddress (network order) is the
    // only sender whose datagrams the track's sockets accept, 0 for any.
    struct Receivers {
        uint16_t serverRtpPort = 0;
        uint16_t serverRtcpPort = 0;
        RTPSource* rtpSource = nullptr;
        BasicUDPSource* datagramSource = nullptr;
        DummySink* sink = nullptr;
        Groupsock* rtpSocket = nullptr;
        Groupsock* rtcpSocket = nullptr;
        unsigned bandwidthKbps = 0;
        uint32_t publisherAddress = 0;
    };

    // Takes ownership of every receiver.
    RecordStreamState(LiveServerMediaSubsession& subsession, const Receivers& receivers);
    virtual ~RecordStreamState();
    RecordStreamState(const RecordStreamState&) = delete;
    RecordStreamState& operator=(const RecordStreamState&) = delete;

    // Starts or resumes receiving from destination: the RTCP instance on the first start, the
    // publisher's transport hooked up, the sink pulling frames. livenessHandler(livenessData) runs
    // for every sender report; requestByteHandler gets the RTSP bytes of an interleaved connection.
    void startReceiving(const ClientDestination* destination, uint32_t sessionId, TaskFunc* livenessHandler,
                        void* livenessData, RequestByteHandler* requestByteHandler,
                        void* requestByteHandlerData);
    // Stops pulling frames until the next start.
    void hold();
    // Unhooks the publisher's transport of this session.
    void detach(const ClientDestination& destination, uint32_t sessionId);
    // Counts one user off; true when none is left and the state is to be destroyed.
    bool releaseReference();
    // Closes every receiver (the RTCP instance says BYE); the state stays, empty.
    void releaseReceivers();

    // The RTCP instance's handler for each sender report of the publisher (streamState: this).
    static void onSenderReport(void* streamState);
    // The sink's handler for the end of its source (streamState: this).
    static void onSourceClosed(void* streamState);

    uint16_t serverRtpPort() const { return serverRtpPort_; }
    uint16_t serverRtcpPort() const { return serverRtcpPort_; }
    RTPSource* rtpSource() const { return rtpSource_; }
    BasicUDPSource* datagramSource() const { return datagramSource_; }
    RTCPInstance* rtcpInstance() const { return rtcpInstance_; }
    DummySink* sink() const { return sink_; }
    Groupsock* rtpSocket() const { return rtpSocket_; }
    Groupsock* rtcpSocket() const { return rtcpSocket_; }
    unsigned bandwidthKbps() const { return bandwidthKbps_; }
    bool isReceiving() const { return isReceiving_; }

private:
    void createRtcpInstance();
    void hookTcp(const ClientDestination& destination, RequestByteHandler* requestByteHandler,
                 void* requestByteHandlerData);
    void hookUdp(const ClientDestination& destination, uint32_t sessionId);
    void startSink();
    // Logs the track's losses when they grew since the last report: packets lost on the way, and
    // those the system dropped at the receive socket.
    void reportLosses();

    LiveServerMediaSubsession& subsession_;
    unsigned referenceCount_ = 1;  // never raised: a stream state is never shared
    uint16_t serverRtpPort_;
    uint16_t serverRtcpPort_;
    RTPSource* rtpSource_;
    BasicUDPSource* datagramSource_;
    RTCPInstance* rtcpInstance_ = nullptr;
    DummySink* sink_;
    Groupsock* rtpSocket_;
    Groupsock* rtcpSocket_;
    unsigned bandwidthKbps_;
    uint32_t publisherAddress_;
    bool isReceiving_ = false;
    TaskFunc* livenessHandler_ = nullptr;
    void* livenessData_ = nullptr;
    uint32_t sessionId_ = 0;
    uint64_t reportedLost_ = 0;
    uint32_t reportedDrops_ = 0;
};

}  // namespace Rtsp
