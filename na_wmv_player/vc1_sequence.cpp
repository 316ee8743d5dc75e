/*
 * Reads the stream-wide coding parameters into a SequenceHeader, from a packed bit record for
 * Simple and Main or from start-code units for Advanced. On the Advanced route the extradata is
 * cut at its start codes, the escape bytes are taken out, and the sequence unit is parsed before
 * the entry point, which builds on its results. Fields are read in stream order, and those the
 * decoder does not keep are still consumed so that later ones line up. The HeaderReader functions
 * supply these reads, and the picture header parser uses them too.
 */
#include "na_wmv_player/vc1_sequence.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

using vlc::BitReader;

// Shorthands for a header parse: the named reads, with the error passed on.
#define VC1_BITS(var, r, n, name) const uint32_t var = TRY(HeaderReader::read_bits(r, n, name))
// The variable lives in the block where the macro is used, and a failed read returns from the
// enclosing function.
#define VC1_FLAG(var, r, name) const bool var = TRY(HeaderReader::read_flag(r, name))

std::string_view profile_name(Profile p) {
    switch (p) {
    case Profile::Simple: return "Simple";
    case Profile::Main: return "Main";
    case Profile::Advanced: return "Advanced";
    }
    return "?";
}

DecodeResult<uint32_t> HeaderReader::read_bits(BitReader& r, unsigned count, std::string_view field) {
    auto v = r.try_read(count);
    // Running out of bits becomes an error that names the field, so callers pass the field's name
    // with each read.
    if (!v) return DecoderError::invalid_data(fmt::format("truncated VC-1 {}", field));
    return *v;
}

DecodeResult<bool> HeaderReader::read_flag(BitReader& r, std::string_view field) {
    auto v = TRY(read_bits(r, 1, field));
    return v != 0;
}

// The stop bit is consumed but not counted, and at `max` the loop ends without looking for one.
// With stop = true and max = 3, 01 gives 1 and 000 gives 3, so the result lies in 0..max and can
// index a table of max + 1 entries.
DecodeResult<uint32_t> HeaderReader::read_unary(BitReader& r, bool stop, uint32_t max, std::string_view field) {
    uint32_t n = 0;
    while (n < max) {
        if (TRY(read_flag(r, field)) == stop) break;
        ++n;
    }
    return n;
}

// 0 gives 0, 10 gives 1 and 11 gives 2.
DecodeResult<uint32_t> HeaderReader::read_012(BitReader& r, std::string_view field) {
    if (!TRY(read_flag(r, field))) return 0u;
    return TRY(read_flag(r, field)) ? 2u : 1u;
}

DecodeResult<SequenceHeader> parse_struct_c(std::span<const uint8_t> data) {
    // Four bytes hold exactly the 32 bits of the plain layout, up to RES_RTM_FLAG. The sprite
    // fields and the trailing payload go beyond that and rely on the check in each read.
    if (data.size() < 4) return DecoderError::invalid_data("VC-1 sequence header too short");
    SequenceHeader s;
    BitReader r(data);
    VC1_BITS(profile, r, 2, "PROFILE");
    if (profile == 2) return DecoderError::unsupported("WMV3 Complex profile is not supported by the native decoder");
    if (profile == 3) return DecoderError::unsupported("VC-1 Advanced profile is not WMV3 Simple/Main syntax");
    s.profile = profile == 0 ? Profile::Simple : Profile::Main;
    VC1_FLAG(y411, r, "RES_Y411");
    if (y411) return DecoderError::unsupported("VC-1 old interlaced Y411 mode is unsupported");
    VC1_FLAG(sprite, r, "RES_SPRITE");
    s.res_sprite = sprite;
    VC1_BITS(frmrtq, r, 3, "FRMRTQ_POSTPROC");
    // Code 5 gives 24000/1001, about 23.976 frames per second, and code 6 gives 24; the other
    // codes fall back to 30.
    s.frame_rate_num = frmrtq == 5 ? 24000 : frmrtq == 6 ? 24 : 30;
    s.frame_rate_den = frmrtq == 5 ? 1001 : 1;
    TRY(HeaderReader::read_bits(r, 5, "BITRTQ_POSTPROC"));
    s.loop_filter = TRY(HeaderReader::read_flag(r, "LOOPFILTER"));
    s.res_x8 = TRY(HeaderReader::read_flag(r, "RES_X8"));
    s.multires = TRY(HeaderReader::read_flag(r, "MULTIRES"));
    s.res_fasttx = TRY(HeaderReader::read_flag(r, "RES_FASTTX"));
    s.fast_uvmc = TRY(HeaderReader::read_flag(r, "FASTUVMC"));
    s.extended_mv = TRY(HeaderReader::read_flag(r, "EXTENDED_MV"));
    s.dquant = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 2, "DQUANT")));
    s.vs_transform = TRY(HeaderReader::read_flag(r, "VSTRANSFORM"));
    VC1_FLAG(transtab, r, "RES_TRANSTAB");
    if (transtab) return DecoderError::invalid_data("VC-1 reserved RES_TRANSTAB bit is set");
    s.overlap = TRY(HeaderReader::read_flag(r, "OVERLAP"));
    s.sync_marker = TRY(HeaderReader::read_flag(r, "SYNCMARKER"));
    s.range_red = TRY(HeaderReader::read_flag(r, "RANGERED"));
    s.max_b_frames = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 3, "MAXBFRAMES")));
    s.quantizer = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 2, "QUANTIZER")));
    s.finterp_flag = TRY(HeaderReader::read_flag(r, "FINTERPFLAG"));
    // The sprite fields take the place of RES_RTM_FLAG, so that flag is set to false here instead
    // of being read.
    if (s.res_sprite) {
        TRY(HeaderReader::read_bits(r, 11, "SPRITE_WIDTH"));
        TRY(HeaderReader::read_bits(r, 11, "SPRITE_HEIGHT"));
        TRY(HeaderReader::read_bits(r, 5, "SPRITE_RATE"));
        TRY(HeaderReader::read_flag(r, "SPRITE_X8"));
        VC1_FLAG(sprite_dc, r, "SPRITE_DC");
        if (sprite_dc) return DecoderError::unsupported("VC-1 sprite DC coding is unsupported");
        TRY(HeaderReader::read_bits(r, 3, "SPRITE_SLICE"));
        s.res_rtm_flag = false;
    } else {
        s.res_rtm_flag = TRY(HeaderReader::read_flag(r, "RES_RTM_FLAG"));
    }
    // The condition is inverted: a clear flag, not a set one, brings 16 more bits.
    if (!s.res_fasttx) TRY(HeaderReader::read_bits(r, 16, "RES_FASTTX_PAYLOAD"));
    return s;
}

