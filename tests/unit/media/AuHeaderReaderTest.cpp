/*
 * Builds AU header sections bit by bit, wraps them in packet payloads and checks what
 * AuHeaderReader makes of them. A test calls begin with a ByteReader and a layout. On success the
 * ByteReader has moved on to the first access unit and next hands out the sizes, and on refusal it
 * has not moved. Payloads sit in heap blocks of their exact size, which must outlive the readers
 * made from them. Tables of rows cover sections, refusals and layouts, while separate tests cover
 * prefixes, the longest section and reuse of one reader.
 */
#include "media/AuHeaderReader.hh"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The second template parameter limits this to types with a name member, so it doesn't compete
// with the stream operators of other types. GoogleTest finds it through the row types' namespace
// and prints a failing row by its name instead of dumping its bytes.
template <typename Case, typename = decltype(Case::name)>
std::ostream& operator<<(std::ostream& os, const Case& row) {
    return os << row.name;
}

// Bit fields, most significant bit first.
class Bits {
public:
    // Appends the low count bits of value, highest first, and drops any bits above them: put(5, 7)
    // adds 0000101. A count of 32 still works, as the largest shift is 31. Returning the object
    // lets a header be written as one chain of fields.
    Bits& put(uint32_t value, unsigned count) {
        for (unsigned i = count; i > 0; --i) bits_.push_back((value >> (i - 1)) & 1u);
        return *this;
    }
    size_t count() const { return bits_.size(); }
    // Padded with zero bits to a whole byte.
    Bytes bytes() const {
        // Rounds up to whole bytes: 14 bits give 2 bytes, 16 also give 2, and no bits give an
        // empty vector.
        Bytes out((bits_.size() + 7) / 8, 0);
        // Bit 0 lands in the top bit of byte 0, and bit 9 in 0x40 of byte 1. Bits that are never
        // written stay zero from the initialisation above, which is what makes the padding.
        for (size_t i = 0; i < bits_.size(); ++i) out[i / 8] |= uint8_t(bits_[i] << (7 - i % 8));
        return out;
    }

private:
    std::vector<uint8_t> bits_;
};

// The AU-headers-length in bits, then the padded section, then the access units.
Bytes payloadOf(const Bits& section, const Bytes& accessUnits, size_t announcedBits) {
    // The announced length is a separate argument so that a test can state more bits than the
    // section holds. It is written big-endian in two bytes, so 0xFFFF is the largest length that
    // survives.
    Bytes payload = {uint8_t(announcedBits >> 8), uint8_t(announcedBits)};
    Bytes bytes = section.bytes();
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    payload.insert(payload.end(), accessUnits.begin(), accessUnits.end());
    return payload;
}
// Announces the true length, counted before padding: a 14-bit section is announced as 14 although
// it fills 16 bits.
Bytes payloadOf(const Bits& section, const Bytes& accessUnits) {
    return payloadOf(section, accessUnits, section.count());
}

// An exactly-sized heap copy, so that AddressSanitizer reports a read past the payload.
class ExactBytes {
public:
    // An empty input still allocates, as new uint8_t[0] yields a non-null pointer with no readable
    // byte behind it, so even a one-byte read from an empty payload is reported.
    explicit ExactBytes(const Bytes& bytes) : size_(bytes.size()), data_(new uint8_t[bytes.size()]) {
        std::copy(bytes.begin(), bytes.end(), data_.get());
    }
    const uint8_t* data() const { return data_.get(); }
    // The reader points into this object's buffer, so the ExactBytes has to stay alive for as long
    // as the reader or an AuHeaderReader begun from it is used.
    ByteReader reader() const { return ByteReader(data_.get(), size_); }

private:
    size_t size_;
    std::unique_ptr<uint8_t[]> data_;
};

// Drains the reader until next returns false, keeping the order of the headers. It takes over
// wherever the caller stopped, so headers already read are not in the result.
std::vector<uint32_t> readAll(AuHeaderReader& reader) {
    std::vector<uint32_t> sizes;
    uint32_t size = 0;
    while (reader.next(size)) sizes.push_back(size);
    return sizes;
}

// The fields are the widths in bits of the size, of the first header's index and of the later
// headers' index delta. Here each header takes 13 + 3 = 16 bits, and in kLbr 6 + 2 = 8.
const AuHeaderLayout kHbr{13, 3, 3};
const AuHeaderLayout kLbr{6, 2, 2};
const Bytes kAccessUnits = {0xD0, 0xD1, 0xD2};

struct SectionCase {
    const char* name;
    AuHeaderLayout layout;
    Bytes payload;
    std::vector<uint32_t> sizes;
    // Two length bytes plus the padded section: three 16-bit headers give 2 + 6 = 8.
    size_t firstAccessUnit;  // offset into the payload
};

