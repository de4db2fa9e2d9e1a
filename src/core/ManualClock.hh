// A clock that stands still until a test moves it on, so that timers fire exactly when the test
// says and no test waits for them in real time. The loop thread may read it while another thread
// advances it.
#pragma once

#include <atomic>

#include "core/Clock.hh"

class ManualClock final : public Clock {
public:
    // 2026-01-01 00:00:00 UTC: a fixed date, so that every run sees the same times.
    static constexpr TimeOfDay kDefaultStart{1767225600, 0};

    // The monotonic reading starts at 0 and the time of day at start.
    explicit ManualClock(TimeOfDay start = kDefaultStart);

    uint64_t nowMicros() const override;
    TimeOfDay timeOfDay() const override;
    bool advancesByItself() const override { return false; }

    void advance(uint64_t micros);

private:
    const uint64_t startMicros_;
    std::atomic<uint64_t> elapsedMicros_{0};
};
