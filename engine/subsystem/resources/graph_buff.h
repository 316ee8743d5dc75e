// Graph buffers: the CPU-side images that sprites show. A graph is filled either from an hzc1/NVSG
// file (texture.h), remembering the path so that its pixels can be dropped once the GPU holds them
// and decoded again later (eviction), or from a pixel buffer the engine produced itself (text, movie
// frames, thumbnails), which is never evicted.
//
// The MotionManager holds 4096 of these (graph ids 0..4095; 4063 is the movie, 0xFE0..0xFFF the text
// slots). Everything here runs under the World lock.
#pragma once

#include "engine/utils/error.h"
#include "engine/utils/shared_value.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {

class Vfs;  // engine/subsystem/resources/vfs.h

// Pixel formats of a decoded image.
enum class PixelFormat : uint8_t {
    LumaAlpha8 = 1,  // 2 bytes per pixel: luma, alpha
    Rgba8 = 2,       // 4 bytes per pixel: R, G, B, A
};

constexpr uint32_t bytes_per_pixel(PixelFormat format) { return format == PixelFormat::Rgba8 ? 4 : 2; }

// A decoded image: rows top to bottom, pixels left to right, no gap between rows.
// Invariant kept by every producer here: pixels.size() == width * height * bytes_per_pixel(format).
struct Image {
    PixelFormat format = PixelFormat::Rgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;

    uint32_t bpp() const { return bytes_per_pixel(format); }
    size_t pixel_count() const { return static_cast<size_t>(width) * height; }
    // Whether the pixel bytes match the size (callers that take images from elsewhere check this).
    bool well_formed() const { return pixels.size() == pixel_count() * bpp(); }
    // Pixel (x, y) as R, G, B, A (a luma-alpha pixel (l, a) reads as (l, l, l, a)); x < width, y < height.
    std::array<uint8_t, 4> rgba_at(uint32_t x, uint32_t y) const;
    uint8_t alpha_at(uint32_t x, uint32_t y) const;
    // The image converted to RGBA 8-bit (a copy when it already is).
    Image to_rgba() const;
};

// Where a graph's pixels came from (one byte in saved states).
enum class GraphSourceKind : uint8_t {
    None = 0,
    Graph = 1,   // colour image file (NVSG types 0, 1)
    Mask = 2,    // 8-bit mask file (type 3)
    Gaiji = 3,   // 1-bit glyph file (type 4)
    Buffer = 4,  // pixels made by the engine
};

// The header fields a file load copies into the graph.
struct FileImagePlacement {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t offset_x = 0;
    uint16_t offset_y = 0;
    uint16_t aux_b = 0;
    uint16_t aux_c = 0;
};

// One alpha byte per pixel, with the graph's size and offsets (dissolve masks, text rasteriser).
struct AlphaPlane {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t offset_x = 0;
    uint16_t offset_y = 0;
    std::vector<uint8_t> alpha;
};

struct RectF {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RectF&) const = default;
};

// Where a graph's texture is drawn: destination in display units, source in texels.
struct DrawPlacement {
    RectF dest;
    RectF src;
    bool operator==(const DrawPlacement&) const = default;
};

// Reads a whole game file for a restore (the Vfs overload of restore_pixels reads through the Vfs
// with the image size limit; tests may pass their own).
using ImageFileReader = std::function<Result<std::vector<uint8_t>>(std::string_view path)>;

struct GraphBuff {
    // None while empty or evicted. A decoded file's pixels are shared with every other holder of the
    // same decode (picture_cache.h); writers go through image.mut(), which copies them first.
    utils::SharedValue<Image> image;
    std::string path;                            // source file; empty for buffers
    std::optional<std::vector<uint64_t>> hit_mask;  // one bit per pixel (alpha != 0), only while evicted
    uint64_t generation = 0;                     // advances when pixels or placement change
    uint32_t hit_mask_width = 0;                 // pixel size when the hit mask was built
    uint32_t hit_mask_height = 0;
    float texel_scale = 0.0f;                    // texels per display unit; 0 = derived from display size
    uint16_t offset_x = 0;                       // NVSG offsets; 0 for buffers
    uint16_t offset_y = 0;
    uint16_t width = 0;                          // pixel size
    uint16_t height = 0;
    uint16_t display_width = 0;                  // size in display units (0 = pixel size)
    uint16_t display_height = 0;
    uint16_t aux_b = 0;                          // NVSG aux words, saved with the graph
    uint16_t aux_c = 0;
    uint16_t origin_x = 0;                       // top-left of the pixels in the display area (buffers)
    uint16_t origin_y = 0;
    bool loaded = false;
    bool restorable = false;                     // pixels equal what decoding `path` gives
    bool modified = false;                       // drawn into after loading (parts)
    bool evicted = false;                        // CPU pixels dropped while the GPU texture is current
    GraphSourceKind kind = GraphSourceKind::None;
    uint8_t tone_r = 0;                          // colour tone in force (100 = unchanged)
    uint8_t tone_g = 0;
    uint8_t tone_b = 0;
    // What the pixels carry: every tone applied since they were loaded, combined into one (r, g, b;
    // tones accumulate on the pixels, so the last tone alone does not say what the player sees). Save
    // states record it as the graph's tone.
    std::array<uint8_t, 3> pixel_tone{100, 100, 100};