// The number of sizes follows from the bit count. With widths 8, 4 and 0 the first header takes 12
// bits and the later ones 8, so 28 bits hold 1 + (28 - 12) / 8 = 3 headers, padded to 4 bytes.
// With kHbr, 20 bits hold one header and 4 spare bits, yet the access units start after all 3
// section bytes, at offset 5.
std::vector<SectionCase> sectionCases() {
    return {
        {"HbrOneAccessUnit", kHbr, payloadOf(Bits().put(100, 13).put(0, 3), kAccessUnits), {100}, 4},
        {"HbrThreeAccessUnits",
         kHbr,
         payloadOf(Bits().put(100, 13).put(0, 3).put(7, 13).put(0, 3).put(8191, 13).put(0, 3), kAccessUnits),
         {100, 7, 8191},
         8},
        {"HbrIndexBitsStayOutOfTheSizes",
         kHbr,
         payloadOf(Bits().put(1, 13).put(7, 3).put(2, 13).put(7, 3), kAccessUnits),
         {1, 2},
         6},
        {"LbrTwoAccessUnits",
         kLbr,
         payloadOf(Bits().put(10, 6).put(0, 2).put(63, 6).put(3, 2), kAccessUnits),
         {10, 63},
         4},
        {"LbrThreeAccessUnitsInThreeBytes",
         kLbr,
         payloadOf(Bits().put(1, 6).put(0, 2).put(2, 6).put(0, 2).put(3, 6).put(0, 2), kAccessUnits),
         {1, 2, 3},
         5},
        // Only the first header has an index; the later ones have none here.
        {"FirstIndexLongerThanTheDeltas",
         AuHeaderLayout{8, 4, 0},
         payloadOf(Bits().put(200, 8).put(0xF, 4).put(17, 8).put(33, 8), kAccessUnits),
         {200, 17, 33},
         6},
        {"SectionPaddedToAByte",
         AuHeaderLayout{7, 0, 0},
         payloadOf(Bits().put(127, 7).put(5, 7), kAccessUnits),
         {127, 5},
         4},
        {"LeftoverBitsAreNoHeader",
         kHbr,
         payloadOf(Bits().put(100, 13).put(0, 3).put(0xF, 4), kAccessUnits),
         {100},
         5},
        {"SectionShorterThanOneHeader", kHbr, payloadOf(Bits().put(0xAB, 8), kAccessUnits), {}, 3},
        {"EmptySection", kHbr, payloadOf(Bits(), kAccessUnits), {}, 2},
        {"ThirtyTwoBitSizes",
         AuHeaderLayout{32, 0, 0},
         payloadOf(Bits().put(0xFFFFFFFF, 32).put(0x80000001, 32), kAccessUnits),
         {0xFFFFFFFF, 0x80000001},
         10},
        // Comparing the sizes with what follows is for the depacketizer.
        {"SizesBeyondTheAccessUnitsAreStillRead",
         kHbr,
         payloadOf(Bits().put(1000, 13).put(0, 3).put(2000, 13).put(0, 3), kAccessUnits),
         {1000, 2000},
         6},
    };
}

class AuHeaderSection : public ::testing::TestWithParam<SectionCase> {};

