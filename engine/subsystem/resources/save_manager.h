// The save slot service held by the World. For now only its request fields and staged data, which the
// save syscalls, the thread syscalls and the VM step use to hand saves and loads to each other; the
// slot files, the header cache and the save/load operations come with the save work.
#pragma once

#include "engine/subsystem/save_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::host_api {
class HostFs;
}

namespace lumo::subsystem::resources {

// A captured frame and state not yet turned into a slot file image.
struct StagedSave {
    std::vector<uint8_t> header;
    SaveStateSnapshotV1 snapshot;
    uint32_t frame_width = 1;
    uint32_t frame_height = 1;
    std::vector<uint8_t> frame_rgba;
    uint32_t thumb_width = 0;
    uint32_t thumb_height = 0;
};

struct SaveManager {
    // Header texts of the next save.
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
    bool write_requested = false;
    bool write_done = false;
    bool load_requested = false;
    bool capture_requested = false;
    bool image_from_load = false;
};

}  // namespace lumo::subsystem::resources
