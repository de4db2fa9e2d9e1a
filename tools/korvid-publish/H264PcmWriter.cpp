/*
 * Writes H.264 NAL units whose macroblocks carry raw samples, so that no transform or prediction
 * of the samples is needed. The two parameter sets fix the choices that the slice headers rely on,
 * such as the width of frame_num and the deblocking control, and have to reach a decoder before
 * the slices. Each slice call codes kSliceRows macroblock rows from firstRow on, so a picture
 * takes one call per group of rows. Predicted slices send the changed macroblocks and skip the
 * others, which a decoder copies from the picture before.
 */
#include "H264PcmWriter.hh"

#include "BitWriter.hh"

namespace publish {

namespace {

constexpr uint8_t kSpsHeader = 0x67;       // nal_ref_idc 3, type 7
constexpr uint8_t kPpsHeader = 0x68;       // nal_ref_idc 3, type 8
constexpr uint8_t kIdrSliceHeader = 0x65;  // nal_ref_idc 3, type 5
constexpr uint8_t kPSliceHeader = 0x41;    // nal_ref_idc 2, type 1
// Shared by the sequence parameter set and every slice header, which must agree on it or all
// fields after frame_num are misread. Five bits count from 0 to 31.
constexpr unsigned kLog2MaxFrameNum = 5;
// The values 5 and 7 make a promise for the whole picture, so IDR and predicted slices must not be
// mixed in one.
constexpr uint32_t kSliceTypeP = 5;  // all slices of the picture are P
constexpr uint32_t kSliceTypeI = 7;  // all slices of the picture are I
constexpr uint32_t kMbTypeIPcmInI = 25;
constexpr uint32_t kMbTypeIPcmInP = 5 + kMbTypeIPcmInI;  // intra types follow the five P types
constexpr uint32_t kDeblockingOff = 1;

// The header byte goes in ahead of the escaping, and it is not zero, so it cannot form part of a
// start code with the payload. The result has no start code or length in front.
std::vector<uint8_t> nalUnit(uint8_t header, const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal{header};
    appendEscaped(rbsp, nal);
    return nal;
}

void writePcmMacroblock(BitWriter& bits, const PatternPicture& picture, unsigned column, unsigned row,
                        uint32_t mbType) {
    bits.unsignedGolomb(mbType);
    // Raw samples must begin on a byte boundary, which bytes() relies on too. After a previous
    // macroblock, type 25 takes nine bits, 000011010, and seven zeros complete the second byte.
    bits.alignWithZeros();  // pcm_alignment_zero_bit
    uint8_t samples[PatternPicture::kBlockSamples];
    picture.copyBlock(column, row, samples);
    bits.bytes(samples, sizeof samples);
}

// The header fields up to the reference list handling, which differ between IDR and P slices.
void writeSliceStart(BitWriter& bits, uint32_t sliceType, uint32_t frameNum, unsigned firstRow) {
    // Macroblocks are numbered row by row, so a slice that starts at row 2 has the address of two
    // full rows.
    bits.unsignedGolomb(firstRow * PatternPicture::kColumns);  // first_mb_in_slice
    bits.unsignedGolomb(sliceType);
    bits.unsignedGolomb(0);  // pic_parameter_set_id
    bits.bits(frameNum % (1u << kLog2MaxFrameNum), kLog2MaxFrameNum);
}

void writeSliceEnd(BitWriter& bits) {
    bits.signedGolomb(0);  // slice_qp_delta
    // Present because the picture parameter set announces deblocking control. With the filter off,
    // decoded samples equal those sent, so comparing source pictures is enough to decide what may
    // be skipped.
    bits.unsignedGolomb(kDeblockingOff);
}

}  // namespace

std::vector<uint8_t> H264PcmWriter::sequenceParameterSet() {
    std::vector<uint8_t> rbsp;
    BitWriter bits(rbsp);
    bits.bits(66, 8);        // profile_idc: Baseline
    bits.bits(0xC0, 8);      // constraint_set0 and 1: Constrained Baseline
    bits.bits(30, 8);        // level_idc 3.0
    bits.unsignedGolomb(0);  // seq_parameter_set_id
    // Stored less 4, the smallest width allowed, so 5 is written as 1.
    bits.unsignedGolomb(kLog2MaxFrameNum - 4);
    // With this type the slice headers carry no picture order field, which is why none follows
    // frame_num.
    bits.unsignedGolomb(2);  // pic_order_cnt_type: output order is decoding order
    // One reference frame is enough, as a predicted slice refers to the picture just before it.
    bits.unsignedGolomb(1);  // max_num_ref_frames
    bits.flag(false);        // gaps_in_frame_num_value_allowed_flag
    bits.unsignedGolomb(PatternPicture::kColumns - 1);
    bits.unsignedGolomb(PatternPicture::kRows - 1);
    // Frames only, so the height above counts plain macroblock rows.
    bits.flag(true);   // frame_mbs_only_flag
    bits.flag(true);   // direct_8x8_inference_flag
    bits.flag(false);  // frame_cropping_flag
    bits.flag(false);  // vui_parameters_present_flag
    bits.trailingBits();
    return nalUnit(kSpsHeader, rbsp);
}

std::vector<uint8_t> H264PcmWriter::pictureParameterSet() {
    std::vector<uint8_t> rbsp;
    BitWriter bits(rbsp);
    bits.unsignedGolomb(0);  // pic_parameter_set_id
    bits.unsignedGolomb(0);  // seq_parameter_set_id
    // The skip runs of predicted slices belong to CAVLC; CABAC would need a flag for each
    // macroblock instead.
    bits.flag(false);        // entropy_coding_mode_flag: CAVLC
    bits.flag(false);        // bottom_field_pic_order_in_frame_present_flag
    bits.unsignedGolomb(0);  // num_slice_groups_minus1
    bits.unsignedGolomb(0);  // num_ref_idx_l0_default_active_minus1
    bits.unsignedGolomb(0);  // num_ref_idx_l1_default_active_minus1
    bits.flag(false);        // weighted_pred_flag
    bits.bits(0, 2);         // weighted_bipred_idc
    bits.signedGolomb(0);    // pic_init_qp_minus26
    bits.signedGolomb(0);    // pic_init_qs_minus26
    bits.signedGolomb(0);    // chroma_qp_index_offset
    bits.flag(true);         // deblocking_filter_control_present_flag: slices turn it off
    bits.flag(false);        // constrained_intra_pred_flag
    bits.flag(false);        // redundant_pic_cnt_present_flag
    bits.trailingBits();
    return nalUnit(kPpsHeader, rbsp);
}

// Replaces the contents of nal with one slice of an IDR picture. All slices of the picture need
// the same idrNumber, and the next IDR picture a different one, so that a decoder can tell them
// apart.
void H264PcmWriter::writeIdrSlice(const PatternPicture& picture, uint32_t idrNumber, unsigned firstRow,
                                  std::vector<uint8_t>& nal) {
    rbsp_.clear();
    BitWriter bits(rbsp_);
    writeSliceStart(bits, kSliceTypeI, 0, firstRow);
    // The field ends at 65535, so number 65536 wraps to 0.
    bits.unsignedGolomb(idrNumber % 65536);  // idr_pic_id
    bits.flag(false);                        // no_output_of_prior_pics_flag
    bits.flag(false);                        // long_term_reference_flag
    writeSliceEnd(bits);
    for (unsigned row = firstRow; row < firstRow + PatternPicture::kSliceRows; ++row) {
        for (unsigned column = 0; column < PatternPicture::kColumns; ++column)
            writePcmMacroblock(bits, picture, column, row, kMbTypeIPcmInI);
    }
    bits.trailingBits();
    nal.assign(1, kIdrSliceHeader);
    appendEscaped(rbsp_, nal);
}

// Replaces nal with one slice of a predicted picture. previous must be the picture sent just
// before, since that is what a decoder copies for skipped macroblocks. framesSinceIdr is 1 for the
// first picture after the IDR and rises by one per picture, because gaps in frame_num are ruled
// out; 33 is written as 1.
void H264PcmWriter::writePredictedSlice(const PatternPicture& picture, const PatternPicture& previous,
                                        uint32_t framesSinceIdr, unsigned firstRow,
                                        std::vector<uint8_t>& nal) {
    rbsp_.clear();
    BitWriter bits(rbsp_);
    writeSliceStart(bits, kSliceTypeP, framesSinceIdr, firstRow);
    bits.flag(false);  // num_ref_idx_active_override_flag
    bits.flag(false);  // ref_pic_list_modification_flag_l0
    bits.flag(false);  // adaptive_ref_pic_marking_mode_flag: sliding window
    writeSliceEnd(bits);
    uint32_t skipped = 0;
    for (unsigned row = firstRow; row < firstRow + PatternPicture::kSliceRows; ++row) {
        for (unsigned column = 0; column < PatternPicture::kColumns; ++column) {
            // No motion vector is ever coded, so the predicted one is zero and a skipped
            // macroblock copies the same position.
            if (!picture.blockDiffers(previous, column, row)) {
                ++skipped;
                continue;
            }
            // Written before every coded macroblock, even as 0: three unchanged ones followed by
            // two changed ones give a run of 3, a macroblock, a run of 0, a macroblock. Runs go on
            // across rows.
            bits.unsignedGolomb(skipped);  // mb_skip_run
            skipped = 0;
            writePcmMacroblock(bits, picture, column, row, kMbTypeIPcmInP);
        }
    }
    // Unchanged macroblocks at the end still need their run; a slice without changes is a single
    // run. After a coded last macroblock nothing may follow but the trailing bits.
    if (skipped > 0) bits.unsignedGolomb(skipped);
    bits.trailingBits();
    nal.assign(1, kPSliceHeader);
    appendEscaped(rbsp_, nal);
}

}  // namespace publish
