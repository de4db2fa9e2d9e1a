// korvid-publish over UDP through a relay that drops 2 % and reorders 2 % of the RTP packets: what
// reaches the host is made of whole source units only, the units whose packets were merely reordered
// all arrive, and delivery resumes soon after each loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "ExternalProcess.hh"
#include "FrameChecks.hh"
#include "HostRecorder.hh"
#include "LossyRelay.hh"
#include "MediaFixture.hh"
#include "korvid/ingest.h"

namespace korvid::test {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using Fate = LossyRelay::Fate;

constexpr int kVideoTrack = 0;
// The server waits this long for a missing packet before it gives the gap up, plus scheduling slack.
constexpr auto kReorderingThreshold = seconds(3);
constexpr auto kResumeMargin = std::chrono::milliseconds(500);
constexpr int kAudioTrack = 1;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
// korvid-publish announces AAC-hbr: 13-bit sizes, 3-bit indices, 16 bits per AU header.
constexpr unsigned kAuHeaderBits = 16;
constexpr unsigned kAuSizeShift = 3;

// A unit as the publisher sent it, with what became of the packets that carried it.
struct SentUnit {
    Unit bytes;
    size_t firstPacket = 0;
    bool dropped = false;    // a packet of it was dropped
    bool reordered = false;  // a packet of it was held back behind the next
};

// The RTP payload of a packet: after the CSRCs and the header extension, before the padding.
bool rtpPayload(const std::vector<uint8_t>& packet, const uint8_t*& payload, size_t& size) {
    constexpr size_t kFixedHeader = 12;
    // The packet must hold the fixed header and the CSRC list it announces.
    if (packet.size() < kFixedHeader || (packet[0] >> 6) != 2) return false;
    size_t offset = kFixedHeader + 4 * size_t(packet[0] & 0x0F);
    size_t end = packet.size();
    if (offset > end) return false;
    if (packet[0] & 0x10) {
        // The extension header must be there, and the words it announces.
        if (end - offset < 4) return false;
        offset += 4 + 4 * ((size_t(packet[offset + 2]) << 8) | packet[offset + 3]);
        if (offset > end) return false;
    }
    if (packet[0] & 0x20) {
        // The padding count must fit in what is left.
        if (packet.back() > end - offset) return false;
        end -= packet.back();
    }
    payload = packet.data() + offset;
    size = end - offset;
    return true;
}

// Rebuilds the units of one track from its packets, in the order they were sent.
class UnitCollector {
public:
    explicit UnitCollector(bool video) : video_(video) {}

    void add(const LossyRelay::RtpPacket& packet, size_t index) {
        const uint8_t* payload = nullptr;
        size_t size = 0;
        if (!rtpPayload(packet.bytes, payload, size) || size == 0) {
            malformed_ = true;
            return;
        }
        const Context context{index, packet.fate == Fate::Dropped, packet.fate == Fate::Reordered};
        if (video_) {
            addVideo(payload, size, context);
        } else {
            addAudio(payload, size, context);
        }
    }

    const std::vector<SentUnit>& units() const { return units_; }
    bool malformed() const { return malformed_; }

private:
    struct Context {
        size_t index;
        bool dropped;
        bool reordered;
    };

    void begin(const Context& context) {
        partial_ = SentUnit{};
        partial_.firstPacket = context.index;
        open_ = true;
    }
    void append(const uint8_t* data, size_t size, const Context& context) {
        partial_.bytes.insert(partial_.bytes.end(), data, data + size);
        partial_.dropped = partial_.dropped || context.dropped;
        partial_.reordered = partial_.reordered || context.reordered;
    }
    void finish() {
        units_.push_back(partial_);
        open_ = false;
    }
    void whole(const uint8_t* data, size_t size, const Context& context) {
        begin(context);
        append(data, size, context);
        finish();
    }

