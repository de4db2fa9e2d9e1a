// Pre-packetized media for the ingest load generator: one GOP of H.264 NAL units cut into RTP
// payloads (single NAL unit packets and FU-A fragments, RFC 6184) and one AAC access unit in the
// AAC-hbr layout of RFC 3640, built once so that the send path only writes RTP headers.
//
// Every NAL unit and access unit ends with a trailer (magic and send time) that the sender writes
// into the last packet of the frame; the frame callback reads it back as the frame's last bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

constexpr size_t kTrailerSize = 12;
constexpr uint8_t kTrailerMagic[4] = {'K', 'V', 'B', '1'};

constexpr unsigned kVideoClockRate = 90000;
constexpr unsigned kVideoFramesPerSecond = 25;
constexpr unsigned kGopFrames = 50;
constexpr unsigned kAudioClockRate = 48000;
constexpr unsigned kAudioSamplesPerUnit = 1024;
constexpr unsigned kIdrToSliceRatio = 8;

// Writes the trailer of a frame whose last packet is sent at sendTimeNs (CLOCK_MONOTONIC).
inline void writeTrailer(uint8_t* trailer, uint64_t sendTimeNs) {
    std::memcpy(trailer, kTrailerMagic, sizeof kTrailerMagic);
    std::memcpy(trailer + sizeof kTrailerMagic, &sendTimeNs, sizeof sendTimeNs);
}

// The send time stamped into a delivered frame, or 0 when the frame carries no trailer.
inline uint64_t readTrailer(const uint8_t* frame, size_t size) {
    if (size < kTrailerSize) return 0;
    const uint8_t* trailer = frame + size - kTrailerSize;
    if (std::memcmp(trailer, kTrailerMagic, sizeof kTrailerMagic) != 0) return 0;
    uint64_t sendTimeNs;
    std::memcpy(&sendTimeNs, trailer + sizeof kTrailerMagic, sizeof sendTimeNs);
    return sendTimeNs;
}

struct TemplatePacket {
    std::vector<uint8_t> payload;  // RTP payload without the trailer
    bool endsFrame = false;        // last packet of a NAL unit or access unit: the trailer follows
    bool marker = false;           // last packet of a video access unit
};

struct VideoFrameTemplate {
    uint32_t firstPacket = 0;
    uint32_t packetCount = 0;
    uint32_t nalUnits = 0;  // frames the server delivers for this access unit
};

class MediaTemplate {
public:
    // Splits totalKbps into AAC audio and H.264 video and cuts payloads of at most maxPayload bytes.
    MediaTemplate(unsigned totalKbps, unsigned maxPayload) : maxPayload_(maxPayload < 64 ? 64 : maxPayload) {
        audioKbps_ = totalKbps >= 256 ? 64 : (totalKbps / 4 > 0 ? totalKbps / 4 : 1);
        videoKbps_ = totalKbps > audioKbps_ ? totalKbps - audioKbps_ : 1;
        buildVideo();
        buildAudio();
    }

    const std::vector<TemplatePacket>& packets() const { return packets_; }
    const std::vector<VideoFrameTemplate>& videoFrames() const { return videoFrames_; }
    const TemplatePacket& audioPacket() const { return packets_[audioPacket_]; }
    unsigned videoKbps() const { return videoKbps_; }
    unsigned audioKbps() const { return audioKbps_; }

