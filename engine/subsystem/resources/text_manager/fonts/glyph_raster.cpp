/*
 * Parses font bytes with FreeType and turns characters into metrics, outlines and 8-bit coverage
 * bitmaps. FreeType is used for unscaled outlines in font units; scaling, pixel boxes and
 * antialiasing are done here. Rasterising a character checks the face's cache, loads advance and
 * outline together, scales the box, feeds each curve to an accumulator as straight edges and
 * stores the result. One process-wide lock covers creating and releasing faces, and each face has
 * separate locks for its glyph loads and its cache.
 */
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"

#include "engine/utils/logger.h"
#include "engine/utils/saturate.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";

// Faces of a collection tried before giving up.
constexpr uint32_t kCollectionFacesTried = 8;
// Per-face glyph results kept: when either bound is passed the face's cache starts again.
constexpr size_t kGlyphCacheEntries = 4096;
constexpr size_t kGlyphCacheBytes = size_t{8} << 20;

// One FreeType library for the process. Creating and releasing faces goes through its lock; a face's
// own calls are serialised by the face.
struct FreeTypeLibrary {
    std::mutex mutex;
    FT_Library library = nullptr;
    // Stays false when FreeType fails to start. Initialisation is not tried again, so every later
    // parse then returns nothing.
    bool ready = false;
};

FreeTypeLibrary& freetype() {
    // Initialising a local static makes concurrent first callers wait for a single
    // FT_Init_FreeType.
    static FreeTypeLibrary* lib = [] {
        auto* l = new FreeTypeLibrary();  // never destroyed: faces may be released while the process exits
        l->ready = FT_Init_FreeType(&l->library) == 0;
        return l;
    }();
    return *lib;
}

struct GlyphKey {
    // Together with the size and the render flag this identifies a result. The flag belongs to the
    // key because a measured-only result has no coverage and cannot answer a request to draw.
    char32_t code_point;
    uint32_t size_bits;
    bool render;
    bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
    size_t operator()(const GlyphKey& k) const {
        // Gives each field its own bits: render takes bit 0, the size bits 1 to 32, and the code
        // point those from 33, where its 21 bits fit. Distinct keys thus stay distinct until the
        // mixing below spreads them over the low bits that choose a bucket.
        uint64_t v = (uint64_t{k.code_point} << 33) ^ (uint64_t{k.size_bits} << 1) ^ uint64_t{k.render};
        v ^= v >> 29;
        v *= 0xbf58476d1ce4e5b9ULL;
        return static_cast<size_t>(v ^ (v >> 32));
    }
};

}  // namespace

// One FreeType face with its bytes, metrics and glyph cache, shared between threads through const
// pointers. Two locks are used so that a cache hit does not wait for another thread's glyph load.
// No method holds both at once.
class ParsedFace {
public:
    // `owned` keeps the bytes FreeType reads alive (null for bytes that live as long as the process).
    ParsedFace(std::shared_ptr<const void> owned, FT_Face face, uint32_t index)
        : owned_(std::move(owned)), face_(face), index_(index) {
        // Read once during construction, before the face can be shared, so metrics() needs no
        // lock.
        metrics_ = read_metrics();
    }

    ~ParsedFace() {
        auto& ft = freetype();
        // Releasing a face changes the library's own list, hence the library lock. The last handle
        // must not be dropped by code already holding that lock, as the mutex is not recursive.
        // The bytes in owned_ are released after this body, once FreeType is done with them.
        std::lock_guard lock(ft.mutex);
        FT_Done_Face(face_);
    }

    // A copy would hold the same FT_Face and release it a second time.
    ParsedFace(const ParsedFace&) = delete;
    ParsedFace& operator=(const ParsedFace&) = delete;

    const FaceUnitMetrics& metrics() const { return metrics_; }
    uint32_t index() const { return index_; }

    uint32_t glyph_index(char32_t cp) const {
        std::lock_guard lock(mutex_);
        // Without a character map every character gives glyph 0, the same result as for a
        // character the font lacks.
        return face_->charmap ? FT_Get_Char_Index(face_, cp) : 0;
    }

