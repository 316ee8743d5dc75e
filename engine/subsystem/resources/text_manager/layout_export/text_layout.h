// The text-layout snapshot the host reads: one block per visible text prim with the slot's text and
// one screen rectangle per character cluster, kept by a tracker that numbers its revisions and renders
// the snapshot as a JSON document.
//
// The tracker's `sequence` is 0 until the first non-empty snapshot and advances (wrapping from the
// largest u64 to 1) whenever the content changes: its FNV-1a revision hash covers the canvas size,
// every block's key, role, writing mode and text, and every cluster with its coordinates rounded to
// tenths of a pixel. A screen that becomes empty advances it once.
//
// The JSON has no white space and a fixed key order:
//   {"schema":1,"sequence":N,"canvas_width":W,"canvas_height":H,"blocks":[{"block_id":K,"role":R,
//    "writing_mode":M,"utf8_text":T,"clusters":[{"s":S,"e":E,"x":X,"y":Y,"w":W,"h":H},...]},...]}
// Coordinates are written with exactly one decimal; the document stays within 256 KiB by leaving out
// the blocks that would not fit whole.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline layout_export {

inline constexpr size_t kLayoutMaxBlocks = 64;
inline constexpr size_t kLayoutMaxTextBytes = 8192;
inline constexpr size_t kLayoutMaxKeyBytes = 64;
inline constexpr size_t kLayoutMaxClusters = 2048;
inline constexpr size_t kLayoutMaxJsonBytes = 262144;

enum class LayoutRole : uint8_t { Dialogue = 0, Speaker = 1, Choice = 2, Ui = 3 };
enum class WritingMode : uint8_t { Ltr = 0, Rtl = 1, VerticalRl = 2 };

// "dialogue", "speaker", "choice", "ui" / "ltr", "rtl", "vertical_rl".
std::string_view role_name(LayoutRole role);
std::string_view writing_mode_name(WritingMode mode);

struct TextLayoutRect {
    uint32_t s = 0;  // first byte of the cluster in the block text
    uint32_t e = 0;  // byte just past it
    float x = 0, y = 0, w = 0, h = 0;  // screen pixels
};

struct TextLayoutBlock {
    std::string block_id;
    std::string utf8_text;
    std::vector<TextLayoutRect> clusters;
    LayoutRole role = LayoutRole::Dialogue;
    WritingMode writing_mode = WritingMode::Ltr;
};

struct TextLayoutSnapshot {
    std::vector<TextLayoutBlock> blocks;
    uint32_t canvas_width = 0;
    uint32_t canvas_height = 0;
};

// Adds one block: an empty text or cluster list adds nothing; the text is cut to 8192 bytes and the key
// to 64 at a character boundary; of the first 2048 clusters those with s < e <= the cut length, both on
// character boundaries, and finite coordinates are kept (w and h raised to 1); without a kept cluster
// nothing changes. A block of the same key is replaced in place; a 65th block is dropped.
void collect_block(std::vector<TextLayoutBlock>& blocks, std::string_view key, LayoutRole role, WritingMode mode,
                   std::string_view text, std::vector<TextLayoutRect> clusters);

// FNV-1a over the canvas size and the blocks (coordinates in tenths of a pixel).
uint64_t revision_hash(const TextLayoutSnapshot& snapshot);
// The string as a JSON string literal with its quotes (control characters escaped, no slash escape,
// non-ASCII bytes as they are).
std::string json_escape(std::string_view text);
// A coordinate as the export writes it: one decimal, halves away from zero, -0 as 0, not finite as 0.
std::string format_coordinate(float v);

// Results of TextLayoutTracker::to_json besides a length.
inline constexpr int32_t kLayoutJsonFailed = -1;
inline constexpr int32_t kLayoutBufferTooSmall = -2;

class TextLayoutTracker {
public:
    // Replaces the content and updates the revision (nothing once poisoned).
    void store(TextLayoutSnapshot snapshot);
    // Updates the revision and writes the sequence to `out_sequence` (when given). Empty state: a NUL
    // into `out` (when its capacity is above 0), result 0. Otherwise, without `out`, the JSON's length;
    // with room for the JSON and its NUL, the JSON copied and its length; else a NUL and -2. -1 once
    // poisoned.
    int32_t to_json(uint64_t* out_sequence, char* out, uint64_t out_cap);

    uint64_t sequence();
    // A failure while the mutex was held (an exception) poisons the tracker for good.
    bool poisoned();

private:
    // Returns whether the state is empty.
    bool update_revision();
    std::string build_json() const;

    std::mutex mutex_;
    bool poisoned_ = false;
    TextLayoutSnapshot current_;
    uint64_t sequence_ = 0;
    uint64_t stored_hash_ = 0;
    std::optional<std::string> cached_json_;
    uint64_t cached_for_ = 0;
};

}  // namespace lumo::subsystem::resources::text_manager::inline layout_export
