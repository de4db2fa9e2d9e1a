#include "rtsp/RTSPCommon.hh"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "rtsp/TextCursor.hh"

using Rtsp::copyText;
using Rtsp::copyTextTruncated;
using Rtsp::findNoCase;
using Rtsp::isBlank;
using Rtsp::isLineEnd;
using Rtsp::startsWithNoCase;
using Rtsp::TextCursor;
using Rtsp::untilNul;

namespace {

constexpr size_t kNotFound = std::string_view::npos;
constexpr size_t kMaxFieldLength = kRequestFieldCapacity - 1;

// ---- Request line and headers ----

bool isLeadingFiller(char c) {
    return isBlank(c) || isLineEnd(c) || c == '\0';
}

// End of the line that starts at from: its first CR or LF, or the end of the text.
size_t lineEnd(std::string_view text, size_t from) {
    size_t end = text.find_first_of("\r\n", from);
    return end == kNotFound ? text.size() : end;
}

// The blank or tab that ends a method name starting at from; npos when the line ends first or
// the name would not fit its field.
size_t methodEnd(std::string_view line, size_t from) {
    for (size_t at = from; at < line.size() && at - from <= kMaxFieldLength; ++at) {
        if (isBlank(line[at])) return at;
    }
    return kNotFound;
}

// Where the URL's path starts: at the "/" or blank after "rtsp://host:port", at the "/" of
// "rtsp:/path", or at from when the URL has no scheme.
size_t urlPathStart(std::string_view line, size_t from) {
    constexpr std::string_view kScheme = "rtsp:/";
    size_t scheme = findNoCase(line, kScheme, from);
    if (scheme == kNotFound) return from;
    size_t at = scheme + kScheme.size();
    if (at < line.size() && line[at] == '/') {
        ++at;
        while (at < line.size() && line[at] != '/' && !isBlank(line[at])) ++at;
        return at;
    }
    return at - 1;
}

struct UrlPieces {
    std::string_view preSuffix;
    std::string_view suffix;
};

// The suffix follows the last "/"; the pre-suffix lies between the path's leading "/" and it.
UrlPieces splitUrlPath(std::string_view path) {
    size_t lastSlash = path.rfind('/');
    if (lastSlash == kNotFound) return {{}, path};
    size_t preSuffixStart = path[0] == '/' ? 1 : 0;
    std::string_view preSuffix;
    if (lastSlash > preSuffixStart) preSuffix = path.substr(preSuffixStart, lastSlash - preSuffixStart);
    return {preSuffix, path.substr(lastSlash + 1)};
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The text must fit as sent; "%" with two hexadecimal digits becomes that byte, any other "%"
// stays.
bool copyPercentDecoded(std::string_view text, char (&out)[kRequestFieldCapacity]) {
    if (text.size() > kMaxFieldLength) return false;
    size_t length = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        int high = text[i] == '%' && i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
        int low = high >= 0 ? hexDigitValue(text[i + 2]) : -1;
        if (low >= 0) {
            out[length++] = char(high * 16 + low);
            i += 2;
        } else {
            out[length++] = text[i];
        }
    }
    out[length] = '\0';
    return true;
}

// The value of the first header called name (any case) at or after from, blanks skipped;
// npos when there is none.
size_t headerValueStart(std::string_view block, std::string_view name, size_t from) {
    size_t at = findNoCase(block, name, from);
    if (at == kNotFound) return kNotFound;
    TextCursor value(block, at + name.size());
    value.skipBlanks();
    return value.position();
}

// CSeq is echoed in every reply, so a value that does not end its line within the field fails.
bool parseCSeq(std::string_view block, size_t from, char (&out)[kRequestFieldCapacity]) {
    size_t start = headerValueStart(block, "CSeq:", from);
    if (start == kNotFound) return false;
    std::string_view window = block.substr(start, kRequestFieldCapacity);
    size_t end = window.find_first_of("\r\n");
    return end != kNotFound && copyText(window.substr(0, end), out, kRequestFieldCapacity);
}

void parseSessionId(std::string_view block, size_t from, char (&out)[kRequestFieldCapacity]) {
    size_t start = headerValueStart(block, "Session:", from);
    if (start == kNotFound) return;
    copyTextTruncated(block.substr(start, lineEnd(block, start) - start), out, kRequestFieldCapacity);
}

// The last "Content-Length:" with a number wins; absent, 0.
uint64_t parseContentLength(std::string_view block, size_t from) {
    constexpr std::string_view kName = "Content-Length:";
    uint64_t length = 0;
    for (size_t at = findNoCase(block, kName, from); at != kNotFound;
         at = findNoCase(block, kName, at + kName.size())) {
        TextCursor value(block, at + kName.size());
        value.readUnsigned(length);
    }
    return length;
}

// ---- Transport ----

// Just after the first "Transport:" (any case) of the header block; npos when the block ends
// (CR LF CR) first.
size_t transportValueStart(std::string_view text) {
    constexpr std::string_view kName = "Transport:";
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.substr(at, 3) == "\r\n\r") return kNotFound;
        if (startsWithNoCase(text.substr(at), kName)) return at + kName.size();
    }
    return kNotFound;
}

