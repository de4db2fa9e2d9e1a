/*
 * Decodes a LATM StreamMuxConfig from bytes or hexadecimal text into a StreamMuxConfig. Control
 * runs from the multiplex header through the AudioSpecificConfig and its optional sync extension
 * to the tail fields. The readers share one BitReader, so each must take exactly the bits of its
 * fields, in order, even for values it drops; one bit too few would shift everything after it. A
 * false from a reader ends the parse, and the config may then be partly filled.
 */
#include "media/StreamMuxConfig.hh"

#include <algorithm>

#include "media/BitReader.hh"

namespace {

constexpr size_t kMaxConfigBytes = 64;

bool readFlag(BitReader& bits, bool& flag) {
    uint32_t value = 0;
    if (!bits.readBits(1, value)) return false;
    flag = value != 0;
    return true;
}

// A field of the config's tail: the bits present, then zeros for those the config left out.
uint32_t readOrZero(BitReader& bits, unsigned count) {
    // Asks for no more bits than remain. If 8 are wanted and only 101 is left, the 5 is shifted up
    // by 5 places and gives 160.
    const unsigned present = unsigned(std::min<size_t>(count, bits.remainingBits()));
    uint32_t value = 0;
    bits.readBits(present, value);
    return value << (count - present);
}

bool readObjectType(BitReader& bits, unsigned& objectType) {
    uint32_t value = 0;
    if (!bits.readBits(5, value)) return false;
    // 31 is an escape: six more bits follow and count from 32, so 31 and then 10 mean object type
    // 42.
    if (value == 31) {
        uint32_t extended = 0;
        if (!bits.readBits(6, extended)) return false;
        value = 32 + extended;
    }
    objectType = value;
    return true;
}

bool readSamplingFrequency(BitReader& bits, unsigned& index, uint32_t& frequency) {
    uint32_t value = 0;
    if (!bits.readBits(4, value)) return false;
    index = value;
    // Index 15 announces an explicit 24-bit frequency. A zero is refused here as it is for the
    // reserved indexes below, so success always means a usable rate.
    if (index == 15) return bits.readBits(24, frequency) && frequency != 0;
    frequency = samplingFrequencyOfIndex(index);
    return frequency != 0;
}

bool isGeneralAudio(unsigned objectType) {
    switch (objectType) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 6:
        case 7:
        case 17:
        case 19:
        case 20:
        case 21:
        case 22:
        case 23:
            return true;
        default:
            return false;
    }
}

bool isErrorResilient(unsigned objectType) {
    // The range includes 18, but isGeneralAudio has refused that type before this is asked.
    return objectType >= 17 && objectType <= 23;
}

// Which fields are present depends on audioObjectType, so that must already hold the core type.
bool readGaSpecificConfig(BitReader& bits, StreamMuxConfig& config) {
    bool dependsOnCoreCoder = false, extensionFlag = false;
    uint32_t ignored = 0;
    if (!readFlag(bits, config.shortFrames) || !readFlag(bits, dependsOnCoreCoder)) return false;
    if (dependsOnCoreCoder && !bits.readBits(14, ignored)) return false;  // coreCoderDelay
    if (!readFlag(bits, extensionFlag)) return false;
    const unsigned type = config.audioObjectType;
    if ((type == 6 || type == 20) && !bits.readBits(3, ignored)) return false;  // layerNr
    if (extensionFlag) {
        if (type == 22 && !bits.readBits(16, ignored)) return false;  // numOfSubFrame, layer_length
        if ((type == 17 || type == 19 || type == 20 || type == 23) && !bits.readBits(3, ignored))
            return false;                              // the three resilience flags
        if (!bits.readBits(1, ignored)) return false;  // extensionFlag3
    }
    return true;
}

bool readAudioSpecificConfig(BitReader& bits, StreamMuxConfig& config) {
    uint32_t value = 0;
    if (!readObjectType(bits, config.audioObjectType)) return false;
    if (!readSamplingFrequency(bits, config.samplingFrequencyIndex, config.samplingFrequency)) return false;
    if (!bits.readBits(4, value)) return false;
    config.channelConfiguration = value;
    // Types 5 and 29 wrap another type: the extension rate and the real core type come next. Type
    // 5, index 7, extension index 4 and type 2 give core type 2 at 22050 Hz with an extension rate
    // of 44100 Hz.
    if (config.audioObjectType == 5 || config.audioObjectType == 29) {
        config.extensionAudioObjectType = 5;
        unsigned extensionIndex = 0;
        if (!readSamplingFrequency(bits, extensionIndex, config.extensionSamplingFrequency)) return false;
        if (!readObjectType(bits, config.audioObjectType)) return false;
        if (config.audioObjectType == 22 && !bits.readBits(4, value)) return false;
    }
    // Tested after the unwrapping, because 5 and 29 are not in the list themselves; a second
    // wrapping is therefore refused.
    if (!isGeneralAudio(config.audioObjectType)) return false;
    // A program_config_element would describe the channels: not read.
    if (config.channelConfiguration == 0) return false;
    if (!readGaSpecificConfig(bits, config)) return false;
    if (isErrorResilient(config.audioObjectType)) {
        // epConfig 2 and 3 add an ErrorProtectionSpecificConfig: not read.
        if (!bits.readBits(2, value) || value > 1) return false;
    }
    return true;
}

