// The time source of the QUIC layer: every timestamp it uses comes from here.
#pragma once

#include <cstdint>

namespace net {

class QuartcClockInterface {
public:
    virtual ~QuartcClockInterface() = default;
    // Microseconds on a clock that never goes backwards.
    virtual int64_t NowMicroseconds() = 0;
};

}  // namespace net
