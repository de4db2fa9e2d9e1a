#include "MediaFixture.hh"

#include <stdlib.h>

#include <chrono>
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

constexpr double kDurationSeconds = 4;
constexpr double kFramesPerSecond = 25;
constexpr std::chrono::seconds kFfmpegDeadline{60};

// The run's temporary directory, removed with everything in it when the process ends.
class RunDirectory {
public:
    static RunDirectory& instance() {
        static RunDirectory directory;
        return directory;
    }
    const std::string& path() const { return path_; }
    ~RunDirectory() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }

private:
    RunDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "korvid-e2e-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    std::string path_;
};

std::mutex mediaMutex;
std::map<VideoCodec, std::unique_ptr<TestMedia>> madeMedia;
std::string mediaFailure;

// Runs ffmpeg with arguments; false, with its complaint in mediaFailure, when it fails.
bool runFfmpeg(const std::string& ffmpeg, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ExternalProcess process;
    if (!process.start(command) || !process.waitForExit(kFfmpegDeadline) || !process.succeeded()) {
        mediaFailure = "ffmpeg failed:\n" + process.describe();
        return false;
    }
    return true;
}

std::vector<std::string> encodeArguments(VideoCodec codec, const std::string& output) {
    std::vector<std::string> arguments = {"-f", "lavfi", "-i",       "testsrc2=size=640x360:rate=25",
                                          "-f", "lavfi", "-i",       "sine=frequency=440:sample_rate=44100",
                                          "-t", "4",     "-pix_fmt", "yuv420p",
                                          "-g", "25",    "-bf",      "0"};
    if (codec == VideoCodec::H264) {
        arguments.insert(arguments.end(), {"-c:v", "libx264"});
    } else {
        arguments.insert(arguments.end(),
                         {"-c:v", "libx265", "-x265-params", "log-level=error", "-tag:v", "hvc1"});
    }
    arguments.insert(arguments.end(), {"-c:a", "aac", "-b:a", "64k", output});
    return arguments;
}

std::unique_ptr<TestMedia> makeMedia(VideoCodec codec) {
    const std::string ffmpeg = ExternalProcess::findProgram("ffmpeg");
    if (ffmpeg.empty()) {
        mediaFailure = "ffmpeg is not installed";
        return nullptr;
    }
    if (RunDirectory::instance().path().empty()) {
        mediaFailure = "no temporary directory";
        return nullptr;
    }
    auto media = std::make_unique<TestMedia>();
    const bool h264 = codec == VideoCodec::H264;
    const std::string base = RunDirectory::instance().path() + (h264 ? "/h264" : "/h265");
    media->codec = codec;
    media->container = base + ".mp4";
    media->videoStream = base + (h264 ? ".h264" : ".h265");
    media->audioStream = base + ".aac";
    media->durationSeconds = kDurationSeconds;
    media->framesPerSecond = kFramesPerSecond;
    if (!runFfmpeg(ffmpeg, encodeArguments(codec, media->container)) ||
        !runFfmpeg(ffmpeg, {"-i", media->container, "-c:v", "copy", "-bsf:v",
                            h264 ? "h264_mp4toannexb" : "hevc_mp4toannexb", "-an", "-f",
                            h264 ? "h264" : "hevc", media->videoStream}) ||
        !runFfmpeg(ffmpeg,
                   {"-i", media->container, "-c:a", "copy", "-vn", "-f", "adts", media->audioStream})) {
        return nullptr;
    }
    std::vector<uint8_t> video, audio;
    if (!readFile(media->videoStream, video) || !readFile(media->audioStream, audio)) {
        mediaFailure = "cannot read the extracted streams";
        return nullptr;
    }
    media->videoUnits = splitAnnexB(video);
    if (media->videoUnits.empty() || !splitAdts(audio, media->audioUnits) || media->audioUnits.empty()) {
        mediaFailure = "the extracted streams hold no units";
        return nullptr;
    }
    return media;
}

}  // namespace

uint8_t nalUnitType(VideoCodec codec, const Unit& unit) {
    if (unit.empty()) return 0xFF;
    return codec == VideoCodec::H264 ? uint8_t(unit[0] & 0x1F) : uint8_t((unit[0] >> 1) & 0x3F);
}

bool isParameterSet(VideoCodec codec, uint8_t type) {
    return codec == VideoCodec::H264 ? type == 7 || type == 8 : type >= 32 && type <= 34;
}

bool isSlice(VideoCodec codec, uint8_t type) {
    return codec == VideoCodec::H264 ? type >= 1 && type <= 5 : type <= 31;
}

bool isAccessUnitDelimiter(VideoCodec codec, uint8_t type) {
    return codec == VideoCodec::H264 ? type == 9 : type == 35;
}

bool isSei(VideoCodec codec, uint8_t type) {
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
    accessUnits.clear();
    size_t offset = 0;
    while (offset < stream.size()) {
        const uint8_t* frame = stream.data() + offset;
        publish::AdtsHeader header;
        if (publish::parseAdtsHeader(frame, stream.size() - offset, header) != publish::AdtsParse::Frame)
            return false;
        accessUnits.emplace_back(frame + header.headerLength(), frame + header.frameLength);
        offset += header.frameLength;
    }
    return true;
}

bool readFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

const TestMedia* MediaFixture::media(VideoCodec codec) {
    std::lock_guard<std::mutex> lock(mediaMutex);
    auto found = madeMedia.find(codec);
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
    std::filesystem::remove_all(directory, error);
    return std::filesystem::create_directories(directory, error) ? directory.string() : std::string();
}

}  // namespace korvid::test
