/*
 * Holds the pixels of a graph and their life cycle: loading from a file or a raw buffer, toning in
 * place, dropping the CPU copy, reading it back and placing the result on screen. Loads replace
 * the pixels together with the bookkeeping that describes them, and advance the generation counter
 * so that a change can be noticed. Eviction is open only to graphs whose file can reproduce the
 * pixels, which is why toning and buffer loads clear the restorable flag. While the pixels are
 * gone, a bit mask made from their alpha answers hit tests.
 */
#include "engine/subsystem/resources/graph_buff.h"

#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/vfs.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

// ---- Image ---------------------------------------------------------------------------------------

std::array<uint8_t, 4> Image::rgba_at(uint32_t x, uint32_t y) const {
    // The row offset is computed in size_t so that large images do not wrap at 32 bits. The
    // coordinates are not checked here; callers must keep them inside the image.
    size_t i = (static_cast<size_t>(y) * width + x) * bpp();
    if (format == PixelFormat::Rgba8) return {pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]};
    return {pixels[i], pixels[i], pixels[i], pixels[i + 1]};
}

uint8_t Image::alpha_at(uint32_t x, uint32_t y) const {
    size_t i = (static_cast<size_t>(y) * width + x) * bpp();
    // Alpha is the last byte of a pixel in both layouts, so one expression serves them.
    return pixels[i + bpp() - 1];
}

Image Image::to_rgba() const {
    if (format == PixelFormat::Rgba8) return *this;
    Image out{PixelFormat::Rgba8, width, height, {}};
    // The loop is bounded by the bytes really present. The output still gets its full size, so
    // pixels missing from a short buffer come out as transparent black.
    size_t n = std::min(pixel_count(), pixels.size() / 2);
    out.pixels.resize(pixel_count() * 4);
    for (size_t i = 0; i < n; ++i) {
        uint8_t l = pixels[2 * i];
        out.pixels[4 * i] = l;
        out.pixels[4 * i + 1] = l;
        out.pixels[4 * i + 2] = l;
        out.pixels[4 * i + 3] = pixels[2 * i + 1];
    }
    return out;
}

// ---- tone ----------------------------------------------------------------------------------------

uint8_t tone_channel(uint8_t v, int32_t t, uint8_t a) {
    // Tone 100 is neutral, lower values darken towards black and higher ones add a share of the
    // alpha. With v = 200 and a = 255, tone 50 gives 100, tone 150 gives 250, and tone 200 reaches
    // 300 and is cut to 255. With v = 100 and a = 128, tone 150 adds 50 * 128 / 255 = 25.
    t = std::clamp(t, 0, 200);
    uint32_t out = v;
    if (t < 100) {
        out = uint32_t{v} * static_cast<uint32_t>(t) / 100;
    } else if (t > 100) {
        out = std::min<uint32_t>(a, uint32_t{v} + static_cast<uint32_t>(t - 100) * a / 255);
    }
    // Capping at the alpha applies at neutral tone too, so no channel ends up above its pixel's
    // alpha.
    return static_cast<uint8_t>(std::min<uint32_t>(out, a));
}

// Finds the single tone that comes closest to applying two in a row, by trying all 201 candidates
// against all 256 channel values at full alpha. Tone 50 after tone 50 gives 25 with no error. Tone
// 150 after tone 0 turns every value into 50, which no single tone can do, so the nearest one is
// returned with exact false.
CombinedTone combine_tones(uint8_t first, int32_t then) {
    then = std::clamp(then, 0, 200);
    // A neutral tone on either side leaves the other as the answer, which skips the search.
    if (then == 100) return {first, true};
    if (first == 100) return {static_cast<uint8_t>(then), true};
    std::array<uint8_t, 256> target{};
    for (uint32_t v = 0; v < 256; ++v) target[v] = tone_channel(tone_channel(static_cast<uint8_t>(v), first, 255), then, 255);
    CombinedTone best;
    uint32_t best_error = std::numeric_limits<uint32_t>::max();
    for (int32_t t = 0; t <= 200; ++t) {
        uint32_t error = 0;
        bool exact = true;
        for (uint32_t v = 0; v < 256; ++v) {
            const int32_t d = int32_t{tone_channel(static_cast<uint8_t>(v), t, 255)} - int32_t{target[v]};
            error += static_cast<uint32_t>(d < 0 ? -d : d);
            // Exact means within one level for each input value, which tolerates the rounding of
            // the integer divisions.
            exact = exact && d >= -1 && d <= 1;
        }
        // The strict comparison keeps the lowest tone when several have the same total error.
        if (error < best_error) {
            best_error = error;
            best = {static_cast<uint8_t>(t), exact};
        }
    }
    return best;
}

