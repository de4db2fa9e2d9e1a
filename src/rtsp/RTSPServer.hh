// The RTSP 1.0 server: request collection and dispatch on each client connection, RTSP-over-HTTP
// tunnelling, and client sessions with their tracks, liveness and teardown. No authentication: every
// client is served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/ServerMediaSubsession.hh"
#include "rtsp/GenericMediaServer.hh"

struct RTSPRequestFields;
struct HTTPRequestFields;
struct TransportParameters;

class RTSPServer : public GenericMediaServer {
public:
    class RTSPClientConnection;
    class RTSPClientSession;

    bool isRTSPServer() const override { return true; }

    // "rtsp://%s:%hu/" (or "rtsp://%s/" on port 554) with the address clients should use: a physical
    // adapter's, else the local address of clientSocket, else (clientSocket -1) this host's own.
    std::string rtspURLPrefix(int clientSocket = -1) const;
    // The prefix followed by the stream name.
    std::string rtspURL(const ServerMediaSession& stream, int clientSocket = -1) const;

    // The connection whose output socket is socket, which carries the tracks interleaved on it; null
    // when none.
    RTSPClientConnection* connectionCarrying(int socket) const;
    // The Public list of OPTIONS and the Allow list of refusals.
    virtual const char* allowedCommandNames() const;
    // REGISTER and DEREGISTER are refused: false, with no response text.
    virtual bool acceptsRegister(const char* command, const char* proxyURLSuffix, std::string& responseText);
    virtual void implementRegister(const char* command, const char* url, const char* urlSuffix, int socket,
                                   bool deliverViaTCP, const char* proxyURLSuffix);

protected:
    RTSPServer(UsageEnvironment& env, int listeningSocket, uint16_t port, unsigned reclamationSeconds,
               DescriptorBudget& budget);
    ~RTSPServer() override;

    // Interleaved (RTP over the RTSP connection) streams by TCP socket, newest first per socket.
    void addInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex);
    void removeInterleavedStream(int socket, uint32_t sessionId, unsigned trackIndex);
    // Ends every track carried on socket; a session left without tracks is deleted.
    void stopInterleavedStreamsOn(int socket);

private:
    struct InterleavedStream {
        uint32_t sessionId;
        unsigned trackIndex;
    };

    RTSPClientSession* lookupRTSPSession(std::string_view sessionIdText) const;

    // Connections that sent an RTSP-over-HTTP GET, waiting for the POST with the same cookie.
    std::unordered_map<std::string, RTSPClientConnection*> tunnelsByCookie_;
    std::unordered_map<int, std::vector<InterleavedStream>> interleavedStreams_;
};

// One client TCP connection (or two joined by HTTP tunnelling): collects each request in its buffer,
// finds its end, parses and dispatches it, and sends the one response its handler wrote.
class RTSPServer::RTSPClientConnection : public GenericMediaServer::ClientConnection {
public:
    static constexpr unsigned kResponseBufferSize = 20000;

    ~RTSPClientConnection() override;

    // The handler for the bytes an interleaved-data reader finds outside its frames (connection: this
    // connection). 0xFF: the reader failed and the connection closes; 0xFE: the socket is handed back
    // and read here again; any other byte continues the current request.
    static void handleRequestByte(void* connection, uint8_t requestByte);

    int outputSocket() const { return outputSocket_; }
    // Input and output travel on different sockets (an RTSP-over-HTTP tunnel).
    bool isTunnelled() const { return inputSocket_ != outputSocket_; }
    // The CSeq of the request being handled; valid only while it is handled.
    const char* currentCSeq() const { return currentCSeq_; }

    // Writes the one response of the current request (cut at kResponseBufferSize - 1 characters).
    void formatResponse(const char* format, ...);
    // A status line, CSeq and Date only ("RTSP/1.0 <status>...").
    void replyPlainStatus(const char* status);

    virtual void replyBadRequest();
    virtual void replySdpInvalid();
    virtual void replyNotSupported();
    virtual void replyStreamNotFound();
    virtual void replySessionNotFound();
    virtual void replyUnsupportedTransport();
    // The server has no descriptors to spare for the request.
    void replyServiceUnavailable();
    virtual void replyHttpNotSupported();
    virtual void replyHttpNotFound();

protected:
    RTSPClientConnection(RTSPServer& server, int clientSocket, const SocketAddress& clientAddress);

    void onRequestBytes(int newBytes) override;

    virtual void handleOptions();
    virtual void handleServerGetParameter(std::string_view request);
    virtual void handleServerSetParameter(std::string_view request);
    virtual void handleDescribe(const char* urlPreSuffix, const char* urlSuffix, std::string_view request);
    // sdp: the request body, NUL-terminated. Nothing here: the ingest server publishes streams.
    virtual void handleAnnounce(const char* urlPreSuffix, const char* urlSuffix, const char* sdp);
    // Nothing here: the ingest server measures bandwidth.
    virtual void handleMeasureBandwidth();
    virtual void handleRegister(const char* command, const char* url, const char* urlSuffix,
                                std::string_view request, bool reuseConnection, bool deliverViaTCP,
                                const char* proxyURLSuffix);

    virtual bool parseHttpRequest(std::string_view headerBlock, HTTPRequestFields& fields);
    virtual void handleHttpOptions();
    virtual void handleTunnelGet(const char* sessionCookie);
    // extraBytes: what followed the POST's header block.
    virtual void handleTunnelPost(const char* sessionCookie, const unsigned char* extraBytes,
                                  unsigned extraCount);
    virtual void handleHttpStreamingGet(const char* urlSuffix, std::string_view request);

    RTSPServer& rtspServer_;
    int outputSocket_;
    bool active_ = true;  // cleared to make the connection delete itself
    char responseBuffer_[kResponseBufferSize];

private:
    friend class RTSPServer;

    void resetRequestState();
    void processRequestBytes(int newBytes);
    // Strips blanks and Base64-decodes the tunnelled bytes just read, in place; answers the new end of
    // the buffered bytes.
    unsigned decodeTunnelledBytes(unsigned newBytes);
    // Scans the bytes up to end for the CR LF CR LF that ends the header block.
    bool findEndOfHeaders(unsigned end);
    // Handles the request whose header block is complete; false while its body is still incomplete.
    // requestSize: header block and body.
    bool handleCompleteRequest(size_t& requestSize);
    void dispatchRTSPRequest(const RTSPRequestFields& fields, size_t headerSize, std::string_view request,
                             RTSPClientSession*& sessionToPlay);
    void handleRegisterRequest(const RTSPRequestFields& fields, std::string_view request);
    void dispatchHTTPRequest(size_t headerSize, std::string_view request);
    void sendResponse();
    // Stops the interleaved streams of this connection and closes its sockets.
    void closeSockets();
    // This tunnel's GET side takes the POST side's socket as its input, with what followed the POST.
    void acceptTunnelInput(int socket, const unsigned char* extraBytes, unsigned extraCount);
    void forgetSessionCookie();

    int lastCRLF_;        // index of the last CR LF seen; -3 so that leading CR LF ends nothing
    unsigned scanIndex_;  // first index not yet scanned for CR LF
    int headerEnd_;       // index of the CR LF that ends the header block, or -1
    int recursionCount_ = 0;
    const char* currentCSeq_ = "";
    std::string sessionCookie_;
    unsigned base64Held_ = 0;  // undecoded Base64 characters kept for the next read
    bool closing_ = false;
};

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