// Whether the next 11 bits are syncExtensionType; if so they are taken.
bool takeSyncExtension(BitReader& bits, uint32_t type) {
    // Reads from a copy, so on a mismatch the original position stands and the same bits can be
    // read as the tail.
    BitReader peek = bits;
    uint32_t value = 0;
    if (!peek.readBits(11, value) || value != type) return false;
    bits = peek;
    return true;
}

// The backward-compatible SBR/PS signalling that encoders append to an AudioSpecificConfig. Its
// length is not written in this form of the config, but its sync word (0x2B7, then 0x548) cannot
// begin a frameLengthType 0 tail, so it is recognised by that alone.
bool readSyncExtension(BitReader& bits, StreamMuxConfig& config) {
    // A missing extension is no error. In 11 bits 0x2B7 begins with 010, while an accepted tail
    // begins with 000, so the test cannot swallow tail fields.
    if (config.extensionAudioObjectType == 5 || !takeSyncExtension(bits, 0x2B7)) return true;
    unsigned extensionType = 0;
    bool sbrPresent = false;
    if (!readObjectType(bits, extensionType) || extensionType != 5) return false;
    if (!readFlag(bits, sbrPresent)) return false;
    // With the flag at 0 no extension rate follows, and the config stays without SBR.
    if (!sbrPresent) return true;
    config.extensionAudioObjectType = 5;
    unsigned extensionIndex = 0;
    if (!readSamplingFrequency(bits, extensionIndex, config.extensionSamplingFrequency)) return false;
    bool psPresent = false;
    // The PS part is optional, but once its sync word is there its flag must follow. The flag is
    // read only to move past it.
    return !takeSyncExtension(bits, 0x548) || readFlag(bits, psPresent);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

uint32_t samplingFrequencyOfIndex(unsigned index) {
    static constexpr uint32_t kFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                22050, 16000, 12000, 11025, 8000,  7350};
    // The table has 13 entries, so 13, 14 and 15 all give 0.
    return index < sizeof kFrequencies / sizeof kFrequencies[0] ? kFrequencies[index] : 0;
}

bool parseStreamMuxConfig(const uint8_t* data, size_t size, StreamMuxConfig& config) {
    // Clears what an earlier parse left, since several fields are written only when the config
    // carries them.
    config = StreamMuxConfig{};
    BitReader bits(data, size * 8);
    uint32_t audioMuxVersion = 0, numSubFrames = 0, numProgram = 0, numLayer = 0;
    bool allStreamsSameTimeFraming = false;
    if (!bits.readBits(1, audioMuxVersion) || audioMuxVersion != 0) return false;
    if (!readFlag(bits, allStreamsSameTimeFraming) || !allStreamsSameTimeFraming) return false;
    // The three counts are stored less one, so 0 stands for one subframe, one program and one
    // layer.
    if (!bits.readBits(6, numSubFrames) || numSubFrames != 0) return false;
    if (!bits.readBits(4, numProgram) || numProgram != 0) return false;
    if (!bits.readBits(3, numLayer) || numLayer != 0) return false;
    if (!readAudioSpecificConfig(bits, config) || !readSyncExtension(bits, config)) return false;

    if (readOrZero(bits, 3) != 0) return false;  // frameLengthType: only payload lengths are read
    config.latmBufferFullness = uint8_t(readOrZero(bits, 8));
    config.otherDataPresent = readOrZero(bits, 1) != 0;
    if (config.otherDataPresent) {
        uint32_t escape = 0;
        // The length comes in bytes, highest first, each after a flag that tells whether another
        // follows. Flag 1, 0x01, flag 0, 0x2C give 0x012C, or 300 bits, which otherDataBytes
        // rounds up to 38 bytes. Unlike the fields read with readOrZero, a length that breaks off
        // is refused.
        do {
            // More than three bytes of length would be over 16 MB of other data per unit.
            if (config.otherDataLenBits > 0xFFFF) return false;
            if (!bits.readBits(1, escape)) return false;
            uint32_t part = 0;
            if (!bits.readBits(8, part)) return false;
            config.otherDataLenBits = config.otherDataLenBits << 8 | part;
        } while (escape != 0);
    }
    config.crcCheckPresent = readOrZero(bits, 1) != 0;
    if (config.crcCheckPresent) {
        uint32_t checksum = 0;
        // Once the flag announces a checksum all 8 bits must be present; they are stored, not
        // verified.
        if (!bits.readBits(8, checksum)) return false;
        config.crcCheckSum = uint8_t(checksum);
    }
    return true;
}

bool parseStreamMuxConfigHex(std::string_view hex, StreamMuxConfig& config) {
    // The size limit must come before the loop, which writes into a fixed buffer of 64 bytes, that
    // is 128 digits.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxConfigBytes) return false;
    uint8_t bytes[kMaxConfigBytes];
    for (size_t i = 0; i < hex.size() / 2; ++i) {
        const int high = hexDigit(hex[2 * i]), low = hexDigit(hex[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        bytes[i] = uint8_t(high << 4 | low);
    }
    return parseStreamMuxConfig(bytes, hex.size() / 2, config);
}
