/*
 * Decodes the macroblocks of P and B pictures: it reads modes, vectors and coefficients from the
 * bit stream, writes the motion-compensated prediction into the frame and adds the residual to it.
 * In a P picture intra blocks wait in a signed sample buffer until p_post_pass has smoothed them,
 * written them into the frame and run the loop filter; a B picture writes them at once and filters
 * at the end. Block flags, vectors and quantisers live in the decoder context, are reset at the
 * start of each parsed picture and are filled in macroblock order. The order of the reads is the
 * bit stream syntax, so moving one shifts everything after it.
 */
#include "na_wmv_player/vc1_mb.h"

#include <algorithm>
#include <optional>

#include "engine/utils/forbidden.h"
#include "na_wmv_player/vc1_filter.h"
#include "na_wmv_player/vc1_mc.h"
#include "na_wmv_player/vc1_picture.h"
#include "na_wmv_player/vc1_transform.h"

namespace wmv_decoder::vc1 {

namespace {

using vlc::BitReader;

DecoderError invalid(const char* message) { return DecoderError::invalid_data(message); }

// Decides the flag that both picture types hand to inverse_transform for intra blocks: set for the
// advanced profile, otherwise it follows the sequence's res_fasttx.
bool transposed(const SequenceHeader& seq) { return seq.profile == Profile::Advanced || seq.res_fasttx; }

// A plane that is absent or too short reads as 0, so such a macroblock counts as not skipped, not
// direct and having a single vector.
uint8_t plane_flag(const std::optional<Bitplane>& plane, uint64_t index) {
    return plane && index < plane->size() ? (*plane)[index] : 0;
}

// A macroblock flag: one bit when its bitplane is coded raw, else the bitplane's byte.
DecodeResult<bool> mb_flag(BitReader& r, bool raw, const std::optional<Bitplane>& plane, uint64_t mb,
                           const char* message) {
    if (!raw) return plane_flag(plane, mb) != 0;
    const auto bit = r.try_read(1);
    if (!bit) return invalid(message);
    return *bit != 0;
}

DecodeResult<bool> read_flag(BitReader& r, const char* message) {
    const auto bit = r.try_read(1);
    if (!bit) return invalid(message);
    return *bit != 0;
}

DecodeResult<uint32_t> read_table(BitReader& r, const vlc::Vlc& table, const char* message) {
    const auto s = vlc::read_symbol(table, r);
    if (!s) return invalid(message);
    return static_cast<uint32_t>(*s);
}

// Range reduction: the reduced copy of a reference, and the expansion of a finished picture.
void reduce_range(YuvFrame& f) {
    // Halves the distance of each sample from 128: 0 becomes 64, 128 stays 128 and 255 becomes
    // 191. The lowest bit is lost, so expand_range gives 254 back for 255.
    for (auto* plane : {&f.y, &f.u, &f.v})
        for (uint8_t& v : *plane) v = static_cast<uint8_t>((v >> 1) + 64);
}
void expand_range(YuvFrame& f) {
    // Inverse of the mapping above: 64 gives 0 and 191 gives 254. The clamp is needed because
    // prediction, residual and filtering can leave samples outside 64..191; 200 would give 272 and
    // 50 would give -28.
    for (auto* plane : {&f.y, &f.u, &f.v})
        for (uint8_t& v : *plane) v = static_cast<uint8_t>(std::clamp(2 * int{v} - 128, 0, 255));
}

// The vector a 4MV macroblock leaves for direct mode in the B pictures that follow: the chroma
// source vector of its inter blocks (their median or mean), zero when fewer than two are inter.
MotionVector anchor_mv_4mv(const std::array<MotionVector, 4>& mvs, const std::array<bool, 4>& intra) {
    return chroma_source_mv_4mv(mvs, intra).value_or(MotionVector{});
}

// Index of the TTMB code table by picture quantiser, bounds included as follows: 4 gives 0, 5 and
// 12 give 1, 13 gives 2.
uint8_t ttmb_class(uint8_t pquant) { return pquant < 5 ? 0 : pquant <= 12 ? 1 : 2; }

}  // namespace

// Halves each component for the chroma planes, rounding down except that a remainder of 3 modulo 4
// rounds up: 4, 5, 6, 7 become 2, 2, 3, 4. The mask and the shift work on two's complement, so
// negative values follow the same pattern: -1 becomes 0 and -3 becomes -2.
MotionVector one_mv_chroma(MotionVector luma) {
    auto c = [](int32_t v) { return (v & 3) == 3 ? (v + 1) >> 1 : v >> 1; };
    return {c(luma.x), c(luma.y)};
}

// The shortest code means the reference that is nearer in time. With a fraction of 1/4 code 0 is
// forward and code 1 backward; with 3/4, and also at exactly 1/2, code 0 is backward and code 1
// forward. Codes from 2 up are interpolated whatever the fraction.
BPredictionType b_prediction_type(unsigned code, Fraction bfraction) {
    const bool backward_first = uint64_t{bfraction.num} * 2 >= bfraction.den;
    if (code >= 2) return BPredictionType::Interpolated;
    const bool backward = (code == 0) == backward_first;
    return backward ? BPredictionType::Backward : BPredictionType::Forward;
}

// Tells whether a 4MV macroblock carries an ACPRED bit: it does when at least one intra block has
// an intra neighbour directly above or to the left. A null pointer stands for a macroblock outside
// the picture and counts as not intra. In the top-left macroblock, blocks 0 and 3 alone being
// intra gives false, since they touch only diagonally. A wrong answer would misalign all later
// reads.
bool four_mv_reads_acpred(const std::array<uint8_t, 6>& intra, const std::array<uint8_t, 6>* above,
                          const std::array<uint8_t, 6>* left) {
    auto a = [&](int n) { return above && (*above)[n] == 1; };
    auto l = [&](int n) { return left && (*left)[n] == 1; };
    // Each entry is "above or left" for one block. Luma 0 looks at block 2 of the macroblock above
    // and block 1 of the left one, luma 3 stays inside the macroblock, and each chroma block looks
    // only at its own plane.
    const bool neighbour[6] = {a(2) || l(1), a(3) || intra[0] == 1, intra[0] == 1 || l(3),
                               intra[1] == 1 || intra[2] == 1, a(4) || l(4), a(5) || l(5)};
    for (int n = 0; n < 6; ++n)
        if (intra[n] == 1 && neighbour[n]) return true;
    return false;
}

// The blocks of one P or B macroblock: intra blocks are kept for smoothing (P) or written at once
// (B); coded inter blocks are added to the prediction.
struct MbBlocks {
    // Bit 5 - n belongs to block n, so bits 5..2 are luma and bits 1 and 0 are Cb and Cr. In a 4MV
    // macroblock the luma bits say instead whether the block has its own MVDATA. It stays 0 when
    // no CBPCY is read.
    uint32_t cbpcy = 0;
    std::array<bool, 6> coded{};
    std::array<bool, 6> intra{};
    int32_t mquant = 1;
    bool ac_pred = false;
    // Transform type for the next coded inter block: the frame's or the macroblock's value at
    // first, and possibly -1 after the first coded inter block.
    int32_t tt = 0;
};

// Predicts from future_frame, the one reference a P picture uses. Parsing and reconstruction go
// macroblock by macroblock; smoothing and loop filtering wait for the whole picture because they
// reach across macroblock borders. A read that fails returns its error before the post pass.
VoidDecodeResult DecoderContext::decode_p_picture(BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                                  YuvFrame& frame) {
    // Without a reference no macroblock is parsed; the post pass still runs and the call succeeds.
    if (!future_frame) {
        p_post_pass(h, seq, frame);
        return {};
    }
    // The reference as it is, or an adjusted copy for range reduction and intensity compensation.
    std::optional<YuvFrame> adjusted;
    // The stored picture must stay as it was decoded, because decode_b_picture also reads it and
    // makes its own adjusted copies. Range reduction comes before intensity compensation, in the
    // same order as there; swapping them would give other samples.
    if (h.rangeredfrm || h.mvmode == MvMode::IntensityCompensation) adjusted = future_frame->clone();
    if (h.rangeredfrm) reduce_range(*adjusted);
    if (h.mvmode == MvMode::IntensityCompensation) apply_intensity_compensation(*adjusted, h.lumscale, h.lumshift);
    const YuvFrame& ref = adjusted ? *adjusted : *future_frame;
    reset_picture_state();

    const bool mixed = h.effective_mvmode == MvMode::MixedMv;
    const BlockPictureFields pic = block_fields(h);
    const BlockStreamFields stream = BlockStreamFields::of(seq);
    const uint8_t luma_set = intra_luma_set(h), chroma_set = intra_chroma_set(h);
    const CodeTables& t = *blocks.tables;
    const vlc::Vlc& cbpcy_table = t.cbpcy_p_tables[std::min<uint8_t>(h.cbptab, 3)];
    const vlc::Vlc& ttmb_table = t.ttmb_tables[ttmb_class(h.pquant)];
    const vlc::Vlc& mv_table = t.mv_diff_tables[std::min<uint8_t>(h.mvtab, 3)];
    const bool quarter = !is_half_pel(h.effective_mvmode);
    const McSettings mc{h.effective_mvmode, seq.fast_uvmc, rounding};
    const PPrediction prediction{mv_range(seq.coded_width, seq.coded_height, h.mvrange), !quarter, seq.res_rtm_flag};
    // The field looks straight into block_mv as a flat list with four vectors per macroblock, so
    // block n of macroblock mb is entry 4·mb + n.
    MvField field{mb_width, mb_height, {block_mv.front().data(), block_mv.size() * 4}, mb_mv, block_intra_flags()};

    // Reads the six blocks in stream order. The prediction must already be in the frame when this
    // runs, since inter residuals are added onto it. An intra block is decoded even when its coded
    // flag is off, while an uncoded inter block consumes no bits and keeps the plain prediction.
    auto decode_blocks = [&](uint32_t row, uint32_t col, MbBlocks& m) -> VoidDecodeResult {
        const uint64_t mb = uint64_t{row} * mb_width + col;
        bool first = true;
        for (int n = 0; n < 6; ++n) {
            if (m.intra[n]) {
                Coefficients c = TRY(blocks.decode_intra_block(r, pic, stream, row, col, n, m.coded[n], m.mquant,
                                                               m.ac_pred, false, n < 4 ? luma_set : chroma_set));
                inverse_transform(c.data(), kTransform8x8, transposed(seq));
                // Kept as signed samples outside the frame, because overlap smoothing works on
                // values that have not yet been clamped to 8 bits.
                std::copy(c.begin(), c.end(), overlap_block(mb, n));
                // All four quarters are marked as coded, in the bit layout the loop filter
                // expects.
                block_coded[mb][n] = 15;
            } else if (m.coded[n]) {
                const InterBlock b = TRY(blocks.decode_inter_block(r, pic, stream, m.mquant, m.tt, first));
                add_block(frame, row, col, n, b.residual.data());
                block_transform[mb][n] = b.transform;
                block_coded[mb][n] = b.pattern;
                first = false;
                // A type below 8 holds only for the first coded inter block when the types are not
                // fixed for the frame; the later ones get -1. With type 4 and three coded blocks
                // the calls see 4, -1, -1. Types from 8 up are passed unchanged to every coded
                // inter block.
                if (m.tt < 8 && !h.ttmbf) m.tt = -1;
            }
        }
        return {};
    };

    for (uint32_t row = 0; row < mb_height; ++row) {
        for (uint32_t col = 0; col < mb_width; ++col) {
            const uint64_t mb = uint64_t{row} * mb_width + col;
            // The bit exists only in mixed-vector pictures, and it comes before the skip flag; the
            // short circuit keeps other pictures from reading it.
            const bool four_mv = mixed && TRY(mb_flag(r, h.mvtypemb_raw, h.mvtypemb_plane, mb, "truncated WMV3 MVTYPE"));
            const bool skipped = TRY(mb_flag(r, h.skipmb_raw, h.skipmb_plane, mb, "truncated WMV3 SKIPMB"));
            MbBlocks m;
            if (!four_mv) {
                if (skipped) {
                    // A skipped macroblock has no differential, so its vector is the predictor
                    // itself. The residual is zero and the block flags keep their reset values.
                    const MotionVector mv = TRY(predict_mv(r, field, prediction, row, col, 0, 0, 0, true, false));
                    chroma_mv[mb] = one_mv_chroma(mv);
                    mc_luma(frame, ref, LumaTarget{row, col, false, 0, false}, mv, mc);
                    continue;
                }
                const MvDiff d = TRY(decode_mvdata(r, mv_table, seq.coded_width, seq.coded_height, h.mvrange, quarter));
                const MotionVector mv =
                    TRY(predict_mv(r, field, prediction, row, col, 0, d.dx, d.dy, true, d.intra));
                if (d.intra) {
                    // The order of the fields depends on has_coeffs: without coefficients MQUANT
                    // precedes ACPRED, with them ACPRED and CBPCY precede MQUANT. In the first
                    // case cbpcy stays 0, yet all six intra blocks are still decoded.
                    if (!d.has_coeffs) {
                        m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                        m.ac_pred = TRY(read_flag(r, "truncated WMV3 ACPRED"));
                    } else {
                        m.ac_pred = TRY(read_flag(r, "truncated WMV3 ACPRED"));
                        m.cbpcy = TRY(read_table(r, cbpcy_table, "invalid WMV3 P CBPCY"));
                        m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                    }
                } else if (!d.has_coeffs) {
                    // No residual follows, so no MQUANT is in the stream and the picture's
                    // quantiser is recorded.
                    m.mquant = h.pquant;
                } else {
                    m.cbpcy = TRY(read_table(r, cbpcy_table, "invalid WMV3 P CBPCY"));
                    m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                }
                blocks.mb_quant[mb] = m.mquant;
                m.tt = h.ttfrm;
                if (d.intra) {
                    blocks.block_intra[mb].fill(1);
                    m.intra.fill(true);
                    // An intra macroblock has no motion; p_post_pass reads this vector for both
                    // chroma planes.
                    chroma_mv[mb] = {};
                } else {
                    chroma_mv[mb] = one_mv_chroma(mv);
                    mc_luma(frame, ref, LumaTarget{row, col, false, 0, false}, mv, mc);
                    // TTMB is present only if a residual follows and the frame does not fix the
                    // type; otherwise the frame's type stays in force.
                    if (d.has_coeffs && !h.ttmbf) m.tt = static_cast<int32_t>(TRY(read_table(r, ttmb_table, "invalid WMV3 TTMB")));
                }
                // For example, 34 is binary 100010 and marks block 0 and block 4 (Cb) as coded.
                for (int n = 0; n < 6; ++n) m.coded[n] = (m.cbpcy >> (5 - n)) & 1;
                TRY(decode_blocks(row, col, m));
                continue;
            }

            std::array<MotionVector, 4> mvs{};
            std::array<bool, 4> intra{};
            if (skipped) {
                // The four blocks are predicted in order, each with a zero differential.
                for (unsigned b = 0; b < 4; ++b)
                    mvs[b] = TRY(predict_mv(r, field, prediction, row, col, b, 0, 0, false, false));
                chroma_mv[mb] = mc_4mv(frame, ref, row, col, mvs, intra, mc);
                mb_mv[mb] = anchor_mv_4mv(mvs, intra);
                continue;
            }
            m.cbpcy = TRY(read_table(r, cbpcy_table, "invalid WMV3 4MV CBPCY"));
            for (unsigned b = 0; b < 4; ++b) {
                MvDiff d;
                // A luma block whose bit is clear has no MVDATA and keeps the default
                // differential, so it moves by its predictor.
                if ((m.cbpcy >> (5 - b)) & 1)
                    d = TRY(decode_mvdata(r, mv_table, seq.coded_width, seq.coded_height, h.mvrange, quarter));
                mvs[b] = TRY(predict_mv(r, field, prediction, row, col, b, d.dx, d.dy, false, d.intra));
                intra[b] = d.intra;
                m.intra[b] = d.intra;
                // For luma the coded flag comes from the block's own MVDATA, not from CBPCY, whose
                // luma bits were used up above; chroma takes its two low bits directly.
                m.coded[b] = d.has_coeffs;
            }
            const int intra_count = static_cast<int>(std::count(intra.begin(), intra.end(), true));
            // With three or four intra luma blocks fewer than two vectors are left, too few to
            // derive a chroma vector, so chroma is intra as well.
            const bool chroma_intra = intra_count >= 3;
            m.intra[4] = m.intra[5] = chroma_intra;
            m.coded[4] = (m.cbpcy >> 1) & 1;
            m.coded[5] = m.cbpcy & 1;
            // Must be stored before the ACPRED decision below, which reads this macroblock's flags
            // from here.
            for (int n = 0; n < 6; ++n) blocks.block_intra[mb][n] = m.intra[n] ? 1 : 0;
            bool any_intra = false, any_inter_coded = false;
            for (int n = 0; n < 6; ++n) {
                any_intra = any_intra || m.intra[n];
                any_inter_coded = any_inter_coded || (m.coded[n] && !m.intra[n]);
            }
            // An intra block needs a quantiser even without coded coefficients, so a single one is
            // enough for MQUANT to be present. A macroblock that carries only vectors uses the
            // picture's quantiser and reads nothing.
            m.mquant = (any_intra || any_inter_coded)
                           ? TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height))
                           : int32_t{h.pquant};
            blocks.mb_quant[mb] = m.mquant;
            const std::array<uint8_t, 6>* above = row > 0 ? &blocks.block_intra[mb - mb_width] : nullptr;
            const std::array<uint8_t, 6>* left = col > 0 ? &blocks.block_intra[mb - 1] : nullptr;
            if (four_mv_reads_acpred(blocks.block_intra[mb], above, left))
                m.ac_pred = TRY(read_flag(r, "truncated WMV3 4MV ACPRED"));
            m.tt = h.ttfrm;
            if (any_inter_coded && !h.ttmbf)
                m.tt = static_cast<int32_t>(TRY(read_table(r, ttmb_table, "invalid WMV3 4MV TTMB")));
            // The prediction goes in before the residuals are added. The returned chroma vector is
            // kept for the loop filter.
            chroma_mv[mb] = mc_4mv(frame, ref, row, col, mvs, intra, mc);
            TRY(decode_blocks(row, col, m));
            mb_mv[mb] = anchor_mv_4mv(mvs, intra);
        }
    }
    p_post_pass(h, seq, frame);
    return {};
}

