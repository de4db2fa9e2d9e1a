/*
 * Sends packets as records on a single QUIC stream that the client opens, with ngtcp2 for the
 * protocol and GnuTLS for the handshake. sendPacket() only copies a record into a ring buffer;
 * flush() turns buffered bytes into datagrams, and the acknowledgement callback moves the buffer's
 * acknowledged offset forward. No thread runs here: the caller polls the socket, calls
 * processInput() on input and handleTimer() when nextTimerAt() is reached. The expected order is
 * connect(), awaitHandshake(), sendPacket() with flush(), finish(), and close() once
 * allAcknowledged() is true. The first error is kept, and later calls then fail.
 */
#include "QuicClient.hh"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Clock.hh"
#include "Sockets.hh"

#ifndef UDP_SEGMENT
// The Linux socket option number, for C library headers that do not define it yet.
#define UDP_SEGMENT 103
#endif

namespace publish {

// ---- StreamSendBuffer ----

bool StreamSendBuffer::appendRecord(const uint8_t* packet, size_t size) {
    // The room for header and payload is checked together before either is written. A record
    // therefore goes in whole or not at all; half a record would make the receiver misread all
    // that follows on the stream.
    if (size == 0 || size > kMaxQuicRecordPayload || kQuicRecordHeaderSize + size > freeBytes()) return false;
    uint8_t header[kQuicRecordHeaderSize];
    storeQuicRecordHeader(header, size);
    append(header, sizeof header);
    append(packet, size);
    return true;
}

// Copies in at most two pieces, as the storage is a ring. With a capacity of 10, 8 bytes ever
// appended and 5 to add, the first turn writes 2 bytes at position 8 and the second writes 3 at
// position 0. The offsets count stream bytes and only grow; position() maps them into the storage.
bool StreamSendBuffer::append(const uint8_t* data, size_t size) {
    if (size > freeBytes()) return false;
    while (size > 0) {
        const size_t at = position(end_);
        const size_t piece = std::min(size, capacity() - at);
        std::memcpy(storage_.data() + at, data, piece);
        data += piece;
        size -= piece;
        end_ += piece;
    }
    return true;
}

// Describes the unsent bytes in place, without copying: no span when there are none, one when they
// lie in a row, two when they run past the end of the storage and go on at its start. ngtcp2 keeps
// pointers to stream data it has sent and reads them again to retransmit, so the bytes must stay
// where they are until acknowledged.
size_t StreamSendBuffer::unsent(ByteSpan spans[2]) const {
    size_t left = unsentBytes();
    if (left == 0) return 0;
    const size_t at = position(sent_);
    const size_t first = std::min(left, capacity() - at);
    spans[0] = {storage_.data() + at, first};
    left -= first;
    if (left == 0) return 1;
    spans[1] = {storage_.data(), left};
    return 2;
}

void StreamSendBuffer::markSent(size_t count) {
    // Limited to what was appended, so that sent_ never passes end_.
    sent_ += std::min<uint64_t>(count, end_ - sent_);
}

void StreamSendBuffer::acknowledge(uint64_t offset) {
    // Keeps acked_ <= sent_ <= end_ and never moves acked_ back. With acked_ at 500 and sent_ at
    // 900, an offset of 400 changes nothing and one of 1000 gives 900.
    acked_ = std::max(acked_, std::min(offset, sent_));
}

// ---- The ngtcp2 and GnuTLS state ----

namespace {

// QUIC wants at least 8 bytes in the destination id of a client's first packet and allows at most
// 20 in version 1.
constexpr size_t kCidLength = 16;
// Datagrams taken per recvmmsg() call. With 2048 bytes for each, the receive buffers add up to 128
// KiB.
constexpr size_t kReceiveBatch = 64;
constexpr size_t kReceiveBufferSize = 2048;  // larger than any datagram the server sends (max 1452)
constexpr size_t kMaxGsoSegments = 64;
// With datagrams of 1452 bytes this limit is met first: 44 of them make 63888 bytes and a 45th
// would pass 65000, well before 64 segments.
constexpr size_t kMaxGsoBytes = 65000;  // a UDP datagram's payload must stay under 64 KiB
constexpr int kSocketBufferBytes = 4 << 20;

// CLOCK_MONOTONIC in nanoseconds: ngtcp2's timestamps. monotonicMicros() of Clock.hh is the same
// clock in microseconds.
uint64_t nowNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// TLS 1.3 only, without the middlebox compatibility mode, which QUIC forbids (RFC 9001, 8.4) and
// which ngtcp2 does not switch off by itself.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:-GROUP-ALL:+GROUP-SECP256R1:+GROUP-X25519:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

void randomBytes(uint8_t* out, size_t size) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) {
        // gnutls_rnd does not fail once the library works; keep the bytes unpredictable anyway.
        for (size_t i = 0; i < size; ++i) out[i] = uint8_t(std::rand());
    }
}

