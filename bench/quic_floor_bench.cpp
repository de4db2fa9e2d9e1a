// The floor for RTP over QUIC: what ONE thread costs per received record when it does nothing but
// QUIC. A bare receiver on plain ngtcp2 and GnuTLS (epoll, recvmmsg, one UDP port, connections told
// apart by their connection ids) parses the length-prefixed records of each connection's stream and
// counts them; publisher threads in the same process send 1200-byte RTP packets over their QUIC
// connections, as fast as congestion control lets them or paced. The ingest server's figures over
// QUIC can be set against these on the same machine.
// Run it in a loopback-only network namespace, for example:
//   unshare -n sh -c 'ip link set lo up; ./quic_floor_bench --connections 3 --threads 3'
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchSupport.hh"
#include "QuicLoadGenerator.hh"
#include "ThreadUsage.hh"

namespace {

using bench::monotonicNanos;
using bench::parseDouble;
using bench::parseLong;
using bench::parseSwitch;
using bench::raiseDescriptorLimit;

// Short headers carry no id length, so the receiver relies on every id it hands out being exactly
// this long. It passes this length to the header decoder, and find() rejects ids of any other
// length.
constexpr size_t kCidLength = 16;
constexpr size_t kCidPrefixLength = 4;  // the same in every id of a connection: short headers route by it
// The size matters beyond speed: runOnce() takes a completely full batch as the sign that more
// input may be queued.
constexpr size_t kReceiveBatch = 64;
constexpr size_t kDatagramCapacity = 2048;
constexpr size_t kSendBatch = 64;
// Each outgoing slot has this capacity, and the slot size is also the limit given to ngtcp2 when
// it writes a packet.
constexpr size_t kMaxDatagram = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
constexpr int kSocketBufferBytes = 8 * 1024 * 1024;
// Ten milliseconds, the longest single wait. The receiving thread has to come back this often to
// notice a stop request or a window that the main thread has just set.
constexpr int64_t kIdleWaitNs = 10000000;
// Used without its terminating zero, hence the "sizeof - 1" where it is offered.
constexpr const char kAlpn[] = "korvid-rtp";
// QUIC runs on TLS 1.3 alone and forbids its middlebox compatibility mode, so both are fixed here.
constexpr const char kPriorities[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

struct Options {
    long connections = 1;
    long threads = 3;
    double seconds = 5;
    double warmup = 1;
    double rate = 0;  // records per second per connection; 0: as fast as congestion control allows
    long packetBytes = 1200;
    bool pin = true;
    std::string perfOutput;  // "perf record" of the receiving thread over the window, when set
};

constexpr char kUsage[] =
    "usage: quic_floor_bench [--connections N] [--threads T] [--seconds S] [--warmup S] [--rate PPS]\n"
    "                        [--packet BYTES] [--pin on|off] [--perf FILE]\n"
    "  --rate: RTP packets per second per connection, 0 (default) as fast as congestion control allows\n";

// Answers false on an unknown option, a missing value or a value out of range.
bool parseOptions(int argc, char** argv, Options& options) {
    // Options come strictly in pairs of name and value. With "--rate 100 --pin", argc is 4: i = 1
    // takes the rate, then i = 3 finds no value at index 4 and the parse fails.
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        bool ok = false;
        if (name == "--connections")
            ok = parseLong(value, 1, 10000, options.connections);
        else if (name == "--threads")
            ok = parseLong(value, 1, 256, options.threads);
        else if (name == "--seconds")
            ok = parseDouble(value, 0.1, 86400, options.seconds);
        else if (name == "--warmup")
            ok = parseDouble(value, 0, 86400, options.warmup);
        else if (name == "--rate")
            ok = parseDouble(value, 0, 1e7, options.rate);
        else if (name == "--packet")
            ok = parseLong(value, 16, 65535, options.packetBytes);
        else if (name == "--pin")
            ok = parseSwitch(value, options.pin);
        else if (name == "--perf")
            ok = (options.perfOutput = value, true);
        // An unknown name matches no branch and leaves ok false, so it is refused in the same way
        // as a bad value.
        if (!ok) return false;
    }
    return true;
}

// The same clock as the wait computation and the measuring window, so ngtcp2 expiry times can be
// compared directly with monotonicNanos().
ngtcp2_tstamp nowNs() {
    return ngtcp2_tstamp(monotonicNanos());
}

// ----- TLS -----

// A self-signed ECDSA P-256 certificate made at start-up, shared by every connection.
class ServerCredentials {
public:
    // create() can stop after any step, so each handle is released only if it was made.
    ~ServerCredentials() {
        if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
        if (priorities_ != nullptr) gnutls_priority_deinit(priorities_);
        if (certificate_ != nullptr) gnutls_x509_crt_deinit(certificate_);
        if (key_ != nullptr) gnutls_x509_privkey_deinit(key_);
    }

    // The steps build on each other and stop at the first failure: the key must exist before the
    // certificate is signed, and both before they go into the credentials. On false the object is
    // unusable, but the destructor still frees what was made.
    bool create() {
        return gnutls_x509_privkey_init(&key_) == 0 &&
               gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) == 0 &&
               signCertificate() && gnutls_certificate_allocate_credentials(&credentials_) == 0 &&
               gnutls_certificate_set_x509_key(credentials_, &certificate_, 1, key_) == 0 &&
               gnutls_priority_init(&priorities_, kPriorities, nullptr) == 0;
    }