// "prefix%u".
bool scanPrefixedNumber(std::string_view field, std::string_view prefix, uint64_t& value) {
    TextCursor cursor(field);
    return cursor.consume(prefix) && cursor.readUnsigned(value);
}

// "prefix%u-%u": how many of the two numbers were read, as scanf counts them.
int scanPrefixedPair(std::string_view field, std::string_view prefix, uint64_t& first, uint64_t& second) {
    TextCursor cursor(field);
    if (!cursor.consume(prefix) || !cursor.readUnsigned(first)) return 0;
    if (!cursor.consume('-') || !cursor.readUnsigned(second)) return 1;
    return 2;
}

// Fields apply in order, so a client_port before a raw-UDP token keeps its RTCP port.
void applyClientPorts(int count, uint64_t first, uint64_t second, TransportParameters& out) {
    out.clientRTPPort = uint16_t(first);
    uint16_t rtcpPort = count == 2 ? uint16_t(second) : uint16_t(out.clientRTPPort + 1);
    out.clientRTCPPort = out.mode == RAW_UDP ? 0 : rtcpPort;
}

void applyTransportField(std::string_view field, TransportParameters& out) {
    uint64_t first = 0;
    uint64_t second = 0;
    if (field == "RTP/AVP/TCP") {
        out.mode = RTP_TCP;
    } else if (field == "RTP/AVP/QUIC") {
        out.mode = RTP_QUIC;
    } else if (field == "RAW/RAW/UDP" || field == "MP2T/H2221/UDP") {
        out.mode = RAW_UDP;
        copyTextTruncated(field, out.modeText, kRequestFieldCapacity);
    } else if (startsWithNoCase(field, "destination=")) {
        copyTextTruncated(field.substr(12), out.destination, kRequestFieldCapacity);
    } else if (scanPrefixedNumber(field, "ttl", first)) {
        out.ttl = uint8_t(first);
    } else if (int count = scanPrefixedPair(field, "client_port=", first, second); count > 0) {
        applyClientPorts(count, first, second, out);
    } else if (scanPrefixedPair(field, "interleaved=", first, second) == 2) {
        out.rtpChannelId = uint8_t(first);
        out.rtcpChannelId = uint8_t(second);
    }
}

// ---- Range ----

// "npt = %lf - %lf", "npt = %n%lf -", "npt = now - %lf", "npt = now -".
bool parseNptRange(TextCursor range, RangeParameters& out) {
    if (!range.consume("npt") || !range.blanksThen('=')) return false;
    range.skipBlanks();
    double first = 0.0;
    double second = 0.0;
    TextCursor pair = range;
    if (pair.readDouble(first) && pair.blanksThen('-') && pair.readDouble(second)) {
        out.start = first;
        out.end = second;
        return true;
    }
    if (TextCursor single = range; single.readDouble(first)) {
        // "npt=-x" (a negative number right after "=") means from now up to x.
        bool fromNow = range.peek() == '-';
        out.start = fromNow ? 0.0 : first;
        out.end = fromNow ? -first : 0.0;
        out.startIsNow = fromNow;
        return true;
    }
    if (!range.consume("now") || !range.blanksThen('-')) return false;
    out.startIsNow = true;
    if (range.readDouble(second)) out.end = second;
    return true;
}

