/*
 * Sends datagrams in the order they are given, holding back in a queue what the system does not
 * take. Each sendDatagram drains the queue before it tries the new item; nothing else drains it,
 * so a queued datagram waits until the socket is next used for sending. New and queued items share
 * sendPendingData, which keeps the remembered TTL in step with the socket for both. The pauses
 * block the calling thread.
 */
#include "net/OutputSocket.hh"

#include <cstring>
#include <ctime>

#include "core/TimeOfDay.hh"
#include "platform/Clock.hh"

namespace {

constexpr unsigned kPauseAfterDrainedItemMicros = 5;
constexpr unsigned kPauseBeforeRetryMicros = 20;

// "HH:MM:SS" of the local time, "??:??:??" when it cannot be had.
void formatLocalTimeOfDay(char (&text)[9]) {
    time_t seconds = time_t(timeOfDay().seconds);
    tm local{};
    // strftime answers 8 here, the length without the NUL. On any other answer the buffer's
    // contents cannot be relied on, so the placeholder overwrites all 9 bytes.
    if (localtime_r(&seconds, &local) == nullptr ||
        std::strftime(text, sizeof text, "%H:%M:%S", &local) != sizeof text - 1) {
        std::memcpy(text, "??:??:??", sizeof text);
    }
}

}  // namespace

OutputSocket::SocketPendingWriteData::SocketPendingWriteData(uint32_t address, uint16_t portNum, uint8_t ttl,
                                                             const unsigned char* data, uint32_t size)
    : address(address), portNum(portNum), ttl(ttl), data(data), size(size) {}

std::shared_ptr<OutputSocket::SocketPendingWriteData> OutputSocket::SocketPendingWriteData::queuedCopyOf(
    const SocketPendingWriteData& item) {
    auto queued =
        std::make_shared<SocketPendingWriteData>(item.address, item.portNum, item.ttl, nullptr, item.size);
    queued->copy_.reset(new unsigned char[item.size]);
    if (item.size > 0) std::memcpy(queued->copy_.get(), item.data, item.size);
    // The caller may reuse its bytes as soon as sendDatagram returns, so later attempts must read
    // the copy.
    queued->data = queued->copy_.get();
    queued->ownsData = true;
    return queued;
}

OutputSocket::OutputSocket(UsageEnvironment& env, uint16_t port) : Socket(env, port) {}

bool OutputSocket::sendDatagram(uint32_t address, uint16_t portNum, uint8_t ttl, const unsigned char* bytes,
                                uint32_t size) {
    bool queueDrained = sendQueuedData();
    // The item lives on the stack while it can still go out at once; only a queued one is
    // allocated, with its own copy of the bytes.
    SocketPendingWriteData item(address, portNum, ttl, bytes, size);
    if (queueDrained) {
        if (sendPendingData(item)) return true;
        platform::sleepMicros(kPauseBeforeRetryMicros);
        if (sendPendingData(item)) return true;
    }
    // If the queue did not drain, this datagram was not tried at all: sending it now would let it
    // overtake the older ones.
    pendingQueue_.push_back(SocketPendingWriteData::queuedCopyOf(item));
    return false;
}

bool OutputSocket::writeDatagram(const SocketPendingWriteData& item, bool setTTL) {
    if (setTTL) {
        return writeSocket(env(), socketNum(), item.address, item.portNum, item.ttl, item.data, item.size);
    }
    return writeSocket(env(), socketNum(), item.address, item.portNum, item.data, item.size);
}

bool OutputSocket::sendQueuedData() {
    while (!pendingQueue_.empty()) {
        // The attempt holds its own reference, so the item outlives anything the attempt triggers.
        std::shared_ptr<SocketPendingWriteData> front = pendingQueue_.front();
        // The item leaves the queue only after it has gone out; on failure it stays in front and
        // the next sendDatagram starts with it again.
        if (!sendPendingData(*front)) return false;
        pendingQueue_.pop_front();
        platform::sleepMicros(kPauseAfterDrainedItemMicros);
    }
    return true;
}

bool OutputSocket::sendPendingData(const SocketPendingWriteData& item) {
    // Saves a system call per datagram while the TTL stays the same. Destinations with TTLs 1 and
    // 64 in turn set the option every time.
    bool ttlChanges = item.ttl != lastSentTTL_;
    if (!writeDatagram(item, ttlChanges)) return false;
    // Recorded only after a successful write. A failure may have come from the option or from the
    // send, so the next attempt sets the option again.
    if (ttlChanges) lastSentTTL_ = item.ttl;
    if (sourcePort_ == 0 && !getSourcePort(env(), socketNum(), sourcePort_)) {
        reportSourcePortFailure();
        return false;
    }
    return true;
}

void OutputSocket::reportSourcePortFailure() {
    char time[9];
    formatLocalTimeOfDay(time);
    env() << time << " Socket(" << socketNum() << ")"
          << ": failed to get source port: " << env().getResultMsg() << "\n";
}