CombinedRgbTone combine_tones(const std::array<uint8_t, 3>& first, int32_t r, int32_t g, int32_t b) {
    const CombinedTone cr = combine_tones(first[0], r), cg = combine_tones(first[1], g), cb = combine_tones(first[2], b);
    return {{cr.tone, cg.tone, cb.tone}, cr.exact && cg.exact && cb.exact};
}

// ---- GraphBuff -----------------------------------------------------------------------------------

void GraphBuff::reset() {
    // The tone fields are not touched here, so a caller that brings in new pixels has to set them
    // itself.
    image.reset();
    loaded = false;
    path.clear();
    texel_scale = 0.0f;
    offset_x = offset_y = 0;
    width = height = 0;
    display_width = display_height = 0;
    aux_b = aux_c = 0;
    origin_x = origin_y = 0;
    restorable = modified = evicted = false;
    kind = GraphSourceKind::None;
    hit_mask.reset();
    hit_mask_width = hit_mask_height = 0;
    // The counter moves on instead of returning to 0, so an emptied graph cannot be mistaken for
    // its earlier content.
    ++generation;
}

void GraphBuff::set_file_image(utils::SharedValue<Image> decoded, const FileImagePlacement& placement,
                               std::string source_path, GraphSourceKind source_kind) {
    // Clears what the placement does not supply, such as the origin, the texel scale and an old
    // hit mask. The image and path arrive by value, so they survive this even when they came from
    // this same graph.
    reset();
    image = std::move(decoded);
    tone_r = tone_g = tone_b = 100;
    pixel_tone = {100, 100, 100};
    loaded = true;
    offset_x = placement.offset_x;
    offset_y = placement.offset_y;
    aux_b = placement.aux_b;
    aux_c = placement.aux_c;
    width = placement.width;
    height = placement.height;
    display_width = placement.width;
    display_height = placement.height;
    path = std::move(source_path);
    kind = source_kind;
    // These are the two kinds that evict_cpu_pixels accepts and restore_pixels can decode again
    // from the path.
    restorable = source_kind == GraphSourceKind::Graph || source_kind == GraphSourceKind::Mask;
    ++generation;
}

VoidResult check_buffer_args(uint64_t byte_len, uint32_t width, uint32_t height, uint32_t display_width,
                             uint32_t display_height, uint32_t origin_x, uint32_t origin_y) {
    // Zero sizes are refused first.
    if (width == 0 || height == 0 || display_width == 0 || display_height == 0)
        return Error::format("load_from_buff: invalid size {}x{} (display {}x{})", width, height, display_width,
                             display_height);
    // The product of two 32-bit sizes fits in 64 bits, and the limit below keeps the
    // multiplication by 4 from wrapping. A 1280x720 buffer must hold exactly 3,686,400 bytes.
    uint64_t pixels = uint64_t{width} * height;
    if (pixels > (uint64_t{1} << 62) - 1) return Error::format("load_from_buff: size overflow ({}x{}x4)", width, height);
    uint64_t expected = pixels * 4;
    if (byte_len != expected)
        return Error::format("load_from_buff: invalid buffer length: got {}, expected {} ({}x{}x4)", byte_len, expected,
                             width, height);
    // The graph stores these values in 16 bits; without this check finish_buffer_load would narrow
    // 65536 to 0.
    if (width >= 65536 || height >= 65536 || display_width >= 65536 || display_height >= 65536 || origin_x >= 65536 ||
        origin_y >= 65536)
        return Error::format("load_from_buff: size or origin too large for u16: {}x{} (display {}x{}, origin {},{})",
                             width, height, display_width, display_height, origin_x, origin_y);
    return {};
}

namespace {

// NaN, infinity, zero and negative scales all become 0, which draw_rect reads as no scale given.
float sanitize_texel_scale(float s) { return std::isfinite(s) && s > 0.0f ? s : 0.0f; }

}  // namespace

