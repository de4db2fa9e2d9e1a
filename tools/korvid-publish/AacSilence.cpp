#include "AacSilence.hh"

#include <algorithm>

#include "BitWriter.hh"

namespace publish {

namespace {

constexpr uint32_t kSingleChannelElement = 0;
constexpr uint32_t kChannelPairElement = 1;
constexpr uint32_t kFillElement = 6;
constexpr uint32_t kEndElement = 7;
constexpr uint32_t kExtensionFillData = 1;
constexpr uint8_t kFillByte = 0xA5;
constexpr uint32_t kGlobalGain = 100;
// The count of a fill element: 4 bits, and when they are all set, 8 more that add up to 269.
constexpr size_t kMaxFillBytes = 15 + 255 - 1;
// The bytes of a fill element beyond its payload, rounded up.
constexpr size_t kFillOverhead = 2;
// The bytes of silence with the end element: 32 bits for mono, 55 for stereo.
constexpr size_t kMonoSilenceBytes = 4;
constexpr size_t kStereoSilenceBytes = 7;

// individual_channel_stream of a long window with max_sfb 0: nothing to scale, no spectrum.
void writeSilentChannel(BitWriter& bits) {
    bits.bits(kGlobalGain, 8);
    bits.bit(0);      // ics_reserved_bit
    bits.bits(0, 2);  // window_sequence: ONLY_LONG_SEQUENCE
    bits.bit(0);      // window_shape
    bits.bits(0, 6);  // max_sfb
    bits.bit(0);      // predictor_data_present
    bits.bit(0);      // pulse_data_present
    bits.bit(0);      // tns_data_present
    bits.bit(0);      // gain_control_data_present
}

void writeFill(BitWriter& bits, size_t count) {
    bits.bits(kFillElement, 3);
    if (count < 15) {
        bits.bits(uint32_t(count), 4);
    } else {
        bits.bits(15, 4);
        bits.bits(uint32_t(count - 15 + 1), 8);
    }
    bits.bits(kExtensionFillData, 4);
    bits.bits(0, 4);  // fill_nibble
    for (size_t i = 1; i < count; ++i) bits.bits(kFillByte, 8);
}

}  // namespace

void writeSilentAccessUnit(unsigned channels, size_t size, std::vector<uint8_t>& out) {
    out.clear();
    BitWriter bits(out);
    bits.bits(channels == 1 ? kSingleChannelElement : kChannelPairElement, 3);
    bits.bits(0, 4);                 // element_instance_tag
    if (channels != 1) bits.bit(0);  // common_window
    for (unsigned channel = 0; channel < std::min(channels, 2u); ++channel) writeSilentChannel(bits);
    const size_t silence = channels == 1 ? kMonoSilenceBytes : kStereoSilenceBytes;
    size_t padding = size > silence ? size - silence : 0;
    while (padding > kFillOverhead) {
        const size_t count = std::min(padding - kFillOverhead, kMaxFillBytes);
        writeFill(bits, count);
        padding -= count + kFillOverhead;
    }
    bits.bits(kEndElement, 3);
    bits.alignWithZeros();
}

}  // namespace publish