    // Prepares a server session for QUIC; the connection reference lets the crypto helpers find it.
    bool configure(gnutls_session_t session, ngtcp2_crypto_conn_ref* reference) const {
        // The GnuTLS datum has a non-const pointer, which is the only reason for the casts.
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)),
                            unsigned(sizeof kAlpn - 1)};
        // ALPN is mandatory here, so a client that does not offer the same protocol name fails the
        // handshake.
        if (gnutls_priority_set(session, priorities_) != 0 ||
            gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_) != 0 ||
            gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0 ||
            ngtcp2_crypto_gnutls_configure_server_session(session) != 0)
            return false;
        // The ngtcp2 crypto helpers read this pointer back from the session and call the
        // reference's function to reach the ngtcp2_conn. The reference must therefore stay at its
        // address for as long as the session lives.
        gnutls_session_set_ptr(session, reference);
        return true;
    }

private:
    bool signCertificate() {
        // The certificate is valid from one hour before start-up to one day after it.
        const time_t now = time(nullptr);
        const unsigned char serial[1] = {1};
        const char name[] = "quic-floor-bench";
        return gnutls_x509_crt_init(&certificate_) == 0 &&
               gnutls_x509_crt_set_version(certificate_, 3) == 0 &&
               gnutls_x509_crt_set_serial(certificate_, serial, sizeof serial) == 0 &&
               gnutls_x509_crt_set_activation_time(certificate_, now - 3600) == 0 &&
               gnutls_x509_crt_set_expiration_time(certificate_, now + 86400) == 0 &&
               gnutls_x509_crt_set_dn_by_oid(certificate_, GNUTLS_OID_X520_COMMON_NAME, 0, name,
                                             sizeof name - 1) == 0 &&
               gnutls_x509_crt_set_key(certificate_, key_) == 0 &&
               gnutls_x509_crt_sign2(certificate_, certificate_, key_, GNUTLS_DIG_SHA256, 0) == 0;
    }

    gnutls_x509_privkey_t key_ = nullptr;
    gnutls_x509_crt_t certificate_ = nullptr;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_priority_t priorities_ = nullptr;
};

// ----- the receiver -----

struct ReceiveCounts {
    // Goes up when a record's length prefix is complete, so the last record counted may still have
    // bytes on the way.
    uint64_t records = 0;
    uint64_t recordBytes = 0;
    uint64_t datagrams = 0;
    // Only datagrams that sendmmsg accepted; those dropped on a full send queue are left out.
    uint64_t datagramsSent = 0;
    uint64_t receiveCalls = 0;
    uint64_t waits = 0;
};

// The stream's records (16-bit little-endian length, then the packet) cut at arbitrary places.
class RecordCounter {
public:
    // A small state machine whose state survives between calls, so a cut may fall inside the
    // length or the body. For a 1200-byte record the prefix bytes are 0xB0 and 0x04: the first
    // makes length_ 176, the second adds 4 << 8 = 1024, giving 1200. If the data ends after 0xB0,
    // lengthBytes_ stays 1 and the next call goes on from there.
    void consume(const uint8_t* data, size_t size, ReceiveCounts& counts) {
        while (size > 0) {
            // Body bytes are skipped in one step without being looked at, which keeps the cost per
            // record independent of its size.
            if (remaining_ > 0) {
                const size_t taken = std::min(remaining_, size);
                remaining_ -= taken;
                data += taken;
                size -= taken;
                continue;
            }
            length_ |= size_t(*data++) << (8 * lengthBytes_);
            --size;
            if (++lengthBytes_ < 2) continue;
            // A record of length zero is counted too: remaining_ stays 0, and the next byte starts
            // a new prefix.
            remaining_ = length_;
            counts.records += 1;
            counts.recordBytes += length_;
            length_ = 0;
            lengthBytes_ = 0;
        }
    }

private:
    // Body bytes of the current record still to be skipped; 0 means that the next byte belongs to
    // a length prefix.
    size_t remaining_ = 0;
    size_t length_ = 0;
    unsigned lengthBytes_ = 0;
};

class Receiver;
struct Connection;

// Every connection's one timer, earliest first; nodes are moved, never reallocated, when a timer changes.
using TimerQueue = std::set<std::pair<ngtcp2_tstamp, Connection*>>;

// One accepted QUIC connection. ngtcp2, the TLS reference, both lookup maps and the timer queue
// keep its raw address, so it is held by unique_ptr and never moves while they refer to it.
struct Connection {
    Receiver* owner = nullptr;
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t tls = nullptr;
    ngtcp2_crypto_conn_ref reference{};
    // The first four bytes of every id this server issues for the connection, and its key in
    // byPrefix_.
    uint32_t prefix = 0;
    std::string originalDcid;
    RecordCounter records;
    // Points at this connection's single entry in the queue from accept() until removeEnded(). A
    // connection with nothing due is parked at UINT64_MAX instead of being taken out, so the
    // iterator stays valid.
    TimerQueue::iterator timer;
    // Set while the connection is listed in withInput_, so that several datagrams in one batch
    // list it only once.
    bool hadInput = false;
    // An ended connection is ignored by reads and writes, but its memory and map entries stay
    // until removeEnded() at the end of the round.
    bool ended = false;

