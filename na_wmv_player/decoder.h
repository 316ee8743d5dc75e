// The state of one video stream: picture geometry, the code tables, the per-macroblock state of the
// current picture, the reference picture and the values carried from picture to picture. This is
// the WMV1/WMV2 half; the picture layers that use it live in wmv2.cpp.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/msmpeg4_codes.h"
#include "na_wmv_player/vlc.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::decoder {

using vlc::BitReader;
using vlc::RunLevelTable;
using vlc::Vlc;

// The WMV2 code tables; built once per process from static data and shared read-only. The codes
// WMV2 has from MS-MPEG4 (intra macroblock, DC, run-level) are VC-1's too, built once in msmpeg4_codes.h.
struct Wmv2Tables {
    const msmpeg4::SharedCodes& shared = msmpeg4::SharedCodes::get();  // intra_mb_table, dc_tables, run_level_tables
    std::array<Vlc, 4> wmv2_inter_mb_tables;
    std::array<Vlc, 2> wmv2_mv_tables;

    static std::shared_ptr<const Wmv2Tables> get();
};

struct MotionVector {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const MotionVector&) const = default;
};

// Where a picture starts inside a media object, as the header probe found it.
struct Wmv2HeaderCandidate {
    uint64_t bit_offset = 0;  // first bit after the quantiser, from the probed byte
    uint8_t quantiser = 0;
    bool p_picture = false;
    bool all_skipped = false;
};

enum class DcDirection : uint8_t { Left, Top };

using CoefficientBlock = std::array<int16_t, 64>;

class DecoderContext {
public:
    // Builds the tables (shared) and the per-macroblock lists for a picture of this size. Callers
    // check the size against their limits first.
    static DecoderContext make(uint32_t width, uint32_t height);

    // Stream settings from the codec private data (fewer than 4 bytes: defaults kept).
    void apply_wmv2_extradata(std::span<const uint8_t> extradata);

    // Score 0 or 1: whether the fields after the candidate's quantiser read as a picture would.
    int decode_wmv2_picture_header(std::span<const uint8_t> data, const Wmv2HeaderCandidate& candidate) const;

    // Decodes one picture into `frame` and keeps a copy as the reference. Gives the bits of `data`
    // the picture left unread (0 for a picture of skipped macroblocks only).
    DecodeResult<uint64_t> decode_wmv2_picture(std::span<const uint8_t> data, const Wmv2HeaderCandidate& candidate,
                                         uint32_t width, uint32_t height, YuvFrame& frame);
    // The same without keeping the reference, which `keep_wmv2_reference` then sets.
    DecodeResult<uint64_t> decode_wmv2_picture_pixels(std::span<const uint8_t> data, const Wmv2HeaderCandidate& candidate,
                                                      uint32_t width, uint32_t height, YuvFrame& frame);
    void keep_wmv2_reference(const YuvFrame& frame);

    DecodeResult<CoefficientBlock> decode_wmv2_intra_coeffs(BitReader& r, uint32_t row, uint32_t col, int block,
                                                            bool coded, int q, bool ac_pred);
    DecodeResult<CoefficientBlock> decode_wmv2_inter_coeffs(BitReader& r, int q, const uint8_t* scan);
    std::pair<int, DcDirection> predict_wmv2_dc(uint32_t row, uint32_t col, int block, int scale) const;

    // Makes `frame` a copy of the reference; false when there is none.
    bool restore_reference(YuvFrame& frame) const;

    // Geometry.
    uint32_t width = 0, height = 0;
    uint32_t mb_width = 0, mb_height = 0;
    uint64_t wmv2_slice_rows = 1;

    std::shared_ptr<const Wmv2Tables> tables;

    // Per-macroblock state of the current picture.
    std::vector<uint8_t> wmv2_coded_block;                // 4 × count, row stride 2 × mb_width
    std::vector<std::array<int32_t, 6>> wmv2_dc_values;   // count
    uint64_t wmv2_dc_stride = 0;
    std::vector<uint8_t> wmv2_skip;                       // count
    std::vector<MotionVector> wmv2_mvs;                   // count
    std::vector<std::array<int16_t, 16>> wmv2_ac_values;  // 6 × count

    // Stream settings.
    bool wmv2_mspel = false, wmv2_abt = false, wmv2_j_type = false, wmv2_top_left_mv = false, wmv2_per_mb_rl = false;
    // The deblocking filter over every decoded picture (codec data bit 17), as the reference decoder
    // applies it.
    bool wmv2_loop_filter = false;

    // Picture-layer state.
    uint8_t wmv2_j_picture = 0;
    uint8_t wmv2_skip_type = 0;
    uint64_t wmv2_cbp_table = 0;
    uint8_t wmv2_pic_mspel = 0;
    uint8_t wmv2_per_mb_abt = 0;
    uint8_t wmv2_abt_type = 0;
    uint8_t wmv2_mb_rl = 0;
    uint8_t wmv2_rl_index = 0;
    uint8_t wmv2_rl_chroma_index = 0;
    uint64_t wmv2_dc_table = 0;
    uint64_t wmv2_mv_table = 0;
    uint8_t wmv2_hshift = 0;
    uint8_t wmv2_esc3_level_len = 0, wmv2_esc3_run_len = 0;
    // Rounding control of the half-pel averages, as the reference decoder keeps it: an I picture
    // sets "no rounding", every P picture toggles it before it is decoded, so long runs of P
    // pictures do not drift one way.
    bool wmv2_no_rounding = false;

    std::optional<YuvFrame> wmv2_reference;

private:
    VoidDecodeResult read_run_level(BitReader& r, const RunLevelTable& t, int q, bool intra, const uint8_t* scan,
                                    CoefficientBlock& block, int start);
    VoidDecodeResult decode_wmv2_i_picture(BitReader& r, int q, YuvFrame& frame);
    VoidDecodeResult decode_wmv2_p_picture(BitReader& r, int q, YuvFrame& frame);
    VoidDecodeResult decode_wmv2_intra_blocks(BitReader& r, uint32_t row, uint32_t col, const bool coded[6], int q,
                                              bool ac_pred, YuvFrame& frame);
    MotionVector predict_wmv2_mv(BitReader& r, uint32_t row, uint32_t col) const;
    void reset_picture_state(bool intra);
};

}  // namespace wmv_decoder::decoder