// The buffer load's final state change (both loaders, after the pixels are in place).
static void finish_buffer_load(GraphBuff& g, uint32_t width, uint32_t height, uint32_t display_width,
                               uint32_t display_height, float texel_scale, uint32_t origin_x, uint32_t origin_y) {
    g.loaded = true;
    // A buffer has no file to be read from again, so clearing this flag and the path keeps
    // evict_cpu_pixels from dropping its only pixels.
    g.restorable = false;
    g.path.clear();
    g.offset_x = g.offset_y = 0;
    g.width = static_cast<uint16_t>(width);
    g.height = static_cast<uint16_t>(height);
    g.display_width = static_cast<uint16_t>(display_width);
    g.display_height = static_cast<uint16_t>(display_height);
    g.aux_b = g.aux_c = 0;
    g.origin_x = static_cast<uint16_t>(origin_x);
    g.origin_y = static_cast<uint16_t>(origin_y);
    g.texel_scale = sanitize_texel_scale(texel_scale);
    ++g.generation;
    g.evicted = false;
    g.kind = GraphSourceKind::Buffer;
    g.hit_mask.reset();
    g.pixel_tone = {100, 100, 100};  // new pixels carry no tone (the tone in force is left as it was)
}

VoidResult GraphBuff::load_from_buff(std::vector<uint8_t> rgba, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh,
                                     float scale, uint32_t ox, uint32_t oy) {
    // Checked before anything is written, so a refused buffer leaves the graph as it was. The size
    // must also be taken before the vector is moved.
    TRY(check_buffer_args(rgba.size(), w, h, dw, dh, ox, oy));
    image = Image{PixelFormat::Rgba8, w, h, std::move(rgba)};
    finish_buffer_load(*this, w, h, dw, dh, scale, ox, oy);
    return {};
}

VoidResult GraphBuff::load_from_slice(std::span<const uint8_t> rgba, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh,
                                      float scale, uint32_t ox, uint32_t oy) {
    TRY(check_buffer_args(rgba.size(), w, h, dw, dh, ox, oy));
    // With an unchanged format and size the new bytes overwrite the present pixels through mut(),
    // which first separates them from other holders. Otherwise a new image is built.
    if (image && image->format == PixelFormat::Rgba8 && image->width == w && image->height == h &&
        image->pixels.size() == rgba.size()) {
        std::copy(rgba.begin(), rgba.end(), image.mut().pixels.begin());
    } else {
        image = Image{PixelFormat::Rgba8, w, h, std::vector<uint8_t>(rgba.begin(), rgba.end())};
    }
    finish_buffer_load(*this, w, h, dw, dh, scale, ox, oy);
    return {};
}

// Bakes a tone into the pixels, so successive calls accumulate. tone_r, tone_g and tone_b record
// the last request, while pixel_tone describes the total effect: after two requests of 50 the
// former are 50 and pixel_tone is 25.
void GraphBuff::set_color_tone(int32_t r, int32_t g, int32_t b) {
    if (!loaded || !image || image->format != PixelFormat::Rgba8) return;
    // A neutral request is only recorded. Pixels, pixel_tone and generation stay as they are.
    if (r == 100 && g == 100 && b == 100) {
        tone_r = tone_g = tone_b = 100;
        return;
    }
    r = std::clamp(r, 0, 200);
    g = std::clamp(g, 0, 200);
    b = std::clamp(b, 0, 200);
    // Combined with pixel_tone rather than the last request, because that is what the pixels
    // already carry.
    const CombinedRgbTone combined = combine_tones(pixel_tone, r, g, b);
    pixel_tone = combined.tone;
    // Set once no single tone describes the pixels closely enough; later exact steps do not clear
    // it.
    if (!combined.exact) modified = true;
    auto& px = image.mut().pixels;
    for (size_t i = 0; i + 4 <= px.size(); i += 4) {
        uint8_t a = px[i + 3];
        px[i] = tone_channel(px[i], r, a);
        px[i + 1] = tone_channel(px[i + 1], g, a);
        px[i + 2] = tone_channel(px[i + 2], b, a);
    }
    tone_r = static_cast<uint8_t>(r);
    tone_g = static_cast<uint8_t>(g);
    tone_b = static_cast<uint8_t>(b);
    // The file no longer yields these pixels, so they must not be evicted.
    restorable = false;
    ++generation;
}