    ~Connection() {
        // The ngtcp2 connection goes first because it holds the TLS session as its native handle.
        if (conn != nullptr) ngtcp2_conn_del(conn);
        if (tls != nullptr) gnutls_deinit(tls);
    }
};

ngtcp2_conn* connectionOf(ngtcp2_crypto_conn_ref* reference) {
    return static_cast<Connection*>(reference->user_data)->conn;
}

// One slot of the send batch. The message headers point into the slot, so its contents must not
// change between queueDatagram() and the flush.
struct OutgoingDatagram {
    uint8_t bytes[kMaxDatagram];
    sockaddr_in destination;
    iovec vector;
};

class Receiver {
public:
    // Buffers, vectors and source addresses are tied to the message headers once, since recvmmsg
    // reuses them unchanged for every batch. The reset secret is random for each run, so reset
    // tokens differ from one run to the next.
    Receiver(const ServerCredentials& credentials) : credentials_(credentials) {
        gnutls_rnd(GNUTLS_RND_RANDOM, resetSecret_, sizeof resetSecret_);
        setUpCallbacks();
        for (size_t i = 0; i < kReceiveBatch; ++i) {
            receiveVectors_[i] = {receiveBuffers_[i].data(), kDatagramCapacity};
            receiveMessages_[i].msg_hdr.msg_iov = &receiveVectors_[i];
            receiveMessages_[i].msg_hdr.msg_iovlen = 1;
            receiveMessages_[i].msg_hdr.msg_name = &sources_[i];
        }
    }

    ~Receiver() {
        if (epoll_ >= 0) close(epoll_);
        if (socket_ >= 0) close(socket_);
    }

    // Binds 127.0.0.1 on an ephemeral port; the bound address is every path's local address.
    bool open() {
        socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (socket_ < 0) return false;
        // A queue that holds bursts of several publishers: drops would only measure loss recovery.
        int bufferBytes = kSocketBufferBytes;
        // The forced variant may exceed the system's limit but needs a privilege. Without it the
        // plain option is used, which the kernel caps at its configured maximum.
        if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes) != 0)
            setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
        local_ = bench::loopbackAddress(0);
        socklen_t length = sizeof local_;
        // Binding to port 0 lets the kernel choose; getsockname then writes the chosen port into
        // local_, where port() and the path addresses read it.
        if (bind(socket_, reinterpret_cast<sockaddr*>(&local_), sizeof local_) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&local_), &length) != 0)
            return false;
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        return epoll_ >= 0 && epoll_ctl(epoll_, EPOLL_CTL_ADD, socket_, &event) == 0;
    }

    uint16_t port() const { return ntohs(local_.sin_port); }
    const ReceiveCounts& counts() const { return counts_; }

    // One round: waits for input or the earliest timer unless input is known to be queued, takes
    // one batch, then writes for every connection that had input, then serves due timers.
    void runOnce(int64_t latestWakeNs) {
        // The order within a round matters: writing after the whole batch lets one acknowledgement
        // cover many packets, and removal comes last because withInput_ and due_ hold raw pointers
        // until they are cleared.
        if (!inputQueued_) waitForInput(latestWakeNs);
        // If exactly 64 datagrams were queued, the flag is set although nothing is left. The next
        // round then skips the wait, receives 0 and clears the flag, at the price of one empty
        // call.
        inputQueued_ = receiveBatch() == kReceiveBatch;
        writeConnectionsWithInput();
        serveTimers();
        removeEnded();
    }