// "clock = start-[end]": the start is required; both stay texts.
bool parseClockRange(TextCursor range, RangeParameters& out) {
    if (!range.consume("clock") || !range.blanksThen('=')) return false;
    range.skipBlanks();
    std::string_view start = range.takeUntilAny("-\r\n");
    std::string_view end;
    if (range.consume('-')) end = range.takeUntilAny("\r\n");
    if (start.empty() || start.size() > kMaxFieldLength || end.size() > kMaxFieldLength) return false;
    copyText(start, out.absStart, kRequestFieldCapacity);
    copyText(end, out.absEnd, kRequestFieldCapacity);
    return true;
}

bool parseSmpteRange(TextCursor range) {
    return range.consume("smtpe") && range.blanksThen('=');
}

// ---- Date ----

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t floorDivide(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor < 0) ? quotient - 1 : quotient;
}
int64_t floorModulo(int64_t value, int64_t divisor) {
    return value - floorDivide(value, divisor) * divisor;
}

bool isLeapYear(int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}
int64_t daysInYear(int64_t year) {
    return isLeapYear(year) ? 366 : 365;
}
int64_t daysInMonth(int64_t year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 1 && isLeapYear(year)) ? 29 : kDays[month];
}

struct CivilTime {
    int64_t year;
    int month;    // 0 = January
    int day;      // 1..31
    int weekday;  // 0 = Sunday
    int hour;
    int minute;
    int second;
};

CivilTime civilTimeOf(int64_t secondsSince1970) {
    constexpr int64_t kSecondsPerDay = 86400;
    constexpr int64_t kDaysPer400Years = 146097;
    int64_t days = floorDivide(secondsSince1970, kSecondsPerDay);
    int64_t secondOfDay = secondsSince1970 - days * kSecondsPerDay;
    CivilTime time{};
    time.hour = int(secondOfDay / 3600);
    time.minute = int(secondOfDay / 60 % 60);
    time.second = int(secondOfDay % 60);
    time.weekday = int(floorModulo(days + 4, 7));  // 1970-01-01 was a Thursday
    // The calendar repeats every 400 years, which keeps the year walk below short.
    int64_t cycles = floorDivide(days, kDaysPer400Years);
    days -= cycles * kDaysPer400Years;
    time.year = 1970 + 400 * cycles;
    while (days >= daysInYear(time.year)) days -= daysInYear(time.year++);
    while (days >= daysInMonth(time.year, time.month)) days -= daysInMonth(time.year, time.month++);
    time.day = int(days) + 1;
    return time;
}

}  // namespace

bool parseRTSPRequestString(std::string_view headerBlock, RTSPRequestFields& out) {
    out = RTSPRequestFields{};
    size_t start = 0;
    while (start < headerBlock.size() && isLeadingFiller(headerBlock[start])) ++start;
    // The method, the URL and the version all lie on the request line.
    std::string_view line = headerBlock.substr(0, lineEnd(headerBlock, start));
    size_t nameEnd = methodEnd(line, start);
    if (nameEnd == kNotFound) return false;
    copyText(line.substr(start, nameEnd - start), out.cmdName, kRequestFieldCapacity);

    TextCursor url(line, nameEnd);
    url.skipBlanks();
    size_t pathStart = urlPathStart(line, url.position());
    size_t version = line.find("RTSP/", pathStart);
    if (version == kNotFound) return false;
    size_t pathEnd = version;
    while (pathEnd > pathStart && isBlank(line[pathEnd - 1])) --pathEnd;
    UrlPieces pieces = splitUrlPath(line.substr(pathStart, pathEnd - pathStart));
    if (!copyText(pieces.suffix, out.urlSuffix, kRequestFieldCapacity)) return false;
    if (!copyPercentDecoded(pieces.preSuffix, out.urlPreSuffix)) return false;

    size_t headers = version + 5;
    if (!parseCSeq(headerBlock, headers, out.cseq)) return false;
    parseSessionId(headerBlock, headers, out.sessionId);
    out.contentLength = parseContentLength(headerBlock, headers);
    return true;
}