void GraphBuff::evict_cpu_pixels() {
    // Pixels are dropped only when they can be read again; in every other case the call does
    // nothing.
    if (!loaded || !image || !restorable || path.empty()) return;
    if (kind != GraphSourceKind::Graph && kind != GraphSourceKind::Mask) return;
    // Built from the image itself so that the bits always match the pixels they stand for.
    const Image& img = *image;
    std::optional<std::vector<uint64_t>> mask;
    if (img.well_formed()) {
        uint64_t n = img.pixel_count();
        // One bit per pixel, rounded up to whole words: 100 pixels take two. In an image 100 wide,
        // pixel (3, 2) is bit 203, which is word 3, bit 11.
        std::vector<uint64_t> words((n + 63) / 64, 0);
        const uint32_t bpp = img.bpp();
        for (uint64_t i = 0; i < n; ++i) {
            if (img.pixels[i * bpp + bpp - 1] != 0) words[i / 64] |= uint64_t{1} << (i % 64);
        }
        mask = std::move(words);
    }
    hit_mask_width = img.width;
    hit_mask_height = img.height;
    // An image that is not well formed leaves this empty, and hit_mask_test then treats its whole
    // area as solid.
    hit_mask = std::move(mask);
    evicted = true;
    // Comes last because img refers to the pixels released here.
    image.reset();
}

VoidResult GraphBuff::restore_pixels(const ImageFileReader& read) {
    // Pixels still in memory count as success, without touching the file.
    if (!evicted) return {};
    auto bytes = TRY(read(path));
    GraphSourceKind decode_kind = kind == GraphSourceKind::Mask ? GraphSourceKind::Mask : GraphSourceKind::Graph;
    auto decoded = TRY(decode_graph_file(bytes, decode_kind));
    // The evicted texture, the hit test and save states all assume the graph's recorded size.
    if (decoded.image.width != width || decoded.image.height != height)
        return Error::format("restore_pixels: {} changed size ({}x{}, expected {}x{})", path, decoded.image.width,
                             decoded.image.height, width, height);
    // The graph changes only after reading, decoding and the size check have succeeded. A failed
    // restore therefore leaves it evicted with its hit mask working, and can be tried again.
    image = std::move(decoded.image);
    evicted = false;
    hit_mask.reset();
    return {};
}

VoidResult GraphBuff::restore_pixels(const Vfs& vfs) {
    return restore_pixels([&vfs](std::string_view p) { return read_image_file(vfs, p); });
}

std::optional<AlphaPlane> GraphBuff::alpha_plane() const {
    // An evicted graph has no image and so gives no plane; restore its pixels first.
    if (!image || width == 0 || height == 0) return std::nullopt;
    const Image& img = *image;
    if (!img.well_formed()) return std::nullopt;
    AlphaPlane plane;
    plane.width = static_cast<uint16_t>(img.width);
    plane.height = static_cast<uint16_t>(img.height);
    plane.offset_x = offset_x;
    plane.offset_y = offset_y;
    const uint32_t bpp = img.bpp();
    plane.alpha.resize(img.pixel_count());
    for (size_t i = 0; i < plane.alpha.size(); ++i) plane.alpha[i] = img.pixels[i * bpp + bpp - 1];
    return plane;
}

// Works out where a texture of tw x th texels lands and which part of it is visible. s is texels
// per display unit: a texture 2560 wide shown at 1280 has s = 2, and an origin of 100 texels puts
// its left edge at 50.
std::optional<DrawPlacement> GraphBuff::draw_rect(uint32_t tw, uint32_t th, std::optional<RectF> window) const {
    if (tw == 0 || th == 0) return std::nullopt;
    float sw = static_cast<float>(display_width != 0 ? display_width : width);
    float sh = static_cast<float>(display_height != 0 ? display_height : height);
    float s;
    if (std::isfinite(texel_scale) && texel_scale > 0.0f) {
        s = texel_scale;
    } else {
        // Without a usable scale it is derived from the widths alone and applied to both axes.
        s = sw != 0.0f ? static_cast<float>(tw) / sw : 1.0f;
    }
    if (!std::isfinite(s) || s == 0.0f) return std::nullopt;
    RectF g{static_cast<float>(origin_x) / s, static_cast<float>(origin_y) / s, static_cast<float>(tw) / s,
            static_cast<float>(th) / s};
    if (!window) return DrawPlacement{g, RectF{0.0f, 0.0f, static_cast<float>(tw), static_cast<float>(th)}};
    RectF w = *window;
    // Written as a negation so that NaN is caught along with zero and negative sizes; such a
    // window takes the graph's own display size.
    if (!(w.w > 0.0f)) {
        if (!(sw > 0.0f)) return std::nullopt;
        w.w = sw;
    }
    if (!(w.h > 0.0f)) {
        if (!(sh > 0.0f)) return std::nullopt;
        w.h = sh;
    }
    // Intersects window and graph in display units. With s = 2, a graph from 50 to 1330 and a
    // window from 100 to 740, the overlap is 640 wide: dest.x is 0, src.x is (100 - 50) * 2 = 100
    // and src.w is 1280.
    float lo_x = std::max(w.x, g.x), lo_y = std::max(w.y, g.y);
    float hi_x = std::min(w.x + w.w, g.x + g.w), hi_y = std::min(w.y + w.h, g.y + g.h);
    if (!(hi_x > lo_x) || !(hi_y > lo_y)) return std::nullopt;
    DrawPlacement out;
    out.dest = RectF{lo_x - w.x, lo_y - w.y, hi_x - lo_x, hi_y - lo_y};
    out.src = RectF{(lo_x - g.x) * s, (lo_y - g.y) * s, (hi_x - lo_x) * s, (hi_y - lo_y) * s};
    return out;
}

