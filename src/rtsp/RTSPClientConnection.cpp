/*
 * Collects bytes from one client until a whole request is buffered, answers it, and goes on with
 * requests queued behind it. Bytes come from the socket's read handler, singly from the
 * interleaved reader, or from the POST half of an HTTP tunnel, and meet in onRequestBytes. There
 * they are decoded if tunnelled, scanned for the blank line, parsed as RTSP or else as HTTP, and
 * dispatched to a handler whose answer waits in responseBuffer_ for sendResponse. Clearing active_
 * ends the connection: onRequestBytes then deletes the object, or leaves that to an outer call
 * still on the stack.
 */
#include "rtsp/RTSPClientConnection.hh"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/ByteOrder.hh"
#include "media/ServerMediaSession.hh"
#include "net/SocketRoutines.hh"
#include "rtsp/RTSPClientSession.hh"
#include "rtsp/RTSPCommon.hh"
#include "rtsp/TextCursor.hh"
#include "transport/RTPInterface.hh"

using Connection = RTSPServer::RTSPClientConnection;

namespace {

constexpr const char* kServerVersionBody = "2018.02.28";
// These two values reach handleRequestByte in place of a request byte: one reports that the
// connection failed, the other that the reader has given the socket back and it must be watched
// here again.
constexpr uint8_t kReaderFailed = 0xFF;
constexpr uint8_t kSocketHandedBack = 0xFE;

bool equals(const char* text, const char* other) {
    return std::strcmp(text, other) == 0;
}

// These methods need an existing session; dispatchRTSPRequest answers 454 when the session id is
// absent or unknown.
bool isInSessionMethod(const char* method) {
    static const char* const kMethods[] = {"TEARDOWN", "PLAY",          "RECORD",
                                           "PAUSE",    "GET_PARAMETER", "SET_PARAMETER"};
    for (const char* name : kMethods) {
        if (equals(method, name)) return true;
    }
    return false;
}

std::string streamNameOf(const char* urlPreSuffix, const char* urlSuffix) {
    // The parts "a" and "b" give "a/b"; with an empty first part the name is just "b", without a
    // leading slash.
    if (urlPreSuffix[0] == '\0') return urlSuffix;
    return std::string(urlPreSuffix) + "/" + urlSuffix;
}

// The full URL of a request: the second word of its request line.
bool requestURL(std::string_view request, char* out, size_t capacity) {
    // For "REGISTER x RTSP/1.0" the first take consumes the method and the second yields "x". The
    // result is false when there is no second word or copyText reports failure.
    Rtsp::TextCursor cursor(request);
    cursor.skipAny(" \t\r\n");
    cursor.takeUntilAny(" \t\r\n");
    cursor.skipBlanks();
    const std::string_view url = cursor.takeUntilAny(" \t\r\n");
    return !url.empty() && Rtsp::copyText(url, out, capacity);
}

// The REGISTER options of the Transport header: "reuse_connection=<0|1>",
// "preferred_delivery_protocol=<udp|interleaved>", "proxy_l_suffix=<text>".
void parseRegisterTransport(std::string_view request, bool& reuseConnection, bool& deliverViaTCP,
                            char* proxyURLSuffix, size_t capacity) {
    // An output changes only when its option is present, so the caller must set the defaults
    // first.
    constexpr std::string_view kHeader = "Transport:";
    const size_t header = Rtsp::findNoCase(request, kHeader);
    if (header == std::string_view::npos) return;
    Rtsp::TextCursor cursor(request, header + kHeader.size());
    // From " reuse_connection=0; preferred_delivery_protocol=interleaved" the first pass skips the
    // blank and takes "reuse_connection=0"; the second skips "; " and takes the rest. The line end
    // stops the loop, and unknown fields are passed over.
    while (!cursor.atEnd() && !Rtsp::isLineEnd(cursor.peek())) {
        cursor.skipAny("; \t");
        const std::string_view field = cursor.takeUntilAny(";\r\n");
        constexpr std::string_view kReuse = "reuse_connection=";
        constexpr std::string_view kProtocol = "preferred_delivery_protocol=";
        constexpr std::string_view kProxySuffix = "proxy_l_suffix=";
        if (Rtsp::startsWithNoCase(field, kReuse)) {
            // Anything but exactly "0" turns reuse on, an empty value included.
            reuseConnection = field.substr(kReuse.size()) != "0";
        } else if (Rtsp::startsWithNoCase(field, kProtocol)) {
            deliverViaTCP = Rtsp::startsWithNoCase(field.substr(kProtocol.size()), "interleaved");
        } else if (Rtsp::startsWithNoCase(field, kProxySuffix)) {
            Rtsp::copyText(field.substr(kProxySuffix.size()), proxyURLSuffix, capacity);
        }
    }
}

}  // namespace

