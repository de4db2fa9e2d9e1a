// The TCP endpoint that MEASURE_BANDWIDTH hands out: a client connects and pushes data as fast as it
// can to probe its uplink. Everything read is thrown away; each read writes one "readData N" line to
// standard output, and nothing is ever sent back. Throughput is the client's to compute.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "core/Medium.hh"
#include "net/ConnectionAcceptor.hh"
#include "net/SocketRoutines.hh"

namespace Rtsp {

class MeasureBandwidthServer : public Medium {
public:
    class ClientConnection;

    // Listens on port (network order; 0: any, read back), address reuse off so that a port another
    // socket holds is refused. Null, with the failure logged, when the port cannot be used.
    static MeasureBandwidthServer* createOnPort(UsageEnvironment& env, uint16_t port,
                                                DescriptorBudget& budget = DescriptorBudget::forProcess());

    // "address:port" of the endpoint; connectionAddress (network order) stands in for the host's own
    // address when that is unknown: it is the address the asking client already reaches.
    std::string addressText(uint32_t connectionAddress) const;
    // Network byte order.
    uint16_t listenPort() const { return listenPort_; }
    size_t connectionCount() const { return connections_.size(); }

protected:
    MeasureBandwidthServer(UsageEnvironment& env, int listenSocket, uint16_t listenPort,
                           DescriptorBudget& budget);
    // Closes the open connections too: nothing else would ever close them.
    ~MeasureBandwidthServer() override;

private:
    friend class ClientConnection;

    static void onAcceptedConnection(void* server, int sock, const SocketAddress& peer);

    int listenSocket_;
    uint16_t listenPort_;
    std::unique_ptr<ConnectionAcceptor> acceptor_;
    std::unordered_set<ClientConnection*> connections_;
};

// One measuring client: reads until the peer closes or the read fails, then deletes itself.
class MeasureBandwidthServer::ClientConnection {
public:
    static constexpr unsigned kReadBufferSize = 81920;

    // Takes the connected socket and reads it from the event loop.
    ClientConnection(MeasureBandwidthServer& server, int socket);
    virtual ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

private:
    static void onReadable(void* connection, int conditionMask);
    void readOnce();

    MeasureBandwidthServer& server_;
    int socket_;
    unsigned char readBuffer_[kReadBufferSize];
};

}  // namespace Rtsp
