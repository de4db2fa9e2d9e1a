/*
 * Runs the receiving side of one track, from hooking up the publisher's transport to feeding the
 * sink. startReceiving makes the RTCP instance if needed, hooks TCP or UDP and then starts the
 * sink; hold pauses the sink until a later startReceiving. Sender reports come back through
 * onSenderReport, which answers them, logs grown losses and runs the liveness handler. The end of
 * the source and the destructor both lead to releaseReceivers, which nulls what it closes, so the
 * later of the two finds nothing left to free.
 */
#include "ingest/RecordStreamState.hh"

#include <algorithm>
#include <cstdio>

#include "korvid/ingest.h"

#include "ingest/DummySink.hh"
#include "ingest/LiveServerMediaSubsession.hh"
#include "media/BasicUDPSource.hh"
#include "media/RTCPInstance.hh"
#include "media/RTPSource.hh"
#include "net/Groupsock.hh"

namespace Rtsp {

RecordStreamState::RecordStreamState(LiveServerMediaSubsession& subsession, const Receivers& receivers)
    : subsession_(subsession),
      serverRtpPort_(receivers.serverRtpPort),
      serverRtcpPort_(receivers.serverRtcpPort),
      rtpSource_(receivers.rtpSource),
      datagramSource_(receivers.datagramSource),
      sink_(receivers.sink),
      rtpSocket_(receivers.rtpSocket),
      rtcpSocket_(receivers.rtcpSocket),
      bandwidthKbps_(receivers.bandwidthKbps),
      publisherAddress_(receivers.publisherAddress) {}

RecordStreamState::~RecordStreamState() {
    releaseReceivers();
}

// Serves a first start and a resume alike: an existing RTCP instance and a running sink are left
// as they are, while the session id, liveness handler and transport hook are set again. A null
// destination changes nothing.
void RecordStreamState::startReceiving(const ClientDestination* destination, uint32_t sessionId,
                                       TaskFunc* livenessHandler, void* livenessData,
                                       RequestByteHandler* requestByteHandler, void* requestByteHandlerData) {
    if (destination == nullptr) return;
    sessionId_ = sessionId;
    // Must come before the hooks below, which move the instance's interface to TCP and set its
    // sender report handler. A raw datagram track has no RTP source and so gets no RTCP.
    if (rtcpInstance_ == nullptr && rtpSource_ != nullptr) createRtcpInstance();
    livenessHandler_ = livenessHandler;
    livenessData_ = livenessData;
    if (destination->isTcp) {
        hookTcp(*destination, requestByteHandler, requestByteHandlerData);
    } else {
        hookUdp(*destination, sessionId);
    }
    // After releaseReceivers there is neither sink nor source, so a late call starts nothing.
    if (!isReceiving_ && sink_ != nullptr && (rtpSource_ != nullptr || datagramSource_ != nullptr))
        startSink();
}

void RecordStreamState::createRtcpInstance() {
    // Receiver reports go out only in answer to the publisher's sender reports (onSenderReport).
    rtpSource_->enableRTCPReports() = false;
    rtcpInstance_ = subsession_.createRtcp(rtcpSocket_, bandwidthKbps_, subsession_.cname(), rtpSource_);
    // The hooks skip a null instance, so the track can receive without RTCP; the next
    // startReceiving tries again.
    if (rtcpInstance_ == nullptr) return;
    rtcpInstance_->setAppHandler(subsession_.appHandler_, subsession_.appHandlerData_);
    rtcpInstance_->rtcpInterface().setAcceptedSourceAddress(publisherAddress_);
}

// RTP and RTCP share the one connection and are told apart by channel number. The request byte
// handler is registered for the socket, not for a channel, so it is set once.
void RecordStreamState::hookTcp(const ClientDestination& destination, RequestByteHandler* requestByteHandler,
                                void* requestByteHandlerData) {
    if (rtpSource_ != nullptr) {
        rtpSource_->rtpInterface().moveToTcp(destination.tcpSocket, destination.rtpChannel);
        RTPInterface::setRequestByteHandler(subsession_.envir(), destination.tcpSocket, requestByteHandler,
                                            requestByteHandlerData);
    }
    if (rtcpInstance_ != nullptr) {
        rtcpInstance_->rtcpInterface().moveToTcp(destination.tcpSocket, destination.rtcpChannel);
        rtcpInstance_->setSRHandler(onSenderReport, this);
    }
}

void RecordStreamState::hookUdp(const ClientDestination& destination, uint32_t sessionId) {
    if (rtpSocket_ != nullptr)
        rtpSocket_->addDestination(destination.address, destination.clientRtpPort, sessionId);
    // With one socket for both and equal client ports, the destination added above already covers
    // RTCP. With one socket but client ports 5000 and 5001, the second destination is still
    // needed.
    const bool sameEndpoint =
        rtcpSocket_ == rtpSocket_ && destination.clientRtcpPort == destination.clientRtpPort;
    if (rtcpSocket_ != nullptr && !sameEndpoint) {
        rtcpSocket_->addDestination(destination.address, destination.clientRtcpPort, sessionId);
    }
    if (rtcpInstance_ != nullptr) rtcpInstance_->setSRHandler(onSenderReport, this);
}

void RecordStreamState::startSink() {
    // The RTP source wins when there is one; the cast gives both arms of the conditional a common
    // type.
    FramedSource* source = rtpSource_ != nullptr ? static_cast<FramedSource*>(rtpSource_) : datagramSource_;
    sink_->startPlaying(*source, onSourceClosed, this);
    isReceiving_ = true;
}

void RecordStreamState::hold() {
    if (sink_ != nullptr) sink_->stopPlaying();
    // Lets the next startReceiving start the sink again. Sockets, sources and the sender report
    // handler stay in place meanwhile.
    isReceiving_ = false;
}

void RecordStreamState::detach(const ClientDestination& destination, uint32_t sessionId) {
    if (destination.isTcp) {
        if (rtpSource_ != nullptr) {
            rtpSource_->rtpInterface().removeTcpOutput(destination.tcpSocket, destination.rtpChannel);
        }
        if (rtcpInstance_ != nullptr) {
            rtcpInstance_->rtcpInterface().removeTcpOutput(destination.tcpSocket, destination.rtcpChannel);
        }
    } else {
        if (rtpSocket_ != nullptr) rtpSocket_->removeDestinations(sessionId);
        // A socket shared with RTP has already dropped this session's destinations.
        if (rtcpSocket_ != nullptr && rtcpSocket_ != rtpSocket_) rtcpSocket_->removeDestinations(sessionId);
    }
    // Sender reports no longer trigger a reply or the liveness handler until hookTcp or hookUdp
    // sets this again.
    if (rtcpInstance_ != nullptr) rtcpInstance_->setSRHandler(nullptr, nullptr);
}

bool RecordStreamState::releaseReference() {
    // The guard keeps a surplus call from wrapping the unsigned count: at 0 it stays 0 and the
    // answer is still true.
    if (referenceCount_ > 0) --referenceCount_;
    return referenceCount_ == 0;
}

void RecordStreamState::releaseReceivers() {
    // Users are closed before what they use: RTCP was created on the RTP source, the sink pulls
    // from a source, and the sockets go last.
    Medium::close(rtcpInstance_);
    Medium::close(sink_);
    Medium::close(rtpSource_);
    Medium::close(datagramSource_);
    // Both pointers may name the same Groupsock, which must be deleted only once.
    if (rtcpSocket_ != rtpSocket_) delete rtcpSocket_;
    delete rtpSocket_;
    rtcpInstance_ = nullptr;
    sink_ = nullptr;
    rtpSource_ = nullptr;
    datagramSource_ = nullptr;
    rtpSocket_ = nullptr;
    rtcpSocket_ = nullptr;
    isReceiving_ = false;
    livenessHandler_ = nullptr;
    livenessData_ = nullptr;
}

void RecordStreamState::onSenderReport(void* streamState) {
    auto* self = static_cast<RecordStreamState*>(streamState);
    if (self->rtcpInstance_ != nullptr) {
        // One receiver report per sender report, and none on any schedule of the instance's own.
        bool& reportsEnabled = self->rtpSource_->enableRTCPReports();
        // The reference reaches the source's own flag, which createRtcpInstance left false, so it
        // is true just for this one sendReport.
        reportsEnabled = true;
        self->rtcpInstance_->sendReport();
        reportsEnabled = false;
        self->reportLosses();
    }
    // A handler registered with null data is not called.
    if (self->livenessHandler_ != nullptr && self->livenessData_ != nullptr) {
        self->livenessHandler_(self->livenessData_);
    }
}

void RecordStreamState::reportLosses() {
    const uint64_t lost = rtpSource_->receptionStatsDB().totalPacketsLost();
    const uint32_t drops = rtpSource_->rtpInterface().socketDrops();
    // Both counts are running totals, so a message is due only when one of them passes its last
    // reported value.
    if (lost <= reportedLost_ && drops <= reportedDrops_) return;
    // Keeps the higher value if one total fell while the other grew. With 12 lost and 5 dropped,
    // the message shows 7 on the way; with 3 lost and 5 dropped it shows 0 instead of wrapping.
    reportedLost_ = std::max(reportedLost_, lost);
    reportedDrops_ = std::max(reportedDrops_, drops);
    // Packets that the socket dropped show as lost too: the rest was lost before they reached us.
    const uint64_t onTheWay = reportedLost_ > reportedDrops_ ? reportedLost_ - reportedDrops_ : 0;
    char text[128];
    std::snprintf(text, sizeof text,
                  "session %08X %s: %llu packets lost on the way, %u dropped at the socket",
                  unsigned(sessionId_), subsession_.codecType() == CODEC_MPEG4_GENERIC ? "audio" : "video",
                  static_cast<unsigned long long>(onTheWay), unsigned(reportedDrops_));
    subsession_.envir().setResultMsg(text);
}

void RecordStreamState::onSourceClosed(void* streamState) {
    static_cast<RecordStreamState*>(streamState)->releaseReceivers();
}

}  // namespace Rtsp
