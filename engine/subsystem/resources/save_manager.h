// The save slot service held by the World: where slot files live in the host's save storage, a cache
// of the headers of slots 0..999, the header texts of the next save, and what a save in progress has
// produced so far (the captured state, the staged frame, the finished file image) until the frame loop
// writes it. The save syscalls and the save/load list request writes (`request_write`), the VM step
// captures states (`capture_wanted`) and carries out loads, the frame loop completes saves through the
// save writer (save_writer.h).
//
// Slot file "save/lumo_s{:03}.bin" (older names "save/s{:03}.bin" and "save/s{}.bin" are still read):
//   0  u16 year | 2 month | 3 day | 4 weekday (0 = Sunday) | 5 hour | 6 minute
//   7  u16 t, title (t bytes) | u16 s, scene title | u16 e, extra text   (game code page)
//   13 + t + s + e: thumbnail, w x h RGBA pixels (size not stored)
//   optional chunk: the encoded SaveStateSnapshotV1, u32 length, "LUMS"
#pragma once

#include "engine/subsystem/save_state.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"
#include "engine/utils/page_buffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumo::host_api {
class HostFs;
}

namespace lumo::subsystem::resources {

inline constexpr uint32_t kSaveSlotCount = 1000;
// The largest header: the date and three strings of 65,535 bytes.
inline constexpr uint64_t kMaxSaveHeaderBytes = 7 + 3 * (2 + 65535);
inline constexpr uint64_t kSaveHeaderProbeBytes = 1024;
// A slot file is never read past this (a 64 MiB chunk, the largest header and thumbnail).
inline constexpr uint64_t kMaxSlotFileBytes = (uint64_t{64} << 20) + kMaxSaveHeaderBytes + 200 * 150 * 4 + 8;
// A failed slot write is tried this many times in all (with the same image) before it is given up;
// a save is given up as well after this many frames whose VM slice ran without capturing its state.
inline constexpr uint32_t kSaveWriteAttempts = 3;

struct SaveDate {
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t weekday = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    bool operator==(const SaveDate&) const = default;
};

// One parsed slot header.
struct SaveSlotMeta {
    std::string title;
    std::string scene_title;
    std::string extra_text;
    SaveDate date;
    bool operator==(const SaveSlotMeta&) const = default;
};

// A captured frame and state not yet turned into a slot file image. A save can stay staged for long
// (until the script names a slot), so the frame is scaled to the thumbnail at once whenever the
// thumbnail is the smaller of the two: then `thumbnail` holds it and `frame_rgba` is empty.
struct StagedSave {
    std::vector<uint8_t> header;
    SaveStateSnapshotV1 snapshot;
    uint32_t frame_width = 1;
    uint32_t frame_height = 1;
    utils::PageBytes frame_rgba;
    uint32_t thumb_width = 0;
    uint32_t thumb_height = 0;
    std::optional<std::vector<uint8_t>> thumbnail;
};

// ---- the slot file format

// The file name a slot is written under.
std::string slot_file_name(uint32_t slot);
// The seven date bytes and the three strings, each encoded in the code page and cut to 65,535 bytes.
std::vector<uint8_t> build_save_header(const std::optional<SaveDate>& date, std::string_view title,
                                       std::string_view scene_title, std::string_view extra_text, utils::Nls code_page);
// "invalid save data: too short" when the header is cut short.
Result<SaveSlotMeta> parse_save_header(std::span<const uint8_t> bytes, utils::Nls code_page);
// The width x height x 4 bytes after the header ("invalid save data: too short", "cursor overflow").
Result<std::vector<uint8_t>> extract_save_thumbnail(std::span<const uint8_t> bytes, uint32_t width, uint32_t height);
// Box-filtered thumbnail (sides taken as at least 1); a frame buffer that is not exactly w x h x 4 bytes
// gives a transparent one.
std::vector<uint8_t> scale_thumbnail(uint32_t frame_width, uint32_t frame_height, std::span<const uint8_t> rgba,
                                     uint32_t thumb_width, uint32_t thumb_height);
// The local date and time now (year clamped to 0..65535).
SaveDate save_timestamp_now();

// ---- the save protocol, as a frame runs it
//
// A save in progress is in one of these states, which the save manager answers from what it holds
// (`SaveManager::state`); the save writer (engine/subsystem/resources/save_writer.h) is the one place
// that moves it on, once per frame:
//   Idle               nothing for this frame: no request, or a capture staged before any slot was
//                      named, which waits for a SaveWrite or quick save to name one
//   Writing            a staged save or a kept image (after a load, or a failed write) and a slot
//                      to write it to: before the frame draws, the staged save is encoded (a state that
//                      cannot be encoded ends the save) and the image written; a failed write keeps the
//                      image and is tried again in later frames, kSaveWriteAttempts times in all, after
//                      which the request ends (the image stays)
//   WaitingForCapture  the frame would take the save's picture but the VM has not captured the state
//                      to go with it: the frame waits; after kSaveWriteAttempts frames in which the VM
//                      ran (an engine dialog halts it) the save is given up
//   Staging            a capture was asked for and nothing is held: after the frame draws, its picture
//                      is staged with the VM's state, then written like Writing when a slot is named
//   WritingPicture     a write into a slot was asked for and nothing is held: after the frame draws,
//                      its picture and the VM's state are written into the slot at once
// A write that went through ends the request: no write is requested and no slot is targeted (Idle).
enum class SaveState : uint8_t { Idle, Writing, WaitingForCapture, Staging, WritingPicture };

class SaveManager {
public:
    SaveManager();

