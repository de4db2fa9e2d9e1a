#include "net/OwnAddress.hh"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/ByteOrder.hh"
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
constexpr size_t kMaxResolvedAddresses = 16;
constexpr uint32_t kAnyHostOrder = 0;
constexpr uint32_t kLoopbackHostOrder = 0x7F000001;
constexpr uint32_t kBroadcastHostOrder = 0xFFFFFFFF;

// 0 until a good address was found; an answer of 0 is never kept, so a later call tries again.
std::atomic<uint32_t> ourAddress{0};
// A host without an address (a container, an isolated namespace) would otherwise probe, and log
// its failure, for every socket it opens.
constexpr uint64_t kFailedProbeMemoryMicros = 60000000;
// When the last probe failed (monotonic microseconds, never 0); 0 when none has.
std::atomic<uint64_t> lastFailedProbeAt{0};

bool failureIsRemembered() {
    const uint64_t failedAt = lastFailedProbeAt.load();
    return failedAt != 0 && platform::monotonicMicros() < failedAt + kFailedProbeMemoryMicros;
}

bool isBadAddress(uint32_t address) {
    const uint32_t hostOrder = networkToHost32(address);
    return hostOrder == kAnyHostOrder || hostOrder == kLoopbackHostOrder || hostOrder == kBroadcastHostOrder;
}

// Some systems report a failed join with error 0 although the join took place.
bool joinProbeGroup(UsageEnvironment& env, int sock) {
    if (platform::setGroupMembership(sock, hostToNetwork32(kProbeGroupHostOrder), true)) return true;
    int err = platform::lastSocketError();
    if (err == 0) return true;
    env.setResultErrMsg("setsockopt(IP_ADD_MEMBERSHIP) error: ", err);
    return false;
}

void leaveProbeGroup(int sock) {
    platform::setGroupMembership(sock, hostToNetwork32(kProbeGroupHostOrder), false);
}

// Sends the probe to the group and answers the source of the echo the system loops back to us.
uint32_t exchangeProbe(UsageEnvironment& env, int sock) {
    const uint32_t group = hostToNetwork32(kProbeGroupHostOrder);
    if (!writeSocket(env, sock, group, hostToNetwork16(kProbePortHostOrder), 0, kProbeText,
                     sizeof kProbeText)) {
        return 0;
    }
    if (!platform::waitReadable(sock, int(kProbeWaitMicros / 1000))) return 0;
    unsigned char reply[kProbeReplyCapacity];
    SocketAddress source;
    int bytesRead = readSocket(env, sock, reply, sizeof reply, source);
    if (bytesRead != int(sizeof kProbeText) || std::memcmp(reply, kProbeText, sizeof kProbeText) != 0) {
        return 0;
    }
    return source.address;
}

uint32_t addressFromMulticastProbe(UsageEnvironment& env) {
    int sock = setupDatagramSocket(env, hostToNetwork16(kProbePortHostOrder));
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
    uint32_t addresses[kMaxResolvedAddresses];
    const size_t count = platform::resolveIpv4(hostName, addresses, kMaxResolvedAddresses);
    for (size_t i = 0; i < count; ++i) {
        if (!isBadAddress(addresses[i])) return addresses[i];
    }
    return 0;
}

uint32_t addressFromHostName(UsageEnvironment& env) {
    char hostName[kHostNameCapacity] = {};
    if (!platform::hostName(hostName, sizeof hostName)) {
        env.setResultErrMsg("initial gethostname() failed");
        return 0;
    }
    return firstGoodAddress(hostName);
}

uint32_t determineOwnAddress(UsageEnvironment& env) {
    uint32_t candidate = addressFromMulticastProbe(env);
    if (isBadAddress(candidate)) candidate = addressFromHostName(env);
    if (isBadAddress(candidate)) {
        char text[16];
        env.setResultMsg("This computer has an invalid IP address: ", addressToText(candidate, text));
        return 0;
    }
    return candidate;
}

}  // namespace

bool findAdapterAddress(char* out, size_t capacity) {
    return platform::findPhysicalAdapterAddress(out, capacity);
}

uint32_t ownHostAddress(UsageEnvironment& env, bool* probed) {
    if (probed != nullptr) *probed = false;
    uint32_t known = ourAddress.load();
    if (known != 0 || failureIsRemembered()) return known;
    if (probed != nullptr) *probed = true;
    uint32_t address = determineOwnAddress(env);
    if (address != 0) {
        ourAddress.store(address);
    } else {
        lastFailedProbeAt.store(std::max<uint64_t>(platform::monotonicMicros(), 1));
    }
    TimeOfDay now = timeOfDay();
    our_srandom(address ^ uint32_t(now.seconds) ^ uint32_t(now.microseconds));
    return address;
}
