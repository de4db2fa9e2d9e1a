// The interleaved reader over arbitrary bytes: the input arrives through a socket pair on a
// connection with two registered channels (0 read into a small buffer, so that frames arrive in
// parts; 1 registered by an interface that does not read, so that its frames are skipped) and a
// request-byte handler. A packet on channel 0 that starts with 0xEE makes its owner remove both
// channels from inside the read loop. The reader must end, with exactly one signal, and leave
// nothing behind.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "core/Medium.hh"
#include "transport/RTPInterface.hh"

namespace {

constexpr unsigned kSmallBuffer = 64;
constexpr unsigned kRemoveAllMarker = 0xEE;
// Far more loop steps than any input up to the size limit needs.
constexpr unsigned kMaxLoopSteps = 200000;
constexpr size_t kMaxInput = 65536;

class FuzzOwner : public Medium {
public:
    explicit FuzzOwner(UsageEnvironment& env) : Medium(env), rtp(this, nullptr) {}

    RTPInterface rtp;
    RTPInterface* other = nullptr;

    static void readHandler(void* owner, int) {
        static_cast<FuzzOwner*>(static_cast<Medium*>(owner))->read();
    }

private:
    void read() {
        unsigned bytesRead = 0;
        SocketAddress from;
        int tcpSocket = -1;
        uint8_t channel = 0;
        bool incomplete = false;
        bool ok = rtp.readPacket(buffer_, sizeof buffer_, bytesRead, from, tcpSocket, channel, incomplete);
        if (bytesRead > sizeof buffer_) std::abort();
        if (!ok || incomplete) {
            startOfPacket_ = !ok;
            return;
        }
        bool removeAll = startOfPacket_ && bytesRead > 0 && buffer_[0] == kRemoveAllMarker;
        startOfPacket_ = true;
        if (removeAll && tcpSocket >= 0) {
            rtp.removeTcpOutput(tcpSocket);
            other->removeTcpOutput(tcpSocket);
        }
    }

    unsigned char buffer_[kSmallBuffer];
    bool startOfPacket_ = true;
};

struct SignalCheck {
    bool signalled = false;

    static void handle(void* check, uint8_t byte) {
        auto* self = static_cast<SignalCheck*>(check);
        // The end signal is the last byte ever handed on; 0xFF and 0xFE from the stream never are.
        if (self->signalled) std::abort();
        if (byte == 0xFF || byte == 0xFE) self->signalled = true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    static FuzzOwner* reading = [] {
        auto* owner = new FuzzOwner(*env);
        owner->rtp.startReading(FuzzOwner::readHandler);
        return owner;
    }();
    static FuzzOwner* idle = new FuzzOwner(*env);
    reading->other = &idle->rtp;
    if (size > kMaxInput) return 0;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return 0;
    int server = ends[0];
    int peer = ends[1];
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    if (size > 0 && send(peer, data, size, MSG_NOSIGNAL) != ssize_t(size)) std::abort();
    shutdown(peer, SHUT_WR);

    reading->rtp.addTcpOutput(server, 0);
    idle->rtp.addTcpOutput(server, 1);
    SignalCheck check;
    RTPInterface::setRequestByteHandler(*env, server, SignalCheck::handle, &check);

    unsigned steps = 0;
    while (SocketDescriptor::lookup(*env, server) != nullptr) {
        if (++steps > kMaxLoopSteps) std::abort();
        scheduler->SingleStep(1000);
    }
    if (!check.signalled) std::abort();
    if (reading->rtp.hasTcpOutput(server) || idle->rtp.hasTcpOutput(server)) std::abort();
    if (reading->rtp.pendingPayloadSocket() != -1 || idle->rtp.pendingPayloadSocket() != -1) std::abort();
    if (env->groupsockPriv != nullptr || scheduler->registeredSocketCount() != 0) std::abort();

    close(server);
    close(peer);
    return 0;
}
