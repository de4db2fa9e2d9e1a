/*
 * Renders the moving test picture as 4:2:0 planes and hands it out in blocks. The result of render
 * depends only on the frame index, so frames can be drawn in any order. The slice writers take raw
 * samples through copyBlock and use blockDiffers to choose between coding and skipping a block.
 */
#include "PatternPicture.hh"

#include <cstring>

namespace publish {

namespace {

constexpr unsigned kChromaWidth = PatternPicture::kWidth / 2;
constexpr unsigned kChromaBlock = PatternPicture::kBlockSize / 2;

struct Colour {
    uint8_t y, cb, cr;
};

// 75 % colour bars in limited-range BT.601: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Colour kBars[] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                            {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr unsigned kBarCount = sizeof kBars / sizeof kBars[0];

constexpr Colour kBoxEdge = {235, 128, 128};
constexpr Colour kBoxInside = {16, 128, 128};
constexpr unsigned kBoxSize = 32;
constexpr unsigned kBoxEdgeWidth = 4;
// Two block rows in the middle, so that a frame changes only the blocks the box leaves and enters.
constexpr unsigned kBoxTop = 112;
// With 16-sample blocks, successive box positions span 40 columns, so at most three block columns
// by two rows change.
constexpr unsigned kBoxStep = 8;

// One chroma sample serves four luma samples and comes from the one at even x and y: (6, 2) sets
// chroma column 3 of row 1, (7, 2) sets luma only.
void paintSample(std::vector<uint8_t>& luma, std::vector<uint8_t>& cb, std::vector<uint8_t>& cr, unsigned x,
                 unsigned y, const Colour& colour) {
    luma[y * PatternPicture::kWidth + x] = colour.y;
    if (x % 2 == 0 && y % 2 == 0) {
        const unsigned chroma = (y / 2) * kChromaWidth + x / 2;
        cb[chroma] = colour.cb;
        cr[chroma] = colour.cr;
    }
}

}  // namespace

PatternPicture::PatternPicture()
    : luma_(kWidth * kHeight), cb_(kWidth * kHeight / 4), cr_(kWidth * kHeight / 4) {}

// The bars must come first: they overwrite every sample and so erase the box of the previous
// frame.
void PatternPicture::render(uint64_t frameIndex) {
    paintBars();
    paintBox(frameIndex);
}

void PatternPicture::paintBars() {
    for (unsigned y = 0; y < kHeight; ++y) {
        for (unsigned x = 0; x < kWidth; ++x)
            paintSample(luma_, cb_, cr_, x, y, kBars[x * kBarCount / kWidth]);
    }
}

// The box enters again at the left once it has left at the right.
void PatternPicture::paintBox(uint64_t frameIndex) {
    const unsigned left = unsigned(frameIndex * kBoxStep % kWidth);
    for (unsigned dy = 0; dy < kBoxSize; ++dy) {
        for (unsigned dx = 0; dx < kBoxSize; ++dx) {
            const bool edge = dx < kBoxEdgeWidth || dy < kBoxEdgeWidth || dx >= kBoxSize - kBoxEdgeWidth ||
                              dy >= kBoxSize - kBoxEdgeWidth;
            // Columns wrap one by one, so a box crossing the right edge continues at the left in
            // the same frame. Rows do not wrap; the picture needs at least 144.
            paintSample(luma_, cb_, cr_, (left + dx) % kWidth, kBoxTop + dy, edge ? kBoxEdge : kBoxInside);
        }
    }
}

// Writes kBlockSamples bytes, luma then Cb then Cr, each row by row, which is the order PCM blocks
// are coded in; out runs on across the planes.
void PatternPicture::copyBlock(unsigned column, unsigned row, uint8_t* out) const {
    const unsigned x = column * kBlockSize, y = row * kBlockSize;
    for (unsigned dy = 0; dy < kBlockSize; ++dy, out += kBlockSize)
        std::memcpy(out, &luma_[(y + dy) * kWidth + x], kBlockSize);
    for (const std::vector<uint8_t>* plane : {&cb_, &cr_}) {
        for (unsigned dy = 0; dy < kChromaBlock; ++dy, out += kChromaBlock)
            std::memcpy(out, &(*plane)[(y / 2 + dy) * kChromaWidth + x / 2], kChromaBlock);
    }
}

bool PatternPicture::blockDiffers(const PatternPicture& other, unsigned column, unsigned row) const {
    uint8_t mine[kBlockSamples], theirs[kBlockSamples];
    copyBlock(column, row, mine);
    other.copyBlock(column, row, theirs);
    return std::memcmp(mine, theirs, kBlockSamples) != 0;
}

}  // namespace publish
