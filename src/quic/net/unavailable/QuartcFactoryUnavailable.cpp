// The QUIC layer of a build without a QUIC library: no factory, so no track is ever set up over
// QUIC (SETUP answers such a request as an unsupported transport).
#include "quic/net/QuartcFactoryInterface.hh"

namespace net {

std::unique_ptr<QuartcFactoryInterface> CreateQuartcFactory(const QuartcFactoryConfig& /*config*/) {
    return nullptr;
}

bool IsQuicAvailable() {
    return false;
}

}  // namespace net
