/*
 * Builds the prediction of one macroblock, 16 × 16 luma and 8 × 8 in each chroma plane, from a
 * reference frame displaced by a motion vector. Luma is either bilinear at half samples or, in the
 * mspel forms, made with a four-tap filter; chroma is bilinear in both. The path is the same
 * throughout: split the vector into whole position and fraction, gather source samples with
 * coordinates clamped to the plane, filter, then write the part that lies inside the destination.
 * The plain and fast forms must produce the same samples, so they share the position helpers and
 * have to change together.
 */
#include "na_wmv_player/wmv2_mc.h"

#include "na_wmv_player/vc1_mc.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wmv2_mc {

namespace {

inline int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
inline uint8_t clamp255(int v) { return static_cast<uint8_t>(clampi(v, 0, 255)); }

// Copies a bw × bh block into a plane of pw × ph at (x, y), only where it lies inside the plane.
void store(std::vector<uint8_t>& plane, uint32_t pw, uint32_t ph, int x, int y, const uint8_t* block, int bw, int bh) {
    for (int j = 0; j < bh; ++j) {
        // The sums are made in 64 bits so that a coordinate near the int limits cannot overflow
        // before it is tested.
        const int64_t py = int64_t{y} + j;
        if (py < 0 || py >= ph) continue;
        for (int i = 0; i < bw; ++i) {
            const int64_t px = int64_t{x} + i;
            if (px < 0 || px >= pw) continue;
            const uint64_t index = static_cast<uint64_t>(py) * pw + static_cast<uint64_t>(px);
            // Guards against a plane holding fewer samples than pw × ph promises.
            if (index < plane.size()) plane[index] = block[j * bw + i];
        }
    }
}

bool plane_matches(const std::vector<uint8_t>& plane, uint32_t w, uint32_t h) {
    // Luma has to match the frame size exactly, and an empty plane never matches; the chroma
    // checks further down only ask for enough samples.
    return w > 0 && h > 0 && plane.size() == uint64_t{w} * h;
}

// A region of the plane with clamped coordinates: out[j][i] = P(x + i, y + j), rw × rh samples.
void region(uint8_t* out, const uint8_t* src, int w, int h, int x, int y, int rw, int rh) {
    for (int j = 0; j < rh; ++j) {
        const uint8_t* line = src + static_cast<size_t>(clampi(y + j, 0, h - 1)) * static_cast<size_t>(w);
        // Rows wholly inside the plane are copied in one go; otherwise each column is clamped,
        // which repeats the first or last sample of the line.
        if (x >= 0 && x + rw <= w) {
            std::copy_n(line + x, rw, out + j * rw);
            continue;
        }
        for (int i = 0; i < rw; ++i) out[j * rw + i] = line[clampi(x + i, 0, w - 1)];
    }
}

// The mspel luma source position of macroblock (row, col) and its sub-position index: a position
// outside the picture loses its sub-sample bits in that direction and is clamped to -16 .. size.
struct MspelPosition {
    int x, y, dxy;
};
// The vector counts half luma samples. In dxy, bit 2 is the vertical half, and the low two bits
// count quarters horizontally: mx & 1 gives a half and hshift adds a quarter. For col = 2, mx = -3
// and hshift = 1, x is 32 - 2 = 30 and the low bits are 3, so the block starts at 30.75. The
// arithmetic shift rounds down, which keeps the fraction positive for negative vectors.
MspelPosition mspel_position(const YuvFrame& dst, uint32_t row, uint32_t col, int mx, int my, int hshift) {
    const int w = static_cast<int>(dst.width), h = static_cast<int>(dst.height);
    int dxy = 4 * (my & 1) + 2 * (mx & 1) + (hshift & 1);
    const int x = 16 * static_cast<int>(col) + (mx >> 1), y = 16 * static_cast<int>(row) + (my >> 1);
    // At x = -16 the block covers only repeated edge samples, but the filter's last tap would
    // reach column 1 and mix in real picture content. Dropping the low bits prevents that, while
    // the vertical half survives, and the other way round below.
    if (x <= -16 || x >= w) dxy &= 4;
    if (y <= -16 || y >= h) dxy &= 3;
    return {clampi(x, -16, w), clampi(y, -16, h), dxy};
}

// The mspel chroma position: whole samples of the vector quarter, a half flag for any fraction;
// clamped to -8 .. size, where a position at the far edge loses its half flag.
struct ChromaPosition {
    int x, y;
    bool fx, fy;
};
ChromaPosition mspel_chroma_position(const YuvFrame& dst, uint32_t row, uint32_t col, int mx, int my) {
    const int cw = static_cast<int>(dst.width / 2), ch = static_cast<int>(dst.height / 2);
    // The vector counts quarter chroma samples, and a remainder of 1, 2 or 3 becomes a half: mx =
    // 5 means 1.25 but is fetched at 1.5, and mx = -3 gives -1 plus a half. At -8 the half flag
    // can stay, since the ninth column is column 0, the repeated edge itself.
    const int x = clampi(8 * static_cast<int>(col) + (mx >> 2), -8, cw), y = clampi(8 * static_cast<int>(row) + (my >> 2), -8, ch);
    return {x, y, (mx & 3) != 0 && x != cw, (my & 3) != 0 && y != ch};
}

// The weights -1 9 9 -1 sum to 16, so flat areas pass unchanged. Samples 10 20 30 40 give (450 -
// 50 + 8) >> 4 = 25; sharp detail can overshoot the byte range, hence the clamp.
inline int tap4(int a, int b, int c, int d) { return clamp255((9 * (b + c) - a - d + 8) >> 4); }

// One 8 × 8 mspel luma block from a clamped 11 × 11 region starting at (sx − 1, sy − 1).
void mspel8(uint8_t* dst, int dst_stride, const uint8_t* r, int dxy) {
    // Eight outputs need one sample before and two after, so 8 + 3 = 11 in each direction.
    constexpr int RW = 11;
    auto P = [&](int i, int j) { return int{r[(j + 1) * RW + (i + 1)]}; };  // i, j from -1
    auto H = [&](int i, int j) { return tap4(P(i - 1, j), P(i, j), P(i + 1, j), P(i + 2, j)); };
    auto V = [&](int i, int j) { return tap4(P(i, j - 1), P(i, j), P(i, j + 1), P(i, j + 2)); };
    // The centre positions filter horizontally first, and each result is rounded and clamped to a
    // byte before the vertical pass. Swapping the passes or keeping more precision would change
    // the output.
    int hrow[11][8];  // H for rows -1..9
    if (dxy == 5 || dxy == 6 || dxy == 7)
        for (int j = -1; j <= 9; ++j)
            for (int i = 0; i < 8; ++i) hrow[j + 1][i] = H(i, j);
    // Row j + 1 of hrow holds picture row j, so these four entries are picture rows j - 1 to j +
    // 2.
    auto HV = [&](int i, int j) { return tap4(hrow[j][i], hrow[j + 1][i], hrow[j + 2][i], hrow[j + 3][i]); };
    auto avg = [](int p, int q) { return (p + q + 1) >> 1; };
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            int v = 0;
            switch (dxy) {
            case 0: v = P(i, j); break;
            case 1: v = avg(H(i, j), P(i, j)); break;
            case 2: v = H(i, j); break;
            case 3: v = avg(H(i, j), P(i + 1, j)); break;
            case 4: v = V(i, j); break;
            case 5: v = avg(V(i, j), HV(i, j)); break;
            case 6: v = HV(i, j); break;
            default: v = avg(V(i + 1, j), HV(i, j)); break;
            }
            dst[j * dst_stride + i] = static_cast<uint8_t>(v);
        }
}