void parseTransportHeader(std::string_view request, TransportParameters& out) {
    out = TransportParameters{};
    std::string_view text = untilNul(request);
    size_t valueStart = transportValueStart(text);
    if (valueStart == kNotFound) return;
    TextCursor fields(text, valueStart);
    fields.skipBlanks();
    for (;;) {
        std::string_view field = fields.takeUntilAny(";\r\n");
        if (field.empty()) return;
        applyTransportField(field, out);
        fields.skipAny("; \t");
        if (fields.atEnd() || isLineEnd(fields.peek())) return;
    }
}

bool parseRangeHeader(std::string_view request, RangeParameters& out) {
    constexpr std::string_view kName = "Range: ";
    out = RangeParameters{};
    std::string_view text = untilNul(request);
    size_t at = findNoCase(text, kName);
    if (at == kNotFound) return false;
    TextCursor range(text, at + kName.size());
    range.skipBlanks();
    if (parseNptRange(range, out) || parseClockRange(range, out) || parseSmpteRange(range)) return true;
    out = RangeParameters{};
    return false;
}

bool parseScaleHeader(std::string_view request, float& scale) {
    constexpr std::string_view kName = "Scale:";
    scale = 1.0f;
    std::string_view text = untilNul(request);
    size_t at = findNoCase(text, kName);
    if (at == kNotFound) return false;
    TextCursor value(text, at + kName.size());
    float parsed = 1.0f;
    if (!value.readFloat(parsed)) return false;
    scale = parsed;
    return true;
}

void lookupHttpHeader(const char* headerName, std::string_view text, char* out, size_t capacity) {
    if (capacity == 0) return;
    out[0] = '\0';
    if (headerName == nullptr) return;
    std::string_view name(headerName);
    for (size_t at = text.find(name); at != kNotFound; at = text.find(name, at + 1)) {
        size_t colon = at + name.size();
        if (colon >= text.size() || text[colon] != ':') continue;
        TextCursor value(text, colon + 1);
        value.skipBlanks();
        copyText(value.takeUntilAny("\r\n"), out, capacity);
        return;
    }
}

bool parseHTTPRequestString(std::string_view headerBlock, HTTPRequestFields& out) {
    out = HTTPRequestFields{};
    std::string_view line = headerBlock.substr(0, lineEnd(headerBlock, 0));
    size_t nameEnd = methodEnd(line, 0);
    if (nameEnd == kNotFound) return false;
    size_t version = line.find("HTTP/", nameEnd);
    if (version == kNotFound) return false;
    // The suffix is the last path element before the version.
    size_t suffixEnd = version;
    while (suffixEnd > nameEnd && isBlank(line[suffixEnd - 1])) --suffixEnd;
    size_t suffixStart = suffixEnd;
    while (suffixStart > nameEnd && line[suffixStart - 1] != '/' && !isBlank(line[suffixStart - 1])) {
        --suffixStart;
    }
    if (!copyText(line.substr(suffixStart, suffixEnd - suffixStart), out.urlSuffix, kRequestFieldCapacity)) {
        return false;
    }
    copyText(line.substr(0, nameEnd), out.method, kRequestFieldCapacity);
    std::string_view headers = headerBlock.substr(version + 5);
    lookupHttpHeader("x-sessioncookie", headers, out.sessionCookie, kRequestFieldCapacity);
    lookupHttpHeader("Accept", headers, out.acceptStr, kRequestFieldCapacity);
    return true;
}

void formatDateHeader(int64_t secondsSince1970, char* out, size_t capacity) {
    CivilTime time = civilTimeOf(secondsSince1970);
    std::snprintf(out, capacity, "Date: %s, %s %02d %lld %02d:%02d:%02d GMT\r\n", kDayNames[time.weekday],
                  kMonthNames[time.month], time.day, static_cast<long long>(time.year), time.hour,
                  time.minute, time.second);
}

const char* dateHeader() {
    // Every response carries the line; formatting it once per second keeps it off the request path.
    static char buffer[kDateHeaderCapacity];
    static int64_t formattedSecond = INT64_MIN;
    const int64_t now = int64_t(std::time(nullptr));
    if (now != formattedSecond) {
        formatDateHeader(now, buffer, sizeof buffer);
        formattedSecond = now;
    }
    return buffer;
}
