// The StreamMuxConfig of an MP4A-LATM track (RFC 6416 "config", ISO/IEC 14496-3 LATM), as carried
// out of band when cpresent=0. Only the single-stream form is read: audioMuxVersion 0, all streams
// with the same time framing, one subframe, one program and one layer, an AudioSpecificConfig of
// a general-audio object type with a channel configuration, and frame length type 0 (the payload
// length written before each access unit), with the SBR/PS sync extension that encoders append to the
// AudioSpecificConfig. Everything else is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct StreamMuxConfig {
    // The core object type, with SBR/PS signalling (object types 5 and 29) taken off.
    unsigned audioObjectType = 0;
    // 5 when the config signals SBR explicitly, else 0; the extension rate is then the output rate.
    unsigned extensionAudioObjectType = 0;
    unsigned samplingFrequencyIndex = 0;  // 15: the explicit frequency below
    uint32_t samplingFrequency = 0;
    uint32_t extensionSamplingFrequency = 0;
    unsigned channelConfiguration = 0;
    // frameLengthFlag: 960 instead of 1024 samples per access unit.
    bool shortFrames = false;
    uint8_t latmBufferFullness = 0;
    bool otherDataPresent = false;
    uint32_t otherDataLenBits = 0;
    bool crcCheckPresent = false;
    uint8_t crcCheckSum = 0;

    unsigned samplesPerFrame() const { return shortFrames ? 960 : 1024; }
    // Whole bytes of other data after each access unit's payload (it starts and ends on a byte).
    uint32_t otherDataBytes() const { return otherDataPresent ? (otherDataLenBits + 7) / 8 : 0; }
};

// The sampling frequency of a samplingFrequencyIndex; 0 for the reserved indexes and for 15.
uint32_t samplingFrequencyOfIndex(unsigned index);

// Reads the config from its bytes. Fields after the AudioSpecificConfig that the config leaves out
// read as 0 (GStreamer ends its configs right after the AudioSpecificConfig); a config that ends
// before that, or holds a form other than the one above, is refused (false).
bool parseStreamMuxConfig(const uint8_t* data, size_t size, StreamMuxConfig& config);

// The same from the hexadecimal text of an fmtp "config" (either case, an even number of digits,
// at most 64 bytes).
bool parseStreamMuxConfigHex(std::string_view hex, StreamMuxConfig& config);
