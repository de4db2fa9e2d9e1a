/*
 * Turns bins into bits by narrowing an interval, held as its lower end low_ and its width range_.
 * Each bin takes a part of the interval, and renormalise() then doubles it until the width is at
 * least 256 again, passing settled bits to putBit(), which writes them to the shared BitWriter.
 * Bits that a later carry could still change are only counted in outstanding_. A codeword runs
 * from start() to encodeTerminate(1), and start() must come before any further bin.
 */
#include "CabacWriter.hh"

#include <algorithm>

namespace publish {

namespace {

// The range of the least probable symbol by state and by the two bits of the range below its top.
constexpr uint8_t kRangeLps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    {95, 116, 137, 158},  {90, 110, 130, 150},  {85, 104, 123, 142},  {81, 99, 117, 135},
    {77, 94, 111, 128},   {73, 89, 105, 122},   {69, 85, 100, 116},   {66, 80, 95, 110},
    {62, 76, 90, 104},    {59, 72, 86, 99},     {56, 69, 81, 94},     {53, 65, 77, 89},
    {51, 62, 73, 85},     {48, 59, 69, 80},     {46, 56, 66, 76},     {43, 53, 63, 72},
    {41, 50, 59, 69},     {39, 48, 56, 65},     {37, 45, 54, 62},     {35, 43, 51, 59},
    {33, 41, 48, 56},     {32, 39, 46, 53},     {30, 37, 43, 50},     {29, 35, 41, 48},
    {27, 33, 39, 45},     {26, 31, 37, 43},     {24, 30, 35, 41},     {23, 28, 33, 39},
    {22, 27, 32, 37},     {21, 26, 30, 35},     {20, 24, 29, 33},     {19, 23, 27, 31},
    {18, 22, 26, 30},     {17, 21, 25, 28},     {16, 20, 23, 27},     {15, 19, 22, 25},
    {14, 18, 21, 24},     {14, 17, 20, 23},     {13, 16, 19, 22},     {12, 15, 18, 21},
    {12, 14, 17, 20},     {11, 14, 16, 19},     {11, 13, 15, 18},     {10, 12, 15, 17},
    {10, 12, 14, 16},     {9, 11, 13, 15},      {9, 11, 12, 14},      {8, 10, 12, 14},
    {8, 9, 11, 13},       {7, 9, 11, 12},       {7, 9, 10, 12},       {7, 8, 10, 11},
    {6, 8, 9, 11},        {6, 7, 9, 10},        {6, 7, 8, 9},         {2, 2, 2, 2}};

// The state after a least probable symbol; after a most probable one the state rises by one to 62.
constexpr uint8_t kNextStateLps[64] = {0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12,
                                       13, 13, 15, 15, 16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24,
                                       24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33,
                                       33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// State 63 is outside the adaptation: its table row is a fixed 2 and it leads back to itself.
// Contexts start at 0 to 62 and stop rising here, so they do not reach it.
constexpr uint8_t kLastAdaptiveState = 62;

}  // namespace

CabacContext CabacContext::initialised(uint8_t initValue, int sliceQp) {
    // An init value of 154 gives slope 9 * 5 - 45 = 0 and offset 80 - 16 = 64, so at every QP the
    // result is state 0 with most probable bin 1.
    const int slope = (initValue >> 4) * 5 - 45;
    const int offset = ((initValue & 15) << 3) - 16;
    const int state = std::clamp(((slope * std::clamp(sliceQp, 0, 51)) >> 4) + offset, 1, 126);
    CabacContext context;
    // The clamped 1 to 126 is folded around its middle: 63 and 64 both become state 0, the least
    // certain, with opposite bins, while 1 and 126 both become state 62.
    context.mostProbable = state <= 63 ? 0 : 1;
    context.state = uint8_t(context.mostProbable ? state - 64 : 63 - state);
    return context;
}

void CabacWriter::start() {
    low_ = 0;
    range_ = 510;
    outstanding_ = 0;
    firstBit_ = true;
}

void CabacWriter::encodeDecision(CabacContext& context, unsigned bin) {
    // Between bins range_ lies in 256 to 510, so the two bits below its top bit pick one of four
    // columns.
    const uint32_t lps = kRangeLps[context.state][(range_ >> 6) & 3];
    range_ -= lps;
    // The least probable bin takes the upper part. From low 0, range 510 and state 0 its width is
    // 240, so low_ becomes 270 and range_ 240, which one doubling restores to 480.
    if (bin != context.mostProbable) {
        low_ += range_;
        range_ = lps;
        // Tested before the state changes: at state 0 the two bins are about equally likely, so a
        // miss swaps them.
        if (context.state == 0) context.mostProbable = uint8_t(1 - context.mostProbable);
        context.state = kNextStateLps[context.state];
    } else if (context.state < kLastAdaptiveState) {
        ++context.state;
    }
    renormalise();
}

void CabacWriter::encodeTerminate(unsigned bin) {
    // A terminating bin uses no context; the value 1 gets a fixed width of 2 at the top.
    range_ -= 2;
    if (bin != 0) {
        low_ += range_;
        flush();
    } else {
        renormalise();
    }
}

void CabacWriter::renormalise() {
    while (range_ < 256) {
        if (low_ < 256) {
            putBit(0);
        } else if (low_ >= 512) {
            low_ -= 512;
            putBit(1);
        } else {
            // The interval straddles 512, so the next bit is not known yet. It is counted and the
            // middle half is stretched instead.
            low_ -= 256;
            ++outstanding_;
        }
        range_ <<= 1;
        low_ <<= 1;
    }
}

// The low register is one bit wider than the decoder's offset register; that leading bit is not sent.
void CabacWriter::putBit(unsigned bit) {
    if (firstBit_) {
        firstBit_ = false;
    } else {
        bits_.bit(bit);
    }
    // The postponed bits are the inverse of the one that settles them: with two outstanding, a 1
    // is written as 100 and a 0 as 011.
    for (; outstanding_ > 0; --outstanding_) bits_.bit(1 - bit);
}

void CabacWriter::flush() {
    // Width 2 forces seven doublings, which push out the settled bits; the top three bits of low_
    // then follow, the last one forced to 1. No byte alignment happens here.
    range_ = 2;
    renormalise();
    putBit((low_ >> 9) & 1);
    bits_.bits(((low_ >> 7) & 3) | 1, 2);
}

}  // namespace publish
