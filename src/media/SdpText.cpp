/*
 * Cuts SDP text into lines, words and separated halves, and compares or converts ASCII case. The
 * cutting functions hand out views into the caller's text rather than copies, so that text must
 * outlive the pieces taken from it. LineReader and nextWord consume their input: each call
 * shortens the view that the next call starts from.
 */
#include "media/SdpText.hh"

#include <algorithm>

namespace SdpText {

namespace {

bool isBlankChar(char c) {
    return c == ' ' || c == '\t';
}

char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool LineReader::next(std::string_view& line) {
    // A final LF yields no extra empty line, but "a\n\nb" gives "a", "" and "b".
    if (rest_.empty()) return false;
    size_t end = rest_.find('\n');
    if (end == std::string_view::npos) {
        line = rest_;
        rest_ = {};
    } else {
        line = rest_.substr(0, end);
        rest_.remove_prefix(end + 1);
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && isBlankChar(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlankChar(text.back())) text.remove_suffix(1);
    return text;
}

bool isBlank(std::string_view text) {
    return trimBlanks(text).empty();
}

std::string_view nextWord(std::string_view& rest) {
    // Trimming first turns a remainder of blanks into an empty one, so the caller gets an empty
    // word as its signal to stop.
    rest = trimBlanks(rest);
    size_t end = 0;
    while (end < rest.size() && !isBlankChar(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

bool splitAt(std::string_view text, char separator, std::string_view& head, std::string_view& tail) {
    size_t at = text.find(separator);
    if (at == std::string_view::npos) {
        head = text;
        tail = {};
        return false;
    }
    head = text.substr(0, at);
    tail = text.substr(at + 1);
    return true;
}

bool parseDecimal(std::string_view text, uint32_t max, uint32_t& value) {
    if (text.empty()) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        // With max 255, "300" goes through 3 and 30 and is refused at 300; "007" gives 7.
        number = number * 10 + static_cast<uint64_t>(c - '0');
        // Stop before the accumulator itself could overflow on a long run of digits.
        if (number > max) return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

std::string toUpperAscii(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), upperAscii);
    return upper;
}

bool IgnoringCaseLess::operator()(std::string_view a, std::string_view b) const {
    // Folds case as equalsIgnoringCase does, so names equal there are equivalent map keys here:
    // neither orders before the other.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lowerAscii(x) < lowerAscii(y); });
}

}  // namespace SdpText
