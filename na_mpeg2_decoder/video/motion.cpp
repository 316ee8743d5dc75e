#include "na_mpeg2_decoder/video/motion.h"

#include <cstring>

#include "na_mpeg2_decoder/video/decoder.h"
#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

struct Geometry {
    int hs, vs;  // chroma shifts
};

// A plane of a picture seen as a frame (field < 0) or as one of its fields.
PlaneView view_of(const MpegPicture& pic, int plane, int field, const Geometry&) {
    const Geometry g{pic.chroma == 2 ? 0 : 1, pic.chroma == 0 ? 1 : 0};
    const std::span<const uint8_t> data = plane == 0 ? pic.y : plane == 1 ? pic.u : pic.v;
    const size_t stride = plane == 0 ? pic.y_stride : plane == 1 ? pic.u_stride : pic.v_stride;
    const int w = static_cast<int>(plane == 0 ? pic.width : pic.width >> g.hs);
    const int h = static_cast<int>(plane == 0 ? pic.height : pic.height >> g.vs);
    if (field < 0) return PlaneView{data.data(), static_cast<ptrdiff_t>(stride), w, h};
    return PlaneView{data.data() + static_cast<size_t>(field) * stride, static_cast<ptrdiff_t>(2 * stride), w,
                     (h - field + 1) / 2};
}

int chroma_component(int v, int shift) { return shift ? v / 2 : v; }

// Predicts a luma block of 16 × lh and its chroma from `ref` (a frame or field view set) into the
// destination lines starting at dst_line (luma lines of the destination view, whose line step is
// dst_step lines of the plane), with vector (vx, vy) at source line src_line.
void predict_part(MpegPicture& dst, const MpegPicture& ref, int ref_field, int dst_field, size_t mb_x, int dst_line,
                  int src_line, int lh, int vx, int vy, bool average, const Geometry& g, uint8_t* sl, uint8_t* sc) {
    const int step = dst_field < 0 ? 1 : 2;
    const int off = dst_field < 0 ? 0 : dst_field;
    {
        const PlaneView rv = view_of(ref, 0, ref_field, g);
        uint8_t* d = dst.y.data() + (static_cast<size_t>(dst_line) * step + off) * dst.y_stride + mb_x * 16;
        predict_block(d, static_cast<ptrdiff_t>(dst.y_stride * step), rv, static_cast<int>(mb_x * 16) + (vx >> 1),
                      src_line + (vy >> 1), 16, lh, static_cast<unsigned>((vx & 1) | ((vy & 1) << 1)), average, sl);
    }
    const int cvx = chroma_component(vx, g.hs), cvy = chroma_component(vy, g.vs);
    const int cw = 16 >> g.hs, chh = lh >> g.vs;
    const int cdst_line = dst_line >> g.vs, csrc_line = src_line >> g.vs;
    const unsigned half = static_cast<unsigned>((cvx & 1) | ((cvy & 1) << 1));
    for (int plane = 1; plane <= 2; ++plane) {
        const PlaneView rv = view_of(ref, plane, ref_field, g);
        const std::span<uint8_t> data = plane == 1 ? dst.u : dst.v;
        const size_t stride = plane == 1 ? dst.u_stride : dst.v_stride;
        uint8_t* d = data.data() + (static_cast<size_t>(cdst_line) * step + off) * stride + mb_x * cw;
        predict_block(d, static_cast<ptrdiff_t>(stride * step), rv, static_cast<int>(mb_x) * cw + (cvx >> 1),
                      csrc_line + (cvy >> 1), cw, chh, half, average, sc);
    }
}