private:
    // Packet protection and the TLS handshake are left to ngtcp2's ready-made crypto helpers. The
    // last three callbacks are the receiver's own: randomness, new connection ids and stream data.
    void setUpCallbacks() {
        callbacks_.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks_.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks_.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks_.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks_.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks_.update_key = ngtcp2_crypto_update_key_cb;
        callbacks_.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks_.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks_.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks_.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks_.rand = fillRandom;
        callbacks_.get_new_connection_id = issueConnectionId;
        callbacks_.recv_stream_data = receiveStreamData;
    }

    static void fillRandom(uint8_t* destination, size_t length, const ngtcp2_rand_ctx*) {
        gnutls_rnd(GNUTLS_RND_NONCE, destination, length);
    }

    // ngtcp2 calls this when it wants another id for the client to use. The new id repeats the
    // connection's prefix, so find() routes it without any new map entry.
    static int issueConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
        Connection& connection = *static_cast<Connection*>(user);
        if (length != kCidLength) return NGTCP2_ERR_CALLBACK_FAILURE;
        connection.owner->makeConnectionId(connection.prefix, *cid);
        return connection.owner->resetToken(*cid, token) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    }

    // Counts the records and gives the credit straight back, or the publisher stalls at the window.
    static int receiveStreamData(ngtcp2_conn* conn, uint32_t, int64_t streamId, uint64_t, const uint8_t* data,
                                 size_t length, void* user, void*) {
        Connection& connection = *static_cast<Connection*>(user);
        connection.records.consume(data, length, connection.owner->counts_);
        // QUIC limits a stream and the whole connection separately, and either one can stall the
        // sender, so both are raised by the bytes just consumed. The new limits reach the
        // publisher with a later write().
        ngtcp2_conn_extend_max_stream_offset(conn, streamId, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }

    // The prefix is copied in the machine's own byte order. find() copies it back the same way, so
    // no conversion is needed.
    void makeConnectionId(uint32_t prefix, ngtcp2_cid& cid) {
        cid.datalen = kCidLength;
        std::memcpy(cid.data, &prefix, kCidPrefixLength);
        gnutls_rnd(GNUTLS_RND_NONCE, cid.data + kCidPrefixLength, kCidLength - kCidPrefixLength);
    }

    // The token is computed from the id and the secret, so the same id always gives the same token
    // and none has to be stored.
    bool resetToken(const ngtcp2_cid& cid, uint8_t* token) const {
        return ngtcp2_crypto_generate_stateless_reset_token(token, resetSecret_, sizeof resetSecret_, &cid) ==
               0;
    }

    // Draws again until no live connection has the prefix; a duplicate would send one connection's
    // short-header packets to another.
    uint32_t unusedPrefix() {
        uint32_t prefix = 0;
        do gnutls_rnd(GNUTLS_RND_NONCE, &prefix, sizeof prefix);
        while (byPrefix_.count(prefix) != 0);
        return prefix;
    }

    // Sleeps until input arrives or the nearest of three times: the caller's limit, the idle limit
    // and the first timer. With now at 1000 ms, a caller limit of 1004 ms and a timer at 1002 ms,
    // it waits at most 2 ms. An overdue timer gives a negative difference, which becomes 0.
    void waitForInput(int64_t latestWakeNs) {
        const int64_t now = monotonicNanos();
        int64_t wake = std::min(latestWakeNs, now + kIdleWaitNs);
        const ngtcp2_tstamp firstTimer = timers_.empty() ? UINT64_MAX : timers_.begin()->first;
        // The comparison is unsigned so that UINT64_MAX, meaning no timer, is never the smaller
        // one. The cast back to signed happens only for a value below wake.
        if (firstTimer < ngtcp2_tstamp(wake)) wake = int64_t(firstTimer);
        const int64_t waitNs = std::max<int64_t>(wake - now, 0);
        const timespec timeout{time_t(waitNs / 1000000000), long(waitNs % 1000000000)};
        epoll_event event;
        // The result is not needed: the receive that follows does not block and finds out by
        // itself whether there is input.
        epoll_pwait2(epoll_, &event, 1, &timeout, nullptr);
        ++counts_.waits;
    }

    size_t receiveBatch() {
        // The kernel overwrites the address length on each receive, so it must be set again before
        // every call.
        for (size_t i = 0; i < kReceiveBatch; ++i)
            receiveMessages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        const int got = recvmmsg(socket_, receiveMessages_.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
        ++counts_.receiveCalls;
        if (got <= 0) return 0;
        // One clock reading serves the whole batch and the writes after it, which saves a reading
        // per datagram.
        now_ = nowNs();
        for (int i = 0; i < got; ++i) {
            handleDatagram(receiveBuffers_[size_t(i)].data(), receiveMessages_[size_t(i)].msg_len,
                           sources_[size_t(i)]);
        }
        counts_.datagrams += uint64_t(got);
        return size_t(got);
    }

    void handleDatagram(uint8_t* data, size_t size, sockaddr_in& source) {
        ngtcp2_version_cid ids;
        // Short headers do not state their id length, so it is supplied here. Long headers carry a
        // version, while short ones leave ids.version at 0, and the code below tells them apart by
        // that.
        const int decoded = ngtcp2_pkt_decode_version_cid(&ids, data, size, kCidLength);
        if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
            sendVersionNegotiation(ids, source);
            return;
        }
        if (decoded != 0) return;
        Connection* connection = find(ids);
        // Only a long header can open a connection; a short header with an unknown id is dropped.
        if (connection == nullptr && ids.version != 0) connection = accept(data, size, source);
        if (connection == nullptr || connection->ended) return;
        ngtcp2_path path = pathFrom(source);
        const ngtcp2_pkt_info info{};
        // This runs the callbacks, so receiveStreamData() has already counted the records in the
        // packet when it returns.
        const int read = ngtcp2_conn_read_pkt(connection->conn, &path, &info, data, size, now_);
        if (read != 0) {
            end(*connection, read);
            return;
        }
        // Replies wait until the whole batch has been read; runOnce() then writes once for each
        // listed connection.
        if (!connection->hadInput) {
            connection->hadInput = true;
            withInput_.push_back(connection);
        }
    }

    // The path only points at local_ and the caller's source, so it must not be used after either
    // is gone.
    ngtcp2_path pathFrom(sockaddr_in& source) {
        return {{reinterpret_cast<sockaddr*>(&local_), sizeof local_},
                {reinterpret_cast<sockaddr*>(&source), sizeof source},
                nullptr};
    }

    // Long headers may still carry the client's original destination id; all others carry ours.
    Connection* find(const ngtcp2_version_cid& ids) {
        if (ids.version != 0) {
            const auto original =
                byOriginalDcid_.find(std::string(reinterpret_cast<const char*>(ids.dcid), ids.dcidlen));
            if (original != byOriginalDcid_.end()) return original->second;
        }
        // The length check also makes sure that the four prefix bytes are there to copy.
        if (ids.dcidlen != kCidLength) return nullptr;
        uint32_t prefix;
        std::memcpy(&prefix, ids.dcid, kCidPrefixLength);
        const auto found = byPrefix_.find(prefix);
        return found == byPrefix_.end() ? nullptr : found->second;
    }

    // Builds the connection completely before entering it in the maps, the timer queue and the
    // list. On an early return, unique_ptr frees the half-built object and nothing refers to it.
    // The client's first destination id is registered because its packets may keep using it until
    // it learns the server's id.
    Connection* accept(const uint8_t* data, size_t size, sockaddr_in& source) {
        ngtcp2_pkt_hd header;
        if (ngtcp2_accept(&header, data, size) != 0) return nullptr;
        auto connection = std::make_unique<Connection>();
        connection->owner = this;
        connection->prefix = unusedPrefix();
        // Must be set before configure(), which stores its address in the TLS session.
        connection->reference = {connectionOf, connection.get()};
        ngtcp2_cid serverId;
        makeConnectionId(connection->prefix, serverId);
        ngtcp2_settings settings;
        ngtcp2_transport_params params;
        if (!fillParameters(header, serverId, settings, params)) return nullptr;
        ngtcp2_path path = pathFrom(source);
        // Seen from the server, the peer's id is the client's source id, and serverId is the
        // server's own.
        if (ngtcp2_conn_server_new(&connection->conn, &header.scid, &serverId, &path, header.version,
                                   &callbacks_, &settings, &params, nullptr, connection.get()) != 0 ||
            gnutls_init(&connection->tls, GNUTLS_SERVER) != 0 ||
            !credentials_.configure(connection->tls, &connection->reference))
            return nullptr;
        ngtcp2_conn_set_tls_native_handle(connection->conn, connection->tls);
        connection->originalDcid.assign(reinterpret_cast<const char*>(header.dcid.data), header.dcid.datalen);
        byOriginalDcid_[connection->originalDcid] = connection.get();
        byPrefix_[connection->prefix] = connection.get();
        // Entries are pairs of time and address, so any number of connections can be parked at
        // UINT64_MAX without colliding.
        connection->timer = timers_.emplace(UINT64_MAX, connection.get()).first;
        connections_.push_back(std::move(connection));
        return connections_.back().get();
    }

    bool fillParameters(const ngtcp2_pkt_hd& header, const ngtcp2_cid& serverId, ngtcp2_settings& settings,
                        ngtcp2_transport_params& params) const {
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_;
        // The windows start at 1 MiB for the stream and 1.5 MiB for the connection, set below, and
        // ngtcp2 may enlarge them up to these limits as the traffic needs.
        settings.max_stream_window = 16 * 1024 * 1024;
        settings.max_window = 24 * 1024 * 1024;
        ngtcp2_transport_params_default(&params);
        // The client checks that this id matches the one it first sent and gives up the handshake
        // if it does not.
        params.original_dcid = header.dcid;
        // The client may open a single bidirectional stream, which is why one RecordCounter per
        // connection is enough.
        params.initial_max_streams_bidi = 1;
        params.initial_max_streams_uni = 0;
        params.initial_max_stream_data_bidi_remote = 1024 * 1024;
        params.initial_max_data = 1536 * 1024;
        params.max_idle_timeout = 30 * NGTCP2_SECONDS;
        params.active_connection_id_limit = 4;
        // This token belongs to the first server id; issueConnectionId() supplies the tokens for
        // the later ones.
        params.stateless_reset_token_present = 1;
        return resetToken(serverId, params.stateless_reset_token);
    }

    void sendVersionNegotiation(const ngtcp2_version_cid& ids, const sockaddr_in& source) {
        const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
        OutgoingDatagram& out = outgoing_[queued_];
        uint8_t unused;
        gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
        // The reply swaps the ids: the client's source id becomes the destination, and the other
        // way round.
        const ngtcp2_ssize size = ngtcp2_pkt_write_version_negotiation(
            out.bytes, sizeof out.bytes, unused, ids.scid, ids.scidlen, ids.dcid, ids.dcidlen, versions, 1);
        if (size > 0) queueDatagram(size_t(size), &source);
    }

    void writeConnectionsWithInput() {
        for (Connection* connection : withInput_) {
            connection->hadInput = false;
            if (!connection->ended) write(*connection);
        }
        withInput_.clear();
        flushDatagrams();
    }

    // Everything the connection may send now (acknowledgements, credit, handshake), then its timer.
    void write(Connection& connection) {
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        ngtcp2_pkt_info info;
        for (;;) {
            // The slot is looked up again on each pass because queueDatagram() moves queued_ on,
            // or back to 0 after a flush.
            OutgoingDatagram& out = outgoing_[queued_];
            // Stream -1 with no data asks only for what ngtcp2 itself has to send. A result of 0
            // means there is nothing more for now.
            const ngtcp2_ssize size =
                ngtcp2_conn_writev_stream(connection.conn, &path.path, &info, out.bytes, sizeof out.bytes,
                                          nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, now_);
            if (size < 0) {
                end(connection, int(size));
                return;
            }
            if (size == 0) break;
            queueDatagram(size_t(size), reinterpret_cast<const sockaddr_in*>(path.path.remote.addr));
        }
        // Tells ngtcp2 once, after the burst, when the packets were sent, so that its pacing can
        // follow.
        ngtcp2_conn_update_pkt_tx_time(connection.conn, now_);
        setTimer(connection, ngtcp2_conn_get_expiry(connection.conn));
    }

    void setTimer(Connection& connection, ngtcp2_tstamp expiry) {
        if (connection.timer->first == expiry) return;
        // Set elements cannot be changed in place because their order depends on the time. Taking
        // the node out, changing it and putting it back keeps the order without an allocation, and
        // connection.timer is updated to the new place.
        auto node = timers_.extract(connection.timer);
        node.value().first = expiry;
        connection.timer = timers_.insert(std::move(node)).position;
    }

    // Only the timers due now: one that a write sets again for now waits for the next round.
    void serveTimers() {
        // Reading and writing the batch took time, so the clock is read again before deciding what
        // is due.
        now_ = nowNs();
        // The due connections are copied out first, since write() and end() move timer entries and
        // would disturb a walk over the queue. Entries parked at UINT64_MAX are never reached, so
        // a connection that has already ended is not served.
        for (auto timer = timers_.begin(); timer != timers_.end() && timer->first <= now_; ++timer) {
            due_.push_back(timer->second);
        }
        for (Connection* connection : due_) {
            const int handled = ngtcp2_conn_handle_expiry(connection->conn, now_);
            if (handled != 0) {
                end(*connection, handled);
                continue;
            }
            // Handling an expiry only updates the connection's state; the packets it calls for go
            // out here, and the next timer is set.
            write(*connection);
        }
        due_.clear();
        flushDatagrams();
    }

    // Ends a connection after a failed read, write or timer; a closing packet goes out where one is due.
    void end(Connection& connection, int error) {
        // Runs once per connection, because reads, writes and timers all pass over a connection
        // that has ended.
        connection.ended = true;
        ++endedWaiting_;
        setTimer(connection, UINT64_MAX);
        // No packet is due when the peer has already closed, when the connection timed out or must
        // be dropped silently, or when a close was sent before.
        if (error == NGTCP2_ERR_DRAINING || error == NGTCP2_ERR_DROP_CONN || error == NGTCP2_ERR_IDLE_CLOSE ||
            error == NGTCP2_ERR_HANDSHAKE_TIMEOUT || ngtcp2_conn_is_in_closing_period(connection.conn))
            return;
        ngtcp2_connection_close_error reason;
        // A TLS failure is reported to the peer by its alert; other errors are translated from the
        // ngtcp2 code.
        if (error == NGTCP2_ERR_CRYPTO) {
            ngtcp2_connection_close_error_set_transport_error_tls_alert(
                &reason, ngtcp2_conn_get_tls_alert(connection.conn), nullptr, 0);
        } else {
            ngtcp2_connection_close_error_set_transport_error_liberr(&reason, error, nullptr, 0);
        }
        ngtcp2_path_storage path;
        ngtcp2_path_storage_zero(&path);
        ngtcp2_pkt_info info;
        OutgoingDatagram& out = outgoing_[queued_];
        const ngtcp2_ssize size = ngtcp2_conn_write_connection_close(
            connection.conn, &path.path, &info, out.bytes, sizeof out.bytes, &reason, now_);
        if (size > 0)
            queueDatagram(size_t(size), reinterpret_cast<const sockaddr_in*>(path.path.remote.addr));
    }

    void removeEnded() {
        // Saves a walk over all connections in the usual round, where none has ended.
        if (endedWaiting_ == 0) return;
        endedWaiting_ = 0;
        for (auto& connection : connections_) {
            if (!connection->ended) continue;
            // The map entries and the timer go first, while the connection still holds the keys
            // and the iterator needed to find them. The emptied pointers are then squeezed out of
            // the list in one pass.
            byOriginalDcid_.erase(connection->originalDcid);
            byPrefix_.erase(connection->prefix);
            timers_.erase(connection->timer);
            connection.reset();
        }
        connections_.erase(std::remove(connections_.begin(), connections_.end(), nullptr),
                           connections_.end());
    }

    // The datagram is already in outgoing_[queued_]; it leaves with the next full batch or flush.
    void queueDatagram(size_t size, const sockaddr_in* destination) {
        OutgoingDatagram& out = outgoing_[queued_];
        out.destination = *destination;
        out.vector = {out.bytes, size};
        msghdr& header = sendMessages_[queued_].msg_hdr;
        header = msghdr{};
        header.msg_name = &out.destination;
        header.msg_namelen = sizeof out.destination;
        header.msg_iov = &out.vector;
        header.msg_iovlen = 1;
        // Flushing as soon as the batch is full keeps queued_ below kSendBatch between calls, so
        // outgoing_[queued_] is always a free slot for the next writer.
        if (++queued_ == kSendBatch) flushDatagrams();
    }

    // sendmmsg may accept only part of the batch: with 64 queued and 40 accepted, the next call
    // starts at the 41st. After an error other than an interrupt, the rest is dropped and the
    // queue is emptied all the same.
    void flushDatagrams() {
        size_t sent = 0;
        while (sent < queued_) {
            const int n = sendmmsg(socket_, sendMessages_.data() + sent, unsigned(queued_ - sent), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a full send queue on loopback: QUIC recovers what is lost
            sent += size_t(n);
        }
        counts_.datagramsSent += sent;
        queued_ = 0;
    }

    // Held by reference, so the credentials must outlive the receiver; main() declares them first.
    const ServerCredentials& credentials_;
    uint8_t resetSecret_[32];
    ngtcp2_callbacks callbacks_{};
    int socket_ = -1;
    int epoll_ = -1;
    sockaddr_in local_{};
    // The time passed to the ngtcp2 calls, refreshed after each non-empty batch and before the
    // timers are served.
    ngtcp2_tstamp now_ = 0;
    bool inputQueued_ = false;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::unordered_map<uint32_t, Connection*> byPrefix_;
    std::unordered_map<std::string, Connection*> byOriginalDcid_;
    std::vector<Connection*> withInput_;
    std::vector<Connection*> due_;
    TimerQueue timers_;
    size_t endedWaiting_ = 0;
    std::array<std::array<uint8_t, kDatagramCapacity>, kReceiveBatch> receiveBuffers_{};
    std::array<iovec, kReceiveBatch> receiveVectors_{};
    std::array<sockaddr_in, kReceiveBatch> sources_{};
    std::array<mmsghdr, kReceiveBatch> receiveMessages_{};
    std::array<OutgoingDatagram, kSendBatch> outgoing_{};
    std::array<mmsghdr, kSendBatch> sendMessages_{};
    size_t queued_ = 0;
    // Written and read on the receiving thread alone while it runs, so the counters need neither
    // atomics nor a lock.
    ReceiveCounts counts_;
};

// ----- the run -----

struct Snapshot {
    int64_t nanos = 0;
    int64_t cpuNanos = 0;
    ReceiveCounts counts;
    bench::QuicLoadTotals sent;
};

// The receiving thread's side of the run: it takes its own snapshots at the edges of the window,
// which the main thread sets once every connection is up.
struct Run {
    // INT64_MAX means not set yet, so the receiving thread's comparison with the current time
    // stays false until the main thread stores a real value.
    std::atomic<int64_t> windowStartNs{INT64_MAX};
    std::atomic<int64_t> windowEndNs{INT64_MAX};
    std::atomic<bool> windowDone{false};
    std::atomic<bool> stop{false};
    std::atomic<int> receiverTid{0};
    // Plain data, written by the receiving thread and read by the main thread only after joining
    // it.
    Snapshot first;
    Snapshot last;
};

// Must be called on the receiving thread, since the CPU time is that of the calling thread.
Snapshot takeSnapshot(const Receiver& receiver, const bench::QuicLoadGenerator& generator) {
    Snapshot snapshot;
    snapshot.nanos = monotonicNanos();
    snapshot.cpuNanos = bench::callingThreadCpuNs();
    snapshot.counts = receiver.counts();
    snapshot.sent = generator.totals();
    return snapshot;
}

void receive(Receiver& receiver, const bench::QuicLoadGenerator& generator, const std::vector<int>& cores,
             Run& run) {
    bench::pinThread(0, cores);
    // Published so that the main thread can attach the profiler to this thread.
    run.receiverTid.store(int(gettid()));
    bool started = false;
    bool finished = false;
    while (!run.stop.load(std::memory_order_relaxed)) {
        const int64_t now = monotonicNanos();
        const int64_t start = run.windowStartNs.load(std::memory_order_relaxed);
        const int64_t end = run.windowEndNs.load(std::memory_order_relaxed);
        if (!started && now >= start) {
            run.first = takeSnapshot(receiver, generator);
            started = true;
        }
        if (started && !finished && now >= end) {
            run.last = takeSnapshot(receiver, generator);
            finished = true;
            run.windowDone.store(true);
        }
        // The wait is limited by the next window edge, so a quiet receiver still takes its
        // snapshot on time. With no edge ahead the limit is INT64_MAX, and the receiver's own idle
        // limit brings the loop back to check for a stop.
        receiver.runOnce(!started ? start : finished ? INT64_MAX : end);
    }
}

void printReport(const Options& options, const Snapshot& first, const Snapshot& last) {
    // The measured length, not the requested one, because a snapshot is taken at the first pass
    // after its edge.
    const double seconds = double(last.nanos - first.nanos) / 1e9;
    const double records = double(last.counts.records - first.counts.records);
    // With no records received, the per-record figures print as 0 instead of dividing by zero.
    const double perRecord = records > 0 ? 1 / records : 0;
    auto perRecordOf = [&](uint64_t ReceiveCounts::*counter) {
        return double(last.counts.*counter - first.counts.*counter) * perRecord;
    };
    const double cpuNanos = double(last.cpuNanos - first.cpuNanos);
    std::printf("%5s %7s %9s %6s %11s %8s %7s %8s %9s %9s %9s %8s %10s\n", "conns", "threads", "rate",
                "bytes", "rx_pkt/s", "Gbit/s", "rx_cpu%", "us/pkt", "dgram/pkt", "calls/pkt", "acks/pkt",
                "waits/s", "tx_pkt/s");
    // For example, 1,000,000 records of 1200 bytes in 5 s with 2.5 s of CPU time give 200,000
    // packets/s, 1.92 Gbit/s, 50% CPU and 2.5 us per packet.
    std::printf("%5ld %7ld %9.1f %6ld %11.0f %8.3f %7.1f %8.3f %9.3f %9.4f %9.4f %8.0f %10.0f\n",
                options.connections, options.threads, options.rate, options.packetBytes, records / seconds,
                double(last.counts.recordBytes - first.counts.recordBytes) * 8 / seconds / 1e9,
                100 * cpuNanos / (seconds * 1e9), cpuNanos / 1000 * perRecord,
                perRecordOf(&ReceiveCounts::datagrams), perRecordOf(&ReceiveCounts::receiveCalls),
                perRecordOf(&ReceiveCounts::datagramsSent),
                double(last.counts.waits - first.counts.waits) / seconds,
                double(last.sent.packets - first.sent.packets) / seconds);
    std::printf(
        "# over %.2f s; rate: RTP packets/s per connection offered (0 = as fast as congestion control "
        "allows); "
        "rx_pkt/s, Gbit/s: RTP packets (records) and their bytes received by the one receiver thread; "
        "rx_cpu%%, us/pkt: its CPU (user + system); dgram/pkt: QUIC datagrams received per RTP packet; "
        "calls/pkt: its recvmmsg calls per RTP packet; acks/pkt: datagrams it sent per RTP packet; "
        "waits/s: its epoll waits; tx_pkt/s: RTP packets the publishers queued\n",
        seconds);
    if (last.sent.failedFlows > 0)
        std::printf("# %u connections failed during the run\n", last.sent.failedFlows);
}

// Opens the window after the warm-up and waits until the receiving thread has closed it.
void measureWindow(const Options& options, Run& run) {
    const int64_t start = monotonicNanos() + int64_t(options.warmup * 1e9);
    // The end is stored before the start, so the window is already bounded when its opening time
    // is announced.
    run.windowEndNs.store(start + int64_t(options.seconds * 1e9));
    run.windowStartNs.store(start);
    // The receiving thread opens the window by itself; this sleep only delays the profiler so that
    // it covers the window and not the warm-up.
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup));
    const pid_t profiler =
        options.perfOutput.empty()
            ? -1
            : bench::startThreadProfiler(options.perfOutput, run.receiverTid.load(), options.seconds);
    while (!run.windowDone.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Waits for the profiler to exit while the receiving thread is still running, since main()
    // stops that thread only after this returns.
    if (profiler > 0) waitpid(profiler, nullptr, 0);
}

