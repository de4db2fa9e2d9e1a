// Reads an AAC stream in ADTS framing (ISO/IEC 14496-3, 1.A.2): every frame is a 7-byte header (9
// with its CRC) followed by one raw access unit. The header's profile, sampling-frequency index
// and channel configuration give the AudioSpecificConfig that the SDP carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MediaSource.hh"

namespace publish {

struct AdtsHeader {
    uint8_t profile = 0;  // audio object type minus one
    uint8_t samplingIndex = 0;
    uint8_t channelConfig = 0;
    bool hasCrc = false;
    uint16_t frameLength = 0;   // header included
    uint8_t rawDataBlocks = 0;  // access units in the frame, minus one

    size_t headerLength() const { return hasCrc ? 9 : 7; }
};

enum class AdtsParse { Frame, Invalid, Truncated };

// Sampling rate of a sampling-frequency index; 0 for the reserved and escape values.
inline uint32_t adtsSamplingRate(uint8_t index) {
    static const uint32_t rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
    return index < sizeof rates / sizeof rates[0] ? rates[index] : 0;
}

// Reads the ADTS header at data. Invalid: no syncword, a layer other than 0, a reserved sampling
// index, or a frame length shorter than its header. Truncated: a valid header whose frame runs
// past size (or a header cut short).
inline AdtsParse parseAdtsHeader(const uint8_t* data, size_t size, AdtsHeader& out) {
    // 12-bit syncword, then the layer, which is always 0
    if (size >= 2 && (data[0] != 0xFF || (data[1] & 0xF6) != 0xF0)) return AdtsParse::Invalid;
    if (size < 7) return AdtsParse::Truncated;
    out.hasCrc = (data[1] & 0x01) == 0;
    out.profile = uint8_t(data[2] >> 6);
    out.samplingIndex = uint8_t((data[2] >> 2) & 0x0F);
    out.channelConfig = uint8_t(((data[2] & 0x01) << 2) | (data[3] >> 6));
    out.frameLength = uint16_t(((data[3] & 0x03) << 11) | (data[4] << 3) | (data[5] >> 5));
    out.rawDataBlocks = uint8_t(data[6] & 0x03);
    if (adtsSamplingRate(out.samplingIndex) == 0) return AdtsParse::Invalid;
    // frame_length counts the header, so a shorter one cannot frame anything
    if (out.frameLength < out.headerLength()) return AdtsParse::Invalid;
    return out.frameLength <= size ? AdtsParse::Frame : AdtsParse::Truncated;
}

// AudioSpecificConfig (ISO/IEC 14496-3, 1.6.2.1): 5 bits object type, 4 bits sampling index, 4 bits
// channel configuration, then the three zero bits of GASpecificConfig.
inline uint16_t audioSpecificConfig(const AdtsHeader& header) {
    const unsigned objectType = header.profile + 1u;
    return uint16_t(objectType << 11 | unsigned(header.samplingIndex) << 7 |
                    unsigned(header.channelConfig) << 3);
}

class AdtsReader final : public MediaSource {
public:
    bool open(const std::string& path, std::string& error) {
        std::vector<uint8_t> bytes;
        if (!readWholeFile(path, bytes, error)) return false;
        if (parse(std::move(bytes), error)) return true;
        error = path + ": " + error;
        return false;
    }

    // Indexes the access units of an ADTS stream held in bytes. A frame cut short at the end is
    // dropped. False with a message when the stream is not ADTS, changes its sampling rate or
    // channels, packs several access units into a frame, or holds no frame.
    bool parse(std::vector<uint8_t> bytes, std::string& error) {
        bytes_ = std::move(bytes);
        units_.clear();
        next_ = 0;
        size_t offset = 0;
        while (offset < bytes_.size()) {
            AdtsHeader header;
            const AdtsParse result = parseAdtsHeader(bytes_.data() + offset, bytes_.size() - offset, header);
            if (result == AdtsParse::Truncated) break;
            if (result == AdtsParse::Invalid)
                return fail("no ADTS frame at byte " + std::to_string(offset), error);
            if (header.rawDataBlocks != 0)
                return fail("ADTS frames with several access units are not supported", error);
            if (header.channelConfig == 0)
                return fail("ADTS channel configuration 0 is not supported", error);
            if (units_.empty()) {
                first_ = header;
            } else if (header.samplingIndex != first_.samplingIndex ||
                       header.channelConfig != first_.channelConfig) {
                return fail("ADTS sampling rate or channels change at byte " + std::to_string(offset), error);
            }
            units_.push_back(
                {bytes_.data() + offset + header.headerLength(), header.frameLength - header.headerLength()});
            offset += header.frameLength;
        }
        if (units_.empty()) return fail("no complete ADTS frame", error);
        return true;
    }

    uint32_t sampleRate() const { return adtsSamplingRate(first_.samplingIndex); }
    uint32_t channels() const { return first_.channelConfig == 7 ? 8 : first_.channelConfig; }
    uint16_t config() const { return audioSpecificConfig(first_); }
    size_t accessUnitCount() const { return units_.size(); }

    bool nextFrame(std::vector<MediaUnit>& units) override {
        if (next_ >= units_.size()) return false;
        units.assign(1, units_[next_++]);
        return true;
    }

    void rewind() override { next_ = 0; }

private:
    static bool fail(const std::string& message, std::string& error) {
        error = message;
        return false;
    }

    std::vector<uint8_t> bytes_;
    std::vector<MediaUnit> units_;
    AdtsHeader first_;
    size_t next_ = 0;
};

}  // namespace publish