// Both directions start on the same socket. They part when a tunnel's POST connection hands over
// its socket as the new input.
Connection::RTSPClientConnection(RTSPServer& server, int clientSocket, const SocketAddress& clientAddress)
    : ClientConnection(server, clientSocket, clientAddress),
      rtspServer_(server),
      outputSocket_(clientSocket),
      tunnel_(server.tunnelsByCookie_, *this) {
    responseBuffer_[0] = '\0';
    resetRequestState();
}

Connection::~RTSPClientConnection() {
    closeSockets();
}

// Can run twice, from onRequestBytes and again from the destructor. Each socket member is -1 after
// the first run, so the second closes nothing.
void Connection::closeSockets() {
    closing_ = true;
    if (outputSocket_ >= 0) {
        // The interleaved reader may still be running (this close can start inside its read loop)
        // and would hand its final 0xFE to a connection that no longer exists.
        RTPInterface::setRequestByteHandler(rtspServer_.envir(), outputSocket_, nullptr, nullptr);
        rtspServer_.stopInterleavedStreamsOn(outputSocket_);
    }
    // Without a tunnel both members hold the same descriptor, and closeInputSocket closes it;
    // closing it here as well would close it twice.
    if (outputSocket_ >= 0 && outputSocket_ != inputSocket_) closeSocket(outputSocket_);
    outputSocket_ = -1;
    closeInputSocket();
}

void Connection::resetRequestState() {
    resetRequestBuffer();
    // No line end seen yet. findEndOfHeaders takes two line ends 2 apart as the blank line, so -2
    // would make a line end at index 0 look like the end of the headers; -3 gives a distance of 3.
    lastCRLF_ = -3;
    scanIndex_ = 0;
    headerEnd_ = -1;
}

// ----- reading and dispatch -----

void Connection::handleRequestByte(void* connection, uint8_t requestByte) {
    auto* self = static_cast<Connection*>(connection);
    // Ending the interleaved streams while closing hands the socket back: nothing more to do.
    if (self->closing_) return;
    if (requestByte == kReaderFailed) {
        self->onRequestBytes(-1);
    } else if (requestByte == kSocketHandedBack) {
        self->watchInputSocket();
    } else if (self->bytesLeft_ > 0) {
        // Stored first and counted afterwards, just as a socket read of one byte would be.
        self->requestBuffer_[self->bytesSeen_] = requestByte;
        self->onRequestBytes(1);
    }
}

void Connection::onRequestBytes(int newBytes) {
    // Counts nested calls on this object so that only the outermost deletes it:
    // processRequestBytes still uses members after a handler returns.
    ++recursionCount_;
    processRequestBytes(newBytes);
    --recursionCount_;
    if (active_) return;
    // An outer call on the stack still uses this object; it deletes it on its way out.
    if (recursionCount_ > 0) {
        closeSockets();
    } else {
        delete this;
    }
}

void Connection::processRequestBytes(int newBytes) {
    bool freshRead = true;
    while (active_) {
        // One byte must stay free for the terminator written below: with 20000 bytes left, a read
        // of 19999 is accepted and one of 20000 ends the connection.
        if (newBytes < 0 || unsigned(newBytes) >= bytesLeft_) {
            active_ = false;  // closed, failed, or a request that does not fit the buffer
            return;
        }
        const unsigned end = freshRead && isTunnelled() ? decodeTunnelledBytes(unsigned(newBytes))
                                                        : bytesSeen_ + unsigned(newBytes);
        // Held-back characters are still undecoded Base64 at the end of the buffer, so nothing is
        // scanned or dispatched until their group is complete.
        const bool headersComplete = tunnel_.heldCharacters() == 0 && findEndOfHeaders(end);
        bytesSeen_ = end;
        bytesLeft_ = kRequestBufferSize - end;
        if (!headersComplete) return;
        requestBuffer_[bytesSeen_] = '\0';

        size_t requestSize;
        if (!handleCompleteRequest(requestSize)) return;
        // Taken before resetRequestState sets bytesSeen_ to 0. With 300 bytes buffered and a
        // request of 120, the remaining 180 move to the front and the next pass treats them as a
        // read of 180.
        const unsigned remaining = bytesSeen_ - unsigned(requestSize);
        resetRequestState();
        if (remaining == 0) return;
        // Pipelined requests: the next one starts at the buffer start, already decoded.
        std::memmove(requestBuffer_, requestBuffer_ + requestSize, remaining);
        newBytes = int(remaining);
        freshRead = false;
    }
}

