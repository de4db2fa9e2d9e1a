#include "core/Base64.hh"

namespace {

constexpr uint8_t kPadding = 0xFF;

// The 6-bit value of an alphabet character, kPadding for "=", 0 for anything else.
uint8_t sextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return uint8_t(c - 'A');
    if (c >= 'a' && c <= 'z') return uint8_t(c - 'a' + 26);
    if (c >= '0' && c <= '9') return uint8_t(c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return kPadding;
    return 0;
}

}  // namespace

size_t base64DecodeInto(const char* in, size_t inLength, uint8_t* out) {
    size_t written = 0;
    for (size_t group = 0; group + 4 <= inLength; group += 4) {
        // The whole group is read before anything is written: output trails input by at least
        // one byte per group, which keeps decoding in place safe.
        uint8_t sextets[4];
        int dataCount = 0;
        while (dataCount < 4 && (sextets[dataCount] = sextetOf(in[group + size_t(dataCount)])) != kPadding) {
            ++dataCount;
        }
        uint32_t bits = 0;
        for (int i = 0; i < 4; ++i) bits = (bits << 6) | (i < dataCount ? sextets[i] : 0u);
        // n characters carry n - 1 whole bytes (a lone character carries none).
        int byteCount = dataCount == 0 ? 0 : dataCount - 1;
        for (int i = 0; i < byteCount; ++i) out[written++] = uint8_t(bits >> (16 - 8 * i));
        if (dataCount < 4) break;  // "=" ends the data
    }
    return written;
}
