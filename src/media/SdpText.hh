// Small text routines of the SDP parser: line splitting, blank trimming, bounded decimal numbers and
// ASCII case handling. They work over the views they are given and never read past them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace SdpText {

// Hands out the lines of a description one by one. A line ends in LF or CR LF; the last line may
// lack its ending.
class LineReader {
public:
    explicit LineReader(std::string_view text) : rest_(text) {}
    // False when the text is used up; line excludes its ending.
    bool next(std::string_view& line);

private:
    std::string_view rest_;
};

// Without leading and trailing spaces and tabs.
std::string_view trimBlanks(std::string_view text);
// True for a line of blanks only (or nothing).
bool isBlank(std::string_view text);
// Takes the next blank-separated word off the front of rest (empty when none is left).
std::string_view nextWord(std::string_view& rest);
// Splits text at the first separator: head before it, the rest after it. Without one, head is the
// whole text, tail is empty and the answer is false.
bool splitAt(std::string_view text, char separator, std::string_view& head, std::string_view& tail);

// A plain decimal number, digits only, at most max. False (value untouched) for anything else,
// including a value that would exceed max, however many digits it has.
bool parseDecimal(std::string_view text, uint32_t max, uint32_t& value);

bool equalsIgnoringCase(std::string_view a, std::string_view b);
// ASCII letters only: other bytes are kept as they are.
std::string toUpperAscii(std::string_view text);

// Orders names case-insensitively; transparent, so that a map keyed by it is searched with a
// string_view without building a string.
struct IgnoringCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace SdpText