// Finishes a P picture in a fixed order: smooth the intra blocks, write them into the frame, loop
// filter the planes, expand the range. The loop filter needs the smoothed blocks in place, and the
// expansion comes last so that filtering sees the same reduced range the macroblocks were decoded
// in.
void DecoderContext::p_post_pass(const PictureHeader& h, const SequenceHeader& seq, YuvFrame& frame) {
    // Smoothing applies only from a picture quantiser of 9 up. The last argument is false because
    // range expansion is done on the whole frame at the end; doubling here too would apply it
    // twice to intra blocks.
    if (seq.overlap && h.pquant >= 9)
        decoder::overlap_smooth_picture({overlap_blocks, mb_width, mb_height}, {block_intra_flags(), false}, false);
    for (uint32_t row = 0; row < mb_height; ++row)
        for (uint32_t col = 0; col < mb_width; ++col) {
            const uint64_t mb = uint64_t{row} * mb_width + col;
            // Needed with or without smoothing, since this is where intra blocks of a P picture
            // reach the frame. Inter blocks are already there.
            for (int n = 0; n < 6; ++n)
                if (blocks.block_intra[mb][n] == 1) put_block(frame, row, col, n, overlap_block(mb, n));
        }
    if (seq.loop_filter) {
        // Block information of the three planes: luma on the 8x8 grid, chroma one block per macroblock.
        const uint32_t lw = 2 * mb_width, lh = 2 * mb_height;
        std::vector<decoder::LoopFilterBlockInfo> luma(uint64_t{lw} * lh), cb(uint64_t{mb_width} * mb_height),
            cr(cb.size());
        for (uint32_t row = 0; row < mb_height; ++row)
            for (uint32_t col = 0; col < mb_width; ++col) {
                const uint64_t mb = uint64_t{row} * mb_width + col;
                for (int n = 0; n < 4; ++n) {
                    const MotionVector mv = block_mv[mb][n];
                    // Converts macroblock and block number to the raster position on the 8×8 grid.
                    // With mb_width 4, row 1, column 2 and block 3 this is (2 + 1) · 8 + 4 + 1 =
                    // 29.
                    luma[(uint64_t{2} * row + (n >> 1)) * lw + 2 * col + (n & 1)] = {
                        blocks.block_intra[mb][n] == 1, block_coded[mb][n], block_transform[mb][n], mv.x, mv.y};
                }
                // Cb and Cr share one vector but have their own intra, coded and transform
                // information.
                const MotionVector c = chroma_mv[mb];
                cb[mb] = {blocks.block_intra[mb][4] == 1, block_coded[mb][4], block_transform[mb][4], c.x, c.y};
                cr[mb] = {blocks.block_intra[mb][5] == 1, block_coded[mb][5], block_transform[mb][5], c.x, c.y};
            }
        // The planes are packed without padding, so width and stride are the same, and chroma has
        // half the luma size in both directions.
        const uint32_t cw = frame.width / 2, ch = frame.height / 2;
        decoder::loop_filter_p_plane({frame.y, frame.width, frame.height, frame.width}, {luma, lw, lh}, h.pquant);
        decoder::loop_filter_p_plane({frame.u, cw, ch, cw}, {cb, mb_width, mb_height}, h.pquant);
        decoder::loop_filter_p_plane({frame.v, cw, ch, cw}, {cr, mb_width, mb_height}, h.pquant);
    }
    if (h.rangeredfrm) expand_range(frame);
}

