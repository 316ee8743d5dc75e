// The saved game state of a slot as plain data: `SaveStateSnapshotV1` and every record nested in it, one
// type per saved thing. Each record's fields are in encoding order; its bytes are laid out by its one
// `sync` (engine/subsystem/save_codec.h), which both writes and reads it.
#pragma once

#include "engine/script/variant.h"
#include "engine/subsystem/resources/history_manager.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::subsystem {

inline constexpr uint16_t kSaveStateVersion = 2;
inline constexpr uint16_t kSaveStateLegacyVersion = 1;
inline constexpr std::string_view kSaveStateMagic = "LUMS";
inline constexpr uint64_t kSaveStateMaxPayload = uint64_t{64} << 20;

// ---- scene records

// One prim (51 bytes encoded), fields in encoding order.
struct PrimSnapshotV1 {
    uint8_t type = 0;
    bool draw = false;
    uint8_t alpha = 0;
    bool blend = false;
    bool paused = false;
    int16_t parent = -1;
    int16_t sprt = -1;
    int16_t prev = -1;
    int16_t next = -1;
    int16_t first_child = -1;
    int16_t last_child = -1;
    int16_t x = 0;
    int16_t y = 0;
    int16_t w = 0;
    int16_t h = 0;
    int16_t u = 0;
    int16_t v = 0;
    int16_t op_x = 0;
    int16_t op_y = 0;
    int16_t angle = 0;
    int16_t factor_x = 1000;
    int16_t factor_y = 1000;
    int16_t graph_id = 0;
    int16_t z = 0;
    int16_t tile = 0;
    int16_t text_index = 0;
    uint32_t attr = 0;
    bool operator==(const PrimSnapshotV1&) const = default;
};

struct PrimManagerSnapshotV1 {
    int16_t custom_root = 0;
    std::vector<PrimSnapshotV1> prims;  // all 4096 at capture
    std::vector<uint16_t> ids;          // empty: prims[k] is prim k; else ids[k] names prims[k]
    bool operator==(const PrimManagerSnapshotV1&) const = default;
};

// `kind` values (GraphSourceKind): 0 none, 1 graph file, 2 mask file, 3 gaiji file, 4 pixel buffer.
inline constexpr uint32_t kGraphSourceKinds = 5;

struct GraphBuffSnapshotV1 {
    int16_t id = 0;
    uint8_t tone_r = 100;
    uint8_t tone_g = 100;
    uint8_t tone_b = 100;
    bool loaded = false;
    std::string path;
    int16_t offset_x = 0;
    int16_t offset_y = 0;
    int16_t width = 0;
    int16_t height = 0;
    int16_t display_width = 0;
    int16_t display_height = 0;
    int16_t header_x = 0;
    int16_t header_y = 0;
    uint32_t kind = 0;
    std::optional<std::vector<uint8_t>> pixels;  // RGBA8, width x height x 4
    bool operator==(const GraphBuffSnapshotV1&) const = default;
};

struct WaitPointSnapshotV1 {
    uint64_t position = 0;
    int32_t value = 0;  // < 0 waits for a click, > 0 waits that many ms
    bool operator==(const WaitPointSnapshotV1&) const = default;
};

// One text slot: its text, settings and typing state (no rasters; a restore lays the slot out again).
// The field names are the layout's; the slot member each one copies is named beside it where it differs.
struct TextSlotSnapshotV1 {
    // A value the slot only carries (0 in every slot this engine creates); the layout stores it as two
    // i16 halves, low half first, which are the bytes of this u32.
    uint32_t carried = 0;
    std::vector<char32_t> no_break_chars;
    std::string source_text;
    std::string layout_text;
    int32_t font = 0;       // font_id
    int32_t ruby_font = 0;  // ruby_font_id
    uint8_t size = 0;       // font_size
    uint8_t ruby_size = 0;
    uint8_t outline = 0;
    uint8_t outline2 = 0;  // ruby_outline
    uint8_t shadow = 0;
    std::array<uint8_t, 4> color1{};  // text_color
    std::array<uint8_t, 4> color2{};  // outline_color
    std::array<uint8_t, 4> color3{};  // shadow_color
    uint8_t switch_a = 0;  // gaiji_markup
    uint8_t switch_b = 0;  // ruby_markup
    uint8_t switch_c = 0;  // wait_markup
    int16_t space_x = 0;   // char_spacing
    int16_t space_y = 0;   // line_spacing
    int16_t format_1 = 0;  // hang_margin
    int16_t format_2 = 0;  // left_margin
    int16_t format_3 = 0;  // ruby_spacing
    int16_t format_4 = 0;  // ruby_gap
    uint8_t skip_mode = 0;
    bool paused = false;
    int16_t pos_x = 0;          // cursor_x
    int16_t pos_y = 0;          // cursor_y
    int16_t buffer_width = 0;   // box_w
    int16_t buffer_height = 0;  // box_h
    int32_t speed = -1;
    bool active = false;
    // (the markup items: an empty byte sequence here, rebuilt from layout_text)
    bool dirty = false;
    int32_t elapsed_ms = 0;   // saturated
    uint64_t char_total = 0;  // total_units
    uint64_t char_shown = 0;  // visible_units
    std::vector<WaitPointSnapshotV1> wait_points;
    uint64_t next_wait = 0;
    int32_t wait_ms = 0;  // saturated
    bool click_wait = false;
    bool operator==(const TextSlotSnapshotV1&) const = default;
};

