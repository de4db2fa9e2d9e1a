// The factory of server sessions on ngtcp2: it holds what its sessions share (the runtime, a TLS
// identity made when the factory is, and the stateless reset secret).
#pragma once

#include <memory>

#include "quic/net/QuartcFactoryInterface.hh"
#include "quic/net/QuartcSession.hh"
#include "quic/net/TlsServerCredentials.hh"

namespace net {

class QuartcFactory final : public QuartcFactoryInterface {
public:
    // Null when the TLS identity or the secret cannot be made.
    static std::unique_ptr<QuartcFactory> create(const QuartcFactoryConfig& config);

    std::unique_ptr<QuartcSessionInterface> CreateQuartcSession(const QuartcSessionConfig& config) override;

private:
    QuartcFactory(std::unique_ptr<TlsServerCredentials> credentials, const QuartcSessionContext& context);

    std::unique_ptr<TlsServerCredentials> credentials_;
    QuartcSessionContext context_;
};

}  // namespace net
