// BSD socket calls and the errno mapping.
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Sockets.hh"

namespace platform {

namespace {

// strerror_r is the GNU variant (answers the text) under glibc's default feature macros and the
// XSI variant (fills the buffer, answers 0) elsewhere; these overloads accept either.
[[maybe_unused]] const char* errorTextFrom(const char* gnuResult, const char*) {
    return gnuResult;
}
[[maybe_unused]] const char* errorTextFrom(int xsiResult, const char* buffer) {
    return xsiResult == 0 ? buffer : nullptr;
}

// glibc and musl answer a made-up text for numbers they do not know; that is no text.
bool isUnknownErrorText(const char* text) {
    return text == nullptr || text[0] == '\0' || std::strncmp(text, "Unknown error", 13) == 0 ||
           std::strcmp(text, "No error information") == 0;
}

bool isTrailingJunk(char c) {
    return c == '\r' || c == '\n' || c == '.' || c == '\0';
}

// Address and port are stored as given, so both must already be in network byte order; the
// functions that report an address hand them out in that order too.
sockaddr_in ipv4Address(uint32_t address, uint16_t port) {
    sockaddr_in name{};
    name.sin_family = AF_INET;
    name.sin_addr.s_addr = address;
    name.sin_port = port;
    return name;
}

int bufferOption(BufferKind kind) {
    return kind == BufferKind::Send ? SO_SNDBUF : SO_RCVBUF;
}

// The option's length comes from the type of value, so callers convert to exactly the type the
// kernel expects, such as int for a flag.
template <class Value>
bool setOption(int sock, int level, int option, const Value& value) {
    return setsockopt(sock, level, option, &value, sizeof value) == 0;
}

}  // namespace

bool initializeSockets() {
    return true;
}

// Must be read right after the failing call, since a later library or system call may overwrite
// errno.
int lastSocketError() {
    return errno;
}

bool isWouldBlock(int err) {
    return err == EAGAIN || err == EWOULDBLOCK;
}

// EACCES is what bind answers for a privileged port without the right to use it; to the caller
// that port is as unusable as a taken one.
bool isPortUnavailable(int err) {
    return err == EADDRINUSE || err == EACCES;
}

// Covers the process's own limit (EMFILE), the system-wide one (ENFILE) and exhausted kernel
// memory.
bool isDescriptorShortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// On a datagram socket, ECONNREFUSED and EHOSTUNREACH can report an ICMP answer to an earlier
// send, so the socket itself is still usable. An error number of 0 counts as transient as well.
bool isTransientReadError(int err) {
    return isWouldBlock(err) || err == ECONNREFUSED || err == EHOSTUNREACH || err == 0;
}

// Writes the system's text for err without trailing dots and line ends, cut to fit and always
// terminated once out has room. An unknown number leaves out empty and answers false.
bool errorText(int err, char* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    char buffer[256];
    buffer[0] = '\0';
    const char* text = errorTextFrom(strerror_r(err, buffer, sizeof buffer), buffer);
    if (isUnknownErrorText(text)) {
        out[0] = '\0';
        return false;
    }
    size_t length = std::strlen(text);
    while (length > 0 && isTrailingJunk(text[length - 1])) --length;
    // One byte stays free for the terminator: with capacity 8, "Broken pipe" is cut to the 7
    // characters "Broken ".
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
    return length > 0;
}

void closeSocket(int sock) {
    // A negative number is ignored, so the -1 of a failed openSocket or acceptConnection can be
    // passed here.
    if (sock >= 0) ::close(sock);
}

bool setNonBlocking(int sock, bool nonBlocking) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return false;
    // Only O_NONBLOCK changes; the other status flags are carried over, because F_SETFL replaces
    // the whole set. The second call is skipped when the mode is already right.
    int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || fcntl(sock, F_SETFL, wanted) == 0;
}

