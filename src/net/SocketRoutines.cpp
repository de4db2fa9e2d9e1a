/*
 * Wraps the platform's socket calls: opens, configures, reads, writes and closes sockets, and
 * turns many of their failures into result messages of the environment. Successful opens raise a
 * counter that closeSocket lowers, accepted connections and spare descriptors included, so a
 * descriptor obtained here must be closed through closeSocket or the descriptor budget miscounts.
 * Setup creates the socket, sets address reuse and binds; a failure after creation closes it
 * again. The NoReuse counts, guarded by a mutex, decide the reuse option at the moment of setup,
 * so existing sockets are not affected by them.
 */
#include "net/SocketRoutines.hh"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "core/ByteOrder.hh"
#include "platform/Sockets.hh"

namespace {

constexpr uint32_t kAnyAddress = 0;

// Sockets opened here and not yet closed, for the descriptor budget.
std::atomic<long> socketsOpen{0};

void countOpenedSocket() {
    socketsOpen.fetch_add(1, std::memory_order_relaxed);
}

// Live NoReuse objects per environment; an environment without an entry reuses addresses.
std::mutex& suspensionLock() {
    // A function-local static is built at first use, so the lock is ready even for sockets opened
    // during static initialization.
    static std::mutex lock;
    return lock;
}

std::unordered_map<const UsageEnvironment*, unsigned>& reuseSuspensions() {
    static std::unordered_map<const UsageEnvironment*, unsigned> suspensions;
    return suspensions;
}

int reuseFlag(const UsageEnvironment& env) {
    std::lock_guard<std::mutex> guard(suspensionLock());
    // Looks up with count because operator[] would insert an entry, and the mere presence of an
    // entry turns reuse off.
    return reuseSuspensions().count(&env) == 0 ? 1 : 0;
}

void keepError(int* error, int err) {
    if (error != nullptr) *error = err;
}

// Reports msg with the socket error err, then closes the half-made socket.
int failSetup(UsageEnvironment& env, int sock, const char* msg, int err, int* error = nullptr) {
    // err is passed in as a value read right after the failing call, since the close below may
    // change the system's last error.
    env.setResultErrMsg(msg, err);
    keepError(error, err);
    closeSocket(sock);
    return -1;
}

// Sockets never leak into child processes.
int createSocket(UsageEnvironment& env, platform::SocketKind kind, const char* failureMessage, int* error) {
    if (!platform::initializeSockets()) {
        env.setResultErrMsg("Failed to initialize 'winsock': ");
        keepError(error, platform::lastSocketError());
        return -1;
    }
    const int sock = platform::openSocket(kind);
    if (sock < 0) {
        // Read before the message is composed, which might itself disturb the last error.
        const int err = platform::lastSocketError();
        env.setResultErrMsg(failureMessage, err);
        keepError(error, err);
        return -1;
    }
    // From here on each failure path has to go through closeSocket, as failSetup does, to take
    // this count back.
    countOpenedSocket();
    return sock;
}

// SO_REUSEADDR from the environment's flag, then a bind to the port on all interfaces.
bool reuseAndBind(UsageEnvironment& env, int sock, uint16_t port, int* error) {
    // The option has to precede the bind, which is where the system checks for a port conflict.
    if (!platform::setReuseAddress(sock, reuseFlag(env) != 0)) {
        failSetup(env, sock, "setsockopt(SO_REUSEADDR) error: ", platform::lastSocketError(), error);
        return false;
    }
    if (!platform::bindTo(sock, kAnyAddress, port)) {
        int err = platform::lastSocketError();
        char msg[64];
        std::snprintf(msg, sizeof msg, "bind() error (port number: %d): ", int(networkToHost16(port)));
        failSetup(env, sock, msg, err, error);
        return false;
    }
    return true;
}

unsigned bufferSizeOrZero(UsageEnvironment& env, int sock, platform::BufferKind kind) {
    unsigned size = 0;
    if (platform::getBufferSize(sock, kind, size)) return size;
    env.setResultErrMsg("getBufferSize() error: ", platform::lastSocketError());
    return 0;
}

struct BufferOption {
    int sock;
    platform::BufferKind kind;
};

bool trySetBufferSize(void* context, unsigned size) {
    auto* target = static_cast<BufferOption*>(context);
    return platform::setBufferSize(target->sock, target->kind, size);
}

unsigned increaseBufferTo(UsageEnvironment& env, int sock, platform::BufferKind kind,
                          unsigned requestedSize) {
    // An unreadable size counts as 0, so the negotiation then covers the whole range below the
    // request.
    unsigned currentSize = bufferSizeOrZero(env, sock, kind);
    BufferOption target{sock, kind};
    unsigned acceptedSize = 0;
    if (negotiateBufferSize(currentSize, requestedSize, trySetBufferSize, &target, acceptedSize)) {
        // This is the size the system agreed to set, not one read back; the system may report a
        // different one.
        return acceptedSize;
    }
    // Reached when each attempt was refused or the buffer was already as large as requested. The
    // caller gets the size in force, or 0 when it cannot be read.
    return bufferSizeOrZero(env, sock, kind);
}

// The bound local port, 0 when the socket has none yet.
bool localPort(int sock, uint16_t& port) {
    uint32_t address = 0;
    return platform::localAddress(sock, address, port);
}

}  // namespace

