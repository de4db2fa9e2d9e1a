// The RTSP server's client connection. The HTTP requests of RTSP-over-HTTP tunnelling reach its HTTP
// handlers, which keep what the tunnel knows in an HTTPTunnel.
#pragma once

#include <cstdint>
#include <string_view>

#include "rtsp/GenericMediaServerClientConnection.hh"
#include "rtsp/HTTPTunnel.hh"
#include "rtsp/RTSPServer.hh"

struct RTSPRequestFields;
struct HTTPRequestFields;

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
    // Decodes the tunnelled bytes just read, in place; answers the new end of the buffered bytes.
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

    int lastCRLF_;        // index of the last CR LF seen; -3 so that leading CR LF ends nothing
    unsigned scanIndex_;  // first index not yet scanned for CR LF
    int headerEnd_;       // index of the CR LF that ends the header block, or -1
    int recursionCount_ = 0;
    const char* currentCSeq_ = "";
    Rtsp::HTTPTunnel tunnel_;
    bool closing_ = false;
};
