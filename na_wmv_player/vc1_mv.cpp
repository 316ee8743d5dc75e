/*
 * Turns MVDATA bits and neighbouring vectors into the motion vectors of P and B macroblocks. A P
 * differential from decode_mvdata goes into predict_mv, which predicts from earlier blocks in the
 * shared MvField, may read one more bit and writes its result back there, so macroblocks have to
 * come in raster order and blocks in order 0 to 3. B vectors come from the anchor picture's list
 * in direct mode, else from a median over the forward or backward list; predict_b_mv only returns
 * them and leaves storing to the caller.
 */
#include "na_wmv_player/vc1_mv.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "na_wmv_player/vc1_tables.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

using vlc::BitReader;

namespace {

// For 5, -3, 9 this is max(-3, min(5, 9)) = 5.
int32_t median3(int32_t a, int32_t b, int32_t c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); }

// The median is taken per component, so the result may equal none of the three vectors.
MotionVector median3(MotionVector a, MotionVector b, MotionVector c) {
    return {median3(a.x, b.x, c.x), median3(a.y, b.y, c.y)};
}

// Clamps a 64-bit intermediate into 32 bits; vectors never come near, but input is untrusted.
int32_t narrow(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// A pulled-back component: p such that q + p lies in lo..hi.
int32_t pull_back(int64_t q, int64_t p, int64_t lo, int64_t hi) {
    // With q = 0 and lo = -60, p = -100 becomes -60; with q = 64 it stays -100, since 64 - 100 =
    // -36 is inside.
    if (q + p < lo) p = lo - q;
    if (q + p > hi) p = hi - q;
    return narrow(p);
}

// The luma block grid: rows of 2 × mb_width + 1 positions, the last one of each row outside.
// Candidates lie within two columns and one row of the position being predicted (grid row and
// column here_row, here_col); one stepping past either end of a row lands in the next or previous
// row, as a flat index into the grid would.
struct Grid {
    const MvField& f;
    int64_t here_row = 0, here_col = 0;
    struct Candidate {
        bool available = false;
        size_t block = 0;  // index into block_mv (4 per macroblock)
        size_t intra = 0;  // index into block_intra (6 per macroblock)
        MotionVector mv;
    };
    Candidate at(int64_t dr, int64_t dc) const {
        const int64_t stride = int64_t{f.mb_width} * 2 + 1;
        int64_t gr = here_row + dr, gc = here_col + dc;
        // For two macroblocks the stride is 5: from column 0, dc = -1 lands on column 4, the
        // outside position, but dc = -2 lands on column 3 of the previous row, a real block.
        if (gc < 0) gc += stride, --gr;
        else if (gc >= stride) gc -= stride, ++gr;
        Candidate c;
        // An unavailable candidate keeps a zero vector, which the median in predict_mv relies on.
        // A negative gr has to be rejected before the index below is converted to size_t.
        if (gr < 0 || gc == stride - 1 || gr >= int64_t{f.mb_height} * 2) return c;
        const size_t mb = static_cast<size_t>((gr >> 1) * f.mb_width + (gc >> 1));
        const unsigned b = static_cast<unsigned>((gr & 1) * 2 + (gc & 1));
        c.available = true;
        c.block = mb * 4 + b;
        c.intra = mb * 6 + b;
        c.mv = f.block_mv[c.block];
        return c;
    }
};

// A short or empty list reads as zero vectors, so a B picture without anchor vectors needs no
// special case.
MotionVector list_at(std::span<const MotionVector> list, uint64_t idx) {
    return idx < list.size() ? list[idx] : MotionVector{};
}

}  // namespace

MvRange mv_range(uint32_t width, uint32_t height, uint8_t mvrange) {
    const unsigned m = std::min<unsigned>(mvrange, 3);
    MvRange r;
    // For mvrange 0..3 this gives 256, 512, 2048, 4096 across and 128, 256, 512, 1024 down. A
    // small picture keeps the least range whatever mvrange says.
    r.rx = width < 120 ? 256 : 1 << (8 + m + m / 2);
    r.ry = height < 60 ? 128 : 1 << (7 + m);
    return r;
}

// The mask works only because r is a power of two. With r = 256, v = 300 gives (556 & 511) - 256 =
// -212.
int32_t wrap_mv(int32_t v, int32_t r) {
    const uint32_t mask = 2 * static_cast<uint32_t>(r) - 1;
    return static_cast<int32_t>(((static_cast<uint32_t>(v) + static_cast<uint32_t>(r)) & mask) -
                                static_cast<uint32_t>(r));
}

