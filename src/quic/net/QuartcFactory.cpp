/*
 * Builds the server session factory: create checks the runtime and makes the TLS credentials and
 * reset secret, which CreateQuartcSession then passes to each session.
 */
#include "quic/net/QuartcFactory.hh"

#include <gnutls/crypto.h>

namespace net {

std::unique_ptr<QuartcFactoryInterface> CreateQuartcFactory(const QuartcFactoryConfig& config) {
    return QuartcFactory::create(config);
}

bool IsQuicAvailable() {
    return true;
}

std::unique_ptr<QuartcFactory> QuartcFactory::create(const QuartcFactoryConfig& config) {
    if (config.task_runner == nullptr || config.clock == nullptr) return nullptr;
    std::unique_ptr<TlsServerCredentials> credentials = TlsServerCredentials::generate();
    if (credentials == nullptr) return nullptr;
    QuartcSessionContext context{config.task_runner, config.clock, credentials.get(), {}};
    if (gnutls_rnd(GNUTLS_RND_KEY, context.resetSecret.data(), context.resetSecret.size()) != 0)
        return nullptr;
    // The credentials pointer inside context stays valid, since moving the unique_ptr does not
    // move the object. Sessions use it when their connection opens, so the factory must outlive
    // them.
    return std::unique_ptr<QuartcFactory>(new QuartcFactory(std::move(credentials), context));
}

QuartcFactory::QuartcFactory(std::unique_ptr<TlsServerCredentials> credentials,
                             const QuartcSessionContext& context)
    : credentials_(std::move(credentials)), context_(context) {}

std::unique_ptr<QuartcSessionInterface> QuartcFactory::CreateQuartcSession(
    const QuartcSessionConfig& config) {
    // Client sessions are refused, and so is a missing transport, because QuartcSession writes
    // through that pointer without a null test.
    if (!config.is_server || config.packet_transport == nullptr) return nullptr;
    return std::make_unique<QuartcSession>(config, context_);
}

}  // namespace net
