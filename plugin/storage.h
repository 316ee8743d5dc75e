// The host's save storage: the engine's file system (`HostFs`) over the session's save folder. Reads,
// tests, listings and opens are the native ones (which refuse symbolic links and paths leaving the
// folder); writes are the plug-in's own atomic write, and successful writes and removals are counted
// for the session's reports.
#pragma once

#include "engine/app/nodwell_host.h"

#include <atomic>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ndlumo::storage {

// The session's save counters, shared by the session and its storage; never reset.
struct StorageCounters {
    std::atomic<uint64_t> changes{0};       // every successful write or removal
    std::atomic<uint64_t> saves{0};         // writes of save slot files
    std::atomic<uint64_t> global_saves{0};  // writes of "save/lumo_global.bin"
};

// Whether the name's last segment names a save slot file: "lumo_s…" + ".bin", or "s", at least one
// digit and ".bin" (ASCII letters in any case).
bool is_save_file_name(std::string_view name);

// Removes the stale temporary files of our atomic writes (engine/utils/atomic_file.h: files of our
// names that no writer holds a lock on, left by writers killed mid-write), directly in the save folder
// and in the folders directly inside it (no symbolic link followed). Other files, and the temporary
// files of writers still writing, are kept. Returns how many were removed.
size_t remove_stale_temporary_files(const std::string& save_folder);

class PluginStorage final : public lumo::host_api::HostFs {
public:
    // Clears the save folder's stale temporary files (`remove_stale_temporary_files`).
    PluginStorage(std::string save_folder, std::shared_ptr<StorageCounters> counters);

    const std::string& save_folder() const { return save_folder_; }
    const std::shared_ptr<StorageCounters>& counters() const { return counters_; }

    lumo::host_api::HostResult<std::vector<uint8_t>> read(std::string_view path, uint64_t limit) const override;
    lumo::host_api::HostResult<std::vector<uint8_t>> read_limited(std::string_view path, uint64_t limit) const override;
    // Writes the bytes atomically: missing folders are created (mode 0700); the name must resolve
    // inside the save folder through no symbolic link, and a target that is a symbolic link is refused
    // (`InvalidArgument`); the bytes go to a new locked temporary file beside the target (created
    // exclusively, mode 0600), which is synced and renamed over the target, then the folder is synced
    // (`lumo::utils::write_file_atomic`). A failure removes the temporary file and leaves the old
    // target (`Io`); a writer killed mid-write leaves it to the next write of the same target or the
    // next storage over the folder, which remove it. Counts the write.
    lumo::host_api::HostResult<void> write_atomic(std::string_view path, std::span<const uint8_t> bytes) const override;
    // The same write; a failure keeps the operating system's error: "write save/lumo_s001.bin:
    // Read-only file system (os error 30)".
    lumo::utils::VoidResult write_file(std::string_view path, std::span<const uint8_t> bytes) const override;
    bool is_file(std::string_view path) const override;
    // The native removal; counted when it succeeds.
    lumo::host_api::HostResult<void> remove(std::string_view path) const override;
    lumo::host_api::HostResult<std::vector<std::string>> list_dir(std::string_view path) const override;
    lumo::host_api::HostResult<std::unique_ptr<lumo::host_api::HostFile>> open(std::string_view path) const override;

    // For tests: from now on every write that reaches the file system fails as if the operating system
    // had answered `os_error` (ENOSPC for a full device, EROFS...); 0 ends it.
    void inject_write_error(int os_error);

private:
    lumo::utils::Result<void, lumo::host_api::HostWriteFailure> write(std::string_view path,
                                                                      std::span<const uint8_t> bytes) const;
    void count_write(std::string_view name) const;

    std::string save_folder_;
    lumo::host_api::NativeHostFs native_;
    std::shared_ptr<StorageCounters> counters_;
    std::atomic<int> injected_write_error_{0};
};

}  // namespace ndlumo::storage
