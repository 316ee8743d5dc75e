/*
 * Turns the bits of one 8x8 block into dequantised intra coefficients or into an
 * inverse-transformed inter residual. Both block decoders draw run/level/last triples from the
 * same pair of readers, plain_ac_coeff first and finish_ac_coeff for escapes and errors, and place
 * them through the scan tables. Intra decoding also reads and updates the per-picture lists of
 * BlockState, so the blocks above and to the left must be decoded first and mb_quant must already
 * be filled in. Inter decoding leaves those lists alone but shares the escape-mode-3 widths.
 * reset_picture has to run between pictures, since both the neighbour data and those widths last
 * for one picture.
 */
#include "na_wmv_player/vc1_block.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "engine/utils/forbidden.h"
#include "na_wmv_player/vc1_tables.h"
#include "na_wmv_player/vc1_transform.h"

namespace wmv_decoder::vc1 {

namespace {

using vlc::BitReader;

DecoderError invalid(const char* message) { return DecoderError::invalid_data(message); }

// Clamps to the int32_t range, so an extreme product or sum sticks at the limit instead of
// wrapping to the other sign.
int32_t saturate(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// DC default by DC step: (1024 + s / 2) / s; entry 0 is never used.
constexpr int32_t dc_default(int32_t step) { return step <= 0 ? -1 : (1024 + step / 2) / step; }

// Magnitude of a signed quantiser, forced into 1..31: -7 gives 7, 0 gives 1, 40 gives 31. The
// absolute value is taken in 64 bits because the most negative int32_t has no 32-bit counterpart.
uint32_t clamp_quant(int32_t q) {
    const int64_t m = std::llabs(int64_t{q});
    return static_cast<uint32_t>(std::clamp<int64_t>(m, 1, 31));
}

// Adds the half step only for a positive q, which is the picture quantiser; a negative
// per-macroblock one never gets it.
int32_t half_qp(int32_t q, const BlockPictureFields& pic) { return q > 0 && pic.halfqp ? 1 : 0; }

// Scan position to coefficient index.
constexpr uint8_t kScanInter8x8[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                       48, 56, 41, 33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 49, 57, 58,
                                       50, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 51, 59, 60, 52,
                                       44, 37, 30, 23, 31, 38, 45, 53, 61, 62, 54, 46, 39, 47, 55, 63};
// Entries are row * 8 + column. Used in intra pictures for blocks without AC prediction; other
// pictures use kScanInter8x8 even for intra blocks.
constexpr uint8_t kScanIntraNormal[64] = {0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
                                          33, 48, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 56, 49, 57, 42,
                                          35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 58, 51, 59, 44, 37,
                                          30, 23, 31, 38, 45, 52, 60, 53, 61, 46, 39, 47, 54, 62, 55, 63};
// Visits the top row early, for blocks predicted from above.
constexpr uint8_t kScanIntraTop[64] = {0,  1,  8,  2,  3,  9,  16, 24, 17, 10, 4,  5,  11, 18, 25, 32,
                                       40, 48, 33, 26, 19, 12, 6,  7,  13, 20, 27, 34, 41, 56, 49, 57,
                                       42, 35, 28, 21, 14, 15, 22, 29, 36, 43, 50, 58, 51, 44, 37, 30,
                                       23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
// Visits the first column early, for blocks predicted from the left.
constexpr uint8_t kScanIntraLeft[64] = {0,  8,  16, 1,  24, 32, 40, 9,  2,  3,  10, 17, 25, 48, 56, 41,
                                        33, 26, 18, 11, 4,  5,  12, 19, 27, 34, 49, 57, 50, 42, 35, 28,
                                        20, 13, 6,  7,  14, 21, 29, 36, 43, 51, 58, 59, 52, 44, 37, 30,
                                        22, 15, 23, 31, 38, 45, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};
constexpr uint8_t kScan8x4[32] = {0,  1,  2,  8,  3,  9,  10, 16, 4,  11, 17, 24, 18, 12, 5,  19,
                                  25, 13, 20, 26, 27, 6,  21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
constexpr uint8_t kScan8x4Advanced[32] = {0,  8,  1,  16, 2,  9,  10, 3,  24, 17, 4,  11, 18, 12, 5,  19,
                                          25, 13, 20, 26, 27, 6,  21, 28, 14, 22, 29, 7,  30, 15, 23, 31};
// Positions are in the full 8x8 grid and stay in columns 0..3, so the right half uses the same
// table with 4 added. The 8x4 tables stay in rows 0..3 in the same way and take 32 for the lower
// half.
constexpr uint8_t kScan4x8[32] = {0,  8,  1,  16, 9,  24, 17, 2,  32, 10, 25, 40, 18, 48, 33, 26,
                                  56, 41, 34, 3,  49, 57, 11, 42, 19, 50, 27, 58, 35, 43, 51, 59};
constexpr uint8_t kScan4x8Advanced[32] = {0,  1,  8,  2,  9,  16, 17, 24, 10, 32, 25, 18, 40, 3,  33, 26,
                                          48, 11, 56, 41, 34, 49, 57, 42, 19, 50, 27, 58, 35, 43, 51, 59};
// Covers the top-left quarter with a row stride of 8; kOffsets moves it to the other three
// quarters.
constexpr uint8_t kScan4x4[16] = {0, 8, 16, 1, 9, 24, 17, 2, 10, 18, 25, 3, 11, 26, 19, 27};

// TTBLK symbol to transform type, by quantiser class.
constexpr uint8_t kTtblkType[3][8] = {{3, 6, 0, 7, 2, 1, 4, 5}, {0, 4, 5, 7, 3, 6, 1, 2}, {0, 6, 7, 1, 4, 5, 3, 2}};

// Swaps row and column of a position: 17 (row 2, column 1) becomes 10 (row 1, column 2).
constexpr uint8_t transpose(uint8_t p) { return static_cast<uint8_t>((p >> 3) | ((p & 7) << 3)); }

// A neighbour's place: its macroblock index and block number, when inside the picture.
struct Neighbour {
    bool inside = false;
    uint64_t mb = 0;
    int block = 0;
};

// The block at (dx, dy) 8x8 blocks from block `n` of macroblock (row, col), in the same plane.
Neighbour neighbour(const BlockState& s, uint32_t row, uint32_t col, int n, int dx, int dy) {
    // Blocks 4 and 5 have one 8x8 block per macroblock, so a step of one block is a step of one
    // macroblock and the block number stays the same.
    if (n >= 4) {
        const int64_t r = int64_t{row} + dy, c = int64_t{col} + dx;
        if (r < 0 || c < 0) return {};
        return {true, s.mb_index(static_cast<uint32_t>(r), static_cast<uint32_t>(c)), n};
    }
    // Blocks 0..3 form a 2x2 square, so the search runs on a grid of twice the macroblock
    // resolution. Block 0 of macroblock (1, 1) with dx = -1 gives by = 2, bx = 1, which is block 1
    // of macroblock (1, 0).
    const int64_t by = 2 * int64_t{row} + (n >> 1) + dy, bx = 2 * int64_t{col} + (n & 1) + dx;
    // Only the top and left edges are tested, so dx and dy must be 0 or -1; a positive offset
    // could run past the right or bottom edge.
    if (by < 0 || bx < 0) return {};
    return {true, s.mb_index(static_cast<uint32_t>(by >> 1), static_cast<uint32_t>(bx >> 1)),
            static_cast<int>((by & 1) * 2 + (bx & 1))};
}

// Rescales a neighbour's DC level from its quantiser to ours.
int32_t rescale_dc(int32_t value, int32_t neighbour_q, uint32_t qc) {
    // A neighbour quantiser of 0 means none was recorded, so the level is used as it stands.
    if (neighbour_q == 0 || value == 0) return value;
    const uint32_t qn = clamp_quant(neighbour_q);
    if (qn == qc) return value;
    const int32_t step = dc_step(qc);
    if (step - 1 > 62 || step < 1) return value;
    // Computes value * dc_step(qn) / step in 18-bit fixed point, with 131072 as the rounding half.
    // Level 10 at quantiser 4 (step 8) seen from quantiser 8 (step 10): 10 * 8 * 26214 + 131072,
    // shifted by 18, gives 8.
    const int64_t v = (int64_t{value} * dc_step(qn) * dq_scale(static_cast<uint32_t>(step)) + 131072) >> 18;
    return saturate(v);
}

}  // namespace

// Quantisers 1 to 5 give 2, 4, 8, 8, 8. From 6 on the step is q / 2 + 6, so 6 and 7 both give 9
// and 31 gives 21; larger values are held at 21.
int32_t dc_step(uint32_t q) {
    static constexpr int32_t kSmall[6] = {0, 2, 4, 8, 8, 8};
    if (q < 6) return kSmall[q];
    return static_cast<int32_t>(std::min<uint32_t>(q, 31) / 2 + 6);
}

// Lets the rescaling multiply and shift by 18 instead of dividing; i = 10 gives 26214.
// Out-of-range i gives 0, which would wipe out any product, so callers check the range first.
int32_t dq_scale(uint32_t i) {
    if (i < 1 || i > 63) return 0;
    return static_cast<int32_t>(((uint32_t{1} << 18) + i / 2) / i);
}

std::shared_ptr<const CodeTables> CodeTables::get() {
    // A function-local static is initialised once even when several threads arrive together;
    // afterwards the tables are only read.
    static const std::shared_ptr<const CodeTables> shared = [] {
        // ac_coding_sets will point into this very object, so it is built in its final heap place
        // and only the shared_ptr is moved. A copy of the struct would still point into the
        // original.
        auto t = std::make_shared<CodeTables>();
        for (int i = 0; i < 8; ++i) {
            const RunLevelSource* src = kAcCodingSets[i];
            // A set that matches one of the six shared sources by address reuses the table already
            // built for it.
            for (size_t j = 0; j < 6; ++j)
                if (src == &msmpeg4_tables::kRunLevel[j]) t->ac_coding_sets[i] = &t->shared.run_level_tables[j];
            if (t->ac_coding_sets[i]) continue;
            // The last code of a set is the escape. It has no run or level, so n is both the
            // number of plain symbols and the symbol value of the escape.
            const uint32_t n = src->count - 1;
            // Only sets 6 and 7 may get here unmatched. A lower index would wrap to a huge value
            // and make at() throw.
            vlc::RunLevelTable& own = t->high_rate_sets.at(static_cast<size_t>(i - 6));
            own = vlc::finish_run_level_table(vlc::table_of(src->codes, src->count),
                                              std::vector<uint8_t>(src->runs, src->runs + n),
                                              std::vector<uint8_t>(src->levels, src->levels + n), n, src->last_start);
            t->ac_coding_sets[i] = &own;
        }
        for (int i = 0; i < 4; ++i) {
            t->cbpcy_p_tables.push_back(vlc::table_of(kCbpcyP[i], kCbpcyPCount));
            t->mv_diff_tables.push_back(vlc::table_of(kMvData[i], kMvDataCount));
        }
        for (int i = 0; i < 3; ++i) {
            t->ttmb_tables.push_back(vlc::table_of(kTtmb[i], kTtmbCount));
            t->ttblk_tables.push_back(vlc::table_of(kTtblk[i], kTtblkCount));
            t->subblkpat_tables.push_back(vlc::table_of(kSubblkpat[i], kSubblkpatCount));
        }
        return std::shared_ptr<const CodeTables>(std::move(t));
    }();
    return shared;
}

BlockState::BlockState(uint32_t mb_width, uint32_t mb_height)
    : tables(CodeTables::get()), mb_width_(mb_width), mb_height_(mb_height) {
    // Widened before multiplying, so large dimensions do not overflow 32 bits.
    const uint64_t count = uint64_t{mb_width} * mb_height;
    dc_values.assign(count, {});
    block_intra.assign(count, {});
    mb_quant.assign(count, 0);
    ac_top.assign(count * 6, {});
    ac_left.assign(count * 6, {});
    intra_written_.assign(count, 0);
}

void BlockState::reset_picture() {
    // The DC and AC lists hold values only where an intra block was decoded.
    for (const uint64_t mb : intra_written_list_) {
        // Visiting only the listed macroblocks makes the cost follow the number of intra
        // macroblocks, not the picture size.
        dc_values[mb] = {};
        std::fill_n(ac_top.begin() + static_cast<ptrdiff_t>(mb * 6), 6, std::array<int32_t, 7>{});
        std::fill_n(ac_left.begin() + static_cast<ptrdiff_t>(mb * 6), 6, std::array<int32_t, 7>{});
        // The flag has to go down together with the list. If it stayed set, the macroblock would
        // not be listed in the next picture and its levels would leak into the one after.
        intra_written_[mb] = 0;
    }
    intra_written_list_.clear();
    // Cleared in full rather than through the list, because mb_quant is written by the caller,
    // also for macroblocks that have no intra block.
    std::fill(block_intra.begin(), block_intra.end(), std::array<uint8_t, 6>{});
    std::fill(mb_quant.begin(), mb_quant.end(), 0);
    // Zero marks the widths as unread, so the first mode-3 escape of the next picture reads them
    // again.
    esc3_level_len = 0;
    esc3_run_len = 0;
}

DecodeResult<AcCoefficient> BlockState::decode_ac_coeff(BitReader& r, uint8_t set, uint8_t pquant, bool dquantfrm) {
    // Goes straight to finish_ac_coeff, which handles plain codes as well as escapes.
    const vlc::RunLevelTable& t = *tables->ac_coding_sets[std::min<uint8_t>(set, 7)];
    return finish_ac_coeff(r, t, vlc::read_whole_symbol(t.codes, r), pquant, dquantfrm);
}

bool BlockState::plain_ac_coeff(BitReader& r, const vlc::RunLevelTable& t, std::optional<uint32_t> symbol,
                                AcCoefficient& c) {
    // Returns before taking any bit or touching c, so the caller can pass the same symbol on to
    // finish_ac_coeff, which then decodes the escape or reports the precise error.
    if (!symbol || *symbol >= t.n || r.at_end()) return false;
    c = {t.runs[*symbol], t.levels[*symbol], *symbol >= t.last_start};
    if (r.read_bit()) c.level = -c.level;
    return true;
}

DecodeResult<AcCoefficient> BlockState::finish_ac_coeff(BitReader& r, const vlc::RunLevelTable& t,
                                                        std::optional<uint32_t> symbol, uint8_t pquant,
                                                        bool dquantfrm) {
    if (!symbol) return invalid("invalid WMV3 AC VLC");
    // Symbols below n are plain, n itself is the escape, and anything above has no table entry.
    if (*symbol > t.n) return invalid("invalid WMV3 AC symbol");
    AcCoefficient c;
    if (*symbol < t.n) {
        c = {t.runs[*symbol], t.levels[*symbol], *symbol >= t.last_start};
        const auto sign = r.try_read(1);
        if (!sign) return invalid("truncated WMV3 AC sign");
        if (*sign) c.level = -c.level;
        return c;
    }
    const auto mode_bit = r.try_read(1);
    if (!mode_bit) return invalid("truncated VC-1 escape selector");
    // The selector is 1 for mode 1 (larger level), 01 for mode 2 (longer run) and 00 for mode 3
    // (fields written out).
    int mode = 1;
    if (*mode_bit == 0) {
        const auto second = r.try_read(1);
        if (!second) return invalid("truncated VC-1 escape selector");
        mode = *second ? 2 : 3;
    }
    if (mode != 3) {
        const std::optional<uint32_t> s2 = vlc::read_whole_symbol(t.codes, r);
        if (!s2) return invalid("invalid WMV3 escaped AC VLC");
        // The second code must be a plain one; an escape inside an escape has no run or level to
        // extend.
        if (*s2 == t.n) return invalid("nested WMV3 AC escape");
        if (*s2 > t.n) return invalid("invalid WMV3 escaped AC symbol");
        c = {t.runs[*s2], t.levels[*s2], *s2 >= t.last_start};
        // Mode 1 adds the largest level the table has for this run, mode 2 the longest run for
        // this level plus one, so both reach just past what plain codes can express. The lookup
        // index is capped at 64.
        const int last = c.last ? 1 : 0;
        if (mode == 1)
            c.level += t.max_level[last][std::min<uint32_t>(c.run, 64)];
        else
            c.run += t.max_run[last][std::min<uint32_t>(static_cast<uint32_t>(c.level), 64)] + 1u;
        // The sign comes last in the data and must also be applied last, since mode 2 uses the
        // still positive level as a table index.
        const auto sign = r.try_read(1);
        if (!sign) return invalid("truncated WMV3 escaped AC sign");
        if (*sign) c.level = -c.level;
        return c;
    }
    const auto last = r.try_read(1);
    if (!last) return invalid("truncated WMV3 escape3 last");
    c.last = *last != 0;
    // The two field widths are sent only with the first mode-3 escape of a picture; later ones, in
    // intra or inter blocks alike, reuse them.
    if (esc3_level_len == 0) {
        if (pquant < 8 || dquantfrm) {
            const auto len = r.try_read(3);
            if (!len) return invalid("truncated WMV3 escape3 level length");
            // Three bits give widths 1..7 directly. Zero extends the code by two bits to widths
            // 8..11, so 000 followed by 10 means 10 bits.
            if (*len == 0) {
                const auto ext = r.try_read(2);
                if (!ext) return invalid("truncated WMV3 escape3 extended level length");
                esc3_level_len = static_cast<uint8_t>(*ext + 8);
            } else {
                esc3_level_len = static_cast<uint8_t>(*len);
            }
        } else {
            unsigned zeros = 0;
            // Counts zeros up to the first 1, giving widths 2..8: 0001 is three zeros, so 5 bits.
            // After six zeros the count stops without a closing 1.
            while (zeros < 6) {
                const auto b = r.try_read(1);
                if (!b) return invalid("truncated VC-1 unary");
                if (*b) break;
                ++zeros;
            }
            esc3_level_len = static_cast<uint8_t>(zeros + 2);
        }
        const auto run_len = r.try_read(2);
        if (!run_len) {
            // A non-zero level width tells later escapes that both widths are known, so it is
            // taken back when the run width could not be read.
            esc3_level_len = 0;
            return invalid("truncated WMV3 escape3 run length");
        }
        esc3_run_len = static_cast<uint8_t>(3 + *run_len);
    }
    const auto run = r.try_read(esc3_run_len);
    if (!run) return invalid("truncated WMV3 escape3 run");
    const auto sign = r.try_read(1);
    if (!sign) return invalid("truncated WMV3 escape3 sign");
    const auto level = r.try_read(esc3_level_len);
    if (!level) return invalid("truncated WMV3 escape3 level");
    c.run = *run;
    c.level = *sign ? -static_cast<int32_t>(*level) : static_cast<int32_t>(*level);
    return c;
}

DecodeResult<Coefficients> BlockState::decode_intra_block(BitReader& r, const BlockPictureFields& pic,
                                                          const BlockStreamFields& seq, uint32_t row, uint32_t col,
                                                          int n, bool coded, int32_t q, bool ac_pred,
                                                          bool intra_picture, uint8_t ac_set) {
    const uint32_t qc = clamp_quant(q);
    const uint64_t mb = mb_index(row, col);
    // Listed before anything is stored, so reset_picture clears this macroblock even if decoding
    // fails halfway through the block.
    if (!intra_written_[mb]) {
        intra_written_[mb] = 1;
        intra_written_list_.push_back(mb);
    }

    // DC differential.
    int64_t diff = 0;
    const std::optional<uint32_t> symbol = vlc::read_whole_symbol(tables->shared.dc_tables[pic.dctab & 1][n < 4 ? 0 : 1], r);
    if (!symbol) return invalid("invalid WMV3 DC VLC");
    if (*symbol != 0) {
        const int64_t aq = std::llabs(int64_t{q});
        // The two finest quantisers need a wider DC range, so the code carries 2 extra bits at
        // quantiser 1 and 1 extra bit at quantiser 2.
        const unsigned m = aq == 1 ? 2 : aq == 2 ? 1 : 0;
        if (*symbol == kDcEscape) {
            const auto v = r.try_read(8 + m);
            if (!v) return invalid("truncated WMV3 DC escape");
            diff = *v;
        } else if (m > 0) {
            const auto e = r.try_read(m);
            if (!e) return invalid("truncated WMV3 DC extension");
            // Each symbol covers 1 << m values in a row. With m = 2, symbol 3 and extra bits 2
            // give 12 + 2 - 3 = 11, and symbol 1 covers 1..4.
            diff = (int64_t{*symbol} << m) + *e - ((1 << m) - 1);
        } else {
            diff = *symbol;
        }
        const auto sign = r.try_read(1);
        if (!sign) return invalid("truncated WMV3 DC sign");
        if (*sign) diff = -diff;
    }

    // DC predictor from A (above), B (above-left) and C (left).
    const Neighbour na = neighbour(*this, row, col, n, 0, -1);
    const Neighbour nb = neighbour(*this, row, col, n, -1, -1);
    const Neighbour nc = neighbour(*this, row, col, n, -1, 0);
    auto dc_of = [&](const Neighbour& x) { return dc_values[x.mb][x.block]; };
    int32_t predictor = 0;
    bool left = true;
    bool predicted = false;  // AC prediction applies
    Neighbour source;        // the block that gave the predictor
    const bool simple_intra = intra_picture && !seq.advanced;
    if (simple_intra) {
        // Stands in for neighbours outside the picture. At quantiser 8 the step is 10 and the
        // default is (1024 + 5) / 10 = 102; with overlap on and a quantiser of 9 or more it is 0.
        const int32_t d = (qc >= 9 && seq.overlap) ? 0 : dc_default(dc_step(qc));
        const int64_t a = na.inside ? dc_of(na) : d;
        const int64_t b = nb.inside ? dc_of(nb) : d;
        const int64_t c = nc.inside ? dc_of(nc) : d;
        // A small change from B to A along the row above suggests the left block is the better
        // guess. With a = 20, b = 18, c = 5, 2 <= 13 picks C. Ties go left, and the direction also
        // steers the scan and AC prediction.
        left = std::llabs(a - b) <= std::llabs(b - c);
        predictor = static_cast<int32_t>(left ? c : a);
        source = left ? nc : na;
        predicted = ac_pred;
    } else {
        // Here a neighbour may be an inter block without DC level, so only intra ones count, each
        // rescaled from its own macroblock's quantiser.
        const bool has_a = na.inside && block_intra[na.mb][na.block];
        const bool has_c = nc.inside && block_intra[nc.mb][nc.block];
        const int64_t a = has_a ? rescale_dc(dc_of(na), mb_quant[na.mb], qc) : 0;
        const int64_t c = has_c ? rescale_dc(dc_of(nc), mb_quant[nc.mb], qc) : 0;
        int64_t b = 0;
        if (nb.inside && na.inside) {
            b = dc_of(nb);
            // The value of b matters only when both A and C are usable. For block 3, B is block 0
            // of the same macroblock and already has our quantiser.
            if (has_a && has_c && n != 3) b = rescale_dc(static_cast<int32_t>(b), mb_quant[nb.mb], qc);
        }
        if (has_c && (!has_a || std::llabs(a - b) <= std::llabs(b - c))) {
            predictor = static_cast<int32_t>(c);
            left = true;
            source = nc;
        } else if (has_a) {
            predictor = static_cast<int32_t>(a);
            left = false;
            source = na;
        }
        predicted = ac_pred && (has_a || has_c);
    }

    const int32_t level_dc = saturate(int64_t{predictor} + diff);
    // Stored as a level, before multiplying by the DC step, because later blocks predict from
    // levels.
    dc_values[mb][n] = level_dc;
    block_intra[mb][n] = 1;

    Coefficients block{};
    const bool transposed = seq.transposed();
    if (coded) {
        const uint8_t* scan = kScanInter8x8;
        // The scan depends on the prediction direction, so the DC predictor has to be settled
        // before any AC code is read.
        if (intra_picture) scan = !ac_pred ? kScanIntraNormal : left ? kScanIntraLeft : kScanIntraTop;
        const vlc::RunLevelTable& t = *tables->ac_coding_sets[std::min<uint8_t>(ac_set, 7)];
        // Position 0 is the DC, which is filled in at the end.
        uint32_t i = 1;
        while (true) {
            AcCoefficient c;
            if (const std::optional<uint32_t> symbol = vlc::read_whole_symbol(t.codes, r); !plain_ac_coeff(r, t, symbol, c))
                c = TRY(finish_ac_coeff(r, t, symbol, pic.pquant, pic.dquantfrm));
            // Long escaped runs are cut to 64 before the addition. A position past 63 ends the
            // block quietly and drops that coefficient.
            i = c.run > 63 ? 64 : i + c.run;
            if (i > 63) break;
            const uint8_t p = transposed ? transpose(scan[i]) : scan[i];
            block[p] = c.level;
            if (i == 63 || c.last) break;
            ++i;
        }
    }

    // AC prediction: the first row or column of the predicting block, rescaled to our quantiser.
    if (predicted) {
        const uint64_t pi = source.inside ? source.mb * 6 + static_cast<uint64_t>(source.block) : 0;
        // The levels of the predicting block's first column (left) or row (top) in plain terms.
        const bool from_left_list = left != transposed;
        const bool to_column = left != transposed;
        std::array<int32_t, 7> pred{};
        if (source.inside) pred = from_left_list ? ac_left[pi] : ac_top[pi];
        // The signed values are compared, so 5 and -5 count as different: with HALFQP on only the
        // positive one has the half step. In simple-profile intra pictures no rescaling takes
        // place.
        const int32_t qn = (simple_intra || !source.inside) ? q : mb_quant[source.mb];
        if (qn != 0 && qn != q) {
            // Levels scale by q2 / q1, where each is twice the quantiser plus its half step minus
            // 1. From quantiser 6 to 4 that is 11 / 7, so a level of 5 becomes 8.
            const int64_t q1 = 2 * int64_t{qc} + half_qp(q, pic) - 1;
            const int64_t q2 = 2 * std::llabs(int64_t{qn}) + half_qp(qn, pic) - 1;
            if (q1 >= 1 && q1 <= 63 && q2 >= 1)
                for (int32_t& v : pred)
                    v = saturate((int64_t{v} * q2 * dq_scale(static_cast<uint32_t>(q1)) + 131072) >> 18);
        }
        for (int k = 1; k <= 7; ++k) {
            int32_t& dst = block[to_column ? 8 * k : k];
            dst = saturate(int64_t{dst} + pred[k - 1]);
        }
    }

    // Saved after prediction and before dequantisation, and also for uncoded blocks, so the next
    // blocks predict from complete levels. Moving this below the scaling loop would corrupt their
    // prediction.
    const uint64_t bi = mb * 6 + static_cast<uint64_t>(n);
    for (int k = 1; k <= 7; ++k) {
        ac_top[bi][k - 1] = block[k];
        ac_left[bi][k - 1] = block[8 * k];
    }

    const int64_t scale = 2 * int64_t{qc} + half_qp(q, pic);
    for (int i = 1; i < 64; ++i) {
        // Zeros must be skipped, or the non-uniform offset would turn them into non-zero
        // coefficients.
        if (block[i] == 0) continue;
        int64_t v = int64_t{block[i]} * scale;
        // The non-uniform quantiser pushes values away from zero by qc. Level -3 at picture
        // quantiser 5 with HALFQP: -3 * 11 = -33, then -38.
        if (!pic.uniform) v += v >= 0 ? qc : -int64_t{qc};
        block[i] = saturate(v);
    }
    block[0] = saturate(int64_t{level_dc} * dc_step(qc));
    return block;
}

DecodeResult<InterBlock> BlockState::decode_inter_block(BitReader& r, const BlockPictureFields& pic,
                                                        const BlockStreamFields& seq, int32_t q, int32_t tt,
                                                        bool first_block) {
    // Class 0 is PQUANT up to 4, class 1 is 5..12 and class 2 is 13 and up; it selects the TTBLK
    // and SUBBLKPAT tables.
    const int cls = (pic.pquant > 4) + (pic.pquant > 12);
    uint8_t set = 7;
    switch (pic.transacfrm) {
        case 1: set = 1; break;
        case 2: set = 5; break;
        default: set = pic.pqindex < 9 ? 7 : 3; break;
    }
    uint8_t type = 0;
    if (tt < 0) {
        const auto s = vlc::read_symbol(tables->ttblk_tables[cls], r);
        if (!s) return invalid("invalid WMV3 TTBLK");
        type = kTtblkType[cls][std::min<int32_t>(*s, 7)];
    } else {
        type = static_cast<uint8_t>(tt & 7);
    }
    unsigned skip = 0;  // set bit: not coded
    if (type == 7) {
        const auto s = vlc::read_symbol(tables->subblkpat_tables[cls], r);
        if (!s) return invalid("invalid WMV3 SUBBLKPAT");
        // Bit 3 stands for the first quarter and bit 0 for the last. Symbol 0 gives 14, leaving
        // only the bottom-right quarter coded; symbol 14 gives 0, with all four coded.
        skip = static_cast<unsigned>(14 - *s) & 15u;
    } else if (type != 0) {
        // For two-part transforms bit 1 skips the first half and bit 0 the second. Types 1 and 4
        // code only the second half, 2 and 5 only the first, 3 and 6 both.
        skip = (type == 1 || type == 4) ? 2 : (type == 2 || type == 5) ? 1 : 0;
        if (pic.ttmbf || (!first_block && ((tt >= 0 && (tt & 8)) || !seq.res_rtm_flag))) {
            // 0 -> both halves coded, 10 -> the first half skipped, 11 -> the second.
            const uint32_t code = TRY(HeaderReader::read_012(r, "decode012"));
            skip = code == 0 ? 0 : code == 1 ? 2 : 1;
        }
        // Once the halves are in skip, the type only needs to say 8x4 (3) or 4x8 (6); the switch
        // below relies on this.
        type = type <= 3 ? 3 : 6;
    }

    const uint32_t qc = clamp_quant(q);
    const int64_t scale = 2 * int64_t{qc} + half_qp(q, pic);
    InterBlock out;
    Coefficients& block = out.residual;
    const vlc::RunLevelTable& t = *tables->ac_coding_sets[set];
    // Decodes one sub-block and dequantises on the fly, which works because inter levels are not
    // predicted from neighbours. Offset shifts the scan positions to the sub-block's place in the
    // 8x8 grid.
    auto read_part = [&](const uint8_t* scan, uint32_t last_index, uint32_t offset,
                         bool transpose_scan) -> VoidDecodeResult {
        uint32_t i = 0;
        while (true) {
            AcCoefficient c;
            if (const std::optional<uint32_t> symbol = vlc::read_whole_symbol(t.codes, r); !plain_ac_coeff(r, t, symbol, c))
                c = TRY(finish_ac_coeff(r, t, symbol, pic.pquant, pic.dquantfrm));
            i = c.run > last_index ? last_index + 1 : i + c.run;
            if (i > last_index) break;
            uint32_t p = scan[i];
            if (transpose_scan) p = transpose(static_cast<uint8_t>(p));
            int64_t v = int64_t{c.level} * scale;
            if (v != 0 && !pic.uniform) v += v >= 0 ? qc : -int64_t{qc};
            block[(p + offset) & 63] = saturate(v);
            if (i == last_index || c.last) break;
            ++i;
        }
        return {};
    };
    switch (type) {
        case 0:
            TRY(read_part(kScanInter8x8, 63, 0, seq.transposed()));
            out.pattern = 15;
            break;
        case 3: {
            const uint8_t* scan = seq.advanced ? kScan8x4Advanced : kScan8x4;
            if (!(skip & 2)) TRY(read_part(scan, 31, 0, false));
            if (!(skip & 1)) TRY(read_part(scan, 31, 32, false));
            // Spreads each half over its two quarters: skip = 2 gives 12, so the pattern is 3, the
            // bottom two quarters.
            out.pattern = static_cast<uint8_t>(~((skip & 2) * 6 + (skip & 1) * 3) & 15);
            break;
        }
        case 6: {
            const uint8_t* scan = seq.advanced ? kScan4x8Advanced : kScan4x8;
            if (!(skip & 2)) TRY(read_part(scan, 31, 0, false));
            if (!(skip & 1)) TRY(read_part(scan, 31, 4, false));
            // Times 5 marks the left (10) or right (5) quarters: skip = 2 gives 10, so the pattern
            // is 5.
            out.pattern = static_cast<uint8_t>(~(skip * 5) & 15);
            break;
        }
        // Only type 7 arrives here, since types 1, 2, 4 and 5 were folded into 3 and 6.
        default: {
            constexpr uint32_t kOffsets[4] = {0, 4, 32, 36};
            for (int k = 0; k < 4; ++k)
                if (!(skip & (8u >> k))) TRY(read_part(kScan4x4, 15, kOffsets[k], false));
            out.pattern = static_cast<uint8_t>(~skip & 15);
            break;
        }
    }
    out.transform = type;
    // Works in place, so residual leaves as the transform's output, unlike the intra path, which
    // returns coefficients still to be transformed.
    inverse_transform(block.data(), type, seq.transposed());
    return out;
}

}  // namespace wmv_decoder::vc1
