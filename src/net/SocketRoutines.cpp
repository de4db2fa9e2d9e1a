#include "net/SocketRoutines.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "platform/Sockets.hh"

namespace {

// Live NoReuse objects per environment; an environment without an entry reuses addresses.
std::mutex& suspensionLock() {
    static std::mutex lock;
    return lock;
}

std::unordered_map<const UsageEnvironment*, unsigned>& reuseSuspensions() {
    static std::unordered_map<const UsageEnvironment*, unsigned> suspensions;
    return suspensions;
}

int reuseFlag(const UsageEnvironment& env) {
    std::lock_guard<std::mutex> guard(suspensionLock());
    return reuseSuspensions().count(&env) == 0 ? 1 : 0;
}

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address;
    name.sin_port = port;
    return name;
}

// Reports msg with the socket error err, then closes the half-made socket.
int failSetup(UsageEnvironment& env, int sock, const char* msg, int err) {
    env.setResultErrMsg(msg, err);
    platform::closeSocket(sock);
    return -1;
}

// Sockets never leak into child processes.
int createSocket(UsageEnvironment& env, int type, const char* failureMessage) {
    if (!platform::initializeSockets()) {
        env.setResultErrMsg("Failed to initialize 'winsock': ");
        return -1;
    }
    int sock = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (sock < 0) env.setResultErrMsg(failureMessage, platform::lastSocketError());
    return sock;
}

// SO_REUSEADDR from the environment's flag, then a bind to the port on all interfaces.
bool reuseAndBind(UsageEnvironment& env, int sock, uint16_t port) {
    int reuse = reuseFlag(env);
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) < 0) {
        failSetup(env, sock, "setsockopt(SO_REUSEADDR) error: ", platform::lastSocketError());
        return false;
    }
    sockaddr_in name = makeAddress(INADDR_ANY, port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0) {
        int err = platform::lastSocketError();
        char msg[64];
        std::snprintf(msg, sizeof msg, "bind() error (port number: %d): ", int(ntohs(port)));
        failSetup(env, sock, msg, err);
        return false;
    }
    return true;
}

bool getBufferSize(UsageEnvironment& env, int sock, int option, unsigned& size) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, option, &value, &length) < 0) {
        env.setResultErrMsg("getBufferSize() error: ", platform::lastSocketError());
        return false;
    }
    size = unsigned(value);
    return true;
}

unsigned bufferSizeOrZero(UsageEnvironment& env, int sock, int option) {
    unsigned size = 0;
    return getBufferSize(env, sock, option, size) ? size : 0;
}

struct BufferOption {
    int sock;
    int option;
};

bool trySetBufferSize(void* context, unsigned size) {
    auto* target = static_cast<BufferOption*>(context);
    int value = int(size);
    return setsockopt(target->sock, SOL_SOCKET, target->option, &value, sizeof value) >= 0;
}

unsigned increaseBufferTo(UsageEnvironment& env, int sock, int option, unsigned requestedSize) {
    unsigned currentSize = bufferSizeOrZero(env, sock, option);
    BufferOption target{sock, option};
    unsigned acceptedSize = 0;
    if (negotiateBufferSize(currentSize, requestedSize, trySetBufferSize, &target, acceptedSize)) {
        return acceptedSize;
    }
    return bufferSizeOrZero(env, sock, option);
}

// The bound local port, 0 when the socket has none yet.
bool localPort(int sock, uint16_t& port) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length) < 0) return false;
    port = name.sin_port;
    return true;
}

}  // namespace

int setupDatagramSocket(UsageEnvironment& env, uint16_t port) {
    int sock = createSocket(env, SOCK_DGRAM, "unable to create datagram socket: ");
    if (sock < 0 || !reuseAndBind(env, sock, port)) return -1;
    return sock;
}

int setupStreamSocket(UsageEnvironment& env, uint16_t port, bool makeNonBlocking) {
    int sock = createSocket(env, SOCK_STREAM, "unable to create stream socket: ");
    if (sock < 0 || !reuseAndBind(env, sock, port)) return -1;
#ifdef SO_NOSIGPIPE
    // Where the system has no per-send flag, a peer that went away must not raise SIGPIPE.
    int noSigPipe = 1;
    setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &noSigPipe, sizeof noSigPipe);
#endif
    if (makeNonBlocking && !makeSocketNonBlocking(sock)) {
        return failSetup(env, sock, "failed to make non-blocking: ", platform::lastSocketError());
    }
    return sock;
}

