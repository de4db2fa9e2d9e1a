/*
 * Fills one media description from its lines, then completes it. The "m=" line has to come first,
 * because its payload type decides which rtpmap and fmtp lines count; those for other types are
 * ignored. What the rtpmap gives has precedence, and an empty name or a 0 marks what is still
 * missing. completeCodec() fills that from the two tables here and, failing those, from defaults.
 * Format parameters land in a map that the attrVal functions read.
 */
#include "media/MediaSubsession.hh"

namespace {

struct StaticPayloadType {
    uint8_t payloadType;
    const char* codecName;
    unsigned clockRate;
    unsigned channels;
};

// The static audio and video payload types of RFC 3551 (names upper-cased like rtpmap names).
constexpr StaticPayloadType kStaticPayloadTypes[] = {
    {0, "PCMU", 8000, 1},   {3, "GSM", 8000, 1},    {4, "G723", 8000, 1},   {5, "DVI4", 8000, 1},
    {6, "DVI4", 16000, 1},  {7, "LPC", 8000, 1},    {8, "PCMA", 8000, 1},   {9, "G722", 8000, 1},
    {10, "L16", 44100, 2},  {11, "L16", 44100, 1},  {12, "QCELP", 8000, 1}, {13, "CN", 8000, 1},
    {14, "MPA", 90000, 1},  {15, "G728", 8000, 1},  {16, "DVI4", 11025, 1}, {17, "DVI4", 22050, 1},
    {18, "G729", 8000, 1},  {25, "CELB", 90000, 1}, {26, "JPEG", 90000, 1}, {28, "NV", 90000, 1},
    {31, "H261", 90000, 1}, {32, "MPV", 90000, 1},  {33, "MP2T", 90000, 1}, {34, "H263", 90000, 1},
};

// Consulted by name only when neither the rtpmap nor a static payload type gave a rate. Entries
// must be in upper case because they are compared exactly.
struct CodecClockRate {
    const char* codecName;
    unsigned clockRate;
};

// Rates for an rtpmap line that names the codec but leaves out its rate.
constexpr CodecClockRate kCodecClockRates[] = {
    {"PCMU", 8000},  {"PCMA", 8000},       {"GSM", 8000},        {"G722", 8000},  {"G723", 8000},
    {"G728", 8000},  {"G729", 8000},       {"LPC", 8000},        {"QCELP", 8000}, {"CN", 8000},
    {"DVI4", 8000},  {"L16", 44100},       {"OPUS", 48000},      {"MPA", 90000},  {"MPV", 90000},
    {"MP2T", 90000}, {"JPEG", 90000},      {"CELB", 90000},      {"NV", 90000},   {"H261", 90000},
    {"H263", 90000}, {"H263-1998", 90000}, {"H263-2000", 90000}, {"H264", 90000}, {"H265", 90000},
    {"VP8", 90000},  {"VP9", 90000},       {"AV1", 90000},
};

const StaticPayloadType* findStaticPayloadType(uint8_t payloadType) {
    for (const StaticPayloadType& entry : kStaticPayloadTypes) {
        if (entry.payloadType == payloadType) return &entry;
    }
    return nullptr;
}

// The codec name is already upper case here but the medium is as written in the SDP, hence the two
// ways of comparing. An unlisted codec such as MPEG4-GENERIC gets 8000 for audio.
unsigned usualClockRate(const std::string& codecName, std::string_view mediumName) {
    for (const CodecClockRate& entry : kCodecClockRates) {
        if (codecName == entry.codecName) return entry.clockRate;
    }
    return SdpText::equalsIgnoringCase(mediumName, "audio") ? 8000 : 90000;
}

}  // namespace

// An absent parameter, an empty one and a null name all read as "". The pointer refers into the
// map, so it lasts no longer than this object.
const char* MediaSubsession::attrVal_str(const char* name) const {
    if (name == nullptr) return "";
    auto found = attributes_.find(std::string_view(name));
    return found != attributes_.end() ? found->second.c_str() : "";
}

unsigned MediaSubsession::attrVal_int(const char* name) const {
    uint32_t value = 0;
    return SdpText::parseDecimal(attrVal_str(name), UINT32_MAX, value) ? value : 0;
}

// Each nextWord() call takes a word off value, so the statements must keep the order medium, port,
// protocol, format.
void MediaSubsession::parseMediaLine(std::string_view value) {
    mediumName_ = std::string(SdpText::nextWord(value));
    // The port may carry a port count ("5000/2"); only the first port matters.
    std::string_view port, portCount;
    SdpText::splitAt(SdpText::nextWord(value), '/', port, portCount);
    uint32_t number = 0;
    if (SdpText::parseDecimal(port, UINT16_MAX, number)) clientPortNum_ = static_cast<uint16_t>(number);
    protocolName_ = std::string(SdpText::nextWord(value));
    // Without a number from 0 to 127 here hasPayloadType_ stays false, and no rtpmap or fmtp line
    // of this description is accepted.
    if (SdpText::parseDecimal(SdpText::nextWord(value), 127, number)) {
        rtpPayloadFormat_ = static_cast<uint8_t>(number);
        hasPayloadType_ = true;
    }
}

