// VC-1 motion vectors of progressive P and B pictures: the MVDATA differential, the P predictor
// with its pull-back and HYBRIDPRED, the B predictors and direct-mode vectors, and the wrap into the
// picture's vector range. Vectors are in quarter luma samples; a macroblock is 64 units.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "na_wmv_player/api.h"
#include "na_wmv_player/decoder.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

using decoder::MotionVector;

// The vector range of a picture: x in -rx..rx-1, y in -ry..ry-1.
struct MvRange {
    int32_t rx = 256;
    int32_t ry = 128;
};
MvRange mv_range(uint32_t width, uint32_t height, uint8_t mvrange);
// ((v + r) & (2r - 1)) - r, computed without overflow.
int32_t wrap_mv(int32_t v, int32_t r);
MotionVector wrap_mv(MotionVector v, MvRange range);

// Whether a motion-vector mode is a half-sample one (1MV half-pel bilinear or 1MV half-pel).
bool is_half_pel(MvMode effective_mvmode);

struct MvDiff {
    int32_t dx = 0;
    int32_t dy = 0;
    bool intra = false;
    bool has_coeffs = false;
    bool operator==(const MvDiff&) const = default;
};

// One MVDATA element. `quarter` is set when the effective mode is not a half-sample one; width and
// height are the coded picture's.
DecodeResult<MvDiff> decode_mvdata(vlc::BitReader& r, const vlc::Vlc& table, uint32_t width, uint32_t height,
                                   uint8_t mvrange, bool quarter);

// The motion-vector state of the current picture, owned by the caller: four vectors per macroblock
// (luma blocks 0..3), one per macroblock, and six intra flags per macroblock, all in raster order.
struct MvField {
    uint32_t mb_width = 0;
    uint32_t mb_height = 0;
    std::span<MotionVector> block_mv;       // 4 × count
    std::span<MotionVector> mb_mv;          // count
    std::span<const uint8_t> block_intra;   // 6 × count
    // Whether the lists hold the whole picture.
    bool valid() const;
};

// What the P predictor needs of the picture.
struct PPrediction {
    MvRange range;
    bool half_pel = false;
    bool res_rtm_flag = false;
};

// Predicts the vector of block `block` (0..3; 0 for a 1MV macroblock with `one_mv`) of macroblock
// (row, col), reads HYBRIDPRED when it applies, adds the differential and stores the result in the
// field. An intra block stores and returns (0, 0).
DecodeResult<MotionVector> predict_mv(vlc::BitReader& r, MvField& field, const PPrediction& p, uint32_t row,
                                      uint32_t col, unsigned block, int32_t dmv_x, int32_t dmv_y, bool one_mv,
                                      bool intra);

enum class BPredictionType : uint8_t { Forward, Backward, Interpolated };

struct BPrediction {
    MvRange range;
    bool half_pel = false;
    Fraction bfraction;
    Profile profile = Profile::Main;
    uint32_t mb_width = 0;
    uint32_t mb_height = 0;
    // The co-located vectors of the newer anchor picture, one per macroblock; empty when none.
    std::span<const MotionVector> anchor_mvs;
    // The vectors chosen so far in this B picture, one per macroblock.
    std::span<const MotionVector> forward;
    std::span<const MotionVector> backward;
};

// BFRACTION's scale factor for direct mode (0 for a pair that is not in the table).
int32_t bfraction_scale(Fraction f);
// The direct-mode (forward, backward) vectors of macroblock (row, col).
std::pair<MotionVector, MotionVector> direct_mvs(const BPrediction& p, uint32_t row, uint32_t col);
// The B predictor over one list: left in the first row; else the median of above, above-right
// (above-left in the last column) and left, or just above when the picture is one macroblock wide.
MotionVector predict_mv_median(std::span<const MotionVector> list, uint32_t mb_width, uint32_t row, uint32_t col);
// The (forward, backward) vectors of a B macroblock.
std::pair<MotionVector, MotionVector> predict_b_mv(const BPrediction& p, uint32_t row, uint32_t col,
                                                   MotionVector dmv_forward, MotionVector dmv_backward, bool direct,
                                                   BPredictionType type, bool intra);

}  // namespace wmv_decoder::vc1