namespace {

VoidDecodeResult parse_advanced_sequence(SequenceHeader& s, std::span<const uint8_t> unit) {
    BitReader r(unit);
    VC1_BITS(profile, r, 2, "PROFILE");
    // Profiles 0 and 1 are Simple and Main, which use the other layout. With 2 refused as well,
    // only 3, Advanced, goes on.
    if (profile < 2)
        return DecoderError::invalid_data(fmt::format("WVC1 sequence header is not Advanced Profile: {}",
                                                      profile_name(profile == 0 ? Profile::Simple : Profile::Main)));
    if (profile == 2) return DecoderError::unsupported("WVC1 Complex profile is unsupported");
    s.profile = Profile::Advanced;
    VC1_BITS(level, r, 3, "LEVEL");
    if (level >= 5) return DecoderError::invalid_data(fmt::format("VC-1 Advanced reserved LEVEL {}", level));
    s.level = static_cast<uint8_t>(level);
    VC1_BITS(chroma, r, 2, "COLORDIFF_FORMAT");
    if (chroma != 1)
        return DecoderError::unsupported(fmt::format("VC-1 Advanced chroma format {} (only 4:2:0 is supported)", chroma));
    TRY(HeaderReader::read_bits(r, 3, "FRMRTQ_POSTPROC"));
    TRY(HeaderReader::read_bits(r, 5, "BITRTQ_POSTPROC"));
    s.postproc_flag = TRY(HeaderReader::read_flag(r, "POSTPROCFLAG"));
    // The 12-bit field counts pairs of samples, less one: 959 gives 2 * 959 + 2 = 1920. Sizes are
    // therefore even, from 2 to 8192.
    s.coded_width = 2 * TRY(HeaderReader::read_bits(r, 12, "MAX_CODED_WIDTH")) + 2;
    s.coded_height = 2 * TRY(HeaderReader::read_bits(r, 12, "MAX_CODED_HEIGHT")) + 2;
    s.pulldown = TRY(HeaderReader::read_flag(r, "PULLDOWN"));
    s.interlace = TRY(HeaderReader::read_flag(r, "INTERLACE"));
    s.tfcntr_flag = TRY(HeaderReader::read_flag(r, "TFCNTRFLAG"));
    s.finterp_flag = TRY(HeaderReader::read_flag(r, "FINTERPFLAG"));
    TRY(HeaderReader::read_flag(r, "ADV_RESERVED"));
    VC1_FLAG(psf, r, "PSF");
    if (psf) return DecoderError::unsupported("VC-1 Progressive Segmented Frame mode is unsupported");
    // Defaults for a stream without display information: the coded size, and a rate of 0/1, where
    // the zero numerator means that no rate was given.
    s.display_width = s.coded_width;
    s.display_height = s.coded_height;
    s.frame_rate_num = 0;
    s.frame_rate_den = 1;
    VC1_FLAG(display_ext, r, "DISPLAY_EXT");
    if (display_ext) {
        s.display_width = TRY(HeaderReader::read_bits(r, 14, "DISP_HORIZ_SIZE")) + 1;
        s.display_height = TRY(HeaderReader::read_bits(r, 14, "DISP_VERT_SIZE")) + 1;
        VC1_FLAG(aspect_flag, r, "ASPECT_RATIO_FLAG");
        if (aspect_flag) {
            VC1_BITS(aspect, r, 4, "ASPECT_RATIO");
            // Aspect code 15 is followed by an explicit ratio. It is not kept, but its 16 bits
            // have to be consumed.
            if (aspect == 15) {
                TRY(HeaderReader::read_bits(r, 8, "ASPECT_HORIZ_SIZE"));
                TRY(HeaderReader::read_bits(r, 8, "ASPECT_VERT_SIZE"));
            }
        }
        VC1_FLAG(framerate_flag, r, "FRAMERATE_FLAG");
        if (framerate_flag) {
            VC1_FLAG(ind, r, "FRAMERATEIND");
            if (ind) {
                // The rate is coded in steps of 1/32 frame per second, less one: 959 gives 960/32
                // = 30.
                s.frame_rate_num = TRY(HeaderReader::read_bits(r, 16, "FRAMERATEEXP")) + 1;
                s.frame_rate_den = 32;
            } else {
                VC1_BITS(nr, r, 8, "FRAMERATENR");
                VC1_BITS(dr, r, 4, "FRAMERATEDR");
                static constexpr uint32_t kRates[8] = {0, 24, 25, 30, 50, 60, 48, 72};
                // Rate code 3 with divisor code 2 gives 30000/1001, about 29.97. Codes outside
                // these ranges leave the rate at 0/1, and the check also keeps `nr` inside the
                // table.
                if (nr >= 1 && nr <= 7 && (dr == 1 || dr == 2)) {
                    s.frame_rate_num = kRates[nr] * 1000;
                    s.frame_rate_den = dr == 1 ? 1000 : 1001;
                }
            }
        }
        VC1_FLAG(color_flag, r, "COLOR_FORMAT_FLAG");
        if (color_flag) {
            TRY(HeaderReader::read_bits(r, 8, "COLOR_PRIM"));
            TRY(HeaderReader::read_bits(r, 8, "TRANSFER_CHAR"));
            TRY(HeaderReader::read_bits(r, 8, "MATRIX_COEF"));
        }
    }
    VC1_FLAG(hrd, r, "HRD_PARAM_FLAG");
    if (hrd) {
        // The count is stored because the entry point carries one fullness byte per bucket, while
        // the rates and buffer sizes below are dropped.
        s.hrd_num_leaky_buckets = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 5, "HRD_NUM_LEAKY_BUCKETS")));
        TRY(HeaderReader::read_bits(r, 4, "BIT_RATE_EXPONENT"));
        TRY(HeaderReader::read_bits(r, 4, "BUFFER_SIZE_EXPONENT"));
        for (unsigned i = 0; i < s.hrd_num_leaky_buckets; ++i) {
            TRY(HeaderReader::read_bits(r, 16, "HRD_RATE"));
            TRY(HeaderReader::read_bits(r, 16, "HRD_BUFFER"));
        }
    }
    // The Advanced syntax has no fields for these two. Seven is the largest value the three-bit
    // MAXBFRAMES of the other layout can hold.
    s.max_b_frames = 7;
    s.res_rtm_flag = true;
    return {};
}

}  // namespace