void chroma_block(uint8_t* dst, const uint8_t* src, int w, int h, int x, int y, bool fx, bool fy, bool no_rounding) {
    uint8_t r[9 * 9];
    region(r, src, w, h, x, y, 9, 9);
    // no_rounding lowers the bias so that ties go down: the average of 10 and 11 is 11 with
    // rounding and 10 without.
    const int r1 = no_rounding ? 0 : 1, r2 = no_rounding ? 1 : 2;
    for (int j = 0; j < 8; ++j)
        for (int i = 0; i < 8; ++i) {
            const int A = r[j * 9 + i], B = r[j * 9 + i + 1], C = r[(j + 1) * 9 + i], D = r[(j + 1) * 9 + i + 1];
            int v = A;
            if (fx && fy) v = (A + B + C + D + r2) >> 2;
            else if (fx) v = (A + B + r1) >> 1;
            else if (fy) v = (A + C + r1) >> 1;
            dst[j * 8 + i] = static_cast<uint8_t>(v);
        }
}

}  // namespace

// Takes its position in half samples: x2 = -3 splits into whole sample -2 plus a half. The scratch
// region is 17 × 17 because interpolation reads one extra row and column, so bw and bh may be at
// most 16. An empty source plane leaves dst unwritten.
void fetch_block_clamped(uint8_t* dst, int dst_stride, const uint8_t* src, int w, int h, int x2, int y2, int bw,
                         int bh, bool no_rounding) {
    if (w <= 0 || h <= 0) return;
    const int ix = x2 >> 1, iy = y2 >> 1;
    const bool fx = x2 & 1, fy = y2 & 1;
    const int r1 = no_rounding ? 0 : 1, r2 = no_rounding ? 1 : 2;
    uint8_t r[17 * 17];
    const int rw = bw + 1;
    region(r, src, w, h, ix, iy, rw, bh + 1);
    for (int j = 0; j < bh; ++j)
        for (int i = 0; i < bw; ++i) {
            const int A = r[j * rw + i], B = r[j * rw + i + 1], C = r[(j + 1) * rw + i], D = r[(j + 1) * rw + i + 1];
            int v = A;
            if (fx && fy) v = (A + B + C + D + r2) >> 2;
            else if (fx) v = (A + B + r1) >> 1;
            else if (fy) v = (A + C + r1) >> 1;
            dst[j * dst_stride + i] = static_cast<uint8_t>(v);
        }
}

