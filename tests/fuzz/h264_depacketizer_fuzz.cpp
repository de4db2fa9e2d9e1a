// The H.264 depacketizer over a sequence of RTP packets (see DepacketizerFuzzSupport.hh).
#include "DepacketizerFuzzSupport.hh"
#include "media/H264VideoRTPSource.hh"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    UsageEnvironment& env = depacketizerfuzz::environment();
    depacketizerfuzz::feedPackets(H264VideoRTPSource::createNew(env, nullptr, 96), data, size);
    return 0;
}