struct TextManagerSnapshotV1 {
    std::vector<TextSlotSnapshotV1> slots;
    std::vector<uint32_t> read_text;
    bool operator==(const TextManagerSnapshotV1&) const = default;
};

struct PartsEntrySnapshotV1 {
    uint16_t graph_id = 0;
    uint8_t tone_r = 100;
    uint8_t tone_g = 100;
    uint8_t tone_b = 100;
    bool paused = false;
    std::string path;
    bool loaded = false;
    bool operator==(const PartsEntrySnapshotV1&) const = default;
};

struct PartsMotionSnapshotV1 {
    bool active = false;
    uint8_t parts_id = 0;
    uint8_t entry = 0;
    uint8_t slot = 0;
    uint32_t elapsed = 0;
    uint32_t duration = 0;
    bool operator==(const PartsMotionSnapshotV1&) const = default;
};

struct PartsManagerSnapshotV1 {
    std::vector<PartsEntrySnapshotV1> entries;
    std::vector<PartsMotionSnapshotV1> motions;
    std::vector<uint8_t> free_slots;
    uint8_t free_count = 0;
    bool operator==(const PartsManagerSnapshotV1&) const = default;
};

struct GaijiEntrySnapshotV1 {
    std::string name;
    uint8_t size = 0;
    GraphBuffSnapshotV1 graph;
    bool operator==(const GaijiEntrySnapshotV1&) const = default;
};

struct Dissolve1SnapshotV1 {
    uint8_t type = 0;
    uint32_t color_id = 0;
    uint32_t dur_ms = 0;
    uint32_t elapsed_ms = 0;
    float alpha = 0.0f;
    PrimSnapshotV1 prim;
    GraphBuffSnapshotV1 mask;
    bool operator==(const Dissolve1SnapshotV1&) const = default;
};

struct Dissolve2SnapshotV1 {
    uint8_t mode = 0;
    uint32_t color_id = 0;
    uint32_t dur_ms = 1;
    uint32_t elapsed_ms = 0;
    float alpha = 0.0f;
    bool fade_back_in = false;
    bool operator==(const Dissolve2SnapshotV1&) const = default;
};

struct MotionManagerSnapshotV1 {
    std::vector<std::array<uint8_t, 4>> colors;  // r, g, b, a per colour id
    PrimManagerSnapshotV1 prim_manager;
    std::vector<GraphBuffSnapshotV1> graph_buffs;
    TextManagerSnapshotV1 text_manager;
    PartsManagerSnapshotV1 parts;
    std::vector<GaijiEntrySnapshotV1> gaiji;
    Dissolve1SnapshotV1 dissolve1;
    Dissolve2SnapshotV1 dissolve2;
    bool operator==(const MotionManagerSnapshotV1&) const = default;
};

// ---- player records

// One music channel (`Index` u8) or sound-effect slot (`Index` u16).
template <typename Index>
struct SoundSlotSnapshot {
    Index index = 0;  // the channel or the slot
    std::optional<std::string> path;
    std::optional<uint32_t> sound_type;
    float volume = 1.0f;
    // (a flag written false and ignored when read)
    bool playing = false;
    bool looping = false;
    float pan = 0.5f;
    bool operator==(const SoundSlotSnapshot&) const = default;
};
using BgmSlotSnapshotV1 = SoundSlotSnapshot<uint8_t>;
using SeSlotSnapshotV1 = SoundSlotSnapshot<uint16_t>;

struct BgmPlayerSnapshotV1 {
    uint16_t version = 1;
    std::vector<BgmSlotSnapshotV1> slots;
    bool operator==(const BgmPlayerSnapshotV1&) const = default;
};

struct SePlayerSnapshotV1 {
    uint16_t version = 1;
    std::vector<SeSlotSnapshotV1> slots;
    bool operator==(const SePlayerSnapshotV1&) const = default;
};

// ---- thread records

struct ContextSnapshotV1 {
    uint32_t id = 0;
    std::vector<script::Variant> stack;
    uint64_t cursor = 0;
    uint64_t cur_stack_pos = 0;
    uint64_t cur_stack_base = 0;
    uint32_t start_addr = 0;
    script::Variant return_value;
    uint32_t state = 0;
    uint64_t wait_ms = 0;
    uint64_t sleep_ms = 0;
    bool should_exit = false;
    bool should_break = false;
};

struct VmSnapshotV1 {
    uint32_t current_thread = 0;
    bool break_flag = false;
    std::vector<ContextSnapshotV1> contexts;
};

// ---- the top record

struct SaveStateSnapshotV1 {
    uint16_t version = kSaveStateVersion;
    MotionManagerSnapshotV1 motion_manager;
    BgmPlayerSnapshotV1 bgm;
    SePlayerSnapshotV1 se;
    std::vector<script::Variant> globals;  // globals 0 .. non_volatile - 1
    VmSnapshotV1 vm;
    resources::HistoryManager history;     // entries and pending; the counter is not saved
    std::optional<int32_t> resume_thread;
};

}  // namespace lumo::subsystem
