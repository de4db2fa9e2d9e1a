#include "media/NalUnit.hh"

namespace NalUnit {

void h265HeaderOfFragmented(const uint8_t payloadHeader[2], uint8_t fuType, uint8_t header[2]) {
    header[0] = uint8_t((payloadHeader[0] & 0x81) | ((fuType & 0x3F) << 1));
    header[1] = payloadHeader[1];
}

bool readSizedUnit(ByteReader& payload, const uint8_t*& unit, uint16_t& size) {
    ByteReader probe = payload;
    uint16_t announced = 0;
    // The unit must lie wholly inside the payload that announces it.
    if (!probe.read16(announced) || !probe.take(announced, unit)) return false;
    size = announced;
    payload = probe;
    return true;
}

}  // namespace NalUnit