void mc_wmv2_mb_plain(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    const int w = static_cast<int>(dst.width), h = static_cast<int>(dst.height);
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    if (ref.width == dst.width && ref.height == dst.height && plane_matches(ref.y, dst.width, dst.height)) {
        uint8_t block[16 * 16];
        fetch_block_clamped(block, 16, ref.y.data(), w, h, 32 * c + mx, 32 * r + my, 16, 16, no_rounding);
        store(dst.y, dst.width, dst.height, 16 * c, 16 * r, block, 16, 16);
    }
    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.width != dst.width || ref.height != dst.height) return;
    if (ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    // Chroma in half samples, with any fraction turned into a half: mx = 6 gives 2 + 1 = 3, which
    // is 1.5 samples.
    const int cx = 2 * (mx >> 2) + ((mx & 3) != 0 ? 1 : 0);
    const int cy = 2 * (my >> 2) + ((my & 3) != 0 ? 1 : 0);
    uint8_t block[8 * 8];
    fetch_block_clamped(block, 8, ref.u.data(), static_cast<int>(cw), static_cast<int>(ch), 16 * c + cx, 16 * r + cy, 8,
                        8, no_rounding);
    store(dst.u, cw, ch, 8 * c, 8 * r, block, 8, 8);
    fetch_block_clamped(block, 8, ref.v.data(), static_cast<int>(cw), static_cast<int>(ch), 16 * c + cx, 16 * r + cy, 8,
                        8, no_rounding);
    store(dst.v, cw, ch, 8 * c, 8 * r, block, 8, 8);
}

// no_rounding affects chroma alone; the mspel luma filters have fixed rounding. If the frames
// differ in size or the reference luma plane does not match, nothing is written and the
// destination keeps its samples.
void mc_wmv2_mspel_plain(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, int hshift,
                         bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    if (ref.width != dst.width || ref.height != dst.height || !plane_matches(ref.y, dst.width, dst.height)) return;
    const int w = static_cast<int>(dst.width), h = static_cast<int>(dst.height);
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    const auto [x, y, dxy] = mspel_position(dst, row, col, mx, my, hshift);
    uint8_t block[16 * 16];
    // Four 8 × 8 quarters share one dxy, and each gathers its own clamped region starting one
    // sample up and left of it.
    for (int q = 0; q < 4; ++q) {
        const int ox = 8 * (q & 1), oy = 8 * (q >> 1);
        uint8_t reg[11 * 11];
        region(reg, ref.y.data(), w, h, x + ox - 1, y + oy - 1, 11, 11);
        mspel8(block + oy * 16 + ox, 16, reg, dxy);
    }
    store(dst.y, dst.width, dst.height, 16 * c, 16 * r, block, 16, 16);

    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    const auto [cx, cy, fx, fy] = mspel_chroma_position(dst, row, col, mx, my);
    uint8_t cblock[64];
    chroma_block(cblock, ref.u.data(), static_cast<int>(cw), static_cast<int>(ch), cx, cy, fx, fy, no_rounding);
    store(dst.u, cw, ch, 8 * c, 8 * r, cblock, 8, 8);
    chroma_block(cblock, ref.v.data(), static_cast<int>(cw), static_cast<int>(ch), cx, cy, fx, fy, no_rounding);
    store(dst.v, cw, ch, 8 * c, 8 * r, cblock, 8, 8);
}

