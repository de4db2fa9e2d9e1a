// The raw datagram source: each datagram received on the socket is one frame, as received, read
// straight into the consumer's buffer, with its arrival time as presentation time. The socket is
// read only while a frame is asked for.
#pragma once

#include "media/FramedSource.hh"
#include "transport/RTPInterface.hh"

class BasicUDPSource : public FramedSource {
public:
    static constexpr unsigned kMaxDatagramsPerRead = 64;

    // socket is not owned.
    static BasicUDPSource* createNew(UsageEnvironment& env, Groupsock* socket);

    // Reads the datagrams; its accepted source address keeps other senders out.
    RTPInterface& rtpInterface() { return interface_; }

protected:
    BasicUDPSource(UsageEnvironment& env, Groupsock* socket);
    ~BasicUDPSource() override;

private:
    void doGetNextFrame() override;
    void doStopGettingFrames() override;
    static void incomingDatagramHandler(void* source, int conditionMask);
    void readDatagrams();
    void stopReading();

    RTPInterface interface_;
    bool isReading_ = false;
};
