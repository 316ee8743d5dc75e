/*
 * Builds text blocks, detects when their content changes and renders them as JSON. collect_block
 * validates and limits what enters a snapshot; store puts the finished snapshot in the tracker,
 * where update_revision compares its hash with the last one and advances the sequence on a change.
 * to_json repeats that check, then serves the JSON from a cache tied to the sequence. The
 * tracker's state is shared under one mutex, and an exception caught during store or to_json
 * disables both from then on.
 */
#include "engine/subsystem/resources/text_manager/layout_export/text_layout.h"

#include "engine/utils/fnv1a.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout_export {

namespace {

// A UTF-8 continuation byte has the form 10xxxxxx, so an offset pointing at one lies inside a
// character. In the two bytes C3 A9, offset 1 is no boundary, while 0 and 2 are.
bool is_boundary(std::string_view text, size_t at) {
    return at == 0 || at >= text.size() || (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80;
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text;
    // The text is longer than the limit here, so the byte at n exists. With limit 64 and a
    // three-byte character starting at 63, n steps back to 63 and the whole character is left out.
    size_t n = limit;
    while (n > 0 && !is_boundary(text, n)) --n;
    return text.substr(0, n);
}

bool all_finite(const TextLayoutRect& r) {
    return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h);
}

// round(v × 10), halves away from zero, saturated to i32 (NaN 0).
int32_t tenths(float v) {
    // NaN fails both range comparisons below and would reach the integer cast, which is undefined
    // for it. Infinities are caught by the saturation.
    if (std::isnan(v)) return 0;
    const double t = std::round(static_cast<double>(v) * 10.0);
    if (t >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (t <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(t);
}

// Running hash state. Characters are widened as unsigned, so bytes from 0x80 up do not
// sign-extend, and integers go in low byte first whatever the host's byte order: 0x01020304 feeds
// 04, 03, 02, 01.
struct Fnv {
    uint64_t h = utils::FNV1A64_OFFSET;
    void bytes(std::string_view s) {
        for (char c : s) h = utils::fnv1a64(h, uint64_t{static_cast<uint8_t>(c)});
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) h = utils::fnv1a64(h, uint64_t{(v >> (8 * i)) & 0xFFu});
    }
};

}  // namespace

std::string_view role_name(LayoutRole role) {
    switch (role) {
        case LayoutRole::Dialogue: return "dialogue";
        case LayoutRole::Speaker: return "speaker";
        case LayoutRole::Choice: return "choice";
        case LayoutRole::Ui: return "ui";
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return "dialogue";
}

std::string_view writing_mode_name(WritingMode mode) {
    switch (mode) {
        case WritingMode::Ltr: return "ltr";
        case WritingMode::Rtl: return "rtl";
        case WritingMode::VerticalRl: return "vertical_rl";
    }
    return "ltr";
}

void collect_block(std::vector<TextLayoutBlock>& blocks, std::string_view key, LayoutRole role, WritingMode mode,
                   std::string_view text, std::vector<TextLayoutRect> clusters) {
    if (text.empty() || clusters.empty()) return;
    const std::string_view cut = cut_at_boundary(text, kLayoutMaxTextBytes);
    const size_t n = cut.size();
    std::vector<TextLayoutRect> kept;
    // The limit applies to the clusters looked at, so rejected ones use it up too.
    const size_t examined = std::min(clusters.size(), kLayoutMaxClusters);
    for (size_t i = 0; i < examined; ++i) {
        TextLayoutRect r = clusters[i];
        // A cluster that reaches past the cut is dropped, not shortened: with n at 8190, one
        // ending at 8193 goes. Testing the range first keeps both offsets within the text for the
        // boundary checks.
        if (!(r.s < r.e) || r.e > n || !is_boundary(cut, r.s) || !is_boundary(cut, r.e) || !all_finite(r)) continue;
        r.w = std::max(r.w, 1.0f);
        r.h = std::max(r.h, 1.0f);
        kept.push_back(r);
    }
    if (kept.empty()) return;
    // The key is cut before the lookup, so two long keys with the same kept prefix name the same
    // block.
    const std::string_view id = cut_at_boundary(key, kLayoutMaxKeyBytes);
    auto same = std::find_if(blocks.begin(), blocks.end(), [&](const TextLayoutBlock& b) { return b.block_id == id; });
    // Replacing in place keeps the block's position, which both the hash and the JSON depend on.
    // It comes before the limit check, so a full list still accepts updates to its blocks.
    if (same != blocks.end()) {
        same->role = role;
        same->writing_mode = mode;
        same->utf8_text = std::string(cut);
        same->clusters = std::move(kept);
        return;
    }
    if (blocks.size() >= kLayoutMaxBlocks) return;
    blocks.push_back(TextLayoutBlock{std::string(id), std::string(cut), std::move(kept), role, mode});
}

uint64_t revision_hash(const TextLayoutSnapshot& snapshot) {
    Fnv f;
    f.u32(snapshot.canvas_width);
    f.u32(snapshot.canvas_height);
    f.u32(static_cast<uint32_t>(snapshot.blocks.size()));
    for (const TextLayoutBlock& b : snapshot.blocks) {
        f.bytes(b.block_id);
        // The byte 0xFF does not occur in valid UTF-8, so it marks where the key ends and the role
        // begins.
        f.bytes(std::string_view("\xFF", 1));
        f.bytes(role_name(b.role));
        f.bytes(writing_mode_name(b.writing_mode));
        f.bytes(b.utf8_text);
        f.u32(static_cast<uint32_t>(b.clusters.size()));
        for (const TextLayoutRect& c : b.clusters) {
            f.u32(c.s);
            f.u32(c.e);
            // Hashing tenths ignores movement the JSON would not show: 10.01 and 10.04 both become
            // 100 and leave the revision alone.
            for (float v : {c.x, c.y, c.w, c.h}) f.u32(static_cast<uint32_t>(tenths(v)));
        }
    }
    return f.h;
}

std::string json_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<uint8_t>(ch);
        switch (c) {
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
    return out;
}

std::string format_coordinate(float v) {
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(v)) return "0.0";
    // Rounding first fixes how halves go: 0.25 becomes 2.5, then 3, and prints as 0.3, whereas
    // formatting 0.25 directly would give 0.2.
    double r = std::round(static_cast<double>(v) * 10.0) / 10.0;
    // For example, -0.04 rounds to -0 and would otherwise print with a minus sign.
    if (r == 0.0) r = 0.0;  // -0 becomes 0
    return fmt::format("{:.1f}", r);
}

// ---- tracker

bool TextLayoutTracker::update_revision() {
    // The caller must hold the mutex. A zero canvas dimension counts as empty even when there are
    // blocks.
    const bool empty = current_.canvas_width == 0 || current_.canvas_height == 0 || current_.blocks.empty();
    auto advance = [&] {
        // Wrapping goes to 1 because 0 is kept for a tracker that has had no content.
        sequence_ = sequence_ == std::numeric_limits<uint64_t>::max() ? 1 : sequence_ + 1;
        cached_json_.reset();
    };
    if (empty) {
        // A stored hash of 0 means the last state was empty, so only the change to empty advances.
        // First text gives 1, clearing it 2, staying empty 2, and new text 3.
        if (stored_hash_ != 0) {
            advance();
            stored_hash_ = 0;
        }
        return true;
    }
    uint64_t h = revision_hash(current_);
    // Moves a real hash of 0 off the value reserved for the empty state.
    if (h == 0) h = 1;
    if (sequence_ != 0 && h == stored_hash_) return false;
    advance();
    stored_hash_ = h;
    return false;
}

void TextLayoutTracker::store(TextLayoutSnapshot snapshot) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return;
    try {
        current_ = std::move(snapshot);
        // The cached document goes even if the revision turns out unchanged, so the next to_json
        // renders the snapshot just stored.
        cached_json_.reset();
        update_revision();
    } catch (...) {
        // The exception stops here and callers see only the flag, since the state may be half
        // updated.
        poisoned_ = true;
    }
}

