// A server-side QUIC version 1 connection on ngtcp2 with GnuTLS. The connection is made from the
// client's first Initial packet; every datagram it sends leaves through the configured transport,
// and its one timer (the connection's expiry, or a flush at the end of the current batch of input)
// runs on the task runner.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "quic/net/QuartcClockInterface.hh"
#include "quic/net/QuartcFactoryInterface.hh"
#include "quic/net/QuartcSessionInterface.hh"
#include "quic/net/QuartcStream.hh"
#include "quic/net/QuartcTaskRunnerInterface.hh"

namespace net {

class TlsServerCredentials;

// What the sessions of one factory share: its runtime, its TLS identity and the secret behind the
// stateless reset tokens of their connection ids.
struct QuartcSessionContext {
    QuartcTaskRunnerInterface* taskRunner;
    QuartcClockInterface* clock;
    const TlsServerCredentials* credentials;
    std::array<uint8_t, 32> resetSecret;
};

class QuartcSession final : public QuartcSessionInterface, private QuartcTaskRunnerInterface::Task {
public:
    QuartcSession(const QuartcSessionConfig& config, const QuartcSessionContext& context);
    ~QuartcSession() override;
    QuartcSession(const QuartcSession&) = delete;
    QuartcSession& operator=(const QuartcSession&) = delete;

    void SetDelegate(Delegate* delegate) override { delegate_ = delegate; }
    void OnTransportCanWrite() override;
    void StartCryptoHandshake() override { handshakeStarted_ = true; }
    bool ProcessUdpPacket(const QuicReceivedPacket& packet) override;
    bool IsCryptoHandshakeConfirmed() const override { return handshakeConfirmed_; }
    bool IsClosed() const override { return closed_; }

    // Connection ids of this session are this long; the first 8 bytes are the configured id.
    static constexpr size_t kConnectionIdLength = 16;

private:
    static constexpr size_t kMaxDatagramSize = 1500;

    bool openConnection(const uint8_t* bytes, size_t length, ngtcp2_tstamp now);
    // Sends a Version Negotiation packet (RFC 9000, section 6) for a client's Initial of another
    // version; true when the datagram was one.
    bool answerUnknownVersion(const uint8_t* bytes, size_t length);
    ngtcp2_cid newConnectionId() const;
    void handleReadError(int error);
    void Run() override;
    void flushAtEndOfBatch();
    void armExpiry(ngtcp2_tstamp now);
    void cancelAlarm();
    void writePackets(ngtcp2_tstamp now);
    QuartcStream* streamWithUnsentData();
    bool transmit(const uint8_t* bytes, size_t length);
    bool sendHeldBackDatagram();
    // Sends CONNECTION_CLOSE with the error and ends the session.
    void closeWithError(const ngtcp2_connection_close_error& error, int reportedError);
    // Ends the session without a word to the peer.
    void endSilently(int reportedError, bool fromRemote);
    ngtcp2_tstamp now() const;

    static void onWriteWanted(void* session);
    static ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference);
    static int onHandshakeCompleted(ngtcp2_conn* connection, void* session);
    static int onStreamOpen(ngtcp2_conn* connection, int64_t streamId, void* session);
    static int onStreamData(ngtcp2_conn* connection, uint32_t flags, int64_t streamId, uint64_t offset,
                            const uint8_t* data, size_t length, void* session, void* stream);
    static int onStreamClose(ngtcp2_conn* connection, uint32_t flags, int64_t streamId, uint64_t errorCode,
                             void* session, void* stream);
    static int onAckedStreamData(ngtcp2_conn* connection, int64_t streamId, uint64_t offset, uint64_t length,
                                 void* session, void* stream);
    static int onExtendMaxStreamData(ngtcp2_conn* connection, int64_t streamId, uint64_t maxData,
                                     void* session, void* stream);
    static int onNewConnectionId(ngtcp2_conn* connection, ngtcp2_cid* id, uint8_t* token, size_t length,
                                 void* session);
    static void onRandom(uint8_t* destination, size_t length, const ngtcp2_rand_ctx* context);

    QuartcSessionConfig config_;
    QuartcSessionContext context_;
    Delegate* delegate_ = nullptr;
    ngtcp2_conn* connection_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref connectionReference_{};
    // The connection's one path: addressing is the transport's business, so ngtcp2 sees a fixed
    // pair of placeholder addresses.
    ngtcp2_sockaddr_in placeholderAddress_{};
    ngtcp2_path path_{};
    std::unordered_map<int64_t, std::unique_ptr<QuartcStream>> streams_;
    std::unique_ptr<QuartcTaskRunnerInterface::ScheduledTask> alarm_;
    bool flushScheduled_ = false;
    bool handshakeStarted_ = false;
    bool handshakeConfirmed_ = false;
    bool alpnRefused_ = false;
    bool closed_ = false;
    // A datagram the transport could not take, sent before anything else.
    std::array<uint8_t, kMaxDatagramSize> heldBack_{};
    size_t heldBackLength_ = 0;
};

}  // namespace net