    void addVideo(const uint8_t* payload, size_t size, const Context& context) {
        const uint8_t type = payload[0] & 0x1F;
        if (type == kStapA) {
            for (size_t offset = 1; offset + 2 <= size;) {
                const size_t length = (size_t(payload[offset]) << 8) | payload[offset + 1];
                // Each aggregated unit must fit in the payload.
                if (length > size - offset - 2) {
                    malformed_ = true;
                    return;
                }
                whole(payload + offset + 2, length, context);
                offset += 2 + length;
            }
        } else if (type == kFuA) {
            if (size < 2) {
                malformed_ = true;
                return;
            }
            const bool start = payload[1] & 0x80, end = payload[1] & 0x40;
            if (start) {
                begin(context);
                const uint8_t header = uint8_t((payload[0] & 0xE0) | (payload[1] & 0x1F));
                append(&header, 1, context);
            } else if (!open_) {
                malformed_ = true;
                return;
            }
            append(payload + 2, size - 2, context);
            if (end) finish();
        } else {
            whole(payload, size, context);
        }
    }

    void addAudio(const uint8_t* payload, size_t size, const Context& context) {
        // The AU-header section must be there, as long as it says.
        if (size < 2) {
            malformed_ = true;
            return;
        }
        const size_t headerBits = (size_t(payload[0]) << 8) | payload[1];
        const size_t headerBytes = (headerBits + 7) / 8;
        if (size - 2 < headerBytes || headerBits % kAuHeaderBits != 0) {
            malformed_ = true;
            return;
        }
        const uint8_t* data = payload + 2 + headerBytes;
        size_t left = size - 2 - headerBytes;
        for (size_t header = 0; header < headerBits / kAuHeaderBits; ++header) {
            const size_t auSize =
                ((size_t(payload[2 + 2 * header]) << 8) | payload[3 + 2 * header]) >> kAuSizeShift;
            if (!open_) begin(context);
            const size_t take = std::min(auSize - std::min(auSize, partial_.bytes.size()), left);
            append(data, take, context);
            data += take;
            left -= take;
            // A fragment leaves the access unit open until its later packets fill it.
            if (partial_.bytes.size() >= auSize) finish();
        }
    }

    bool video_;
    bool open_ = false;
    bool malformed_ = false;
    SentUnit partial_;
    std::vector<SentUnit> units_;
};

std::vector<SentUnit> sentUnits(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                                bool& malformed) {
    UnitCollector collector(track == kVideoTrack);
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].track == track) collector.add(packets[i], i);
    }
    malformed = collector.malformed();
    return collector.units();
}

std::vector<Unit> sentBytes(const std::vector<SentUnit>& units) {
    std::vector<Unit> bytes;
    for (const SentUnit& unit : units) bytes.push_back(unit.bytes);
    return bytes;
}

// Matches each delivered frame with the earliest sent unit after the previous match that has the
// same bytes; answers, for each sent unit, the index of its frame. Fails when a frame is no source
// unit at all (corrupted or spliced) or none is left in order (duplicated or out of order).
testing::AssertionResult matchInOrder(const std::vector<SentUnit>& sent,
                                      const std::vector<ReceivedFrame>& delivered,
                                      std::vector<std::optional<size_t>>& match) {
    match.assign(sent.size(), std::nullopt);
    size_t next = 0;
    for (size_t frame = 0; frame < delivered.size(); ++frame) {
        size_t unit = next;
        while (unit < sent.size() && sent[unit].bytes != delivered[frame].bytes) ++unit;
        if (unit == sent.size()) {
            bool anywhere = false;
            for (const SentUnit& candidate : sent)
                anywhere = anywhere || candidate.bytes == delivered[frame].bytes;
            return testing::AssertionFailure()
                   << "delivered frame " << frame << " (" << delivered[frame].bytes.size() << " bytes) "
                   << (anywhere ? "repeats or precedes an earlier unit" : "is none of the source's units");
        }
        match[unit] = frame;
        next = unit + 1;
    }
    return testing::AssertionSuccess();
}

char fateLetter(Fate fate) {
    return fate == Fate::Dropped ? 'D' : fate == Fate::Reordered ? 'R' : '.';
}