NoReuse::NoReuse(UsageEnvironment& env) : env_(env) {
    std::lock_guard<std::mutex> guard(suspensionLock());
    ++reuseSuspensions()[&env_];
}

NoReuse::~NoReuse() {
    std::lock_guard<std::mutex> guard(suspensionLock());
    auto entry = reuseSuspensions().find(&env_);
    if (entry != reuseSuspensions().end() && --entry->second == 0) reuseSuspensions().erase(entry);
}

bool makeSocketNonBlocking(int sock) {
    return platform::setNonBlocking(sock, true);
}

bool makeSocketBlocking(int sock, unsigned writeTimeoutInMilliseconds) {
    bool ok = platform::setNonBlocking(sock, false);
    if (ok && writeTimeoutInMilliseconds > 0) {
        ok = platform::setSendTimeoutMs(sock, writeTimeoutInMilliseconds);
    }
    return ok;
}

unsigned getSendBufferSize(UsageEnvironment& env, int sock) {
    return bufferSizeOrZero(env, sock, SO_SNDBUF);
}

unsigned getReceiveBufferSize(UsageEnvironment& env, int sock) {
    return bufferSizeOrZero(env, sock, SO_RCVBUF);
}

unsigned increaseSendBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize) {
    return increaseBufferTo(env, sock, SO_SNDBUF, requestedSize);
}

unsigned increaseReceiveBufferTo(UsageEnvironment& env, int sock, unsigned requestedSize) {
    return increaseBufferTo(env, sock, SO_RCVBUF, requestedSize);
}

bool negotiateBufferSize(unsigned currentSize, unsigned requestedSize, BufferSizeSetter* trySetSize,
                         void* context, unsigned& acceptedSize) {
    uint32_t current = currentSize;
    uint32_t requested = requestedSize;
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
    if (!localPort(sock, found) || found == 0) {
        // An unbound socket gets its ephemeral port only from a bind.
        sockaddr_in any = makeAddress(INADDR_ANY, 0);
        bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any);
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
    sockaddr_in source{};
    socklen_t length = sizeof source;
    ssize_t bytesRead = recvfrom(sock, buffer, bufferSize, 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (bytesRead < 0) {
        int err = platform::lastSocketError();
        if (platform::isTransientReadError(err)) {
            fromAddress = SocketAddress{};
            return 0;
        }
        env.setResultErrMsg("recvfrom() error: ", err);
        return -1;
    }
    if (bytesRead == 0) return -1;
    fromAddress.address = source.sin_addr.s_addr;
    fromAddress.port = source.sin_port;
    return int(bytesRead);
}

int readSocketBatch(UsageEnvironment& env, int sock, platform::ReceivedDatagram* datagrams, unsigned count) {
    const int received = platform::receiveDatagrams(sock, datagrams, count);
    if (received >= 0) return received;
    const int err = platform::lastSocketError();
    if (platform::isTransientReadError(err)) return 0;
    env.setResultErrMsg("recvfrom() error: ", err);
    return -1;
}

bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum, uint8_t ttl,
                 const unsigned char* buffer, unsigned bufferSize) {
    int ttlValue = ttl;
    if (setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttlValue, sizeof ttlValue) < 0) {
        env.setResultErrMsg("setsockopt(IP_MULTICAST_TTL) error: ", platform::lastSocketError());
        return false;
    }
    return writeSocket(env, sock, address, portNum, buffer, bufferSize);
}

bool writeSocket(UsageEnvironment& env, int sock, uint32_t address, uint16_t portNum,
                 const unsigned char* buffer, unsigned bufferSize) {
    sockaddr_in destination = makeAddress(address, portNum);
    ssize_t bytesSent = sendto(sock, buffer, bufferSize, MSG_NOSIGNAL,
                               reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    if (bytesSent == ssize_t(bufferSize)) return true;
    int err = platform::lastSocketError();
    char msg[100];
    std::snprintf(msg, sizeof msg, "writeSocket(%d), sendTo() error: wrote %d bytes instead of %u: ", sock,
                  int(bytesSent), bufferSize);
    env.setResultErrMsg(msg, err);
    return false;
}

void closeSocket(int sock) {
    platform::closeSocket(sock);
}

const char* addressToText(uint32_t address, char* text) {
    in_addr inAddress{};
    inAddress.s_addr = address;
    if (inet_ntop(AF_INET, &inAddress, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
    return text;
}
