// Writes AAC access units, as the server delivers them (no ADTS header, no decoder
// configuration), to an ADTS stream. The host never sees the SDP's "config", so the format is
// inferred: AAC-LC, the sampling rate from the spacing of the timestamps, the channels from the
// first syntax element of an access unit. Header-only so that the unit tests can use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace adts {

constexpr size_t kHeaderSize = 7;
// aac_frame_length is a 13-bit count that includes the header.
constexpr size_t kMaxFrameLength = 8191;
constexpr size_t kMaxAccessUnitSize = kMaxFrameLength - kHeaderSize;
constexpr uint32_t kSamplesPerAccessUnit = 1024;
// At most this many leading timestamps are looked at.
constexpr size_t kMaxTimedAccessUnits = 64;

// The rates of sampling_frequency_index 0 to 11. Index 12 (7350 Hz) is left out: it cannot be told
// from 8000 Hz by millisecond timestamps.
constexpr uint32_t kSamplingRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                       24000, 22050, 16000, 12000, 11025, 8000};
constexpr size_t kSamplingRateCount = sizeof kSamplingRates / sizeof kSamplingRates[0];

// The sampling_frequency_index of a rate, or -1 for a rate outside the table.
inline int samplingFrequencyIndex(uint32_t rate) {
    for (size_t i = 0; i < kSamplingRateCount; ++i) {
        if (kSamplingRates[i] == rate) return int(i);
    }
    return -1;
}

// The table rate closest to rate, in hertz.
inline uint32_t nearestSamplingRate(double rate) {
    uint32_t best = kSamplingRates[0];
    for (uint32_t candidate : kSamplingRates) {
        const double distance = candidate > rate ? candidate - rate : rate - candidate;
        const double bestDistance = best > rate ? best - rate : rate - best;
        if (distance < bestDistance) best = candidate;
    }
    return best;
}

// Infers the sampling rate from the millisecond timestamps of consecutive access units of 1024
// samples each: 1024000 over the mean spacing, snapped to the table. Units that share a timestamp
// (several in one packet) are counted into the step to the next distinct one. Steps that cannot be
// audio spacing (backwards, or a jump of the clock correction) are left out, as are steps far from
// the median. Answers 0 when no usable step is among the first kMaxTimedAccessUnits timestamps.
inline uint32_t samplingRateFromTimestamps(const uint32_t* timestampsMs, size_t count) {
    // 96 kHz spaces units 10.7 ms apart and 8 kHz 128 ms; anything well outside is not a spacing.
    constexpr double kMinSpacingMs = 5.0;
    constexpr double kMaxSpacingMs = 200.0;
    count = std::min(count, kMaxTimedAccessUnits);
    int32_t stepMs[kMaxTimedAccessUnits];
    uint32_t stepUnits[kMaxTimedAccessUnits];
    double spacingMs[kMaxTimedAccessUnits];
    size_t steps = 0;
    size_t groupStart = 0;
    for (size_t i = 1; i < count; ++i) {
        if (timestampsMs[i] == timestampsMs[groupStart]) continue;
        // The tick clock wraps at 2^32 ms; the signed difference stays right across the wrap.
        const int32_t elapsed = int32_t(timestampsMs[i] - timestampsMs[groupStart]);
        const uint32_t units = uint32_t(i - groupStart);
        const double spacing = double(elapsed) / units;
        if (spacing >= kMinSpacingMs && spacing <= kMaxSpacingMs) {
            stepMs[steps] = elapsed;
            stepUnits[steps] = units;
            spacingMs[steps] = spacing;
            ++steps;
        }
        groupStart = i;
    }
    if (steps == 0) return 0;

    double sorted[kMaxTimedAccessUnits];
    std::copy(spacingMs, spacingMs + steps, sorted);
    std::nth_element(sorted, sorted + steps / 2, sorted + steps);
    const double median = sorted[steps / 2];
    // Millisecond truncation moves a single step by up to 1 ms.
    const double tolerance = std::max(1.5, median * 0.2);
    int64_t totalMs = 0;
    uint64_t totalUnits = 0;
    for (size_t i = 0; i < steps; ++i) {
        if (spacingMs[i] < median - tolerance || spacingMs[i] > median + tolerance) continue;
        totalMs += stepMs[i];
        totalUnits += stepUnits[i];
    }
    return nearestSamplingRate(double(kSamplesPerAccessUnit) * 1000.0 * double(totalUnits) / double(totalMs));
}

// The channel_configuration that the access unit's first syntax element implies: 1 for a single
// channel element, 2 for a channel pair element, 0 for a program config element (the unit then
// carries its own channel layout). -1 when the unit is empty or starts with anything else.
inline int channelConfigurationOf(const uint8_t* accessUnit, size_t size) {
    enum : unsigned { kSingleChannelElement = 0, kChannelPairElement = 1, kProgramConfigElement = 5 };
    if (size == 0) return -1;
    switch (accessUnit[0] >> 5) {  // id_syn_ele, the first 3 bits of the raw_data_block
        case kSingleChannelElement:
            return 1;
        case kChannelPairElement:
            return 2;
        case kProgramConfigElement:
            return 0;
        default:
            return -1;
    }
}