int setupDatagramSocket(UsageEnvironment& env, uint16_t port, int* error) {
    int sock = createSocket(env, platform::SocketKind::Datagram, "unable to create datagram socket: ", error);
    // When reuseAndBind answers false it has already closed the socket, so sock must not be closed
    // again here.
    if (sock < 0 || !reuseAndBind(env, sock, port, error)) return -1;
    return sock;
}

int setupStreamSocket(UsageEnvironment& env, uint16_t port, bool makeNonBlocking) {
    int sock = createSocket(env, platform::SocketKind::Stream, "unable to create stream socket: ", nullptr);
    if (sock < 0 || !reuseAndBind(env, sock, port, nullptr)) return -1;
    // The socket is already bound at this point, so a failure here also gives the port back
    // through failSetup.
    if (makeNonBlocking && !makeSocketNonBlocking(sock)) {
        return failSetup(env, sock, "failed to make non-blocking: ", platform::lastSocketError());
    }
    return sock;
}

NoReuse::NoReuse(UsageEnvironment& env) : env_(env) {
    std::lock_guard<std::mutex> guard(suspensionLock());
    // operator[] starts a missing entry at 0, so the first object makes it 1 and overlapping ones
    // count further up.
    ++reuseSuspensions()[&env_];
}

NoReuse::~NoReuse() {
    std::lock_guard<std::mutex> guard(suspensionLock());
    auto entry = reuseSuspensions().find(&env_);
    // Reuse returns only when the environment's last NoReuse goes. The entry is erased rather than
    // left at 0, because reuseFlag looks only at its presence.
    if (entry != reuseSuspensions().end() && --entry->second == 0) reuseSuspensions().erase(entry);
}

bool makeSocketNonBlocking(int sock) {
    return platform::setNonBlocking(sock, true);
}

bool makeSocketBlocking(int sock, unsigned writeTimeoutInMilliseconds) {
    bool ok = platform::setNonBlocking(sock, false);
    // A timeout of 0 leaves the send timeout as it is. The timeout matters only to a blocking
    // socket, so it is not set when the switch failed.
    if (ok && writeTimeoutInMilliseconds > 0) {
        ok = platform::setSendTimeoutMs(sock, writeTimeoutInMilliseconds);
    }
    return ok;
}

unsigned getSendBufferSize(UsageEnvironment& env, int sock) {
    return bufferSizeOrZero(env, sock, platform::BufferKind::Send);
}

unsigned getReceiveBufferSize(UsageEnvironment& env, int sock) {
    return bufferSizeOrZero(env, sock, platform::BufferKind::Receive);
}

unsigned increaseSendBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize) {
    return increaseBufferTo(env, sock, platform::BufferKind::Send, requestedSize);
}

unsigned increaseReceiveBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize) {
    return increaseBufferTo(env, sock, platform::BufferKind::Receive, requestedSize);
}

bool negotiateBufferSize(unsigned currentSize, unsigned requestedSize, BufferSizeSetter* trySetSize,
                         void* context, unsigned& acceptedSize) {
    uint32_t current = currentSize;
    uint32_t requested = requestedSize;
    // Each refusal halves the distance to the current size: from 1000 with 9000 requested it tries
    // 9000, 5000, 3000, 2000 and so on. Rounding down makes the last step reach current, which
    // ends the loop without trying it. acceptedSize is written only on success.
    while (requested > current) {
        if (trySetSize(context, requested)) {
            acceptedSize = requested;
            return true;
        }
        requested = uint32_t(requested + current) / 2;
    }
    return false;
}

bool getSourcePort(UsageEnvironment& env, int sock, uint16_t& port) {
    uint16_t found = 0;
    // Port 0 counts as not bound yet, even when the lookup itself succeeds.
    if (!localPort(sock, found) || found == 0) {
        // An unbound socket gets its ephemeral port only from a bind.
        platform::bindTo(sock, kAnyAddress, 0);
        // The result of the bind is not examined; this second lookup decides, and port keeps its
        // old value if it fails.
        if (!localPort(sock, found) || found == 0) {
            env.setResultErrMsg("getsockname() error: ", platform::lastSocketError());
            return false;
        }
    }
    port = found;
    return true;
}