bool GraphBuff::hit_mask_test(uint32_t x, uint32_t y) const {
    if (x >= hit_mask_width || y >= hit_mask_height) return false;
    // No mask means the alpha is unknown, so any point inside the recorded size is a hit.
    if (!hit_mask) return true;
    uint64_t bit = uint64_t{y} * hit_mask_width + x;
    if (bit / 64 >= hit_mask->size()) return false;
    return ((*hit_mask)[bit / 64] >> (bit % 64)) & 1u;
}

VoidResult copy_rect_clipped(const Image& src, uint32_t src_x, uint32_t src_y, uint32_t w, uint32_t h, GraphBuff& dest,
                             int32_t dest_x, int32_t dest_y) {
    if (!dest.image || dest.image->format != PixelFormat::Rgba8 || !dest.image->well_formed())
        return Error("copy_rect_clipped: dest image is not in RGBA8 format");
    const Image& view = *dest.image;
    // Clipping uses 64 bits because dest_x + w can exceed the 32-bit range. For dest_x = -10 and w
    // = 100 on a wide enough target, columns 0 to 89 are written and reading starts at src_x + 10.
    int64_t x0 = std::max<int64_t>(dest_x, 0);
    int64_t x1 = std::min<int64_t>(view.width, int64_t{dest_x} + w);
    int64_t y0 = std::max<int64_t>(dest_y, 0);
    int64_t y1 = std::min<int64_t>(view.height, int64_t{dest_y} + h);
    // A rectangle wholly outside the target, or an empty one, is a success that changes nothing.
    if (x0 >= x1 || y0 >= y1) return {};
    int64_t sx0 = int64_t{src_x} + x0 - dest_x;
    int64_t sy0 = int64_t{src_y} + y0 - dest_y;
    int64_t cw = x1 - x0, ch = y1 - y0;
    if (sx0 < src_x || sy0 < src_y || sx0 + cw > int64_t{src_x} + w || sy0 + ch > int64_t{src_y} + h)
        return Error::format(
            "copy_rect_clipped: computed source rect out of bounds (sx0={},sy0={},w={},h={}, src=({}, {}, {}, {}))", sx0,
            sy0, cw, ch, src_x, src_y, w, h);
    // Callers pass whole frames; a rectangle beyond the source image is refused rather than read.
    if (!src.well_formed() || sx0 + cw > int64_t{src.width} || sy0 + ch > int64_t{src.height})
        return Error::format("copy_rect_clipped: source rect ({}, {}, {}, {}) exceeds the source image {}x{}", src_x,
                             src_y, w, h, src.width, src.height);
    // Only now the pixels are made the graph's own (they may be shared with other holders of the file).
    Image& dst = dest.image.mut();
    for (int64_t row = 0; row < ch; ++row) {
        uint32_t sy = static_cast<uint32_t>(sy0 + row);
        size_t drow = (static_cast<size_t>(y0 + row) * dst.width + static_cast<size_t>(x0)) * 4;
        // Matching layouts are copied a row at a time; otherwise each pixel is expanded to four
        // bytes by rgba_at.
        if (src.format == PixelFormat::Rgba8) {
            size_t srow = (static_cast<size_t>(sy) * src.width + static_cast<size_t>(sx0)) * 4;
            std::copy_n(src.pixels.begin() + static_cast<ptrdiff_t>(srow), static_cast<size_t>(cw) * 4,
                        dst.pixels.begin() + static_cast<ptrdiff_t>(drow));
        } else {
            for (int64_t col = 0; col < cw; ++col) {
                auto p = src.rgba_at(static_cast<uint32_t>(sx0 + col), sy);
                std::copy(p.begin(), p.end(), dst.pixels.begin() + static_cast<ptrdiff_t>(drow + col * 4));
            }
        }
    }
    return {};
}

}  // namespace lumo::subsystem::resources
