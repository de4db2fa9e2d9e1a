// MEASURE_BANDWIDTH: asks the server for its measure endpoint ("MeasureAddress: HOST:PORT"),
// connects to it and pushes data as fast as the connection takes it for a while. The server never
// answers on that connection, so the rate is what left this host: the bytes sent minus those still
// queued in the socket at the end, over the time taken.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "PublishOptions.hh"
#include "RtspMessage.hh"

namespace publish {

class BandwidthProbe {
public:
    struct Result {
        uint64_t bytes = 0;
        double seconds = 0;
        uint64_t kilobitsPerSecond = 0;
    };

    // The whole probe; prints "uplink: N kbit/s" and answers the exit status (0 done, 1 failed).
    static int run(const PublishOptions& options, const RtspUrl& url);

    // Pushes data to target for the given time; false with a message when the connection fails.
    static bool push(const sockaddr_in& target, double seconds, Result& result, std::string& error);
};

}  // namespace publish
