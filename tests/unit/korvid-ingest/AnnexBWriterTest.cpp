/*
 * Feeds three NAL units and one empty unit through a single AnnexBWriter into a temporary file,
 * then compares the whole file byte by byte, so a missing, doubled or three-byte start code fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../../../tools/korvid-ingest/AnnexBWriter.hh"
#include "ScratchFile.hh"

namespace {

using Bytes = std::vector<uint8_t>;
using ingesttest::ScratchFile;

TEST(AnnexBWriter, PutsAStartCodeBeforeEveryNalUnit) {
    ScratchFile file;
    AnnexBWriter writer(file.get());
    const Bytes sps = {0x67, 0x42, 0xC0, 0x1E};
    const Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
    // The payload ends in 0, 0, 3, which must reach the file unchanged.
    const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x00, 0x03};
    EXPECT_TRUE(writer.write(sps.data(), sps.size()));
    EXPECT_TRUE(writer.write(pps.data(), pps.size()));
    EXPECT_TRUE(writer.write(nullptr, 0));  // nothing to announce
    EXPECT_TRUE(writer.write(idr.data(), idr.size()));
    const Bytes expected = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E,  //
                            0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,  //
                            0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x00, 0x03};
    EXPECT_EQ(file.contents(), expected);
}

}  // namespace
