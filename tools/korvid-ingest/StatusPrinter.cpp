/*
 * Turns the running totals of the session table into rates. About once a second poll() takes a
 * snapshot, compares each session with its record in the previous snapshot and prints a line
 * through formatStatusLine if frames were added. The snapshot then becomes the base of the next
 * comparison.
 */
#include "StatusPrinter.hh"

#include <cinttypes>
#include <cstdio>

#include "korvid/ingest.h"

namespace {

const char* trackKind(uint32_t slot) {
    switch (slot) {
        case CODEC_H264:
        case CODEC_H265:
            return "video";
        case CODEC_MPEG4_GENERIC:
            return "audio";
        default:
            return "other";
    }
}

bool showsTrack(const SessionRecord& record, uint32_t slot) {
    // CODEC_NONE is ruled out first: a session announced without audio has it as audioCodec and
    // would otherwise show an empty "other" track.
    if (slot != CODEC_NONE && (record.videoCodec == slot || record.audioCodec == slot)) return true;
    return record.tracks[slot].frames > 0;
}

}  // namespace

void StatusPrinter::poll(std::chrono::steady_clock::time_point now) {
    if (started_ && now - lastReport_ < std::chrono::seconds(1)) return;
    sessions_.snapshot(current_);
    if (started_) {
        // The measured time, not a nominal second: 31 frames in 1.03 s are 30.1 fps.
        const double seconds = std::chrono::duration<double>(now - lastReport_).count();
        for (const auto& [sessionId, record] : current_) {
            const auto found = previous_.find(sessionId);
            // A session that is new since the last report is compared with zeros, so its first
            // line covers all its frames.
            const SessionRecord before = found != previous_.end() ? found->second : SessionRecord{};
            if (record.frames() == before.frames()) continue;
            print_(formatStatusLine(sessionId, record, before, seconds).c_str());
        }
    }
    started_ = true;
    lastReport_ = now;
    // Silent sessions are stored as well, and ended ones drop out.
    previous_.clear();
    previous_.insert(current_.begin(), current_.end());
}

std::string formatStatusLine(uint32_t sessionId, const SessionRecord& now, const SessionRecord& before,
                             double seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "session %08X:", unsigned(sessionId));
    std::string line = text;
    const char* separator = " ";
    // Video before audio; codec numbers the tool does not know come last.
    for (uint32_t slot :
         {uint32_t(CODEC_H264), uint32_t(CODEC_H265), uint32_t(CODEC_MPEG4_GENERIC), uint32_t(CODEC_NONE)}) {
        if (!showsTrack(now, slot)) continue;
        // Unsigned differences: the counts in now must not be below those in before, and seconds
        // must be above zero.
        const uint64_t frames = now.tracks[slot].frames - before.tracks[slot].frames;
        const uint64_t bytes = now.tracks[slot].bytes - before.tracks[slot].bytes;
        char fallback[20];
        // The slot may mix several unknown codecs, and codecName would call it "none".
        const char* codec = slot == CODEC_NONE ? "codec ?" : codecName(slot, fallback);
        // 190000 bytes in one second are 1520 kbit/s, with 1000 bits to the kbit.
        std::snprintf(text, sizeof text, "%s%s %s %.1f fps %.0f kbit/s", separator, trackKind(slot), codec,
                      double(frames) / seconds, double(bytes) * 8.0 / 1000.0 / seconds);
        line += text;
        const TrackCounters& track = now.tracks[slot];
        if (track.lostOnTheWay != 0 || track.droppedAtSocket != 0) {
            std::snprintf(text, sizeof text, " (lost %llu on the way, %llu at the socket)",
                          static_cast<unsigned long long>(track.lostOnTheWay),
                          static_cast<unsigned long long>(track.droppedAtSocket));
            line += text;
        }
        separator = ", ";
    }
    std::snprintf(text, sizeof text, "%sts-lag %" PRId32 " ms", separator, now.timestampLagMs);
    line += text;
    return line;
}
