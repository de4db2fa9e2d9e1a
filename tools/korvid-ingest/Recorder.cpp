/*
 * Turns the frames and session ends that the server reports into files. The first frame of a codec
 * in a session opens its TrackFile and puts a writer on it, AdtsWriter for AAC or AnnexBWriter for
 * video; later frames go through the same writer. When the session ends, the writer finishes, the
 * file is closed and a summary is printed. frameReceived, sessionEnded and closeAll take mutex_,
 * and the private helpers rely on it being held. Since std::mutex is not recursive, the print sink
 * must not call back into the recorder.
 */
#include "Recorder.hh"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "korvid/ingest.h"

namespace {

// Large enough that the loop thread rarely waits for the disk: about eight seconds of 1 Mbit/s video.
constexpr size_t kFileBufferSize = 1 << 20;

std::string channelText(unsigned channelConfiguration) {
    switch (channelConfiguration) {
        case 0:
            return "channels from the stream's program config";
        case 1:
            return "mono";
        case 2:
            return "stereo";
        default:
            return "channel configuration " + std::to_string(channelConfiguration);
    }
}

}  // namespace

std::unique_ptr<Recorder> Recorder::createNew(const std::string& directory, LineSink print,
                                              std::string& error) {
    std::error_code failure;
    std::filesystem::create_directories(directory, failure);
    if (failure) {
        error = failure.message();
        return nullptr;
    }
    // is_directory answers false both on an error and for a file of another kind; failure tells
    // the two apart.
    if (!std::filesystem::is_directory(directory, failure)) {
        error = failure ? failure.message() : "not a directory";
        return nullptr;
    }
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<Recorder>(new Recorder(directory, print));
}

Recorder::~Recorder() {
    closeAll();
}

void Recorder::frameReceived(uint32_t sessionId, uint32_t codec, const uint8_t* data, uint32_t size,
                             uint32_t timestampMs) {
    // Filtering before the lookup keeps the index into tracks in range and creates no entry for a
    // session without a recordable frame.
    if (codec != CODEC_H264 && codec != CODEC_H265 && codec != CODEC_MPEG4_GENERIC) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<SessionFiles>& files = sessions_[sessionId];
    if (!files) files = std::make_unique<SessionFiles>();
    TrackFile& track = files->tracks[codec];
    if (track.failed) return;
    if (track.file == nullptr && !open(track, sessionId, codec)) return;
    if (!writeFrame(track, data, size, timestampMs)) {
        // Reported before fclose, which may overwrite errno.
        report(sessionId, "writing " + track.path + " failed: " + std::strerror(errno));
        std::fclose(track.file);
        // With a null file, close() passes over the track and prints no summary. The failed flag
        // keeps the next frame from opening the file again, where "wb" would empty it.
        track.file = nullptr;
        track.failed = true;
        return;
    }
    ++track.frames;
}

void Recorder::sessionEnded(uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = sessions_.find(sessionId);
    if (found == sessions_.end()) return;
    closeSession(sessionId, *found->second);
    sessions_.erase(found);
}

// A second call finds the map empty and prints nothing, so the destructor may follow an explicit
// call.
void Recorder::closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [sessionId, files] : sessions_) closeSession(sessionId, *files);
    sessions_.clear();
}

bool Recorder::open(TrackFile& track, uint32_t sessionId, uint32_t codec) {
    track.path = (std::filesystem::path(directory_) / recordingFileName(sessionId, codec)).string();
    track.file = std::fopen(track.path.c_str(), "wb");
    if (track.file == nullptr) {
        report(sessionId, "cannot create " + track.path + ": " + std::strerror(errno));
        track.failed = true;
        return false;
    }
    track.buffer.reset(new char[kFileBufferSize]);
    // setvbuf has to come before the first write, and the buffer must outlive fclose. It does: it
    // belongs to the SessionFiles, which are erased after their files are closed.
    std::setvbuf(track.file, track.buffer.get(), _IOFBF, kFileBufferSize);
    if (codec == CODEC_MPEG4_GENERIC) {
        track.adts.emplace(track.file);
    } else {
        track.annexB.emplace(track.file);
    }
    report(sessionId, "recording to " + track.path);
    return true;
}

bool Recorder::writeFrame(TrackFile& track, const uint8_t* data, uint32_t size, uint32_t timestampMs) {
    if (track.adts) return track.adts->write(data, size, timestampMs);
    return track.annexB->write(data, size);
}

void Recorder::close(TrackFile& track, uint32_t sessionId) {
    if (track.file == nullptr) return;
    // The writer finishes while its file is still open. A failure here does not skip the fclose
    // below, so the descriptor is released either way.
    const bool finished = !track.adts || track.adts->finish();
    // fclose writes out the buffer; its result is the last word on whether the file is complete.
    const bool closed = std::fclose(track.file) == 0;
    track.file = nullptr;
    if (!finished || !closed) {
        report(sessionId, "writing " + track.path + " failed: " + std::strerror(errno));
        return;
    }
    if (!track.adts) {
        report(sessionId, "wrote " + track.path + ": " + std::to_string(track.frames) + " NAL units");
        return;
    }
    const AdtsWriter& adts = *track.adts;
    // 500 frames of which the writer skipped 2 are reported as 498 access units.
    std::string text = "wrote " + track.path + ": " +
                       std::to_string(track.frames - adts.skippedAccessUnits()) + " access units";
    if (adts.formatKnown()) {
        text += ", AAC-LC " + std::to_string(adts.samplingRate()) + " Hz " +
                channelText(adts.channelConfiguration()) + " (inferred)";
    }
    if (adts.skippedAccessUnits() > 0) {
        text += ", " + std::to_string(adts.skippedAccessUnits()) + " empty or oversized units skipped";
    }
    report(sessionId, text);
}

void Recorder::closeSession(uint32_t sessionId, SessionFiles& files) {
    for (TrackFile& track : files.tracks) close(track, sessionId);
}

void Recorder::report(uint32_t sessionId, const std::string& text) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "session %08X: ", unsigned(sessionId));
    print_((prefix + text).c_str());
}

std::string recordingFileName(uint32_t sessionId, uint32_t codec) {
    const char* suffix = nullptr;
    switch (codec) {
        case CODEC_H264:
            suffix = "video.h264";
            break;
        case CODEC_H265:
            suffix = "video.h265";
            break;
        case CODEC_MPEG4_GENERIC:
            suffix = "audio.aac";
            break;
        default:
            return {};
    }
    // Eight hex digits, the dash, a suffix of at most ten characters and the terminator take 20 of
    // the 32 bytes.
    char name[32];
    std::snprintf(name, sizeof name, "%08X-%s", unsigned(sessionId), suffix);
    return name;
}