// Updates `s` in place, so values of the sequence header that are not coded here survive.
VoidDecodeResult parse_entry_point(SequenceHeader& s, std::span<const uint8_t> payload) {
    BitReader r(payload);
    s.broken_link = TRY(HeaderReader::read_flag(r, "BROKEN_LINK"));
    s.closed_entry = TRY(HeaderReader::read_flag(r, "CLOSED_ENTRY"));
    s.panscan_flag = TRY(HeaderReader::read_flag(r, "PANSCAN_FLAG"));
    s.refdist_flag = TRY(HeaderReader::read_flag(r, "REFDIST_FLAG"));
    s.loop_filter = TRY(HeaderReader::read_flag(r, "LOOPFILTER"));
    s.fast_uvmc = TRY(HeaderReader::read_flag(r, "FASTUVMC"));
    s.extended_mv = TRY(HeaderReader::read_flag(r, "EXTENDED_MV"));
    s.dquant = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 2, "DQUANT")));
    s.vs_transform = TRY(HeaderReader::read_flag(r, "VSTRANSFORM"));
    s.overlap = TRY(HeaderReader::read_flag(r, "OVERLAP"));
    s.quantizer = static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 2, "QUANTIZER")));
    // Takes 8 bits per bucket, so two buckets put 16 bits before CODED_SIZE_FLAG. The count comes
    // from the sequence header; with a wrong one, the rest of the entry point is misread.
    for (unsigned i = 0; i < s.hrd_num_leaky_buckets; ++i) TRY(HeaderReader::read_bits(r, 8, "HRD_FULL"));
    VC1_FLAG(coded_size, r, "CODED_SIZE_FLAG");
    // A size given here replaces the one from the sequence header, otherwise that one stands.
    if (coded_size) {
        s.coded_width = 2 * TRY(HeaderReader::read_bits(r, 12, "CODED_WIDTH")) + 2;
        s.coded_height = 2 * TRY(HeaderReader::read_bits(r, 12, "CODED_HEIGHT")) + 2;
    }
    // EXTENDED_DMV is present only when extended vectors are on, so the bit must not be read
    // without them.
    s.extended_dmv = s.extended_mv ? TRY(HeaderReader::read_flag(r, "EXTENDED_DMV")) : false;
    s.range_mapy_flag = TRY(HeaderReader::read_flag(r, "RANGE_MAPY_FLAG"));
    // A coded map value may itself be 0, so the flag, not the value, tells whether the range is
    // mapped.
    s.range_mapy = s.range_mapy_flag ? static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 3, "RANGE_MAPY"))) : 0;
    s.range_mapuv_flag = TRY(HeaderReader::read_flag(r, "RANGE_MAPUV_FLAG"));
    s.range_mapuv = s.range_mapuv_flag ? static_cast<uint8_t>(TRY(HeaderReader::read_bits(r, 3, "RANGE_MAPUV"))) : 0;
    return {};
}

