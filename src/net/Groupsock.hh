// A UDP socket with a list of destinations: every datagram it outputs goes to each destination in
// turn through the queued write of OutputSocket.
#pragma once

#include <cstdint>
#include <vector>

#include "net/OutputSocket.hh"

class Groupsock : public OutputSocket {
public:
    // Opens the socket on port (network order) and records (groupAddress, port) as its first
    // destination, under session id 0, with the given TTL.
    Groupsock(UsageEnvironment& env, uint32_t groupAddress, uint16_t port, uint8_t ttl);

    // Adds (address, port) with the socket's TTL for sessionId, unless that record exists already.
    virtual void addDestination(uint32_t address, uint16_t port, uint32_t sessionId);
    virtual void removeDestinations(uint32_t sessionId);
    void removeAllDestinations() { destinations_.clear(); }
    // Writes the datagram to every destination, newest first. Stops at the first destination whose
    // write answers false (queued or failed) and answers false with "Groupsock write failed: ".
    virtual bool output(const unsigned char* buffer, unsigned bufferSize);

    // Offers the system at most bufferMaxSize - 16 bytes: the end of every buffer is kept in reserve.
    bool handleRead(unsigned char* buffer, unsigned bufferMaxSize, unsigned& bytesRead,
                    SocketAddress& fromAddress) override;
    // Up to count waiting datagrams, each with the same reserve: how many, 0 when none, -1 on error.
    int handleReadBatch(platform::ReceivedDatagram* datagrams, unsigned count);

    uint32_t groupAddress() const { return groupAddress_; }
    uint8_t ttl() const { return ttl_; }
    size_t destinationCount() const { return destinations_.size(); }

private:
    struct Destination {
        uint32_t address;  // network order
        uint16_t port;     // network order
        uint8_t ttl;
        uint32_t sessionId;
    };

    // Sets msg followed by the current result message, which it replaces.
    void prefixResultMessage(const char* msg);

    uint32_t groupAddress_;
    uint8_t ttl_;
    std::vector<Destination> destinations_;  // newest first
};
