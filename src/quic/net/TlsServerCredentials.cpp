/*
 * Makes one TLS identity in memory and turns it into server sessions for QUIC. A key is generated,
 * a certificate is signed with it, both are loaded into a GnuTLS credentials object, and the
 * priority string is parsed once; if one of these steps fails, the caller gets null instead of a
 * half-built object. Each new session then borrows the shared credentials, since GnuTLS keeps a
 * pointer to them, so this object must outlive the sessions it made.
 */
#include "quic/net/TlsServerCredentials.hh"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>

namespace net {

namespace {

constexpr char kAlpn[] = "korvid-rtp";
// TLS 1.3 only, the AEADs that QUIC packet protection defines, and no middlebox compatibility
// mode, which QUIC forbids.
constexpr char kPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
// Counted from the moment the certificate is made. With the hour of backdating below, the whole
// validity window is 365 days and one hour.
constexpr time_t kValiditySeconds = 365 * 24 * 3600;

// Frees the key on each way out of build. The null check covers a key whose init never succeeded.
struct PrivateKey {
    gnutls_x509_privkey_t key = nullptr;
    ~PrivateKey() {
        if (key != nullptr) gnutls_x509_privkey_deinit(key);
    }
};

struct Certificate {
    gnutls_x509_crt_t crt = nullptr;
    ~Certificate() {
        if (crt != nullptr) gnutls_x509_crt_deinit(crt);
    }
};

// The bits argument carries a curve here, not a size: GNUTLS_CURVE_TO_BITS marks the value so that
// GnuTLS picks P-256.
bool makeKey(PrivateKey& key) {
    return gnutls_x509_privkey_init(&key.key) == 0 &&
           gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0;
}

bool makeSelfSignedCertificate(const PrivateKey& key, Certificate& certificate) {
    unsigned char serial[16];
    if (gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial) != 0) return false;
    serial[0] &= 0x7F;  // a positive number
    const time_t now = time(nullptr);
    static const char kCommonName[] = "korvid-ingest";
    // Signing comes last because the signature covers the fields set before it. Passing the
    // certificate as its own issuer makes it self-signed. The start time lies an hour back so that
    // a peer whose clock runs slow does not see a certificate from the future.
    return gnutls_x509_crt_init(&certificate.crt) == 0 &&
           gnutls_x509_crt_set_version(certificate.crt, 3) == 0 &&
           gnutls_x509_crt_set_serial(certificate.crt, serial, sizeof serial) == 0 &&
           gnutls_x509_crt_set_activation_time(certificate.crt, now - 3600) == 0 &&
           gnutls_x509_crt_set_expiration_time(certificate.crt, now + kValiditySeconds) == 0 &&
           gnutls_x509_crt_set_dn_by_oid(certificate.crt, GNUTLS_OID_X520_COMMON_NAME, 0, kCommonName,
                                         sizeof kCommonName - 1) == 0 &&
           gnutls_x509_crt_set_key(certificate.crt, key.key) == 0 &&
           gnutls_x509_crt_sign2(certificate.crt, certificate.crt, key.key, GNUTLS_DIG_SHA256, 0) == 0;
}

}  // namespace

std::unique_ptr<TlsServerCredentials> TlsServerCredentials::generate() {
    std::unique_ptr<TlsServerCredentials> credentials(new TlsServerCredentials());
    if (!credentials->build()) return nullptr;
    return credentials;
}

bool TlsServerCredentials::build() {
    PrivateKey key;
    Certificate certificate;
    if (!makeKey(key) || !makeSelfSignedCertificate(key, certificate)) return false;
    if (gnutls_certificate_allocate_credentials(&credentials_) != 0) return false;
    // Only a negative result is an error, since GnuTLS can answer success with an index. The
    // credentials keep their own copies, so the local key and certificate may be freed on return.
    if (gnutls_certificate_set_x509_key(credentials_, &certificate.crt, 1, key.key) < 0) return false;
    return gnutls_priority_init(&priorities_, kPriorities, nullptr) == 0;
}

TlsServerCredentials::~TlsServerCredentials() {
    if (priorities_ != nullptr) gnutls_priority_deinit(priorities_);
    if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

gnutls_session_t TlsServerCredentials::newServerSession() const {
    gnutls_session_t session = nullptr;
    // QUIC does not use TLS's EndOfEarlyData message, hence the second flag.
    if (gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
    // The length leaves out the terminating zero: the protocol name is 10 bytes on the wire.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                            unsigned(strlen(kAlpn))};
    if (gnutls_priority_set(session, priorities_) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
        gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        // Until the return below, the session belongs to this function, so a failed setup must
        // free it here.
        gnutls_deinit(session);
        return nullptr;
    }
    return session;
}

const char* TlsServerCredentials::alpn() {
    return kAlpn;
}

}  // namespace net