unsigned Connection::decodeTunnelledBytes(unsigned newBytes) {
    // The held-back characters are decoded anew with the fresh ones: scanning restarts where they sit.
    scanIndex_ = std::min(scanIndex_, bytesSeen_ - tunnel_.heldCharacters());
    return tunnel_.decodeInput(requestBuffer_, bytesSeen_, newBytes);
}

bool Connection::findEndOfHeaders(unsigned end) {
    if (headerEnd_ >= 0) return true;  // only the body is still arriving
    // Bytes before scanIndex_ were scanned by an earlier read with the same outcome.
    unsigned at = unsigned(std::max({lastCRLF_ + 2, int(scanIndex_), 0}));
    for (; at + 1 < end; ++at) {
        if (requestBuffer_[at] != '\r' || requestBuffer_[at + 1] != '\n') continue;
        // In "OPTIONS * RTSP/1.0\r\n\r\n" the line ends are at 18 and 20, 2 apart, so headerEnd_
        // becomes 20: the header block is 20 bytes long and a body would start at 22.
        if (int(at) - lastCRLF_ == 2) {
            headerEnd_ = int(at);
            return true;
        }
        lastCRLF_ = int(at);
    }
    scanIndex_ = at;
    return false;
}

bool Connection::handleCompleteRequest(size_t& requestSize) {
    const char* text = reinterpret_cast<const char*>(requestBuffer_);
    const std::string_view headerBlock(text, unsigned(headerEnd_));
    const size_t headerSize = unsigned(headerEnd_) + 2;

    RTSPRequestFields fields;
    // While a body is still arriving, the headers are parsed again on each read, because fields
    // lives only for this call.
    const bool isRTSP = parseRTSPRequestString(headerBlock, fields);
    uint64_t contentLength = 0;
    bool lengthWraps = false;
    if (isRTSP) {
        const uintptr_t bodyStart = reinterpret_cast<uintptr_t>(text + headerSize);
        // Written as a subtraction so that the test itself cannot wrap. Such a length is answered
        // as a bad request, and only the headers are consumed.
        lengthWraps = fields.contentLength > UINTPTR_MAX - bodyStart;
        if (!lengthWraps) {
            // A body too long for the buffer never gets past this test; processRequestBytes ends
            // the connection once a read no longer fits.
            if (bytesSeen_ - headerSize < fields.contentLength) return false;  // wait for the body
            contentLength = fields.contentLength;
        }
    }
    requestSize = headerSize + size_t(contentLength);
    const std::string_view request(text, requestSize);

    responseBuffer_[0] = '\0';
    RTSPClientSession* sessionToPlay = nullptr;
    if (!isRTSP) {
        dispatchHTTPRequest(headerSize, request);
    } else if (lengthWraps) {
        replyBadRequest();
    } else {
        dispatchRTSPRequest(fields, headerSize, request, sessionToPlay);
    }
    sendResponse();
    // For a session that starts at once, PLAY runs only after the SETUP answer has been sent. No
    // sendResponse follows here, so this function does not send what PLAY may leave in
    // responseBuffer_.
    if (sessionToPlay != nullptr) {
        sessionToPlay->handleWithinSession(*this, "PLAY", fields.urlPreSuffix, fields.urlSuffix, request);
    }
    // The value came from fields, which ends with this call, so the member must not keep it.
    currentCSeq_ = "";
    return true;
}