    // The ANNOUNCE body of this media: H.264 as trackID=1, AAC as trackID=2.
    std::string sessionDescription(const char* sessionName) const {
        return std::string("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=") + sessionName +
               "\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=video 0 RTP/AVP 96\r\nb=AS:" + std::to_string(videoKbps_) +
               "\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=1\r\n"
               "m=audio 0 RTP/AVP 97\r\nb=AS:" +
               std::to_string(audioKbps_) +
               "\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n"
               "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1190;sizelength=13;"
               "indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";
    }

private:
    void buildVideo() {
        const size_t gopBytes = size_t(videoKbps_) * 1000 / 8 * kGopFrames / kVideoFramesPerSecond;
        const size_t sliceBytes = std::max<size_t>(gopBytes / (kGopFrames - 1 + kIdrToSliceRatio), 32);
        for (unsigned frame = 0; frame < kGopFrames; ++frame) {
            VideoFrameTemplate entry;
            entry.firstPacket = uint32_t(packets_.size());
            if (frame == 0) {
                addNalUnit(0x67, 16, entry);  // sequence parameter set
                addNalUnit(0x68, 8, entry);   // picture parameter set
                addNalUnit(0x65, sliceBytes * kIdrToSliceRatio, entry);
            } else {
                addNalUnit(0x41, sliceBytes, entry);
            }
            packets_.back().marker = true;
            entry.packetCount = uint32_t(packets_.size()) - entry.firstPacket;
            videoFrames_.push_back(entry);
        }
    }

    // One NAL unit of nalSize bytes (header and trailer included): one packet if it fits, else FU-A.
    void addNalUnit(uint8_t header, size_t nalSize, VideoFrameTemplate& entry) {
        nalSize = std::max(nalSize, 1 + kTrailerSize);
        ++entry.nalUnits;
        const size_t bodyBytes = nalSize - 1 - kTrailerSize;
        if (nalSize <= maxPayload_) {
            TemplatePacket packet;
            packet.payload.push_back(header);
            appendFiller(packet.payload, bodyBytes);
            packet.endsFrame = true;
            packets_.push_back(std::move(packet));
            return;
        }
        // FU-A: indicator keeps F and NRI with type 28; the FU header carries S, E and the type.
        const size_t fragmentCapacity = maxPayload_ - 2;
        size_t remaining = nalSize - 1;  // body plus trailer
        bool first = true;
        while (remaining > 0) {
            const size_t chunk = std::min(remaining, fragmentCapacity);
            const bool last = chunk == remaining;
            TemplatePacket packet;
            packet.payload.push_back(uint8_t((header & 0xE0) | 28));
            packet.payload.push_back(uint8_t((first ? 0x80 : 0) | (last ? 0x40 : 0) | (header & 0x1F)));
            appendFiller(packet.payload, last ? chunk - kTrailerSize : chunk);
            packet.endsFrame = last;
            packets_.push_back(std::move(packet));
            remaining -= chunk;
            first = false;
        }
    }

    // AU-headers-length 16 bits, one AU header (13-bit size, 3-bit index 0), the access unit.
    void buildAudio() {
        const size_t bytesPerSecond = size_t(audioKbps_) * 1000 / 8;
        size_t unitBytes = bytesPerSecond * kAudioSamplesPerUnit / kAudioClockRate;
        unitBytes =
            std::min<size_t>(std::max(unitBytes, kTrailerSize + 8), std::min<size_t>(maxPayload_ - 4, 8191));
        TemplatePacket packet;
        packet.payload = {0x00, 0x10, uint8_t(unitBytes >> 5), uint8_t((unitBytes & 0x1F) << 3)};
        appendFiller(packet.payload, unitBytes - kTrailerSize);
        packet.endsFrame = true;
        packet.marker = true;
        audioPacket_ = packets_.size();
        packets_.push_back(std::move(packet));
    }

    void appendFiller(std::vector<uint8_t>& bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            fillerState_ = fillerState_ * 1103515245u + 12345u;
            bytes.push_back(uint8_t(fillerState_ >> 16));
        }
    }

    unsigned maxPayload_;
    unsigned videoKbps_ = 0;
    unsigned audioKbps_ = 0;
    uint32_t fillerState_ = 1;
    std::vector<TemplatePacket> packets_;
    std::vector<VideoFrameTemplate> videoFrames_;
    size_t audioPacket_ = 0;
};

}  // namespace bench
