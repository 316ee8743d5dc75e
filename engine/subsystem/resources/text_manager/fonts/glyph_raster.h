// Parsed font faces and glyph rasterising.
//
// A face is parsed once (FreeType reads the font data) and shared read-only by everything that draws
// with it. Glyphs are measured in font units and drawn by our own signed-area accumulation rasteriser,
// so every pixel's coverage follows one rule: the cells of a `width` × `height` float buffer are summed
// in row-major order and a pixel's coverage is min(|running sum| × 255, 255) truncated.
//
// Faces are safe to use from several threads: each face serialises its own parser calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

class ParsedFace;

// One parsed face and a flag. `em_sized` is false for every face the loaders make: the size given to
// `rasterize_glyph` is then the pixel distance from ascent to descent.
struct FaceHandle {
    std::shared_ptr<const ParsedFace> face;
    bool em_sized = false;
};

// ---- loading

// Font bytes that stay valid for the life of the process (not copied). Data of at least 4 bytes
// starting with "ttcf" is a collection: faces 0 to 7 are tried in order and the first that parses is
// used; other data is parsed as face 0. Nothing when no face parses.
std::optional<FaceHandle> load_font(std::span<const uint8_t> static_bytes);
// The same, taking ownership of the bytes.
std::optional<FaceHandle> load_font_from_vec(std::vector<uint8_t> bytes);
// The same, over bytes shared with other owners (the host's built-in fonts).
std::optional<FaceHandle> load_font_shared(std::shared_ptr<const std::vector<uint8_t>> bytes);
// The same, over bytes that `owner` keeps valid (a mapped file); the face keeps `owner` alive.
// Nothing without an owner.
std::optional<FaceHandle> load_font_owned(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes);
// Face `index` of the data (a face of a collection, or 0 for a plain font) and no other; nothing when
// that face does not parse or is not scalable.
std::optional<FaceHandle> load_font_face(std::shared_ptr<const std::vector<uint8_t>> bytes, uint32_t index);

// ---- face queries (font units, y up)

struct FaceUnitMetrics {
    std::optional<uint16_t> units_per_em;  // none when the face does not give a usable one
    int32_t ascent = 0;
    int32_t descent = 0;  // usually negative
};

FaceUnitMetrics face_metrics(const FaceHandle& face);
// Which face of the data parsed (0 for a plain font).
uint32_t face_index(const FaceHandle& face);
// The glyph id of a code point; 0 (the missing glyph) when the character map has none.
uint32_t glyph_index(const FaceHandle& face, char32_t code_point);
// Whether the character map gives a glyph other than 0.
inline bool covers(const FaceHandle& face, char32_t code_point) { return glyph_index(face, code_point) != 0; }

struct OutlinePoint {
    float x = 0;
    float y = 0;
    bool operator==(const OutlinePoint&) const = default;
};

// One curve of an outline: a line uses p0, p1; a quadratic p0, c0, p1; a cubic p0, c0, c1, p1.
struct OutlineCurve {
    enum class Kind : uint8_t { Line, Quad, Cubic };
    Kind kind = Kind::Line;
    OutlinePoint p0, c0, c1, p1;
};

struct GlyphOutline {
    std::vector<OutlineCurve> curves;  // every contour closed
    // Bounding box of all points, control points included (font units, y up).
    int32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

// The glyph's horizontal advance in font units.
int32_t glyph_advance(const FaceHandle& face, uint32_t glyph_id);
// The glyph's outline in font units; none for a glyph without one (a space).
std::optional<GlyphOutline> glyph_outline(const FaceHandle& face, uint32_t glyph_id);

// ---- rasterising

struct GlyphRaster {
    uint64_t width = 0;
    uint64_t height = 0;
    int32_t xmin = 0;  // left edge relative to the pen position, x to the right
    int32_t ymin = 0;  // bottom edge relative to the baseline, y up
    float advance_width = 0;
    std::vector<uint8_t> coverage;  // width × height, rows top to bottom; empty when not rendered

    bool operator==(const GlyphRaster&) const = default;
};

// Rasters wider or taller than this are measured but not drawn (a debug line says so).
inline constexpr uint64_t kMaxGlyphRasterSide = 4096;

// Measures (and with `render`, draws) the glyph of a code point at a pixel size: the scale is
// size / (ascent − descent). A glyph without an outline has no box and only its advance. With
// `render` false the metrics are the same and `coverage` stays empty. A size that is not a finite
// positive number, or a face whose ascent does not exceed its descent, gives an empty raster.
// Results are kept per face, so measuring or drawing the same glyph again is cheap.
GlyphRaster rasterize_glyph(const FaceHandle& face, char32_t code_point, bool render, float size);

// The signed-area accumulation buffer the glyphs are drawn into. Points are in pixels, y down, with
// (0, 0) the top-left corner of the buffer; parts outside the buffer are dropped.
class CoverageAccumulator {
public:
    CoverageAccumulator(uint32_t width, uint32_t height);

    void line(OutlinePoint p0, OutlinePoint p1);
    void quad(OutlinePoint p0, OutlinePoint c, OutlinePoint p1);
    void cubic(OutlinePoint p0, OutlinePoint c0, OutlinePoint c1, OutlinePoint p1);

    // Coverage per pixel, rows top to bottom: min(|running sum| × 255, 255) truncated.
    std::vector<uint8_t> coverage() const;

private:
    void add(int64_t index, float value);
    void cubic_part(OutlinePoint p0, OutlinePoint c0, OutlinePoint c1, OutlinePoint p1, int depth);

    uint32_t width_;
    uint32_t height_;
    std::vector<float> cells_;
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts
