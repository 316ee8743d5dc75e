#include "na_mpeg2_decoder/video/motion.h"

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
    const std::vector<uint8_t>& data = plane == 0 ? pic.y : plane == 1 ? pic.u : pic.v;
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
        std::vector<uint8_t>& data = plane == 1 ? dst.u : dst.v;
        const size_t stride = plane == 1 ? dst.u_stride : dst.v_stride;
        uint8_t* d = data.data() + (static_cast<size_t>(cdst_line) * step + off) * stride + mb_x * cw;
        predict_block(d, static_cast<ptrdiff_t>(stride * step), rv, static_cast<int>(mb_x) * cw + (cvx >> 1),
                      csrc_line + (cvy >> 1), cw, chh, half, average, sc);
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
    if (r.picture_structure == 3) {
        const int y16 = static_cast<int>(r.mb_y) * 16;
        const int y8 = static_cast<int>(r.mb_y) * 8;
        switch (r.motion_mode) {
        case 0:
            if (ref(0)) predict_part(dst, *ref(0), -1, -1, r.mb_x, y16, y16, 16, r.mv[0][0], r.mv[0][1], r.average, g, sl, sc);
            break;
        case 2:
            for (int f = 0; f < 2; ++f) {
                const int sel = r.field_select[f];
                if (ref(sel))
                    predict_part(dst, *ref(sel), sel, f, r.mb_x, y8, y8, 8, r.mv[f][0], r.mv[f][1], r.average, g, sl, sc);
            }
            break;
        case 3:
            for (int f = 0; f < 2; ++f) {
                if (!ref(f) || !ref(1 - f)) continue;
                predict_part(dst, *ref(f), f, f, r.mb_x, y8, y8, 8, r.mv[0][0], r.mv[0][1], r.average, g, sl, sc);
                predict_part(dst, *ref(1 - f), 1 - f, f, r.mb_x, y8, y8, 8, r.mv[2 + f][0], r.mv[2 + f][1], true, g, sl, sc);
            }
            break;
        default: break;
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
        if (ref(sel)) predict_part(dst, *ref(sel), sel, parity, r.mb_x, y16, y16, 16, r.mv[0][0], r.mv[0][1], r.average, g, sl, sc);
        break;
    }
    case 1:
        for (int h = 0; h < 2; ++h) {
            const int sel = r.field_select[h];
            if (ref(sel))
                predict_part(dst, *ref(sel), sel, parity, r.mb_x, y16 + 8 * h, y16 + 8 * h, 8, r.mv[h][0], r.mv[h][1],
                             r.average, g, sl, sc);
        }
        break;
    case 3:
        if (!ref(parity) || !ref(1 - parity)) break;
        predict_part(dst, *ref(parity), parity, parity, r.mb_x, y16, y16, 16, r.mv[0][0], r.mv[0][1], r.average, g, sl, sc);
        predict_part(dst, *ref(1 - parity), 1 - parity, parity, r.mb_x, y16, y16, 16, r.mv[2][0], r.mv[2][1], true, g, sl, sc);
        break;
    default: break;
    }
}

}  // namespace na_mpeg2_decoder::video