void Connection::dispatchRTSPRequest(const RTSPRequestFields& fields, size_t headerSize,
                                     std::string_view request, RTSPClientSession*& sessionToPlay) {
    const char* method = fields.cmdName;
    const char* urlPreSuffix = fields.urlPreSuffix;
    const char* urlSuffix = fields.urlSuffix;
    const bool sessionGiven = fields.sessionId[0] != '\0';
    RTSPClientSession* session = sessionGiven ? rtspServer_.lookupRTSPSession(fields.sessionId) : nullptr;
    // Naming a known session counts as a sign of life whatever the method is and however the
    // request ends.
    if (session != nullptr) session->noteLiveness();
    currentCSeq_ = fields.cseq;

    if (equals(method, "OPTIONS")) {
        if (sessionGiven && session == nullptr) {
            replySessionNotFound();
        } else {
            handleOptions();
        }
    } else if (urlPreSuffix[0] == '\0' && equals(urlSuffix, "*")) {
        // A "*" request is answered for the server as a whole, so it is not passed to a session
        // even when it names one.
        if (equals(method, "GET_PARAMETER")) {
            handleServerGetParameter(request);
        } else if (equals(method, "SET_PARAMETER")) {
            handleServerSetParameter(request);
        } else {
            replyNotSupported();
        }
    } else if (equals(method, "DESCRIBE")) {
        handleDescribe(urlPreSuffix, urlSuffix, request);
    } else if (equals(method, "ANNOUNCE")) {
        if (fields.contentLength == 0) {
            replySdpInvalid();
        } else {
            // The view has no terminator of its own and pipelined bytes may follow it in the
            // buffer; the copy gives handleAnnounce a string that ends with the body.
            const std::string sdp(request.substr(headerSize));
            handleAnnounce(urlPreSuffix, urlSuffix, sdp.c_str());
        }
    } else if (equals(method, "MEASURE_BANDWIDTH")) {
        handleMeasureBandwidth();
    } else if (equals(method, "SETUP")) {
        // Only a SETUP without a session id opens a new session. An unknown id gets 454, as does a
        // null from createNewClientSessionWithId.
        if (!sessionGiven) {
            session = static_cast<RTSPClientSession*>(rtspServer_.createNewClientSessionWithId());
        }
        if (session == nullptr) {
            replySessionNotFound();
        } else {
            session->handleSetup(*this, urlPreSuffix, urlSuffix, request);
            if (session->startAtOnce()) sessionToPlay = session;
        }
    } else if (isInSessionMethod(method)) {
        if (session == nullptr) {
            replySessionNotFound();
        } else {
            session->handleWithinSession(*this, method, urlPreSuffix, urlSuffix, request);
        }
    } else if (equals(method, "REGISTER") || equals(method, "DEREGISTER")) {
        handleRegisterRequest(fields, request);
    } else {
        replyNotSupported();
    }
}

void Connection::handleRegisterRequest(const RTSPRequestFields& fields, std::string_view request) {
    char url[kRequestFieldCapacity];
    if (!requestURL(request, url, sizeof url)) {
        replyBadRequest();
        return;
    }
    bool reuseConnection = false;
    bool deliverViaTCP = false;
    char proxyURLSuffix[kRequestFieldCapacity] = "";
    parseRegisterTransport(request, reuseConnection, deliverViaTCP, proxyURLSuffix, sizeof proxyURLSuffix);
    // An absent or empty proxy suffix is passed on as null, so handleRegister sees one form of
    // "none".
    handleRegister(fields.cmdName, url, fields.urlSuffix, request, reuseConnection, deliverViaTCP,
                   proxyURLSuffix[0] == '\0' ? nullptr : proxyURLSuffix);
}

void Connection::dispatchHTTPRequest(size_t headerSize, std::string_view request) {
    HTTPRequestFields fields;
    // Leaves off the two bytes of the blank line, which gives the same block that the RTSP parser
    // was offered first.
    if (!parseHttpRequest(request.substr(0, headerSize - 2), fields)) {
        replyBadRequest();
        return;
    }
    using Request = Rtsp::HTTPTunnel::Request;
    switch (Rtsp::HTTPTunnel::classify(fields)) {
        case Request::Options:
            handleHttpOptions();
            break;
        case Request::StreamingGet:
            handleHttpStreamingGet(fields.urlSuffix, request);
            break;
        case Request::TunnelGet:
            handleTunnelGet(fields.sessionCookie);
            break;
        case Request::TunnelPost:
            // Bytes behind the POST's headers already belong to the tunnel. They go along to the
            // GET side, which would otherwise miss the start of its first request.
            handleTunnelPost(fields.sessionCookie, requestBuffer_ + headerSize,
                             bytesSeen_ - unsigned(headerSize));
            break;
        case Request::NotSupported:
            replyHttpNotSupported();
            break;
    }
}

