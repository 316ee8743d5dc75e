// Parses VC-1 picture headers (with their bitplanes) and MVDATA elements. Input layout: two bytes
// of sequence flags, the bitplane width and height in macroblocks (one byte each, 1 to 64), then
// the picture data. The same data is then read as a run of MVDATA elements and P predictions on a
// small picture. Every outcome must be a value.
#include "na_wmv_player/vc1_block.h"
#include "na_wmv_player/vc1_mv.h"
#include "na_wmv_player/vc1_picture_header.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const std::span<const uint8_t> in(data, size);
    SequenceHeader seq;
    const uint8_t a = in[0], b = in[1];
    seq.profile = (a & 3) == 0 ? Profile::Simple : (a & 3) == 1 ? Profile::Main : Profile::Advanced;
    seq.finterp_flag = a & 4;
    seq.range_red = a & 8;
    seq.max_b_frames = (a & 16) ? 1 : 0;
    seq.extended_mv = a & 32;
    seq.multires = a & 64;
    seq.res_x8 = a & 128;
    seq.quantizer = b & 3;
    seq.dquant = (b >> 2) % 3;
    seq.vs_transform = b & 16;
    seq.overlap = b & 32;
    seq.tfcntr_flag = seq.pulldown = b & 64;
    seq.postproc_flag = b & 128;
    const uint32_t mbw = 1 + in[2] % 64, mbh = 1 + in[3] % 64;
    const auto picture = in.subspan(4);
    auto h = parse_picture_header(picture, seq, 0, mbw, mbh);
    if (h.ok()) {
        const PictureHeader& p = h.value();
        if (p.header_bits > uint64_t{picture.size()} * 8) __builtin_trap();
        for (const auto* plane : {&p.acpred_plane, &p.overflags_plane, &p.skipmb_plane, &p.directmb_plane,
                                  &p.mvtypemb_plane})
            if (*plane && (*plane)->size() != size_t{mbw} * mbh) __builtin_trap();
    }

    static const auto tables = CodeTables::get();
    constexpr uint32_t kW = 4, kH = 3;
    std::vector<MotionVector> block_mv(kW * kH * 4), mb_mv(kW * kH);
    std::vector<uint8_t> intra(kW * kH * 6);
    MvField field{kW, kH, block_mv, mb_mv, intra};
    const PPrediction pred{mv_range(kW * 16, kH * 16, a & 3), (b & 1) != 0, (b & 2) != 0};
    vlc::BitReader r(picture);
    for (uint32_t mb = 0; mb < kW * kH * 4 && !r.at_end(); ++mb) {
        auto d = decode_mvdata(r, tables->mv_diff_tables[mb % 4], kW * 16, kH * 16, a & 3, (b & 1) == 0);
        if (d.is_error()) break;
        const uint32_t row = (mb / 4) / kW % kH, col = (mb / 4) % kW;
        intra[((row * kW) + col) * 6 + mb % 4] = d.value().intra;
        auto v = predict_mv(r, field, pred, row, col, mb % 4, d.value().dx, d.value().dy, (a & 64) != 0,
                            d.value().intra);
        if (v.is_error()) break;
    }
    return 0;
}
