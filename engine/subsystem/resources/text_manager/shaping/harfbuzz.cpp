/*
 * Shapes one text run against a font file held in memory and returns glyph ids with pixel advances
 * and offsets. Both entry points check their input the same way and hand a parsed face to
 * shape_on, which does the HarfBuzz work; they differ in where the face comes from. One parses a
 * face for the call, the other takes it from a mutex-guarded list ordered by last use. The lock
 * covers the list only, and shaping runs after it is released, on a reference of the call's own.
 */
#include "engine/subsystem/resources/text_manager/shaping/harfbuzz.h"

#include <hb-ot.h>
#include <hb.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace lumo::subsystem::resources::text_manager::inline shaping {

// Positions are counted in 1/64 pixel: 16 px gives 1024, while 0.5 px gives 32, which is raised to
// 64 and so shapes as 1 px. The clamp comes before the cast so that a huge size cannot overflow
// int32_t. px must not be NaN, which usable() rules out before shape_on calls this.
int32_t harfbuzz_scale(float px) {
    double scaled = std::round(static_cast<double>(px) * 64.0);  // halves away from zero
    return static_cast<int32_t>(std::clamp(scaled, 64.0, 4194304.0));
}

namespace {

// Faces kept by the shared-bytes shaping: the most recently used first.
constexpr size_t kKeptFaces = 16;

// A parsed face over font bytes it holds (the face reads them in place, so it goes first).
struct KeptFace {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
    uint32_t index = 0;
    hb_face_t* face = nullptr;
};

struct KeptFaces {
    std::mutex mutex;
    std::vector<KeptFace> faces;

    // Gives up the list's reference only, so a call still shaping with this face keeps it alive.
    // The mutex must be held.
    void drop(std::vector<KeptFace>::iterator it) {
        hb_face_destroy(it->face);
        faces.erase(it);
    }
    // Drops the faces whose bytes nobody else holds: their fonts are no longer used (a caller that
    // shapes with them holds the bytes), and keeping them would keep whole font files alive.
    void drop_unused() {
        for (auto it = faces.begin(); it != faces.end();) {
            // A caller inside shape_with_harfbuzz_shared holds the bytes too, so the entry it is
            // about to look up counts at least 2 and stays.
            if (it->bytes.use_count() == 1) {
                hb_face_destroy(it->face);
                it = faces.erase(it);
            } else {
                ++it;
            }
        }
    }
};

KeptFaces& kept_faces() {
    static KeptFaces* kept = new KeptFaces();  // never destroyed: shaping may run while the process exits
    return *kept;
}

// The upper limits come from HarfBuzz's parameter types: a blob length is unsigned and a text
// length is int, so larger sizes would be cut by the casts in face_over and shape_on.
bool usable(std::span<const uint8_t> font_data, std::string_view text, float px) {
    return std::isfinite(px) && px > 0 && !text.empty() && !font_data.empty() &&
           font_data.size() <= std::numeric_limits<uint32_t>::max() &&
           text.size() <= static_cast<size_t>(std::numeric_limits<int>::max());
}

std::optional<std::vector<ShapedGlyph>> shape_on(hb_face_t* face, std::string_view text, bool rtl, float px) {
    hb_font_t* font = hb_font_create(face);
    if (font == nullptr) return std::nullopt;
    hb_ot_font_set_funcs(font);
    int32_t scale = harfbuzz_scale(px);
    hb_font_set_scale(font, scale, scale);

    hb_buffer_t* buffer = hb_buffer_create();
    if (buffer == nullptr) {
        hb_font_destroy(font);
        return std::nullopt;
    }
    int length = static_cast<int>(text.size());
    hb_buffer_add_utf8(buffer, text.data(), length, 0, length);
    hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    // Fills in only what is still unset, here script and language. The direction is set first so
    // that the bidi result is kept and not guessed from the text.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(font, buffer, nullptr, 0);

    unsigned info_count = 0;
    unsigned position_count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &info_count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &position_count);
    unsigned n = std::min(info_count, position_count);
    std::optional<std::vector<ShapedGlyph>> glyphs;
    if (infos != nullptr && positions != nullptr && n > 0) {
        constexpr float kUnit = 1.0f / 64.0f;
        glyphs.emplace();
        glyphs->reserve(n);
        for (unsigned i = 0; i < n; ++i) {
            // After hb_shape the codepoint field holds a glyph index, no longer a character. An
            // advance of 640 becomes 10 pixels.
            glyphs->push_back({infos[i].codepoint, static_cast<float>(positions[i].x_advance) * kUnit,
                               static_cast<float>(positions[i].x_offset) * kUnit,
                               static_cast<float>(positions[i].y_offset) * kUnit});
        }
    }
    // infos and positions point into the buffer, so it can go only after the copy above.
    hb_buffer_destroy(buffer);
    hb_font_destroy(font);
    return glyphs;
}

