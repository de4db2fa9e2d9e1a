// The MPEG4-GENERIC depacketizer over a sequence of RTP packets (see DepacketizerFuzzSupport.hh);
// the first three bytes are the size, index and index-delta lengths in bits (up to 40, so that
// the refusal of fields over 32 bits is reached too).
#include "DepacketizerFuzzSupport.hh"
#include "media/MPEG4GenericRTPSource.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    UsageEnvironment& env = depacketizerfuzz::environment();
    MPEG4GenericRTPSource* source = MPEG4GenericRTPSource::createNew(
        env, nullptr, 96, 48000, "audio", "AAC-hbr", data[0] % 41u, data[1] % 41u, data[2] % 41u);
    if (source == nullptr) return 0;
    depacketizerfuzz::feedPackets(source, data + 3, size - 3);
    return 0;
}
