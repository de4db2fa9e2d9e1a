// The reader of one TCP socket that carries interleaved "$" frames: it owns the socket's input while
// any channel is registered, hands each frame's payload to the RTPInterface of its channel and
// every byte outside a frame to the request-byte handler. It reads the socket in large chunks, and
// InterleavedFrameParser splits what they hold; this class does the reading and the dispatch. Found
// through a per-environment table keyed by socket number.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/SmallObjectPool.hh"
#include "core/UsageEnvironment.hh"
#include "transport/InterleavedFrameParser.hh"

// Receives every byte of an interleaved connection that is not part of a frame; 0xFF means the
// connection failed, 0xFE that the socket is handed back (no frame reader left on it).
using RequestByteHandler = void(void* clientData, uint8_t byte);

class RTPInterface;

class SocketDescriptor : public PoolAllocated {
public:
    // The descriptor of socketNum in env's table; when there is none, a new one if createIfMissing,
    // else null.
    static SocketDescriptor* lookup(UsageEnvironment& env, int socketNum, bool createIfMissing = false);

    SocketDescriptor(const SocketDescriptor&) = delete;
    SocketDescriptor& operator=(const SocketDescriptor&) = delete;

    // Frames on channel go to rtpInterface from now on (replacing any earlier one). The first
    // registration takes the socket's read handling over from its previous owner.
    void registerRTPInterface(uint8_t channel, RTPInterface* rtpInterface);
    // Forgets channel if rtpInterface reads it. The last channel gone destroys the descriptor (at
    // the end of its read loop when called from inside it), handing the socket back with 0xFE.
    void deregisterRTPInterface(uint8_t channel, const RTPInterface* rtpInterface);
    // A null handler clears it.
    void setRequestByteHandler(RequestByteHandler* handler, void* clientData);

    int socketNum() const { return descriptorSocket_; }

    // Up to count bytes of the pending frame's payload into to: how many, 0 when none is there for
    // now, -1 when the connection failed or closed.
    int readBytes(unsigned char* to, unsigned count);
    // The next count bytes of the pending frame's payload where they lie in the input buffer, taken
    // as readBytes would take them; null, taking nothing, when fewer are there. They stay in place
    // until the connection is read again.
    unsigned char* takeBytesInPlace(unsigned count);

private:
    using Piece = InterleavedFrameParser::Piece;

    SocketDescriptor(UsageEnvironment& env, int socketNum);
    // Stops watching the socket, leaves the table, makes every interface still registered forget
    // the socket, then tells the request-byte handler 0xFF (read failed) or 0xFE (handed back).
    ~SocketDescriptor();

    static void tcpReadHandler(void* descriptor, int conditionMask);
    static void continueReading(void* descriptor);
    void readInterleavedData(int conditionMask);
    unsigned bufferedBytes() const { return inputEnd_ - inputStart_; }
    // Bytes read past the last frame go to the request-byte handler before the socket is handed
    // back, which then reads the socket itself.
    void passOnBufferedBytes();
    // One piece of the stream, or one read of the socket when the parser needs more: how many
    // steps of the per-call budget it took, 0 when the read loop should stop for now. Inline in
    // the read loop, which runs it for every packet.
    inline unsigned takeStep(int conditionMask, unsigned budget);
    // Appends what the socket holds to the unparsed bytes: as readSocket answers.
    int fill();
    // Up to count request bytes to the handler; stops early when the descriptor's fate changes.
    unsigned handOnRequestBytes(unsigned count);
    void startPayload(uint8_t channel, uint16_t size);
    bool handlePayload(int conditionMask);
    void skipPayload(RTPInterface& reader);
    // The frame is over, read whole or given up; what is left of one given up is read as stream
    // bytes again.
    void endFrame();
    // The frame goes on past the buffer: the socket may already hold its next part.
    int refillPayload();
    void noteReadFailure();
    void noteRecentReader(const RTPInterface& reader);

    static constexpr unsigned kInputBufferSize = 16384;

    UsageEnvironment& env_;
    int descriptorSocket_;
    unsigned registeredChannels_ = 0;
    RequestByteHandler* requestByteHandler_ = nullptr;
    void* requestByteHandlerData_ = nullptr;
    uint8_t frameChannel_ = 0;
    bool readFailed_ = false;
    bool deletePending_ = false;
    bool insideReadLoop_ = false;
    InterleavedFrameParser parser_;
    std::unique_ptr<unsigned char[]> input_;
    unsigned inputStart_ = 0;
    unsigned inputEnd_ = 0;
    // Bytes from inputStart_ on that belong to the pending frame's payload and its owner has not
    // taken yet.
    unsigned payloadInBuffer_ = 0;
    // The last read took less than it asked for: the socket had no more at that moment, and the
    // loop says when it has.
    bool socketDrained_ = false;
    TaskToken continueTask_ = nullptr;
    // The objects that read the last frames, loaded while the socket is read again: the next
    // frames are most likely theirs.
    std::array<const void*, 4> recentReaders_{};
    unsigned nextRecentReader_ = 0;
    // Last, so that the fields of every read share the object's first cache lines.
    std::array<RTPInterface*, 256> channelTable_{};
};
