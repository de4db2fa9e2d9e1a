// Base64 decoding (RFC 4648), used by the HTTP tunnel and the SDP parameter sets.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes `in` (length inLength) into `out`, which needs (inLength / 4) * 3 bytes. Characters
// outside the alphabet decode as zero bits; "=" ends the data. Returns the byte count. Decoding
// in place (out == in) is allowed.
size_t base64DecodeInto(const char* in, size_t inLength, uint8_t* out);
