// Files replaced atomically: the bytes go to a temporary file beside the target, which is renamed
// over it, so a reader (or a process started after a crash) sees the old file or the new one, never a
// torn one.
//
// A temporary file is named ".{target}.{pid}-{sequence}.lumo-tmp" and its writer holds an exclusive
// lock (flock) on it from its creation until it is renamed. A temporary file of ours that nobody holds
// a lock on was left by a writer that died (killed mid-write): it is stale and may be removed. The rule
// does not depend on process ids, which a later process may be given again; the id in the name only
// keeps names of different processes apart. Names left by older writers (".{target}.lumo-tmp",
// ".{target}.{pid}-{sequence}.ndlumo-tmp") count as ours too.
#pragma once

#include "engine/utils/error.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <system_error>

namespace lumo::utils {

enum class Durability : uint8_t {
    // The file's bytes and then the folder (the rename) are flushed to the device before the write
    // succeeds: the new file survives a power loss.
    Synced,
    // Nothing is flushed: a crash of the machine may lose the new file (never tear it).
    Unsynced,
};

// Writes every byte to the descriptor (retrying interrupted calls; a write that takes nothing fails).
Result<void, std::error_code> write_all(int fd, std::span<const uint8_t> bytes);

// Replaces (or creates) the file `name` of the open folder `dir` with `bytes`: first removes the
// target's stale temporary files, then writes a new temporary file (created exclusively with `mode`
// less the umask, never through a symbolic link) under its lock, and renames it over the target. On
// failure the temporary file is removed and the target is left as it was. `name` is one path
// component; the caller has checked it and the folder.
Result<void, std::error_code> write_file_atomic(int dir, std::string_view name, std::span<const uint8_t> bytes,
                                                Durability durability, mode_t mode = 0666);

// Writes the contents of a new file into its open descriptor; fails with the error to report.
using FileFiller = std::function<Result<void, std::error_code>(int fd)>;

// The same with the contents written by `fill` (a copy streamed from elsewhere).
Result<void, std::error_code> write_file_atomic_with(int dir, std::string_view name, const FileFiller& fill,
                                                     Durability durability, mode_t mode = 0666);

// Whether the name is one of our temporary file names (any target).
bool is_temporary_file_name(std::string_view name);

// Removes the stale temporary files directly in the open folder `dir` (of the target `name` only, or
// of every target when `name` is empty): regular files of our names that no writer holds. Files whose
// lock cannot be tested (a file system without locks) are kept. Returns how many were removed.
size_t remove_stale_temporary_files(int dir, std::string_view name = {});

}  // namespace lumo::utils
