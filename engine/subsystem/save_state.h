// The saved game state of a slot, `SaveStateSnapshotV1`, with every record nested in it, the codec that
// frames it as the trailer chunk of a slot file ("LUMS"), and the capture from and apply to the running
// game.
//
// The records are plain data and are written in the binary record encoding (engine/utils/record_codec.h)
// field by field in declaration order. Layout of the top record (version 2):
//   version u16 | MotionManagerSnapshotV1 | BgmPlayerSnapshotV1 SePlayerSnapshotV1 | globals: sequence of
//   Variant | VmSnapshotV1 | HistoryManager (entries, pending) | resume_thread: optional i32
// The older layout (version 1) stops after the thread record; it loads with an empty history.
//
// A save state is a still picture: running alpha, move, rotation, scale and z motions are saved as if
// finished, file-backed images as their paths; after a load no such motion, camera motion, sprite
// animation or snow runs, while parts motions and the script threads go on where they were.
#pragma once

#include "engine/script/variant.h"
#include "engine/subsystem/resources/history_manager.h"
#include "engine/utils/error.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::subsystem {

class World;

namespace resources {
class ThreadManager;
struct TextManager;
}  // namespace resources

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

// One text slot (133 bytes encoded with empty texts and sequences).
struct TextSlotSnapshotV1 {
    int16_t reserved_1 = 0;
    int16_t reserved_2 = 0;
    std::vector<char32_t> no_break_chars;
    std::string source_text;
    std::string layout_text;
    int32_t font = 0;
    int32_t ruby_font = 0;
    uint8_t size = 0;
    uint8_t ruby_size = 0;
    uint8_t outline = 0;
    uint8_t outline2 = 0;
    uint8_t shadow = 0;
    std::array<uint8_t, 4> color1{};
    std::array<uint8_t, 4> color2{};
    std::array<uint8_t, 4> color3{};
    uint8_t switch_a = 0;
    uint8_t switch_b = 0;
    uint8_t switch_c = 0;
    int16_t space_x = 0;
    int16_t space_y = 0;
    int16_t format_1 = 0;
    int16_t format_2 = 0;
    int16_t format_3 = 0;
    int16_t format_4 = 0;
    uint8_t skip_mode = 0;
    bool paused = false;
    int16_t pos_x = 0;
    int16_t pos_y = 0;
    int16_t buffer_width = 0;
    int16_t buffer_height = 0;
    int32_t speed = -1;
    bool active = false;
    std::vector<uint8_t> markup;  // written empty, ignored when read
    bool dirty = false;
    int32_t elapsed_ms = 0;
    uint64_t char_total = 0;
    uint64_t char_shown = 0;
    std::vector<WaitPointSnapshotV1> wait_points;
    uint64_t next_wait = 0;
    int32_t wait_ms = 0;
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

// One music channel (`index` written as u8) or sound-effect slot (`index` written as u16).
struct SoundSlotSnapshotV1 {
    uint16_t index = 0;
    std::optional<std::string> path;
    std::optional<uint32_t> sound_type;
    float volume = 1.0f;
    bool flag = false;  // written false, ignored when read
    bool playing = false;
    bool looping = false;
    float pan = 0.5f;
    bool operator==(const SoundSlotSnapshotV1&) const = default;
};

struct BgmPlayerSnapshotV1 {
    uint16_t version = 1;
    std::vector<SoundSlotSnapshotV1> slots;
    bool operator==(const BgmPlayerSnapshotV1&) const = default;
};

struct SePlayerSnapshotV1 {
    uint16_t version = 1;
    std::vector<SoundSlotSnapshotV1> slots;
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

// ---- codec (save_codec.cpp)

// The encoded record alone (what the chunk carries). A record longer than `max_bytes` fails with
// "payload too large: {} bytes (max {})" under "SaveStateSnapshotV1" before it is encoded.
Result<std::vector<uint8_t>> encode_save_state(const SaveStateSnapshotV1& snapshot,
                                               uint64_t max_bytes = UINT64_MAX);
// Appends the record to a slot image as the "LUMS" trailer chunk (at most 64 MiB). Errors: the trailer's
// under "SaveStateSnapshotV1"; an encoder failure under "serialize SaveStateSnapshotV1" over "serialize".
VoidResult serialize_save_state_snapshot(std::vector<uint8_t>& image, const SaveStateSnapshotV1& snapshot);
// The record of a whole slot file; nothing when the file has no "LUMS" chunk. The current layout is
// tried first and the older one after it; a decoded record of an unknown version fails with
// "unsupported SaveStateSnapshotV1 version: {}". Decoding errors carry "deserialize SaveStateSnapshotV1"
// over "deserialize" (the older layout's error when both fail).
Result<std::optional<SaveStateSnapshotV1>> deserialize_save_state_snapshot(std::span<const uint8_t> file);

// ---- capture and apply (save_state.cpp)

// Copies of every thread context, the current thread and the break flag.
VmSnapshotV1 capture_thread_contexts(const resources::ThreadManager& threads);
// The whole state of the World with the given thread record (globals under the script-globals lock).
SaveStateSnapshotV1 capture_save_state(World& world, VmSnapshotV1 vm);

// Checks a decoded record against what this engine can apply (thread contexts, prim links in range
// and acyclic, a colour table of exactly 256 entries, bounded counts); the first violation.
VoidResult validate_save_state(const SaveStateSnapshotV1& snapshot);

// Puts a decoded record into the World and the thread manager, all or nothing: the record is checked
// and every image and parts file it names is read and decoded before anything live changes; on error
// the game is unchanged. A sound that fails to reload is logged and skipped. Sets the save manager's
// thread_next_marker to the record's resume_thread.
VoidResult apply_save_state(const SaveStateSnapshotV1& snapshot, World& world, resources::ThreadManager& threads);

// ---- the text manager and the music and sound-effect players

// The text manager's record: the slot records and a copy of the read-text words.
TextManagerSnapshotV1 capture_text_manager(const resources::TextManager& text);
// Puts the slot records back, each slot re-tokenised and marked for rendering; slots the record lacks
// come back fresh (the read-text words are merged by `apply_save_state`).
void apply_text_manager(const TextManagerSnapshotV1& record, resources::TextManager& text);
// The music and sound-effect players' records.
BgmPlayerSnapshotV1 capture_bgm_player(const World& world);
SePlayerSnapshotV1 capture_se_player(const World& world);
// The players' record versions and counts; the first violation.
VoidResult validate_sound_players(const BgmPlayerSnapshotV1& bgm, const SePlayerSnapshotV1& se);
// Resets both players, then loads what the records name and restarts what was playing, from the start
// of its file; a sound that fails to load or play is logged and skipped. The records were validated.
void apply_sound_players(const BgmPlayerSnapshotV1& bgm, const SePlayerSnapshotV1& se, World& world);

}  // namespace lumo::subsystem