// The remote address of a path that ngtcp2 wrote a packet for; fallback when it is not IPv4.
sockaddr_in remoteOf(const ngtcp2_path& path, const sockaddr_in& fallback) {
    if (path.remote.addr == nullptr || path.remote.addrlen != sizeof(sockaddr_in) ||
        path.remote.addr->sa_family != AF_INET)
        return fallback;
    sockaddr_in address;
    std::memcpy(&address, path.remote.addr, sizeof address);
    return address;
}

// Compares the fields one by one, because the padding in sockaddr_in may differ between two equal
// addresses.
bool sameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// The signature is the one ngtcp2 asks for in log_printf. Its lines come without a newline, hence
// the fputc().
void debugPrintf(void*, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

}  // namespace

// The library handles and the callbacks that ngtcp2 calls from inside read, write and timer calls.
// The user pointer of the callbacks is this object, and owner leads from it to the client. As a
// nested type it may change the client's private state directly.
struct QuicClient::Internals {
    QuicClient* owner = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    std::string callbackError;  // what a callback found wrong; read_pkt then fails
    bool closedByPeer = false;  // the server sent CONNECTION_CLOSE without error
    // Packets are written here back to back before they are sent. Kept between calls so that a
    // flush does not allocate each time.
    std::vector<uint8_t> sendBatch;
    std::vector<uint8_t> receiveBuffers = std::vector<uint8_t>(kReceiveBatch * kReceiveBufferSize);

    // The order matters: the connection refers to the TLS session, and the session refers to the
    // credentials without owning them, so each goes before what it uses. The null checks cover a
    // connect() that stopped half-way or was never called.
    ~Internals() {
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (session != nullptr) gnutls_deinit(session);
        if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
    }

    static QuicClient& of(void* user) { return *static_cast<Internals*>(user)->owner; }