// ---- The fast forms: the VC-1 kernels on the reference itself where the source block and its filter
// taps lie inside it, else on a window copied with clamped coordinates (the same samples).

namespace {

using vc1::SourcePlane;

// Where an n × n block at (x, y) of a plane is made: straight in the plane when it lies wholly
// inside, else in `tmp`, which `finish` then stores sample by sample.
struct Target {
    std::vector<uint8_t>& plane;
    uint32_t pw, ph;
    int x, y, n;
    // Room for the largest block, so n may be at most 16. Since out can point here, a copied
    // Target would still write into the object it was copied from.
    uint8_t tmp[16 * 16];
    uint8_t* out;
    ptrdiff_t stride;

    Target(std::vector<uint8_t>& p, uint32_t w, uint32_t h, int x0, int y0, int size)
        : plane(p), pw(w), ph(h), x(x0), y(y0), n(size) {
        // The sign tests come first, so the casts to unsigned only see values of 0 or more.
        const bool inside = x >= 0 && y >= 0 && uint64_t(x) + size <= w && uint64_t(y) + size <= h &&
                            plane.size() >= uint64_t{w} * h;
        out = inside ? plane.data() + size_t(y) * w + size_t(x) : tmp;
        stride = inside ? ptrdiff_t{w} : size;
    }
    // Has to follow the kernel call: a block that crosses the plane's border reaches the plane
    // only here. For a block made in place it does nothing.
    void finish() {
        if (out == tmp) store(plane, pw, ph, x, y, tmp, n, n);
    }
};

// The 8 × 8 half-sample bilinear blocks of both chroma planes at half-sample flags (fx, fy) from
// (cx, cy), with the given rounding.
void chroma_blocks(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int cx, int cy, int fx, int fy,
                   bool no_rounding) {
    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    for (auto planes : {std::pair{&ref.u, &dst.u}, std::pair{&ref.v, &dst.v}}) {
        vc1::WindowBuffer buf;
        // Nine by nine samples, because a half position averages each sample with its right and
        // lower neighbours.
        const vc1::Window win = vc1::fetch_window(SourcePlane{*planes.first, cw, ch, cw}, cx, cy, 9, 9, buf);
        Target t(*planes.second, cw, ch, 8 * static_cast<int>(col), 8 * static_cast<int>(row), 8);
        vc1::bilinear_block(win.data, win.stride, fx, fy, 2, no_rounding, t.out, t.stride, 8);
        t.finish();
    }
}

}  // namespace

// Same samples as the plain form, but the kernel may write straight into dst while it still reads
// ref, so the two must be different frames. Luma and chroma are checked separately: an unusable
// luma plane does not stop the chroma prediction.
void mc_wmv2_mb(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    if (ref.width == dst.width && ref.height == dst.height && plane_matches(ref.y, dst.width, dst.height)) {
        const int x2 = 32 * c + mx, y2 = 32 * r + my;
        vc1::WindowBuffer buf;
        const vc1::Window win =
            vc1::fetch_window(SourcePlane{ref.y, dst.width, dst.height, dst.width}, x2 >> 1, y2 >> 1, 17, 17, buf);
        Target t(dst.y, dst.width, dst.height, 16 * c, 16 * r, 16);
        vc1::bilinear_block(win.data, win.stride, x2 & 1, y2 & 1, 2, no_rounding, t.out, t.stride, 16);
        t.finish();
    }
    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.width != dst.width || ref.height != dst.height) return;
    if (ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    // The macroblock origin is included here, in half samples. For c = 1 and mx = 6 this is 16 + 2
    // + 1 = 19, passed on as whole sample 9 with the half flag set.
    const int cx = 16 * c + 2 * (mx >> 2) + ((mx & 3) != 0 ? 1 : 0);
    const int cy = 16 * r + 2 * (my >> 2) + ((my & 3) != 0 ? 1 : 0);
    chroma_blocks(dst, ref, row, col, cx >> 1, cy >> 1, cx & 1, cy & 1, no_rounding);
}

