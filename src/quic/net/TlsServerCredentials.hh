// The server's TLS 1.3 identity for QUIC: an ECDSA P-256 key and a self-signed certificate made in
// memory, never written anywhere, plus the cipher priorities that QUIC allows.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>

namespace net {

class TlsServerCredentials {
public:
    // Null when the key or the certificate cannot be made.
    static std::unique_ptr<TlsServerCredentials> generate();
    ~TlsServerCredentials();
    TlsServerCredentials(const TlsServerCredentials&) = delete;
    TlsServerCredentials& operator=(const TlsServerCredentials&) = delete;

    // A server TLS session with these credentials, the priorities and the ALPN "korvid-rtp"
    // required; null on failure. The caller deinitialises it.
    gnutls_session_t newServerSession() const;

    static const char* alpn();

private:
    TlsServerCredentials() = default;
    bool build();

    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priorities_ = nullptr;
};

}  // namespace net