    // The ngtcp2 crypto helper has only the GnuTLS session at hand. It finds connRef through the
    // session pointer and asks here for the connection.
    static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) {
        return static_cast<Internals*>(ref->user_data)->conn;
    }

    static void rand(uint8_t* dest, size_t size, const ngtcp2_rand_ctx*) { randomBytes(dest, size); }

    // The ids the server may send to; the client never routes by them, so random ones do.
    static int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void*) {
        // ngtcp2 chooses the length. The token goes to the server along with the id, so that a
        // stateless reset can be recognised later.
        randomBytes(cid->data, length);
        cid->datalen = length;
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    static void openStream(QuicClient& client) {
        // Both the end of the handshake and a raised stream limit lead here; the guard keeps it to
        // one stream for the life of the connection.
        if (client.streamId_ >= 0) return;
        int64_t id;
        // Blocked until the server's transport parameters allow a stream; tried again then.
        if (ngtcp2_conn_open_bidi_stream(client.in_->conn, &id, nullptr) == 0) client.streamId_ = id;
    }

    // Runs inside ngtcp2_conn_read_pkt(). The failure code makes that call fail, and
    // failWithLibraryError() then reports callbackError in place of ngtcp2's general message.
    static int handshakeCompleted(ngtcp2_conn*, void* user) {
        QuicClient& client = of(user);
        gnutls_datum_t alpn{};
        const size_t length = std::strlen(kQuicAlpn);
        // The selected protocol is a pointer and a length without a terminating zero, so the
        // length is compared first and then the bytes.
        if (gnutls_alpn_get_selected_protocol(client.in_->session, &alpn) != 0 || alpn.size != length ||
            std::memcmp(alpn.data, kQuicAlpn, length) != 0) {
            client.in_->callbackError = std::string("the server did not agree to ALPN ") + kQuicAlpn;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        openStream(client);
        return 0;
    }

    // Confirmed comes later than completed: the client must first hear from the server that its
    // side is done too. awaitHandshake() waits for this flag, and migrate() refuses to run without
    // it.
    static int handshakeConfirmed(ngtcp2_conn*, void* user) {
        of(user).handshakeConfirmed_ = true;
        return 0;
    }

    static int extendMaxLocalStreamsBidi(ngtcp2_conn*, uint64_t, void* user) {
        openStream(of(user));
        return 0;
    }

    static int ackedStreamData(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t length, void* user,
                               void*) {
        QuicClient& client = of(user);
        if (stream != client.streamId_) return 0;
        // ngtcp2 reports acknowledged data in order and without gaps, so offset + length is the
        // end of all that has arrived. For offset 1000 and length 500 the buffer moves to 1500,
        // and the counter grows by the real advance only, here 500.
        const uint64_t before = client.buffer_.ackedOffset();
        client.buffer_.acknowledge(offset + length);
        client.counters_.bytesAcknowledged += client.buffer_.ackedOffset() - before;
        return 0;
    }

    // The server sends nothing on the stream as a rule; whatever it sends is read and dropped,
    // with the credit given back so that it never blocks on us.
    static int receiveStreamData(ngtcp2_conn* conn, uint32_t, int64_t stream, uint64_t, const uint8_t*,
                                 size_t length, void*, void*) {
        // Each byte counts against the stream's window and against the connection's, so both are
        // given back; with only one extended, the other would run out in the end.
        ngtcp2_conn_extend_max_stream_offset(conn, stream, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }

    // Returns 0, so the packet is still processed to its end. The message is picked up by
    // writeStreamPackets(), which checks callbackError before it reports success. An earlier
    // message is not overwritten.
    static int stopSending(ngtcp2_conn*, int64_t stream, uint64_t code, void* user, void*) {
        QuicClient& client = of(user);
        if (stream == client.streamId_ && client.in_->callbackError.empty())
            client.in_->callbackError =
                "the server stopped reading the stream (error " + std::to_string(code) + ")";
        return 0;
    }

    static int streamClose(ngtcp2_conn*, uint32_t, int64_t stream, uint64_t code, void* user, void*) {
        QuicClient& client = of(user);
        // A stream closes early only when it was reset: its unacknowledged bytes are lost then.
        if (stream == client.streamId_ && !client.allAcknowledged() && client.in_->callbackError.empty())
            client.in_->callbackError = "the stream was closed early (error " + std::to_string(code) + ")";
        return 0;
    }
};

// ---- QuicClient ----

QuicClient::QuicClient(const QuicClientConfig& config)
    : config_(config), in_(new Internals), buffer_(config.sendBufferBytes), gso_(config.useGso) {
    // Callbacks reach the client through this pointer, so it has to be set before connect()
    // creates the connection.
    in_->owner = this;
}

// Closes the socket without a word to the server; CONNECTION_CLOSE is sent by close(), which the
// caller has to call first.
QuicClient::~QuicClient() {
    closeSocket(fd_);
}

// In host byte order. The value changes when migrate() succeeds.
uint16_t QuicClient::localPort() const {
    return ntohs(local_.sin_port);
}

// Keeps the first message, as later errors tend to be consequences of it. Returns false so that a
// caller can write return fail(...).
bool QuicClient::fail(const std::string& message) {
    if (error_.empty()) error_ = message;
    return false;
}

// Sets up socket, connection and TLS session and sends the first packet, but does not wait for an
// answer: awaitHandshake() does that. An object serves one connection. A second call is refused,
// also after an attempt that failed once the ngtcp2 connection existed.
bool QuicClient::connect(const in_addr& local, const sockaddr_in& server, std::string& error) {
    if (in_->conn != nullptr || closed_) {
        error = "QUIC connection already started";
        return false;
    }
    server_ = server;
    uint16_t port = 0;
    fd_ = openUdpSocket(local, port, error);
    if (fd_ < 0) return false;
    local_ = localAddressOf(fd_);
    // Asks for 4 MiB in each direction. The kernel cuts the request down to its own limit, and the
    // result is not checked because a smaller buffer still works.
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);

    // The destination id is a random placeholder until the server supplies its own; the keys of
    // the first packets are derived from it.
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    randomBytes(dcid.data, kCidLength);
    randomBytes(scid.data, kCidLength);

    ngtcp2_path path{};
    path.local = {reinterpret_cast<sockaddr*>(&local_), sizeof local_};
    path.remote = {reinterpret_cast<sockaddr*>(&server_), sizeof server_};

    // The ngtcp2_crypto_* functions do the cryptography and the TLS exchange; those of Internals
    // keep the client's own state. The braces zero the structure, so callbacks not named here stay
    // null.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = Internals::rand;
    callbacks.get_new_connection_id = Internals::newConnectionId;
    callbacks.handshake_completed = Internals::handshakeCompleted;
    callbacks.handshake_confirmed = Internals::handshakeConfirmed;
    callbacks.extend_max_local_streams_bidi = Internals::extendMaxLocalStreamsBidi;
    callbacks.acked_stream_data_offset = Internals::ackedStreamData;
    callbacks.recv_stream_data = Internals::receiveStreamData;
    callbacks.stream_stop_sending = Internals::stopSending;
    callbacks.stream_close = Internals::streamClose;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as the timestamps given to later calls, since ngtcp2 compares
    // them.
    settings.initial_ts = nowNanos();
    // Widened to 64 bits before the multiplication: 5000 ms become 5000000000 ns, which a 32-bit
    // integer cannot hold.
    settings.handshake_timeout = uint64_t(config_.handshakeTimeoutMs) * NGTCP2_MILLISECONDS;
    const char* debug = std::getenv("KORVID_QUIC_DEBUG");
    if (config_.debugLog || (debug != nullptr && std::strcmp(debug, "1") == 0))
        settings.log_printf = debugPrintf;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // The server opens no streams; what it might send back on ours gets a modest window.
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = 0;
    // "Local" is seen from this side and means streams that the client opens. The window for the
    // whole connection, next line, can be the same size because there is only one stream.
    params.initial_max_stream_data_bidi_local = 256 * 1024;
    params.initial_max_data = 256 * 1024;
    params.max_idle_timeout = uint64_t(config_.idleTimeoutMs) * NGTCP2_MILLISECONDS;
    // Room for spare connection ids from the server, which every migration uses up one of.
    params.active_connection_id_limit = 8;

    // The last argument is the user pointer that the callbacks receive and of() casts back, so it
    // has to be the Internals object itself.
    int rv = ngtcp2_conn_client_new(&in_->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, in_.get());
    if (rv != 0) {
        error = std::string("ngtcp2_conn_client_new: ") + ngtcp2_strerror(rv);
        closeSocket(fd_);
        return false;
    }

    // Closes only the socket. The connection, session and credentials made so far stay in in_ and
    // are freed by its destructor.
    const auto tlsFailed = [&](const char* what, int code) {
        error = std::string(what) + ": " + gnutls_strerror(code);
        closeSocket(fd_);
        return false;
    };
    if ((rv = gnutls_certificate_allocate_credentials(&in_->credentials)) != 0)
        return tlsFailed("gnutls_certificate_allocate_credentials", rv);
    if ((rv = gnutls_init(&in_->session, GNUTLS_CLIENT)) != 0) return tlsFailed("gnutls_init", rv);
    if ((rv = gnutls_priority_set_direct(in_->session, kPriority, nullptr)) != 0)
        return tlsFailed("gnutls_priority_set_direct", rv);
    // Hooks the session up to QUIC: handshake messages and keys pass through ngtcp2 and not
    // through a socket of GnuTLS's own.
    if ((rv = ngtcp2_crypto_gnutls_configure_client_session(in_->session)) != 0) {
        error = "ngtcp2_crypto_gnutls_configure_client_session failed";
        closeSocket(fd_);
        return false;
    }
    // The server's certificate is self-signed and made afresh at every start: there is nothing to
    // verify it against, so no trust store is loaded and no verification is asked for. The
    // connection is encrypted, not authenticated.
    if ((rv = gnutls_credentials_set(in_->session, GNUTLS_CRD_CERTIFICATE, in_->credentials)) != 0)
        return tlsFailed("gnutls_credentials_set", rv);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kQuicAlpn)),
                        unsigned(std::strlen(kQuicAlpn))};
    if ((rv = gnutls_alpn_set_protocols(in_->session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) != 0)
        return tlsFailed("gnutls_alpn_set_protocols", rv);
    // These links must be in place before the flush() below, which starts the handshake and calls
    // back through them. The session keeps only the address of connRef, which lives in Internals
    // and outlasts the session.
    in_->connRef.get_conn = Internals::getConn;
    in_->connRef.user_data = in_.get();
    gnutls_session_set_ptr(in_->session, &in_->connRef);
    ngtcp2_conn_set_tls_native_handle(in_->conn, in_->session);

    // Nothing is queued yet; this makes ngtcp2 produce the ClientHello and sends it.
    if (!flush()) {
        error = error_;
        return false;
    }
    return true;
}

