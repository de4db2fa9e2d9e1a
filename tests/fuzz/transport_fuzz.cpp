// The Transport header grammar over arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rtsp/RTSPCommon.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exactly-sized copy, so that a read one byte past the input is caught.
    std::unique_ptr<char[]> bytes(new char[size]);
    if (size > 0) std::memcpy(bytes.get(), data, size);

    TransportParameters transport;
    parseTransportHeader(std::string_view(bytes.get(), size), transport);
    if (transport.mode > RTP_QUIC) std::abort();
    if (std::memchr(transport.modeText, '\0', kRequestFieldCapacity) == nullptr) std::abort();
    if (std::memchr(transport.destination, '\0', kRequestFieldCapacity) == nullptr) std::abort();
    return 0;
}
