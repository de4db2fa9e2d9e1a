// Pre-packetized media for the ingest load generator: one GOP of H.264 NAL units and one AAC access
// unit, cut into RTP payloads by the reference publisher's packetizer once, so that the send path
// only writes RTP headers.
//
// Every NAL unit and access unit ends with a trailer (magic and send time) that the sender writes
// into the last packet of the frame; the frame callback reads it back as the frame's last bytes.
#pragma once

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Clock.hh"
#include "RtcpPackets.hh"
#include "RtpPacketizer.hh"
#include "SessionDescription.hh"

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

// What a sender of template media keeps per track: its RTP numbering, where its packets go, and
// the counts its sender reports carry.
struct TemplateTrack {
    uint32_t ssrc = 0;
    uint16_t sequence = 0;
    uint32_t timestampBase = 0;
    uint32_t clockRate = 0;
    uint8_t payloadType = 0;
    uint8_t rtpChannel = 0;
    uint8_t rtcpChannel = 1;
    sockaddr_in rtpDestination{};
    sockaddr_in rtcpDestination{};
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;

    // Writes the RTP header of the next packet, which carries payloadBytes, and counts the packet.
    void writeNextHeader(uint8_t* header, bool marker, uint32_t timestamp, size_t payloadBytes) {
        publish::storeRtpHeader(header, payloadType, marker, sequence++, timestamp, ssrc);
        ++packetCount;
        octetCount += uint32_t(payloadBytes);
    }

    // The sender report's figures at RTP time rtpTimestamp, which is now.
    publish::SenderInfo senderInfo(uint32_t rtpTimestamp) const {
        publish::SenderInfo info;
        info.ssrc = ssrc;
        info.wallclockMicros = publish::wallclockMicros();
        info.rtpTimestamp = rtpTimestamp;
        info.packetCount = packetCount;
        info.octetCount = octetCount;
        return info;
    }
};

class MediaTemplate {
public:
    // Splits totalKbps into AAC audio and H.264 video and cuts payloads of at most maxPayload bytes
    // (and at most what the reference publisher's packets carry).
    MediaTemplate(unsigned totalKbps, unsigned maxPayload)
        : maxPayload_(std::clamp<size_t>(maxPayload, kMinPayload, publish::kMaxRtpPayloadSize)) {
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

    // The ANNOUNCE body of this media, as the reference publisher writes it: H.264 on
    // publish::kVideoControl, AAC (48 kHz stereo) on publish::kAudioControl.
    std::string sessionDescription() const {
        publish::VideoTrackInfo video;
        video.kbps = videoKbps_;
        publish::AudioTrackInfo audio;
        audio.sampleRate = kAudioClockRate;
        audio.config = 0x1190;
        audio.kbps = audioKbps_;
        return publish::buildSessionDescription(video, audio, "127.0.0.1", "127.0.0.1");
    }

private:
    static constexpr size_t kMinPayload = 64;
    static constexpr size_t kAuHeaderBytes = 4;  // AU-headers-length and one AU header

    void buildVideo() {
        const size_t gopBytes = size_t(videoKbps_) * 1000 / 8 * kGopFrames / kVideoFramesPerSecond;
        const size_t sliceBytes = std::max<size_t>(gopBytes / (kGopFrames - 1 + kIdrToSliceRatio), 32);
        for (unsigned frame = 0; frame < kGopFrames; ++frame) {
            VideoFrameTemplate entry;
            entry.firstPacket = uint32_t(packets_.size());
            if (frame == 0) {
                addNalUnit(0x67, 16, false, entry);  // sequence parameter set
                addNalUnit(0x68, 8, false, entry);   // picture parameter set
                addNalUnit(0x65, sliceBytes * kIdrToSliceRatio, true, entry);
            } else {
                addNalUnit(0x41, sliceBytes, true, entry);
            }
            entry.packetCount = uint32_t(packets_.size()) - entry.firstPacket;
            videoFrames_.push_back(entry);
        }
    }

    // One NAL unit of nalSize bytes (header and trailer included), cut as the publisher cuts it.
    void addNalUnit(uint8_t header, size_t nalSize, bool endsAccessUnit, VideoFrameTemplate& entry) {
        std::vector<uint8_t> nal{header};
        appendFiller(nal, std::max(nalSize, 1 + kTrailerSize) - 1);
        ++entry.nalUnits;
        std::vector<TemplatePacket> cut = packetize(publish::PayloadFormat::H264, nal, endsAccessUnit);
        // The trailer must lie in the last fragment (after its FU indicator and header).
        if (cut.size() > 1 && cut.back().payload.size() < 2 + kTrailerSize) {
            appendFiller(nal, kTrailerSize);
            cut = packetize(publish::PayloadFormat::H264, nal, endsAccessUnit);
        }
        addPackets(std::move(cut));
    }

    // One access unit that fits one packet (AAC-hbr, RFC 3640).
    void buildAudio() {
        const size_t bytesPerSecond = size_t(audioKbps_) * 1000 / 8;
        size_t unitBytes = bytesPerSecond * kAudioSamplesPerUnit / kAudioClockRate;
        unitBytes = std::min<size_t>(std::max(unitBytes, kTrailerSize + 8), maxPayload_ - kAuHeaderBytes);
        std::vector<uint8_t> unit;
        appendFiller(unit, unitBytes);
        audioPacket_ = packets_.size();
        addPackets(packetize(publish::PayloadFormat::AacHbr, unit, true));
    }

    // The payloads the reference publisher sends for unit; the sender writes the trailer in place
    // of the unit's last kTrailerSize bytes, so the template leaves them out.
    std::vector<TemplatePacket> packetize(publish::PayloadFormat format, const std::vector<uint8_t>& unit,
                                          bool endOfFrame) const {
        std::vector<TemplatePacket> cut;
        publish::RtpPacketizer packetizer(format, 0, 0, 0, publish::kRtpHeaderSize + maxPayload_);
        packetizer.packetize({unit.data(), unit.size()}, 0, endOfFrame,
                             [&cut](const uint8_t* packet, size_t size) {
                                 TemplatePacket piece;
                                 piece.payload.assign(packet + publish::kRtpHeaderSize, packet + size);
                                 piece.marker = (packet[1] & 0x80) != 0;
                                 cut.push_back(std::move(piece));
                             });
        cut.back().payload.resize(cut.back().payload.size() - kTrailerSize);
        cut.back().endsFrame = true;
        return cut;
    }

    void addPackets(std::vector<TemplatePacket> cut) {
        for (TemplatePacket& packet : cut) packets_.push_back(std::move(packet));
    }

    void appendFiller(std::vector<uint8_t>& bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            fillerState_ = fillerState_ * 1103515245u + 12345u;
            bytes.push_back(uint8_t(fillerState_ >> 16));
        }
    }

    size_t maxPayload_;
    unsigned videoKbps_ = 0;
    unsigned audioKbps_ = 0;
    uint32_t fillerState_ = 1;
    std::vector<TemplatePacket> packets_;
    std::vector<VideoFrameTemplate> videoFrames_;
    size_t audioPacket_ = 0;
};

}  // namespace bench
