// The QUIC layer's clock: the event loop's time of day, which never goes backwards.
#pragma once

#include <cstdint>

#include "quic/net/QuartcClockInterface.hh"

namespace Rtsp {

class QuicClockImpl : public net::QuartcClockInterface {
public:
    // Seconds * 1000000 + microseconds of timeOfDay().
    int64_t NowMicroseconds() override;
};

}  // namespace Rtsp
