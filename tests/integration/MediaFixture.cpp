/*
 * Makes a codec's test media by running ffmpeg, cuts the resulting streams into units, and keeps
 * the result for the rest of the process. MediaFixture::media() takes mediaMutex and, at the first
 * request for a codec, calls makeMedia(), which puts the files in the run's own directory or in
 * the shared one, reads both elementary streams back and splits them. Failure travels upwards as
 * false, an empty string or null, with the reason left in mediaFailure. The helpers write
 * mediaFailure without locking, so they must run under the lock that media() holds.
 */
#include "MediaFixture.hh"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "../../tools/korvid-publish/AdtsReader.hh"
#include "../../tools/korvid-publish/H26xReader.hh"
#include "ExternalProcess.hh"

namespace korvid::test {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kDurationSeconds = 4;
constexpr int kFramesPerSecond = 25;
// Given to each ffmpeg run, and makeFiles() does three, so a live partial directory is written to
// for about three minutes at most. Keep that total well below kAbandonedAfter, or one process
// could delete the directory another is still filling.
constexpr std::chrono::seconds kFfmpegDeadline{60};
// A directory that an interrupted run left half made, removed by a later run once surely abandoned.
constexpr std::chrono::minutes kAbandonedAfter{10};
// Finished directories start with "h264" or "h265", so this prefix is what keeps removeAbandoned()
// away from them.
constexpr const char* kPartialPrefix = "partial-";

// The run's temporary directory, removed with everything in it when the process ends.
class RunDirectory {
public:
    // Made at the first call, so a process that takes its media from the shared directory and asks
    // for no scratch directory never creates one.
    static RunDirectory& instance() {
        static RunDirectory directory;
        return directory;
    }
    const std::string& path() const { return path_; }
    ~RunDirectory() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

private:
    RunDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvid-e2e-XXXXXX").string();
        // mkdtemp replaces the X's inside pattern itself, so pattern then holds the real name. On
        // failure path_ stays empty, which callers must check.
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    std::string path_;
};

std::mutex mediaMutex;
// A null value records a failed attempt, so a codec that could not be made is not tried again in
// this process.
std::map<VideoCodec, std::unique_ptr<TestMedia>> madeMedia;
// The latest failure of either codec; a later success does not clear it.
std::string mediaFailure;

// Runs ffmpeg with arguments; false, with its complaint in mediaFailure, when it fails.
bool runFfmpeg(const std::string& ffmpeg, const std::vector<std::string>& arguments) {
    // With -nostdin and -y ffmpeg neither reads the terminal nor asks before overwriting, so a run
    // cannot hang on a question.
    std::vector<std::string> command = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ExternalProcess process;
    if (!process.start(command) || !process.waitForExit(kFfmpegDeadline) || !process.succeeded()) {
        mediaFailure = "ffmpeg failed:\n" + process.describe();
        return false;
    }
    return true;
}

// The files of one codec's media inside directory.
struct MediaFiles {
    std::string container, videoStream, audioStream;
};

// The base name differs by codec, so both codecs can live side by side in the run's directory:
// H265 in /tmp/d gives /tmp/d/h265.mp4, /tmp/d/h265.h265 and /tmp/d/h265.aac.
MediaFiles filesIn(VideoCodec codec, const std::string& directory) {
    const bool h264 = codec == VideoCodec::H264;
    const std::string base = directory + (h264 ? "/h264" : "/h265");
    return {base + ".mp4", base + (h264 ? ".h264" : ".h265"), base + ".aac"};
}

// The ffmpeg runs, in order, that make the media files of codec in directory.
std::vector<std::vector<std::string>> encodeSteps(VideoCodec codec, const std::string& directory) {
    const bool h264 = codec == VideoCodec::H264;
    const MediaFiles files = filesIn(codec, directory);
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    // Both lavfi sources are endless, so -t is what ends the encode. The -g value equals the frame
    // rate, which gives a key frame at least once a second, and -bf 0 rules out B-frames, so
    // frames are stored in the order they are shown.
    std::vector<std::string> encode = {
        "-f",       "lavfi",
        "-i",       "testsrc2=size=" + size + ":rate=" + std::to_string(kFramesPerSecond),
        "-f",       "lavfi",
        "-i",       "sine=frequency=440:sample_rate=44100",
        "-t",       std::to_string(kDurationSeconds),
        "-pix_fmt", "yuv420p",
        "-g",       std::to_string(kFramesPerSecond),
        "-bf",      "0"};
    if (h264) {
        encode.insert(encode.end(), {"-c:v", "libx264"});
    } else {
        // x265 prints its own log past ffmpeg's -loglevel, hence the separate parameter.
        encode.insert(encode.end(), {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"});
    }
    encode.insert(encode.end(), {"-c:a", "aac", "-b:a", "64k", files.container});
    // The encode must come first, because the other two steps read its container. They copy
    // without encoding again, so the elementary streams carry the same coded frames as the MP4;
    // the bitstream filter turns its length prefixes into start codes.
    return {encode,
            {"-i", files.container, "-c:v", "copy", "-bsf:v", h264 ? "h264_mp4toannexb" : "hevc_mp4toannexb",
             "-an", "-f", h264 ? "h264" : "hevc", files.videoStream},
            {"-i", files.container, "-c:a", "copy", "-vn", "-f", "adts", files.audioStream}};
}

bool makeFiles(const std::string& ffmpeg, VideoCodec codec, const std::string& directory) {
    for (const std::vector<std::string>& step : encodeSteps(codec, directory))
        if (!runFfmpeg(ffmpeg, step)) return false;
    return true;
}

// 64-bit FNV-1a: a stable digest for a file name (std::hash may differ between builds).
uint64_t digest(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    // The unsigned type matters: a signed char of 0x80 or above would be sign-extended and change
    // the upper bits of the hash. The multiplication is meant to wrap at 64 bits.
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The name of a shared directory for codec's media: everything that decides the bytes (codec, size,
// frames, every ffmpeg argument, and which ffmpeg build ran them) is part of it, so that a changed
// argument or an upgraded ffmpeg never meets media made before.
std::string sharedName(VideoCodec codec, const std::string& ffmpeg) {
    std::string identity = ffmpeg;
    struct stat info {};
    // Size and modification time tell apart two ffmpeg builds installed at the same path. If stat
    // fails, the path alone stands for the program.
    if (stat(ffmpeg.c_str(), &info) == 0) {
        identity += "|" + std::to_string(info.st_size) + "|" + std::to_string(info.st_mtim.tv_sec) + "." +
                    std::to_string(info.st_mtim.tv_nsec);
    }
    // A fixed "DIR" replaces the real directory, so the name does not depend on where the cache
    // lies.
    for (const std::vector<std::string>& step : encodeSteps(codec, "DIR")) {
        identity += "\n";
        // The zero byte marks where each argument ends; without it "a", "bc" and "ab", "c" would
        // hash alike.
        for (const std::string& argument : step) identity += argument + '\0';
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest(identity)));
    // For H264 this gives "h264-640x360-100f-" and 16 hex digits, the 100 being 4 seconds of 25
    // frames.
    return std::string(codec == VideoCodec::H264 ? "h264" : "h265") + "-" + std::to_string(kWidth) + "x" +
           std::to_string(kHeight) + "-" + std::to_string(kDurationSeconds * kFramesPerSecond) + "f-" + hex;
}

// Checks only that the three files exist, not what they hold; an error while looking counts as a
// missing file.
bool complete(VideoCodec codec, const std::string& directory) {
    const MediaFiles files = filesIn(codec, directory);
    std::error_code error;
    for (const std::string* file : {&files.container, &files.videoStream, &files.audioStream})
        if (!std::filesystem::is_regular_file(*file, error)) return false;
    return true;
}

// Half-made directories of interrupted runs (a running one is younger than its ffmpeg deadlines).
void removeAbandoned(const std::filesystem::path& cache) {
    std::error_code error;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(cache, error)) {
        if (entry.path().filename().string().rfind(kPartialPrefix, 0) != 0) continue;
        std::error_code ignored;
        const auto written = std::filesystem::last_write_time(entry.path(), ignored);
        // An entry whose time cannot be read is left alone, since another process may just have
        // renamed or removed it.
        if (!ignored && now - written > kAbandonedAfter) std::filesystem::remove_all(entry.path(), ignored);
    }
}

// The directory that holds codec's media in the shared directory cache, made there if missing; empty
// (with mediaFailure set) on failure. The files are made in a directory of this process's own and
// renamed into place as a whole: other processes see all three files or none, never a half file.
std::string sharedMedia(VideoCodec codec, const std::string& ffmpeg, const std::string& cache) {
    const std::filesystem::path root(cache);
    const std::string directory = (root / sharedName(codec, ffmpeg)).string();
    if (complete(codec, directory)) return directory;
    std::error_code error;
    std::filesystem::create_directories(root, error);
    removeAbandoned(root);
    // The partial directory lies inside the cache itself because rename works only within one file
    // system.
    std::string partial = (root / (std::string(kPartialPrefix) + "XXXXXX")).string();
    if (mkdtemp(partial.data()) == nullptr) {
        mediaFailure = "cannot make a directory in " + cache + ": " + std::strerror(errno);
        return std::string();
    }
    const bool made = makeFiles(ffmpeg, codec, partial);
    // Another process may have put the same media in place meanwhile; then its copy stays.
    if (made && std::rename(partial.c_str(), directory.c_str()) != 0 && !complete(codec, directory)) {
        mediaFailure = "cannot rename " + partial + " to " + directory + ": " + std::strerror(errno);
    }
    // After a successful rename nothing is left under this name and the call does nothing;
    // otherwise it clears the unused copy.
    std::filesystem::remove_all(partial, error);
    // Judged by the files in place and not by the rename, so losing the race to another process
    // still counts as success.
    return made && complete(codec, directory) ? directory : std::string();
}

std::unique_ptr<TestMedia> makeMedia(VideoCodec codec) {
    const std::string ffmpeg = ExternalProcess::findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        mediaFailure = "ffmpeg is not installed";
        return nullptr;
    }
    std::string directory;
    const char* cache = std::getenv("KORVID_TEST_MEDIA_DIR");
    // A variable that is set but empty counts as unset.
    if (cache != nullptr && *cache != '\0') {
        directory = sharedMedia(codec, ffmpeg, cache);
        if (directory.empty()) return nullptr;
    } else {
        directory = RunDirectory::instance().path();
        if (directory.empty()) {
            mediaFailure = "no temporary directory";
            return nullptr;
        }
        if (!makeFiles(ffmpeg, codec, directory)) return nullptr;
    }
    auto media = std::make_unique<TestMedia>();
    const MediaFiles files = filesIn(codec, directory);
    media->codec = codec;
    media->container = files.container;
    media->videoStream = files.videoStream;
    media->audioStream = files.audioStream;
    media->durationSeconds = kDurationSeconds;
    media->framesPerSecond = kFramesPerSecond;
    std::vector<uint8_t> video, audio;
    if (!readFile(media->videoStream, video) || !readFile(media->audioStream, audio)) {
        mediaFailure = "cannot read the extracted streams in " + directory;
        return nullptr;
    }
    media->videoUnits = splitAnnexB(video);
    // Refusing empty lists means that media returned to a test has at least one unit of each kind,
    // so a comparison cannot pass on nothing.
    if (media->videoUnits.empty() || !splitAdts(audio, media->audioUnits) || media->audioUnits.empty()) {
        mediaFailure = "the extracted streams in " + directory + " hold no units";
        return nullptr;
    }
    return media;
}

}  // namespace