DecodeResult<SequenceHeader> parse_advanced_extradata(std::span<const uint8_t> data) {
    std::optional<std::vector<uint8_t>> seq_unit, entry_unit;
    std::optional<size_t> at = find_start_code(data, 0);
    while (at) {
        // This index is within the data because find_start_code reports a match only if a fourth
        // byte follows the 00 00 01 prefix.
        const uint8_t suffix = data[*at + 3];
        const size_t begin = *at + 4;
        std::optional<size_t> next = find_start_code(data, begin);
        const size_t end = next ? *next : data.size();
        // A unit runs to the next start code or to the end of the data. Empty ones are passed
        // over, other suffixes are ignored, and if a kind repeats, the last one wins.
        if (end > begin) {
            auto payload = data.subspan(begin, end - begin);
            if (suffix == 0x0F) seq_unit = remove_emulation_prevention(payload);
            else if (suffix == 0x0E) entry_unit = remove_emulation_prevention(payload);
        }
        at = next;
    }
    if (!seq_unit) return DecoderError::invalid_data("WVC1 extradata has no VC-1 sequence header");
    if (!entry_unit) return DecoderError::invalid_data("WVC1 extradata has no VC-1 entry point");
    SequenceHeader s;
    // The order matters: the entry point needs the bucket count parsed here and may override the
    // coded size.
    TRY(parse_advanced_sequence(s, *seq_unit));
    TRY(parse_entry_point(s, *entry_unit));
    return s;
}

std::optional<size_t> find_start_code(std::span<const uint8_t> data, size_t start) {
    if (data.size() < 4) return std::nullopt;
    // Writing the bound as i + 4 <= size leaves room for the suffix byte. A bare 00 00 01 at the
    // very end is not found, and a `start` past the end gives no match.
    for (size_t i = start; i + 4 <= data.size(); ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return std::nullopt;
}

std::vector<uint8_t> remove_emulation_prevention(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    out.reserve(data.size());
    // An escape takes four bytes, the 03 and what surrounds it, so shorter input is copied
    // unchanged.
    if (data.size() <= 3) return {data.begin(), data.end()};
    for (size_t p = 0; p < data.size(); ++p) {
        // Drops the 03 of 00 00 03 xx when xx is at most 3: 00 00 03 01 becomes 00 00 01. The
        // zeros are sought in the input, not the output, and a 03 in last place is kept.
        if (p >= 2 && data[p] == 3 && data[p - 1] == 0 && data[p - 2] == 0 && p + 1 < data.size() && data[p + 1] <= 3) {
            out.push_back(data[p + 1]);
            // The byte after the 03 has just been copied, so it is stepped over and not tested as
            // an escape itself: 00 00 03 03 becomes 00 00 03.
            ++p;
            continue;
        }
        out.push_back(data[p]);
    }
    return out;
}

}  // namespace wmv_decoder::vc1
