// A client's use of one stream on the RTSP server: SETUP of its tracks and the methods within the
// session.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "media/ServerMediaSubsession.hh"
#include "rtsp/GenericMediaServerClientSession.hh"
#include "rtsp/RTSPServer.hh"

struct TransportParameters;

// A client's use of one stream: a stream-state entry per track (its subsession, the TCP socket when
// interleaved, the subsession's stream token), and the in-session methods.
class RTSPServer::RTSPClientSession : public GenericMediaServer::ClientSession {
public:
    ~RTSPClientSession() override;

    virtual void handleSetup(RTSPClientConnection& connection, const char* urlPreSuffix,
                             const char* urlSuffix, std::string_view request);
    virtual void handleWithinSession(RTSPClientConnection& connection, const char* method,
                                     const char* urlPreSuffix, const char* urlSuffix,
                                     std::string_view request);

    // SETUP asked for the stream to start at once (a Range or "x-playNow:" header).
    bool startAtOnce() const { return startAtOnce_; }

    // Takes over count sockets promised in the process's descriptor budget for this session's
    // tracks, so that its SETUPs find them. Released as the SETUPs open them, the rest when the
    // session ends.
    void holdPromisedSockets(unsigned count) { promisedSockets_ += count; }

protected:
    struct StreamState {
        ServerMediaSubsession* subsession = nullptr;
        int tcpSocket = -1;  // the RTSP connection's socket when interleaved
        void* streamToken = nullptr;
        bool refused = false;  // its last SETUP found no sockets: the session must not stream
    };

    RTSPClientSession(RTSPServer& server, uint32_t sessionId);

    // track: one track, or null for all of them.
    virtual void handleTeardown(RTSPClientConnection& connection, ServerMediaSubsession* track);
    virtual void handlePlay(RTSPClientConnection& connection, ServerMediaSubsession* track,
                            std::string_view request);
    // Nothing here: the ingest server records.
    virtual void handleRecord(RTSPClientConnection& connection, ServerMediaSubsession* track,
                              std::string_view request);
    virtual void handlePause(RTSPClientConnection& connection, ServerMediaSubsession* track);
    virtual void handleGetParameter(RTSPClientConnection& connection, ServerMediaSubsession* track,
                                    std::string_view request);
    virtual void handleSetParameter(RTSPClientConnection& connection, ServerMediaSubsession* track,
                                    std::string_view request);

    bool hasTrack() const;
    bool hasRefusedTrack() const;
    static bool matches(const StreamState& state, const ServerMediaSubsession* track) {
        return state.subsession != nullptr && (track == nullptr || state.subsession == track);
    }
    void removeInterleavedRegistration(unsigned trackIndex);

    RTSPServer& rtspServer_;
    bool isMulticast_ = false;
    bool startAtOnce_ = false;
    uint8_t nextChannelId_ = 0;
    bool streamStatesMade_ = false;
    std::vector<StreamState> streamStates_;

private:
    friend class RTSPServer;

    // Binds the found track to the transport that the request's Transport header asks for.
    void negotiateTransport(RTSPClientConnection& connection, unsigned trackIndex, std::string_view request);
    // Interleaved channel ids where the client named none, or where a tunnel leaves no other road.
    void assignChannels(RTSPClientConnection& connection, TransportParameters& transport);
    // The SETUP answer in the form of the transport's mode; ports in host order.
    void replyTransport(RTSPClientConnection& connection, const TransportParameters& transport,
                        uint32_t destinationAddress, uint16_t serverRTPPort, uint16_t serverRTCPPort);
    // The connection that carried the track over interleaved TCP has gone.
    void stopInterleavedTrack(unsigned trackIndex);
    // Answers 503 to a SETUP of the track that found no sockets, and marks the track.
    void refuseSetup(RTSPClientConnection& connection, unsigned trackIndex);
    // Takes the sockets of one track from the promise, or from the budget when none is left: false
    // when neither has them.
    bool takeTrackSockets(bool& fromPromise);

    unsigned promisedSockets_ = 0;
};
