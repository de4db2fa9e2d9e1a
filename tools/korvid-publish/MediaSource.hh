// What the publisher sends from: a file read into memory or a generated pattern, handing out one
// frame at a time (the NAL units of one video access unit, or one AAC access unit).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace publish {

// A span of bytes inside storage that its source owns.
struct MediaUnit {
    const uint8_t* data;
    size_t size;
};

class MediaSource {
public:
    virtual ~MediaSource() = default;
    // Replaces units with the next frame's units and answers true, or answers false at the end of
    // the media. The bytes stay valid until the next call.
    virtual bool nextFrame(std::vector<MediaUnit>& units) = 0;
    // Starts again at the first frame (for looping).
    virtual void rewind() = 0;
};

// The whole file in bytes; false with a message naming the file when it cannot be read.
inline bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + got);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) error = "cannot read " + path;
    return !failed;
}

}  // namespace publish