uint8_t nalUnitType(VideoCodec codec, const Unit& unit) {
    // The masks below give at most 31 and 63, so 0xFF collides with no real type and none of the
    // predicates accepts it.
    if (unit.empty()) return 0xFF;
    // H.264 keeps the type in the low five bits (0x65 gives 5), H.265 in the six bits above the
    // lowest (0x40 gives 32).
    return codec == VideoCodec::H264 ? uint8_t(unit[0] & 0x1F) : uint8_t((unit[0] >> 1) & 0x3F);
}

bool isParameterSet(VideoCodec codec, uint8_t type) {
    // SPS and PPS for H.264; VPS, SPS and PPS for H.265.
    return codec == VideoCodec::H264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
}

bool isSlice(VideoCodec codec, uint8_t type) {
    // In H.264, 5 is an IDR slice; in H.265 the whole range 0 to 31 is set aside for coded slice
    // data, and 0 is a valid type there.
    return codec == VideoCodec::H264 ? type >= 1 && type <= 5 : type <= 31;
}

bool isAccessUnitDelimiter(VideoCodec codec, uint8_t type) {
    return codec == VideoCodec::H264 ? type == 9 : type == 35;
}

bool isSei(VideoCodec codec, uint8_t type) {
    // H.265 has separate types for SEI before (39) and after (40) the slices.
    return codec == VideoCodec::H264 ? type == 6 : type == 39 || type == 40;
}