// Every connection gets the same target, because the receiver has one port and tells connections
// apart by their ids.
bench::QuicLoadOptions loadOptions(const Options& options, uint16_t port, const std::vector<int>& cores) {
    bench::QuicLoadOptions load;
    load.targets.assign(size_t(options.connections), bench::loopbackAddress(port));
    load.threads = unsigned(options.threads);
    load.packetsPerSecond = options.rate;
    load.packetBytes = size_t(options.packetBytes);
    load.cores = cores;
    return load;
}

}  // namespace

int main(int argc, char** argv) {
    bench::answerHelp(argc, argv, kUsage);
    Options options;
    if (!parseOptions(argc, argv, options)) bench::failUsage(kUsage);
    ServerCredentials credentials;
    if (!credentials.create()) {
        std::fprintf(stderr, "cannot make the server certificate\n");
        return 1;
    }
    Receiver receiver(credentials);
    if (!receiver.open()) {
        std::perror("receiver socket");
        return 1;
    }
    const bench::CoreSplit cores = options.pin ? bench::splitCores() : bench::CoreSplit{};
    // Made after open(), which is what determines the port.
    bench::QuicLoadGenerator generator(loadOptions(options, receiver.port(), cores.others));
    Run run;
    // The receiver must already be running when connect() is called, because it answers the
    // handshakes.
    std::thread receiverThread(receive, std::ref(receiver), std::cref(generator), std::cref(cores.measured),
                               std::ref(run));
    std::string error;
    const bool connected = generator.connect(error);
    if (connected) {
        std::fprintf(stderr, "quic_floor_bench: receiver thread %d, port %u, %ld connections up\n",
                     run.receiverTid.load(), unsigned(receiver.port()), options.connections);
        generator.startSending();
        measureWindow(options, run);
    }
    // Load stops first, then the receiver. The receiving thread also reads the generator's totals,
    // so it is joined while the generator still exists.
    generator.stop();
    run.stop.store(true);
    receiverThread.join();
    // Checked only after the join, because returning with the thread still joinable would
    // terminate the process.
    if (!connected) {
        std::fprintf(stderr, "quic_floor_bench: %s\n", error.c_str());
        return 1;
    }
    printReport(options, run.first, run.last);
    return 0;
}
