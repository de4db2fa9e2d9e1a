/*
 * Delivers socket datagrams as frames on demand. A request starts the socket reading, which stays
 * on across frames until the consumer stops it or a datagram arrives with no request pending.
 */
#include "media/BasicUDPSource.hh"

BasicUDPSource* BasicUDPSource::createNew(UsageEnvironment& env, Groupsock* socket) {
    return new BasicUDPSource(env, socket);
}

BasicUDPSource::BasicUDPSource(UsageEnvironment& env, Groupsock* socket)
    : FramedSource(env), interface_(this, socket) {}

BasicUDPSource::~BasicUDPSource() = default;

void BasicUDPSource::doGetNextFrame() {
    if (!isReading_) {
        isReading_ = true;
        interface_.startReading(incomingDatagramHandler);
    }
}

void BasicUDPSource::doStopGettingFrames() {
    stopReading();
}

void BasicUDPSource::stopReading() {
    if (!isReading_) return;
    isReading_ = false;
    interface_.stopReading();
}

void BasicUDPSource::incomingDatagramHandler(void* source, int /*conditionMask*/) {
    // The pointer is taken as a Medium*, so the cast goes through Medium before reaching this
    // class.
    static_cast<BasicUDPSource*>(static_cast<Medium*>(source))->readDatagrams();
}

void BasicUDPSource::readDatagrams() {
    // The limit returns control to the event loop after 64 datagrams, with reading still on.
    for (unsigned i = 0; i < kMaxDatagramsPerRead; ++i) {
        if (!isCurrentlyAwaitingData()) {
            // Nobody asks: leave the datagrams in the socket instead of spinning on its readiness.
            stopReading();
            return;
        }
        unsigned bytesRead = 0;
        SocketAddress fromAddress;
        int tcpSocketNum = -1;
        uint8_t channel = 0;
        bool incomplete = false;
        if (!interface_.readPacket(fTo, fMaxSize, bytesRead, fromAddress, tcpSocketNum, channel,
                                   incomplete) ||
            bytesRead == 0) {
            // Nothing was delivered, so the consumer's request stays open for the next datagram.
            return;
        }
        fFrameSize = bytesRead;
        fNumTruncatedBytes = 0;
        fPresentationTime = timeOfDay();
        afterGetting(this);
    }
}