// Ends the connection after a library error: picks the clearest message, tells the server where
// that makes sense, then closes the socket. A callback's own message goes first, as the library
// code only says that a callback failed. Returns false in each case, so callers can return its
// result.
bool QuicClient::failWithLibraryError(const char* where, int code) {
    if (!in_->callbackError.empty()) {
        fail(in_->callbackError);
    } else if (code == NGTCP2_ERR_IDLE_CLOSE) {
        fail("QUIC connection idle for " + std::to_string(config_.idleTimeoutMs) + " ms: the server is gone");
    } else if (code == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        fail("no QUIC handshake within " + std::to_string(config_.handshakeTimeoutMs) + " ms");
    } else if (code == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_conn_get_connection_close_error(in_->conn, &ccerr);
        // The reason is as long as reasonlen says and has no terminating zero, so the length is
        // passed on.
        std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
        fail("the server closed the QUIC connection (" +
             std::string(ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION ? "application"
                                                                                           : "transport") +
             " error " + std::to_string(ccerr.error_code) + (reason.empty() ? "" : ": " + reason) + ")");
    } else if (code == NGTCP2_ERR_CRYPTO) {
        fail(std::string(where) + ": TLS alert " + std::to_string(ngtcp2_conn_get_tls_alert(in_->conn)));
    } else {
        fail(std::string(where) + ": " + ngtcp2_strerror(code));
    }
    // Tell the server, unless the connection already ended without words.
    const bool silent = code == NGTCP2_ERR_IDLE_CLOSE || code == NGTCP2_ERR_HANDSHAKE_TIMEOUT ||
                        code == NGTCP2_ERR_DRAINING || code == NGTCP2_ERR_DROP_CONN;
    if (!silent) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        // A TLS alert has its own range of QUIC error codes, 0x100 plus the alert: alert 120 is
        // sent as 0x178.
        if (code == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &ccerr, ngtcp2_conn_get_tls_alert(in_->conn), nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, code, nullptr, 0);
        }
        sendConnectionClose(ccerr);
    }
    // Only after sendConnectionClose(), which still needs the socket.
    closed_ = true;
    closeSocket(fd_);
    return false;
}

