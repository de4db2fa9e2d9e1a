// The H.265 depacketizer over a sequence of RTP packets (see DepacketizerFuzzSupport.hh); the
// first byte's low bit says whether DON fields are expected.
#include "DepacketizerFuzzSupport.hh"
#include "media/H265VideoRTPSource.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    UsageEnvironment& env = depacketizerfuzz::environment();
    bool expectDONFields = (data[0] & 1) != 0;
    depacketizerfuzz::feedPackets(H265VideoRTPSource::createNew(env, nullptr, 96, expectDONFields), data + 1,
                                  size - 1);
    return 0;
}
