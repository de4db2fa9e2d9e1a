// The SDP parser over arbitrary bytes: parse, read every field of every media description, close.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "media/MediaSession.hh"

namespace {

const char* const kAttributeNames[] = {"mode",
                                       "sizelength",
                                       "indexlength",
                                       "indexdeltalength",
                                       "sprop-depack-buf-nalus",
                                       "sprop-parameter-sets",
                                       "sprop-vps",
                                       "sprop-sps",
                                       "sprop-pps",
                                       "config"};

// Touches every byte of a text so that AddressSanitizer sees a dangling or unterminated one.
size_t touch(const char* text) {
    return text != nullptr ? std::strlen(text) : 0;
}

void walk(const MediaSubsession& track) {
    size_t total = touch(track.mediumName()) + touch(track.protocolName()) + touch(track.codecName()) +
                   touch(track.controlPath());
    for (const char* name : kAttributeNames) {
        total += touch(track.attrVal_str(name));
        if (track.attrVal_bool(name) != (track.attrVal_int(name) != 0)) std::abort();
    }
    if (track.codecName() != nullptr && track.rtpPayloadFormat() > 127) std::abort();
    if (track.rtpTimestampFrequency() == 0 || track.numChannels() == 0) std::abort();
    (void)total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);

    // An exactly-sized copy with its terminating NUL, so that a read past the text is caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = '\0';

    MediaSession* session = MediaSession::createNew(*env, text.get());
    if (session == nullptr) return 0;
    if (session->numSubsessions() > MediaSession::kMaxSubsessions) std::abort();
    touch(session->sessionName());
    touch(session->controlPath());
    for (unsigned i = 0; i < session->numSubsessions(); ++i) walk(*session->subsession(i));
    if (session->subsession(session->numSubsessions()) != nullptr) std::abort();
    Medium::close(session);
    return 0;
}
