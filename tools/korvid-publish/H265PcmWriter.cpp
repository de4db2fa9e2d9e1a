#include "H265PcmWriter.hh"

namespace publish {

namespace {

// NAL unit types; the second header byte is layer 0, temporal id 0.
constexpr uint8_t kVpsType = 32;
constexpr uint8_t kSpsType = 33;
constexpr uint8_t kPpsType = 34;
constexpr uint8_t kIdrType = 19;   // IDR_W_RADL
constexpr uint8_t kTrailType = 1;  // TRAIL_R

constexpr uint32_t kSliceTypeP = 1;
constexpr uint32_t kSliceTypeI = 2;
constexpr unsigned kLog2MaxPocLsb = 8;
constexpr unsigned kLog2BlockSize = 4;  // coding tree block = minimum coding block = PCM block
constexpr int kSliceQp = 26;
// With one merge candidate no merge index is coded, and it is always zero motion here: the only
// neighbours with motion are skipped blocks, which have none.
constexpr uint32_t kFiveMinusMergeCandidates = 4;

// Context init values of I slices (init type 0) and of P slices (init type 1).
constexpr uint8_t kPartModeInitI = 184;
constexpr uint8_t kPartModeInitP = 154;
constexpr uint8_t kPredModeInitP = 149;
constexpr uint8_t kSkipInitP[3] = {197, 185, 201};

constexpr unsigned kIntra = 1;      // pred_mode_flag
constexpr unsigned kPart2Nx2N = 1;  // first bin of part_mode

std::vector<uint8_t> nalUnit(uint8_t type, const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal{uint8_t(type << 1), 1};
    appendEscaped(rbsp, nal);
    return nal;
}

void writeProfileTierLevel(BitWriter& bits) {
    bits.bits(0, 2);            // general_profile_space
    bits.flag(false);           // general_tier_flag: Main tier
    bits.bits(1, 5);            // general_profile_idc: Main
    bits.bits(0x60000000, 32);  // compatible with Main and Main 10
    bits.flag(true);            // general_progressive_source_flag
    bits.flag(false);           // general_interlaced_source_flag
    bits.flag(false);           // general_non_packed_constraint_flag
    bits.flag(true);            // general_frame_only_constraint_flag
    bits.bits(0, 32);           // reserved, 44 bits
    bits.bits(0, 12);
    bits.bits(90, 8);  // general_level_idc: level 3
}

void writeOrderingInfo(BitWriter& bits) {
    bits.flag(true);         // sub_layer_ordering_info_present_flag
    bits.unsignedGolomb(1);  // max_dec_pic_buffering_minus1: the picture and its reference
    bits.unsignedGolomb(0);  // max_num_reorder_pics
    bits.unsignedGolomb(0);  // max_latency_increase_plus1
}

void writePcmParameters(BitWriter& bits) {
    bits.flag(true);                          // pcm_enabled_flag
    bits.bits(7, 4);                          // pcm_sample_bit_depth_luma_minus1
    bits.bits(7, 4);                          // pcm_sample_bit_depth_chroma_minus1
    bits.unsignedGolomb(kLog2BlockSize - 3);  // log2_min_pcm_luma_coding_block_size_minus3
    bits.unsignedGolomb(0);                   // log2_diff_max_min_pcm_luma_coding_block_size
    bits.flag(true);                          // pcm_loop_filter_disabled_flag
}

// The one short-term reference picture set: the previous picture.
void writeReferencePictureSet(BitWriter& bits) {
    bits.unsignedGolomb(1);  // num_short_term_ref_pic_sets
    bits.unsignedGolomb(1);  // num_negative_pics
    bits.unsignedGolomb(0);  // num_positive_pics
    bits.unsignedGolomb(0);  // delta_poc_s0_minus1
    bits.flag(true);         // used_by_curr_pic_s0_flag
}

// slice_segment_address of every slice but the first, in as many bits as a block address needs.
void writeSliceAddress(BitWriter& bits, unsigned firstRow) {
    if (firstRow == 0) return;
    unsigned length = 0;
    while ((1u << length) < PatternPicture::kColumns * PatternPicture::kRows) ++length;
    bits.bits(firstRow * PatternPicture::kColumns, length);
}

// byte_alignment() after the slice segment header.
void alignSliceHeader(BitWriter& bits) {
    bits.bit(1);
    bits.alignWithZeros();
}

}  // namespace

std::vector<uint8_t> H265PcmWriter::videoParameterSet() {
    std::vector<uint8_t> rbsp;
    BitWriter bits(rbsp);
    bits.bits(0, 4);        // vps_video_parameter_set_id
    bits.flag(true);        // vps_base_layer_internal_flag
    bits.flag(true);        // vps_base_layer_available_flag
    bits.bits(0, 6);        // vps_max_layers_minus1
    bits.bits(0, 3);        // vps_max_sub_layers_minus1
    bits.flag(true);        // vps_temporal_id_nesting_flag
    bits.bits(0xFFFF, 16);  // vps_reserved_0xffff_16bits
    writeProfileTierLevel(bits);
    writeOrderingInfo(bits);
    bits.bits(0, 6);         // vps_max_layer_id
    bits.unsignedGolomb(0);  // vps_num_layer_sets_minus1
    bits.flag(false);        // vps_timing_info_present_flag
    bits.flag(false);        // vps_extension_flag
    bits.trailingBits();
    return nalUnit(kVpsType, rbsp);
}

std::vector<uint8_t> H265PcmWriter::sequenceParameterSet() {
    std::vector<uint8_t> rbsp;
    BitWriter bits(rbsp);
    bits.bits(0, 4);  // sps_video_parameter_set_id
    bits.bits(0, 3);  // sps_max_sub_layers_minus1
    bits.flag(true);  // sps_temporal_id_nesting_flag
    writeProfileTierLevel(bits);
    bits.unsignedGolomb(0);  // sps_seq_parameter_set_id
    bits.unsignedGolomb(1);  // chroma_format_idc: 4:2:0
    bits.unsignedGolomb(PatternPicture::kWidth);
    bits.unsignedGolomb(PatternPicture::kHeight);
    bits.flag(false);        // conformance_window_flag
    bits.unsignedGolomb(0);  // bit_depth_luma_minus8
    bits.unsignedGolomb(0);  // bit_depth_chroma_minus8
    bits.unsignedGolomb(kLog2MaxPocLsb - 4);
    writeOrderingInfo(bits);
    bits.unsignedGolomb(kLog2BlockSize - 3);  // log2_min_luma_coding_block_size_minus3
    bits.unsignedGolomb(0);                   // log2_diff_max_min_luma_coding_block_size: no split
    bits.unsignedGolomb(0);                   // log2_min_luma_transform_block_size_minus2
    bits.unsignedGolomb(kLog2BlockSize - 2);  // log2_diff_max_min_luma_transform_block_size
    bits.unsignedGolomb(0);                   // max_transform_hierarchy_depth_inter
    bits.unsignedGolomb(0);                   // max_transform_hierarchy_depth_intra
    bits.flag(false);                         // scaling_list_enabled_flag
    bits.flag(false);                         // amp_enabled_flag
    bits.flag(false);                         // sample_adaptive_offset_enabled_flag
    writePcmParameters(bits);
    writeReferencePictureSet(bits);
    bits.flag(false);  // long_term_ref_pics_present_flag
    bits.flag(false);  // sps_temporal_mvp_enabled_flag
    bits.flag(false);  // strong_intra_smoothing_enabled_flag
    bits.flag(false);  // vui_parameters_present_flag
    bits.flag(false);  // sps_extension_present_flag
    bits.trailingBits();
    return nalUnit(kSpsType, rbsp);
}

std::vector<uint8_t> H265PcmWriter::pictureParameterSet() {
    std::vector<uint8_t> rbsp;
    BitWriter bits(rbsp);
    bits.unsignedGolomb(0);            // pps_pic_parameter_set_id
    bits.unsignedGolomb(0);            // pps_seq_parameter_set_id
    bits.flag(false);                  // dependent_slice_segments_enabled_flag
    bits.flag(false);                  // output_flag_present_flag
    bits.bits(0, 3);                   // num_extra_slice_header_bits
    bits.flag(false);                  // sign_data_hiding_enabled_flag
    bits.flag(false);                  // cabac_init_present_flag
    bits.unsignedGolomb(0);            // num_ref_idx_l0_default_active_minus1
    bits.unsignedGolomb(0);            // num_ref_idx_l1_default_active_minus1
    bits.signedGolomb(kSliceQp - 26);  // init_qp_minus26
    bits.flag(false);                  // constrained_intra_pred_flag
    bits.flag(false);                  // transform_skip_enabled_flag
    bits.flag(false);                  // cu_qp_delta_enabled_flag
    bits.signedGolomb(0);              // pps_cb_qp_offset
    bits.signedGolomb(0);              // pps_cr_qp_offset
    bits.flag(false);                  // pps_slice_chroma_qp_offsets_present_flag
    bits.flag(false);                  // weighted_pred_flag
    bits.flag(false);                  // weighted_bipred_flag
    bits.flag(false);                  // transquant_bypass_enabled_flag
    bits.flag(false);                  // tiles_enabled_flag
    bits.flag(false);                  // entropy_coding_sync_enabled_flag
    bits.flag(false);                  // pps_loop_filter_across_slices_enabled_flag
    bits.flag(true);                   // deblocking_filter_control_present_flag
    bits.flag(false);                  // deblocking_filter_override_enabled_flag
    bits.flag(true);                   // pps_deblocking_filter_disabled_flag
    bits.flag(false);                  // pps_scaling_list_data_present_flag
    bits.flag(false);                  // lists_modification_present_flag
    bits.unsignedGolomb(0);            // log2_parallel_merge_level_minus2
    bits.flag(false);                  // slice_segment_header_extension_present_flag
    bits.flag(false);                  // pps_extension_present_flag
    bits.trailingBits();
    return nalUnit(kPpsType, rbsp);
}

void H265PcmWriter::writeIdrSlice(const PatternPicture& picture, unsigned firstRow,
                                  std::vector<uint8_t>& nal) {
    rbsp_.clear();
    BitWriter bits(rbsp_);
    bits.flag(firstRow == 0);  // first_slice_segment_in_pic_flag
    bits.flag(false);          // no_output_of_prior_pics_flag
    bits.unsignedGolomb(0);    // slice_pic_parameter_set_id
    writeSliceAddress(bits, firstRow);
    bits.unsignedGolomb(kSliceTypeI);
    bits.signedGolomb(0);  // slice_qp_delta
    alignSliceHeader(bits);
    writeSliceData(bits, picture, nullptr, firstRow);
    nal.assign({uint8_t(kIdrType << 1), 1});
    appendEscaped(rbsp_, nal);
}

void H265PcmWriter::writePredictedSlice(const PatternPicture& picture, const PatternPicture& previous,
                                        uint32_t framesSinceIdr, unsigned firstRow,
                                        std::vector<uint8_t>& nal) {
    rbsp_.clear();
    BitWriter bits(rbsp_);
    bits.flag(firstRow == 0);  // first_slice_segment_in_pic_flag
    bits.unsignedGolomb(0);    // slice_pic_parameter_set_id
    writeSliceAddress(bits, firstRow);
    bits.unsignedGolomb(kSliceTypeP);
    bits.bits(framesSinceIdr % (1u << kLog2MaxPocLsb), kLog2MaxPocLsb);
    bits.flag(true);   // short_term_ref_pic_set_sps_flag
    bits.flag(false);  // num_ref_idx_active_override_flag
    bits.unsignedGolomb(kFiveMinusMergeCandidates);
    bits.signedGolomb(0);  // slice_qp_delta
    alignSliceHeader(bits);
    writeSliceData(bits, picture, &previous, firstRow);
    nal.assign({uint8_t(kTrailType << 1), 1});
    appendEscaped(rbsp_, nal);
}

// Without a previous picture every block is PCM (an I slice); with one, a block that has not
// changed is skipped. end_of_slice_segment_flag follows every block; its final 1 is the stop bit.
void H265PcmWriter::writeSliceData(BitWriter& bits, const PatternPicture& picture,
                                   const PatternPicture* previous, unsigned firstRow) {
    const bool predicted = previous != nullptr;
    contexts_.partMode = CabacContext::initialised(predicted ? kPartModeInitP : kPartModeInitI, kSliceQp);
    contexts_.predMode = CabacContext::initialised(kPredModeInitP, kSliceQp);
    for (unsigned i = 0; i < 3; ++i) contexts_.skip[i] = CabacContext::initialised(kSkipInitP[i], kSliceQp);
    skipped_.assign(PatternPicture::kColumns * PatternPicture::kSliceRows, false);
    CabacWriter cabac(bits);
    cabac.start();
    for (unsigned row = 0; row < PatternPicture::kSliceRows; ++row) {
        for (unsigned column = 0; column < PatternPicture::kColumns; ++column) {
            const unsigned address = row * PatternPicture::kColumns + column;
            if (predicted) {
                const bool skip = !picture.blockDiffers(*previous, column, firstRow + row);
                // The context counts the skipped neighbours to the left and above in this slice.
                const unsigned context = (column > 0 && skipped_[address - 1]) +
                                         (row > 0 && skipped_[address - PatternPicture::kColumns]);
                cabac.encodeDecision(contexts_.skip[context], skip);
                skipped_[address] = skip;
                if (!skip) cabac.encodeDecision(contexts_.predMode, kIntra);
            }
            if (!skipped_[address]) writePcmBlock(bits, cabac, picture, column, firstRow + row);
            cabac.encodeTerminate(address + 1 == skipped_.size());
        }
    }
    bits.alignWithZeros();
}

void H265PcmWriter::writePcmBlock(BitWriter& bits, CabacWriter& cabac, const PatternPicture& picture,
                                  unsigned column, unsigned row) {
    cabac.encodeDecision(contexts_.partMode, kPart2Nx2N);
    cabac.encodeTerminate(1);  // pcm_flag
    bits.alignWithZeros();     // pcm_alignment_zero_bit
    uint8_t samples[PatternPicture::kBlockSamples];
    picture.copyBlock(column, row, samples);
    bits.bytes(samples, sizeof samples);
    cabac.start();
}

}  // namespace publish
