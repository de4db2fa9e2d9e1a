// RTP over QUIC, client side: one QUIC connection (IETF QUIC version 1, RFC 9000/9001, TLS 1.3,
// ALPN "korvid-rtp") per track, on ngtcp2 with GnuTLS, owning its UDP socket. The client opens one
// bidirectional stream (id 0) and writes RTP packets on it, each as a 16-bit little-endian length
// followed by the packet, with nothing between records.
//
// Use: connect(), then poll fd() for readability and wake at nextTimerAt(); call processInput()
// when readable and handleTimer() when the time has come. Queue packets with sendPacket() (they
// wait there until the handshake has finished and while flow or congestion control holds them
// back) and call flush() after a batch. At the end: finish(), run the loop until
// allAcknowledged(), then close(). A connection error (the server closing, the idle or handshake
// time-out, a protocol or TLS error) makes the call that met it answer false, puts its reason into
// error() and ends the connection: failed() is true from then on and every later call answers
// false at once. The exceptions that leave the connection alive are said at sendPacket() and
// migrate().
//
// Single-threaded: one QuicClient is used by one thread at a time. Not copyable, not movable (the
// ngtcp2 and GnuTLS objects point back at it).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ngtcp2_connection_close_error;

namespace publish {

constexpr const char* kQuicAlpn = "korvid-rtp";
constexpr size_t kQuicRecordHeaderSize = 2;
constexpr size_t kMaxQuicRecordPayload = 1498;  // what the server accepts as a record's length

// Writes the record header of a packet of size bytes (1..kMaxQuicRecordPayload) into out:
// the length, 16 bits little-endian.
inline void storeQuicRecordHeader(uint8_t* out, size_t size) {
    out[0] = uint8_t(size);
    out[1] = uint8_t(size >> 8);
}

// A contiguous piece of the send buffer.
struct ByteSpan {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// The bytes of the stream from the oldest one not yet acknowledged to the newest one queued, in a
// ring of fixed capacity. Offsets are stream offsets (bytes since the stream began). A byte keeps
// its place in memory from being queued until it is acknowledged, since the QUIC stack refers to
// sent bytes (for retransmission) without copying them.
//
//   acked <= sent <= end;  [acked, sent) sent and waiting for acknowledgement,
//   [sent, end) queued and not yet handed to the stack;  end - acked <= capacity.
class StreamSendBuffer {
public:
    explicit StreamSendBuffer(size_t capacity) : storage_(capacity) {}

    size_t capacity() const { return storage_.size(); }
    uint64_t ackedOffset() const { return acked_; }
    uint64_t sentOffset() const { return sent_; }
    uint64_t endOffset() const { return end_; }
    // Bytes held: sent-not-acknowledged plus not yet sent.
    size_t heldBytes() const { return size_t(end_ - acked_); }
    size_t unsentBytes() const { return size_t(end_ - sent_); }
    size_t freeBytes() const { return capacity() - heldBytes(); }

    // Appends one record (header and packet). False, with nothing appended, when size is 0 or
    // over kMaxQuicRecordPayload, or when the record does not fit in the free space.
    bool appendRecord(const uint8_t* packet, size_t size);
    // Appends raw bytes; false, with nothing appended, when they do not fit.
    bool append(const uint8_t* data, size_t size);
    // The unsent bytes as at most two spans (two when they wrap around the ring's end); answers
    // the number of spans filled (0 when nothing is unsent).
    size_t unsent(ByteSpan spans[2]) const;
    // The stack took count more unsent bytes (count <= unsentBytes()).
    void markSent(size_t count);
    // Everything before offset is acknowledged; offsets at or before ackedOffset() change nothing
    // and offsets past sentOffset() are clamped to it.
    void acknowledge(uint64_t offset);

private:
    size_t position(uint64_t offset) const { return size_t(offset % storage_.size()); }

    std::vector<uint8_t> storage_;
    uint64_t acked_ = 0;
    uint64_t sent_ = 0;
    uint64_t end_ = 0;
};

// Groups the datagrams of one flush into UDP GSO batches: consecutive datagrams of one size (the
// last of a batch may be shorter), at most maxSegments of them and at most maxBytes in all. Pure
// bookkeeping, for flush() and its tests.
class GsoBatcher {
public:
    GsoBatcher(size_t maxSegments, size_t maxBytes) : maxSegments_(maxSegments), maxBytes_(maxBytes) {}

