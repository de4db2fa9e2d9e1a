// The Range and Scale headers over arbitrary bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rtsp/RTSPCommon.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so that a read one byte past the input is caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);
    std::string_view text(bytes.get(), size);

    RangeParameters range;
    if (parseRangeHeader(text, range)) {
        if (!std::isfinite(range.start) || !std::isfinite(range.end)) std::abort();
        if (std::memchr(range.absStart, '\0', kRequestFieldCapacity) == nullptr) std::abort();
        if (std::memchr(range.absEnd, '\0', kRequestFieldCapacity) == nullptr) std::abort();
    }
    float scale = 0.0f;
    if (!parseScaleHeader(text, scale) && scale != 1.0f) std::abort();
    if (!std::isfinite(scale)) std::abort();
    return 0;
}
