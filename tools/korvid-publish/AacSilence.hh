// AAC-LC access units of silence that a decoder accepts: one element per channel (a single channel
// element or a channel pair) whose long window codes no scale factor band, padded with fill
// elements to the size a real encoder's frame would have.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace publish {

// One raw_data_block of silence for 1 or 2 channels into out (replacing its contents), of about
// size bytes (never less than the few bytes silence takes).
void writeSilentAccessUnit(unsigned channels, size_t size, std::vector<uint8_t>& out);

}  // namespace publish
