// The host's three session callbacks. Each pointer is one word that the host may replace at any
// time, so every event reads it afresh.
#pragma once

#include <atomic>

#include "korvid/ingest.h"

namespace korvid {

struct HostCallbacks {
    std::atomic<SessionStartCallback> onStart{nullptr};
    std::atomic<FrameCallback> onFrame{nullptr};
    std::atomic<SessionEndCallback> onEnd{nullptr};
};

}  // namespace korvid