    // Whether a datagram of size bytes may join the current batch (always true for an empty one).
    bool accepts(size_t size) const {
        if (segments_ == 0) return true;
        return !closed_ && segments_ < maxSegments_ && bytes_ + size <= maxBytes_ && size <= segmentSize_;
    }
    // Adds a datagram that accepts() allowed. A shorter one closes the batch.
    void add(size_t size) {
        if (segments_ == 0) segmentSize_ = size;
        closed_ = size < segmentSize_;
        ++segments_;
        bytes_ += size;
    }
    void clear() { segments_ = 0, bytes_ = 0, segmentSize_ = 0, closed_ = false; }
    size_t segments() const { return segments_; }
    size_t bytes() const { return bytes_; }
    size_t segmentSize() const { return segmentSize_; }

private:
    size_t maxSegments_;
    size_t maxBytes_;
    size_t segments_ = 0;
    size_t bytes_ = 0;
    size_t segmentSize_ = 0;
    bool closed_ = false;
};

struct QuicClientConfig {
    // Bound of the send queue: stream bytes queued or sent and not yet acknowledged.
    size_t sendBufferBytes = size_t(4) << 20;
    uint32_t idleTimeoutMs = 30000;
    uint32_t handshakeTimeoutMs = 10000;
    bool useGso = true;  // batch equal-size datagrams with UDP_SEGMENT; falls back by itself
    // Prints ngtcp2's own log lines to standard error (also on with KORVID_QUIC_DEBUG=1).
    bool debugLog = false;
};

struct QuicClientCounters {
    uint64_t datagramsSent = 0;
    uint64_t datagramsReceived = 0;
    uint64_t sendCalls = 0;       // sendmsg calls (fewer than datagrams with GSO)
    uint64_t recordsQueued = 0;   // packets that sendPacket() took
    uint64_t recordsRefused = 0;  // packets that sendPacket() refused for a full queue
    uint64_t bytesAcknowledged = 0;
    uint64_t migrations = 0;
};

class QuicClient {
public:
    static constexpr size_t kMaxDatagramsPerInput = 4096;

    explicit QuicClient(const QuicClientConfig& config = QuicClientConfig());
    ~QuicClient();
    QuicClient(const QuicClient&) = delete;
    QuicClient& operator=(const QuicClient&) = delete;

    // Opens a UDP socket on local with a port the system picks and starts the handshake with
    // server (sends the first Initial). False with a message when the socket or the QUIC or TLS
    // state cannot be made. Call once.
    bool connect(const in_addr& local, const sockaddr_in& server, std::string& error);

    // The UDP socket to poll for readability (-1 before connect() and after the end).
    int fd() const { return fd_; }
    // The local UDP port of the connection (a new one after migrate()).
    uint16_t localPort() const;
    // Reads the datagrams waiting on the socket (recvmmsg, at most kMaxDatagramsPerInput: what
    // remains keeps the socket readable), hands them to QUIC, then flush()es once, so that the
    // acknowledgements of a whole batch share packets.
    bool processInput();
    // Absolute time of the next QUIC timer (loss detection, acknowledgement delay, pacing, idle)
    // on the monotonicMicros() clock of Clock.hh; UINT64_MAX when none is set.
    uint64_t nextTimerAt() const;
    // When nextTimerAt() has come, runs the timer (ngtcp2_conn_handle_expiry) and flush()es;
    // otherwise does nothing. The idle time-out and the handshake time-out fail the connection.
    bool handleTimer();

    bool handshakeConfirmed() const { return handshakeConfirmed_; }
    // Waits (poll, processInput, handleTimer) until the handshake is confirmed; false on failure,
    // on the handshake time-out, or with error "interrupted" when interruptFd (if not -1) becomes
    // readable (which also counts as a failure).
    bool awaitHandshake(int interruptFd);

    // Queues one RTP packet as a record on the stream. False, with nothing queued and the
    // connection unharmed, when the packet is empty or over kMaxQuicRecordPayload, or the send
    // queue has no room for it, or the stream was finished or the connection is dead. Nothing goes
    // out until flush().
    bool sendPacket(const uint8_t* packet, size_t size);
    // Writes all that congestion control, flow control and pacing allow now: queued stream bytes,
    // the FIN once finish() was called, acknowledgements, retransmissions.
    bool flush();

    // Moves the connection to a new UDP socket on a new local port (immediate migration: the old
    // socket is closed, the new path is validated by the server). Needs the handshake confirmed
    // and a spare connection id from the server. False with a message otherwise; a failed
    // migration leaves the connection on its old socket and alive unless its error says the
    // connection failed (failed()).
    bool migrate(std::string& error);

    // Ends the stream after the queued packets (FIN); later sendPacket() calls are refused. The
    // FIN goes out with flush().
    bool finish();
    // FIN sent, every stream byte acknowledged (acknowledged offset == final size) and nothing in
    // flight any more (bytes_in_flight 0). Also true when the server closed the connection without
    // error after the FIN had gone out: it has had the whole stream then.
    bool allAcknowledged() const;
    // Sends CONNECTION_CLOSE (no error) once and closes the socket. Safe to call more than once
    // and after a failure (then it only closes the socket).
    void close();

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    // Bytes of the send queue: queued or sent and not acknowledged (record headers included).
    size_t queuedBytes() const;
    size_t unsentBytes() const;
    const QuicClientCounters& counters() const { return counters_; }

    struct Internals;  // ngtcp2 and GnuTLS state and the callbacks, in QuicClient.cpp

private:
    bool fail(const std::string& message);
    bool failWithLibraryError(const char* where, int code);
    // CONNECTION_CLOSE with the error, unless the connection is already closing or draining.
    void sendConnectionClose(const ngtcp2_connection_close_error& ccerr);
    void sendDatagrams(const uint8_t* data, size_t size, size_t segmentSize, const sockaddr_in& to);
    bool writeStreamPackets(uint64_t ts);

    QuicClientConfig config_;
    std::unique_ptr<Internals> in_;
    int fd_ = -1;
    sockaddr_in local_{};
    sockaddr_in server_{};
    StreamSendBuffer buffer_;
    int64_t streamId_ = -1;
    bool handshakeConfirmed_ = false;
    bool finishRequested_ = false;
    bool finSent_ = false;
    bool closed_ = false;
    bool gso_ = true;
    std::string error_;
    QuicClientCounters counters_;

    friend struct Internals;
};

}  // namespace publish