MotionVector wrap_mv(MotionVector v, MvRange range) { return {wrap_mv(v.x, range.rx), wrap_mv(v.y, range.ry)}; }

bool is_half_pel(MvMode m) { return m == MvMode::OneMvHalfPelBilinear || m == MvMode::OneMvHalfPel; }

DecodeResult<MvDiff> decode_mvdata(BitReader& r, const vlc::Vlc& table, uint32_t width, uint32_t height,
                                   uint8_t mvrange, bool quarter) {
    const uint64_t at = r.position();
    const auto symbol = vlc::read_symbol(table, r);
    if (!symbol)
        return DecoderError::invalid_data(
            fmt::format("invalid WMV3 MVDATA VLC at bit {} (left={})", at, r.bits_left()));
    MvDiff d;
    int32_t index = *symbol + 1;
    // Indices from 37 up repeat the lower ones with has_coeffs set: symbol 36 gives index 37, then
    // 0, a zero differential with coefficients.
    if (index > 36) {
        d.has_coeffs = true;
        index -= 37;
    }
    if (index == 0) return d;
    if (index == 36) {
        d.intra = true;
        return d;
    }
    const unsigned m = std::min<unsigned>(mvrange, 3);
    if (index == 35) {
        // The escape carries plain unsigned values; their sign appears only at the wrap in
        // predict_mv. With mvrange 0 and quarter samples in a large picture, x has 9 bits, and 511
        // added to a zero prediction wraps to -1.
        const unsigned kx = (width < 120 ? 8 : 8 + m + m / 2) + (quarter ? 1 : 0);
        const unsigned ky = (height < 60 ? 7 : 7 + m) + (quarter ? 1 : 0);
        const uint64_t x_at = r.position(), x_left = r.bits_left();
        const auto x = r.try_read(kx);
        if (!x)
            return DecoderError::invalid_data(
                fmt::format("truncated WMV3 MVDATA x escape at bit {}: need {}, left={}", x_at, kx, x_left));
        const uint64_t y_at = r.position(), y_left = r.bits_left();
        const auto y = r.try_read(ky);
        if (!y)
            return DecoderError::invalid_data(
                fmt::format("truncated WMV3 MVDATA y escape at bit {}: need {}, left={}", y_at, ky, y_left));
        d.dx = static_cast<int32_t>(*x);
        d.dy = static_cast<int32_t>(*y);
        return d;
    }
    static constexpr int32_t kOffset[6] = {0, 1, 3, 7, 15, 31};
    static constexpr unsigned kSize[6] = {0, 2, 3, 4, 5, 8};
    // The lowest bit is the sign and the rest adds to the group's offset: group 2 reads 3 bits,
    // and 101 gives -(3 + 2) = -5. Group 5 has one bit less without quarter samples.
    auto component = [&](char letter, int group) -> DecodeResult<int32_t> {
        const unsigned size = kSize[group] - (group == 5 && !quarter ? 1 : 0);
        if (size == 0) return 0;
        const uint64_t c_at = r.position(), c_left = r.bits_left();
        const auto v = r.try_read(size);
        if (!v)
            return DecoderError::invalid_data(
                fmt::format("truncated WMV3 MVDATA {} component at bit {}: index={} group={} need={}, left={}",
                            letter, c_at, index, group, size, c_left));
        const int32_t magnitude = kOffset[group] + static_cast<int32_t>(*v >> 1);
        return (*v & 1) ? -magnitude : magnitude;
    };
    // The index is 6 × the y group + the x group, so 15 means x group 3 and y group 2. The x bits
    // come first in the stream, so these two lines can't be swapped.
    d.dx = TRY(component('x', index % 6));
    d.dy = TRY(component('y', index / 6));
    return d;
}

bool MvField::valid() const {
    const uint64_t count = uint64_t{mb_width} * mb_height;
    return block_mv.size() >= count * 4 && mb_mv.size() >= count && block_intra.size() >= count * 6;
}