// Splits the time into whole seconds and microseconds: 2500 ms becomes 2 s and 500000 us. Zero
// means no timeout, so a blocking send may then wait indefinitely.
bool setSendTimeoutMs(int sock, unsigned milliseconds) {
    timeval timeout{};
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

int openSocket(SocketKind kind) {
    // SOCK_CLOEXEC sets close-on-exec in the same call, so no other thread can fork and exec in
    // between and leak the socket. The socket starts out blocking.
    return ::socket(AF_INET, (kind == SocketKind::Datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
}

bool setReuseAddress(int sock, bool reuse) {
    return setOption(sock, SOL_SOCKET, SO_REUSEADDR, int(reuse ? 1 : 0));
}

bool setNoDelay(int sock) {
    return setOption(sock, IPPROTO_TCP, TCP_NODELAY, 1);
}

bool bindTo(int sock, uint32_t address, uint16_t port) {
    const sockaddr_in name = ipv4Address(address, port);
    return ::bind(sock, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
}

// After binding to port 0 this tells which port the kernel picked. On failure address and port
// keep their old values.
bool localAddress(int sock, uint32_t& address, uint16_t& port) {
    sockaddr_in name{};
    socklen_t length = sizeof name;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.sin_family != AF_INET) {
        return false;
    }
    address = name.sin_addr.s_addr;
    port = name.sin_port;
    return true;
}

// Linux doubles the size it is given to cover its own bookkeeping and reports the doubled value:
// 65536 set reads back as 131072 where the system maximum allows it.
bool getBufferSize(int sock, BufferKind kind, unsigned& size) {
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(sock, SOL_SOCKET, bufferOption(kind), &value, &length) != 0) return false;
    size = unsigned(value);
    return true;
}

bool setBufferSize(int sock, BufferKind kind, unsigned size) {
    return setOption(sock, SOL_SOCKET, bufferOption(kind), int(size));
}

bool setMulticastTtl(int sock, uint8_t ttl) {
    return setOption(sock, IPPROTO_IP, IP_MULTICAST_TTL, int(ttl));
}

bool setGroupMembership(int sock, uint32_t group, bool join) {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = group;
    // INADDR_ANY leaves the choice of interface to the kernel's routing. Joining and leaving both
    // use it, so they name the same membership.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return setOption(sock, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, membership);
}

// Answers the datagram's size, where 0 is a valid empty datagram, or -1 with errno set. Bytes
// beyond capacity are dropped without notice, and address and port are written only on success.
int receiveFrom(int sock, unsigned char* buffer, unsigned capacity, uint32_t& address, uint16_t& port) {
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t received =
        recvfrom(sock, buffer, capacity, 0, reinterpret_cast<sockaddr*>(&source), &length);
    if (received < 0) return -1;
    address = source.sin_addr.s_addr;
    port = source.sin_port;
    return int(received);
}

int sendTo(int sock, const unsigned char* bytes, unsigned size, uint32_t address, uint16_t port) {
    const sockaddr_in destination = ipv4Address(address, port);
    return int(sendto(sock, bytes, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&destination),
                      sizeof destination));
}

bool listenOn(int sock, int backlog) {
    return ::listen(sock, backlog) == 0;
}

// The kernel also caps the backlog at its own net.core.somaxconn setting, so listen may grant less
// than this.
int maxListenBacklog() {
    return SOMAXCONN;
}

int acceptConnection(int listeningSocket, uint32_t* address, uint16_t* port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listening one, so it has to
    // be set on each new socket that needs it.
    const int sock = ::accept4(listeningSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (sock < 0) return -1;
    if (address != nullptr) *address = peer.sin_addr.s_addr;
    if (port != nullptr) *port = peer.sin_port;
    return sock;
}

// For a nonzero capacity, 0 means the peer has closed its sending side; -1 leaves the reason in
// errno.
int receiveStream(int sock, unsigned char* buffer, size_t capacity) {
    return int(::recv(sock, buffer, capacity, 0));
}

int sendStream(int sock, const void* bytes, size_t size) {
    // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
    // process by default; this way it is a plain EPIPE. Fewer bytes than size may be taken.
    return int(::send(sock, bytes, size, MSG_NOSIGNAL));
}

bool waitReadable(int sock, int timeoutMs) {
    pollfd watched{sock, POLLIN, 0};
    for (;;) {
        const int ready = poll(&watched, 1, timeoutMs);
        // An error or hang-up also counts as ready, so true means that a read will not block, not
        // that it will yield data.
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

bool hostName(char* out, size_t capacity) {
    // The last byte is held back for the terminator, since gethostname need not terminate a name
    // it had to cut.
    if (capacity == 0 || gethostname(out, capacity - 1) != 0) return false;
    out[capacity - 1] = '\0';
    return out[0] != '\0';
}

size_t resolveIpv4(const char* name, uint32_t* addresses, size_t capacity) {
    in_addr dotted{};
    // A dotted address is answered directly, without asking the resolver.
    if (inet_pton(AF_INET, name, &dotted) == 1) {
        if (capacity == 0) return 0;
        addresses[0] = dotted.s_addr;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type. The
    // type has no bearing on the addresses themselves.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &results) != 0) return 0;
    size_t count = 0;
    for (addrinfo* result = results; result != nullptr && count < capacity; result = result->ai_next) {
        addresses[count++] = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    }
    freeaddrinfo(results);
    return count;
}

// text must have room for INET_ADDRSTRLEN bytes, terminator included; it is also the return value,
// so the call can stand inside an expression.
const char* addressToText(uint32_t address, char* text) {
    in_addr inAddress{};
    inAddress.s_addr = address;
    if (inet_ntop(AF_INET, &inAddress, text, INET_ADDRSTRLEN) == nullptr) text[0] = '\0';
    return text;
}

uint32_t socketDrops(int sock) {
    uint32_t memoryInfo[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memoryInfo;
    // The kernel sets length to what it filled in, so a kernel that reports fewer values is caught
    // here instead of its missing count being read. A 0 thus means either no drops or no answer.
    if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, memoryInfo, &length) != 0 ||
        length <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
        return 0;
    }
    return memoryInfo[SK_MEMINFO_DROPS];
}

int receiveDatagrams(int sock, ReceivedDatagram* datagrams, unsigned count) {
    // The arrays below have a fixed size, so a larger request is cut to one batch and the caller
    // has to call again for the rest.
    if (count > kMaxDatagramBatch) count = kMaxDatagramBatch;
    mmsghdr messages[kMaxDatagramBatch];
    iovec pieces[kMaxDatagramBatch];
    sockaddr_in sources[kMaxDatagramBatch];
    for (unsigned i = 0; i < count; ++i) {
        // The kernel writes straight into each caller's buffer; only headers and source addresses
        // live in these local arrays.
        pieces[i] = iovec{datagrams[i].buffer, datagrams[i].capacity};
        messages[i].msg_hdr = msghdr{};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT makes the call return at once even on a blocking socket. On failure received is
    // -1, the loop below does not run, and the caller gets the -1 with errno intact.
    const int received = recvmmsg(sock, messages, count, MSG_DONTWAIT, nullptr);
    for (int i = 0; i < received; ++i) {
        datagrams[i].size = messages[i].msg_len;
        // The kernel overwrites msg_namelen with the length of the address it stored; a shorter
        // one would leave sources[i] partly unset, so address and port become 0 instead.
        const bool haveSource = messages[i].msg_hdr.msg_namelen >= sizeof(sockaddr_in);
        datagrams[i].address = haveSource ? sources[i].sin_addr.s_addr : 0;
        datagrams[i].port = haveSource ? sources[i].sin_port : 0;
        datagrams[i].truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    return received;
}

}  // namespace platform
