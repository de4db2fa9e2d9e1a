// The SDP (RFC 4566) of an ANNOUNCE: the video track first ("a=control:streamid=0"), then the
// audio track ("a=control:streamid=1"). H.264 follows RFC 6184 (packetization-mode 1, the
// profile-level-id and "sprop-parameter-sets" from the stream's SPS and PPS), H.265 RFC 7798 (the
// sprop-vps, sprop-sps and sprop-pps), AAC RFC 3640 as MPEG4-GENERIC AAC-hbr with the
// AudioSpecificConfig in "config".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "H26xReader.hh"
#include "MediaSource.hh"

namespace publish {

constexpr uint8_t kVideoPayloadType = 96;
constexpr uint8_t kAudioPayloadType = 97;
constexpr const char* kVideoControl = "streamid=0";
constexpr const char* kAudioControl = "streamid=1";

struct VideoTrackInfo {
    VideoCodec codec = VideoCodec::H264;
    std::vector<MediaUnit> parameterSets;  // H.264: SPS, PPS; H.265: VPS, SPS, PPS; or none
    uint32_t kbps = 0;                     // announced as "b=AS:" unless 0
};

struct AudioTrackInfo {
    uint32_t sampleRate = 44100;
    uint32_t channels = 2;
    uint16_t config = 0x1210;
    uint32_t kbps = 0;  // announced as "b=AS:" unless 0
};

// The "b=AS:" line that tells the server a track's bit rate (it sizes the RTCP interval from it).
inline std::string bandwidthLine(uint32_t kbps) {
    return kbps == 0 ? std::string() : "b=AS:" + std::to_string(kbps) + "\r\n";
}

inline std::string base64Encode(const uint8_t* data, size_t size) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t i = 0; i < size; i += 3) {
        const uint32_t group = uint32_t(data[i]) << 16 | (i + 1 < size ? uint32_t(data[i + 1]) << 8 : 0) |
                               (i + 2 < size ? uint32_t(data[i + 2]) : 0);
        text += kAlphabet[group >> 18];
        text += kAlphabet[(group >> 12) & 0x3F];
        text += i + 1 < size ? kAlphabet[(group >> 6) & 0x3F] : '=';
        text += i + 2 < size ? kAlphabet[group & 0x3F] : '=';
    }
    return text;
}

inline std::string videoFormatParameters(const VideoTrackInfo& video) {
    const std::vector<MediaUnit>& sets = video.parameterSets;
    char line[64];
    if (video.codec == VideoCodec::H264) {
        std::string parameters = "packetization-mode=1";
        if (sets.size() == 2) {
            if (sets[0].size >= 4) {
                std::snprintf(line, sizeof line, ";profile-level-id=%02X%02X%02X", sets[0].data[1],
                              sets[0].data[2], sets[0].data[3]);
                parameters += line;
            }
            parameters += ";sprop-parameter-sets=" + base64Encode(sets[0].data, sets[0].size) + "," +
                          base64Encode(sets[1].data, sets[1].size);
        }
        return parameters;
    }
    if (sets.size() != 3) return {};
    return "sprop-vps=" + base64Encode(sets[0].data, sets[0].size) +
           ";sprop-sps=" + base64Encode(sets[1].data, sets[1].size) +
           ";sprop-pps=" + base64Encode(sets[2].data, sets[2].size);
}

// originAddress goes into the o= line, serverAddress into c=; both dotted IPv4.
inline std::string buildSessionDescription(const VideoTrackInfo& video, const AudioTrackInfo& audio,
                                           std::string_view originAddress, std::string_view serverAddress) {
    char line[256];
    std::string sdp = "v=0\r\n";
    sdp += "o=- 0 0 IN IP4 " + std::string(originAddress) + "\r\n";
    sdp += "s=korvid-publish\r\n";
    sdp += "c=IN IP4 " + std::string(serverAddress) + "\r\n";
    sdp += "t=0 0\r\n";

    std::snprintf(line, sizeof line, "m=video 0 RTP/AVP %u\r\n", kVideoPayloadType);
    sdp += line + bandwidthLine(video.kbps);
    std::snprintf(line, sizeof line, "a=rtpmap:%u %s/90000\r\n", kVideoPayloadType,
                  video.codec == VideoCodec::H264 ? "H264" : "H265");
    sdp += line;
    const std::string parameters = videoFormatParameters(video);
    if (!parameters.empty()) sdp += "a=fmtp:" + std::to_string(kVideoPayloadType) + " " + parameters + "\r\n";
    sdp += std::string("a=control:") + kVideoControl + "\r\n";

    std::snprintf(line, sizeof line, "m=audio 0 RTP/AVP %u\r\n", kAudioPayloadType);
    sdp += line + bandwidthLine(audio.kbps);
    std::snprintf(line, sizeof line,
                  "a=rtpmap:%u MPEG4-GENERIC/%u/%u\r\n"
                  "a=fmtp:%u streamtype=5; profile-level-id=15; mode=AAC-hbr; sizelength=13; indexlength=3; "
                  "indexdeltalength=3; config=%04X\r\n",
                  kAudioPayloadType, unsigned(audio.sampleRate), unsigned(audio.channels), kAudioPayloadType,
                  unsigned(audio.config));
    sdp += line;
    sdp += std::string("a=control:") + kAudioControl + "\r\n";
    return sdp;
}

}  // namespace publish
