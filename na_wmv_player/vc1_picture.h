// VC-1 picture decoding: the state of one VC-1 stream (per-macroblock lists of the current picture,
// reference pictures, motion-vector history, rounding control) and the macroblock layer of one
// progressive picture of any type, with the per-macroblock quantiser and the reference bookkeeping.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "na_wmv_player/api.h"
#include "na_wmv_player/decoder.h"
#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "na_wmv_player/vc1_sequence.h"
#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

using decoder::MotionVector;

// The AC coding sets of intra luma and chroma blocks chosen by TRANSACFRM2, TRANSACFRM and PQINDEX.
uint8_t intra_luma_set(const PictureHeader& h);
uint8_t intra_chroma_set(const PictureHeader& h);
// The block layer's view of a picture header.
BlockPictureFields block_fields(const PictureHeader& h);

class DecoderContext {
public:
    // Builds the tables (shared) and the per-macroblock lists for a picture of this size. Callers
    // check the size against their limits first.
    DecoderContext(uint32_t width, uint32_t height);

    // Decodes one picture (its bytes, the header parsed from them) into `frame` and updates the
    // reference pictures; the decoded picture. `frame` keeps its content between calls until the
    // stream has two anchors (pictures decoded without references read it); from then on an anchor
    // trades buffers with the reference slot it takes, so the picture returned is that slot and
    // `frame` is left with the dropped reference's samples.
    DecodeResult<const YuvFrame*> decode_vc1_picture(std::span<const uint8_t> data, const PictureHeader& header,
                                                     const SequenceHeader& sequence, YuvFrame& frame);

    // Clears the per-picture state.
    void reset_picture_state();

    // The macroblock quantiser: positive the picture's, negative one chosen for the macroblock.
    static DecodeResult<int32_t> decode_mquant(vlc::BitReader& r, const VopDquant& dq, uint8_t pquant, uint32_t col,
                                               uint32_t row, uint32_t mb_width, uint32_t mb_height);

    uint32_t width = 0, height = 0;
    uint32_t mb_width = 0, mb_height = 0;

    // The block layer with its per-picture lists (DC levels, intra flags, quantisers, AC levels).
    BlockState blocks;

    // Per-macroblock state of the current picture.
    std::vector<uint8_t> coded_block;                       // 4 per macroblock, row stride 2 * mb_width
    std::vector<int32_t> overlap_blocks;                    // 6 blocks of 64 samples per macroblock
    std::vector<std::array<uint8_t, 6>> block_coded;
    std::vector<std::array<uint8_t, 6>> block_transform;
    std::vector<uint8_t> mb_overlap;
    // The vector each macroblock leaves for direct mode in later B pictures (1MV: its vector; 4MV:
    // the chroma source vector of its inter blocks; intra: zero).
    std::vector<MotionVector> mb_mv;
    std::vector<std::array<MotionVector, 4>> block_mv;
    std::vector<MotionVector> chroma_mv;

    // Reference pictures and values carried from picture to picture: the older and the newer anchor.
    std::optional<YuvFrame> past_frame, future_frame;
    // The reference of P and skipped pictures: the newer anchor.
    const std::optional<YuvFrame>& last_frame() const { return future_frame; }
    std::optional<std::vector<MotionVector>> anchor_mvs, prev_anchor_mvs;
    uint8_t rounding = 0;
    std::optional<std::pair<uint8_t, uint8_t>> last_intensity;

private:
    VoidDecodeResult decode_intra_picture(vlc::BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                          YuvFrame& frame);
    // The P and B macroblock layers with their set-up and post-passes (vc1_mb.cpp).
    VoidDecodeResult decode_p_picture(vlc::BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                      YuvFrame& frame);
    VoidDecodeResult decode_b_picture(vlc::BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                      YuvFrame& frame);
    void p_post_pass(const PictureHeader& h, const SequenceHeader& seq, YuvFrame& frame);
    VoidDecodeResult write_intra_picture(const PictureHeader& h, const SequenceHeader& seq, YuvFrame& frame);
    // Makes the picture in `frame` the newer anchor; where the picture now is.
    const YuvFrame* update_references(const PictureHeader& h, YuvFrame& frame);
    std::span<const uint8_t> block_intra_flags() const {
        return {reinterpret_cast<const uint8_t*>(blocks.block_intra.data()), blocks.block_intra.size() * 6};
    }
    // Every access marks the macroblock, so that the next picture clears only the blocks in use.
    int32_t* overlap_block(uint64_t mb, int n) {
        if (!overlap_used_[mb]) {
            overlap_used_[mb] = 1;
            overlap_used_list_.push_back(mb);
        }
        return overlap_blocks.data() + (mb * 6 + static_cast<uint64_t>(n)) * 64;
    }
    std::vector<uint8_t> overlap_used_;
    std::vector<uint64_t> overlap_used_list_;
};

}  // namespace wmv_decoder::vc1
