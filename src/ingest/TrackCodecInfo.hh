// What a published track keeps of its announced media description: the parsed SDP is discarded
// right after ANNOUNCE, so the track copies the few values that its depacketizer, its RTCP and its
// frame sink need.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "korvid/ingest.h"
#include "media/StreamMuxConfig.hh"

class MediaSubsession;

namespace Rtsp {

// Exact, case-sensitive comparison over the whole name; anything else is CODEC_NONE. "MP4A-LATM" is
// AAC as "MPEG4-GENERIC" is: the host gets the same access units.
CodecType codecTypeOf(const std::string& codecName);

struct TrackCodecInfo {
    // Null when the description names no encoding, and for an MP4A-LATM track without its
    // StreamMuxConfig out of band (cpresent other than 0, the default 1 included) or with one that
    // parseStreamMuxConfigHex refuses.
    static std::unique_ptr<TrackCodecInfo> fromMediaSubsession(const MediaSubsession& description);

    std::string codecName;
    uint8_t payloadType = 0;
    uint32_t timestampFrequency = 0;
    bool hasControlName = false;
    std::string controlName;
    uint32_t bandwidthKbps = 0;
    std::string mode;
    uint32_t sizeLength = 0;
    uint32_t indexLength = 0;
    uint32_t indexDeltaLength = 0;
    bool donFields = false;
    // MP4A-LATM: the track's out-of-band StreamMuxConfig.
    bool isLatm = false;
    StreamMuxConfig streamMuxConfig;
    // The out-of-band parameter sets of an H.264 or H.265 track, decoded, in the order they are
    // handed to the host (H.265: VPS, SPS, PPS).
    std::vector<std::vector<uint8_t>> parameterSets;
};

// Appends the NAL units of a comma-separated list of Base64 texts ("sprop-parameter-sets" style) to
// out. Blanks around an item are ignored, as is a missing "=" padding; empty items are skipped.
void decodeParameterSetList(const std::string& list, std::vector<std::vector<uint8_t>>& out);

}  // namespace Rtsp
