// A read position in header text that never moves past the end of the text. Its reads follow the
// scanf conversions that RTSP header grammars are usually written in ("%u", "%lf", "%f"), without
// needing a NUL-terminated copy and without depending on the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Rtsp {

inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
inline bool isLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// ASCII-only case folding, so that header names compare the same under every locale.
bool startsWithNoCase(std::string_view text, std::string_view prefix);
// Position of the first case-insensitive occurrence of word at or after from; npos when none.
size_t findNoCase(std::string_view text, std::string_view word, size_t from = 0);
// The text up to its first NUL: text that came from a C string ends there.
std::string_view untilNul(std::string_view text);

// Copies text into out (capacity bytes) with a terminating NUL; false, and out left empty, when
// it does not fit. A capacity of 0 is left untouched.
bool copyText(std::string_view text, char* out, size_t capacity);
// Copies at most capacity - 1 characters of text into out, NUL-terminated.
void copyTextTruncated(std::string_view text, char* out, size_t capacity);

class TextCursor {
public:
    explicit TextCursor(std::string_view text, size_t position = 0);

    bool atEnd() const { return position_ >= text_.size(); }
    // The character under the cursor, '\0' at the end.
    char peek() const { return atEnd() ? '\0' : text_[position_]; }
    size_t position() const { return position_; }
    std::string_view rest() const { return text_.substr(position_); }

    void skipBlanks();
    // Skips every character that occurs in set.
    void skipAny(std::string_view set);
    // Consumes c (or word, exact case) when it is next; otherwise stays put and answers false.
    bool consume(char c);
    bool consume(std::string_view word);
    // A blank in a scan format: any run of blanks and tabs, then c (or word).
    bool blanksThen(char c);
    bool blanksThen(std::string_view word);
    // The characters up to the first one in stops (or the end); the cursor moves past them.
    std::string_view takeUntilAny(std::string_view stops);

    // "%u": optional blanks, then decimal digits. Values beyond 64 bits saturate. False, with the
    // cursor unmoved, when no digit follows.
    bool readUnsigned(uint64_t& value);
    // "%lf" and "%f": optional blanks, then a decimal number ("C" locale: "." is the decimal
    // point) with an optional sign and exponent. False, with the cursor unmoved, when none
    // follows or the value is not finite in the target type.
    bool readDouble(double& value);
    bool readFloat(float& value);

private:
    template <typename Number>
    bool readReal(Number& value);

    std::string_view text_;
    size_t position_;
};

}  // namespace Rtsp
