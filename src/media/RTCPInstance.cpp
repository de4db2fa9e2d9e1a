/*
 * Receives RTCP packets for one track and composes the outgoing ones. On readiness, bytes gather
 * in the Impl's input buffer until a packet is whole; the parser then reports to that same Impl,
 * which updates the source's statistics and runs the registered handlers. Reports, APP packets and
 * the BYE are all composed in one output buffer, so each must be written before the next is begun.
 * A report reads the source's statistics first and starts their new interval last.
 */
#include "media/RTCPInstance.hh"

#include <algorithm>
#include <cstring>

#include "core/TimeOfDay.hh"
#include "media/RTPReceptionStatsDB.hh"
#include "media/RtcpPacket.hh"

namespace {

constexpr unsigned kPacketBufferSize = 1500;
// Datagrams handled per readiness, so that a flood on one RTCP port cannot starve the other sockets.
constexpr unsigned kMaxPacketsPerReadiness = 16;

// sendReport puts all blocks into a single receiver report and never splits them, so a larger
// source table has to fail at compile time.
static_assert(RTPReceptionStatsDB::kMaxSources <= rtcp::kMaxCount, "one receiver report holds every sender");

rtcp::ReceptionFigures figuresOf(const RTPReceptionStats& stats) {
    rtcp::ReceptionFigures figures;
    figures.ssrc = stats.SSRC();
    figures.baseExtSeqNum = stats.baseExtSeqNumReceived();
    figures.lastResetExtSeqNum = stats.lastResetExtSeqNumReceived();
    figures.highestExtSeqNum = stats.highestExtSeqNumReceived();
    figures.totalPacketsReceived = stats.totalNumPacketsReceived();
    figures.packetsSinceLastReset = stats.numPacketsReceivedSinceLastReset();
    figures.jitter = stats.jitter();
    figures.hasReceivedSR = stats.hasReceivedSR();
    figures.lastSrNtpMsw = stats.lastReceivedSR_NTPmsw();
    figures.lastSrNtpLsw = stats.lastReceivedSR_NTPlsw();
    figures.lastSrArrival = stats.lastReceivedSR_time();
    return figures;
}

// One block for every sender that sent RTP packets in this interval (RFC 3550 section 6.4).
unsigned collectReportBlocks(RTPReceptionStatsDB& allStats, rtcp::ReportBlock* blocks) {
    // One clock reading serves all blocks, so their delays since the last sender report end at the
    // same instant.
    const TimeOfDay now = timeOfDay();
    unsigned count = 0;
    for (unsigned i = 0; i < allStats.size(); ++i) {
        const RTPReceptionStats* stats = allStats.at(i);
        // A sender known only from its sender report has a count of 0 and gets no block. Blocks
        // are packed from the front: if senders 0 and 2 of three were active, they fill blocks[0]
        // and blocks[1] and the result is 2. The array needs room for allStats.size() entries.
        if (stats == nullptr || stats->numPacketsReceivedSinceLastReset() == 0) continue;
        blocks[count++] = rtcp::computeReportBlock(figuresOf(*stats), now);
    }
    return count;
}

}  // namespace

struct RTCPInstance::Impl : public rtcp::PacketHandler {
    Impl(RTPSource* rtpSource, const char* cnameText)
        : source(rtpSource),
          ssrc(rtpSource->SSRC()),
          cnameLength(
              cnameText != nullptr ? std::min(std::strlen(cnameText), size_t(rtcp::kMaxSdesTextLength)) : 0) {
        if (cnameLength > 0) std::memcpy(cname, cnameText, cnameLength);
    }

    void onSenderReport(uint32_t senderSsrc, const rtcp::SenderInfo& info,
                        const rtcp::ReportBlockList&) override {
        // A sender report may precede the sender's first RTP packet, so the entry is created here
        // if needed. Null means the table is full: the report is then not recorded, but the
        // handler still runs.
        RTPReceptionStats* stats = source->receptionStatsDB().lookupOrAdd(senderSsrc);
        if (stats != nullptr) stats->noteIncomingSR(info.ntpMsw, info.ntpLsw, info.rtpTimestamp);
        if (srHandler != nullptr) srHandler(srHandlerData);
    }

    void onApp(uint8_t subtype, uint32_t, uint32_t name, const uint8_t* data, unsigned dataSize) override {
        if (appHandler != nullptr) appHandler(appHandlerData, subtype, name, data, dataSize);
    }

    RTPSource* source;
    // Kept apart from the source so that the BYE never needs it.
    uint32_t ssrc;
    // A CNAME of the full length leaves no terminating zero, so cnameLength must always go with
    // it.
    char cname[rtcp::kMaxSdesTextLength] = {};
    size_t cnameLength;

    TaskFunc* srHandler = nullptr;
    void* srHandlerData = nullptr;
    RTCPAppHandlerFunc* appHandler = nullptr;
    void* appHandlerData = nullptr;

    unsigned char inBuffer[kPacketBufferSize];
    // Bytes of an interleaved frame that arrived in parts, and whether the frame being read is too
    // long for the buffer and is being dropped.
    unsigned inFill = 0;
    bool droppingFrame = false;
    unsigned char outBuffer[kPacketBufferSize];
};

RTCPInstance* RTCPInstance::createNew(UsageEnvironment& env, Groupsock* rtcpSocket, unsigned,
                                      const char* cname, RTPSource* source) {
    if (rtcpSocket == nullptr || source == nullptr) {
        env.setResultMsg("RTCPInstance needs an RTCP socket and an RTP source");
        return nullptr;
    }
    return new RTCPInstance(env, rtcpSocket, cname, source);
}