    // ---- request fields (the syscalls, the VM step and the frame render hand saves and loads over)

    std::string title;
    std::string scene_title;
    std::string extra_text;
    // The script thread that last called SaveCreate kind 3; copied into every later capture.
    std::optional<int32_t> save_resume_thread;
    // Set from a loaded snapshot; consumed by the ThreadNext of the thread it names.
    std::optional<int32_t> thread_next_marker;
    // State captured by the VM step for the save in progress.
    std::unique_ptr<SaveStateSnapshotV1> prepared_snapshot;
    // A complete slot file image ready to be written.
    std::optional<std::vector<uint8_t>> pending_image;
    std::unique_ptr<StagedSave> staged_save;
    std::shared_ptr<host_api::HostFs> storage;
    uint32_t thumb_width = 96;
    uint32_t thumb_height = 72;
    int32_t target_slot = -1;  // -1 = none
    int32_t load_slot = -1;    // -1 = none
    std::optional<SaveDate> save_date;
    bool write_requested = false;
    bool write_done = false;
    bool load_requested = false;
    bool capture_requested = false;
    bool image_from_load = false;
    // Failed attempts to write the pending image so far.
    uint32_t failed_writes = 0;
    // Frames the save in progress has waited for the VM's capture so far.
    uint32_t capture_waits = 0;

    // ---- paths and headers

    // The first of the three names that is a file; none without storage or for slot > 999.
    std::optional<std::string> resolve_slot_path(uint32_t slot) const;
    // Cached header, present flag, negative cache, then storage (a miss is remembered).
    bool slot_exists(uint32_t slot) const;
    // Reads and caches the slot's header (1,024 bytes first, the largest header when that was cut).
    VoidResult load_slot_meta(uint32_t slot, utils::Nls code_page);
    // Rebuilds the header cache from the "save" folder; never fails (unreadable headers are logged).
    void refresh_all_savedata(utils::Nls code_page);
    const SaveSlotMeta* slot_meta(uint32_t slot) const;
    std::string slot_title(uint32_t slot) const;
    std::string slot_scene_title(uint32_t slot) const;
    std::string slot_extra_text(uint32_t slot) const;
    // Forgets that the slots were found missing (after the storage changed).
    void clear_missing_slots();

    // ---- slot files

    Result<std::vector<uint8_t>> read_slot_file(uint32_t slot) const;
    Result<std::vector<uint8_t>> read_thumbnail(uint32_t slot, uint32_t width, uint32_t height) const;
    // Copies the slot file and its cached header. "save slot out of range" above 999; "save slot {}
    // does not exist" when the source has no file.
    VoidResult copy_slot(uint32_t from, uint32_t to);
    // Drops the cached header and removes every file of the slot, under each of its names.
    void delete_slot(uint32_t slot);
    // Writes the image atomically to `target_slot` and caches its header.
    VoidResult write_slot_file(std::span<const uint8_t> image, utils::Nls code_page);

