/*
 * Runs hand-built H.265 RTP payloads through H265VideoRTPSource and compares the frames with the
 * original NAL units. Table rows cover single units, aggregation, fragments, losses and malformed
 * payloads, with and without decoding order fields. Whether those fields are present is not marked
 * in the payload, so each row also says how its source is to be created.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "RTPTestSupport.hh"
#include "media/H265VideoRTPSource.hh"

namespace {

using rtptest::Bytes;
using rtptest::concat;
using rtptest::filler;
using rtptest::rtpPacket;

// Two-byte headers: F(1) Type(6) LayerId(6) TID(3), TID 1.
const Bytes kVps = {0x40, 0x01, 0x0C, 0x01};    // type 32
// The type sits above the lowest bit of the first byte: 0x42 >> 1 = 33. The second byte holds the
// last bits of LayerId, here 0, and TID.
const Bytes kSps = {0x42, 0x01, 0x01, 0x60};    // type 33
const Bytes kPps = {0x44, 0x01, 0xC1, 0x72};    // type 34
const Bytes kIdr = {0x26, 0x01, 0xAF, 0x06};    // type 19
const Bytes kTrail = {0x02, 0x01, 0xD0, 0x10};  // type 1

const Bytes kApHeader = {0x60, 0x01};  // type 48
const Bytes kDon = {0x00, 0x05};       // DONL

Bytes sized(const Bytes& unit) {
    return concat({{uint8_t(unit.size() >> 8), uint8_t(unit.size())}, unit});
}

// Payload header of type 49 with the unit's F/LayerId/TID, then the FU header S/E/type.
Bytes fuHeaders(const Bytes& unit, bool start, bool end) {
    // For kIdr as a start fragment: 49 << 1 gives 0x62, the second byte 0x01 is copied, and the FU
    // header is 0x80 | 19 = 0x93. The mask 0x81 keeps F and the top bit of LayerId, which share
    // the byte with the type.
    return {uint8_t((unit[0] & 0x81) | (49 << 1)), unit[1],
            uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | ((unit[0] >> 1) & 0x3F))};
}

// A first fragment starts at 2, since the unit's two header bytes are rebuilt from the payload and
// FU headers. The donl bytes go in only with start set; for other fragments they are ignored.
Bytes fu(const Bytes& unit, size_t from, size_t to, bool start, bool end, const Bytes& donl = {}) {
    return concat(
        {fuHeaders(unit, start, end), start ? donl : Bytes{}, Bytes(unit.begin() + from, unit.begin() + to)});
}

struct Case {
    std::string name;
    // Passed to the source, and has to match the payloads: a mismatch would make it take order
    // numbers for unit data or the reverse.
    bool donFields;
    std::vector<Bytes> payloads;
    std::vector<Bytes> frames;
    // Indices into payloads, whose sequence numbers stay used up.
    std::vector<size_t> skipped = {};  // payloads never sent
};

std::vector<Case> cases() {
    // 2502 bytes with the header, the end of the last fragments. In the row for a missing DONL,
    // three bytes can't hold the two-byte header and a two-byte DONL, so that packet gives
    // nothing. The next one has a single byte after its DONL, which is enough for a frame.
    Bytes big = concat({{0x26, 0x01}, filler(2500)});
    return {
        {"SingleUnitsPassThrough", false, {kVps, kTrail}, {kVps, kTrail}},
        {"SingleUnitWithDonl", true, {concat({{0x02, 0x01}, kDon, {0xD0, 0x10}})}, {kTrail}},
        {"AggregationYieldsEachUnit",
         false,
         {concat({kApHeader, sized(kVps), sized(kSps), sized(kPps)})},
         {kVps, kSps, kPps}},
        {"AggregationWithDonlAndDond",
         true,
         // DONL before the first unit, DOND (1 byte) before each later one.
         {concat({kApHeader, kDon, sized(kVps), {0x00}, sized(kSps), {0x00}, sized(kIdr)})},
         {kVps, kSps, kIdr}},
        {"FragmentsJoinWithTheHeaderRestored",
         false,
         {fu(big, 2, 1000, true, false), fu(big, 1000, 2000, false, false), fu(big, 2000, 2502, false, true)},
         {big}},
        {"FragmentsWithDonlInTheFirstOnly",
         true,
         {fu(big, 2, 1000, true, false, kDon), fu(big, 1000, 2502, false, true)},
         {big}},
        {"FragmentLostMiddleDropsTheUnit",
         false,
         {fu(big, 2, 1000, true, false), fu(big, 1000, 2000, false, false), fu(big, 2000, 2502, false, true),
          kTrail},
         {kTrail},
         {1}},
        {"FragmentLostStartDropsTheRest",
         false,
         {fu(big, 2, 1000, true, false), fu(big, 1000, 2502, false, true), kTrail},
         {kTrail},
         {0}},
        {"FragmentLostEndDropsTheUnit",
         false,
         {fu(big, 2, 1000, true, false), fu(big, 1000, 2502, false, true), kIdr},
         {kIdr},
         {1}},
        {"AggregationUnitPastThePayloadDropsTheRest",
         false,
         {concat({kApHeader, sized(kVps), {0x00, 0x30}, kSps}), kTrail},
         {kVps, kTrail}},
        {"PaciAndReservedTypesAreDropped",
         false,
         {Bytes{0x64, 0x01, 0x00, 0x00}, Bytes{0x7E, 0x01, 0x00}, kTrail},
         {kTrail}},
        {"TooShortForAPayloadHeaderIsDropped", false, {Bytes{0x02}, kTrail}, {kTrail}},
        {"MissingDonlIsDropped",
         true,
         {Bytes{0x02, 0x01, 0x00}, concat({{0x02, 0x01}, kDon, {0xD0}})},
         {{0x02, 0x01, 0xD0}}},
    };
}

class H265VideoRTPSourceTest : public ::testing::TestWithParam<Case> {
protected:
    rtptest::MediaEnvironment environment_;
};

TEST_P(H265VideoRTPSourceTest, Depacketizes) {
    const Case& c = GetParam();
    std::unique_ptr<H265VideoRTPSource, rtptest::MediumCloser> source(
        H265VideoRTPSource::createNew(environment_.env(), nullptr, 97, c.donFields));
    // No waiting for late packets: a gap counts as a loss at once, and the rows test what follows
    // it.
    source->setPacketReorderingThresholdTime(0);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        // Skipping 1 out of four sends sequence numbers 7, 9 and 10.
        if (std::find(c.skipped.begin(), c.skipped.end(), i) == c.skipped.end()) {
            // The marker bit is off throughout, so the end of a fragmented unit has to come from
            // the E bit. The payload type 97 is the one the source was created with.
            packets.push_back(rtpPacket({uint16_t(7 + i), 1234, false, 97}, c.payloads[i]));
        }
    }
    EXPECT_EQ(rtptest::bytesOf(rtptest::depacketize(environment_.env(), *source, packets)), c.frames);
}

INSTANTIATE_TEST_SUITE_P(PacketKinds, H265VideoRTPSourceTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