RTCPInstance::RTCPInstance(UsageEnvironment& env, Groupsock* rtcpSocket, const char* cname, RTPSource* source)
    : Medium(env), rtcpInterface_(this, rtcpSocket), impl_(std::make_unique<Impl>(source, cname)) {
    // Reading starts only once impl_ exists, because the handler works on its buffers.
    rtcpInterface_.startReading(incomingPacketHandler);
}

RTCPInstance::~RTCPInstance() {
    sendBye();
    rtcpInterface_.stopReading();
}

void RTCPInstance::setSRHandler(TaskFunc* handler, void* clientData) {
    impl_->srHandler = handler;
    impl_->srHandlerData = clientData;
}

void RTCPInstance::setAppHandler(RTCPAppHandlerFunc* handler, void* clientData) {
    impl_->appHandler = handler;
    impl_->appHandlerData = clientData;
}

void RTCPInstance::incomingPacketHandler(void* instance, int) {
    // The pointer is taken as a Medium first, so it must have been registered as one; the second
    // cast then steps down to this class.
    RTCPInstance* self = static_cast<RTCPInstance*>(static_cast<Medium*>(instance));
    for (unsigned i = 0; i < kMaxPacketsPerReadiness; ++i) {
        if (!self->readOnePacket()) return;
    }
}

// Reads append at inFill, which lets a frame arrive in parts. A 100-byte frame coming as 60 and 40
// bytes leaves inFill at 60 and answers false; the next call reads behind those 60 and parses all
// 100.
bool RTCPInstance::readOnePacket() {
    Impl& in = *impl_;
    unsigned bytesRead = 0;
    SocketAddress fromAddress;
    int tcpSocketNum = -1;
    uint8_t channel = 0;
    bool incomplete = false;
    if (!rtcpInterface_.readPacket(in.inBuffer + in.inFill, kPacketBufferSize - in.inFill, bytesRead,
                                   fromAddress, tcpSocketNum, channel, incomplete)) {
        // Forgets any partial frame, so that later bytes are not joined to stale ones.
        in.inFill = 0;
        in.droppingFrame = false;
        return false;
    }
    if (incomplete) {
        // The rest of the frame comes with a later readiness; a frame longer than the buffer is
        // dropped whole rather than parsed cut.
        in.inFill += bytesRead;
        // A full buffer with more to come would leave the next read no room. Filling restarts at
        // the front, and the flag stays set until the frame's last part has been read.
        if (in.inFill == kPacketBufferSize) {
            in.inFill = 0;
            in.droppingFrame = true;
        }
        return false;
    }
    const unsigned packetSize = in.inFill + bytesRead;
    in.inFill = 0;
    // The last part of an overlong frame only clears the flag; its bytes are not parsed.
    if (in.droppingFrame) {
        in.droppingFrame = false;
    } else if (packetSize > 0) {
        rtcp::parseCompound(in.inBuffer, packetSize, in);
    } else {
        return false;
    }
    // The interleaved reader calls once for each frame; another read now would go to the UDP
    // socket, which an interleaved track has closed.
    return tcpSocketNum < 0;
}

void RTCPInstance::sendReport() {
    RTPSource& source = *impl_->source;
    const bool withReceptionReports = source.enableRTCPReports();
    // Sized for the whole source table, so collectReportBlocks cannot run past it.
    rtcp::ReportBlock blocks[RTPReceptionStatsDB::kMaxSources];
    const unsigned blockCount =
        withReceptionReports ? collectReportBlocks(source.receptionStatsDB(), blocks) : 0;

    rtcp::PacketWriter writer(impl_->outBuffer, kPacketBufferSize);
    // With reports disabled this still writes a receiver report with no blocks, since a compound
    // packet must begin with a report.
    writer.addReceiverReport(impl_->ssrc, blocks, blockCount);
    writer.addSdesCname(impl_->ssrc, impl_->cname, impl_->cnameLength);
    send(impl_->outBuffer, writer.failed() ? 0 : writer.size());
    // Must follow the collection: it zeroes the packet counts that select the senders and moves
    // the start of the interval.
    if (withReceptionReports) source.receptionStatsDB().reset();
}

void RTCPInstance::sendAppPacket(uint8_t subtype, const char* name, const uint8_t* appDependentData,
                                 unsigned appDependentDataSize) {
    // Null data counts as empty, whatever size was passed.
    if (appDependentData == nullptr) appDependentDataSize = 0;
    rtcp::PacketWriter writer(impl_->outBuffer, kPacketBufferSize);
    if (!writer.addApp(subtype, impl_->ssrc, rtcp::appName(name), appDependentData, appDependentDataSize)) {
        envir().setResultMsg("RTCP APP packet too large for one datagram");
        return;
    }
    send(impl_->outBuffer, writer.size());
}

// The empty report and the CNAME come first because RFC 3550 does not let a BYE travel alone.
void RTCPInstance::sendBye() {
    rtcp::PacketWriter writer(impl_->outBuffer, kPacketBufferSize);
    writer.addReceiverReport(impl_->ssrc, nullptr, 0);
    writer.addSdesCname(impl_->ssrc, impl_->cname, impl_->cnameLength);
    writer.addBye(impl_->ssrc);
    send(impl_->outBuffer, writer.failed() ? 0 : writer.size());
}

// Size 0 is how the callers pass on a failed composition; nothing is written then.
void RTCPInstance::send(const unsigned char* bytes, size_t size) {
    // A failed or queued write has been reported by the socket layer; RTCP does not retry.
    if (size > 0) rtcpInterface_.writePacket(bytes, unsigned(size));
}
