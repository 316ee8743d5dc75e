// VC-1 block decoding: one 8x8 block of a progressive WMV3/WVC1 picture into coefficients. Intra
// blocks get their DC differential, DC and AC prediction from the neighbouring blocks of the same
// picture and dequantisation; inter blocks get their transform type, sub-block pattern, coefficients
// per sub-block, dequantisation and the inverse transform. Also holds the VC-1 code tables, built
// once per process.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "na_wmv_player/api.h"
#include "na_wmv_player/msmpeg4_codes.h"
#include "na_wmv_player/vc1_sequence.h"
#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

using Coefficients = std::array<int32_t, 64>;

// The VC-1 code tables, shared read-only. The codes VC-1 has from MS-MPEG4 (I-picture CBPCY, the DC
// differential codes by DCTAB, AC coding sets 0-5) are the ones WMV2 reads too, built once in
// msmpeg4_codes.h; only the high-rate sets 6 and 7 are VC-1's own.
struct CodeTables {
    const msmpeg4::SharedCodes& shared = msmpeg4::SharedCodes::get();  // intra_mb_table, dc_tables
    std::array<const vlc::RunLevelTable*, 8> ac_coding_sets{};  // sets 0-5 in `shared`, 6-7 in high_rate_sets
    std::array<vlc::RunLevelTable, 2> high_rate_sets;
    std::vector<vlc::Vlc> cbpcy_p_tables;    // 4, by CBPTAB
    std::vector<vlc::Vlc> mv_diff_tables;    // 4, by MVTAB
    std::vector<vlc::Vlc> ttmb_tables;       // 3, by quantiser class
    std::vector<vlc::Vlc> ttblk_tables;      // 3
    std::vector<vlc::Vlc> subblkpat_tables;  // 3

    static std::shared_ptr<const CodeTables> get();
};

// The picture-header fields the block layer reads.
struct BlockPictureFields {
    uint8_t dctab = 0;       // DC differential table set
    uint8_t pqindex = 0;
    uint8_t pquant = 1;
    bool halfqp = false;
    bool uniform = true;     // PQUANTIZER
    bool dquantfrm = false;  // the picture carries per-macroblock quantisers
    bool ttmbf = false;      // transform type given at picture level
    uint8_t transacfrm = 0;  // inter AC coding set index 0..2
};

// The stream-wide settings the block layer reads.
struct BlockStreamFields {
    bool advanced = false;
    bool overlap = false;
    bool res_fasttx = false;
    bool res_rtm_flag = false;

    static BlockStreamFields of(const SequenceHeader& seq) {
        return {seq.profile == Profile::Advanced, seq.overlap, seq.res_fasttx, seq.res_rtm_flag};
    }
    // Coefficients are stored transposed for the VC-1 integer transforms.
    bool transposed() const { return advanced || res_fasttx; }
};

struct AcCoefficient {
    uint32_t run = 0;
    int32_t level = 0;
    bool last = false;
};

struct InterBlock {
    Coefficients residual{};
    uint8_t transform = 0;  // 0 8x8, 3 8x4, 6 4x8, 7 4x4
    uint8_t pattern = 0;    // bit 3 top-left quarter .. bit 0 bottom-right; set = holds coefficients
};

// The DC step of a quantiser 0..31, and the reciprocal (2^18 / i, rounded) of i = 1..63.
int32_t dc_step(uint32_t quantiser);
int32_t dq_scale(uint32_t i);

// The per-picture block state of one stream: DC levels, intra flags, macroblock quantisers and the
// stored AC levels of every block of the current picture, and the escape-mode-3 field widths.
class BlockState {
public:
    // Sizes the lists for a picture of mb_width x mb_height macroblocks (callers check the size).
    BlockState(uint32_t mb_width, uint32_t mb_height);

    // Clears everything for a new picture (the DC and AC lists of the macroblocks that
    // decode_intra_block wrote since the last reset: only it writes them while decoding).
    void reset_picture();

    // One intra block. `q` is the signed quantiser: positive the picture quantiser (HALFQP applies),
    // negative a per-macroblock one. `intra_picture` is set in I and BI pictures. Returns the
    // dequantised coefficients (DC included) in the transform's layout.
    DecodeResult<Coefficients> decode_intra_block(vlc::BitReader& r, const BlockPictureFields& pic,
                                                  const BlockStreamFields& seq, uint32_t mb_row, uint32_t mb_col,
                                                  int block, bool coded, int32_t q, bool ac_pred, bool intra_picture,
                                                  uint8_t ac_set);
    // One run/level/last code of coding set `set` (above 7 taken as 7), escapes included.
    DecodeResult<AcCoefficient> decode_ac_coeff(vlc::BitReader& r, uint8_t set, uint8_t pquant, bool dquantfrm);
    // One inter block, inverse-transformed. `tt` is the macroblock-level transform type (bit 3 as
    // read) or negative when the block carries its own; `first_block` marks the macroblock's first
    // coded inter block.
    DecodeResult<InterBlock> decode_inter_block(vlc::BitReader& r, const BlockPictureFields& pic,
                                                const BlockStreamFields& seq, int32_t q, int32_t tt, bool first_block);

    uint32_t mb_width() const { return mb_width_; }
    uint32_t mb_height() const { return mb_height_; }
    uint64_t mb_index(uint32_t row, uint32_t col) const { return uint64_t{row} * mb_width_ + col; }

    std::shared_ptr<const CodeTables> tables;
    // Per macroblock.
    std::vector<std::array<int32_t, 6>> dc_values;
    std::vector<std::array<uint8_t, 6>> block_intra;
    std::vector<int32_t> mb_quant;  // written by the caller before the blocks
    // Per block (macroblock index * 6 + block).
    std::vector<std::array<int32_t, 7>> ac_top;
    std::vector<std::array<int32_t, 7>> ac_left;
    uint8_t esc3_level_len = 0;
    uint8_t esc3_run_len = 0;

private:
    // A code read from the tree of `t` (none when unreadable): the common one, no escape and its sign
    // bit in the data, into `c` (false when it is not that); and any code with its escapes and errors.
    static bool plain_ac_coeff(vlc::BitReader& r, const vlc::RunLevelTable& t, std::optional<uint32_t> symbol,
                               AcCoefficient& c);
    DecodeResult<AcCoefficient> finish_ac_coeff(vlc::BitReader& r, const vlc::RunLevelTable& t,
                                                std::optional<uint32_t> symbol, uint8_t pquant, bool dquantfrm);

    uint32_t mb_width_ = 0;
    uint32_t mb_height_ = 0;
    std::vector<uint8_t> intra_written_;  // per macroblock
    std::vector<uint64_t> intra_written_list_;
};

}  // namespace wmv_decoder::vc1
