// One media description ("m=" line and the lines after it) of a parsed SDP description: what a
// receiver needs to depacketize the track. Made and owned by its MediaSession, never on its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "media/SdpText.hh"

class MediaSession;

class MediaSubsession {
public:
    MediaSession& parentSession() const { return parent_; }

    // The fields of the "m=" line, as written; empty (or 0) when the line lacks them.
    const char* mediumName() const { return mediumName_.c_str(); }
    const char* protocolName() const { return protocolName_.c_str(); }
    uint16_t clientPortNum() const { return clientPortNum_; }
    // The first format of the "m=" line. 0, with no codec, when that is not a payload type (0-127).
    uint8_t rtpPayloadFormat() const { return rtpPayloadFormat_; }

    // The upper-cased encoding name of the "a=rtpmap:" line for the payload type, or the RFC 3551
    // name of a static payload type; null when neither exists.
    const char* codecName() const { return codecName_.empty() ? nullptr : codecName_.c_str(); }
    // The rtpmap clock rate, else the static type's or the codec's usual rate, else 8000 for audio
    // and 90000 for any other medium.
    unsigned rtpTimestampFrequency() const { return rtpTimestampFrequency_; }
    // The rtpmap channel count, else that of the static type; 1 when neither gives one.
    unsigned numChannels() const { return numChannels_; }
    // The media-level "a=control:" value; null when absent or empty.
    const char* controlPath() const { return controlPath_.empty() ? nullptr : controlPath_.c_str(); }
    // The media-level "b=AS:" value in kbit/s; 0 when absent or not a number.
    unsigned bandwidth() const { return bandwidth_; }

    // Parameters of the "a=fmtp:" line(s) for the payload type, names in any case. attrVal_str is
    // empty when absent; attrVal_int is 0 when absent or not a plain decimal number below 2^32;
    // attrVal_bool is attrVal_int != 0.
    const char* attrVal_str(const char* name) const;
    unsigned attrVal_int(const char* name) const;
    bool attrVal_bool(const char* name) const { return attrVal_int(name) != 0; }

    ~MediaSubsession() = default;
    MediaSubsession(const MediaSubsession&) = delete;
    MediaSubsession& operator=(const MediaSubsession&) = delete;

private:
    friend class MediaSession;
    explicit MediaSubsession(MediaSession& parent) : parent_(parent) {}

    // Each takes the text after "<type>=" of one line of this description.
    void parseMediaLine(std::string_view value);
    void parseBandwidthLine(std::string_view value);
    void parseAttributeLine(std::string_view value);
    // Called once all lines are read: fills in what the description left out.
    void completeCodec();

    // True when payloadTypeText names this description's payload type.
    bool isOwnPayloadType(std::string_view payloadTypeText) const;
    void parseRtpmap(std::string_view value);
    void parseFmtp(std::string_view value);
    void parseFmtpParameter(std::string_view parameter);

    MediaSession& parent_;
    std::string mediumName_;
    std::string protocolName_;
    uint16_t clientPortNum_ = 0;
    uint8_t rtpPayloadFormat_ = 0;
    bool hasPayloadType_ = false;
    std::string codecName_;
    unsigned rtpTimestampFrequency_ = 0;
    unsigned numChannels_ = 0;
    std::string controlPath_;
    unsigned bandwidth_ = 0;
    std::map<std::string, std::string, SdpText::IgnoringCaseLess> attributes_;
};