DecodeResult<MotionVector> predict_mv(BitReader& r, MvField& f, const PPrediction& p, uint32_t row, uint32_t col,
                                      unsigned block, int32_t dmv_x, int32_t dmv_y, bool one_mv, bool intra) {
    if (!f.valid() || row >= f.mb_height || col >= f.mb_width || block > 3) return MotionVector{};
    const size_t mb = size_t{row} * f.mb_width + col;
    auto store = [&](MotionVector v) {
        // A 1MV vector fills all four block entries because later neighbours look up single
        // blocks, not macroblocks.
        if (one_mv) {
            for (unsigned b = 0; b < 4; ++b) f.block_mv[mb * 4 + b] = v;
            f.mb_mv[mb] = v;
        } else {
            f.block_mv[mb * 4 + block] = v;
            if (block == 0) f.mb_mv[mb] = v;
        }
    };
    if (intra) {
        if (one_mv) store({});
        else f.block_mv[mb * 4 + block] = {};
        return MotionVector{};
    }

    const unsigned at_block = one_mv ? 0 : block;
    const Grid g{f, int64_t{row} * 2 + (at_block >> 1), int64_t{col} * 2 + (at_block & 1)};
    const bool last_col = col + 1 == f.mb_width;
    int64_t offset = 0;
    if (one_mv) {
        // Two block columns to the right is the first column of the next macroblock, so b is the
        // above-right macroblock's block 2; in the last column it is the above-left macroblock's
        // block 3.
        offset = last_col ? -1 : 2;
    } else {
        switch (block) {
        // In column 0 without res_rtm_flag, -2 wraps through Grid::at to block 1 of the last
        // macroblock in the row above.
        case 0: offset = col > 0 ? -1 : (p.res_rtm_flag ? 1 : -2); break;
        case 1: offset = last_col ? -1 : 1; break;
        case 2: offset = 1; break;
        default: offset = -1; break;
        }
    }
    const Grid::Candidate ca = g.at(-1, 0), cb = g.at(-1, offset), cc = g.at(0, -1);
    const bool has_a = ca.available, has_b = cb.available, has_c = cc.available;
    const MotionVector va = ca.mv, vb = cb.mv, vc = cc.mv;

    MotionVector pred;
    // A missing third candidate counts as zero: x values 8 and 12 give 8. If b alone is available,
    // the prediction stays (0, 0).
    if (int{has_a} + int{has_b} + int{has_c} >= 2) pred = median3(va, vb, vc);
    else if (has_a) pred = va;
    else if (has_c) pred = vc;

    const bool four = !one_mv;
    const int64_t qx = int64_t{col} * 64 + (four && (block & 1) ? 32 : 0);
    const int64_t qy = int64_t{row} * 64 + (four && (block & 2) ? 32 : 0);
    // A macroblock is 64 units wide and a block 32, so these limits keep one sample (4 units) of
    // the predicted area inside the picture.
    const int64_t lo = one_mv ? -60 : -28;
    pred.x = pull_back(qx, pred.x, lo, int64_t{f.mb_width} * 64 - 4);
    pred.y = pull_back(qy, pred.y, lo, int64_t{f.mb_height} * 64 - 4);

    if (has_a && has_c) {
        auto distance = [&](const Grid::Candidate& n) -> int64_t {
            // An intra neighbour is measured as a zero vector.
            if (f.block_intra[n.intra] != 0) return std::abs(int64_t{pred.x}) + std::abs(int64_t{pred.y});
            return std::abs(int64_t{pred.x} - n.mv.x) + std::abs(int64_t{pred.y} - n.mv.y);
        };
        // HYBRIDPRED is in the stream only when a neighbour is more than 32 from the pulled-back
        // prediction, so the pull-back has to come first. Prediction (10, 4) against (40, -8)
        // gives 30 + 12 = 42, and the bit is read; the chosen neighbour is then used without
        // pull-back.
        if (distance(ca) > 32 || distance(cc) > 32) {
            const auto bit = r.try_read(1);
            if (!bit) return DecoderError::invalid_data("truncated WMV3 HYBRIDPRED");
            pred = *bit ? va : vc;
        }
    }

    // Half-sample differentials are doubled into quarter samples before the wrap.
    const int64_t scale = p.half_pel ? 2 : 1;
    const MotionVector v{wrap_mv(narrow(pred.x + scale * dmv_x), p.range.rx),
                         wrap_mv(narrow(pred.y + scale * dmv_y), p.range.ry)};
    store(v);
    return v;
}

