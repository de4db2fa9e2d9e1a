/*
 * Keeps one SessionRecord per live session in a map behind a mutex. Starts, frames and loss
 * reports update the record, ended() takes it out, and snapshot() copies all of them so that a
 * reader can format them without holding the lock. Codec numbers pass through codecSlot before
 * they index the counters.
 */
#include "SessionTable.hh"

#include <cstdio>
#include <string_view>

#include "korvid/ingest.h"

uint64_t SessionRecord::frames() const {
    uint64_t total = 0;
    for (const TrackCounters& track : tracks) total += track.frames;
    return total;
}

void SessionTable::started(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creates the record or keeps the one that earlier frames made; their counts survive.
    SessionRecord& record = sessions_[sessionId];
    record.videoCodec = videoCodec;
    record.audioCodec = audioCodec;
}

void SessionTable::frameReceived(uint32_t sessionId, uint32_t codec, uint32_t size, int32_t timestampLagMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    SessionRecord& record = sessions_[sessionId];
    TrackCounters& track = record.tracks[codecSlot(codec)];
    ++track.frames;
    track.bytes += size;
    record.timestampLagMs = timestampLagMs;
}

void SessionTable::lossesReported(const LossReport& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(report.sessionId);
    if (found == sessions_.end()) return;
    SessionRecord& record = found->second;
    TrackCounters& track = record.tracks[codecSlot(report.audio ? record.audioCodec : record.videoCodec)];
    // The report carries running totals, so they replace the old values: 12 and then 15 lost
    // leaves 15, not 27.
    track.lostOnTheWay = report.lostOnTheWay;
    track.droppedAtSocket = report.droppedAtSocket;
}

bool parseLossReport(const char* line, LossReport& report) {
    unsigned sessionId = 0;
    char kind[8] = "";
    unsigned long long lost = 0;
    unsigned long long dropped = 0;
    int end = 0;
    // %n is not counted among the four conversions. If the text after the last number differs, end
    // stays 0 and line[0], an 'I', fails the test; text after a full match fails it too. %5 keeps
    // kind within its 8 bytes.
    if (std::sscanf(line,
                    "I/RTSP: session %8X %5[a-z]: %llu packets lost on the way, %llu dropped at the socket%n",
                    &sessionId, kind, &lost, &dropped, &end) != 4 ||
        line[end] != '\0') {
        return false;
    }
    const std::string_view track(kind);
    if (track != "video" && track != "audio") return false;
    report = LossReport{uint32_t(sessionId), track == "audio", lost, dropped};
    return true;
}

SessionRecord SessionTable::ended(uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return {};
    // Copied before the erase, which destroys the record that found points to.
    SessionRecord record = found->second;
    sessions_.erase(found);
    return record;
}

void SessionTable::snapshot(std::vector<std::pair<uint32_t, SessionRecord>>& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.assign(sessions_.begin(), sessions_.end());
}

uint32_t codecSlot(uint32_t codec) {
    // With four slots, codec 7 counts under CODEC_NONE instead of indexing past the array.
    return codec < kCodecSlots ? codec : uint32_t(CODEC_NONE);
}

const char* codecName(uint32_t codec, char (&fallback)[20]) {
    switch (codec) {
        case CODEC_NONE:
            return "none";
        case CODEC_H264:
            return "H264";
        case CODEC_H265:
            return "H265";
        case CODEC_MPEG4_GENERIC:
            return "AAC";
        default:
            // The longest text, "codec 4294967295", takes 17 of the 20 bytes. The result then
            // points into the caller's array and lives no longer than that.
            std::snprintf(fallback, sizeof fallback, "codec %u", unsigned(codec));
            return fallback;
    }
}