std::string TextLayoutTracker::build_json() const {
    std::string json = fmt::format(R"({{"schema":1,"sequence":{},"canvas_width":{},"canvas_height":{},"blocks":[)",
                                   sequence_, current_.canvas_width, current_.canvas_height);
    bool first = true;
    for (size_t i = 0; i < current_.blocks.size() && i < kLayoutMaxBlocks; ++i) {
        const TextLayoutBlock& b = current_.blocks[i];
        std::string block = R"({"block_id":)" + json_escape(b.block_id) + R"(,"role":)" +
                            json_escape(role_name(b.role)) + R"(,"writing_mode":)" +
                            json_escape(writing_mode_name(b.writing_mode)) + R"(,"utf8_text":)" +
                            json_escape(b.utf8_text) + R"(,"clusters":[)";
        for (size_t k = 0; k < b.clusters.size(); ++k) {
            const TextLayoutRect& c = b.clusters[k];
            if (k != 0) block.push_back(',');
            block += fmt::format(R"({{"s":{},"e":{},"x":{},"y":{},"w":{},"h":{}}})", c.s, c.e, format_coordinate(c.x),
                                 format_coordinate(c.y), format_coordinate(c.w), format_coordinate(c.h));
        }
        block += "]}";
        const size_t comma = first ? 0 : 1;
        // Counts the separating comma and the two closing characters, so the finished document
        // never exceeds the limit. At 262000 bytes, a block of 150 gives 262153, above 262144, and
        // output ends there; later blocks are left out even if they are smaller.
        if (json.size() + comma + block.size() + 2 > kLayoutMaxJsonBytes) break;
        if (!first) json.push_back(',');
        json += block;
        first = false;
    }
    json += "]}";
    return json;
}

int32_t TextLayoutTracker::to_json(uint64_t* out_sequence, char* out, uint64_t out_cap) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return kLayoutJsonFailed;
    try {
        const bool empty = update_revision();
        // Written before the results are decided, so the caller also gets the sequence with an
        // empty state or a buffer that is too small, but not from a poisoned tracker.
        if (out_sequence != nullptr) *out_sequence = sequence_;
        if (empty) {
            if (out != nullptr && out_cap > 0) out[0] = '\0';
            return 0;
        }
        // Asking for the length and then for the copy renders once while the content stays the
        // same. The lock is released between the two calls, so a store can change the length in
        // between.
        if (!cached_json_ || cached_for_ != sequence_) {
            cached_json_ = build_json();
            cached_for_ = sequence_;
        }
        const std::string& json = *cached_json_;
        if (json.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return kLayoutJsonFailed;
        const auto len = static_cast<int32_t>(json.size());
        if (out == nullptr) return len;
        // The strict comparison leaves a byte for the NUL: a 100-byte document needs a capacity of
        // at least 101.
        if (json.size() < out_cap) {
            std::memcpy(out, json.data(), json.size());
            out[json.size()] = '\0';
            return len;
        }
        if (out_cap > 0) out[0] = '\0';
        return kLayoutBufferTooSmall;
    } catch (...) {
        poisoned_ = true;
        return kLayoutJsonFailed;
    }
}

// Takes the lock so the read cannot race with a store on another thread.
uint64_t TextLayoutTracker::sequence() {
    std::lock_guard lock(mutex_);
    return sequence_;
}

bool TextLayoutTracker::poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout_export
