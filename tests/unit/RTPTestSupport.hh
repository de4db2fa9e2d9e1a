// Shared pieces of the RTP receive tests: an environment with its scheduler at hand, an RTP
// packet builder, and a sink that keeps a copy of every frame it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/BasicTaskScheduler.hh"
#include "core/BasicUsageEnvironment.hh"
#include "media/MediaSink.hh"
#include "media/MultiFramedRTPSource.hh"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

class MediaEnvironment {
public:
    MediaEnvironment()
        : scheduler_(BasicTaskScheduler::createNew(1000)),
          env_(BasicUsageEnvironment::createNew(*scheduler_)) {}
    ~MediaEnvironment() {
        env_->reclaim();
        delete scheduler_;
    }
    MediaEnvironment(const MediaEnvironment&) = delete;
    MediaEnvironment& operator=(const MediaEnvironment&) = delete;

    UsageEnvironment& env() { return *env_; }
    BasicTaskScheduler& scheduler() { return *scheduler_; }

    // Steps the event loop until done() or the deadline; false on the deadline.
    bool stepUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            scheduler_->SingleStep(1000);
        }
        return true;
    }

private:
    BasicTaskScheduler* scheduler_;
    BasicUsageEnvironment* env_;
};

struct RtpFields {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    bool marker = false;
    uint8_t payloadType = 96;
    uint32_t ssrc = 0x11223344;
};

inline void append(Bytes& to, const Bytes& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) append(all, part);
    return all;
}

inline void appendBigEndian(Bytes& to, uint32_t value, unsigned size) {
    for (unsigned i = size; i > 0; --i) to.push_back(uint8_t(value >> (8 * (i - 1))));
}

// A plain RTP packet: version 2, no padding, extension or CSRC.
inline Bytes rtpPacket(const RtpFields& fields, const Bytes& payload) {
    Bytes packet = {
        0x80,                                                      // V=2 P=0 X=0 CC=0
        uint8_t((fields.marker ? 0x80 : 0) | fields.payloadType),  // M, PT
    };
    appendBigEndian(packet, fields.seq, 2);
    appendBigEndian(packet, fields.timestamp, 4);
    appendBigEndian(packet, fields.ssrc, 4);
    append(packet, payload);
    return packet;
}

// count bytes counting up from first, as a recognisable NAL unit or AU body.
inline Bytes filler(size_t count, uint8_t first = 0) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = uint8_t(first + i);
    return bytes;
}

inline int64_t micros(TimeOfDay time) {
    return time.seconds * 1000000 + time.microseconds;
}

struct Frame {
    Bytes bytes;
    unsigned truncated;
    TimeOfDay presentationTime;
};

// Asks its source for one frame after the other into a buffer of bufferSize bytes, from inside
// its handler, and keeps a copy of each; stops asking after maxFrames.
class CollectingSink : public MediaSink {
public:
    static CollectingSink* createNew(UsageEnvironment& env, unsigned bufferSize = 1000000) {
        return new CollectingSink(env, bufferSize);
    }

    std::vector<Frame> frames;
    size_t maxFrames = SIZE_MAX;

    // Starts asking again after maxFrames stopped it.
    void resume() { continuePlaying(); }

protected:
    CollectingSink(UsageEnvironment& env, unsigned bufferSize) : MediaSink(env), buffer_(bufferSize) {}

    bool continuePlaying() override {
        if (fSource == nullptr || frames.size() >= maxFrames) return false;
        fSource->getNextFrame(buffer_.data(), unsigned(buffer_.size()), afterGettingFrame, this,
                              onSourceClosure, this);
        return true;
    }

private:
    static void afterGettingFrame(void* clientData, unsigned frameSize, unsigned numTruncatedBytes,
                                  TimeOfDay presentationTime, unsigned /*durationInMicroseconds*/) {
        auto* sink = static_cast<CollectingSink*>(clientData);
        const unsigned char* frame = sink->fSource->frameData();
        sink->frames.push_back({Bytes(frame, frame + frameSize), numTruncatedBytes, presentationTime});
        sink->continuePlaying();
    }

    std::vector<uint8_t> buffer_;
};

// Medium::close for unique_ptr.
struct MediumCloser {
    void operator()(Medium* medium) const { Medium::close(medium); }
};

// Feeds packets to source, as arriving now, to a sink that collects the frames.
inline std::vector<Frame> depacketize(UsageEnvironment& env, MultiFramedRTPSource& source,
                                      const std::vector<Bytes>& packets, unsigned bufferSize = 1000000) {
    CollectingSink* sink = CollectingSink::createNew(env, bufferSize);
    sink->startPlaying(source, nullptr, nullptr);
    for (const Bytes& packet : packets) source.handleIncomingPacket(packet.data(), unsigned(packet.size()));
    std::vector<Frame> frames = std::move(sink->frames);
    Medium::close(sink);
    return frames;
}

inline std::vector<Bytes> bytesOf(const std::vector<Frame>& frames) {
    std::vector<Bytes> bytes;
    for (const Frame& frame : frames) bytes.push_back(frame.bytes);
    return bytes;
}

}  // namespace rtptest
