// The ingest server: an RTSP server whose connections take ANNOUNCE and MEASURE_BANDWIDTH, whose
// sessions RECORD and measure the publisher's clock offset with RTCP APP pings, and which reports to
// the host side through a session callback. Every first lookup of a stream name yields a fresh,
// empty stream.
#pragma once

#include <cstdint>
#include <vector>

#include "ingest/ClockPingSchedule.hh"
#include "ingest/ServerSessionCallback.hh"
#include "net/RefusalLog.hh"
#include "rtsp/RTSPClientConnection.hh"
#include "rtsp/RTSPClientSession.hh"

namespace Rtsp {

class LiveServerMediaSubsession;
class MeasureBandwidthServer;

class CustomRTSPServer : public RTSPServer {
public:
    class CustomRTSPClientConnection;
    class CustomRTSPClientSession;

    // port: host byte order (0: any free port, read back). callback: borrowed, may be null. Null, with
    // the environment's result message logged, when the listening socket could not be set up.
    // reclamationSeconds and budget are for tests only; the system always uses 40 and the process's
    // budget (null).
    static CustomRTSPServer* createNew(UsageEnvironment& env, uint16_t port, ServerSessionCallback* callback,
                                       unsigned reclamationSeconds = 40, DescriptorBudget* budget = nullptr);

    // Found and not a first lookup: the stream. Otherwise any stream of that name leaves the table (it
    // lives on while sessions hold it) and a fresh empty one takes its place.
    ServerMediaSession* lookupStream(const char* streamName, bool isFirstLookupInSession) override;

    ServerSessionCallback* sessionCallback() const { return sessionCallback_; }
    // Made by the first MEASURE_BANDWIDTH; null before.
    MeasureBandwidthServer* measureServer() const { return measureServer_; }

protected:
    CustomRTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port,
                     ServerSessionCallback* callback, unsigned reclamationSeconds, DescriptorBudget& budget);
    ~CustomRTSPServer() override;

    ClientConnection* createConnection(int clientSocket, const SocketAddress& clientAddress) override;
    ClientSession* createClientSession(uint32_t sessionId) override;

private:
    // The measure server on the first port from this server's own that takes it; null when none does.
    MeasureBandwidthServer* startMeasureServer();
    // The descriptor limit in force and how many publishers fit under it.
    void logDescriptorBudget();

    ServerSessionCallback* sessionCallback_;
    MeasureBandwidthServer* measureServer_ = nullptr;
    RefusalLog publisherRefusals_{"new publishers"};
};

class CustomRTSPServer::CustomRTSPClientConnection : public RTSPServer::RTSPClientConnection {
public:
    ~CustomRTSPClientConnection() override = default;

protected:
    friend class CustomRTSPServer;
    CustomRTSPClientConnection(CustomRTSPServer& server, int clientSocket, const SocketAddress& clientAddress,
                               ServerSessionCallback* callback);

    // The first two media descriptions of the SDP become the tracks of a fresh stream of that name,
    // held by a new session; anything but two supported tracks is "400 SDP Invalid".
    void handleAnnounce(const char* urlPreSuffix, const char* urlSuffix, const char* sdp) override;
    // Answers where to measure: "MeasureAddress: ADDRESS:PORT", the one measure server of the server.
    void handleMeasureBandwidth() override;

    ServerSessionCallback* sessionCallback_;
    CustomRTSPServer& ownerServer_;

private:
    // A track for each of the first two media descriptions, up to the first that makes none; empty
    // when the text is not SDP.
    std::vector<LiveServerMediaSubsession*> announcedTracks(const char* sdp);
};

class CustomRTSPServer::CustomRTSPClientSession : public RTSPServer::RTSPClientSession {
public:
    // Reports the end to the callback, then tears the session down.
    ~CustomRTSPClientSession() override;

protected:
    friend class CustomRTSPServer;
    CustomRTSPClientSession(CustomRTSPServer& server, uint32_t sessionId, ServerSessionCallback* callback);

    // Starts the tracks (all, or the one named) and the clock pings on the first of them.
    void handleRecord(RTSPClientConnection& connection, ServerMediaSubsession* track,
                      std::string_view request) override;

    ServerSessionCallback* sessionCallback_;

private:
    static constexpr int kNoTrack = -1;

    // The clock ping: an RTCP APP packet (subtype 1) carrying the ping's sequence, little-endian.
    static void sendClockPing(void* session);
    void sendNextClockPing();
    RTSPClientConnection& carrierOf(const StreamState& state, RTSPClientConnection& recordConnection) const;
    // An RTCP APP packet from the publisher; an echo of the latest ping gives the offset.
    static void onClockEcho(void* session, uint8_t subtype, uint32_t nameBytes, const uint8_t* data,
                            unsigned dataSize);
    void handleClockEcho(uint8_t subtype, const uint8_t* data, unsigned dataSize);
    // The time of day on the loop's clock, in microseconds.
    int64_t nowMicros() const;

    TaskToken pingTask_ = nullptr;
    ClockPingSchedule pingSchedule_;
    uint8_t pingPayload_[4] = {};
    int pingTrack_ = kNoTrack;  // index of the stream-state entry that carries the pings
};

}  // namespace Rtsp