    int32_t advance(uint32_t glyph) const {
        std::lock_guard lock(mutex_);
        if (!load(glyph)) return 0;
        return static_cast<int32_t>(face_->glyph->metrics.horiAdvance);
    }

    std::optional<GlyphOutline> outline(uint32_t glyph) const {
        std::lock_guard lock(mutex_);
        if (!load(glyph)) return std::nullopt;
        // Must run under the same lock as the load: the face has a single glyph slot, which the
        // next load overwrites.
        return decompose();
    }

    // The glyph's advance (font units) and outline, read together.
    std::pair<int32_t, std::optional<GlyphOutline>> advance_and_outline(uint32_t glyph) const {
        std::lock_guard lock(mutex_);
        if (!load(glyph)) return {0, std::nullopt};
        return {static_cast<int32_t>(face_->glyph->metrics.horiAdvance), decompose()};
    }

    std::optional<GlyphRaster> cached(const GlyphKey& key) const {
        std::lock_guard lock(cache_mutex_);
        auto it = cache_.find(key);
        if (it == cache_.end()) return std::nullopt;
        // Returns a copy, because another thread may clear the cache as soon as the lock is
        // released.
        return it->second;
    }

    void remember(const GlyphKey& key, const GlyphRaster& raster) const {
        std::lock_guard lock(cache_mutex_);
        // The byte bound counts coverage data alone. Both bounds are tested before inserting, so a
        // raster larger than the bound is still stored, and the next insertion then clears the
        // cache.
        if (cache_.size() >= kGlyphCacheEntries || cache_bytes_ + raster.coverage.size() > kGlyphCacheBytes) {
            cache_.clear();
            cache_bytes_ = 0;
        }
        // Two threads may miss on the same key and both rasterise it. The second emplace keeps the
        // existing entry, and its bytes must not be counted again.
        if (cache_.emplace(key, raster).second) cache_bytes_ += raster.coverage.size();
    }

private:
    // Fills the face's glyph slot, and the caller must hold mutex_ until it has finished reading
    // the slot.
    bool load(uint32_t glyph) const {
        // Ids outside the font are drawn as glyph 0 instead of failing.
        if (glyph >= static_cast<uint64_t>(face_->num_glyphs)) glyph = 0;
        // Without scaling, the advance and outline come in font units, so no pixel size is set on
        // the face and one load serves any size. Embedded bitmaps are refused because the slot
        // must hold an outline.
        return FT_Load_Glyph(face_, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0;
    }

    std::optional<GlyphOutline> decompose() const {
        FT_GlyphSlot slot = face_->glyph;
        if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return std::nullopt;
        FT_Outline* ol = &slot->outline;
        if (ol->n_contours <= 0 || ol->n_points <= 0) return std::nullopt;

        // FreeType's callbacks pass on only control and end points, so the walk remembers where
        // the previous segment ended in order to store complete curves.
        struct Walk {
            GlyphOutline out;
            OutlinePoint at;
        } walk;
        // Zero-initialising also clears the shift and delta fields, which leaves the coordinates
        // unchanged.
        FT_Outline_Funcs funcs{};
        funcs.move_to = [](const FT_Vector* to, void* user) -> int {
            // Moves the pen without storing a curve, which begins a new contour.
            static_cast<Walk*>(user)->at = OutlinePoint{static_cast<float>(to->x), static_cast<float>(to->y)};
            return 0;
        };
        funcs.line_to = [](const FT_Vector* to, void* user) -> int {
            auto* w = static_cast<Walk*>(user);
            OutlinePoint p{static_cast<float>(to->x), static_cast<float>(to->y)};
            w->out.curves.push_back({OutlineCurve::Kind::Line, w->at, {}, {}, p});
            w->at = p;
            return 0;
        };
        funcs.conic_to = [](const FT_Vector* c, const FT_Vector* to, void* user) -> int {
            auto* w = static_cast<Walk*>(user);
            OutlinePoint p{static_cast<float>(to->x), static_cast<float>(to->y)};
            w->out.curves.push_back(
                {OutlineCurve::Kind::Quad, w->at, {static_cast<float>(c->x), static_cast<float>(c->y)}, {}, p});
            w->at = p;
            return 0;
        };
        funcs.cubic_to = [](const FT_Vector* c0, const FT_Vector* c1, const FT_Vector* to, void* user) -> int {
            auto* w = static_cast<Walk*>(user);
            OutlinePoint p{static_cast<float>(to->x), static_cast<float>(to->y)};
            w->out.curves.push_back({OutlineCurve::Kind::Cubic, w->at,
                                     {static_cast<float>(c0->x), static_cast<float>(c0->y)},
                                     {static_cast<float>(c1->x), static_cast<float>(c1->y)}, p});
            w->at = p;
            return 0;
        };
        if (FT_Outline_Decompose(ol, &funcs, &walk) != 0 || walk.out.curves.empty()) return std::nullopt;

        FT_BBox box{};
        // The control box encloses the control points as well as the curve, so it may exceed the
        // inked area but does not cut any of it off.
        FT_Outline_Get_CBox(ol, &box);
        walk.out.x_min = static_cast<int32_t>(box.xMin);
        walk.out.y_min = static_cast<int32_t>(box.yMin);
        walk.out.x_max = static_cast<int32_t>(box.xMax);
        walk.out.y_max = static_cast<int32_t>(box.yMax);
        // A member of a local variable is not moved implicitly on return, so without the explicit
        // move the curve list would be copied.
        return std::move(walk.out);
    }

    FaceUnitMetrics read_metrics() const {
        FaceUnitMetrics m;
        // Left unset for a face without a positive em size. rasterize_glyph then ignores a request
        // for em sizing.
        if (face_->units_per_EM > 0) m.units_per_em = face_->units_per_EM;
        m.ascent = face_->ascender;
        m.descent = face_->descender;
        // Sources are applied in rising priority: FreeType's general values, then the "hhea"
        // table, then the typographic values below.
        const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face_, FT_SFNT_HHEA));
        if (hhea) {
            m.ascent = hhea->Ascender;
            m.descent = hhea->Descender;
        }
        // Fonts that ask for their typographic metrics (OS/2 fsSelection bit 7) get them.
        const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2));
        // FreeType marks a missing OS/2 table with version 0xFFFF, in which case the other fields
        // mean nothing.
        if (os2 && os2->version != 0xFFFF && (os2->fsSelection & (1u << 7)) != 0) {
            m.ascent = os2->sTypoAscender;
            m.descent = os2->sTypoDescender;
        }
        return m;
    }

    // Must outlive face_, since FreeType reads glyph data from this memory on demand and keeps no
    // copy of it.
    std::shared_ptr<const void> owned_;
    FT_Face face_;
    uint32_t index_;
    FaceUnitMetrics metrics_;
    // Guards face_ and its glyph slot. Even lookups need it, because FreeType changes the face
    // while loading.
    mutable std::mutex mutex_;

    mutable std::mutex cache_mutex_;
    // Guarded by cache_mutex_ together with cache_bytes_, which has to change in step with the
    // entries.
    mutable std::unordered_map<GlyphKey, GlyphRaster, GlyphKeyHash> cache_;
    mutable size_t cache_bytes_ = 0;
};

