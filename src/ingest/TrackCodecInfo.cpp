/*
 * Turns an announced media description into a self-contained record of a track's codec settings.
 * fromMediaSubsession copies the plain attributes first, then refuses unusable LATM tracks, and
 * last decodes H.264 or H.265 parameter sets through decodeParameterSetList. A codec it does not
 * recognise still gives a record, just without parameter sets.
 */
#include "ingest/TrackCodecInfo.hh"

#include "core/Base64.hh"
#include "media/MediaSubsession.hh"

namespace Rtsp {

namespace {

void decodeParameterSet(std::string item, std::vector<std::vector<uint8_t>>& out) {
    const size_t first = item.find_first_not_of(" \t");
    if (first == std::string::npos) return;
    item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
    // Publishers often drop the padding; the decoder only takes whole four-character groups.
    item.append((4 - item.size() % 4) % 4, '=');
    // Four characters give at most three bytes, so 24 characters reserve 18; the resize then cuts
    // the buffer to the count the decoder returns.
    std::vector<uint8_t> bytes(item.size() / 4 * 3);
    bytes.resize(base64DecodeInto(item.data(), item.size(), bytes.data()));
    if (!bytes.empty()) out.push_back(std::move(bytes));
}

}  // namespace

CodecType codecTypeOf(const std::string& codecName) {
    if (codecName == "MPEG4-GENERIC" || codecName == "MP4A-LATM") return CODEC_MPEG4_GENERIC;
    if (codecName == "H264") return CODEC_H264;
    if (codecName == "H265") return CODEC_H265;
    return CODEC_NONE;
}

void decodeParameterSetList(const std::string& list, std::vector<std::vector<uint8_t>>& out) {
    size_t start = 0;
    // Using <= lets an empty list or a trailing comma yield one last empty item, which is skipped.
    // For "AAAA,BBBB" start goes 0, 5, 10 and the loop ends past size 9.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        decodeParameterSet(list.substr(start, comma - start), out);
        start = comma + 1;
    }
}

std::unique_ptr<TrackCodecInfo> TrackCodecInfo::fromMediaSubsession(const MediaSubsession& description) {
    // Checked first because a std::string must not be built from a null pointer; the control path
    // below is guarded for the same reason.
    if (description.codecName() == nullptr) return nullptr;
    auto info = std::make_unique<TrackCodecInfo>();
    info->codecName = description.codecName();
    info->payloadType = description.rtpPayloadFormat();
    info->timestampFrequency = description.rtpTimestampFrequency();
    info->hasControlName = description.controlPath() != nullptr;
    if (info->hasControlName) info->controlName = description.controlPath();
    info->bandwidthKbps = description.bandwidth();
    info->mode = description.attrVal_str("mode");
    info->sizeLength = description.attrVal_int("sizelength");
    info->indexLength = description.attrVal_int("indexlength");
    info->indexDeltaLength = description.attrVal_int("indexdeltalength");
    info->donFields = description.attrVal_bool("sprop-depack-buf-nalus");

    if (info->codecName == "MP4A-LATM") {
        // In-band configs (cpresent=1) would be read from every element: only out-of-band ones are.
        info->isLatm = true;
        if (std::string(description.attrVal_str("cpresent")) != "0" ||
            !parseStreamMuxConfigHex(description.attrVal_str("config"), info->streamMuxConfig)) {
            return nullptr;
        }
    }

    const CodecType codec = codecTypeOf(info->codecName);
    if (codec == CODEC_H264) {
        decodeParameterSetList(description.attrVal_str("sprop-parameter-sets"), info->parameterSets);
    } else if (codec == CODEC_H265) {
        // The fixed order of names sets the order of the list, wherever the attributes stand in
        // the description.
        for (const char* name : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
            decodeParameterSetList(description.attrVal_str(name), info->parameterSets);
        }
    }
    return info;
}

}  // namespace Rtsp
