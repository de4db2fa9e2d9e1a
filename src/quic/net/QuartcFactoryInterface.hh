// Makes QUIC sessions that share one task runner and one clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/net/QuartcClockInterface.hh"
#include "quic/net/QuartcSessionInterface.hh"
#include "quic/net/QuartcTaskRunnerInterface.hh"

namespace net {

struct QuartcFactoryConfig {
    QuartcTaskRunnerInterface* task_runner = nullptr;  // borrowed; outlives the factory
    QuartcClockInterface* clock = nullptr;             // borrowed; outlives the factory
};

enum class QuartcCongestionControl { kDefault, kBBR };

struct QuartcSessionConfig {
    bool is_server = true;
    std::string unique_remote_server_id;
    QuartcSessionInterface::PacketTransport* packet_transport = nullptr;  // borrowed
    uint64_t max_packet_size = 1200;
    QuartcCongestionControl congestion_control = QuartcCongestionControl::kDefault;
    std::vector<std::string> bbr_options;
    // Seconds before the handshake completes; 0 takes the library's default.
    int max_idle_time_before_crypto_handshake_secs = 0;
    int max_time_before_crypto_handshake_secs = 0;
    // The id the connection is known by: every connection id it issues begins with these 8 bytes
    // (big-endian), so that the packet framer reads the same id for its whole life.
    uint64_t connection_id = 0;
};

class QuartcFactoryInterface {
public:
    virtual ~QuartcFactoryInterface() = default;
    // Null when the configuration cannot make a session (only server sessions are made here).
    // Destroying the session sends nothing.
    virtual std::unique_ptr<QuartcSessionInterface> CreateQuartcSession(
        const QuartcSessionConfig& config) = 0;
};

// Null when the TLS credentials cannot be made, or in a build without a QUIC library.
std::unique_ptr<QuartcFactoryInterface> CreateQuartcFactory(const QuartcFactoryConfig& config);
// Whether this build carries a QUIC library at all (the Windows build has none).
bool IsQuicAvailable();

}  // namespace net
