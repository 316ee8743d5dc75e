/*
 * Decodes VC-1 pictures on a context that lives from one picture to the next. decode_vc1_picture
 * settles the rounding control, places the bit reader after the header and branches on the picture
 * type. An intra picture is first parsed and transformed whole into overlap_blocks, and
 * write_intra_picture then smooths, stores and loop-filters it. I, P and skipped pictures end in
 * update_references, which makes them the newest reference, while B and BI pictures return before
 * it. Pictures therefore have to arrive in decoding order.
 */
#include "na_wmv_player/vc1_picture.h"

#include <algorithm>

#include "engine/utils/forbidden.h"
#include "na_wmv_player/vc1_filter.h"
#include "na_wmv_player/vc1_transform.h"

namespace wmv_decoder::vc1 {

namespace {

using vlc::BitReader;

DecoderError invalid(const char* message) { return DecoderError::invalid_data(message); }

bool transposed(const SequenceHeader& seq) { return seq.profile == Profile::Advanced || seq.res_fasttx; }

// The byte of a bitplane for macroblock `index`; 0 when the plane is absent or too short.
uint8_t plane_flag(const std::optional<Bitplane>& plane, uint64_t index) {
    return plane && index < plane->size() ? (*plane)[index] : 0;
}

// Writes the values of an intra block as samples (no offset), doubled around 128 for a
// range-reduced picture; samples outside the plane are skipped.
void write_samples(YuvFrame& f, uint32_t row, uint32_t col, int n, const int32_t values[64], bool range_reduced) {
    // Blocks 0 to 3 are luma, 4 is U and 5 is V; the chroma planes have half the luma width and
    // height.
    std::vector<uint8_t>& plane = n < 4 ? f.y : n == 4 ? f.u : f.v;
    const uint64_t pw = n < 4 ? f.width : f.width / 2, ph = n < 4 ? f.height : f.height / 2;
    // Block 3 of macroblock row 1, column 2 starts at x = 32 + 8 = 40, y = 16 + 8 = 24.
    const uint64_t x0 = n < 4 ? 16ull * col + 8ull * (n & 1) : 8ull * col;
    const uint64_t y0 = n < 4 ? 16ull * row + 8ull * (n >> 1) : 8ull * row;
    for (uint64_t y = 0; y < 8; ++y) {
        if (y0 + y >= ph) break;
        for (uint64_t x = 0; x < 8; ++x) {
            // The macroblock grid is rounded up, so its last column can pass the picture's edge;
            // without this stop the index would run into the next row.
            if (x0 + x >= pw) break;
            int64_t v = values[8 * y + x];
            // This equals 2(v - 128) + 128: 100 becomes 72, while 200 becomes 272 and is clamped
            // to 255 below.
            if (range_reduced) v = 2 * v - 128;
            plane[(y0 + y) * pw + x0 + x] = static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
        }
    }
}

}  // namespace

uint8_t intra_luma_set(const PictureHeader& h) {
    // P and B pictures code one TRANSACFRM for both.
    const bool intra_picture = h.ptype == PictureType::I || h.ptype == PictureType::BI;
    switch (intra_picture ? h.transacfrm2 : h.transacfrm) {
        case 1: return 0;
        case 2: return 4;
        default: return h.pqindex <= 8 ? 6 : 2;
    }
}

// Each result is one above the luma set for the same choice, so the two functions have to change
// together.
uint8_t intra_chroma_set(const PictureHeader& h) {
    switch (h.transacfrm) {
        case 1: return 1;
        case 2: return 5;
        default: return h.pqindex <= 8 ? 7 : 3;
    }
}

BlockPictureFields block_fields(const PictureHeader& h) {
    BlockPictureFields f;
    f.dctab = h.dctab ? 1 : 0;
    f.pqindex = h.pqindex;
    f.pquant = h.pquant;
    f.halfqp = h.halfqp;
    f.uniform = h.pquantizer;
    f.dquantfrm = h.vopdquant.dquantfrm;
    f.ttmbf = h.ttmbf;
    f.transacfrm = h.transacfrm;
    return f;
}

DecoderContext::DecoderContext(uint32_t w, uint32_t h)
    : width(w),
      height(h),
      mb_width(static_cast<uint32_t>((uint64_t{w} + 15) / 16)),
      mb_height(static_cast<uint32_t>((uint64_t{h} + 15) / 16)),
      blocks(mb_width, mb_height) {
    // The count is 64-bit because the lists below multiply it by up to 384. The sizes above also
    // add 15 in 64 bits, so a width near the 32-bit limit doesn't wrap; a width of 90 gives 105 /
    // 16 = 6 macroblocks.
    const uint64_t count = uint64_t{mb_width} * mb_height;
    coded_block.assign(count * 4, 0);
    overlap_blocks.assign(count * 6 * 64, 0);
    overlap_used_.assign(count, 0);
    block_coded.assign(count, {});
    block_transform.assign(count, {});
    mb_overlap.assign(count, 0);
    mb_mv.assign(count, {});
    block_mv.assign(count, {});
    chroma_mv.assign(count, {});
}

void DecoderContext::reset_picture_state() {
    blocks.reset_picture();
    std::fill(coded_block.begin(), coded_block.end(), 0);
    // Only blocks reached through overlap_block() can hold values (smoothing changes flagged
    // blocks only, and those were written through it).
    for (const uint64_t mb : overlap_used_list_) {
        std::fill_n(overlap_blocks.begin() + static_cast<ptrdiff_t>(mb * 6 * 64), 6 * 64, 0);
        // The flag is cleared along with the list, so both again describe the same empty set of
        // macroblocks.
        overlap_used_[mb] = 0;
    }
    overlap_used_list_.clear();
    std::fill(block_coded.begin(), block_coded.end(), std::array<uint8_t, 6>{});
    std::fill(block_transform.begin(), block_transform.end(), std::array<uint8_t, 6>{});
    std::fill(mb_overlap.begin(), mb_overlap.end(), 0);
    std::fill(mb_mv.begin(), mb_mv.end(), MotionVector{});
    std::fill(block_mv.begin(), block_mv.end(), std::array<MotionVector, 4>{});
    std::fill(chroma_mv.begin(), chroma_mv.end(), MotionVector{});
}

// Returns the macroblock's quantizer with a sign: pquant is returned positive, while altpquant and
// values coded per macroblock come back negative. Bits are read only in the AllMacroblocks
// profile; the edge profiles decide from the position alone.
DecodeResult<int32_t> DecoderContext::decode_mquant(BitReader& r, const VopDquant& dq, uint8_t pquant, uint32_t col,
                                                    uint32_t row, uint32_t mb_width, uint32_t mb_height) {
    if (!dq.dquantfrm) return int32_t{pquant};
    int64_t q = pquant;
    if (dq.dqprofile == DqProfile::AllMacroblocks) {
        if (dq.dqbilevel) {
            const auto bit = r.try_read(1);
            if (!bit) return invalid("truncated WMV3 DQBILEVEL macroblock bit");
            q = *bit ? -int64_t{dq.altpquant} : int64_t{pquant};
        } else {
            const auto diff = r.try_read(3);
            if (!diff) return invalid("truncated WMV3 MQDIFF");
            // Differences 0 to 6 add to pquant, so pquant 10 with 3 gives -13; 7 announces a full
            // 5-bit value instead.
            if (*diff == 7) {
                const auto abs = r.try_read(5);
                if (!abs) return invalid("truncated WMV3 MQUANT");
                q = -int64_t{*abs};
            } else {
                q = -(int64_t{pquant} + *diff);
            }
        }
    } else {
        // The cap at 3 keeps the shift by 4 - e below from reaching zero or going negative.
        const unsigned e = std::min<unsigned>(dq.dq_edge, 3);
        unsigned mask = 15;
        if (dq.dqprofile == DqProfile::SingleEdge) mask = 1u << e;
        // Picks two adjacent edges, wrapping around after the last: e = 0 gives 3 (left and top),
        // e = 3 gives 9 (bottom and left).
        if (dq.dqprofile == DqProfile::DoubleEdges) mask = ((3u << e) | (3u >> (4 - e))) & 15u;
        unsigned edges = 0;
        // The bits are 1 left, 2 top, 4 right, 8 bottom. A corner macroblock has several set, and
        // one match with the mask is enough.
        if (col == 0) edges |= 1;
        if (row == 0) edges |= 2;
        if (col + 1 == mb_width) edges |= 4;
        if (row + 1 == mb_height) edges |= 8;
        q = (edges & mask) ? -int64_t{dq.altpquant} : int64_t{pquant};
    }
    // Zero and magnitudes above 31 become 1: pquant 30 with difference 6 would give -36.
    if (q == 0 || q < -31 || q > 31) q = 1;
    return static_cast<int32_t>(q);
}

DecodeResult<const YuvFrame*> DecoderContext::decode_vc1_picture(std::span<const uint8_t> data,
                                                                 const PictureHeader& h, const SequenceHeader& seq,
                                                                 YuvFrame& frame) {
    const bool intra = h.ptype == PictureType::I || h.ptype == PictureType::BI;
    // An explicit rndctrl wins. Otherwise intra pictures set 1 and each P picture flips the value
    // left by the picture before, so I, P, P gives 1, 0, 1; B and skipped pictures leave it alone.
    if (h.rndctrl <= 1)
        rounding = h.rndctrl;
    else if (intra)
        rounding = 1;
    else if (h.ptype == PictureType::P)
        rounding = static_cast<uint8_t>(1 - rounding);

    BitReader r = vlc::reader_at(data, h.header_bits);
    switch (h.ptype) {
        case PictureType::I:
        case PictureType::BI:
            // On an error TRY returns from here, before update_references, so past_frame and
            // future_frame are not exchanged.
            TRY(decode_intra_picture(r, h, seq, frame));
            if (h.ptype == PictureType::BI) return &frame;
            break;
        case PictureType::Skipped:
            // A skipped picture repeats the newest reference; when there is none, `frame` keeps
            // what it held.
            if (future_frame) {
                frame.y = future_frame->y;
                frame.u = future_frame->u;
                frame.v = future_frame->v;
            }
            break;
        case PictureType::P: TRY(decode_p_picture(r, h, seq, frame)); break;
        case PictureType::B: TRY(decode_b_picture(r, h, seq, frame)); return &frame;
    }
    return update_references(h, frame);
}

VoidDecodeResult DecoderContext::decode_intra_picture(BitReader& r, const PictureHeader& h, const SequenceHeader& seq,
                                                      YuvFrame& frame) {
    // Has to come before the overflags copy below, since it zeroes mb_overlap, and before parsing,
    // since coded_block serves as predictor.
    reset_picture_state();
    const bool advanced = seq.profile == Profile::Advanced;
    if (advanced && h.overflags_plane) {
        const size_t n = std::min(h.overflags_plane->size(), mb_overlap.size());
        std::copy_n(h.overflags_plane->begin(), n, mb_overlap.begin());
    }
    const BlockPictureFields pic = block_fields(h);
    const BlockStreamFields stream = BlockStreamFields::of(seq);
    const uint8_t luma_set = intra_luma_set(h), chroma_set = intra_chroma_set(h);
    const uint64_t grid = 2ull * mb_width;
    for (uint32_t row = 0; row < mb_height; ++row) {
        for (uint32_t col = 0; col < mb_width; ++col) {
            const uint64_t mb = uint64_t{row} * mb_width + col;
            const auto cbpcy = vlc::read_whole_symbol(blocks.tables->shared.intra_mb_table, r);
            if (!cbpcy) return invalid("invalid WMV3 I CBPCY");
            bool ac_pred = false;
            int32_t mquant = h.pquant;
            // Here one ACPRED bit always follows CBPCY and the quantizer is the picture's. The
            // Advanced profile may take ACPRED from a bitplane and can add an OVERFLAGS bit and a
            // macroblock quantizer, in that order.
            if (!advanced) {
                const auto bit = r.try_read(1);
                if (!bit) return invalid("truncated WMV3 ACPRED");
                ac_pred = *bit != 0;
            } else {
                if (h.acpred_raw) {
                    const auto bit = r.try_read(1);
                    if (!bit) return invalid("truncated VC-1 Advanced raw ACPRED bit");
                    ac_pred = *bit != 0;
                } else {
                    ac_pred = plane_flag(h.acpred_plane, mb) != 0;
                }
                if (h.overflags_raw && h.condover == 2) {
                    const auto bit = r.try_read(1);
                    if (!bit) return invalid("truncated VC-1 Advanced raw OVERFLAGS bit");
                    mb_overlap[mb] = static_cast<uint8_t>(*bit);
                }
                mquant = TRY(decode_mquant(r, h.vopdquant, h.pquant, col, row, mb_width, mb_height));
            }
            blocks.mb_quant[mb] = mquant;
            for (int n = 0; n < 6; ++n) {
                // Bit 5 belongs to block 0 and bit 0 to block 5.
                bool coded = ((*cbpcy >> (5 - n)) & 1) != 0;
                if (n < 4) {
                    const uint64_t bx = 2ull * col + (n & 1), by = 2ull * row + (n >> 1);
                    const uint8_t a = bx > 0 ? coded_block[by * grid + bx - 1] : 0;
                    uint8_t predicted = a;
                    if (by > 0) {
                        const uint8_t b = bx > 0 ? coded_block[(by - 1) * grid + bx - 1] : 0;
                        const uint8_t c = coded_block[(by - 1) * grid + bx];
                        // With a left, b above-left and c above: a = 1, b = c = 0 predicts 1,
                        // while a = 1, b = 1, c = 0 predicts 0. Neighbours outside the picture
                        // count as 0.
                        predicted = b == c ? a : c;
                    }
                    // A luma bit says whether the prediction was wrong, so it is combined by
                    // exclusive or; chroma bits are used as they stand. The result is stored at
                    // once because the next block of this macroblock predicts from it.
                    coded = coded != (predicted != 0);
                    coded_block[by * grid + bx] = coded ? 1 : 0;
                }
                Coefficients block = TRY(blocks.decode_intra_block(r, pic, stream, row, col, n, coded, mquant, ac_pred,
                                                                   true, n < 4 ? luma_set : chroma_set));
                inverse_transform(block.data(), kTransform8x8, transposed(seq));
                std::copy(block.begin(), block.end(), overlap_block(mb, n));
                block_coded[mb][n] = 15;
            }
        }
    }
    // Writing waits for the last macroblock because smoothing works on the whole picture's
    // unclamped values.
    return write_intra_picture(h, seq, frame);
}

VoidDecodeResult DecoderContext::write_intra_picture(const PictureHeader& h, const SequenceHeader& seq,
                                                     YuvFrame& frame) {
    const decoder::OverlapPicture picture{overlap_blocks, mb_width, mb_height};
    const decoder::OverlapFlags intra_flags{block_intra_flags(), false};
    // Stays true for the Advanced profile even when nothing is smoothed. In the other profiles
    // only smoothed pictures keep it, and unsmoothed values go through write_samples, which adds
    // no offset.
    bool offset = true;  // values centred on zero
    if (seq.profile == Profile::Advanced) {
        if (seq.overlap && (h.pquant >= 9 || h.condover == 1))
            decoder::overlap_smooth_picture(picture, intra_flags, false);
        else if (seq.overlap && h.condover == 2)
            decoder::overlap_smooth_picture(picture, decoder::OverlapFlags{mb_overlap, true}, false);
    } else if (seq.overlap && h.pquant >= 9) {
        // rangeredfrm goes either to the smoothing here or to write_samples below, never to both
        // for one picture.
        decoder::overlap_smooth_picture(picture, intra_flags, h.rangeredfrm);
    } else {
        offset = false;
    }
    for (uint32_t row = 0; row < mb_height; ++row)
        for (uint32_t col = 0; col < mb_width; ++col)
            for (int n = 0; n < 6; ++n) {
                const int32_t* values = overlap_block(uint64_t{row} * mb_width + col, n);
                if (offset)
                    put_block(frame, row, col, n, values);
                else
                    write_samples(frame, row, col, n, values, h.rangeredfrm);
            }
    // Runs on the finished frame, after each block has been stored.
    if (seq.loop_filter) decoder::loop_filter_picture(frame, h.pquant, mb_width, mb_height);
    return {};
}

const YuvFrame* DecoderContext::update_references(const PictureHeader& h, YuvFrame& frame) {
    // The newest reference becomes the past one, and the oldest moves to future_frame, where its
    // buffers are about to be replaced. After I0, P1, P2 the pair is P1 and P2, and `frame` holds
    // I0's old buffers.
    std::swap(past_frame, future_frame);
    const YuvFrame* decoded = &frame;
    if (future_frame && future_frame->width == frame.width && future_frame->height == frame.height) {
        // The dropped reference's buffers are left in `frame`: nothing reads them again, since
        // every picture decoded once two anchors exist writes all of its samples.
        std::swap(*future_frame, frame);
        // After the exchange the decoded picture is no longer in `frame`, so the caller has to
        // read it through the returned pointer.
        decoded = &*future_frame;
    } else {
        // Taken while there are fewer than two references or when the size changed; `frame` then
        // keeps the picture and the reference is a copy.
        future_frame = frame.clone();
    }
    // The older vectors have to move out before the next line overwrites them. mb_mv is copied,
    // not moved, because reset_picture_state refills it in place and needs its size.
    prev_anchor_mvs = std::move(anchor_mvs);
    anchor_mvs = mb_mv;
    // Any other anchor picture clears the pair, so it describes the latest anchor only.
    if (h.ptype == PictureType::P && h.mvmode == MvMode::IntensityCompensation)
        last_intensity = std::make_pair(h.lumscale, h.lumshift);
    else
        last_intensity.reset();
    return decoded;
}

}  // namespace wmv_decoder::vc1
