/*
 * Fans each outgoing datagram out to a list of destinations, and withholds the last 16 bytes of
 * each buffer when reading. Sending relies on sendDatagram, which queues what the system refuses,
 * so a false from output does not mean that the datagram is lost. Failures travel as text in the
 * environment's result message, to which this layer adds its own prefix.
 */
#include "net/Groupsock.hh"

#include <algorithm>

#include "net/OwnAddress.hh"

namespace {

constexpr unsigned kReadReserveBytes = 16;

unsigned readableBytesOf(unsigned bufferMaxSize) {
    // A 1500-byte buffer offers 1484 bytes; one of 16 bytes or fewer offers 0, where the unsigned
    // subtraction would wrap.
    return bufferMaxSize > kReadReserveBytes ? bufferMaxSize - kReadReserveBytes : 0;
}

}  // namespace

Groupsock::Groupsock(UsageEnvironment& env, uint32_t groupAddress, uint16_t port, uint8_t ttl)
    : OutputSocket(env, port), groupAddress_(groupAddress), ttl_(ttl) {
    addDestination(groupAddress, port, 0);
    bool probed = false;
    // The address itself is not used here. A remembered failure answers 0 with probed false, so
    // only the socket whose call ran the probe logs it.
    if (ownHostAddress(env, &probed) == 0 && probed) {
        env << "Unable to determine our source address: " << env.getResultMsg() << "\n";
    }
}

void Groupsock::addDestination(uint32_t address, uint16_t port, uint32_t sessionId) {
    for (const Destination& existing : destinations_) {
        if (existing.address == address && existing.port == port && existing.sessionId == sessionId) return;
    }
    destinations_.insert(destinations_.begin(), Destination{address, port, ttl_, sessionId});
}

void Groupsock::removeDestinations(uint32_t sessionId) {
    destinations_.erase(
        std::remove_if(destinations_.begin(), destinations_.end(),
                       [sessionId](const Destination& d) { return d.sessionId == sessionId; }),
        destinations_.end());
}

bool Groupsock::output(const unsigned char* buffer, unsigned bufferSize) {
    for (const Destination& destination : destinations_) {
        // A caller that repeats the datagram after false sends it twice: earlier destinations have
        // it already and the failing one has it queued.
        if (!sendDatagram(destination.address, destination.port, destination.ttl, buffer, bufferSize)) {
            prefixResultMessage("Groupsock write failed: ");
            return false;
        }
    }
    return true;
}

bool Groupsock::handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                           SocketAddress& fromAddress) {
    bytesRead = 0;
    unsigned maxBytesToRead = readableBytesOf(bufferMaxSize);
    int result = readSocket(env(), socketNum(), buffer, maxBytesToRead, fromAddress);
    if (result < 0) {
        prefixResultMessage("Groupsock read failed: ");
        return false;
    }
    bytesRead = unsigned(result);
    return true;
}

int Groupsock::handleReadBatch(platform::ReceivedDatagram* datagrams, unsigned count) {
    // The capacities shrink in the caller's own array. A caller that reuses the array has to set
    // them again, or they lose 16 bytes per call: 1500, 1484, 1468.
    for (unsigned i = 0; i < count; ++i) datagrams[i].capacity = readableBytesOf(datagrams[i].capacity);
    int result = readSocketBatch(env(), socketNum(), datagrams, count);
    if (result < 0) prefixResultMessage("Groupsock read failed: ");
    return result;
}

void Groupsock::prefixResultMessage(const char* msg) {
    // The environment composes the new message before it replaces the current one.
    env().setResultMsg(msg, env().getResultMsg());
}
