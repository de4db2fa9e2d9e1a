// Writes H.264 and H.265 NAL units, as the server delivers them (no start code), to an Annex-B
// elementary stream that players open directly. Header-only so that the unit tests can use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

class AnnexBWriter {
public:
    // The file stays the caller's: it opens, buffers and closes it.
    explicit AnnexBWriter(std::FILE* out) : out_(out) {}

    // Writes the four-byte start code and the unit. An empty unit is skipped, since a lone start
    // code would announce a NAL unit without a header. False when the file refused the bytes.
    bool write(const uint8_t* nalUnit, size_t size) {
        static constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
        if (size == 0) return true;
        return std::fwrite(kStartCode, 1, sizeof kStartCode, out_) == sizeof kStartCode &&
               std::fwrite(nalUnit, 1, size, out_) == size;
    }

private:
    std::FILE* out_;
};