// Reads what has arrived, hands it to ngtcp2 and then flushes, as input can call for
// acknowledgements or open the way for queued data. Before connect() and after close() there is no
// socket to read, which counts as success.
bool QuicClient::processInput() {
    if (failed()) return false;
    if (fd_ < 0 || in_->conn == nullptr) return true;
    mmsghdr messages[kReceiveBatch];
    iovec vectors[kReceiveBatch];
    sockaddr_in sources[kReceiveBatch];
    // The number of rounds is limited so that a steady stream of datagrams cannot keep the caller
    // from its other work. What is left stays in the socket, and poll() reports it again.
    for (size_t round = 0; round < kMaxDatagramsPerInput / kReceiveBatch; ++round) {
        // Prepared afresh in each round, because recvmmsg() overwrites the address lengths, flags
        // and sizes.
        std::memset(messages, 0, sizeof messages);
        for (size_t i = 0; i < kReceiveBatch; ++i) {
            // Each message has its own slice of the one buffer; message 3 starts at byte 6144.
            vectors[i] = {in_->receiveBuffers.data() + i * kReceiveBufferSize, kReceiveBufferSize};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &sources[i];
            messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        }
        const int got = recvmmsg(fd_, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
            if (errno == EINTR) continue;
            // EAGAIN: drained. ECONNREFUSED and the like: a port-unreachable report of an earlier
            // datagram, which QUIC's own loss recovery and idle time-out deal with.
            break;
        }
        const uint64_t ts = nowNanos();
        for (int i = 0; i < got; ++i) {
            const sockaddr_in& from = sources[i];
            // Only the server's datagrams count (the client never follows a server migration).
            if (from.sin_addr.s_addr != server_.sin_addr.s_addr || from.sin_port != server_.sin_port)
                continue;
            // A datagram cut short has lost the end of its last packet, where the authentication
            // tag is, so that packet could not be decrypted.
            if ((messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;
            ++counters_.datagramsReceived;
            ngtcp2_path path{};
            path.local = {reinterpret_cast<sockaddr*>(&local_), sizeof local_};
            path.remote = {reinterpret_cast<sockaddr*>(const_cast<sockaddr_in*>(&from)), sizeof from};
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(
                in_->conn, &path, &pi, static_cast<uint8_t*>(vectors[i].iov_base), messages[i].msg_len, ts);
            if (rv == 0) continue;
            if (rv == NGTCP2_ERR_DRAINING) {
                ngtcp2_connection_close_error ccerr;
                ngtcp2_conn_get_connection_close_error(in_->conn, &ccerr);
                // The server ending the connection without error after it has had our FIN: all
                // the stream reached it, whether or not its last acknowledgement did.
                if (ccerr.error_code == NGTCP2_NO_ERROR && finSent_ && in_->callbackError.empty()) {
                    // Makes allAcknowledged() true although the last acknowledgement may be
                    // missing. There is no flush on this way out, as the connection has ended.
                    in_->closedByPeer = true;
                    closed_ = true;
                    closeSocket(fd_);
                    return true;
                }
            }
            return failWithLibraryError("ngtcp2_conn_read_pkt", rv);
        }
        // Fewer than a full batch means the socket was empty a moment ago, which saves a call that
        // would only return EAGAIN.
        if (got < int(kReceiveBatch)) break;
    }
    return flush();
}

// In microseconds of the same clock as monotonicMicros(); UINT64_MAX means that there is nothing
// to wait for. The value can change with each packet sent or received, so ask again before each
// poll().
uint64_t QuicClient::nextTimerAt() const {
    if (in_->conn == nullptr || closed_ || failed()) return UINT64_MAX;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(in_->conn);
    if (expiry == UINT64_MAX) return UINT64_MAX;
    // For an expiry of 1000001 ns this gives 1001 µs; plain division would give 1000, one
    // nanosecond too early, and handleTimer() would find nothing due.
    return (expiry + 999) / 1000;  // rounded up: waking early would only spin
}

// May be called at any time, as it does nothing before the expiry. ngtcp2_conn_handle_expiry()
// only updates the state; the packets that follow from it, such as loss probes, are written by
// flush().
bool QuicClient::handleTimer() {
    if (failed()) return false;
    if (in_->conn == nullptr || closed_) return true;
    const uint64_t ts = nowNanos();
    if (ngtcp2_conn_get_expiry(in_->conn) > ts) return true;
    const int rv = ngtcp2_conn_handle_expiry(in_->conn, ts);
    if (rv != 0) return failWithLibraryError("ngtcp2_conn_handle_expiry", rv);
    return flush();
}

// Runs the connection on its own until the handshake is confirmed. It has no deadline of its own:
// the time-out given to ngtcp2 in connect() comes back as an error through handleTimer(). A
// negative interruptFd means that there is none to watch.
bool QuicClient::awaitHandshake(int interruptFd) {
    while (!handshakeConfirmed_) {
        if (failed()) return false;
        if (closed_) return fail("QUIC connection closed during the handshake");
        const uint64_t now = monotonicMicros();
        const uint64_t timer = nextTimerAt();
        const int timeoutMs = pollTimeoutMs(timer, now);
        pollfd fds[2] = {{fd_, POLLIN, 0}, {interruptFd, POLLIN, 0}};
        const int ready = poll(fds, interruptFd >= 0 ? 2 : 1, timeoutMs);
        // After EINTR the revents fields are still zero from their initialisation, so the turn
        // goes on to the timer and polls again.
        if (ready < 0 && errno != EINTR) return fail(std::string("poll: ") + std::strerror(errno));
        if (interruptFd >= 0 && (fds[1].revents & POLLIN) != 0) return fail("interrupted");
        // Tests for more than POLLIN: a pending socket error also wakes poll(), and the read in
        // processInput() clears it.
        if (fds[0].revents != 0 && !processInput()) return false;
        if (!handleTimer()) return false;
    }
    return true;
}

// Only queues the packet; it leaves with the next flush(). False means that it was not taken,
// because the connection failed, closed or is finishing, the size is out of range, or the buffer
// is full.
bool QuicClient::sendPacket(const uint8_t* packet, size_t size) {
    if (failed() || closed_ || finishRequested_) return false;
    if (!buffer_.appendRecord(packet, size)) {
        // Counts only packets of a valid size, so that the number shows how often the buffer was
        // full.
        if (size > 0 && size <= kMaxQuicRecordPayload) ++counters_.recordsRefused;
        return false;
    }
    ++counters_.recordsQueued;
    return true;
}

// Takes effect at the next flush(), which sends the rest of the buffer and then the end of the
// stream. From here on sendPacket() refuses packets.
bool QuicClient::finish() {
    if (failed()) return false;
    finishRequested_ = true;
    return true;
}

bool QuicClient::allAcknowledged() const {
    if (in_->closedByPeer) return true;
    // The byte offsets alone are not enough, because the end of the stream takes up no byte. With
    // an empty stream both are 0 even while the FIN is still on its way, so the packets in flight
    // are looked at as well.
    if (!finSent_ || in_->conn == nullptr || buffer_.ackedOffset() != buffer_.endOffset()) return false;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(in_->conn, &stat);
    return stat.bytes_in_flight == 0;
}

size_t QuicClient::queuedBytes() const {
    return buffer_.heldBytes();
}

size_t QuicClient::unsentBytes() const {
    return buffer_.unsentBytes();
}

// Sends size bytes of datagrams of segmentSize bytes each (the last may be shorter) to to: in one
// sendmsg with UDP_SEGMENT when there are several and GSO works, else one by one. A datagram the
// socket refuses is lost, as it could be on the way; QUIC's loss recovery sends its frames again.
void QuicClient::sendDatagrams(const uint8_t* data, size_t size, size_t segmentSize, const sockaddr_in& to) {
    // Rounded up to count a short last datagram: 3000 bytes in segments of 1200 give (3000 + 1199)
    // / 1200 = 3.
    const size_t segments = (size + segmentSize - 1) / segmentSize;
    if (segments > 1 && gso_) {
        iovec vector{const_cast<uint8_t*>(data), size};
        msghdr message{};
        message.msg_name = const_cast<sockaddr_in*>(&to);
        message.msg_namelen = sizeof to;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = uint16_t(segmentSize);
        // The kernel reads a 16-bit segment size from the control data and cuts the one large
        // buffer into datagrams of that length.
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
        ssize_t sent;
        do {
            sent = sendmsg(fd_, &message, 0);
        } while (sent < 0 && errno == EINTR);
        ++counters_.sendCalls;
        if (sent >= 0) {
            // One call, several datagrams: the ratio of the two counters shows how much the
            // batching saves.
            counters_.datagramsSent += segments;
            return;
        }
        // No GSO on this path (an old kernel, a device without checksum offload): from now on
        // one datagram per call. Other errors lose the datagrams.
        if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return;
        // Falls through to the loop below, which sends this same batch one datagram at a time. The
        // next writeStreamPackets() sees the flag and builds batches of one.
        gso_ = false;
    }
    for (size_t offset = 0; offset < size; offset += segmentSize) {
        const size_t length = std::min(segmentSize, size - offset);
        ssize_t sent;
        do {
            sent = sendto(fd_, data + offset, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        } while (sent < 0 && errno == EINTR);
        ++counters_.sendCalls;
        if (sent >= 0) ++counters_.datagramsSent;
    }
}

// Sends whatever ngtcp2 allows now: queued records, acknowledgements, retransmissions. Has nothing
// to do before connect() or after close() and then reports success.
bool QuicClient::flush() {
    if (failed()) return false;
    if (in_->conn == nullptr || closed_ || fd_ < 0) return true;
    return writeStreamPackets(nowNanos());
}

// Asks ngtcp2 for one packet after another until it has no more to give, collecting them so that
// many leave in one system call. ts is the same for the whole burst.
bool QuicClient::writeStreamPackets(uint64_t ts) {
    // Room for the largest packet under either limit, as ngtcp2 may write packets above the path's
    // current size to probe for a larger one.
    const size_t slot = std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(in_->conn),
                                         ngtcp2_conn_get_path_max_tx_udp_payload_size(in_->conn));
    const size_t maxSegments = gso_ ? kMaxGsoSegments : 1;
    std::vector<uint8_t>& batch = in_->sendBatch;
    // Resized only here, before the loop: dest points into the buffer and would dangle if it moved
    // later.
    if (batch.size() < maxSegments * slot) batch.resize(std::max(kMaxGsoSegments * slot, batch.size()));
    GsoBatcher batcher(maxSegments, kMaxGsoBytes);
    sockaddr_in batchTo = server_;  // where the batch goes: every datagram to its ps.path.remote
    bool streamBlocked = false;

    const auto sendBatch = [&]() {
        if (batcher.segments() > 0)
            sendDatagrams(batch.data(), batcher.bytes(), batcher.segmentSize(), batchTo);
        batcher.clear();
    };

    for (;;) {
        // The next packet goes right after the batch so far; when it cannot join the batch, the
        // batch is sent and the packet moved to the front.
        if (batcher.bytes() + slot > batch.size()) sendBatch();
        uint8_t* dest = batch.data() + batcher.bytes();

        ngtcp2_vec vectors[2];
        size_t vectorCount = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        // With -1 ngtcp2 writes packets without new stream data. That is also the case after the
        // FIN, when acknowledgements and retransmissions still have to go out.
        int64_t stream = -1;
        size_t offered = 0;
        if (streamId_ >= 0 && !finSent_ && !streamBlocked) {
            ByteSpan spans[2];
            vectorCount = buffer_.unsent(spans);
            for (size_t i = 0; i < vectorCount; ++i) {
                vectors[i] = {const_cast<uint8_t*>(spans[i].data), spans[i].size};
                offered += spans[i].size;
            }
            // Offered with each write once finish() was called; ngtcp2 puts the FIN in a packet
            // only when all the offered bytes fit in it too.
            if (finishRequested_) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            if (vectorCount > 0 || finishRequested_) stream = streamId_;
        }

        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        // Stays -1 when the packet carries no data of our stream, which sets it apart from 0, a
        // frame with only the FIN.
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(in_->conn, &ps.path, &pi, dest, slot, &taken,
                                                               flags, stream, vectors, vectorCount, ts);
        if (written < 0) {
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                // No flow-control credit: the bytes stay queued; acknowledgements and the like
                // still go out.
                streamBlocked = true;
                continue;
            }
            // The batch goes out first here and below, since ngtcp2 already counts its packets as
            // sent and would otherwise have to find them lost.
            if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                sendBatch();
                return fail(in_->callbackError.empty() ? "the server reset the QUIC stream"
                                                       : in_->callbackError);
            }
            sendBatch();
            return failWithLibraryError("ngtcp2_conn_writev_stream", int(written));
        }
        if (stream >= 0 && taken >= 0) {
            // Moves on by what this packet took, so that the next turn offers the rest. Of 5000
            // bytes offered with 1300 taken, 3700 remain and finSent_ stays false. When nothing is
            // left but the FIN, offered and taken are both 0 and finSent_ is set.
            buffer_.markSent(size_t(taken));
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && size_t(taken) == offered) finSent_ = true;
        }
        // Nothing more to send, or congestion control or pacing holds it back. An acknowledgement
        // or the timer brings the next attempt.
        if (written == 0) break;

        const size_t size = size_t(written);
        const sockaddr_in to = remoteOf(ps.path, server_);
        // Segments of one batch share a destination and, apart from the last, a size. A packet
        // that does not fit in closes the batch and starts the next one at the front. memmove() is
        // needed as the two places can overlap: a 1200-byte packet behind a batch of 300 bytes
        // moves by only 300.
        if (batcher.segments() > 0 && (!batcher.accepts(size) || !sameEndpoint(to, batchTo))) {
            sendDatagrams(batch.data(), batcher.bytes(), batcher.segmentSize(), batchTo);
            std::memmove(batch.data(), dest, size);
            batcher.clear();
        }
        batchTo = to;
        batcher.add(size);
    }
    sendBatch();
    // Tells ngtcp2 that the burst is over, from which it works out when pacing allows the next
    // one.
    ngtcp2_conn_update_pkt_tx_time(in_->conn, ts);
    // Catches errors from callbacks that returned 0 to ngtcp2, such as stopSending().
    if (!in_->callbackError.empty()) return fail(in_->callbackError);
    return true;
}

