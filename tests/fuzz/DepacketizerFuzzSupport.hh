// Shared by the depacketizer fuzz targets: the input is a sequence of RTP packets, each a 16-bit
// big-endian length and then that many bytes (a length running past the input takes what is
// left). Each packet goes, in an exactly-sized heap copy, into a fresh source whose consumer asks
// for frames from inside its handler, alternating a large and a tiny buffer so that truncation
// is exercised too.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "media/MediaSink.hh"
#include "media/MultiFramedRTPSource.hh"

namespace depacketizerfuzz {

inline UsageEnvironment& environment() {
    static BasicTaskScheduler* scheduler = BasicTaskScheduler::createNew();
    static UsageEnvironment* env = BasicUsageEnvironment::createNew(*scheduler);
    return *env;
}

class CheckingSink : public MediaSink {
public:
    static CheckingSink* createNew(UsageEnvironment& env) { return new CheckingSink(env); }

protected:
    explicit CheckingSink(UsageEnvironment& env)
        : MediaSink(env), large_(new unsigned char[kLargeSize]), tiny_(new unsigned char[kTinySize]) {}

    bool continuePlaying() override {
        if (fSource == nullptr) return false;
        // Each buffer is exactly its size, so that a write past the size asked for is caught.
        bool large = ++requests_ % 2 == 0;
        lastSize_ = large ? kLargeSize : kTinySize;
        fSource->getNextFrame(large ? large_.get() : tiny_.get(), lastSize_, afterGettingFrame, this,
                              onSourceClosure, this);
        return true;
    }

private:
    static constexpr unsigned kLargeSize = 70000;
    static constexpr unsigned kTinySize = 3;

    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned, TimeOfDay, unsigned) {
        auto* sink = static_cast<CheckingSink*>(clientData);
        // A frame never exceeds the buffer it was asked into, and every byte of it can be read,
        // wherever the source handed it on from.
        if (frameSize > sink->lastSize_) std::abort();
        const unsigned char* frame = sink->fSource->frameData();
        for (unsigned i = 0; i < frameSize; ++i) sink->byteSum_ += frame[i];
        sink->continuePlaying();
    }

    std::unique_ptr<unsigned char[]> large_;
    std::unique_ptr<unsigned char[]> tiny_;
    unsigned requests_ = 0;
    unsigned lastSize_ = 0;
    unsigned byteSum_ = 0;
};

inline void feedPackets(MultiFramedRTPSource* source, const uint8_t* data, size_t size) {
    // Gaps are given up at once, so that every path past a loss is reached.
    source->setPacketReorderingThresholdTime(0);
    CheckingSink* sink = CheckingSink::createNew(source->envir());
    sink->startPlaying(*source, nullptr, nullptr);
    size_t offset = 0;
    while (offset + 2 <= size) {
        size_t length = size_t(data[offset]) << 8 | data[offset + 1];
        offset += 2;
        if (length > size - offset) length = size - offset;
        std::unique_ptr<unsigned char[]> packet(new unsigned char[length == 0 ? 1 : length]);
        if (length > 0) std::memcpy(packet.get(), data + offset, length);
        source->handleIncomingPacket(packet.get(), unsigned(length));
        offset += length;
    }
    Medium::close(sink);
    Medium::close(source);
}

}  // namespace depacketizerfuzz