// Black (luma 0, chroma 128) where predict_part would have written: the part of a first
// prediction whose reference is missing.
void fill_part(MpegPicture& dst, int dst_field, size_t mb_x, int dst_line, int lh, const Geometry& g) {
    const size_t step = dst_field < 0 ? 1 : 2;
    const size_t off = dst_field < 0 ? 0 : static_cast<size_t>(dst_field);
    for (int y = 0; y < lh; ++y)
        std::memset(dst.y.data() + (static_cast<size_t>(dst_line + y) * step + off) * dst.y_stride + mb_x * 16, 0, 16);
    const size_t cw = size_t{16} >> g.hs;
    const int chh = lh >> g.vs, cdst_line = dst_line >> g.vs;
    for (int y = 0; y < chh; ++y) {
        const size_t line = static_cast<size_t>(cdst_line + y) * step + off;
        std::memset(dst.u.data() + line * dst.u_stride + mb_x * cw, 128, cw);
        std::memset(dst.v.data() + line * dst.v_stride + mb_x * cw, 128, cw);
    }
}

}  // namespace

void predict_macroblock(MpegPicture& dst, const MotionRequest& r, uint8_t* sl, uint8_t* sc) {
    const Geometry g{dst.chroma == 2 ? 0 : 1, dst.chroma == 0 ? 1 : 0};
    // A reference of another size or chroma format is never predicted from.
    const auto ref = [&](int parity) -> const MpegPicture* {
        const MpegPicture* p = r.ref_field[parity & 1];
        return p && p->width == dst.width && p->height == dst.height && p->chroma == dst.chroma ? p : nullptr;
    };
    // One part: predicted from `from`, or, when that reference is missing, left as it is when
    // averaging and made black otherwise (a picture's samples are all written once decoded).
    const auto part = [&](const MpegPicture* from, int ref_field, int dst_field, int dst_line, int src_line, int lh,
                          const int* mv, bool average) {
        if (from)
            predict_part(dst, *from, ref_field, dst_field, r.mb_x, dst_line, src_line, lh, mv[0], mv[1], average, g, sl, sc);
        else if (!average)
            fill_part(dst, dst_field, r.mb_x, dst_line, lh, g);
    };
    if (r.picture_structure == 3) {
        const int y16 = static_cast<int>(r.mb_y) * 16;
        const int y8 = static_cast<int>(r.mb_y) * 8;
        switch (r.motion_mode) {
        case 0: part(ref(0), -1, -1, y16, y16, 16, r.mv[0], r.average); break;
        case 2:
            for (int f = 0; f < 2; ++f) {
                const int sel = r.field_select[f];
                part(ref(sel), sel, f, y8, y8, 8, r.mv[f], r.average);
            }
            break;
        case 3:
            for (int f = 0; f < 2; ++f) {
                if (!ref(f) || !ref(1 - f)) {
                    part(nullptr, f, f, y8, y8, 8, r.mv[0], r.average);
                    continue;
                }
                part(ref(f), f, f, y8, y8, 8, r.mv[0], r.average);
                part(ref(1 - f), 1 - f, f, y8, y8, 8, r.mv[2 + f], true);
            }
            break;
        default: part(nullptr, -1, -1, y16, y16, 16, r.mv[0], r.average); break;
        }
        return;
    }
    // Field picture: the macroblock covers 16 lines of its own field.
    const int parity = r.picture_structure == 2 ? 1 : 0;
    const int y16 = static_cast<int>(r.mb_y >> 1) * 16;
    switch (r.motion_mode) {
    case 2:
    case 0: {
        const int sel = r.field_select[0];
        part(ref(sel), sel, parity, y16, y16, 16, r.mv[0], r.average);
        break;
    }
    case 1:
        for (int h = 0; h < 2; ++h) {
            const int sel = r.field_select[h];
            part(ref(sel), sel, parity, y16 + 8 * h, y16 + 8 * h, 8, r.mv[h], r.average);
        }
        break;
    case 3:
        if (!ref(parity) || !ref(1 - parity)) {
            part(nullptr, parity, parity, y16, y16, 16, r.mv[0], r.average);
            break;
        }
        part(ref(parity), parity, parity, y16, y16, 16, r.mv[0], r.average);
        part(ref(1 - parity), 1 - parity, parity, y16, y16, 16, r.mv[2], true);
        break;
    default: part(nullptr, parity, parity, y16, y16, 16, r.mv[0], r.average); break;
    }
}

}  // namespace na_mpeg2_decoder::video
