/*
 * Decodes WMV2 pictures into planar YUV frames. The decoder looks for a picture header at byte
 * offsets 0 to 16 of each object, ranks the finds by a trial parse, decodes the best few and takes
 * the one that fits the data. The context holds the code tables, the sequence flags and the
 * neighbour state (DC, AC, coded flags, motion vectors), of which each picture resets the part it
 * uses. Macroblocks go in raster order, because prediction reads neighbours to the left and above
 * that must already be stored. P pictures also read the kept reference, which is replaced after a
 * picture has decoded.
 */
#include "na_wmv_player/wmv2.h"

#include "na_wmv_player/na_simple_idct.h"
#include "na_wmv_player/wmv2_loop_filter.h"
#include "na_wmv_player/wmv2_mc.h"
#include "na_wmv_player/wmv2_tables.h"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace wmv_decoder {

namespace decoder {

namespace {

namespace tables = wmv2_tables;

// Each scan maps a position in code order to row × 8 + column. Intra blocks choose among the first
// three by AC prediction and its direction. Their run-level codes start after position 0, so the
// DC already stored there is not overwritten.
constexpr uint8_t kScanIntraNormal[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 48, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 56, 49, 57, 42,
    35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 58, 51, 59, 44, 37, 30, 23, 31, 38, 45, 52, 60, 53, 61, 46, 39, 47, 54, 62, 55, 63};
constexpr uint8_t kScanIntraTop[64] = {
    0,  1,  8,  2,  3,  9,  16, 24, 17, 10, 4,  5,  11, 18, 25, 32, 40, 48, 33, 26, 19, 12, 6,  7,  13, 20, 27, 34, 41, 56, 49, 57,
    42, 35, 28, 21, 14, 15, 22, 29, 36, 43, 50, 58, 51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kScanIntraLeft[64] = {
    0,  8,  16, 1,  24, 32, 40, 9,  2,  3,  10, 17, 25, 48, 56, 41, 33, 26, 18, 11, 4,  5,  12, 19, 27, 34, 49, 57, 50, 42, 35, 28,
    20, 13, 6,  7,  14, 21, 29, 36, 43, 51, 58, 59, 52, 44, 37, 30, 22, 15, 23, 31, 38, 45, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kScanInter[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 48, 56, 41, 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 49, 57, 58,
    50, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 51, 59, 60, 52, 44, 37, 30, 23, 31, 38, 45, 53, 61, 62, 54, 46, 39, 47, 55, 63};
// The half-block scans: 32 positions, the rest 0.
constexpr uint8_t kScanAbt8x4[64] = {0,  1,  2,  8,  3,  9,  10, 16, 4,  11, 17, 24, 18, 12, 5,  19,
                                     25, 13, 20, 26, 27, 6,  21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
constexpr uint8_t kScanAbt4x8[64] = {0,  8,  1,  16, 9,  24, 17, 2,  32, 10, 25, 40, 18, 48, 33, 26,
                                     56, 41, 34, 3,  49, 57, 11, 42, 19, 50, 27, 58, 35, 43, 51, 59};

// Wraps modulo 65536 instead of saturating: 40000 becomes -25536.
inline int16_t s16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// 0, 10 → 1, 11 → 2; missing bits read as 0.
int ternary(BitReader& r) {
    if (!r.read_bit()) return 0;
    return 1 + static_cast<int>(r.read_bit());
}

// The quantiser picks the row (up to 10, 11 to 20, above 20) and the transmitted index t the
// column: q = 15 with t = 2 gives table 2. The trial parse and the P decoder must share this
// mapping, or they would read the first macroblock with different tables.
uint64_t cbp_table_of(int q, int t) {
    static constexpr uint8_t kMap[3][3] = {{0, 2, 1}, {1, 0, 2}, {2, 1, 0}};
    return kMap[(q > 10) + (q > 20)][t];
}

DecoderError invalid(const char* message) { return DecoderError::invalid_data(message); }

// Runs `transform(plane, start, stride)` on a bw × bh area at (x, y) of a pw × ph plane; areas that
// reach past the plane's edge go through a scratch block, so only samples inside the plane change.
template <typename Transform>
void place(std::vector<uint8_t>& plane, uint32_t pw, uint32_t ph, uint64_t x, uint64_t y, int bw, int bh,
           Transform&& transform) {
    // A block wholly outside the plane is dropped here. Its bits have been read by then, so the
    // stream stays in step.
    if (pw == 0 || ph == 0 || plane.size() < uint64_t{pw} * ph || x >= pw || y >= ph) return;
    if (x + static_cast<uint64_t>(bw) <= pw && y + static_cast<uint64_t>(bh) <= ph) {
        transform(std::span<uint8_t>(plane), static_cast<size_t>(y * pw + x), size_t{pw});
        return;
    }
    // The scratch block has a stride of 8, so bw and bh may be at most 8. For an 8 × 8 block at x
    // = 16 of a plane 20 wide, columns 16 to 19 are copied in and back, and the other four start
    // as zero and are thrown away.
    uint8_t scratch[64] = {};
    for (int j = 0; j < bh; ++j)
        for (int i = 0; i < bw; ++i)
            if (x + i < pw && y + j < ph) scratch[j * 8 + i] = plane[(y + j) * pw + x + i];
    transform(std::span<uint8_t>(scratch), size_t{0}, size_t{8});
    for (int j = 0; j < bh; ++j)
        for (int i = 0; i < bw; ++i)
            if (x + i < pw && y + j < ph) plane[(y + j) * pw + x + i] = scratch[j * 8 + i];
}

// Where one block lies. The plane pointer is borrowed from the frame, so the frame must outlive
// it.
struct BlockPlace {
    std::vector<uint8_t>* plane;
    uint32_t pw, ph;
    uint64_t x, y;
};

// Blocks 0 to 3 are the luma quarters (bit 0 of n: right, bit 1: lower), 4 is U and 5 is V. For
// row 2, column 3, block 3 lies at (56, 40) and both chroma blocks at (24, 16) of their half-size
// planes.
BlockPlace block_place(YuvFrame& f, uint32_t row, uint32_t col, int n) {
    if (n < 4)
        return {&f.y, f.width, f.height, 16ull * col + 8ull * (n & 1), 16ull * row + 8ull * (n >> 1)};
    return {n == 4 ? &f.u : &f.v, f.width / 2, f.height / 2, 8ull * col, 8ull * row};
}

}  // namespace

// The tables are built on the first call and shared by all contexts. Initialisation of a local
// static is thread-safe, so contexts may be created from several threads.
std::shared_ptr<const Wmv2Tables> Wmv2Tables::get() {
    static const std::shared_ptr<const Wmv2Tables> shared = [] {
        auto t = std::make_shared<Wmv2Tables>();
        for (int i = 0; i < 4; ++i) t->wmv2_inter_mb_tables[i] = vlc::table_of(tables::kInterMb[i], tables::kInterMbCount);
        for (int i = 0; i < 2; ++i) t->wmv2_mv_tables[i] = vlc::table_of(tables::kMv[i], tables::kMvCount);
        return std::shared_ptr<const Wmv2Tables>(std::move(t));
    }();
    return shared;
}

DecoderContext DecoderContext::make(uint32_t width, uint32_t height) {
    DecoderContext c;
    c.width = width;
    c.height = height;
    // Partial macroblocks count as whole ones. The sum is taken in 64 bits so that a width close
    // to 2^32 cannot wrap.
    c.mb_width = static_cast<uint32_t>((uint64_t{width} + 15) / 16);
    c.mb_height = static_cast<uint32_t>((uint64_t{height} + 15) / 16);
    c.wmv2_slice_rows = std::max<uint64_t>(c.mb_height, 1);
    c.tables = Wmv2Tables::get();
    const size_t count = size_t{c.mb_width} * c.mb_height;
    // The neighbour arrays have different layouts: coded flags form a grid of luma blocks 2 ×
    // mb_width wide, DC values are grouped by six per macroblock, and AC values lie at macroblock
    // × 6 + block.
    c.wmv2_coded_block.assign(4 * count, 0);
    // 1024 is the DC of a block that has not been decoded; at a DC scale of 8 it predicts 128.
    c.wmv2_dc_values.assign(count, {1024, 1024, 1024, 1024, 1024, 1024});
    c.wmv2_dc_stride = c.mb_width;
    c.wmv2_skip.assign(count, 0);
    c.wmv2_mvs.assign(count, MotionVector{});
    c.wmv2_ac_values.assign(6 * count, {});
    return c;
}

// Fewer than four bytes leave the flags as they are. The context must already have its size,
// because the slice height is derived from mb_height.
void DecoderContext::apply_wmv2_extradata(std::span<const uint8_t> extradata) {
    if (extradata.size() < 4) return;
    BitReader r(extradata.first(4));
    r.skip(16);
    wmv2_mspel = r.read_bit();
    wmv2_loop_filter = r.read_bit();
    wmv2_abt = r.read_bit();
    wmv2_j_type = r.read_bit();
    wmv2_top_left_mv = r.read_bit();
    wmv2_per_mb_rl = r.read_bit();
    const uint32_t slices = r.read(3);
    // 30 macroblock rows in 2 slices give 15 rows each. More slices than rows give 0, which
    // predict_wmv2_mv tests before it divides.
    if (slices != 0) wmv2_slice_rows = mb_height / slices;
}

// A trial parse up to the first macroblock: 1 when its codes can be read, 0 when not. It is const,
// so candidates can be compared without disturbing the decoder. Its field order follows
// decode_wmv2_i_picture and decode_wmv2_p_picture, and a change to the header parsing there has to
// be repeated here.
int DecoderContext::decode_wmv2_picture_header(std::span<const uint8_t> data, const Wmv2HeaderCandidate& candidate) const {
    BitReader r = vlc::reader_at(data, candidate.bit_offset);
    const int q = candidate.quantiser;
    // A DC size code and what follows it; false when the code cannot be read.
    auto dc_code = [&](const Vlc& table) {
        auto v = vlc::read_whole_symbol(table, r);
        if (!v) return false;
        if (*v == 0) return true;
        // 119 is the escape: the magnitude follows in 8 bits. A difference of 0 has no sign bit.
        if (*v == 119) r.skip(8);
        r.read_bit();
        return true;
    };
    if (!candidate.p_picture) {
        if (wmv2_j_type && !r.at_end() && r.read_bit()) return 1;
        const bool mb_rl = wmv2_per_mb_rl && r.read_bit();
        if (!mb_rl) {
            ternary(r);
            ternary(r);
        }
        const auto& dc = tables->shared.dc_tables[r.read_bit()];
        auto code = vlc::read_whole_symbol(tables->shared.intra_mb_table, r);
        if (!code) return 0;
        r.read_bit();
        if (mb_rl && *code != 0) ternary(r);
        for (int b = 0; b < 6; ++b)
            if (!dc_code(dc[b < 4 ? 0 : 1])) return 0;
        return 1;
    }
    const uint32_t skip_type = r.read(2);
    bool first_skipped = false;
    if (skip_type == 1) first_skipped = r.read_bit();
    else if (skip_type >= 2) first_skipped = r.read_bit() || r.read_bit();
    const int t = ternary(r);
    const auto& mb_table = tables->wmv2_inter_mb_tables[cbp_table_of(q, t)];
    if (wmv2_mspel) r.read_bit();
    if (wmv2_abt && r.read_bit()) ternary(r);
    const bool mb_rl = wmv2_per_mb_rl && r.read_bit();
    if (!mb_rl) ternary(r);
    const auto& dc = tables->shared.dc_tables[r.read_bit()];
    const auto& mv_table = tables->wmv2_mv_tables[r.read_bit()];
    // A skipped first macroblock has no code that could be tested.
    if (first_skipped) return 1;
    auto code = vlc::read_whole_symbol(mb_table, r);
    if (!code) return 0;
    // Bit 0x40 marks an inter macroblock, whose motion vector code is tested; an intra one
    // continues with its AC prediction flag and first DC code.
    if (*code & 0x40) {
        auto mv = vlc::read_whole_symbol(mv_table, r);
        if (!mv) return 0;
        return 1;
    }
    r.read_bit();
    if (mb_rl && (*code & 63)) ternary(r);
    return dc_code(dc[0]) ? 1 : 0;
}

// Returns false and leaves the frame alone when there is no reference. With equal sizes the planes
// are assigned one by one, which lets the frame reuse its storage.
bool DecoderContext::restore_reference(YuvFrame& frame) const {
    if (!wmv2_reference) return false;
    if (frame.width == wmv2_reference->width && frame.height == wmv2_reference->height) {
        frame.y = wmv2_reference->y;
        frame.u = wmv2_reference->u;
        frame.v = wmv2_reference->v;
    } else {
        frame = wmv2_reference->clone();
    }
    return true;
}

void DecoderContext::reset_picture_state(bool intra) {
    const size_t count = size_t{mb_width} * mb_height;
    wmv2_dc_values.assign(count, {1024, 1024, 1024, 1024, 1024, 1024});
    wmv2_dc_stride = mb_width;
    // Zero means that the field widths of the third escape have not been sent; the first such
    // escape of a picture reads them.
    wmv2_esc3_level_len = 0;
    wmv2_esc3_run_len = 0;
    std::fill(wmv2_ac_values.begin(), wmv2_ac_values.end(), std::array<int16_t, 16>{});
    if (intra) std::fill(wmv2_coded_block.begin(), wmv2_coded_block.end(), 0);
    else wmv2_mvs.assign(count, MotionVector{});
}

// Predicts a block's DC from its left (a), upper left (b) and upper (c) neighbours, and returns
// the direction that AC prediction will follow. Neighbours outside the picture count as 1024, and
// so do those in inter or skipped macroblocks, which still hold the reset value.
std::pair<int, DcDirection> DecoderContext::predict_wmv2_dc(uint32_t row, uint32_t col, int n, int scale) const {
    auto at = [&](int64_t mb_row, int64_t mb_col, int block) -> int {
        if (mb_row < 0 || mb_col < 0 || mb_row >= mb_height || mb_col >= mb_width) return 1024;
        return wmv2_dc_values[static_cast<size_t>(mb_row) * wmv2_dc_stride + static_cast<size_t>(mb_col)][block];
    };
    int a, b, c;
    if (n < 4) {
        auto luma = [&](int64_t bx, int64_t by) {
            if (bx < 0 || by < 0) return 1024;
            return at(by / 2, bx / 2, static_cast<int>((by % 2) * 2 + bx % 2));
        };
        // Luma neighbours are found on the grid of 8 × 8 blocks, so one formula works inside a
        // macroblock and across its border: block 1 of macroblock (0, 0) is at bx = 1, and its
        // left neighbour is block 0 of the same macroblock.
        const int64_t bx = 2 * int64_t{col} + (n & 1), by = 2 * int64_t{row} + (n >> 1);
        a = luma(bx - 1, by);
        b = luma(bx - 1, by - 1);
        c = luma(bx, by - 1);
    } else {
        a = at(row, int64_t{col} - 1, n);
        b = at(int64_t{row} - 1, int64_t{col} - 1, n);
        c = at(int64_t{row} - 1, col, n);
    }
    // Stored values carry the DC scale, so they are divided, with rounding, by the scale of this
    // block: 1024 gives 128 at scale 8 and 114 at scale 9.
    a = (a + scale / 2) / scale;
    b = (b + scale / 2) / scale;
    c = (c + scale / 2) / scale;
    // The neighbour across the smaller change is dropped: a = 128, b = 126, c = 90 compares 2 with
    // 36 and predicts 90 from above. A tie goes to the left.
    if (std::abs(b - a) < std::abs(c - b)) return {c, DcDirection::Top};
    return {a, DcDirection::Left};
}

// Reads one block's coefficients up to and including the last one. `start` is the position before
// the first possible coefficient: 0 for intra blocks, whose DC is coded separately, and -1 for
// inter blocks, so that a run of 0 reaches position 0.
VoidDecodeResult DecoderContext::read_run_level(BitReader& r, const RunLevelTable& t, int q, bool intra,
                                                const uint8_t* scan, CoefficientBlock& block, int start) {
    // At q = 8 the factor is 16 and the offset 7, so level 3 becomes 55. The offset is odd for
    // every q: q itself when odd, otherwise q − 1.
    const int qmul = 2 * q, qadd = (q - 1) | 1;
    int i = start;
    while (true) {
        auto s = vlc::read_whole_symbol(t.codes, r);
        if (!s) return invalid(intra ? "WMV2: tcoeff VLC underrun" : "WMV2: inter tcoeff VLC underrun");
        int level = 0;
        bool escape3 = false;
        auto take = [&](uint32_t sym, int& run, int& lvl, bool& last) {
            run = t.runs[sym];
            lvl = t.levels[sym];
            last = sym >= t.last_start;
        };
        if (*s != t.n) {
            int run, lvl;
            bool last;
            take(*s, run, lvl, last);
            // The last coefficient adds 192, which pushes i past 62 and ends the loop below. From
            // i = 5, a last code with run 2 gives 200, and 200 − 192 stores at scan position 8.
            i += run + 1 + (last ? 192 : 0);
            level = lvl;
        } else if (r.read_bit()) {
            auto s2 = vlc::read_whole_symbol(t.codes, r);
            if (!s2) return invalid(intra ? "WMV2: escape1 VLC underrun" : "WMV2: inter escape1 VLC underrun");
            if (*s2 == t.n) {
                // i is at most 62 at the top of the loop and at least -1, so this step always ends
                // the block, with the value at scan[63].
                i += 66;
                level = t.max_level[0][1];
            } else {
                int run, lvl;
                bool last;
                take(*s2, run, lvl, last);
                i += run + 1 + (last ? 192 : 0);
                // The first escape extends the level: where the table's largest level for this run
                // is 4, a coded 2 means 6.
                level = lvl + t.max_level[last][run];
            }
        } else if (r.read_bit()) {
            auto s2 = vlc::read_whole_symbol(t.codes, r);
            if (!s2) return invalid(intra ? "WMV2: escape2 VLC underrun" : "WMV2: inter escape2 VLC underrun");
            if (*s2 == t.n) {
                i += 66 + t.max_run[0][0] + 1;
                level = 0;
            } else {
                int run, lvl;
                bool last;
                take(*s2, run, lvl, last);
                // The second escape extends the run: where the longest run for this level is 10, a
                // coded run of 3 advances i by 15. The level is capped at 64 for the lookup only.
                i += run + 1 + (last ? 192 : 0) + t.max_run[last][std::min(lvl, 64)] + 1;
                level = lvl;
            }
        } else {
            // The third escape sends last flag, run, sign and level as plain fields. The first one
            // in a picture also sends the widths of level and run, which later ones reuse.
            const bool last = r.read_bit();
            if (wmv2_esc3_level_len == 0) {
                int ll;
                if (q >= 8) {
                    // Each 0 bit adds one to the width and a 1 ends it, so 001 gives 4. At 8 the
                    // loop stops without an end bit.
                    ll = 2;
                    while (ll < 8 && !r.read_bit()) ++ll;
                } else {
                    ll = static_cast<int>(r.read(3));
                    if (ll == 0) ll = 8 + static_cast<int>(r.read_bit());
                }
                wmv2_esc3_level_len = static_cast<uint8_t>(ll);
                wmv2_esc3_run_len = static_cast<uint8_t>(r.read(2) + 3);
            }
            const int run = static_cast<int>(r.read(wmv2_esc3_run_len));
            const bool negative = r.read_bit();
            level = static_cast<int>(r.read(wmv2_esc3_level_len));
            if (negative) level = -level;
            i += run + 1 + (last ? 192 : 0);
            escape3 = true;
        }
        int value;
        if (escape3) {
            // Intra levels stay unscaled here, because AC prediction is added to them before
            // decode_wmv2_intra_coeffs applies the quantiser. Inter values are scaled at once.
            value = intra ? level : (level > 0 ? level * qmul + qadd : level * qmul - qadd);
        } else {
            const bool negative = r.read_bit();
            value = intra ? level : level * qmul + qadd;
            if (negative) value = -value;
        }
        // Position 63 ends the block even without a last flag: i − 192 is then negative and
        // selects scan[63] below.
        if (i <= 62) {
            block[scan[i]] = s16(value);
            continue;
        }
        const int j = i - 192;
        // A run that leads out of the block also ends up at scan[63], so damaged data cannot write
        // outside the 64 coefficients.
        block[(j < 0 || j > 63) ? scan[63] : scan[j]] = s16(value);
        return {};
    }
}

// Decodes one intra block to dequantised coefficients and records its DC and AC for later
// neighbours. The order is fixed: DC, run-level codes, AC prediction, storing, and only then the
// quantiser.
DecodeResult<CoefficientBlock> DecoderContext::decode_wmv2_intra_coeffs(BitReader& r, uint32_t row, uint32_t col, int n,
                                                                       bool coded, int q, bool ac_pred) {
    q = std::clamp(q, 1, 31);
    // The DC scale grows with the quantiser and differs between luma and chroma: q = 5 gives 8 for
    // luma and 9 for chroma.
    const int scale = n < 4 ? (q <= 5 ? 8 : (q + 12) / 2) : (q <= 4 ? 8 : (q + 13) / 2);
    int diff = 0;
    // An unreadable DC code counts as a difference of 0, whereas an unreadable run-level code
    // fails the picture.
    if (auto v = vlc::read_whole_symbol(tables->shared.dc_tables[wmv2_dc_table & 1][n < 4 ? 0 : 1], r)) {
        if (*v != 0) {
            diff = *v == 119 ? static_cast<int>(r.read(8)) : static_cast<int>(*v);
            if (r.read_bit()) diff = -diff;
        }
    }
    const auto [pred, dir] = predict_wmv2_dc(row, col, n, scale);
    const int dc = diff + pred;
    const size_t mb = size_t{row} * mb_width + col;
    // Stored with the scale applied, since later blocks of this same macroblock may already
    // predict from it.
    wmv2_dc_values[mb][n] = dc * scale;

    CoefficientBlock block{};
    block[0] = s16(dc);
    const uint8_t* scan = !ac_pred ? kScanIntraNormal : dir == DcDirection::Top ? kScanIntraTop : kScanIntraLeft;
    // Tables 0 to 2 serve intra luma; 3 to 5 serve intra chroma and inter blocks alike.
    const RunLevelTable& t =
        tables->shared.run_level_tables[n < 4 ? std::min<int>(wmv2_rl_index, 2) : 3 + std::min<int>(wmv2_rl_chroma_index, 2)];
    if (coded) TRY(read_run_level(r, t, q, true, scan, block, 0));

    if (ac_pred) {
        // The neighbour in the prediction direction: macroblock offset and block.
        int64_t nr = row, nc = col;
        int nb = n;
        // From above, blocks 2 and 3 use blocks 0 and 1 of this macroblock; blocks 0 and 1 use 2
        // and 3 of the macroblock above. The left direction works the same way across columns, and
        // chroma uses the same block number next door.
        if (dir == DcDirection::Top) {
            if (n == 2 || n == 3) nb = n - 2;
            else {
                nr -= 1;
                if (n < 4) nb = n + 2;
            }
        } else {
            if (n == 1 || n == 3) nb = n - 1;
            else {
                nc -= 1;
                if (n < 4) nb = n + 1;
            }
        }
        // A neighbour outside the picture adds nothing. From above the first row is predicted,
        // from the left the first column.
        if (nr >= 0 && nc >= 0) {
            const auto& stored = wmv2_ac_values[(static_cast<size_t>(nr) * mb_width + static_cast<size_t>(nc)) * 6 + nb];
            if (dir == DcDirection::Top)
                for (int k = 1; k < 8; ++k) block[k] = s16(block[k] + stored[8 + k]);
            else
                for (int k = 1; k < 8; ++k) block[8 * k] = s16(block[8 * k] + stored[k]);
        }
    }
    // Stored even when this block uses no AC prediction, because a later one may. Entries 1 to 7
    // hold the first column and 9 to 15 the first row, as levels before the quantiser. Inter
    // macroblocks write nothing and keep the zeros of the reset.
    auto& mine = wmv2_ac_values[mb * 6 + n];
    for (int k = 1; k < 8; ++k) {
        mine[k] = block[8 * k];
        mine[8 + k] = block[k];
    }
    // The DC has its own scale, so the quantiser loop below starts at 1.
    block[0] = s16(block[0] * scale);
    const int qmul = 2 * q, qadd = (q - 1) | 1;
    for (int k = 1; k < 64; ++k) {
        const int c = block[k];
        if (c > 0) block[k] = s16(c * qmul + qadd);
        else if (c < 0) block[k] = s16(c * qmul - qadd);
    }
    return block;
}

DecodeResult<CoefficientBlock> DecoderContext::decode_wmv2_inter_coeffs(BitReader& r, int q, const uint8_t* scan) {
    q = std::clamp(q, 1, 31);
    CoefficientBlock block{};
    // Unlike the intra path, the block comes back already dequantised and needs no further step.
    TRY(read_run_level(r, tables->shared.run_level_tables[3 + std::min<int>(wmv2_rl_index, 2)], q, false, scan, block, -1));
    return block;
}

VoidDecodeResult DecoderContext::decode_wmv2_intra_blocks(BitReader& r, uint32_t row, uint32_t col, const bool coded[6],
                                                          int q, bool ac_pred, YuvFrame& frame) {
    for (int n = 0; n < 6; ++n) {
        // Blocks that are not coded still carry a DC, so all six are read and written. The
        // transform overwrites the pixels, so nothing has to be predicted into the frame first.
        CoefficientBlock block = TRY(decode_wmv2_intra_coeffs(r, row, col, n, coded[n], q, ac_pred));
        const BlockPlace p = block_place(frame, row, col, n);
        place(*p.plane, p.pw, p.ph, p.x, p.y, 8, 8, [&](std::span<uint8_t> plane, size_t start, size_t stride) {
            na_simple_idct::wmv2_idct_put(plane, start, stride, block.data());
        });
    }
    return {};
}

// Predicts a motion vector from the left (A), upper (B) and upper right (C) macroblocks. Those
// outside the picture count as zero, as do skipped and intra ones. It may consume a bit, so it
// must be called exactly where that bit lies in the stream.
MotionVector DecoderContext::predict_wmv2_mv(BitReader& r, uint32_t row, uint32_t col) const {
    const size_t idx = size_t{row} * mb_width + col;
    const MotionVector A = col > 0 ? wmv2_mvs[idx - 1] : MotionVector{};
    const MotionVector B = row > 0 ? wmv2_mvs[idx - mb_width] : MotionVector{};
    const MotionVector C = (row > 0 && col + 1 < mb_width) ? wmv2_mvs[idx - mb_width + 1] : MotionVector{};
    const bool slice_start = wmv2_slice_rows != 0 && row % wmv2_slice_rows == 0;
    if (!(col == 0 || slice_start || wmv2_pic_mspel || !wmv2_top_left_mv)) {
        const int d = std::max(std::abs(A.x - B.x), std::abs(A.y - B.y));
        // Where the left and upper vectors differ by 8 or more in a component, the stream says
        // which one to use: 1 for upper, 0 for left.
        if (d >= 8) return r.read_bit() ? B : A;
    }
    // The row above belongs to another slice, so only the left vector is used.
    if (slice_start) return A;
    // The middle of the three values: 3, 9 and 5 give max(3, min(9, 5)) = 5.
    auto median = [](int a, int b, int c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); };
    return MotionVector{median(A.x, B.x, C.x), median(A.y, B.y, C.y)};
}

VoidDecodeResult DecoderContext::decode_wmv2_i_picture(BitReader& r, int q, YuvFrame& frame) {
    wmv2_j_picture = 0;
    if (wmv2_j_type && r.bits_left() >= 8) wmv2_j_picture = static_cast<uint8_t>(r.read_bit());
    if (wmv2_j_picture)
        return DecoderError::unsupported("WMV2: J-type (IntraX8) pictures are not implemented by the native decoder");
    wmv2_mb_rl = (wmv2_per_mb_rl && !r.at_end()) ? static_cast<uint8_t>(r.read_bit()) : 0;
    if (!wmv2_mb_rl) {
        // The chroma index comes before the luma index.
        wmv2_rl_chroma_index = static_cast<uint8_t>(ternary(r));
        wmv2_rl_index = static_cast<uint8_t>(ternary(r));
    }
    wmv2_dc_table = r.read_bit();
    wmv2_no_rounding = true;
    reset_picture_state(true);
    const uint64_t stride = 2ull * mb_width;
    for (uint32_t row = 0; row < mb_height; ++row) {
        for (uint32_t col = 0; col < mb_width; ++col) {
            // Data that ends early ends the picture without an error; the macroblocks not reached
            // keep what the frame held before.
            if (r.at_end()) return {};
            // An unreadable code counts as 0, which leaves the luma flags at their predicted
            // values.
            const uint32_t code = vlc::read_whole_symbol(tables->shared.intra_mb_table, r).value_or(0);
            bool coded[6];
            for (int n = 0; n < 4; ++n) {
                const int64_t bx = 2 * int64_t{col} + (n & 1), by = 2 * int64_t{row} + (n >> 1);
                auto flag = [&](int64_t x, int64_t y) -> uint8_t {
                    return (x < 0 || y < 0) ? 0 : wmv2_coded_block[static_cast<size_t>(y * stride + x)];
                };
                const uint8_t L = flag(bx - 1, by), T = flag(bx, by - 1), D = flag(bx - 1, by - 1);
                // The stream sends the difference from a predicted flag: the left one if the upper
                // left and upper flags agree, otherwise the upper one. With L = 1, T = 0, D = 0
                // the prediction is 1, so a sent 1 means not coded. Later luma blocks read the
                // flags stored here; chroma flags are sent directly.
                const uint8_t pred = D == T ? L : T;
                const uint8_t val = static_cast<uint8_t>(((code >> (5 - n)) & 1) ^ pred);
                wmv2_coded_block[static_cast<size_t>(by * stride + bx)] = val;
                coded[n] = val;
            }
            coded[4] = (code >> 1) & 1;
            coded[5] = code & 1;
            const bool ac_pred = r.read_bit();
            // A macroblock's own table index is sent only if it has a coded block to use it.
            if (wmv2_mb_rl && std::any_of(coded, coded + 6, [](bool b) { return b; })) {
                wmv2_rl_index = wmv2_rl_chroma_index = static_cast<uint8_t>(ternary(r));
            }
            TRY(decode_wmv2_intra_blocks(r, row, col, coded, q, ac_pred, frame));
        }
    }
    return {};
}

VoidDecodeResult DecoderContext::decode_wmv2_p_picture(BitReader& r, int q, YuvFrame& frame) {
    if (r.bits_left() < 2) return invalid("WMV2: missing skip_type");
    wmv2_skip_type = static_cast<uint8_t>(r.read(2));
    const size_t count = size_t{mb_width} * mb_height;
    wmv2_skip.assign(count, 0);
    // Type 1 sends one flag per macroblock. Types 2 and 3 first send a flag for a whole row or
    // column, followed by single flags only where it is 0. Type 0 skips nothing.
    switch (wmv2_skip_type) {
    case 1:
        if (r.bits_left() < count) return invalid("WMV2: skip map truncated");
        for (size_t i = 0; i < count; ++i) wmv2_skip[i] = static_cast<uint8_t>(r.read_bit());
        break;
    case 2:
        for (uint32_t row = 0; row < mb_height; ++row) {
            if (r.at_end()) return invalid("WMV2: skip row flag missing");
            if (r.read_bit()) std::fill_n(wmv2_skip.begin() + static_cast<ptrdiff_t>(size_t{row} * mb_width), mb_width, 1);
            else
                for (uint32_t col = 0; col < mb_width; ++col) wmv2_skip[size_t{row} * mb_width + col] = static_cast<uint8_t>(r.read_bit());
        }
        break;
    case 3:
        for (uint32_t col = 0; col < mb_width; ++col) {
            if (r.at_end()) return invalid("WMV2: skip col flag missing");
            const bool all = r.read_bit();
            for (uint32_t row = 0; row < mb_height; ++row)
                wmv2_skip[size_t{row} * mb_width + col] = all ? 1 : static_cast<uint8_t>(r.read_bit());
        }
        break;
    default: break;
    }
    const uint64_t coded_mbs = static_cast<uint64_t>(std::count(wmv2_skip.begin(), wmv2_skip.end(), 0));
    // Every macroblock that is not skipped needs at least one bit, so a map that promises more of
    // them than there are bits left is refused before any pixel work.
    if (coded_mbs > r.bits_left()) return invalid("WMV2: coded MB count exceeds remaining bits");

    wmv2_cbp_table = cbp_table_of(q, ternary(r));
    wmv2_pic_mspel = wmv2_mspel ? static_cast<uint8_t>(r.read_bit()) : 0;
    if (wmv2_abt) {
        const bool flag = r.read_bit();
        // A set flag means one transform type for the whole picture; a clear one leaves the choice
        // to each macroblock.
        wmv2_per_mb_abt = flag ? 0 : 1;
        if (flag) wmv2_abt_type = static_cast<uint8_t>(ternary(r));
    } else {
        wmv2_per_mb_abt = 0;
        wmv2_abt_type = 0;
    }
    wmv2_mb_rl = (wmv2_per_mb_rl && !r.at_end()) ? static_cast<uint8_t>(r.read_bit()) : 0;
    if (!wmv2_mb_rl) wmv2_rl_index = wmv2_rl_chroma_index = static_cast<uint8_t>(ternary(r));
    if (r.bits_left() < 2) return invalid("WMV2: truncated secondary header");
    wmv2_dc_table = r.read_bit();
    wmv2_mv_table = r.read_bit();
    // The rounding mode alternates from one P picture to the next, so it depends on the pictures
    // decoded before. This is why decode_frame restores it before each try.
    wmv2_no_rounding = !wmv2_no_rounding;
    reset_picture_state(false);

    std::optional<YuvFrame> black;
    // Without a reference, a newly made frame of the same size is predicted from.
    if (!wmv2_reference) black = YuvFrame::make(frame.width, frame.height);
    const YuvFrame& ref = wmv2_reference ? *wmv2_reference : *black;
    auto predict = [&](uint32_t row, uint32_t col, MotionVector mv, int hshift) {
        if (wmv2_pic_mspel) wmv2_mc::mc_wmv2_mspel(frame, ref, row, col, mv.x, mv.y, hshift, wmv2_no_rounding);
        else wmv2_mc::mc_wmv2_mb(frame, ref, row, col, mv.x, mv.y, wmv2_no_rounding);
    };

    for (uint32_t row = 0; row < mb_height; ++row) {
        for (uint32_t col = 0; col < mb_width; ++col) {
            if (r.at_end()) return {};
            const size_t idx = size_t{row} * mb_width + col;
            if (wmv2_skip[idx]) {
                wmv2_hshift = 0;
                predict(row, col, MotionVector{}, 0);
                // Neighbours predict from this entry, so a skipped macroblock has to record its
                // zero vector.
                wmv2_mvs[idx] = MotionVector{};
                continue;
            }
            auto code = vlc::read_whole_symbol(tables->wmv2_inter_mb_tables[wmv2_cbp_table], r);
            if (!code) return invalid("WMV2: MB header VLC underrun");
            const uint32_t cbp = *code & 63;
            bool coded[6];
            // The pattern runs from the top bit down: 0x21 marks blocks 0 and 5 as coded.
            for (int n = 0; n < 6; ++n) coded[n] = (cbp >> (5 - n)) & 1;
            if (!(*code & 0x40)) {
                const bool ac_pred = r.read_bit();
                if (wmv2_mb_rl && cbp) wmv2_rl_index = wmv2_rl_chroma_index = static_cast<uint8_t>(ternary(r));
                TRY(decode_wmv2_intra_blocks(r, row, col, coded, q, ac_pred, frame));
                wmv2_mvs[idx] = MotionVector{};
                continue;
            }
            const MotionVector pred = predict_wmv2_mv(r, row, col);
            bool per_block_abt = false;
            // When each macroblock chooses its own type, this start value is replaced below
            // wherever a coded block exists, so an old picture type is not applied.
            int mb_abt = wmv2_abt_type;
            if (cbp) {
                if (wmv2_mb_rl) wmv2_rl_index = wmv2_rl_chroma_index = static_cast<uint8_t>(ternary(r));
                if (wmv2_abt && wmv2_per_mb_abt) {
                    if (r.read_bit()) per_block_abt = true;
                    else mb_abt = ternary(r);
                }
            }
            int dx, dy;
            auto sym = vlc::read_whole_symbol(tables->wmv2_mv_tables[wmv2_mv_table], r);
            // A symbol packs both differences as x × 256 + y, each offset by 32: 0x211E is 33 and
            // 30, meaning +1 and -2. Symbol 0, or a code that cannot be read, is followed by two
            // plain 6-bit values.
            if (sym && *sym != 0) {
                dx = static_cast<int>(*sym / 256);
                dy = static_cast<int>(*sym % 256);
            } else {
                dx = static_cast<int>(r.read(6));
                dy = static_cast<int>(r.read(6));
            }
            // Keeps components within -63 to 63 by wrapping: 70 becomes 6 and -64 becomes 0.
            auto wrap = [](int v) { return v >= 64 ? v - 64 : v <= -64 ? v + 64 : v; };
            const MotionVector mv{wrap(pred.x + dx - 32), wrap(pred.y + dy - 32)};
            // This bit is in the stream only for an mspel picture and a vector with at least one
            // odd component.
            wmv2_hshift = (wmv2_pic_mspel && ((mv.x | mv.y) & 1)) ? static_cast<uint8_t>(r.read_bit()) : 0;
            wmv2_mvs[idx] = mv;
            // The prediction has to be in the frame first, because the residual blocks below are
            // added to it.
            predict(row, col, mv, wmv2_hshift);

            for (int n = 0; n < 6; ++n) {
                if (!coded[n]) continue;
                // With a choice per block, the type stands directly before that block's
                // coefficients, so it cannot be read ahead for all six.
                const int type = per_block_abt ? ternary(r) : mb_abt;
                const BlockPlace p = block_place(frame, row, col, n);
                if (type == 0) {
                    CoefficientBlock block = TRY(decode_wmv2_inter_coeffs(r, q, kScanInter));
                    place(*p.plane, p.pw, p.ph, p.x, p.y, 8, 8, [&](std::span<uint8_t> plane, size_t start, size_t stride) {
                        na_simple_idct::wmv2_idct_add(plane, start, stride, block.data());
                    });
                    continue;
                }
                const int pattern = ternary(r);
                // Pattern 0 codes only the second half, 1 both and 2 only the first. A half that
                // is not coded stays zero and adds nothing.
                const bool first = pattern != 0, second = pattern != 2;
                const uint8_t* scan = type == 1 ? kScanAbt8x4 : kScanAbt4x8;
                CoefficientBlock halves[2] = {};
                if (first) halves[0] = TRY(decode_wmv2_inter_coeffs(r, q, scan));
                if (second) halves[1] = TRY(decode_wmv2_inter_coeffs(r, q, scan));
                // Both halves in one block: the upper and lower rows (8x4), or the left and right
                // columns (4x8), transformed and added together.
                CoefficientBlock both;
                // Each half fills the first 4 rows or 4 columns of its own array. For 8x4, row 5
                // of the joined block is row 1 of the second half; for 4x8, column 6 is column 2
                // of the second half.
                for (int r = 0; r < 8; ++r)
                    for (int c = 0; c < 8; ++c)
                        both[8 * r + c] = type == 1 ? halves[r >> 2][8 * (r & 3) + c] : halves[c >> 2][8 * r + (c & 3)];
                const uint8_t simple = type == 1 ? na_simple_idct::kSimple8x4 : na_simple_idct::kSimple4x8;
                place(*p.plane, p.pw, p.ph, p.x, p.y, 8, 8, [&](std::span<uint8_t> plane, size_t start, size_t stride) {
                    na_simple_idct::wmv2_abt_idct_add(plane, start, stride, both.data(), simple);
                });
            }
        }
    }
    return {};
}

// Decodes one known candidate and makes it the reference. If decoding fails, the old reference
// stays.
DecodeResult<uint64_t> DecoderContext::decode_wmv2_picture(std::span<const uint8_t> data, const Wmv2HeaderCandidate& candidate,
                                                     uint32_t w, uint32_t h, YuvFrame& frame) {
    const uint64_t left = TRY(decode_wmv2_picture_pixels(data, candidate, w, h, frame));
    keep_wmv2_reference(frame);
    return left;
}

DecodeResult<uint64_t> DecoderContext::decode_wmv2_picture_pixels(std::span<const uint8_t> data,
                                                            const Wmv2HeaderCandidate& candidate, uint32_t w,
                                                            uint32_t h, YuvFrame& frame) {
    // The neighbour arrays are sized by macroblock count, so a new size needs a new context.
    // Wmv2Decoder passes the size its context was made with and does not come through here.
    if (w != width || h != height) {
        DecoderContext fresh = make(w, h);
        *this = std::move(fresh);
    }
    // The picture repeats the reference. No macroblock is read and the rounding mode stays as it
    // is; 0 bits left makes the candidate count as fitting.
    if (candidate.all_skipped) {
        restore_reference(frame);
        return uint64_t{0};
    }
    BitReader r = vlc::reader_at(data, candidate.bit_offset);
    const int q = candidate.quantiser;
    if (candidate.p_picture) TRY(decode_wmv2_p_picture(r, q, frame));
    else TRY(decode_wmv2_i_picture(r, q, frame));
    // Filtering comes before the picture is kept, so later P pictures predict from filtered
    // samples.
    if (wmv2_loop_filter) {
        if (!candidate.p_picture) std::fill(wmv2_skip.begin(), wmv2_skip.end(), 0);
        wmv2_loop_filter::filter_picture(frame, mb_width, mb_height, wmv2_skip, q);
    }
    return r.bits_left();
}

void DecoderContext::keep_wmv2_reference(const YuvFrame& frame) {
    // The copy goes into the reference's own storage (no new allocation from picture to picture).
    if (wmv2_reference) *wmv2_reference = frame;
    else wmv2_reference = frame.clone();
}

}  // namespace decoder

namespace wmv2 {

VoidDecodeResult check_video_size(uint32_t width, uint32_t height) {
    if (width > kMaxSide || height > kMaxSide || uint64_t{width} * height > kMaxSamples)
        return DecoderError::invalid_data(fmt::format("video size {}x{} exceeds decoder limit", width, height));
    return {};
}

std::optional<Wmv2HeaderCandidate> probe_wmv2_picture_header(std::span<const uint8_t> data, uint32_t mb_columns,
                                                             uint32_t mb_rows) {
    if (data.empty()) return std::nullopt;
    Wmv2HeaderCandidate c;
    c.p_picture = data[0] & 0x80;
    if (c.p_picture) {
        c.quantiser = (data[0] >> 2) & 31;
    } else {
        if (data.size() < 2) return std::nullopt;
        c.quantiser = data[1] >> 3;
    }
    if (c.quantiser == 0) return std::nullopt;
    // Skip types 2 and 3 send row or column flags from bit 8 on. If all are 1, no single flags lie
    // between them and the whole picture is skipped, so the flags can be compared in groups of up
    // to 25 bits. The first 0 settles the question.
    if (c.p_picture && (data[0] & 0x02)) {
        const uint32_t type = data[0] & 3;
        uint64_t left = type == 3 ? mb_columns : mb_rows;
        vlc::BitReader r = vlc::reader_at(data, 8);
        c.all_skipped = true;
        while (left > 0) {
            const unsigned n = static_cast<unsigned>(std::min<uint64_t>(left, 25));
            auto bits = r.try_read(n);
            // Data too short for its own flags is not a header.
            if (!bits) return std::nullopt;
            left -= n;
            if (*bits != (1u << n) - 1) {
                c.all_skipped = false;
                break;
            }
        }
    }
    // The offset points just behind the quantiser, so the picture decoder reads the skip type
    // again.
    c.bit_offset = c.p_picture ? 6 : 13;
    return c;
}

DecodeResult<Wmv2Decoder> Wmv2Decoder::create(uint32_t width, uint32_t height, std::span<const uint8_t> extradata) {
    // Checked first, so that the rounding and the allocations below work with limited sizes.
    TRY(check_video_size(width, height));
    // Pictures are decoded in whole macroblocks, so 1080 rows become 1088. The requested size is
    // kept separately for the crop.
    const uint32_t coded_width = (width + 15) / 16 * 16, coded_height = (height + 15) / 16 * 16;
    DecoderContext context = DecoderContext::make(coded_width, coded_height);
    context.apply_wmv2_extradata(extradata);
    return Wmv2Decoder(std::move(context), width, height);
}

Wmv2Decoder::Wmv2Decoder(DecoderContext context, uint32_t width, uint32_t height)
    : context_(std::move(context)), coded_(YuvFrame::make(context_.width, context_.height)),
      frame_(YuvFrame::make(width, height)) {}

namespace {

// Copies the top-left w × h of a picture (and its chroma) into `out`.
void crop(const YuvFrame& in, YuvFrame& out) {
    if (in.width == out.width && in.height == out.height) {
        out.y = in.y;
        out.u = in.u;
        out.v = in.v;
        return;
    }
    auto copy = [](const std::vector<uint8_t>& src, size_t src_stride, std::vector<uint8_t>& dst, size_t w, size_t h) {
        // The test against dst.size() stops the copy at the end of the output plane, whatever its
        // rounded size is.
        for (size_t r = 0; r < h; ++r)
            for (size_t c = 0; c < w && r * w + c < dst.size(); ++c) dst[r * w + c] = src[r * src_stride + c];
    };
    copy(in.y, in.width, out.y, out.width, out.height);
    copy(in.u, in.width / 2, out.u, out.width / 2, (out.height + 1) / 2);
    copy(in.v, in.width / 2, out.v, out.width / 2, (out.height + 1) / 2);
}

}  // namespace

// A null pointer in a successful result means that there is no picture in this data. Otherwise it
// points to a frame the decoder owns, which a later call may overwrite.
DecodeResult<const YuvFrame*> Wmv2Decoder::decode_frame(std::span<const uint8_t> data, bool key_frame) {
    if (data.empty()) return static_cast<const YuvFrame*>(nullptr);
    std::vector<uint64_t> offsets;
    // Placed first, so that the stable sort also keeps it ahead of equal scores.
    if (remembered_offset_) offsets.push_back(*remembered_offset_);
    for (uint64_t o = 0; o <= 16; ++o)
        if (!remembered_offset_ || o != *remembered_offset_) offsets.push_back(o);
    // Every offset that holds a picture header is a candidate, scored by whether its first macroblock
    // reads (the remembered offset far ahead); a key object holds an I picture.
    struct Scored {
        int score;
        uint64_t offset;
        Wmv2HeaderCandidate header;
    };
    std::vector<Scored> candidates;
    for (uint64_t o : offsets) {
        if (o > data.size()) continue;
        const auto from = data.subspan(static_cast<size_t>(o));
        auto cand = probe_wmv2_picture_header(from, context_.mb_width, context_.mb_height);
        if (!cand) continue;
        if (key_frame && cand->p_picture) continue;
        // A picture skipped as a whole has no macroblock to try and gets the full score.
        int score = cand->all_skipped ? 1 : context_.decode_wmv2_picture_header(from, *cand);
        // Other candidates reach at most 1, so the remembered offset is decoded first even if its
        // trial parse failed.
        if (remembered_offset_ && o == *remembered_offset_) score += 64;
        candidates.push_back({score, o, *cand});
    }
    if (candidates.empty()) return static_cast<const YuvFrame*>(nullptr);
    // Stray bytes in front of a header can read as a header whose first macroblock reads too, and a
    // picture decoded from the wrong place can even read to its end without an error. The true start is
    // the one whose picture ends where the object ends (the encoder pads a picture to a whole byte), so
    // the candidates are decoded best first (on a tie, the nearer offset first) until one decodes and
    // fits. When none fits (a stream with slack after its pictures, a damaged object), the best
    // candidate's own result stands, as it did before the others were tried. An offset is remembered
    // once a picture at it has decoded, and a picture that decodes there is taken as it is, so a
    // stream pays for the search once. A damaged object costs at most a few decodes. Only the picture
    // taken becomes the reference, so every P candidate predicts from the same one.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Scored& a, const Scored& b) { return a.score > b.score; });
    constexpr size_t kMaxTries = 4;
    constexpr uint64_t kMaxPaddingBits = 64;
    // A decode changes the state a picture leaves for the next one (P pictures alternate the rounding
    // mode): every try starts from the state before the first, so only the picture taken leaves its own.
    const bool no_rounding = context_.wmv2_no_rounding;
    auto decode_at = [&](const Scored& c) {
        // Neighbour state is reset at the start of each picture, but the rounding mode is not, so
        // it is put back by hand.
        context_.wmv2_no_rounding = no_rounding;
        return context_.decode_wmv2_picture_pixels(data.subspan(static_cast<size_t>(c.offset)), c.header,
                                                   coded_.width, coded_.height, coded_);
    };
    std::optional<DecodeResult<uint64_t>> best_result;
    size_t decoded_last = 0;
    const Scored* taken = &candidates.front();
    for (size_t i = 0; i < candidates.size() && i < kMaxTries; ++i) {
        // A candidate that failed the trial parse is decoded only if there is no better one.
        if (candidates[i].score == 0 && i > 0) break;
        auto decoded = decode_at(candidates[i]);
        decoded_last = i;
        const bool remembered = remembered_offset_ && candidates[i].offset == *remembered_offset_;
        // At the remembered offset success is enough; elsewhere fewer than 64 bits may be left
        // over.
        if (decoded.ok() && (remembered || decoded.value() < kMaxPaddingBits)) {
            if (!remembered_offset_) remembered_offset_ = candidates[i].offset;
            best_result.reset();
            taken = &candidates[i];
            break;
        }
        // Only the first candidate's result, error or not, is kept as the fallback.
        if (i == 0) best_result = std::move(decoded);
    }
    if (best_result) {
        // Later tries have overwritten the frame and the context, so the first candidate is
        // decoded again before its result may stand.
        if (decoded_last != 0) best_result = decode_at(candidates.front());
        // An error leaves here, before the offset is remembered or the reference replaced.
        TRY(std::move(*best_result));
        if (!remembered_offset_) remembered_offset_ = candidates.front().offset;
    }
    // A skipped picture is itself a copy of the reference, so there is nothing new to keep.
    if (!taken->header.all_skipped) context_.keep_wmv2_reference(coded_);
    // A stream whose size is a multiple of 16 is decoded at its own size: the picture is handed out
    // as it is, without a copy.
    if (coded_.width == frame_.width && coded_.height == frame_.height) return static_cast<const YuvFrame*>(&coded_);
    crop(coded_, frame_);
    return static_cast<const YuvFrame*>(&frame_);
}

}  // namespace wmv2

}  // namespace wmv_decoder
