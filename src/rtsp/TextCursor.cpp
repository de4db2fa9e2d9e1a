/*
 * Scans and copies header text by length, so no terminating NUL is needed on the input. The cursor
 * keeps its position between 0 and the text's size, which every read relies on when it indexes or
 * slices. The number readers work on a local position and store both value and position only on
 * success, so a caller can try another form after a failure.
 */
#include "rtsp/TextCursor.hh"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace Rtsp {

namespace {

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (asciiLower(text[i]) != asciiLower(prefix[i])) return false;
    }
    return true;
}

size_t findNoCase(std::string_view text, std::string_view word, size_t from) {
    // The first test keeps the subtraction from wrapping when from lies beyond the text.
    for (size_t at = from; at < text.size() && text.size() - at >= word.size(); ++at) {
        if (startsWithNoCase(text.substr(at), word)) return at;
    }
    return std::string_view::npos;
}

std::string_view untilNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

bool copyText(std::string_view text, char* out, size_t capacity) {
    if (capacity == 0) return false;
    // Equal sizes are refused too, since the NUL needs a byte: a capacity of 200 takes 199
    // characters.
    if (text.size() >= capacity) {
        out[0] = '\0';
        return false;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

void copyTextTruncated(std::string_view text, char* out, size_t capacity) {
    if (capacity == 0) return;
    copyText(text.substr(0, capacity - 1), out, capacity);
}

TextCursor::TextCursor(std::string_view text, size_t position)
    : text_(text), position_(position < text.size() ? position : text.size()) {}

void TextCursor::skipBlanks() {
    while (!atEnd() && isBlank(text_[position_])) ++position_;
}

void TextCursor::skipAny(std::string_view set) {
    while (!atEnd() && set.find(text_[position_]) != std::string_view::npos) ++position_;
}

bool TextCursor::consume(char c) {
    if (atEnd() || text_[position_] != c) return false;
    ++position_;
    return true;
}

bool TextCursor::consume(std::string_view word) {
    if (rest().substr(0, word.size()) != word) return false;
    position_ += word.size();
    return true;
}

// Blanks stay consumed even when c does not follow, so a false answer can still have moved the
// cursor.
bool TextCursor::blanksThen(char c) {
    skipBlanks();
    return consume(c);
}

bool TextCursor::blanksThen(std::string_view word) {
    skipBlanks();
    return consume(word);
}

std::string_view TextCursor::takeUntilAny(std::string_view stops) {
    size_t end = text_.find_first_of(stops, position_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view taken = text_.substr(position_, end - position_);
    // The cursor rests on the stop character itself, which the caller has to consume before taking
    // the next piece.
    position_ = end;
    return taken;
}

bool TextCursor::readUnsigned(uint64_t& value) {
    size_t at = position_;
    while (at < text_.size() && isBlank(text_[at])) ++at;
    if (at >= text_.size() || !isDigit(text_[at])) return false;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t parsed = 0;
    for (; at < text_.size() && isDigit(text_[at]); ++at) {
        unsigned digit = unsigned(text_[at] - '0');
        // The limit is tested before multiplying, so nothing wraps. With parsed at
        // 1844674407370955161, a digit 5 gives exactly the 64-bit maximum, while a 6 lowers the
        // limit to 1844674407370955160 and saturates. Once saturated, the value stays there while
        // the remaining digits are still consumed.
        parsed = parsed > (kMax - digit) / 10 ? kMax : parsed * 10 + digit;
    }
    value = parsed;
    position_ = at;
    return true;
}

template <typename Number>
bool TextCursor::readReal(Number& value) {
    size_t at = position_;
    while (at < text_.size() && isBlank(text_[at])) ++at;
    if (at >= text_.size()) return false;
    const char* first = text_.data() + at;
    const char* last = text_.data() + text_.size();
    // scanf takes a leading "+", from_chars does not; "+-1" is no number for either.
    if (*first == '+') {
        ++first;
        if (first == last || *first == '-') return false;
    }
    Number parsed{};
    // Parsing stops at the first character that cannot extend the number, so "0-10" yields 0 and
    // leaves the cursor on the "-".
    std::from_chars_result result = std::from_chars(first, last, parsed, std::chars_format::general);
    // from_chars accepts "inf" and "nan" as valid input, hence the separate finite test. Overflow
    // arrives as an error instead: "1e39" is read as a double but refused as a float.
    if (result.ec != std::errc() || !std::isfinite(parsed)) return false;
    value = parsed;
    position_ = size_t(result.ptr - text_.data());
    return true;
}

bool TextCursor::readDouble(double& value) {
    return readReal(value);
}
bool TextCursor::readFloat(float& value) {
    return readReal(value);
}

}  // namespace Rtsp