void Connection::sendResponse() {
    // An empty buffer means there is nothing to send, and -1 means that the socket was closed or
    // handed over while the request was handled.
    const size_t length = std::strlen(responseBuffer_);
    if (length > 0 && outputSocket_ >= 0) sendStreamBytes(outputSocket_, responseBuffer_, length);
}

// ----- responses -----

void Connection::formatResponse(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // Text that does not fit is cut, but vsnprintf still terminates it, so the strlen in
    // sendResponse stays inside the buffer.
    std::vsnprintf(responseBuffer_, sizeof responseBuffer_, format, arguments);
    va_end(arguments);
}

void Connection::replyPlainStatus(const char* status) {
    // Nothing stands between the date and what follows it, so dateHeader() must bring its own line
    // end.
    formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%s\r\n", status, currentCSeq_, dateHeader());
}

void Connection::replyBadRequest() {
    // Carries no CSeq: this answer also serves requests that could not be parsed, when there is
    // none to echo.
    formatResponse("RTSP/1.0 400 Bad Request\r\n%sAllow: %s\r\n\r\n", dateHeader(),
                   rtspServer_.allowedCommandNames());
}

void Connection::replySdpInvalid() {
    replyPlainStatus("400 SDP Invalid");
}

void Connection::replyNotSupported() {
    formatResponse("RTSP/1.0 405 Method Not Allowed\r\nCSeq: %s\r\n%sAllow: %s\r\n\r\n", currentCSeq_,
                   dateHeader(), rtspServer_.allowedCommandNames());
}

void Connection::replyStreamNotFound() {
    replyPlainStatus("404 Stream Not Found");
}

void Connection::replyServiceUnavailable() {
    replyPlainStatus("503 Service Unavailable");
}

void Connection::replySessionNotFound() {
    replyPlainStatus("454 Session Not Found");
}

void Connection::replyUnsupportedTransport() {
    replyPlainStatus("461 Unsupported Transport");
}

void Connection::replyHttpNotSupported() {
    formatResponse("HTTP/1.1 405 Method Not Allowed\r\n%s\r\n\r\n", dateHeader());
}

void Connection::replyHttpNotFound() {
    formatResponse("HTTP/1.1 404 Not Found\r\n%s\r\n\r\n", dateHeader());
}

// ----- connection-level handlers -----

void Connection::handleOptions() {
    formatResponse("RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sPublic: %s\r\n\r\n", currentCSeq_, dateHeader(),
                   rtspServer_.allowedCommandNames());
}

void Connection::handleServerGetParameter(std::string_view /*request*/) {
    // The length is measured from the body string, so the header stays right when the string
    // changes.
    formatResponse("RTSP/1.0 %s\r\nCSeq: %s\r\n%sContent-Length: %d\r\n\r\n%s", "200 OK", currentCSeq_,
                   dateHeader(), int(std::strlen(kServerVersionBody)), kServerVersionBody);
}

void Connection::handleServerSetParameter(std::string_view /*request*/) {
    replyPlainStatus("200 OK");
}

void Connection::handleDescribe(const char* urlPreSuffix, const char* urlSuffix,
                                std::string_view /*request*/) {
    const std::string name = streamNameOf(urlPreSuffix, urlSuffix);
    ServerMediaSession* stream = rtspServer_.lookupStream(name.c_str(), true);
    if (stream == nullptr) {
        replyStreamNotFound();
        return;
    }
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
    char address[16];
    addressToText(localAddressOf(inputSocket_), address);
    const std::string sdp = stream->generateSDPDescription(address);
    if (sdp.empty()) {
        replyPlainStatus("404 File Not Found, Or In Incorrect Format");
    } else {
        const std::string url = rtspServer_.rtspURL(*stream, inputSocket_);
        formatResponse(
            "RTSP/1.0 200 OK\r\nCSeq: %s\r\n%sContent-Base: %s/\r\nContent-Type: application/sdp\r\n"
            "Content-Length: %d\r\n\r\n%s",
            currentCSeq_, dateHeader(), url.c_str(), int(sdp.size()), sdp.c_str());
    }
    // Comes last, on success and failure alike: the server may drop the stream here, so the
    // pointer must not be used afterwards.
    rtspServer_.dropStreamIfUnused(stream);
}