void mc_wmv2_mspel(YuvFrame& dst, const YuvFrame& ref, uint32_t row, uint32_t col, int mx, int my, int hshift,
                   bool no_rounding) {
    if (dst.width == 0 || dst.height == 0) return;
    if (ref.width != dst.width || ref.height != dst.height || !plane_matches(ref.y, dst.width, dst.height)) return;
    const int c = static_cast<int>(col), r = static_cast<int>(row);
    const auto [x, y, dxy] = mspel_position(dst, row, col, mx, my, hshift);
    // Columns x - 1 .. x + 17 and rows y - 1 .. y + 17 hold every tap of the 16 × 16 block.
    vc1::WindowBuffer buf;
    const vc1::Window win = vc1::fetch_window(SourcePlane{ref.y, dst.width, dst.height, dst.width}, x - 1, y - 1, 19, 19, buf);
    const ptrdiff_t s = win.stride;
    // The window starts one row and one column early, so this is the sample at (x, y), with the
    // taps before it still reachable.
    const uint8_t* o = win.data + s + 1;
    Target t(dst.y, dst.width, dst.height, 16 * c, 16 * r, 16);
    // The half-sample filters: horizontal (rounding 8 of the VC-1 form with R = 0), vertical (8 with
    // R = 1), and the vertical one over horizontal results clamped to bytes.
    const auto horizontal = [&](const uint8_t* from, uint8_t* out, ptrdiff_t os) { vc1::bicubic_block(from, s, 2, 0, 0, out, os, 16); };
    const auto vertical = [&](const uint8_t* from, ptrdiff_t fs, uint8_t* out, ptrdiff_t os) {
        vc1::bicubic_block(from, fs, 0, 2, 1, out, os, 16);
    };
    const auto centre = [&](uint8_t* out, ptrdiff_t os) {
        uint8_t hrows[19 * 16];  // rows y - 1 .. y + 17
        // The vertical pass needs 19 rows but the kernel makes 16 at a time. The first call fills
        // rows y - 1 to y + 14, the second y + 2 to y + 17; the 13 shared rows are simply written
        // twice with equal values.
        horizontal(o - s, hrows, 16);
        horizontal(o + 2 * s, hrows + 3 * 16, 16);
        // Starts at row y, the second one stored, so that the tap above it finds row y - 1.
        vertical(hrows + 16, 16, out, os);
    };
    uint8_t a[16 * 16], b[16 * 16];
    switch (dxy) {
    case 0: vc1::bilinear_block(o, s, 0, 0, 2, 0, t.out, t.stride, 16); break;
    case 1:
    case 3:
        horizontal(o, a, 16);
        // A quarter position is the mean of the half sample and the nearer whole one: the sample
        // itself for 1, its right neighbour for 3.
        vc1::average_block(a, 16, dxy == 1 ? o : o + 1, s, t.out, t.stride, 16);
        break;
    case 2: horizontal(o, t.out, t.stride); break;
    case 4: vertical(o, s, t.out, t.stride); break;
    case 6: centre(t.out, t.stride); break;
    default:  // 5 and 7: the vertical half at the column or the one right of it, with the centre
        vertical(dxy == 5 ? o : o + 1, s, a, 16);
        centre(b, 16);
        vc1::average_block(a, 16, b, 16, t.out, t.stride, 16);
        break;
    }
    t.finish();

    const uint32_t cw = dst.width / 2, ch = dst.height / 2;
    if (cw == 0 || ch == 0 || ref.u.size() < uint64_t{cw} * ch || ref.v.size() < uint64_t{cw} * ch) return;
    const auto [cx, cy, fx, fy] = mspel_chroma_position(dst, row, col, mx, my);
    chroma_blocks(dst, ref, row, col, cx, cy, fx, fy, no_rounding);
}

}  // namespace wmv_decoder::wmv2_mc
