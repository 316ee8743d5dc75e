// The global save data: what a game keeps across its save slots and across runs (the script's
// volatile globals, the flags, the read-text bits and a few settings), in one file of the host's save
// storage, "save/lumo_global.bin": the encoded `GlobalSaveDataV1` followed by the trailer chunk with
// the magic "LUMG".
//
// Loading happens once while the application is built; saving when the host asks, when the engine
// stops and when the application is dropped. A file that is present but cannot be used (unreadable,
// damaged, or of a version this engine does not know) is never replaced by fresh data without a copy:
// the load keeps its bytes aside as "save/lumo_global.bin.unreadable-<n>" and logs it, and when even
// that is impossible the file is protected: saves through that storage fail instead of overwriting it.
#pragma once

#include "engine/host_api/fs.h"
#include "engine/script/variant.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem {

class World;

inline constexpr std::string_view kGlobalSaveFile = "save/lumo_global.bin";
inline constexpr std::string_view kGlobalSaveMagic = "LUMG";
inline constexpr uint16_t kGlobalSaveVersion = 1;
// Largest record accepted in the file (the trailer's maximum).
inline constexpr uint64_t kGlobalSaveMaxRecord = uint64_t{64} << 20;
// Copies of unusable files are numbered 1 .. this.
inline constexpr uint32_t kGlobalSaveMaxKeptCopies = 999;

struct GlobalSaveDataV1 {
    uint16_t version = kGlobalSaveVersion;
    // The script's global counts when the record was made.
    uint16_t non_volatile = 0;
    uint16_t volatile_count = 0;
    // Globals non_volatile .. non_volatile + volatile_count - 1, Nil where absent.
    std::vector<script::Variant> values;
    // The flag bytes: (flag number / 8, the eight flags of that byte).
    std::vector<std::pair<uint8_t, uint8_t>> flags;
    // The read-text bit set (262,144 words when captured from a game).
    std::vector<uint32_t> readed_text;
    uint32_t thumb_width = 96;
    uint32_t thumb_height = 72;
    int32_t cursor_id = 0;
    int32_t window_mode = 0;
    // The script switch of WindowMode 4/5/6.
    bool window_mode_flag = true;
    // True: the engine ends the game itself after a confirmed quit request (ExitMode 1).
    bool exit_mode = true;
    int32_t font_id = -2;
    // The font registry's current font name (what font id -1 looks up).
    std::string custom_font_name;

    // Field-by-field equality (script values compared structurally).
    bool same_as(const GlobalSaveDataV1& other) const;
};

// The record alone, in the binary record encoding. Errors carry "serialize GlobalSaveDataV1" over
// "serialize".
Result<std::vector<uint8_t>> encode_global_savedata_record(const GlobalSaveDataV1& record);
// The whole file: the record and the "LUMG" trailer. A trailer failure carries "GlobalSaveDataV1".
Result<std::vector<uint8_t>> encode_global_savedata(const GlobalSaveDataV1& record);

// Decodes a whole file. Nothing when the file has no "LUMG" trailer, and nothing (after the warning
// "GlobalSaveData: unsupported version: {}") when the record's version is not 1. Errors: trailer
// errors under "GlobalSaveDataV1"; decoding errors (input ending early, a bool byte other than 0 or 1,
// bytes left after the last field, ...) under "deserialize GlobalSaveDataV1" over "deserialize".
Result<std::optional<GlobalSaveDataV1>> decode_global_savedata(std::span<const uint8_t> file);

// What a load found in the storage.
enum class GlobalLoadStatus {
    NoStorage,   // the World has no storage
    Absent,      // no file: a first start
    Loaded,      // a record was read (and, through the World, applied)
    Unusable,    // the file is there but gave no record; its bytes were kept aside
    Protected,   // the file is there but could not be read or kept aside; it must not be replaced
};

struct GlobalLoadResult {
    GlobalLoadStatus status = GlobalLoadStatus::Absent;
    std::optional<GlobalSaveDataV1> record;  // Loaded only
    std::optional<Error> error;              // why the file was unusable or protected, when an error
    std::string kept_as;                     // Unusable: the copy's name
};

// Reads and decodes the global file of `storage`. A present file that gives no record is copied to
// the first free "save/lumo_global.bin.unreadable-<n>" (logged at warn level); when it cannot be read
// or copied the result is Protected (logged at error level).
GlobalLoadResult read_global_savedata(const host_api::HostFs& storage);

// Writes the file atomically: "write save/lumo_global.bin: <error kind>" on failure.
VoidResult write_global_savedata(const host_api::HostFs& storage, const GlobalSaveDataV1& record);

// ---- through the World

// Copies the record out of the World (the globals under the script-globals lock).
GlobalSaveDataV1 capture_global_savedata(const World& world);
// Puts a record into the World: flags replaced; read-text words replaced when the record holds exactly
// 262,144 of them (another non-zero count is ignored with the warning "GlobalSaveDataV1: readed_text
// length mismatch: got={}, expected={} (ignoring)"); volatile globals restored under the
// script-globals lock; thumbnail size, cursor, window mode, window flag, exit mode, font id and font
// name set.
void apply_global_savedata(const GlobalSaveDataV1& record, World& world);

// A volatile global left out of a record (saved as Nil): its position in `values`, its encoded size
// and why.
struct DroppedGlobal {
    size_t index = 0;
    uint64_t size = 0;
    std::string reason;
};
// Makes the record encodable: values the encoding refuses (tables nested past the record depth) and
// then the largest values, until the record fits the file's 64 MiB, become Nil. Returns what was
// dropped (nothing for a record that fits).
std::vector<DroppedGlobal> drop_unsavable_globals(GlobalSaveDataV1& record);

// Loads the file of the World's save storage and applies it: true when a record was applied; false
// without storage, without a file, or when the file gave no record (kept aside). Errors: "read {}:
// {}" (path, error kind) and the decoding errors above. After a load that could not keep an unusable
// file aside, the storage's global file is protected for the rest of the process.
Result<bool> load_global_savedata(World& world);
// Captures and writes the record through the World's save storage (nothing without storage). A
// volatile global that the file cannot hold is saved as Nil and named in an error line ("volatile
// global {} is saved as Nil: {}"); everything else is saved. Fails, writing nothing, while the
// storage's global file is protected.
VoidResult save_global_savedata(World& world);

// Whether saves of the global file through this storage are refused (see `load_global_savedata`).
bool global_savedata_protected(const std::shared_ptr<host_api::HostFs>& storage);

}  // namespace lumo::subsystem
