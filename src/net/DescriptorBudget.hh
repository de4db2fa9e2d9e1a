// The process's descriptors as the server spends them. The system's limit is shared by everything
// in the process: the sockets of running sessions and the host's own files. New publishers are
// admitted only while they leave a reserve derived from the limit untouched, so that an overload
// never takes what running sessions and the host still need; connections may use half of the
// reserve, so that requests such as OPTIONS and TEARDOWN are still answered and refused clients
// learn at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

class DescriptorBudget {
public:
    // The RTP and RTCP sockets of two tracks (an interleaved track binds its UDP pair too).
    static constexpr unsigned kSocketsPerPublisher = 4;
    static constexpr unsigned kSocketsPerTrack = 2;
    // Its sockets and its RTSP connection.
    static constexpr unsigned kDescriptorsPerPublisher = kSocketsPerPublisher + 1;

    // The budget of this process under its limit, counted from what is open at first use.
    static DescriptorBudget& forProcess();

    // limit 0: no limit, everything is admitted. baseline: descriptors open that are not the
    // server's sockets (the host's files, the event loop's own). recounts: near the limit, the
    // baseline is counted afresh from the process's table.
    DescriptorBudget(size_t limit, size_t baseline, bool recounts = false);
    DescriptorBudget(const DescriptorBudget&) = delete;
    DescriptorBudget& operator=(const DescriptorBudget&) = delete;

    size_t limit() const { return limit_; }
    size_t reserve() const { return reserve_; }
    // Descriptors open or promised to admitted work.
    size_t inUse() const;
    // Publishers that could still be admitted now.
    size_t publishersThatFit() const;

    bool admitsConnection();
    // Sets count sockets aside for admitted work; false, with nothing set aside, when they would
    // reach into the reserve.
    bool promise(unsigned count);
    // Sockets set aside that are open now or no longer needed.
    void release(unsigned count);
    bool admitsSockets(unsigned count);

private:
    static size_t reserveFor(size_t limit);
    bool fits(size_t count, size_t kept);
    // Counts the process's descriptors afresh (at most once a second, and only near the limit),
    // so that files the host opened or closed since are seen.
    void recountBaseline();

    const size_t limit_;
    const size_t reserve_;
    const bool recounts_;
    std::atomic<size_t> baseline_;
    std::atomic<size_t> promised_{0};
    std::atomic<uint64_t> lastRecountMicros_{0};
};