// The units around unit: whether each arrived, and the fates of their packets (. passed, R reordered,
// D dropped), for failure messages.
std::string describeAround(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                           const std::vector<SentUnit>& sent, const std::vector<std::optional<size_t>>& match,
                           size_t unit) {
    std::string text;
    const size_t first = unit >= 3 ? unit - 3 : 0;
    for (size_t i = first; i < sent.size() && i <= unit + 3; ++i) {
        const size_t end = i + 1 < sent.size() ? sent[i + 1].firstPacket : packets.size();
        text += "\n  unit " + std::to_string(i) + (match[i] ? " arrived, " : " missing, ") + "packets ";
        for (size_t p = sent[i].firstPacket; p < end; ++p) {
            if (packets[p].track == track) text += fateLetter(packets[p].fate);
        }
    }
    return text;
}

// The first unit behind a gap that the server could not yet have given up when the publisher
// stopped: the first after the earliest drop that came less than the reordering threshold before the
// track's last packet. sent.size() when there is none.
size_t firstHeldAtEnd(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                      const std::vector<SentUnit>& sent) {
    std::optional<Clock::time_point> last;
    for (const LossyRelay::RtpPacket& packet : packets) {
        if (packet.track == track) last = packet.received;
    }
    for (size_t i = 0; last && i < packets.size(); ++i) {
        if (packets[i].track != track || packets[i].fate != Fate::Dropped) continue;
        if (*last - packets[i].received >= kReorderingThreshold) continue;
        size_t unit = 0;
        while (unit < sent.size() && sent[unit].firstPacket <= i) ++unit;
        return unit;
    }
    return sent.size();
}

// Every unit in [begin, end) whose packets all passed (some of them late) was delivered.
testing::AssertionResult intactUnitsArrived(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                                            const std::vector<SentUnit>& sent,
                                            const std::vector<std::optional<size_t>>& match, size_t begin,
                                            size_t end) {
    for (size_t i = begin; i < end; ++i) {
        if (sent[i].dropped || match[i]) continue;
        return testing::AssertionFailure()
               << "unit " << i << " of " << sent.size() << " (" << sent[i].bytes.size() << " bytes"
               << (sent[i].reordered ? ", reordered" : "") << ") lost no packet but never arrived"
               << describeAround(packets, track, sent, match, i);
    }
    return testing::AssertionSuccess();
}

// After each dropped packet that came early enough for the server to give its gap up before the
// end, the next unit that lost nothing arrives once the threshold has passed.
testing::AssertionResult resumesAfterDrops(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                                           const std::vector<SentUnit>& sent,
                                           const std::vector<std::optional<size_t>>& match,
                                           const std::vector<ReceivedFrame>& delivered, size_t heldAtEnd) {
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].track != track || packets[i].fate != Fate::Dropped) continue;
        size_t unit = 0;
        while (unit < sent.size() && (sent[unit].firstPacket <= i || sent[unit].dropped)) ++unit;
        if (unit >= heldAtEnd) break;
        if (!match[unit]) {
            return testing::AssertionFailure() << "unit " << unit << " after a drop never arrived"
                                               << describeAround(packets, track, sent, match, unit);
        }
        const auto delay = delivered[*match[unit]].arrival - packets[i].received;
        if (delay > kReorderingThreshold + kResumeMargin) {
            return testing::AssertionFailure()
                   << "after the drop of packet " << i << " delivery resumed only after "
                   << std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() << " ms";
        }
    }
    return testing::AssertionSuccess();
}

size_t countFate(const std::vector<LossyRelay::RtpPacket>& packets, Fate fate) {
    size_t count = 0;
    for (const LossyRelay::RtpPacket& packet : packets) count += packet.fate == fate ? 1 : 0;
    return count;
}