// Moves the connection to a new socket, and so a new port, on the same local address; QUIC knows
// the connection by its ids, so the stream goes on. If ngtcp2 refuses with an error that is not
// fatal, the old socket stays in use and the caller can carry on.
bool QuicClient::migrate(std::string& error) {
    if (failed() || closed_ || in_->conn == nullptr) {
        error = failed() ? error_ : "the QUIC connection is not open";
        return false;
    }
    if (!handshakeConfirmed_) {
        error = "cannot migrate before the QUIC handshake is confirmed";
        return false;
    }
    uint16_t port = 0;
    int newFd = openUdpSocket(local_.sin_addr, port, error);
    if (newFd < 0) return false;
    setsockopt(newFd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    setsockopt(newFd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof kSocketBufferBytes);
    sockaddr_in newLocal = localAddressOf(newFd);
    ngtcp2_path path{};
    path.local = {reinterpret_cast<sockaddr*>(&newLocal), sizeof newLocal};
    path.remote = {reinterpret_cast<sockaddr*>(&server_), sizeof server_};
    // Switches at once, without waiting for the new path to be validated. Datagrams still under
    // way to the old port are lost and recovered like other losses.
    const int rv = ngtcp2_conn_initiate_immediate_migration(in_->conn, &path, nowNanos());
    if (rv != 0) {
        closeSocket(newFd);
        if (rv == NGTCP2_ERR_CONN_ID_BLOCKED) {
            error = "cannot migrate: the server gave no spare connection id";
        } else {
            error = std::string("cannot migrate: ") + ngtcp2_strerror(rv);
        }
        if (ngtcp2_err_is_fatal(rv)) {
            // A fatal error ends the connection as a whole: this also closes the old socket, and
            // its message replaces the one above.
            failWithLibraryError("ngtcp2_conn_initiate_immediate_migration", rv);
            error = error_;
        }
        return false;
    }
    // The old socket goes only now that ngtcp2 has accepted the new path. Socket and address must
    // both be replaced before flush(), or packets meant for the new path would leave from the old
    // port.
    closeSocket(fd_);
    fd_ = newFd;
    local_ = newLocal;
    ++counters_.migrations;
    if (!flush()) {
        error = error_;
        return false;
    }
    return true;
}

// Ends the connection at once; bytes not yet acknowledged are not sent again, so wait for
// allAcknowledged() first if they matter. A second call sends nothing, nor does a call after a
// failure.
void QuicClient::close() {
    if (!closed_ && !failed() && in_->conn != nullptr) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);  // transport error NO_ERROR
        sendConnectionClose(ccerr);
    }
    closed_ = true;
    closeSocket(fd_);
}

void QuicClient::sendConnectionClose(const ngtcp2_connection_close_error& ccerr) {
    // Once either side has closed there is nothing more to announce, and without a socket there is
    // no way to do it.
    if (fd_ < 0 || ngtcp2_conn_is_in_closing_period(in_->conn) ||
        ngtcp2_conn_is_in_draining_period(in_->conn))
        return;
    uint8_t packet[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(in_->conn, &ps.path, &pi, packet, sizeof packet,
                                                              &ccerr, nowNanos());
    // The segment size equals the whole size, so exactly one datagram is sent. If ngtcp2 could not
    // write the packet, nothing goes out and the server finds out through its idle time-out.
    if (n > 0) sendDatagrams(packet, size_t(n), size_t(n), remoteOf(ps.path, server_));
}

}  // namespace publish