void MediaSubsession::parseBandwidthLine(std::string_view value) {
    std::string_view modifier, kbps;
    if (!SdpText::splitAt(value, ':', modifier, kbps)) return;
    // Other modifiers leave bandwidth_ as it was, while an AS value that is no number sets it to
    // 0.
    if (!SdpText::equalsIgnoringCase(SdpText::trimBlanks(modifier), "AS")) return;
    uint32_t number = 0;
    bandwidth_ = SdpText::parseDecimal(SdpText::trimBlanks(kbps), UINT32_MAX, number) ? number : 0;
}

void MediaSubsession::parseAttributeLine(std::string_view value) {
    std::string_view name, content;
    if (!SdpText::splitAt(value, ':', name, content)) return;
    name = SdpText::trimBlanks(name);
    if (SdpText::equalsIgnoringCase(name, "rtpmap")) {
        parseRtpmap(content);
    } else if (SdpText::equalsIgnoringCase(name, "fmtp")) {
        parseFmtp(content);
    } else if (SdpText::equalsIgnoringCase(name, "control")) {
        controlPath_ = std::string(SdpText::trimBlanks(content));
    }
}

bool MediaSubsession::isOwnPayloadType(std::string_view payloadTypeText) const {
    uint32_t payloadType = 0;
    return hasPayloadType_ && SdpText::parseDecimal(payloadTypeText, 127, payloadType) &&
           payloadType == rtpPayloadFormat_;
}

// "<payload type> <encoding name>[/<clock rate>[/<channels>]]"
void MediaSubsession::parseRtpmap(std::string_view value) {
    if (!isOwnPayloadType(SdpText::nextWord(value))) return;
    std::string_view name, rateAndChannels, rate, channels;
    // "L16/44100/2" splits into "L16" and "44100/2", then the latter into "44100" and "2".
    SdpText::splitAt(SdpText::trimBlanks(value), '/', name, rateAndChannels);
    SdpText::splitAt(rateAndChannels, '/', rate, channels);
    codecName_ = SdpText::toUpperAscii(SdpText::trimBlanks(name));
    // A rate or channel count that is 0 or no number counts as left out.
    uint32_t number = 0;
    rtpTimestampFrequency_ =
        SdpText::parseDecimal(SdpText::trimBlanks(rate), UINT32_MAX, number) ? number : 0;
    number = 0;
    numChannels_ = SdpText::parseDecimal(SdpText::trimBlanks(channels), UINT32_MAX, number) ? number : 0;
}

// "<payload type> <name>=<value>;<name>=<value>..."
void MediaSubsession::parseFmtp(std::string_view value) {
    if (!isOwnPayloadType(SdpText::nextWord(value))) return;
    std::string_view parameter, rest = value;
    while (!rest.empty()) {
        // rest is both input and output and shrinks by one parameter a turn, which ends the loop.
        // Empty parameters, as between two semicolons, are dropped in parseFmtpParameter().
        SdpText::splitAt(rest, ';', parameter, rest);
        parseFmtpParameter(SdpText::trimBlanks(parameter));
    }
}

void MediaSubsession::parseFmtpParameter(std::string_view parameter) {
    // Split at the first "=" only: Base64 values such as sprop-parameter-sets end in "=" padding.
    std::string_view name, value;
    SdpText::splitAt(parameter, '=', name, value);
    name = SdpText::trimBlanks(name);
    if (name.empty()) return;
    // Names differing only in case share one entry, and the later value wins, across several fmtp
    // lines too.
    attributes_.insert_or_assign(std::string(name), std::string(SdpText::trimBlanks(value)));
}

void MediaSubsession::completeCodec() {
    if (!hasPayloadType_) codecName_.clear();
    const StaticPayloadType* known = hasPayloadType_ ? findStaticPayloadType(rtpPayloadFormat_) : nullptr;
    // A static type's values fill in only what an rtpmap of the same codec (or none) left out.
    if (known != nullptr && (codecName_.empty() || codecName_ == known->codecName)) {
        // Type 10 with the rtpmap "L16/44100" gets its 2 channels from the table. Type 0 mapped to
        // a codec other than PCMU does not get here, so PCMU's values are not mixed in.
        codecName_ = known->codecName;
        if (rtpTimestampFrequency_ == 0) rtpTimestampFrequency_ = known->clockRate;
        if (numChannels_ == 0) numChannels_ = known->channels;
    }
    // Must follow the static lookup: type 6 has 16000 there, whereas DVI4 by name alone would give
    // 8000.
    if (rtpTimestampFrequency_ == 0) rtpTimestampFrequency_ = usualClockRate(codecName_, mediumName_);
    if (numChannels_ == 0) numChannels_ = 1;
}