    // ---- the request (the save syscalls, the save/load list, the VM step and the frame loop)

    // Asks for the save in progress to be written into `slot`; a later request names another slot.
    void request_write(uint32_t slot) {
        write_requested = true;
        write_done = false;
        target_slot = static_cast<int32_t>(slot);
    }
    // The state of the save in progress (see SaveState); the state a picture goes with is the VM's
    // capture, `prepared_snapshot`.
    SaveState state() const;
    // Whether the VM step should capture the game state now: a capture or a write into a slot is asked
    // for and nothing is held for the save yet.
    bool capture_wanted() const {
        if (pending_image || staged_save || prepared_snapshot) return false;
        return capture_requested || write_wanted();
    }

    // ---- building a save

    std::vector<uint8_t> build_save_header(utils::Nls code_page) const;
    // The slot file image: `header`, the thumbnail, then the state chunk. An error when the state cannot
    // be encoded (its chunk would pass 64 MiB).
    static Result<std::vector<uint8_t>> build_slot_image(std::vector<uint8_t> header, std::span<const uint8_t> thumbnail,
                                                         const SaveStateSnapshotV1& snapshot);
    // Keeps the frame and the state for a later write; clears the capture request.
    void stage_pending_save(utils::Nls code_page, uint32_t thumb_width, uint32_t thumb_height, uint32_t frame_width,
                            uint32_t frame_height, utils::PageBytes frame_rgba, SaveStateSnapshotV1 snapshot);
    // Writes the staged save or the kept image into `target_slot` when a write is requested. True when
    // a file was written. A failed write keeps the image for the next attempt; after kSaveWriteAttempts
    // failures the request is dropped and the error returned with "giving up". A state that cannot be
    // encoded (its chunk would pass 64 MiB) can never be written: the save is given up at once, and
    // the request and everything held for it are dropped.
    Result<bool> complete_pending_save(utils::Nls code_page);
    // Header, thumbnail and state chunk written into `target_slot`. The image is kept for retries, and
    // a state that cannot be encoded ends the save, like `complete_pending_save`.
    VoidResult finalize_save_write(utils::Nls code_page, uint32_t thumb_width, uint32_t thumb_height,
                                   std::span<const uint8_t> thumbnail, const SaveStateSnapshotV1& snapshot);
    // A frame that would complete the save found no state captured by the VM. The first wait is logged
    // at debug level; a frame whose VM slice did not run (`vm_ran` false: an engine dialog halts the VM)
    // does not count. After kSaveWriteAttempts counted frames the save is given up: the request and the
    // capture request are dropped and the error returned with "giving up".
    VoidResult wait_for_capture(bool vm_ran);
    // Asks for a fresh capture and drops everything a previous save held.
    void reset_pending_save();

    // ---- loading

    VoidResult apply_loaded_header(uint32_t slot, utils::Nls code_page, std::span<const uint8_t> file);
    // After a successful load: the loaded file becomes the pending image, written again by the next
    // write request with a fresh date.
    void adopt_loaded_save(std::vector<uint8_t> file);
    // A write of a slot is requested and not done yet.
    bool write_wanted() const {
        return write_requested && !write_done && target_slot >= 0 &&
               target_slot < static_cast<int32_t>(kSaveSlotCount);
    }
    // A write went through or was given up: no write is requested and no slot is targeted any more.
    void end_write_request() {
        write_requested = false;
        write_done = false;
        target_slot = -1;
    }

private:
    VoidResult write_pending(utils::Nls code_page);
    // Ends the save in progress: no write is requested any more, nothing is kept for it and the VM is
    // not asked to capture for it. Returns `cause` under "save slot {}: giving up: {why}".
    Error abandon_save(Error cause, std::string_view why);

    std::vector<std::optional<SaveSlotMeta>> slot_meta_;
    std::vector<uint8_t> slot_present_;
    mutable std::array<std::atomic<uint32_t>, 32> missing_slots_{};
};

}  // namespace lumo::subsystem::resources