int readSocket(UsageEnvironment& env, int sock, unsigned char* buffer, unsigned bufferSize,
               SocketAddress& fromAddress) {
    uint32_t sourceAddress = 0;
    uint16_t sourcePort = 0;
    const int bytesRead = platform::receiveFrom(sock, buffer, bufferSize, sourceAddress, sourcePort);
    if (bytesRead < 0) {
        int err = platform::lastSocketError();
        // A transient error, such as nothing waiting on a non-blocking socket, is answered as no
        // datagram: 0, with the source cleared and no message set.
        if (platform::isTransientReadError(err)) {
            fromAddress = SocketAddress{};
            return 0;
        }
        env.setResultErrMsg("recvfrom() error: ", err);
        return -1;
    }
    if (bytesRead == 0) return -1;
    fromAddress.address = sourceAddress;
    fromAddress.port = sourcePort;
    return bytesRead;
}

int readSocketBatch(UsageEnvironment& env, int sock, platform::ReceivedDatagram* datagrams, unsigned count) {
    const int received = platform::receiveDatagrams(sock, datagrams, count);
    if (received >= 0) return received;
    const int err = platform::lastSocketError();
    // As in readSocket, a transient error means an empty batch, so callers can poll without
    // treating it as a failure.
    if (platform::isTransientReadError(err)) return 0;
    env.setResultErrMsg("recvfrom() error: ", err);
    return -1;
}

bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum, uint8_t ttl,
                 const unsigned char* buffer, unsigned bufferSize) {
    // The option stays on the socket. Later writes through the overload without a TTL go out with
    // this value, which is what lets OutputSocket skip setting it again.
    if (!platform::setMulticastTtl(sock, ttl)) {
        env.setResultErrMsg("setsockopt(IP_MULTICAST_TTL) error: ", platform::lastSocketError());
        return false;
    }
    return writeSocket(env, sock, address, portNum, buffer, bufferSize);
}

bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum,
                 const unsigned char* buffer, unsigned bufferSize) {
    const int bytesSent = platform::sendTo(sock, buffer, bufferSize, address, portNum);
    // A datagram counts as sent only when the system took all of it; -1 and a short count both end
    // in the message below.
    if (bytesSent == int(bufferSize)) return true;
    int err = platform::lastSocketError();
    char msg[100];
    std::snprintf(msg, sizeof msg, "writeSocket(%d), sendTo() error: wrote %d bytes instead of %u: ", sock,
                  bytesSent, bufferSize);
    env.setResultErrMsg(msg, err);
    return false;
}

void closeSocket(int sock) {
    // A negative number is ignored, so the result of a failed open may be passed in without
    // lowering the counter.
    if (sock < 0) return;
    platform::closeSocket(sock);
    socketsOpen.fetch_sub(1, std::memory_order_relaxed);
}

int openSpareDescriptor() {
    if (!platform::initializeSockets()) return -1;
    // The socket is never bound and serves only to occupy a descriptor. It is counted like the
    // others, so giving it up goes through closeSocket. There is no environment here, so failure
    // shows only as a negative answer.
    const int sock = platform::openSocket(platform::SocketKind::Datagram);
    if (sock >= 0) countOpenedSocket();
    return sock;
}

size_t openSocketCount() {
    const long count = socketsOpen.load(std::memory_order_relaxed);
    // Closing a descriptor that was not counted here would push the counter below 0, and the cast
    // would turn that into an enormous count.
    return count > 0 ? size_t(count) : 0;
}

bool listenOnSocket(int sock, int backlog) {
    return platform::listenOn(sock, backlog);
}

int acceptConnection(int listeningSocket, SocketAddress& peer) {
    const int sock = platform::acceptConnection(listeningSocket, &peer.address, &peer.port);
    // No message is set and no other call is made, so the caller can still read the system's last
    // error to learn why.
    if (sock < 0) return -1;
    countOpenedSocket();
    // Replies and interleaved RTCP (receiver reports, clock pings) are small single writes; Nagle's
    // algorithm would hold them back behind unacknowledged data and skew the measured clock offset.
    platform::setNoDelay(sock);
    return sock;
}

int receiveStreamBytes(int sock, unsigned char* buffer, size_t capacity) {
    const int count = platform::receiveStream(sock, buffer, capacity);
    if (count > 0) return count;
    // 0 is reserved for nothing to read yet. A platform count of 0 means that the peer has ended
    // the stream, and it becomes -1 together with the real errors.
    if (count < 0 && platform::isWouldBlock(platform::lastSocketError())) return 0;
    return -1;
}

void sendStreamBytes(int sock, const char* data, size_t size) {
    platform::sendStream(sock, data, size);
}

uint32_t localAddressOf(int sock) {
    uint32_t address = 0;
    uint16_t port = 0;
    // 0 is also the address of an unconnected socket bound to all interfaces, so it cannot be told
    // from a failed lookup.
    return platform::localAddress(sock, address, port) ? address : 0;
}

const char* addressToText(uint32_t address, char* text) {
    return platform::addressToText(address, text);
}
