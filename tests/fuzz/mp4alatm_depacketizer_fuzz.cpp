// The StreamMuxConfig parser and the MP4A-LATM depacketizer over a sequence of RTP packets (see
// DepacketizerFuzzSupport.hh). The first byte is the config's length L (modulo 16); the next L
// bytes are the config, and L = 0 takes GStreamer's 48 kHz stereo one, so that the packets are
// reached without a config found first.
#include "DepacketizerFuzzSupport.hh"
#include "media/MP4ALatmRTPSource.hh"
#include "media/StreamMuxConfig.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint8_t kDefaultConfig[] = {0x40, 0x00, 0x23, 0x20};
    if (size < 1) return 0;
    const size_t configSize = data[0] % 16u;
    if (size < 1 + configSize) return 0;
    StreamMuxConfig config;
    const bool read = configSize == 0 ? parseStreamMuxConfig(kDefaultConfig, sizeof kDefaultConfig, config)
                                      : parseStreamMuxConfig(data + 1, configSize, config);
    if (!read) return 0;
    UsageEnvironment& env = depacketizerfuzz::environment();
    MP4ALatmRTPSource* source = MP4ALatmRTPSource::createNew(env, nullptr, 96, 48000, config);
    depacketizerfuzz::feedPackets(source, data + 1 + configSize, size - 1 - configSize);
    return 0;
}
