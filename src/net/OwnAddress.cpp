#include "net/OwnAddress.hh"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/Random.hh"
#include "core/TimeOfDay.hh"
#include "net/SocketRoutines.hh"
#include "platform/Adapters.hh"
#include "platform/Clock.hh"
#include "platform/Sockets.hh"

namespace {

constexpr uint32_t kProbeGroupHostOrder = 0xE4432B5B;  // 228.67.43.91
constexpr uint16_t kProbePortHostOrder = 15947;
constexpr unsigned char kProbeText[] = "hostIdTest";  // sent with its NUL: 11 bytes
constexpr unsigned kProbeReplyCapacity = 20;
constexpr int64_t kProbeWaitMicros = 5000000;
constexpr size_t kHostNameCapacity = 100;

// 0 until a good address was found; an answer of 0 is never kept, so the next call tries again.
std::atomic<uint32_t> ourAddress{0};

bool isBadAddress(uint32_t address) {
    uint32_t hostOrder = ntohl(address);
    return hostOrder == INADDR_ANY || hostOrder == INADDR_LOOPBACK || hostOrder == INADDR_BROADCAST;
}

ip_mreq probeMembership() {
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = htonl(kProbeGroupHostOrder);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    return membership;
}

// Some systems report a failed join with error 0 although the join took place.
bool joinProbeGroup(UsageEnvironment& env, int sock) {
    ip_mreq membership = probeMembership();
    if (setsockopt(sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) return true;
    int err = platform::lastSocketError();
    if (err == 0) return true;
    env.setResultErrMsg("setsockopt(IP_ADD_MEMBERSHIP) error: ", err);
    return false;
}

void leaveProbeGroup(int sock) {
    ip_mreq membership = probeMembership();
    setsockopt(sock, IPPROTO_IP, IP_DROP_MEMBERSHIP, &membership, sizeof membership);
}

bool waitUntilReadable(int sock, int64_t timeoutMicros) {
    uint64_t deadline = platform::monotonicMicros() + uint64_t(timeoutMicros);
    for (;;) {
        uint64_t now = platform::monotonicMicros();
        if (now >= deadline) return false;
        pollfd watched{sock, POLLIN, 0};
        int ready = poll(&watched, 1, int((deadline - now + 999) / 1000));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// Sends the probe to the group and answers the source of the echo the system loops back to us.
uint32_t exchangeProbe(UsageEnvironment& env, int sock) {
    uint32_t group = htonl(kProbeGroupHostOrder);
    if (!writeSocket(env, sock, group, htons(kProbePortHostOrder), 0, kProbeText, sizeof kProbeText)) {
        return 0;
    }
    if (!waitUntilReadable(sock, kProbeWaitMicros)) return 0;
    unsigned char reply[kProbeReplyCapacity];
    SocketAddress source;
    int bytesRead = readSocket(env, sock, reply, sizeof reply, source);
    if (bytesRead != int(sizeof kProbeText) || std::memcmp(reply, kProbeText, sizeof kProbeText) != 0) {
        return 0;
    }
    return source.address;
}

uint32_t addressFromMulticastProbe(UsageEnvironment& env) {
    int sock = setupDatagramSocket(env, htons(kProbePortHostOrder));
    if (sock < 0) return 0;
    uint32_t candidate = 0;
    if (joinProbeGroup(env, sock)) {
        candidate = exchangeProbe(env, sock);
        leaveProbeGroup(sock);
    }
    closeSocket(sock);
    return candidate;
}

// The first good address of a resolved name, 0 when there is none.
uint32_t firstGoodAddress(const char* hostName) {
    in_addr dotted{};
    if (inet_pton(AF_INET, hostName, &dotted) == 1) return isBadAddress(dotted.s_addr) ? 0 : dotted.s_addr;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &results) != 0) return 0;
    uint32_t found = 0;
    for (addrinfo* result = results; result != nullptr && found == 0; result = result->ai_next) {
        uint32_t address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
        if (!isBadAddress(address)) found = address;
    }
    freeaddrinfo(results);
    return found;
}

uint32_t addressFromHostName(UsageEnvironment& env) {
    char hostName[kHostNameCapacity] = {};
    bool named = gethostname(hostName, sizeof hostName - 1) == 0 && hostName[0] != '\0';
    if (!named) {
        env.setResultErrMsg("initial gethostname() failed");
        return 0;
    }
    return firstGoodAddress(hostName);
}

uint32_t determineOwnAddress(UsageEnvironment& env) {
    uint32_t candidate = addressFromMulticastProbe(env);
    if (isBadAddress(candidate)) candidate = addressFromHostName(env);
    if (isBadAddress(candidate)) {
        char text[INET_ADDRSTRLEN];
        env.setResultMsg("This computer has an invalid IP address: ", addressToText(candidate, text));
        return 0;
    }
    return candidate;
}

}  // namespace

bool findAdapterAddress(char* out, size_t capacity) {
    return platform::findPhysicalAdapterAddress(out, capacity);
}

uint32_t ownHostAddress(UsageEnvironment& env) {
    uint32_t known = ourAddress.load();
    if (known != 0) return known;
    uint32_t address = determineOwnAddress(env);
    if (address != 0) ourAddress.store(address);
    TimeOfDay now = timeOfDay();
    our_srandom(address ^ uint32_t(now.seconds) ^ uint32_t(now.microseconds));
    return address;
}