void Connection::handleAnnounce(const char* /*urlPreSuffix*/, const char* /*urlSuffix*/,
                                const char* /*sdp*/) {}

void Connection::handleMeasureBandwidth() {}

void Connection::handleRegister(const char* command, const char* url, const char* urlSuffix,
                                std::string_view /*request*/, bool /*reuseConnection*/, bool deliverViaTCP,
                                const char* proxyURLSuffix) {
    std::string responseText;
    if (rtspServer_.acceptsRegister(command, proxyURLSuffix, responseText)) {
        // This only fills responseBuffer_; the 200 goes out after implementRegister has returned.
        // On refusal, a non-empty responseText becomes the status line, and an empty one leads to
        // a 405.
        replyPlainStatus("200 OK");
        rtspServer_.implementRegister(command, url, urlSuffix, inputSocket_, deliverViaTCP, proxyURLSuffix);
    } else if (!responseText.empty()) {
        replyPlainStatus(responseText.c_str());
    } else {
        replyNotSupported();
    }
}

// ----- RTSP over HTTP -----

bool Connection::parseHttpRequest(std::string_view headerBlock, HTTPRequestFields& fields) {
    return parseHTTPRequestString(headerBlock, fields);
}

void Connection::handleHttpOptions() {
    Rtsp::HTTPTunnel::writeOptionsReply(responseBuffer_, sizeof responseBuffer_);
}

void Connection::handleTunnelGet(const char* sessionCookie) {
    // The connection stays open after this reply, which names no content length, since the answers
    // to the tunnelled requests follow on the same socket.
    tunnel_.awaitPost(sessionCookie);
    Rtsp::HTTPTunnel::writeGetAcceptedReply(responseBuffer_, sizeof responseBuffer_);
}

void Connection::handleTunnelPost(const char* sessionCookie, const unsigned char* extraBytes,
                                  unsigned extraCount) {
    Connection* getSide = tunnel_.claimGetSide(sessionCookie);
    if (getSide == nullptr) {
        replyHttpNotSupported();
        // The refusal still reaches the client: sendResponse runs before onRequestBytes acts on
        // active_ and deletes the connection.
        active_ = false;
        return;
    }
    const int socket = inputSocket_;
    // Watching stops while inputSocket_ still names the descriptor. Both members then become -1 so
    // that deleting this connection does not close the socket it gives away, and sendResponse
    // sends nothing on it.
    stopWatchingInputSocket();
    inputSocket_ = -1;
    outputSocket_ = -1;
    active_ = false;
    // extraBytes points into this connection's own buffer, which lasts until the onRequestBytes
    // call now on the stack finishes. The GET side may delete itself in here, so getSide is not
    // used afterwards.
    getSide->acceptTunnelInput(socket, extraBytes, extraCount);
}

void Connection::acceptTunnelInput(int socket, const unsigned char* extraBytes, unsigned extraCount) {
    // The GET socket is no longer read but remains outputSocket_, so answers keep going out there
    // while requests come in on the new socket.
    stopWatchingInputSocket();
    inputSocket_ = socket;
    watchInputSocket();
    if (extraCount == 0 || extraCount >= bytesLeft_) return;
    // Placed where a socket read would have put them, still encoded, so onRequestBytes treats them
    // as a fresh read and decodes them.
    std::memcpy(requestBuffer_ + bytesSeen_, extraBytes, extraCount);
    onRequestBytes(int(extraCount));  // may delete this
}

void Connection::handleHttpStreamingGet(const char* /*urlSuffix*/, std::string_view /*request*/) {
    // Reached by HTTP requests without a session cookie. The connection stays open, as active_ is
    // left set.
    replyHttpNotSupported();
}