std::vector<Unit> unchangedUnits(VideoCodec codec, const std::vector<Unit>& units, bool dropSei) {
    std::vector<Unit> kept;
    for (const Unit& unit : units) {
        const uint8_t type = nalUnitType(codec, unit);
        if (isParameterSet(codec, type) || isAccessUnitDelimiter(codec, type)) continue;
        if (dropSei && isSei(codec, type)) continue;
        kept.push_back(unit);
    }
    return kept;
}

size_t ffmpegUnsentAudioLimit(const std::vector<Unit>& accessUnits) {
    // ffmpeg's RTP payload limit, and the AU-headers-length field and 16-bit AU header per unit.
    constexpr size_t kMaxPayload = 1460;
    constexpr size_t kHeaderLengthField = 2;
    constexpr size_t kAuHeader = 2;
    size_t used = kHeaderLengthField;
    size_t count = 0;
    // Counts backwards from the last unit. With units of 200 bytes, seven take 2 + 7 * 202 = 1416
    // bytes and an eighth would make 1618, so the answer is 7. A last unit above 1456 bytes gives
    // 0.
    for (auto unit = accessUnits.rbegin(); unit != accessUnits.rend(); ++unit) {
        used += kAuHeader + unit->size();
        if (used > kMaxPayload) break;
        ++count;
    }
    return count;
}

