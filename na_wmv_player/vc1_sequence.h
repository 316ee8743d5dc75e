// The VC-1 sequence layer: STRUCT_C of WMV3 streams, the Advanced profile sequence header and entry
// point of WVC1 streams, start codes and emulation prevention.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "na_wmv_player/api.h"
#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

enum class Profile : uint8_t { Simple, Main, Advanced };
std::string_view profile_name(Profile p);

// The stream-wide parameters the picture layer consults.
struct SequenceHeader {
    uint32_t frame_rate_num = 0;
    uint32_t frame_rate_den = 1;
    uint32_t coded_width = 0;
    uint32_t coded_height = 0;
    uint32_t display_width = 0;
    uint32_t display_height = 0;
    uint8_t level = 0;
    uint8_t max_b_frames = 0;
    uint8_t dquant = 0;
    uint8_t hrd_num_leaky_buckets = 0;
    uint8_t quantizer = 0;
    Profile profile = Profile::Simple;
    bool range_mapy_flag = false;
    uint8_t range_mapy = 0;
    bool range_mapuv_flag = false;
    uint8_t range_mapuv = 0;
    bool loop_filter = false;
    bool multires = false;
    bool fast_uvmc = false;
    bool extended_mv = false;
    bool extended_dmv = false;
    bool vs_transform = false;
    bool overlap = false;
    bool sync_marker = false;
    bool range_red = false;
    bool finterp_flag = false;
    bool res_x8 = false;
    bool res_fasttx = false;
    bool res_rtm_flag = false;
    bool res_sprite = false;
    bool postproc_flag = false;
    bool pulldown = false;
    bool interlace = false;
    bool tfcntr_flag = false;
    bool panscan_flag = false;
    bool refdist_flag = false;
    bool broken_link = false;
    bool closed_entry = false;
};

// Named header fields: a read that runs out of data fails with "truncated VC-1 <field>" after
// consuming what was left.
struct HeaderReader {
    static DecodeResult<uint32_t> read_bits(vlc::BitReader& r, unsigned count, std::string_view field);
    static DecodeResult<bool> read_flag(vlc::BitReader& r, std::string_view field);
    // The number of bits before the first one equal to `stop`, or `max` when `max` bits pass
    // without one (at most `max` bits consumed).
    static DecodeResult<uint32_t> read_unary(vlc::BitReader& r, bool stop, uint32_t max, std::string_view field);
    // 0 → 0, 10 → 1, 11 → 2.
    static DecodeResult<uint32_t> read_012(vlc::BitReader& r, std::string_view field);
};

DecodeResult<SequenceHeader> parse_struct_c(std::span<const uint8_t> data);
DecodeResult<SequenceHeader> parse_advanced_extradata(std::span<const uint8_t> data);
// Writes the entry point's fields into `seq` as they are read (also those before a failure).
VoidDecodeResult parse_entry_point(SequenceHeader& seq, std::span<const uint8_t> payload);

// The position of the next 00 00 01 prefix at or after `start` whose suffix byte exists.
std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t start);
// The bytes with the 0x03 emulation prevention bytes removed.
std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> data);

}  // namespace wmv_decoder::vc1
