// The saved game state of a slot, `SaveStateSnapshotV1`, with every record nested in it, the codec that
// frames it as the trailer chunk of a slot file ("LUMS"), and the capture from and apply to the running
// game.
//
// The records are plain data (engine/subsystem/save_records.h), written in the binary record encoding
// (engine/utils/record_codec.h) by their `sync` (engine/subsystem/save_codec.h). Layout of the top
// record (version 2):
//   version u16 | MotionManagerSnapshotV1 | BgmPlayerSnapshotV1 SePlayerSnapshotV1 | globals: sequence of
//   Variant | VmSnapshotV1 | HistoryManager (entries, pending) | resume_thread: optional i32
// The older layout (version 1) stops after the thread record; it loads with an empty history.
//
// A save state is a still picture: running alpha, move, rotation, scale and z motions are saved as if
// finished, file-backed images as their paths; after a load no such motion, camera motion, sprite
// animation or snow runs, while parts motions and the script threads go on where they were.
#pragma once

#include "engine/subsystem/save_records.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo::subsystem {

class World;

namespace resources {
class ThreadManager;
struct TextManager;
}  // namespace resources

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