// A face over bytes that must outlive it.
hb_face_t* face_over(std::span<const uint8_t> bytes, uint32_t index) {
    hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                                     HB_MEMORY_MODE_READONLY, nullptr, nullptr);
    if (blob == nullptr) return nullptr;
    hb_face_t* face = hb_face_create(blob, index);
    // The face holds its own reference to the blob, so this one is no longer needed.
    hb_blob_destroy(blob);
    return face;
}

}  // namespace

std::optional<std::vector<ShapedGlyph>> shape_with_harfbuzz(std::span<const uint8_t> font_data,
                                                            uint32_t face_index, std::string_view text,
                                                            bool rtl, float px) {
    if (!usable(font_data, text, px)) return std::nullopt;
    hb_face_t* face = face_over(font_data, face_index);
    if (face == nullptr) return std::nullopt;
    auto glyphs = shape_on(face, text, rtl, px);
    hb_face_destroy(face);
    return glyphs;
}

std::optional<std::vector<ShapedGlyph>> shape_with_harfbuzz_shared(const std::shared_ptr<const std::vector<uint8_t>>& font_data,
                                                            uint32_t face_index, std::string_view text,
                                                            bool rtl, float px) {
    if (!font_data || !usable(*font_data, text, px)) return std::nullopt;
    hb_face_t* face = nullptr;
    {
        KeptFaces& kept = kept_faces();
        std::lock_guard lock(kept.mutex);
        kept.drop_unused();
        auto it = std::find_if(kept.faces.begin(), kept.faces.end(), [&](const KeptFace& k) {
            // Faces match by the identity of the shared bytes, not their content: two equal copies
            // of a file get an entry each.
            return k.bytes == font_data && k.index == face_index;
        });
        if (it == kept.faces.end()) {
            // Parsed before anything is evicted, so a failure costs no kept face.
            hb_face_t* made = face_over(*font_data, face_index);
            if (made == nullptr) return std::nullopt;
            if (kept.faces.size() >= kKeptFaces) kept.drop(std::prev(kept.faces.end()));
            kept.faces.insert(kept.faces.begin(), KeptFace{font_data, face_index, made});
        } else {
            // Moves the hit to the front and keeps the order of the rest: a hit on C in A, B, C
            // gives C, A, B. The last entry is therefore the least recently used, the one evicted
            // above.
            std::rotate(kept.faces.begin(), it, it + 1);
        }
        // Taken under the lock: once it is released, another thread may evict this entry, and the
        // extra reference keeps the face valid until the destroy below.
        face = hb_face_reference(kept.faces.front().face);
    }
    auto glyphs = shape_on(face, text, rtl, px);
    hb_face_destroy(face);
    return glyphs;
}

void release_unused_shaping_faces() {
    KeptFaces& kept = kept_faces();
    std::lock_guard lock(kept.mutex);
    kept.drop_unused();
}

size_t kept_shaping_faces() {
    KeptFaces& kept = kept_faces();
    std::lock_guard lock(kept.mutex);
    return kept.faces.size();
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping
