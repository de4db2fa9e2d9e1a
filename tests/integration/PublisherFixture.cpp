/*
 * Plays the publisher of a recording session against a server on this machine and collects what
 * that server reports to its host. Publication drives the RTSP dialogue through TestPublisher and
 * then sends packets either from UdpEndpoint sockets or as interleaved frames on the RTSP
 * connection, so that a test reads the same for both roads. Packets are mostly built with the
 * helpers of korvid-publish, while the RTCP that comes back is taken apart here by parseRtcp().
 * The server's reports end up in PublishCallback, whose mutex and generation counter let a test
 * wait for them from its own thread. A Publication has to be started before it can send, because
 * start() obtains the session id and the ports or channels.
 */
#include "integration/PublisherFixture.hh"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "../../tools/korvid-publish/RtcpPackets.hh"
#include "../../tools/korvid-publish/RtpPacketizer.hh"
#include "../../tools/korvid-publish/RtspMessage.hh"

namespace korvid::test {

using Clock = std::chrono::steady_clock;

// The tests expect exactly these bytes as the first video frame of a recording, followed by those
// of ffmpegH264Pps(). Both must therefore stay in step with the parameter sets in
// kFfmpegH264AacSdp, which Publication::start() announces.
Bytes ffmpegH264Sps() {
    return {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05, 0xBA, 0x10, 0x00, 0x00,
            0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x03, 0xC0, 0xF1, 0x83, 0x19, 0x60};
}

Bytes ffmpegH264Pps() {
    return {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
}

// ----- RTP and RTCP -----

namespace {

constexpr uint8_t kRtcpBye = 203;

// Network byte order: 400, which is 0x0190, becomes 01 90. Bits above the lowest 16 are dropped,
// so callers have to keep within that range.
void put16(Bytes& out, uint32_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

}  // namespace

// Needs a size of at least 1, as the header byte is written unconditionally. The rest repeats only
// every 251 bytes, so pieces that are lost, swapped or shifted show up in a comparison. With seed
// 1, byte 1 is 8, byte 2 is 15 and byte 36 is 253 % 251 = 2.
Bytes patterned(uint8_t header, size_t size, unsigned seed) {
    Bytes bytes(size);
    bytes[0] = header;
    for (size_t i = 1; i < size; ++i) bytes[i] = uint8_t((i * 7 + seed) % 251);
    return bytes;
}

// The header is stored before the payload is appended, since the insertion may move the buffer and
// data() would then point elsewhere.
Bytes rtpPacket(uint8_t payloadType, uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc, bool marker,
                const Bytes& payload) {
    Bytes packet(publish::kRtpHeaderSize);
    publish::storeRtpHeader(packet.data(), payloadType, marker, sequenceNumber, timestamp, ssrc);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// Lets the publisher's packetizer do the splitting and strips the RTP header from each packet it
// emits, so that a test can put on its own sequence numbers, times and markers with rtpPacket().
// The tests pass NAL units much larger than fragmentSize.
std::vector<Bytes> fuaPayloads(const Bytes& nalUnit, size_t fragmentSize) {
    constexpr size_t kFuPrefixSize = 2;  // FU indicator and FU header
    // The packetizer's limit is for the whole packet, so the RTP header and the two FU bytes are
    // added to leave fragmentSize bytes for the data.
    publish::RtpPacketizer packetizer(publish::PayloadFormat::H264, kVideoPayloadType, kVideoSsrc, 0,
                                      publish::kRtpHeaderSize + kFuPrefixSize + fragmentSize);
    std::vector<Bytes> payloads;
    packetizer.packetize({nalUnit.data(), nalUnit.size()}, 0, true,
                         [&payloads](const uint8_t* packet, size_t size) {
                             payloads.emplace_back(packet + publish::kRtpHeaderSize, packet + size);
                         });
    return payloads;
}

// Puts all the AU headers first and then all the data. Units of 50 and 60 bytes give 00 20 for 32
// header bits, then 01 90 and 01 E0, then the 110 bytes. A header has 13 bits for the size, so a
// unit must be shorter than 8192 bytes; at 8192 the shifted value no longer fits in put16().
Bytes aacPayload(const std::vector<Bytes>& accessUnits) {
    Bytes payload;
    put16(payload, uint32_t(16 * accessUnits.size()));  // AU-headers-length in bits
    for (const Bytes& unit : accessUnits) put16(payload, uint32_t(unit.size()) << 3);  // size, index 0
    for (const Bytes& unit : accessUnits) payload.insert(payload.end(), unit.begin(), unit.end());
    return payload;
}

// The wall clock is the same in each report; only the RTP time given by the caller moves. That
// pins the RTP time to Unix time 1683325312.5 s, from which a test can work out presentation
// times. The packet and octet counts are fixed too and do not follow what was really sent.
Bytes senderReport(uint32_t ssrc, uint32_t rtpTimestamp) {
    constexpr uint64_t kUnixSecondsAtNtpE8000000 = 0xE8000000u - 2208988800u;  // in 2023
    publish::SenderInfo info;
    info.ssrc = ssrc;
    info.wallclockMicros = kUnixSecondsAtNtpE8000000 * 1000000u + 500000u;  // and a half
    info.rtpTimestamp = rtpTimestamp;
    info.packetCount = 10;
    info.octetCount = 1000;
    const std::string_view cname = "publisher";
    Bytes packet(publish::senderReportSize(cname.size()));
    // The buffer is allocated from the calculated size and then set to the length that the builder
    // returns.
    packet.resize(publish::buildSenderReport(info, cname, packet.data()));
    return packet;
}

Bytes clockEcho(uint32_t ssrc, uint32_t pingSequence, uint64_t publisherMicros) {
    Bytes packet(publish::kClockEchoSize);
    publish::buildClockEcho(ssrc, pingSequence, publisherMicros, packet.data());
    return packet;
}

// Walks through the packets of a compound and counts them by type. It returns early on a malformed
// packet, with the counts gathered so far and without setting valid, so a caller that cares has to
// look at valid as well. Empty input is valid with all counts zero.
RtcpCompound parseRtcp(const Bytes& compound) {
    RtcpCompound result;
    size_t offset = 0;
    while (offset + 4 <= compound.size()) {
        // The top two bits hold the RTP version, which is 2.
        if ((compound[offset] >> 6) != 2) return result;
        const uint8_t count = compound[offset] & 0x1F;
        const uint8_t type = compound[offset + 1];
        // The length field counts 32-bit words less one: a value of 7 means 7 * 4 + 4 = 32 bytes.
        // The result is at least 4, so the loop moves forward even on a length of zero.
        const size_t size = (size_t(compound[offset + 2]) << 8 | compound[offset + 3]) * 4 + 4;
        if (offset + size > compound.size()) return result;
        switch (type) {
            case publish::kRtcpSenderReport:
                ++result.senderReports;
                break;
            case publish::kRtcpReceiverReport:
                ++result.receiverReports;
                break;
            case publish::kRtcpSourceDescription:
                ++result.sdes;
                break;
            case kRtcpBye:
                ++result.byes;
                break;
            case publish::kRtcpApp:
                // An APP packet starts with 4 bytes of header, 4 of SSRC and 4 of name, so
                // anything below 12 bytes would make the copies below read past its end. If there
                // are several, the last one's name and data remain.
                if (size < 12) return result;
                ++result.apps;
                result.appSubtype = count;
                result.appName.assign(compound.begin() + long(offset + 8),
                                      compound.begin() + long(offset + 12));
                result.appData.assign(compound.begin() + long(offset + 12),
                                      compound.begin() + long(offset + size));
                break;
            // Other types are stepped over by their length and do not make the compound invalid.
            default:
                break;
        }
        offset += size;
    }
    // One to three bytes left over end the loop without being consumed, which leaves the compound
    // invalid.
    result.valid = offset == compound.size();
    return result;
}

// Accepts only a compound with a single APP packet, because parseRtcp() keeps the data of just
// one. The number is little-endian, unlike the RTCP fields around it: 2A 01 00 00 is 298.
std::optional<uint32_t> pingSequenceOf(const Bytes& compound) {
    const RtcpCompound packet = parseRtcp(compound);
    if (!packet.valid || packet.apps != 1 || packet.appSubtype != 1 || packet.appData.size() != 4) {
        return std::nullopt;
    }
    const Bytes& data = packet.appData;
    return uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24;
}

// ----- UDP -----

UdpEndpoint::UdpEndpoint(const char* address) {
    // The socket is kept in a local until everything has worked. After a failure the members keep
    // their initial values, and the destructor closes nothing.
    const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return;
    sockaddr_in name{};
    name.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &name.sin_addr);
    // The port in name is still zero, so bind() lets the system choose a free one; getsockname()
    // then reads back which it was.
    socklen_t length = sizeof name;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&name), sizeof name) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&name), &length) != 0) {
        ::close(sock);
        return;
    }
    socket_ = sock;
    port_ = ntohs(name.sin_port);
}

UdpEndpoint::~UdpEndpoint() {
    if (socket_ >= 0) ::close(socket_);
}

bool UdpEndpoint::sendTo(uint16_t port, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == ssize_t(datagram.size());
}

// Returns nothing when the deadline passes or the socket fails. An empty datagram is still a
// datagram and comes back as empty Bytes.
std::optional<Bytes> UdpEndpoint::receive(std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    for (;;) {
        // Worked out afresh in each round, so that a wait interrupted by a signal does not start
        // the whole deadline again. Once the time is up, poll() is still called with 0 and picks
        // up a datagram that is already waiting.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd entry{socket_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, left < 0 ? 0 : int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        // No UDP datagram is larger than this, so recv() cannot cut one short.
        Bytes datagram(65536);
        const ssize_t count = ::recv(socket_, datagram.data(), datagram.size(), 0);
        if (count < 0) return std::nullopt;
        datagram.resize(size_t(count));
        return datagram;
    }
}

// Gathers datagrams until the time is over, giving each receive() only what is left of it. A
// socket error ends the collection early with what has come in so far.
std::vector<Bytes> UdpEndpoint::receiveAllFor(std::chrono::milliseconds time) {
    const Clock::time_point until = Clock::now() + time;
    std::vector<Bytes> datagrams;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return datagrams;
        std::optional<Bytes> datagram = receive(left);
        if (!datagram) return datagrams;
        datagrams.push_back(std::move(*datagram));
    }
}

// ----- reports -----

void PublishCallback::onSessionStarted(uint32_t sessionId, uint32_t videoCodec, uint32_t audioCodec) {
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.push_back(SessionStart{sessionId, videoCodec, audioCodec});
    ++generation_;
    changed_.notify_all();
}

// The bytes are copied, so the stored frame does not depend on the caller's buffer after the
// return.
void PublishCallback::onFrame(uint32_t sessionId, uint32_t codec, const uint8_t* bytes, uint32_t size,
                              uint64_t presentationTime) {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(PublishedFrame{sessionId, codec, Bytes(bytes, bytes + size), presentationTime});
    ++generation_;
    changed_.notify_all();
}

void PublishCallback::onSessionEnded(uint32_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.push_back(sessionId);
    ++generation_;
    changed_.notify_all();
}

// Offsets of all sessions go into one list, without a note of which session each belongs to.
void PublishCallback::onClockOffset(uint32_t /*sessionId*/, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    offsets_.push_back(offset);
    ++generation_;
    changed_.notify_all();
}

// The accessors return copies, so a test can go through them while reports keep arriving. Each
// takes the mutex, which is not recursive, and so must not be called with the lock held.
std::vector<SessionStart> PublishCallback::starts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return starts_;
}

std::vector<PublishedFrame> PublishCallback::frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<int64_t> PublishCallback::offsets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return offsets_;
}

std::vector<uint32_t> PublishCallback::ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}

// Checks the condition at once and again after each new report until the deadline. The condition
// runs on the calling thread, possibly many times, so it should only look at the reports.
bool PublishCallback::waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const Clock::time_point until = Clock::now() + deadline;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The condition reads the reports through the locking accessors.
        const uint64_t seen = generation_;
        // The generation was noted before the lock is released. A report that arrives while the
        // condition is being checked makes it differ from seen, and the wait below returns
        // immediately instead of missing it.
        lock.unlock();
        if (condition()) return true;
        lock.lock();
        if (!changed_.wait_until(lock, until, [&] { return generation_ != seen; })) break;
    }
    lock.unlock();
    // A last look after the deadline, for a report that came in just as the time ran out.
    return condition();
}

// Counts the frames of all sessions and codecs together, parameter sets included: one video slice
// at the start of a recording makes three.
bool PublishCallback::waitForFrames(size_t count, std::chrono::milliseconds deadline) {
    return waitUntil([&] { return frames().size() >= count; }, deadline);
}

// ----- publisher -----

namespace {

// Negative numbers become 0, which setUp() can recognise as a failure. A plain conversion would
// turn -1 into 65535 and make it look like a port.
TransportAnswer answerOf(int first, int second) {
    return {uint16_t(std::max(first, 0)), uint16_t(std::max(second, 0))};
}

}  // namespace

TransportAnswer serverPorts(const std::string& transport) {
    const publish::TransportReply reply = publish::parseTransportReply(transport);
    return answerOf(reply.serverRtpPort, reply.serverRtcpPort);
}

// The same type carries channels here and ports in serverPorts(); in both, first is for RTP and
// second for RTCP.
TransportAnswer interleavedChannels(const std::string& transport) {
    const publish::TransportReply reply = publish::parseTransportReply(transport);
    return answerOf(reply.rtpChannel, reply.rtcpChannel);
}

TestPublisher::TestPublisher(uint16_t rtspPort, std::string streamPath)
    : client_(rtspPort), streamPath_("rtsp://127.0.0.1:" + std::to_string(rtspPort) + "/" + streamPath) {}

// The number in CSeq goes up with each call, starting at 1, even if the sending fails. The Session
// header is added by itself once announce() has stored an id. Lines in extraHeaders have to bring
// their own CRLF, or they would run into what follows.
std::optional<Response> TestPublisher::request(const std::string& method, const std::string& suffix,
                                               const std::string& extraHeaders, const std::string& body) {
    std::string text =
        method + " " + streamPath_ + suffix + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) + "\r\n";
    if (!sessionId_.empty()) text += "Session: " + sessionId_ + "\r\n";
    text += extraHeaders;
    if (!body.empty())
        text += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    if (!client_.send(text)) return std::nullopt;
    return client_.readResponse();
}

std::optional<Response> TestPublisher::announce(const std::string& sdp) {
    std::optional<Response> response = request("ANNOUNCE", "", "", sdp);
    if (response && response->statusLine() == "RTSP/1.0 200 OK") {
        // Only the id part of the header is kept, as request() sends it back in each later
        // request. Any answer other than 200 leaves the stored id as it was.
        sessionId_ = publish::parseSessionHeader(response->header("Session").value_or("")).id;
    }
    return response;
}

std::optional<Response> TestPublisher::setup(const std::string& track, const std::string& transport) {
    return request("SETUP", "/" + track, "Transport: " + transport + "\r\n");
}

// The system picks the two ports independently, so they need not be neighbours:
// client_port=40112-51877 is possible. The endpoints must already be bound. The status is not
// looked at here; setUp() judges by the numbers returned.
TransportAnswer TestPublisher::setupUdp(const std::string& track, const UdpEndpoint& rtp,
                                        const UdpEndpoint& rtcp) {
    const std::optional<Response> response =
        setup(track, "RTP/AVP/UDP;unicast;client_port=" + std::to_string(rtp.port()) + "-" +
                         std::to_string(rtcp.port()));
    if (!response) return {};
    return serverPorts(response->header("Transport").value_or(""));
}

// The request names no channels, so the server chooses them and they have to be read from its
// reply.
TransportAnswer TestPublisher::setupTcp(const std::string& track) {
    const std::optional<Response> response = setup(track, "RTP/AVP/TCP;unicast;mode=record");
    if (!response) return {};
    return interleavedChannels(response->header("Transport").value_or(""));
}

std::optional<Response> TestPublisher::record() {
    return request("RECORD", "", "Range: npt=0.000-\r\n");
}

std::optional<Response> TestPublisher::teardown() {
    return request("TEARDOWN");
}

// An RTSP interleaved frame begins with '$', the channel and a 16-bit length: a 212-byte packet on
// channel 0 starts with 24 00 00 D4. Prefix and packet go out in one send, so that no request can
// end up between them.
bool TestPublisher::sendInterleaved(uint8_t channel, const Bytes& packet) {
    std::string frame(publish::kInterleavedPrefixSize, '\0');
    publish::storeInterleavedPrefix(reinterpret_cast<uint8_t*>(frame.data()), channel, packet.size());
    frame.append(packet.begin(), packet.end());
    return client_.send(frame);
}

// ----- publication -----

bool Publication::start() {
    // The order is fixed by the protocol: ANNOUNCE yields the session that both SETUPs and RECORD
    // refer to. The first step that fails stops the rest. A complete start uses CSeq 1 to 4.
    if (!publisher_.announce(kFfmpegH264AacSdp)) return false;
    return setUp(video_, "streamid=0") && setUp(audio_, "streamid=1") && publisher_.record() &&
           !publisher_.sessionId().empty();
}

// The Session header is hexadecimal text, so "0000002A" is session 42 in the reports. Call it only
// after a successful start(), as std::stoul throws on an empty id.
uint32_t Publication::sessionId() const {
    return uint32_t(std::stoul(publisher_.sessionId(), nullptr, 16));
}

// server.first is a UDP port on one road and a channel number on the other, where the narrowing to
// 8 bits fits the one-byte channel field.
bool Publication::sendRtp(TrackRoad& track, const Bytes& packet) {
    if (road_ == Road::Udp) return track.rtp->sendTo(track.server.first, packet);
    return publisher_.sendInterleaved(uint8_t(track.server.first), packet);
}

bool Publication::sendRtcp(TrackRoad& track, const Bytes& packet) {
    if (road_ == Road::Udp) return track.rtcp->sendTo(track.server.second, packet);
    return publisher_.sendInterleaved(uint8_t(track.server.second), packet);
}

// Over TCP, only frames on this track's RTCP channel are asked for, which keeps the tracks apart
// on the shared connection. Over UDP, each track's own socket does that.
std::optional<Bytes> Publication::receiveRtcp(TrackRoad& track, std::chrono::milliseconds deadline) {
    if (road_ == Road::Udp) return track.rtcp->receive(deadline);
    const std::optional<InterleavedFrame> frame =
        publisher_.connection().readInterleavedFrame(uint8_t(track.server.second), deadline);
    if (!frame) return std::nullopt;
    return Bytes(frame->payload.begin(), frame->payload.end());
}

bool Publication::setUp(TrackRoad& track, const std::string& name) {
    if (road_ == Road::Tcp) {
        track.server = publisher_.setupTcp(name);
        // Tested on the RTCP channel because 0 is a proper channel number for RTP, while a missing
        // number also turns into 0.
        return track.server.second != 0;
    }
    // Both sockets have to exist before SETUP, since their port numbers go into the request. They
    // stay with the track, which later sends from them and receives on them.
    track.rtp = std::make_unique<UdpEndpoint>();
    track.rtcp = std::make_unique<UdpEndpoint>();
    track.server = publisher_.setupUdp(name, *track.rtp, *track.rtcp);
    return track.server.first != 0;
}

}  // namespace korvid::test