namespace {

// The first of faces first..end - 1 that parses as a scalable face.
std::optional<FaceHandle> parse_faces(std::shared_ptr<const void> owned, std::span<const uint8_t> bytes,
                                      uint32_t first, uint32_t end) {
    auto& ft = freetype();
    std::lock_guard lock(ft.mutex);
    // FreeType takes the length as FT_Long, so data too long for that type is refused before the
    // cast could change its value.
    if (!ft.ready || bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<FT_Long>::max()))
        return std::nullopt;
    for (uint32_t i = first; i < end; ++i) {
        FT_Face face = nullptr;
        if (FT_New_Memory_Face(ft.library, bytes.data(), static_cast<FT_Long>(bytes.size()), static_cast<FT_Long>(i),
                               &face) != 0)
            continue;
        // Only scalable faces with glyph outlines are of use here.
        if (!FT_IS_SCALABLE(face)) {
            // Released directly, since the library lock is held already. Wrapping the face in a
            // ParsedFace first would make its destructor wait for that same lock.
            FT_Done_Face(face);
            continue;
        }
        return FaceHandle{std::make_shared<const ParsedFace>(owned, face, i), false};
    }
    return std::nullopt;
}

std::optional<FaceHandle> parse(std::shared_ptr<const void> owned, std::span<const uint8_t> bytes) {
    // Only data with the "ttcf" collection tag has further faces worth trying. A plain font is
    // tried at index 0 alone.
    const bool collection = bytes.size() >= 4 && std::memcmp(bytes.data(), "ttcf", 4) == 0;
    return parse_faces(std::move(owned), bytes, 0, collection ? kCollectionFacesTried : 1);
}

