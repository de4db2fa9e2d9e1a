// Reads an H.264 or H.265 Annex-B elementary stream: splits it into NAL units at the start codes,
// groups the NAL units into access units (one per video frame) and finds the parameter sets that
// the file starts with, for the SDP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MediaSource.hh"

namespace publish {

enum class VideoCodec { H264, H265 };

// Position just past the first start code (00 00 01) at or after from; size when there is none.
// codeStart receives where that start code begins (size when none).
inline size_t findStartCode(const uint8_t* data, size_t size, size_t from, size_t& codeStart) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            codeStart = i;
            return i + 3;
        }
    }
    codeStart = size;
    return size;
}

// The NAL units of an Annex-B stream, without start codes and without their trailing zero bytes
// (which also absorbs the extra zero of a 4-byte start code). Bytes before the first start code
// are not a NAL unit and are skipped.
inline std::vector<MediaUnit> splitAnnexB(const uint8_t* data, size_t size) {
    std::vector<MediaUnit> units;
    size_t codeStart;
    size_t position = findStartCode(data, size, 0, codeStart);
    while (position < size) {
        size_t nextCodeStart;
        const size_t next = findStartCode(data, size, position, nextCodeStart);
        size_t end = nextCodeStart;
        while (end > position && data[end - 1] == 0) --end;
        if (end > position) units.push_back({data + position, end - position});
        position = next;
    }
    return units;
}

inline unsigned nalUnitType(VideoCodec codec, const MediaUnit& nal) {
    if (nal.size == 0) return 0xFF;
    return codec == VideoCodec::H264 ? nal.data[0] & 0x1Fu : (nal.data[0] >> 1) & 0x3Fu;
}

// A slice of a coded picture (video coding layer).
inline bool isCodedSlice(VideoCodec codec, const MediaUnit& nal) {
    const unsigned type = nalUnitType(codec, nal);
    return codec == VideoCodec::H264 ? type >= 1 && type <= 5 : type <= 31;
}

// Whether nal begins a new access unit when the current one already holds a slice: a delimiter,
// parameter set or leading SEI, or the first slice of the next picture (first_mb_in_slice 0 in
// H.264, first_slice_segment_in_pic_flag in H.265; both are the first bit after the header).
inline bool opensAccessUnit(VideoCodec codec, const MediaUnit& nal) {
    const unsigned type = nalUnitType(codec, nal);
    if (codec == VideoCodec::H264) {
        if (type == 1 || type == 2 || type == 5) return nal.size >= 2 && (nal.data[1] & 0x80) != 0;
        return (type >= 6 && type <= 9) || (type >= 14 && type <= 18);
    }
    if (type <= 31) return nal.size >= 3 && (nal.data[2] & 0x80) != 0;
    return (type >= 32 && type <= 35) || type == 39 || (type >= 41 && type <= 44) ||
           (type >= 48 && type <= 55);
}

// Index of the first NAL unit of every access unit; empty for no NAL units.
inline std::vector<size_t> accessUnitStarts(VideoCodec codec, const std::vector<MediaUnit>& nals) {
    std::vector<size_t> starts;
    bool sliceSeen = false;
    for (size_t i = 0; i < nals.size(); ++i) {
        if (i == 0 || (sliceSeen && opensAccessUnit(codec, nals[i]))) {
            starts.push_back(i);
            sliceSeen = false;
        }
        if (isCodedSlice(codec, nals[i])) sliceSeen = true;
    }
    return starts;
}

// The parameter sets found before the first slice, in SDP order (H.264: SPS, PPS; H.265: VPS, SPS,
// PPS), the first of each kind; empty unless every kind is there.
inline std::vector<MediaUnit> leadingParameterSets(VideoCodec codec, const std::vector<MediaUnit>& nals) {
    const std::vector<unsigned> kinds =
        codec == VideoCodec::H264 ? std::vector<unsigned>{7, 8} : std::vector<unsigned>{32, 33, 34};
    std::vector<MediaUnit> found(kinds.size(), MediaUnit{nullptr, 0});
    for (const MediaUnit& nal : nals) {
        if (isCodedSlice(codec, nal)) break;
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (found[k].data == nullptr && nalUnitType(codec, nal) == kinds[k]) found[k] = nal;
        }
    }
    for (const MediaUnit& unit : found) {
        if (unit.data == nullptr) return {};
    }
    return found;
}

class H26xReader final : public MediaSource {
public:
    // Reads the whole file; false with a message when it cannot be read or holds no NAL unit.
    bool open(const std::string& path, VideoCodec codec, std::string& error) {
        if (!readWholeFile(path, bytes_, error)) return false;
        codec_ = codec;
        nals_ = splitAnnexB(bytes_.data(), bytes_.size());
        starts_ = accessUnitStarts(codec, nals_);
        parameterSets_ = leadingParameterSets(codec, nals_);
        next_ = 0;
        if (nals_.empty()) error = path + " holds no Annex-B NAL unit";
        return !nals_.empty();
    }

    VideoCodec codec() const { return codec_; }
    const std::vector<MediaUnit>& parameterSets() const { return parameterSets_; }
    size_t accessUnitCount() const { return starts_.size(); }

    bool nextFrame(std::vector<MediaUnit>& units) override {
        if (next_ >= starts_.size()) return false;
        const size_t end = next_ + 1 < starts_.size() ? starts_[next_ + 1] : nals_.size();
        units.assign(nals_.begin() + long(starts_[next_]), nals_.begin() + long(end));
        ++next_;
        return true;
    }

    void rewind() override { next_ = 0; }

private:
    VideoCodec codec_ = VideoCodec::H264;
    std::vector<uint8_t> bytes_;
    std::vector<MediaUnit> nals_;
    std::vector<size_t> starts_;
    std::vector<MediaUnit> parameterSets_;
    size_t next_ = 0;
};

}  // namespace publish