// Predicts from past_frame (forward) and future_frame (backward). Unlike in a P picture there is
// no overlap smoothing, so each macroblock is complete in the frame before the next is read; only
// loop filtering and range expansion follow at the end.
VoidDecodeResult DecoderContext::decode_b_picture(BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                                  YuvFrame& frame) {
    // Both references are required. If either is absent nothing is parsed, and the frame keeps its
    // contents apart from loop filtering.
    if (!past_frame || !future_frame) {
        if (seq.loop_filter) decoder::loop_filter_picture(frame, h.pquant, mb_width, mb_height);
        return {};
    }
    // The references as they are, or adjusted copies for range reduction and intensity compensation.
    std::optional<YuvFrame> forward_adjusted, backward_adjusted;
    // Intensity compensation concerns only the forward reference, while range reduction concerns
    // both. This condition covers both uses of forward_adjusted below, so it holds a value
    // wherever it is dereferenced.
    if (h.rangeredfrm || last_intensity) forward_adjusted = past_frame->clone();
    if (h.rangeredfrm) {
        backward_adjusted = future_frame->clone();
        reduce_range(*forward_adjusted);
        reduce_range(*backward_adjusted);
    }
    if (last_intensity) apply_intensity_compensation(*forward_adjusted, last_intensity->first, last_intensity->second);
    const YuvFrame& forward_ref = forward_adjusted ? *forward_adjusted : *past_frame;
    const YuvFrame& backward_ref = backward_adjusted ? *backward_adjusted : *future_frame;
    reset_picture_state();
    const uint64_t count = uint64_t{mb_width} * mb_height;
    // These belong to this picture alone and start as zero vectors.
    std::vector<MotionVector> forward(count), backward(count);

    const BlockPictureFields pic = block_fields(h);
    const BlockStreamFields stream = BlockStreamFields::of(seq);
    const uint8_t luma_set = intra_luma_set(h), chroma_set = intra_chroma_set(h);
    const CodeTables& t = *blocks.tables;
    const vlc::Vlc& cbpcy_table = t.cbpcy_p_tables[std::min<uint8_t>(h.cbptab, 3)];
    const vlc::Vlc& ttmb_table = t.ttmb_tables[ttmb_class(h.pquant)];
    const vlc::Vlc& mv_table = t.mv_diff_tables[std::min<uint8_t>(h.mvtab, 3)];
    const bool quarter = !is_half_pel(h.effective_mvmode);
    const McSettings mc{h.effective_mvmode, seq.fast_uvmc, rounding};
    BPrediction prediction;
    prediction.range = mv_range(seq.coded_width, seq.coded_height, h.mvrange);
    prediction.half_pel = !quarter;
    prediction.bfraction = h.bfraction;
    prediction.profile = seq.profile;
    prediction.mb_width = mb_width;
    prediction.mb_height = mb_height;
    if (anchor_mvs) prediction.anchor_mvs = *anchor_mvs;
    prediction.forward = forward;
    prediction.backward = backward;

    // Writes the prediction for one macroblock. A one-directional type uses only its own vector
    // and reference, though callers store both vectors afterwards.
    auto compensate = [&](uint32_t row, uint32_t col, BPredictionType type, MotionVector f, MotionVector b) {
        if (type == BPredictionType::Interpolated)
            predict_inter_mb(frame, forward_ref, backward_ref, row, col, f, b, mc);
        else if (type == BPredictionType::Forward)
            mc_luma(frame, forward_ref, LumaTarget{row, col, false, 0, false}, f, mc);
        else
            mc_luma(frame, backward_ref, LumaTarget{row, col, false, 0, false}, b, mc);
    };

    // Every macroblock keeps its forward and backward vectors for its neighbours' predictors, also
    // the skipped ones and those without residual.
    auto store = [&](uint64_t mb, MotionVector f, MotionVector b) {
        forward[mb] = f;
        backward[mb] = b;
    };
    for (uint32_t row = 0; row < mb_height; ++row) {
        for (uint32_t col = 0; col < mb_width; ++col) {
            const uint64_t mb = uint64_t{row} * mb_width + col;
            const bool direct = TRY(mb_flag(r, h.directmb_raw, h.directmb_plane, mb, "truncated WMV3 DIRECTMB"));
            const bool skipped = TRY(mb_flag(r, h.skipmb_raw, h.skipmb_plane, mb, "truncated WMV3 B SKIPMB"));
            MvDiff d;
            MotionVector dmv_forward, dmv_backward;
            // Direct and skipped macroblocks carry no MVDATA, so d keeps its defaults and both
            // differentials stay zero.
            if (!direct && !skipped) {
                d = TRY(decode_mvdata(r, mv_table, seq.coded_width, seq.coded_height, h.mvrange, quarter));
                dmv_forward = dmv_backward = {d.dx, d.dy};
            }
            BPredictionType type = BPredictionType::Forward;
            // The prediction type follows MVDATA because an intra macroblock has none. Skipped
            // macroblocks still carry it; direct ones do not and are treated as interpolated.
            if (!direct && (skipped || !d.intra))
                type = b_prediction_type(TRY(HeaderReader::read_012(r, "decode012")), h.bfraction);
            // The first differential of an interpolated macroblock is the backward one; the forward
            // one is zero unless a second MVDATA follows.
            if (type == BPredictionType::Interpolated) dmv_forward = {};

            MbBlocks m;
            MotionVector f, b;
            if (direct) {
                // Direct mode takes no differentials and no type from the stream. Even when not
                // skipped it goes straight on to CBPCY, MQUANT and, unless the frame fixes the
                // transform type, TTMB.
                std::tie(f, b) = predict_b_mv(prediction, row, col, {}, {}, true, BPredictionType::Interpolated, false);
                if (skipped) {
                    predict_inter_mb(frame, forward_ref, backward_ref, row, col, f, b, mc);
                    store(mb, f, b);
                    continue;
                }
                m.cbpcy = TRY(read_table(r, cbpcy_table, "invalid WMV3 direct CBPCY"));
                m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                m.tt = h.ttmbf ? h.ttfrm : static_cast<int32_t>(TRY(read_table(r, ttmb_table, "invalid WMV3 B TTMB")));
                predict_inter_mb(frame, forward_ref, backward_ref, row, col, f, b, mc);
            } else if (skipped) {
                std::tie(f, b) = predict_b_mv(prediction, row, col, {}, {}, false, type, false);
                compensate(row, col, type, f, b);
                store(mb, f, b);
                continue;
            } else if (d.intra && !d.has_coeffs) {
                // As in P pictures, MQUANT precedes ACPRED when no coefficients follow. The
                // predictor still runs, so that vectors are stored for the neighbours.
                m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                m.ac_pred = TRY(read_flag(r, "truncated WMV3 B ACPRED"));
                std::tie(f, b) = predict_b_mv(prediction, row, col, dmv_forward, dmv_backward, false, type, true);
            } else if (!d.intra && !d.has_coeffs) {
                // Only motion is sent here: no CBPCY, MQUANT or TTMB follows, so the macroblock
                // ends with its prediction.
                std::tie(f, b) = predict_b_mv(prediction, row, col, dmv_forward, dmv_backward, false, type, false);
                compensate(row, col, type, f, b);
                store(mb, f, b);
                continue;
            } else {
                if (type == BPredictionType::Interpolated) {
                    // An interpolated macroblock with has_coeffs set in its first MVDATA has a
                    // second one for the forward vector. The has_coeffs of that second one then
                    // decides whether a residual follows; if not, the macroblock ends after its
                    // prediction.
                    const MvDiff d2 =
                        TRY(decode_mvdata(r, mv_table, seq.coded_width, seq.coded_height, h.mvrange, quarter));
                    dmv_forward = {d2.dx, d2.dy};
                    if (!d2.has_coeffs) {
                        std::tie(f, b) = predict_b_mv(prediction, row, col, dmv_forward, dmv_backward, false, type, false);
                        compensate(row, col, type, f, b);
                        store(mb, f, b);
                        continue;
                    }
                }
                std::tie(f, b) = predict_b_mv(prediction, row, col, dmv_forward, dmv_backward, false, type, d.intra);
                // An intra macroblock reads ACPRED and gets no prediction, since its blocks
                // overwrite the frame; an inter one must be predicted before its residuals are
                // added below.
                if (d.intra)
                    m.ac_pred = TRY(read_flag(r, "truncated WMV3 B ACPRED"));
                else
                    compensate(row, col, type, f, b);
                m.cbpcy = TRY(read_table(r, cbpcy_table, "invalid WMV3 B CBPCY"));
                m.mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
                m.tt = h.ttfrm;
                if (!d.intra && !h.ttmbf)
                    m.tt = static_cast<int32_t>(TRY(read_table(r, ttmb_table, "invalid WMV3 B TTMB")));
            }
            blocks.mb_quant[mb] = m.mquant;
            store(mb, f, b);
            // Direct macroblocks are never intra.
            const bool intra = !direct && d.intra;
            bool first = true;
            for (int n = 0; n < 6; ++n) {
                const bool coded = (m.cbpcy >> (5 - n)) & 1;
                if (intra) {
                    blocks.block_intra[mb][n] = 1;
                    Coefficients c = TRY(blocks.decode_intra_block(r, pic, stream, row, col, n, coded, m.mquant,
                                                                   m.ac_pred, false, n < 4 ? luma_set : chroma_set));
                    inverse_transform(c.data(), kTransform8x8, transposed(seq));
                    put_block(frame, row, col, n, c.data());
                } else if (coded) {
                    const InterBlock blk = TRY(blocks.decode_inter_block(r, pic, stream, m.mquant, m.tt, first));
                    add_block(frame, row, col, n, blk.residual.data());
                    first = false;
                    // Same rule as in P pictures: a type below 8 serves the first coded block
                    // only.
                    if (m.tt < 8 && !h.ttmbf) m.tt = -1;
                }
            }
        }
    }
    // This filter works on all inner 8×8 block edges without looking at vectors or coded flags, so
    // no block information is gathered here. Expansion follows it, as in p_post_pass.
    if (seq.loop_filter) decoder::loop_filter_picture(frame, h.pquant, mb_width, mb_height);
    if (h.rangeredfrm) expand_range(frame);
    return {};
}

}  // namespace wmv_decoder::vc1