int32_t bfraction_scale(Fraction f) {
    static constexpr struct {
        uint32_t num, den;
        int32_t scale;
    } kScales[] = {{1, 2, 128}, {1, 3, 85},  {2, 3, 170}, {1, 4, 64},  {3, 4, 192}, {1, 5, 51},  {2, 5, 102},
                   {3, 5, 153}, {4, 5, 204}, {1, 6, 43},  {5, 6, 215}, {1, 7, 37},  {2, 7, 74},  {3, 7, 111},
                   {4, 7, 148}, {5, 7, 185}, {6, 7, 222}, {1, 8, 32},  {3, 8, 96},  {5, 8, 160}, {7, 8, 224}};
    for (const auto& s : kScales)
        if (s.num == f.num && s.den == f.den) return s.scale;
    // With scale 0, direct mode gives a zero forward vector and a backward vector scaled by -256.
    return 0;
}

std::pair<MotionVector, MotionVector> direct_mvs(const BPrediction& p, uint32_t row, uint32_t col) {
    const MotionVector anchor = list_at(p.anchor_mvs, uint64_t{row} * p.mb_width + col);
    const int64_t s = bfraction_scale(p.bfraction);
    // With factors 128 and -128, an anchor component of 10 gives 5 and -5. For half-sample
    // pictures the low bit is cleared as well, giving 4 and -6.
    auto scale = [&](int32_t a, int64_t factor) -> int64_t {
        const int64_t v = int64_t{a} * factor;
        return p.half_pel ? ((v + 255) >> 8) & ~int64_t{1} : (v + 128) >> 8;
    };
    const int64_t x_lo = -60 - int64_t{col} * 64, x_hi = int64_t{p.mb_width} * 64 - 4 - int64_t{col} * 64;
    const int64_t y_lo = -60 - int64_t{row} * 64, y_hi = int64_t{p.mb_height} * 64 - 4 - int64_t{row} * 64;
    auto clamp_mv = [&](int64_t x, int64_t y) {
        // std::clamp requires ordered limits, which the inner max guarantees even for a position
        // outside the picture.
        return MotionVector{narrow(std::clamp(x, x_lo, std::max(x_lo, x_hi))),
                            narrow(std::clamp(y, y_lo, std::max(y_lo, y_hi)))};
    };
    return {clamp_mv(scale(anchor.x, s), scale(anchor.y, s)),
            clamp_mv(scale(anchor.x, s - 256), scale(anchor.y, s - 256))};
}

MotionVector predict_mv_median(std::span<const MotionVector> list, uint32_t mb_width, uint32_t row, uint32_t col) {
    const uint64_t idx = uint64_t{row} * mb_width + col;
    if (row == 0) return col > 0 ? list_at(list, idx - 1) : MotionVector{};
    const MotionVector a = list_at(list, idx - mb_width);
    if (mb_width == 1) return a;
    const MotionVector b = col + 1 == mb_width ? list_at(list, idx - mb_width - 1) : list_at(list, idx - mb_width + 1);
    const MotionVector c = col > 0 ? list_at(list, idx - 1) : MotionVector{};
    return median3(a, b, c);
}

std::pair<MotionVector, MotionVector> predict_b_mv(const BPrediction& p, uint32_t row, uint32_t col,
                                                   MotionVector dmv_forward, MotionVector dmv_backward, bool direct,
                                                   BPredictionType type, bool intra) {
    if (intra) return {};
    const auto direct_pair = direct_mvs(p, row, col);
    if (direct) return direct_pair;
    // Outside the Advanced profile the B pull-back counts 32 units per macroblock, so lo is -28
    // instead of -60.
    const unsigned sh = p.profile == Profile::Advanced ? 6 : 5;
    const int64_t lo = 4 - (int64_t{1} << sh);
    const int64_t scale = p.half_pel ? 2 : 1;
    auto predict = [&](std::span<const MotionVector> list, MotionVector dmv) {
        MotionVector pred = predict_mv_median(list, p.mb_width, row, col);
        pred.x = pull_back(int64_t{col} << sh, pred.x, lo, (int64_t{p.mb_width} << sh) - 4);
        pred.y = pull_back(int64_t{row} << sh, pred.y, lo, (int64_t{p.mb_height} << sh) - 4);
        return MotionVector{wrap_mv(narrow(pred.x + scale * dmv.x), p.range.rx),
                            wrap_mv(narrow(pred.y + scale * dmv.y), p.range.ry)};
    };
    // The direction that `type` leaves out keeps its direct-mode vector rather than zero.
    std::pair<MotionVector, MotionVector> out = direct_pair;
    if (type != BPredictionType::Backward) out.first = predict(p.forward, dmv_forward);
    if (type != BPredictionType::Forward) out.second = predict(p.backward, dmv_backward);
    return out;
}

}  // namespace wmv_decoder::vc1