// Pixel box edge rounded to i32 with saturation (NaN gives 0).
int32_t floor_i32(double v) { return utils::floor_to_i32(v); }
int32_t ceil_i32(double v) { return std::isnan(v) ? 0 : utils::floor_to_i32(std::ceil(v)); }

OutlinePoint lerp(float t, OutlinePoint a, OutlinePoint b) { return {a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; }

float distance(OutlinePoint a, OutlinePoint b) { return std::hypot(b.x - a.x, b.y - a.y); }

}  // namespace

// Passes no owner, so the caller's bytes must stay valid for as long as a face made from them
// exists.
std::optional<FaceHandle> load_font(std::span<const uint8_t> static_bytes) { return parse(nullptr, static_bytes); }

std::optional<FaceHandle> load_font_from_vec(std::vector<uint8_t> bytes) {
    return load_font_shared(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
}

std::optional<FaceHandle> load_font_shared(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    if (!bytes) return std::nullopt;
    // The view is taken before the pointer is moved away. It stays valid because the vector itself
    // does not move, only the share in it.
    std::span<const uint8_t> view(*bytes);
    return parse(std::move(bytes), view);
}

std::optional<FaceHandle> load_font_owned(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) {
    // Refused because a null owner would leave the face with nothing to keep its bytes alive.
    if (!owner) return std::nullopt;
    return parse(std::move(owner), bytes);
}

std::optional<FaceHandle> load_font_face(std::shared_ptr<const std::vector<uint8_t>> bytes, uint32_t index) {
    // For the largest index, index + 1 would wrap to 0. Unlike the other loaders, this one asks
    // for exactly one face and does not try its neighbours.
    if (!bytes || index == std::numeric_limits<uint32_t>::max()) return std::nullopt;
    std::span<const uint8_t> view(*bytes);
    return parse_faces(std::move(bytes), view, index, index + 1);
}

FaceUnitMetrics face_metrics(const FaceHandle& face) { return face.face ? face.face->metrics() : FaceUnitMetrics{}; }

uint32_t face_index(const FaceHandle& face) { return face.face ? face.face->index() : 0; }

uint32_t glyph_index(const FaceHandle& face, char32_t code_point) {
    return face.face ? face.face->glyph_index(code_point) : 0;
}

int32_t glyph_advance(const FaceHandle& face, uint32_t glyph_id) { return face.face ? face.face->advance(glyph_id) : 0; }

std::optional<GlyphOutline> glyph_outline(const FaceHandle& face, uint32_t glyph_id) {
    return face.face ? face.face->outline(glyph_id) : std::nullopt;
}

// Measures a character and, when asked, draws it. A missing face, an unusable size or a face
// without positive height gives an empty result, which is not cached. Characters the face lacks go
// on as glyph 0.
GlyphRaster rasterize_glyph(const FaceHandle& handle, char32_t code_point, bool render, float size) {
    GlyphRaster out;
    if (!handle.face || !std::isfinite(size) || size <= 0) return out;
    const ParsedFace& face = *handle.face;
    const FaceUnitMetrics& m = face.metrics();
    // Descent is normally negative, so ascent 900 and descent -300 give a height of 1200 units.
    const double height_units = static_cast<double>(m.ascent) - static_cast<double>(m.descent);
    if (height_units <= 0) return out;

    float px = size;
    if (handle.em_sized && m.units_per_em && *m.units_per_em > 0)
        px = static_cast<float>(size * height_units / *m.units_per_em);
    // The size normally means the height from ascent to descent. With a height of 1200 units and
    // size 24 the scale is 0.02. An em-sized handle with size 20 and 1000 units per em first gets
    // px = 20 * 1200 / 1000 = 24, and so the same scale, which equals 20 / 1000.
    const float s = static_cast<float>(px / height_units);
    if (!std::isfinite(s) || s <= 0) return out;

    // px is positive here, so its sign bit is free to mark em sizing. This keeps the two ways of
    // sizing apart in the cache without another key field.
    const GlyphKey key{code_point, std::bit_cast<uint32_t>(px) ^ (handle.em_sized ? 0x80000000u : 0u), render};
    if (auto hit = face.cached(key)) return std::move(*hit);

    auto [advance, outline] = face.advance_and_outline(face.glyph_index(code_point));
    out.advance_width = static_cast<float>(advance) * s;
    if (outline) {
        // Edges are rounded outwards so that partly covered pixels stay inside the box. At scale
        // 0.02, x from 55 to 520 becomes 1.1 to 10.4, giving left 1, right 11 and width 10.
        const int32_t left = floor_i32(static_cast<double>(static_cast<float>(outline->x_min) * s));
        const int32_t right = ceil_i32(static_cast<double>(static_cast<float>(outline->x_max) * s));
        // Font y points up and raster y down, so y_max gives the top. With y from -10 to 705 at
        // scale 0.02, the top is floor(-14.1) = -15 and the bottom ceil(0.2) = 1, which makes 16
        // rows and ymin -1.
        const int32_t top = floor_i32(static_cast<double>(-static_cast<float>(outline->y_max) * s));
        const int32_t bottom = ceil_i32(static_cast<double>(-static_cast<float>(outline->y_min) * s));
        // Subtracts in 64 bits, because two saturated 32-bit edges could overflow, and a negative
        // extent becomes 0.
        out.width = static_cast<uint64_t>(std::max<int64_t>(int64_t{right} - left, 0));
        out.height = static_cast<uint64_t>(std::max<int64_t>(int64_t{bottom} - top, 0));
        out.xmin = left;
        // Negating the smallest int32_t would overflow, so that one value maps to the largest.
        out.ymin = bottom == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -bottom;

        if (render && out.width > 0 && out.height > 0) {
            // The metrics are already filled in and are still returned and cached. Only the
            // coverage stays empty, which bounds the memory one glyph can ask for.
            if (out.width > kMaxGlyphRasterSide || out.height > kMaxGlyphRasterSide) {
                LOG_DEBUG(kTarget, "Glyph U+{:04X} at {} px is {}x{} pixels: measured, not drawn",
                          static_cast<uint32_t>(code_point), px, out.width, out.height);
            } else {
                CoverageAccumulator acc(static_cast<uint32_t>(out.width), static_cast<uint32_t>(out.height));
                const float dx = static_cast<float>(left);
                const float dy = static_cast<float>(top);
                // Scales, flips y and shifts the box's top-left corner to (0, 0). With left 1, top
                // -15 and scale 0.02, the point (55, 705) lands at about (0.1, 0.9).
                auto map = [&](OutlinePoint p) { return OutlinePoint{p.x * s - dx, -p.y * s - dy}; };
                for (const OutlineCurve& c : outline->curves) {
                    switch (c.kind) {
                        case OutlineCurve::Kind::Line: acc.line(map(c.p0), map(c.p1)); break;
                        case OutlineCurve::Kind::Quad: acc.quad(map(c.p0), map(c.c0), map(c.p1)); break;
                        case OutlineCurve::Kind::Cubic: acc.cubic(map(c.p0), map(c.c0), map(c.c1), map(c.p1)); break;
                    }
                }
                out.coverage = acc.coverage();
            }
        }
    }
    // Characters without an outline are stored too, so a space is not loaded again just for its
    // advance.
    face.remember(key, out);
    return out;
}

// ---- the accumulation rasteriser

CoverageAccumulator::CoverageAccumulator(uint32_t width, uint32_t height)
    : width_(width), height_(height), cells_(size_t{width} * height + 4, 0.0f) {}

void CoverageAccumulator::add(int64_t index, float value) {
    // Writes outside the buffer are dropped. The buffer has four cells beyond width * height,
    // which take the spill of edges at the end of the last row and are not read by coverage().
    if (index >= 0 && static_cast<uint64_t>(index) < cells_.size()) cells_[static_cast<size_t>(index)] += value;
}

// Each edge adds its signed area to the cells it crosses, row by row: the cell where it enters a row
// gets the area to its right within that cell and the rest spills into the following cells, so the
// running sum along a row is the winding coverage.
void CoverageAccumulator::line(OutlinePoint p0, OutlinePoint p1) {
    if (!std::isfinite(p0.x) || !std::isfinite(p0.y) || !std::isfinite(p1.x) || !std::isfinite(p1.y)) return;
    // A horizontal edge encloses no area of its own, and dividing by its height below would fail.
    if (std::fabs(p0.y - p1.y) <= std::numeric_limits<float>::epsilon()) return;
    float dir = 1.0f;
    if (p0.y >= p1.y) {
        // Edges are always walked downwards, and dir keeps the original direction. Opposite sides
        // of a contour thereby get opposite signs and cancel to the right of the shape.
        dir = -1.0f;
        std::swap(p0, p1);
    }
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    // An edge starting above the raster is moved along its slope to y = 0. From (2, -4) with dxdy
    // 0.5, x becomes 2 + 4 * 0.5 = 4.
    if (p0.y < 0.0f) x -= p0.y * dxdy;
    const int64_t y_first = p0.y <= 0.0f ? 0 : static_cast<int64_t>(p0.y);
    const int64_t y_end = std::min<int64_t>(height_, p1.y <= 0.0f ? 0 : static_cast<int64_t>(std::ceil(p1.y)));
    const int64_t w = width_;
    for (int64_t y = y_first; y < y_end; ++y) {
        const int64_t row = y * w;
        // The part of this row's height that the edge spans, which is below 1 in the rows where it
        // starts or ends inside a pixel.
        const float dy = std::min(static_cast<float>(y + 1), p1.y) - std::max(static_cast<float>(y), p0.y);
        const float xnext = x + dxdy * dy;
        const float d = dy * dir;
        const float x0 = std::min(x, xnext);
        const float x1 = std::max(x, xnext);
        const float x0floor = std::floor(x0);
        const float x1ceil = std::ceil(x1);
        const int64_t x0i = static_cast<int64_t>(std::clamp(x0floor, -1.0e9f, 1.0e9f));
        const int64_t x1i = static_cast<int64_t>(std::clamp(x1ceil, -1.0e9f, 1.0e9f));
        if (row + x0i < 0) {
            x = xnext;
            continue;
        }
        // The edge stays within one column. From x 2.2 to 2.6 over a full row, xmf is 0.4: cell 2
        // gets 0.6 and cell 3 gets 0.4, so the running sum is 0.6 and then 1 for all cells further
        // right.
        if (x1i <= x0i + 1) {
            const float xmf = 0.5f * (x + xnext) - x0floor;
            add(row + x0i, d - d * xmf);
            add(row + x0i + 1, d * xmf);
        } else {
            // The edge crosses several columns, and the shares add up to d. From x 0.5 to 2.5 with
            // d = 1, inv is 0.5, a0 and am are 0.0625 and a1 is 0.5. Cells 0 to 3 get 0.0625,
            // 0.4375, 0.4375 and 0.0625, which sums to 0.0625, 0.5, 0.9375 and 1.
            const float inv = 1.0f / (x1 - x0);
            const float x0f = x0 - x0floor;
            const float a0 = 0.5f * inv * (1.0f - x0f) * (1.0f - x0f);
            const float x1f = x1 - x1ceil + 1.0f;
            const float am = 0.5f * inv * x1f * x1f;
            add(row + x0i, d * a0);
            // With just two columns crossed, the second cell takes whatever the first and the
            // spill leave over.
            if (x1i == x0i + 2) {
                add(row + x0i + 1, d * (1.0f - a0 - am));
            } else {
                const float a1 = inv * (1.5f - x0f);
                add(row + x0i + 1, d * (a1 - a0));
                // Cells past the buffer's end get nothing, so the walk stops there.
                const int64_t last = std::min<int64_t>(x1i - 1, static_cast<int64_t>(cells_.size()) - row);
                for (int64_t xi = x0i + 2; xi < last; ++xi) add(row + xi, d * inv);
                // a2 is the running sum reached before the last crossed column, so that column
                // gets the remainder and rounding does not build up along the row.
                const float a2 = a1 + static_cast<float>(x1i - x0i - 3) * inv;
                add(row + x1i - 1, d * (1.0f - a2 - am));
            }
            add(row + x1i, d * am);
        }
        x = xnext;
    }
}

void CoverageAccumulator::quad(OutlinePoint p0, OutlinePoint c, OutlinePoint p1) {
    // The deviation is zero when the control point is the midpoint of the ends, and grows with the
    // bend of the curve.
    const float devx = p0.x - 2.0f * c.x + p1.x;
    const float devy = p0.y - 2.0f * c.y + p1.y;
    const float devsq = devx * devx + devy * devy;
    // Written as a negated comparison so that NaN also takes this branch. line() then drops end
    // points that are not finite.
    if (!(devsq >= 0.333f) || !std::isfinite(devsq)) {
        line(p0, p1);
        return;
    }
    constexpr float kTolerance = 3.0f;
    // Points lie within a raster of at most kMaxGlyphRasterSide pixels a side, so n stays small; the
    // cap only guards direct callers.
    const float steps = std::floor(std::sqrt(std::sqrt(kTolerance * devsq)));
    const int n = 1 + static_cast<int>(std::min(steps, 1024.0f));
    const float step = 1.0f / static_cast<float>(n);
    float t = 0.0f;
    OutlinePoint p = p0;
    for (int i = 0; i < n - 1; ++i) {
        t += step;
        const OutlinePoint next = lerp(t, lerp(t, p0, c), lerp(t, c, p1));
        line(p, next);
        p = next;
    }
    // The last segment ends on p1 itself and not on a computed point, so rounding in t cannot open
    // a gap to the next curve.
    line(p, p1);
}

void CoverageAccumulator::cubic(OutlinePoint p0, OutlinePoint c0, OutlinePoint c1, OutlinePoint p1) {
    cubic_part(p0, c0, c1, p1, 0);
}

void CoverageAccumulator::cubic_part(OutlinePoint p0, OutlinePoint c0, OutlinePoint c1, OutlinePoint p1, int depth) {
    constexpr float kFlatness = 0.35f;
    constexpr int kMaxDepth = 16;
    const float longlen = distance(p0, c0) + distance(c0, c1) + distance(c1, p1);
    const float shortlen = distance(p0, p1);
    // Compares the length of the control polygon with the chord; they are equal for a straight
    // curve. The limit is 0.35 * 0.35 = 0.1225, so lengths 10 and 9.99 give about 0.2 and the
    // curve is split again.
    const float flatness_sq = longlen * longlen - shortlen * shortlen;
    // The depth limit bounds the recursion at 65536 segments. A NaN flatness fails the comparison
    // and ends in line(), which ignores points that are not finite.
    if (depth < kMaxDepth && flatness_sq > kFlatness * kFlatness) {
        const OutlinePoint p01 = lerp(0.5f, p0, c0);
        const OutlinePoint p12 = lerp(0.5f, c0, c1);
        const OutlinePoint p23 = lerp(0.5f, c1, p1);
        const OutlinePoint pa = lerp(0.5f, p01, p12);
        const OutlinePoint pb = lerp(0.5f, p12, p23);
        // Both halves use this same point, so they join exactly.
        const OutlinePoint mid = lerp(0.5f, pa, pb);
        cubic_part(p0, p01, pa, mid, depth + 1);
        cubic_part(mid, pb, p23, p1, depth + 1);
    } else {
        line(p0, p1);
    }
}

std::vector<uint8_t> CoverageAccumulator::coverage() const {
    const size_t n = size_t{width_} * height_;
    std::vector<uint8_t> out(n);
    float acc = 0.0f;
    for (size_t i = 0; i < n; ++i) {
        // The sum is not reset between rows. An edge on the right border puts its share into the
        // next row's first cell, where it cancels what the row before left over.
        acc += cells_[i];
        // The absolute value makes either contour direction fill, and the cap handles overlapping
        // contours whose sum exceeds 1. The conversion truncates, so a sum of 0.5 gives 127.
        const float v = std::min(std::fabs(acc) * 255.0f, 255.0f);
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts
