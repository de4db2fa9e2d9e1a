/*
 * Runs the server side of one QUIC connection on ngtcp2 and GnuTLS. The first acceptable Initial
 * given to ProcessUdpPacket creates the connection; ngtcp2 then reports the handshake, streams and
 * acknowledgements through the static callbacks. Sending is put off: reads and stream writes
 * schedule a zero-delay alarm, and Run handles expired timers, writes packets and arms the next
 * deadline, with one alarm_ serving both uses. A datagram the transport refuses waits in heldBack_
 * and stops further writing until it has left. Once endSilently has set closed_, incoming
 * datagrams are refused.
 */
#include "quic/net/QuartcSession.hh"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "quic/net/NgtcpMemory.hh"
#include "quic/net/TlsServerCredentials.hh"

namespace net {

namespace {

constexpr uint64_t kNanosPerMicro = 1000;
constexpr uint64_t kNanosPerMilli = 1000000;
constexpr uint64_t kNanosPerSecond = 1000000000;
constexpr size_t kRoutedIdLength = 8;
// Flow-control windows: enough for several Mbit/s over long paths from the start, auto-tuned above.
constexpr uint64_t kInitialStreamWindow = 1024 * 1024;
constexpr uint64_t kInitialConnectionWindow = 4 * 1024 * 1024;
constexpr uint64_t kMaxWindow = 16 * 1024 * 1024;
constexpr uint64_t kIdleTimeoutSeconds = 30;
constexpr uint64_t kDefaultHandshakeTimeoutSeconds = 10;
// Spare ids we accept from the client: it needs only a few, to move to a new address.
constexpr uint64_t kActiveConnectionIdLimit = 4;
constexpr size_t kMaxWriteVectors = 16;
constexpr uint8_t kNoApplicationProtocolAlert = 120;

void writeBigEndian(uint64_t value, uint8_t* bytes) {
    // The highest byte goes first: 0x0102030405060708 is shifted by 56 for bytes[0] = 01 and by 0
    // for bytes[7] = 08.
    for (size_t i = 0; i < kRoutedIdLength; ++i) bytes[i] = uint8_t(value >> (8 * (kRoutedIdLength - 1 - i)));
}

bool hasOurAlpn(gnutls_session_t tls) {
    gnutls_datum_t selected{};
    const char* ours = TlsServerCredentials::alpn();
    // The call fails when no protocol was negotiated. The selected name has no terminating zero,
    // so its length is compared before its bytes.
    return gnutls_alpn_get_selected_protocol(tls, &selected) == 0 && selected.size == strlen(ours) &&
           memcmp(selected.data, ours, selected.size) == 0;
}

}  // namespace

QuartcSession::QuartcSession(const QuartcSessionConfig& config, const QuartcSessionContext& context)
    : config_(config), context_(context) {
    // ngtcp2 needs a path, but the real addresses are the transport's concern. Both ends use this
    // one placeholder, so ngtcp2 sees an unchanging path even when the client moves.
    placeholderAddress_.sin_family = NGTCP2_AF_INET;
    ngtcp2_addr_init(&path_.local, reinterpret_cast<const ngtcp2_sockaddr*>(&placeholderAddress_),
                     sizeof placeholderAddress_);
    ngtcp2_addr_init(&path_.remote, reinterpret_cast<const ngtcp2_sockaddr*>(&placeholderAddress_),
                     sizeof placeholderAddress_);
    // The crypto helpers reach the connection from the TLS session through this reference. It
    // holds this, and path_ points into a member, so the session must stay at one address.
    connectionReference_.get_conn = connectionOf;
    connectionReference_.user_data = this;
}

QuartcSession::~QuartcSession() {
    // A pending alarm holds a raw pointer to this session and has to be cancelled first. The
    // connection borrows the TLS handle, so it is deleted before tls_.
    cancelAlarm();
    streams_.clear();
    if (connection_ != nullptr) ngtcp2_conn_del(connection_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
}

void QuartcSession::OnTransportCanWrite() {
    // This also works after a close, so a held-back closing datagram still leaves;
    // flushAtEndOfBatch then does nothing because closed_ is set.
    if (connection_ != nullptr && sendHeldBackDatagram()) flushAtEndOfBatch();
}

bool QuartcSession::ProcessUdpPacket(const QuicReceivedPacket& packet) {
    if (closed_ || !handshakeStarted_) return false;
    // The result can be ignored: if the datagram still cannot leave, the packet is read all the
    // same and writePackets waits.
    sendHeldBackDatagram();
    const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
    // Receipt times must come from the same clock as now(), because ngtcp2 relates them to the
    // timestamps that Run passes.
    const ngtcp2_tstamp receivedAt = ngtcp2_tstamp(packet.receipt_time()) * kNanosPerMicro;
    if (connection_ == nullptr && !openConnection(bytes, packet.length(), receivedAt)) return false;
    ngtcp2_pkt_info info{};
    const int result = ngtcp2_conn_read_pkt(connection_, &path_, &info, bytes, packet.length(), receivedAt);
    // False does not always mean that the connection ended: handleReadError merely drops a packet
    // that ngtcp2 discards.
    if (result != 0) {
        handleReadError(result);
        return false;
    }
    flushAtEndOfBatch();
    return true;
}

bool QuartcSession::openConnection(const uint8_t* bytes, size_t length, ngtcp2_tstamp now) {
    if (answerUnknownVersion(bytes, length)) return false;
    ngtcp2_pkt_hd header;
    // Only a client's Initial of a version we speak, padded as RFC 9000 requires, opens a connection.
    if (ngtcp2_accept(&header, bytes, length) != 0) return false;

    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = onHandshakeCompleted;
    callbacks.stream_open = onStreamOpen;
    callbacks.recv_stream_data = onStreamData;
    callbacks.stream_close = onStreamClose;
    callbacks.acked_stream_data_offset = onAckedStreamData;
    callbacks.extend_max_stream_data = onExtendMaxStreamData;
    callbacks.get_new_connection_id = onNewConnectionId;
    callbacks.rand = onRandom;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now;
    // Packets are capped at the configured size, and with path MTU discovery off below no larger
    // probes are sent.
    settings.max_tx_udp_payload_size = size_t(config_.max_packet_size);
    settings.max_window = kMaxWindow;
    settings.max_stream_window = kMaxWindow;
    settings.no_pmtud = 1;
    // Zero or a negative setting selects the default, so 0 gives 10 seconds, passed as
    // 10,000,000,000 nanoseconds.
    const int handshakeSeconds = config_.max_time_before_crypto_handshake_secs;
    settings.handshake_timeout =
        (handshakeSeconds > 0 ? uint64_t(handshakeSeconds) : kDefaultHandshakeTimeoutSeconds) *
        kNanosPerSecond;

    ngtcp2_transport_params parameters;
    ngtcp2_transport_params_default(&parameters);
    // The client checks that this matches the destination id of its first Initial and fails the
    // handshake otherwise.
    parameters.original_dcid = header.dcid;
    // The client may have one bidirectional stream open at a time and no unidirectional ones;
    // onStreamClose grants the next.
    parameters.initial_max_streams_bidi = 1;
    parameters.initial_max_streams_uni = 0;
    parameters.initial_max_stream_data_bidi_remote = kInitialStreamWindow;
    parameters.initial_max_data = kInitialConnectionWindow;
    const int idleSeconds = config_.max_idle_time_before_crypto_handshake_secs;
    // This is sent to the client as a transport parameter and holds for the whole connection, not
    // just for the handshake.
    parameters.max_idle_timeout =
        (idleSeconds > 0 ? uint64_t(idleSeconds) : kIdleTimeoutSeconds) * kNanosPerSecond;
    parameters.active_connection_id_limit = kActiveConnectionIdLimit;
    const ngtcp2_cid ourId = newConnectionId();
    // The token is derived from the id and the factory's secret, so the same id yields the same
    // token again without any being stored.
    parameters.stateless_reset_token_present = 1;
    if (ngtcp2_crypto_generate_stateless_reset_token(parameters.stateless_reset_token,
                                                     context_.resetSecret.data(), context_.resetSecret.size(),
                                                     &ourId) != 0) {
        return false;
    }

    // The client's source id becomes the destination of our packets. The last argument comes back
    // to the callbacks as their session pointer.
    if (ngtcp2_conn_server_new(&connection_, &header.scid, &ourId, &path_, header.version, &callbacks,
                               &settings, &parameters, ngtcpMemory(), this) != 0) {
        connection_ = nullptr;
        return false;
    }
    tls_ = context_.credentials->newServerSession();
    if (tls_ == nullptr || ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0) return false;
    gnutls_session_set_ptr(tls_, &connectionReference_);
    ngtcp2_conn_set_tls_native_handle(connection_, tls_);
    return true;
}

bool QuartcSession::answerUnknownVersion(const uint8_t* bytes, size_t length) {
    // Only a datagram of Initial size gets an answer, so that the answer reflects less than came in.
    ngtcp2_version_cid ids;
    // True means that the datagram was dealt with here and must not open a connection, even if no
    // answer could be written.
    if (length < NGTCP2_MAX_UDP_PAYLOAD_SIZE ||
        ngtcp2_pkt_decode_version_cid(&ids, bytes, length, kConnectionIdLength) !=
            NGTCP2_ERR_VERSION_NEGOTIATION) {
        return false;
    }
    uint8_t unusedBits;
    gnutls_rnd(GNUTLS_RND_NONCE, &unusedBits, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t datagram[kMaxDatagramSize];
    // The ids are swapped, since the client's source id is the answer's destination. The answer
    // needs no connection state and goes straight to the transport.
    const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
        datagram, sizeof datagram, unusedBits, ids.scid, ids.scidlen, ids.dcid, ids.dcidlen, versions,
        sizeof versions / sizeof versions[0]);
    if (written > 0)
        config_.packet_transport->Write(reinterpret_cast<const char*>(datagram), size_t(written));
    return true;
}

ngtcp2_cid QuartcSession::newConnectionId() const {
    uint8_t bytes[kConnectionIdLength];
    // With connection_id 1 the id starts with seven zero bytes and 01; the random rest keeps the
    // ids of one connection distinct.
    writeBigEndian(config_.connection_id, bytes);
    gnutls_rnd(GNUTLS_RND_NONCE, bytes + kRoutedIdLength, kConnectionIdLength - kRoutedIdLength);
    ngtcp2_cid id;
    ngtcp2_cid_init(&id, bytes, kConnectionIdLength);
    return id;
}

void QuartcSession::handleReadError(int error) {
    ngtcp2_connection_close_error closeError;
    // There are three outcomes: ignore the packet, end without sending, or leave the switch with
    // closeError filled in and send a close.
    switch (error) {
        case NGTCP2_ERR_DISCARD_PKT:
        case NGTCP2_ERR_CLOSING:
            return;
        case NGTCP2_ERR_DRAINING: {
            // The client closed the connection, so nothing may be sent back; its own error code is
            // what the delegate hears.
            ngtcp2_connection_close_error peerError;
            ngtcp2_conn_get_connection_close_error(connection_, &peerError);
            endSilently(int(peerError.error_code), true);
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_IDLE_CLOSE:
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            endSilently(error, false);
            return;
        case NGTCP2_ERR_CRYPTO:
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &closeError, ngtcp2_conn_get_tls_alert(connection_), nullptr, 0);
            break;
        default:
            // A refusal in onHandshakeCompleted arrives here as a plain callback failure. The flag
            // turns it into TLS alert 120, which QUIC carries as error 0x100 + 120 = 376.
            if (alpnRefused_) {
                ngtcp2_connection_close_error_set_transport_error_tls_alert(
                    &closeError, kNoApplicationProtocolAlert, nullptr, 0);
            } else {
                ngtcp2_connection_close_error_set_transport_error_liberr(&closeError, error, nullptr, 0);
            }
            break;
    }
    closeWithError(closeError, error);
}

void QuartcSession::Run() {
    // Cleared first, or armExpiry below would take the flush for still pending and set no timer.
    // connection_ is set by now, as alarms are scheduled only once it exists.
    flushScheduled_ = false;
    if (closed_) return;
    const ngtcp2_tstamp current = now();
    if (ngtcp2_conn_get_expiry(connection_) <= current) {
        const int result = ngtcp2_conn_handle_expiry(connection_, current);
        if (result != 0) {
            handleReadError(result);
            return;
        }
    }
    writePackets(current);
    armExpiry(current);
}

void QuartcSession::flushAtEndOfBatch() {
    // A zero delay runs after the handler that read this datagram returned: the acknowledgements of a
    // whole batch of datagrams then leave together.
    if (flushScheduled_ || closed_) return;
    // The flush takes the place of the expiry alarm. No deadline is lost, because Run checks the
    // expiry too and arms it again.
    cancelAlarm();
    alarm_ = context_.taskRunner->Schedule(this, 0);
    flushScheduled_ = true;
}

void QuartcSession::armExpiry(ngtcp2_tstamp current) {
    if (closed_ || flushScheduled_) return;
    cancelAlarm();
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(connection_);
    if (expiry == UINT64_MAX) return;
    // Rounded up: a timer that fires before its deadline finds nothing to do and would spin.
    const uint64_t delayMs = expiry > current ? (expiry - current + kNanosPerMilli - 1) / kNanosPerMilli : 0;
    // With 1.2 ms left the delay is 2 ms, with exactly 1 ms left it is 1 ms, and a deadline
    // already past gives 0.
    alarm_ = context_.taskRunner->Schedule(this, delayMs);
}

void QuartcSession::cancelAlarm() {
    // Dropping the handle alone would leave the task scheduled, so it is cancelled before the
    // reset.
    if (alarm_ != nullptr) alarm_->Cancel();
    alarm_.reset();
}

void QuartcSession::writePackets(ngtcp2_tstamp current) {
    // There is room for one held-back datagram, so no new packet is made while it is occupied.
    if (heldBackLength_ > 0) return;
    // ngtcp2 is told that this buffer holds max_packet_size bytes, so that setting must not exceed
    // kMaxDatagramSize.
    uint8_t datagram[kMaxDatagramSize];
    for (;;) {
        QuartcStream* stream = streamWithUnsentData();
        ngtcp2_vec vectors[kMaxWriteVectors];
        const size_t vectorCount = stream != nullptr ? stream->unsentData(vectors, kMaxWriteVectors) : 0;
        const uint32_t flags = stream != nullptr && stream->finUnsent() ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0;
        // Stays -1 when the packet carries no stream data. Without a stream the id passed is -1
        // too, and the packet holds only acknowledgements and other control frames.
        ngtcp2_ssize taken = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(
            connection_, nullptr, nullptr, datagram, config_.max_packet_size, &taken, flags,
            stream != nullptr ? stream->stream_id() : -1, vectors, vectorCount, current);
        if (written < 0) {
            // Lack of flow-control credit is no connection error; onExtendMaxStreamData asks for
            // another flush when the client grants the stream more.
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR) break;
            ngtcp2_connection_close_error closeError;
            ngtcp2_connection_close_error_set_transport_error_liberr(&closeError, int(written), nullptr, 0);
            closeWithError(closeError, int(written));
            return;
        }
        // Zero counts as well, since a FIN can go out without bytes. This comes before transmit
        // because ngtcp2 already regards the packet as sent, and a refused one is kept.
        if (stream != nullptr && taken >= 0)
            stream->onSent(size_t(taken), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        if (written == 0 || !transmit(datagram, size_t(written))) break;
    }
    // ngtcp2 paces the next burst from this time, which can move the expiry that armExpiry reads
    // afterwards.
    ngtcp2_conn_update_pkt_tx_time(connection_, current);
}

QuartcStream* QuartcSession::streamWithUnsentData() {
    for (auto& entry : streams_) {
        if (entry.second->hasUnsentData()) return entry.second.get();
    }
    return nullptr;
}

bool QuartcSession::transmit(const uint8_t* bytes, size_t length) {
    if (config_.packet_transport->Write(reinterpret_cast<const char*>(bytes), length) > 0) return true;
    // The bytes are copied because the caller's buffer is on its stack. False tells writePackets
    // to stop, as a second refusal would overwrite this datagram.
    memcpy(heldBack_.data(), bytes, length);
    heldBackLength_ = length;
    return false;
}

bool QuartcSession::sendHeldBackDatagram() {
    if (heldBackLength_ == 0) return true;
    if (config_.packet_transport->Write(reinterpret_cast<const char*>(heldBack_.data()), heldBackLength_) <=
        0) {
        return false;
    }
    heldBackLength_ = 0;
    return true;
}

void QuartcSession::closeWithError(const ngtcp2_connection_close_error& error, int reportedError) {
    uint8_t datagram[kMaxDatagramSize];
    const ngtcp2_ssize written = ngtcp2_conn_write_connection_close(connection_, nullptr, nullptr, datagram,
                                                                    config_.max_packet_size, &error, now());
    // The client gets the wire error while the delegate gets reportedError. If nothing could be
    // written, the session ends all the same.
    if (written > 0) transmit(datagram, size_t(written));
    endSilently(reportedError, false);
}

void QuartcSession::endSilently(int reportedError, bool fromRemote) {
    if (closed_) return;
    // Set before the delegate is called, so that it hears of the end once and calls it makes back
    // into the session find it closed.
    closed_ = true;
    cancelAlarm();
    flushScheduled_ = false;
    if (delegate_ != nullptr) delegate_->OnConnectionClosed(reportedError, fromRemote);
}

ngtcp2_tstamp QuartcSession::now() const {
    return ngtcp2_tstamp(context_.clock->NowMicroseconds()) * kNanosPerMicro;
}

void QuartcSession::onWriteWanted(void* session) {
    // Streams call this when they have something to send. It only schedules, so a write made
    // inside an ngtcp2 callback does not re-enter ngtcp2.
    static_cast<QuartcSession*>(session)->flushAtEndOfBatch();
}

ngtcp2_conn* QuartcSession::connectionOf(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<QuartcSession*>(reference->user_data)->connection_;
}

int QuartcSession::onHandshakeCompleted(ngtcp2_conn* /*connection*/, void* session) {
    auto* self = static_cast<QuartcSession*>(session);
    // GnuTLS lets a client that offers no ALPN at all complete the handshake.
    if (!hasOurAlpn(self->tls_)) {
        self->alpnRefused_ = true;
        // Failing the callback makes ngtcp2_conn_read_pkt return an error, which leads to
        // handleReadError.
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    self->handshakeConfirmed_ = true;
    // ngtcp2 is still reading the packet at this point, so the delegate may take over ownership of
    // the session but must not destroy it.
    if (self->delegate_ != nullptr) self->delegate_->OnCryptoHandshakeComplete();
    return 0;
}

int QuartcSession::onStreamOpen(ngtcp2_conn* connection, int64_t streamId, void* session) {
    auto* self = static_cast<QuartcSession*>(session);
    auto stream = std::make_unique<QuartcStream>(streamId, onWriteWanted, self);
    QuartcStream* opened = stream.get();
    // The map owns the stream, while ngtcp2 keeps a raw pointer that later callbacks receive as
    // stream. It is valid until onStreamClose erases the entry.
    self->streams_[streamId] = std::move(stream);
    ngtcp2_conn_set_stream_user_data(connection, streamId, opened);
    // The delegate can attach itself to the stream here, before its first data is delivered.
    if (self->delegate_ != nullptr) self->delegate_->OnIncomingStream(opened);
    return 0;
}

int QuartcSession::onStreamData(ngtcp2_conn* connection, uint32_t flags, int64_t streamId,
                                uint64_t /*offset*/, const uint8_t* data, size_t length, void* /*session*/,
                                void* stream) {
    if (stream != nullptr) {
        static_cast<QuartcStream*>(stream)->deliver(data, length, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
    }
    // Credit goes back as the bytes are consumed, or the client stalls at the first window.
    ngtcp2_conn_extend_max_stream_offset(connection, streamId, length);
    ngtcp2_conn_extend_max_offset(connection, length);
    return 0;
}

int QuartcSession::onStreamClose(ngtcp2_conn* connection, uint32_t /*flags*/, int64_t streamId,
                                 uint64_t /*errorCode*/, void* session, void* stream) {
    auto* self = static_cast<QuartcSession*>(session);
    // The stream is told before the erase frees it, so pointers to it must not be used after this
    // callback.
    if (stream != nullptr) static_cast<QuartcStream*>(stream)->close();
    self->streams_.erase(streamId);
    // The client may open its next stream.
    if (ngtcp2_is_bidi_stream(streamId)) ngtcp2_conn_extend_max_streams_bidi(connection, 1);
    return 0;
}

int QuartcSession::onAckedStreamData(ngtcp2_conn* /*connection*/, int64_t /*streamId*/, uint64_t offset,
                                     uint64_t length, void* /*session*/, void* stream) {
    // Bytes sent stay in the stream until the client has acknowledged them, as they may have to be
    // sent again.
    if (stream != nullptr) static_cast<QuartcStream*>(stream)->acknowledge(offset, length);
    return 0;
}

int QuartcSession::onExtendMaxStreamData(ngtcp2_conn* /*connection*/, int64_t /*streamId*/,
                                         uint64_t /*maxData*/, void* session, void* stream) {
    // Fresh credit matters only if data is waiting; otherwise the flush would be needless.
    if (stream != nullptr && static_cast<QuartcStream*>(stream)->hasUnsentData()) onWriteWanted(session);
    return 0;
}

int QuartcSession::onNewConnectionId(ngtcp2_conn* /*connection*/, ngtcp2_cid* id, uint8_t* token,
                                     size_t length, void* session) {
    auto* self = static_cast<QuartcSession*>(session);
    // Every id keeps the routed prefix, so the connection is found after the client moves to one.
    if (length != kConnectionIdLength) return NGTCP2_ERR_CALLBACK_FAILURE;
    *id = self->newConnectionId();
    // Made from the same secret as the first id's token in openConnection, so one rule covers all
    // ids of the connection.
    return ngtcp2_crypto_generate_stateless_reset_token(token, self->context_.resetSecret.data(),
                                                        self->context_.resetSecret.size(), id) == 0
               ? 0
               : NGTCP2_ERR_CALLBACK_FAILURE;
}

void QuartcSession::onRandom(uint8_t* destination, size_t length, const ngtcp2_rand_ctx* /*context*/) {
    gnutls_rnd(GNUTLS_RND_RANDOM, destination, length);
}

}  // namespace net