TEST_P(AuHeaderSection, YieldsTheSizesAndLeavesThePayloadAtTheFirstAccessUnit) {
    const SectionCase& c = GetParam();
    ExactBytes bytes(c.payload);
    ByteReader payload = bytes.reader();
    AuHeaderReader reader;
    // Fatal on failure, because the counts and sizes below mean nothing for a section that was
    // refused.
    ASSERT_TRUE(reader.begin(payload, c.layout));
    EXPECT_EQ(payload.position(), bytes.data() + c.firstAccessUnit);
    EXPECT_EQ(reader.headerCount(), c.sizes.size());
    // Nothing has been read yet, so all headers are still left; after readAll the same count has
    // to be zero.
    EXPECT_EQ(reader.headersLeft(), c.sizes.size());
    EXPECT_EQ(readAll(reader), c.sizes);
    EXPECT_EQ(reader.headersLeft(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AuHeaderReader, AuHeaderSection, ::testing::ValuesIn(sectionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    Bytes payload;
};

// Each payload ends before its announced section does. Announcing 32 bits needs 4 bytes where one
// header supplies 2, and 0xFFFF bits need 8192 bytes where a single one follows.
std::vector<RefusedCase> refusedCases() {
    Bits oneHeader = Bits().put(100, 13).put(0, 3);
    return {
        {"Empty", {}},
        {"LengthCutShort", {0x00}},
        {"SectionPastThePayload", payloadOf(oneHeader, {}, 32)},
        // 17 bits take three bytes.
        {"PaddingPastThePayload", payloadOf(oneHeader, {}, 17)},
        {"LongestLengthWithoutASection", {0xFF, 0xFF, 0x00}},
    };
}

class RefusedAuHeaderSection : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedAuHeaderSection, LeavesThePayloadAlone) {
    ExactBytes bytes(GetParam().payload);
    ByteReader payload = bytes.reader();
    AuHeaderReader reader;
    EXPECT_FALSE(reader.begin(payload, kHbr));
    // The two length bytes may have been readable, but a refusal must not leave them consumed.
    EXPECT_EQ(payload.offset(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AuHeaderReader, RefusedAuHeaderSection, ::testing::ValuesIn(refusedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AuHeaderReader, EveryPrefixCutInsideTheSectionIsRefused) {
    const Bytes full =
        payloadOf(Bits().put(100, 13).put(1, 3).put(7, 13).put(2, 3).put(300, 13).put(3, 3), kAccessUnits);
    // Two length bytes and three 16-bit headers. The full payload has 11 bytes, so prefixes of 0
    // to 7 bytes are refused and those of 8 to 11 accepted, even with access units cut off.
    const size_t sectionEnd = 8;
    for (size_t size = 0; size <= full.size(); ++size) {
        // A fresh exact copy for each prefix puts the end of the heap block right at the cut.
        ExactBytes bytes(Bytes(full.begin(), full.begin() + size));
        ByteReader payload = bytes.reader();
        AuHeaderReader reader;
        bool begun = reader.begin(payload, kHbr);
        EXPECT_EQ(begun, size >= sectionEnd) << "prefix of " << size;
        if (!begun) {
            EXPECT_EQ(payload.offset(), 0u) << "prefix of " << size;
            continue;
        }
        EXPECT_EQ(payload.remaining(), size - sectionEnd) << "prefix of " << size;
        EXPECT_EQ(readAll(reader), (std::vector<uint32_t>{100, 7, 300})) << "prefix of " << size;
    }
}

TEST(AuHeaderReader, LongestSectionHoldsEveryHeaderItAnnounces) {
    Bits section;
    // 65535 / 16 = 4095 headers use 65520 bits. The sizes run from 0 to 4094 and so fit in 13
    // bits.
    const unsigned headers = 0xFFFF / 16;  // 15 bits left over
    for (unsigned i = 0; i < headers; ++i) section.put(i, 13).put(0, 3);
    // One bit short of a header and all ones, so a count rounded up would show as an extra size.
    section.put(0x7FFF, 15);
    ASSERT_EQ(section.count(), 0xFFFFu);
    ExactBytes bytes(payloadOf(section, kAccessUnits));
    ByteReader payload = bytes.reader();
    AuHeaderReader reader;
    ASSERT_TRUE(reader.begin(payload, kHbr));
    EXPECT_EQ(payload.remaining(), kAccessUnits.size());
    std::vector<uint32_t> sizes = readAll(reader);
    ASSERT_EQ(sizes.size(), headers);
    // Stops at the first mismatch instead of reporting thousands of them.
    for (unsigned i = 0; i < headers; ++i) ASSERT_EQ(sizes[i], i);
}

TEST(AuHeaderReader, EachPacketStartsOver) {
    ExactBytes first(payloadOf(Bits().put(100, 13).put(0, 3).put(7, 13).put(0, 3), kAccessUnits));
    ExactBytes second(payloadOf(Bits().put(42, 6).put(0, 2), kAccessUnits));
    AuHeaderReader reader;
    ByteReader payload = first.reader();
    ASSERT_TRUE(reader.begin(payload, kHbr));
    uint32_t size = 0;
    ASSERT_TRUE(reader.next(size));
    EXPECT_EQ(reader.headersLeft(), 1u);

    // A new packet with a new layout: the header left unread in the first is gone.
    payload = second.reader();
    // The second section has just 8 bits. Under the 16-bit headers of the first layout it would
    // hold none, so a count of 1 shows that the new layout is in use.
    ASSERT_TRUE(reader.begin(payload, kLbr));
    EXPECT_EQ(reader.headerCount(), 1u);
    EXPECT_EQ(readAll(reader), (std::vector<uint32_t>{42}));
}

struct LayoutCase {
    const char* name;
    AuHeaderLayout layout;
    bool supported;
};

// The limit of 32 bits applies to each field on its own: three fields of 32 pass although a header
// then exceeds 32 bits, while 33 in any one field fails.
const LayoutCase kLayouts[] = {
    {"Hbr", kHbr, true},
    {"Lbr", kLbr, true},
    {"WidestFields", {32, 32, 32}, true},
    {"SizeTooWide", {33, 0, 0}, false},
    {"IndexTooWide", {13, 33, 3}, false},
    {"IndexDeltaTooWide", {13, 3, 33}, false},
};

class AuHeaderLayoutSupport : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(AuHeaderLayoutSupport, NeedsEveryFieldWithinOneRead) {
    EXPECT_EQ(GetParam().layout.isSupported(), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(AuHeaderReader, AuHeaderLayoutSupport, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