// Fills the 7-byte ADTS header (MPEG-4, no CRC, AAC-LC, one raw data block) of a frame that carries
// accessUnitSize bytes. False for a rate outside the table, a channel configuration above 7 or a
// unit too long for the 13-bit frame length.
inline bool buildHeader(uint32_t samplingRate, unsigned channelConfiguration, size_t accessUnitSize,
                        uint8_t (&header)[kHeaderSize]) {
    constexpr unsigned kProfileLowComplexity = 1;  // profile_ObjectType: audio object type 2 minus 1
    constexpr unsigned kBufferFullnessVariable = 0x7FF;
    const int index = samplingFrequencyIndex(samplingRate);
    if (index < 0 || channelConfiguration > 7 || accessUnitSize > kMaxAccessUnitSize) return false;
    const unsigned frameLength = unsigned(accessUnitSize + kHeaderSize);
    header[0] = 0xFF;  // syncword
    header[1] = 0xF1;  // syncword, ID 0 (MPEG-4), layer 0, protection_absent 1
    // private_bit, original_copy, home and both copyright bits are 0.
    header[2] = uint8_t(kProfileLowComplexity << 6 | unsigned(index) << 2 | channelConfiguration >> 2);
    header[3] = uint8_t((channelConfiguration & 3) << 6 | frameLength >> 11);
    header[4] = uint8_t(frameLength >> 3);
    header[5] = uint8_t((frameLength & 7) << 5 | kBufferFullnessVariable >> 6);
    header[6] = uint8_t((kBufferFullnessVariable & 0x3F) << 2);  // number_of_raw_data_blocks_in_frame 0
    return true;
}

}  // namespace adts

class AdtsWriter {
public:
    // Enough units for a steady mean spacing: at 88.2 kHz one truncated step of 11 or 12 ms alone
    // would point at 96 kHz. At 8 kHz this holds about a second of audio.
    static constexpr size_t kAccessUnitsForRate = 8;
    // Used when the timestamps never showed a usable spacing, or no unit named its channels.
    static constexpr uint32_t kFallbackSamplingRate = 48000;
    static constexpr unsigned kFallbackChannelConfiguration = 2;

    // The file stays the caller's: it opens, buffers and closes it.
    explicit AdtsWriter(std::FILE* out) : out_(out) { heldBytes_.reserve(16384); }

    // Writes one access unit as an ADTS frame. Until the sampling rate is known the units are held
    // (at most adts::kMaxTimedAccessUnits, then the fallback rate is taken) and written in order
    // once it is. An empty unit, or one too long for ADTS, is skipped and counted. False when the
    // file refused the bytes.
    bool write(const uint8_t* accessUnit, size_t size, uint32_t timestampMs) {
        if (size == 0 || size > adts::kMaxAccessUnitSize) {
            ++skipped_;
            return true;
        }
        if (formatKnown()) return writeFrame(accessUnit, size);
        hold(accessUnit, size, timestampMs);
        const uint32_t rate = adts::samplingRateFromTimestamps(heldTimestamps_, heldCount_);
        if (rate != 0 && heldCount_ >= kAccessUnitsForRate) return settle(rate);
        if (heldCount_ == adts::kMaxTimedAccessUnits) return settle(kFallbackSamplingRate);
        return true;
    }

    // Writes the units still held, with the best format known by now. Call once before the file is
    // closed. False when the file refused the bytes.
    bool finish() {
        if (formatKnown() || heldCount_ == 0) return true;
        const uint32_t rate = adts::samplingRateFromTimestamps(heldTimestamps_, heldCount_);
        return settle(rate != 0 ? rate : kFallbackSamplingRate);
    }

    bool formatKnown() const { return samplingRate_ != 0; }
    // 0 until the format is known.
    uint32_t samplingRate() const { return samplingRate_; }
    unsigned channelConfiguration() const { return channelConfiguration_; }
    uint64_t skippedAccessUnits() const { return skipped_; }

private:
    void hold(const uint8_t* accessUnit, size_t size, uint32_t timestampMs) {
        heldBytes_.insert(heldBytes_.end(), accessUnit, accessUnit + size);
        heldSizes_[heldCount_] = size;
        heldTimestamps_[heldCount_] = timestampMs;
        ++heldCount_;
    }

    // Fixes the format and writes the held units.
    bool settle(uint32_t rate) {
        samplingRate_ = rate;
        channelConfiguration_ = kFallbackChannelConfiguration;
        size_t offset = 0;
        for (size_t i = 0; i < heldCount_; ++i) {
            const int configuration = adts::channelConfigurationOf(heldBytes_.data() + offset, heldSizes_[i]);
            if (configuration >= 0) {
                channelConfiguration_ = unsigned(configuration);
                break;
            }
            offset += heldSizes_[i];
        }
        bool written = true;
        offset = 0;
        for (size_t i = 0; i < heldCount_ && written; ++i) {
            written = writeFrame(heldBytes_.data() + offset, heldSizes_[i]);
            offset += heldSizes_[i];
        }
        heldCount_ = 0;
        heldBytes_.clear();
        return written;
    }

    bool writeFrame(const uint8_t* accessUnit, size_t size) {
        uint8_t header[adts::kHeaderSize];
        adts::buildHeader(samplingRate_, channelConfiguration_, size, header);
        return std::fwrite(header, 1, sizeof header, out_) == sizeof header &&
               std::fwrite(accessUnit, 1, size, out_) == size;
    }

    std::FILE* out_;
    uint32_t samplingRate_ = 0;
    unsigned channelConfiguration_ = 0;
    uint64_t skipped_ = 0;
    std::vector<uint8_t> heldBytes_;
    size_t heldSizes_[adts::kMaxTimedAccessUnits] = {};
    uint32_t heldTimestamps_[adts::kMaxTimedAccessUnits] = {};
    size_t heldCount_ = 0;
};