std::vector<Unit> splitAnnexB(const std::vector<uint8_t>& stream) {
    std::vector<Unit> units;
    for (const publish::MediaUnit& nal : publish::splitAnnexB(stream.data(), stream.size()))
        units.emplace_back(nal.data, nal.data + nal.size);
    return units;
}

bool splitAdts(const std::vector<uint8_t>& stream, std::vector<Unit>& accessUnits) {
    // Earlier contents are lost even on failure, and after a false return the list holds the
    // frames before the bad one. An empty stream returns true with no units.
    accessUnits.clear();
    size_t offset = 0;
    while (offset < stream.size()) {
        const uint8_t* frame = stream.data() + offset;
        publish::AdtsHeader header;
        if (publish::parseAdtsHeader(frame, stream.size() - offset, header) != publish::AdtsParse::Frame)
            return false;
        accessUnits.emplace_back(frame + header.headerLength(), frame + header.frameLength);
        // frameLength counts the header too, so this lands on the next header.
        offset += header.frameLength;
    }
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    // An empty file is read as success with no bytes; callers that need content must check for it.
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

const TestMedia* MediaFixture::media(VideoCodec codec) {
    std::lock_guard<std::mutex> lock(mediaMutex);
    auto found = madeMedia.find(codec);
    // The lock is held while ffmpeg runs, so a second thread waits instead of encoding again.
    // Entries are never erased, so the returned pointer stays good until the process's statics are
    // destroyed.
    if (found == madeMedia.end()) found = madeMedia.emplace(codec, makeMedia(codec)).first;
    return found->second.get();
}

std::string MediaFixture::failure() {
    std::lock_guard<std::mutex> lock(mediaMutex);
    return mediaFailure;
}

std::string MediaFixture::scratchDirectory(const std::string& name) {
    const std::string& run = RunDirectory::instance().path();
    if (run.empty()) return std::string();
    const std::filesystem::path directory = std::filesystem::path(run) / name;
    std::error_code error;
    // Asking for the same name again wipes what the earlier caller left there, so tests that need
    // their files side by side must use different names.
    std::filesystem::remove_all(directory, error);
    // create_directories returns true only when it made something, so a leftover directory that
    // could not be removed also ends as an empty string.
    return std::filesystem::create_directories(directory, error) ? directory.string() : std::string();
}

}  // namespace korvid::test
