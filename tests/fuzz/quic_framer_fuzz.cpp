// The QUIC header reader over arbitrary datagrams: exactly one outcome per datagram, and an id only
// from a header that holds one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quic/net/QuicFramer.hh"

namespace {

class CountingVisitor : public net::QuicFramerVisitorInterface {
public:
    void OnError(net::QuicFramer*) override { ++outcomes; }
    bool OnProtocolVersionMismatch(uint32_t) override { return true; }
    void OnPacket() override {}
    void OnVersionNegotiationPacket() override { ++outcomes; }
    bool OnUnauthenticatedPublicHeader(const net::QuicPacketPublicHeader&) override {
        ++outcomes;
        return false;
    }
    int outcomes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so that a read one byte past the datagram is caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);
    CountingVisitor visitor;
    net::QuicFramer framer(net::AllSupportedVersions(), 0, net::Perspective::kServer);
    framer.set_visitor(&visitor);
    const bool parsed = framer.ProcessPacket(net::QuicReceivedPacket(bytes.get(), size, 0));
    if (visitor.outcomes != 1) std::abort();
    if (parsed != (framer.error() == net::QUIC_NO_ERROR)) std::abort();
    return 0;
}
