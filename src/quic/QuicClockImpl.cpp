/*
 * Folds one timeOfDay() reading into a single count: 2 s and 5 us give 2000005.
 */
#include "quic/QuicClockImpl.hh"

#include "core/TimeOfDay.hh"

namespace Rtsp {

int64_t QuicClockImpl::NowMicroseconds() {
    TimeOfDay now = timeOfDay();
    return now.seconds * 1000000 + now.microseconds;
}

}  // namespace Rtsp