    // Empties the graph (pixels, path, hit mask, sizes, flags, aux words, kind) and advances the
    // generation by 1. The tone is kept. Used by MotionManager::release_graph and by file loads.
    void reset();

    // The state change of a file load, after the image was decoded: reset, then install the image
    // with the header's placement, tone 100, the path and kind (restorable for graph and mask);
    // the generation advances by 2 in all. The decoders in texture.h call this.
    void set_file_image(utils::SharedValue<Image> decoded, const FileImagePlacement& placement,
                        std::string source_path, GraphSourceKind source_kind);

    // Makes the graph a buffer of RGBA pixels (taken over). On error the graph is unchanged.
    VoidResult load_from_buff(std::vector<uint8_t> rgba, uint32_t width, uint32_t height, uint32_t display_width,
                              uint32_t display_height, float texel_scale, uint32_t origin_x, uint32_t origin_y);
    // The same from borrowed bytes, reusing the pixel storage when the size is unchanged.
    VoidResult load_from_slice(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint32_t display_width,
                               uint32_t display_height, float texel_scale, uint32_t origin_x, uint32_t origin_y);

    // Tints RGBA pixels in place (100 = unchanged per channel, 0..200). Nothing unless loaded with
    // RGBA pixels (restore an evicted graph first). (100, 100, 100) only records the tone. The tone
    // joins `pixel_tone`; when no single tone reproduces the pixels any more (a channel darkened and
    // then brightened, say), the graph is marked modified, so that a save keeps its pixels.
    void set_color_tone(int32_t r, int32_t g, int32_t b);

    // Drops the CPU pixels of a loaded, restorable graph/mask graph with a path, keeping a hit mask.
    // The generation does not change.
    void evict_cpu_pixels();

    // Reads and decodes the file again when evicted (nothing otherwise). On failure the graph stays
    // evicted. The generation does not change.
    VoidResult restore_pixels(const ImageFileReader& read);
    // The same through the game's file system, with the image size limit of texture.h.
    VoidResult restore_pixels(const Vfs& vfs);

    // Alpha bytes in pixel order; none without pixels or with a zero size.
    std::optional<AlphaPlane> alpha_plane() const;

    // Placement of a texture of the given size, optionally clipped to a window (x, y, w, h in
    // display units; w or h <= 0 stands for the display size).
    std::optional<DrawPlacement> draw_rect(uint32_t texture_width, uint32_t texture_height,
                                           std::optional<RectF> window = std::nullopt) const;

    // Hit-mask lookup for an evicted graph: texel (x, y) outside the hit-mask size is no hit, an
    // evicted graph without a hit mask is a hit, a bit beyond the stored words is no hit.
    bool hit_mask_test(uint32_t x, uint32_t y) const;
};

// The bytes of an RGBA picture (or texture) of that size.
constexpr uint64_t picture_bytes(uint32_t width, uint32_t height) { return uint64_t{width} * height * 4; }

// Validation shared by the buffer loaders.
VoidResult check_buffer_args(uint64_t byte_len, uint32_t width, uint32_t height, uint32_t display_width,
                             uint32_t display_height, uint32_t origin_x, uint32_t origin_y);

// Copies the source rectangle (src_x, src_y, width, height) into the destination graph's RGBA pixels
// at (dest_x, dest_y), clipped to the destination; no blending. The destination's generation and
// flags are the caller's business.
VoidResult copy_rect_clipped(const Image& src, uint32_t src_x, uint32_t src_y, uint32_t width, uint32_t height,
                             GraphBuff& dest, int32_t dest_x, int32_t dest_y);

// Tones one channel value v of a pixel with alpha a by t (0..200): below 100 scales down, above
// 100 moves towards a, then the result is capped at a. Shared with the parts frames' tone.
uint8_t tone_channel(uint8_t v, int32_t t, uint8_t a);

// One tone standing for two applied in turn, and whether it gives the same channel values.
struct CombinedTone {
    uint8_t tone = 100;
    bool exact = true;  // within 1 of the two tones in turn for every value of an opaque channel
};
// The one tone that does to a channel what tone `first` followed by tone `then` (clamped to 0..200)
// does: of the tones 0..200, the one whose result differs least from the two in turn, summed over
// every value of an opaque channel. Darkening twice combines (50 then 50 is 25), so does brightening
// while the two add up to at most 200 (150 then 150 is 200); otherwise the nearest tone is not exact.
CombinedTone combine_tones(uint8_t first, int32_t then);

// `combine_tones` for the three channels; exact when every channel is.
struct CombinedRgbTone {
    std::array<uint8_t, 3> tone{100, 100, 100};
    bool exact = true;
};
CombinedRgbTone combine_tones(const std::array<uint8_t, 3>& first, int32_t r, int32_t g, int32_t b);

}  // namespace lumo::subsystem::resources
