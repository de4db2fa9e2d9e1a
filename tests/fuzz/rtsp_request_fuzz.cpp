// The request-line and header parsers, RTSP and tunnelling HTTP, over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rtsp/RTSPCommon.hh"

namespace {

// Every text field must end within its capacity.
void requireTerminated(const char* field, size_t capacity) {
    if (std::memchr(field, '\0', capacity) == nullptr) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so that a read one byte past the input is caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);
    std::string_view text(bytes.get(), size);

    RTSPRequestFields rtsp;
    if (parseRTSPRequestString(text, rtsp)) {
        for (const char* field :
             {rtsp.cmdName, rtsp.urlPreSuffix, rtsp.urlSuffix, rtsp.cseq, rtsp.sessionId}) {
            requireTerminated(field, kRequestFieldCapacity);
        }
        if (rtsp.cmdName[0] == '\0') std::abort();
    }
    HTTPRequestFields http;
    if (parseHTTPRequestString(text, http)) {
        for (const char* field : {http.method, http.urlSuffix, http.sessionCookie, http.acceptStr}) {
            requireTerminated(field, kRequestFieldCapacity);
        }
    }
    char small[8];
    lookupHttpHeader("Accept", text, small, sizeof small);
    requireTerminated(small, sizeof small);
    return 0;
}