// The checks of one track: the relay's view of the units equals the (looped) source, then the
// delivery.
void expectLossyDelivery(const std::vector<LossyRelay::RtpPacket>& packets, int track,
                         const std::vector<Unit>& source, const std::vector<ReceivedFrame>& delivered) {
    bool malformed = false;
    const std::vector<SentUnit> sent = sentUnits(packets, track, malformed);
    ASSERT_FALSE(malformed) << "the publisher sent a packet the relay could not read";
    ASSERT_TRUE(sameUnits(looped(source, sent.size()), sentBytes(sent))) << "the publisher's units";
    const size_t lostPacket =
        size_t(std::count_if(sent.begin(), sent.end(), [](const SentUnit& unit) { return unit.dropped; }));
    const size_t reorderedOnly = size_t(std::count_if(
        sent.begin(), sent.end(), [](const SentUnit& unit) { return unit.reordered && !unit.dropped; }));
    SCOPED_TRACE(std::to_string(delivered.size()) + " of " + std::to_string(sent.size()) +
                 " units delivered, " + std::to_string(lostPacket) + " lost a packet, " +
                 std::to_string(reorderedOnly) + " only had one reordered");
    EXPECT_GT(reorderedOnly, 0u);
    std::vector<std::optional<size_t>> match;
    ASSERT_TRUE(matchInOrder(sent, delivered, match));
    const size_t heldAtEnd = firstHeldAtEnd(packets, track, sent);
    EXPECT_TRUE(intactUnitsArrived(packets, track, sent, match, 0, heldAtEnd));
    EXPECT_TRUE(resumesAfterDrops(packets, track, sent, match, delivered, heldAtEnd));
    // The publisher's TEARDOWN must not throw away what the server already holds.
    EXPECT_TRUE(intactUnitsArrived(packets, track, sent, match, heldAtEnd, sent.size()))
        << "units held behind a gap that was still open when the session ended";
}

TEST(EndToEndLossyRelayTest, DeliversWholeUnitsAndRecoversFromLoss) {
    const std::string publisherPath =
        ExternalProcess::findProgram(ExternalProcess::buildDirectory() + "/korvid-publish");
    if (publisherPath.empty()) FAIL() << "korvid-publish is not built beside the test binary";
    if (ExternalProcess::findProgram("ffmpeg").empty())
        FAIL() << "ffmpeg, which makes the test media, is not installed";
    const TestMedia* media = MediaFixture::media(VideoCodec::H264);
    ASSERT_NE(media, nullptr) << MediaFixture::failure();

    HostRecorder host;
    ASSERT_TRUE(host.start());
    LossyRelay relay(host.port(), {0.02, 0.02, 20240611});
    ASSERT_TRUE(relay.start()) << relay.failure();

    ExternalProcess publisher;
    // Ten seconds of the looped file, so that delivery can be seen to resume after drops.
    ASSERT_TRUE(publisher.start({publisherPath, "--quiet", "--transport", "udp", "--loop", "--duration", "10",
                                 "--video", media->videoStream, "--audio", media->audioStream,
                                 "rtsp://127.0.0.1:" + std::to_string(relay.rtspPort()) + "/live/lossy"}))
        << publisher.errors();
    ASSERT_TRUE(publisher.waitForExit(seconds(30))) << publisher.describe();
    EXPECT_TRUE(publisher.succeeded()) << publisher.describe();
    EXPECT_TRUE(host.waitForEnds(1, seconds(5)));
    host.stop();
    EXPECT_EQ(relay.failure(), "");

    const std::vector<LossyRelay::RtpPacket> packets = relay.packets();
    EXPECT_GT(countFate(packets, Fate::Dropped), 0u);
    EXPECT_GT(countFate(packets, Fate::Reordered), 0u);
    EXPECT_TRUE(oneSession(host, CODEC_H264, CODEC_MPEG4_GENERIC));

    std::vector<ReceivedFrame> video = host.frames(CODEC_H264);
    // The SDP's parameter sets come first; they are source units too, but were never packets.
    ASSERT_TRUE(startsWithParameterSets(*media, video));
    video.erase(video.begin(), video.begin() + long(announcedParameterSets(*media).size()));
    {
        SCOPED_TRACE("video");
        expectLossyDelivery(packets, kVideoTrack, media->videoUnits, video);
    }
    {
        SCOPED_TRACE("audio");
        expectLossyDelivery(packets, kAudioTrack, media->audioUnits, host.frames(CODEC_MPEG4_GENERIC));
    }
}

}  // namespace
}  // namespace korvid::test
