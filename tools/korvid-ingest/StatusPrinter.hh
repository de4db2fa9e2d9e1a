// Prints, from the main thread, one status line per session and second while its frames arrive:
// codecs, frames per second and kbit/s of each track, and the timestamp lag.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "SessionTable.hh"

class StatusPrinter {
public:
    using LineSink = void (*)(const char* line);

    StatusPrinter(const SessionTable& sessions, LineSink print) : sessions_(sessions), print_(print) {}

    // Prints the lines that are due: once a second has passed since the previous report, one for
    // each session that received frames since then. The first call only starts the clock.
    void poll(std::chrono::steady_clock::time_point now);

private:
    const SessionTable& sessions_;
    LineSink print_;
    bool started_ = false;
    std::chrono::steady_clock::time_point lastReport_;
    std::vector<std::pair<uint32_t, SessionRecord>> current_;
    std::map<uint32_t, SessionRecord> previous_;
};

// "session 1A2B3C4D: video H264 25.0 fps 1520 kbit/s, audio AAC 46.9 fps 128 kbit/s, ts-lag -3 ms",
// with the rates of what arrived between before and now over seconds. Shows the announced tracks
// and any other codec that sent frames; a track with losses adds, from the server's latest count,
// "(lost 12 on the way, 3 at the socket)".
std::string formatStatusLine(uint32_t sessionId, const SessionRecord& now, const SessionRecord& before,
                             double seconds);
