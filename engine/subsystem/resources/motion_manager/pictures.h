// Decoded pictures in the scene under one budget (kPictureBudget, motion_manager.h): the loads of the
// graph, gaiji and parts syscalls go through here. A file already decoded the same way and still held
// is shared rather than decoded again (picture_cache.h), so loading one picture into every graph id
// costs one picture; a load that would take the held pictures past the budget is refused with a
// warning that names the file, and the holder keeps what it had. Runs under the World lock.
#pragma once

#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/motion_manager/motion_manager.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/utils/error.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::subsystem::resources::motion_manager {

// Where pictures are held: a live scene, or the one a save load is building.
struct PictureHolders {
    std::span<const GraphBuff> graphs;
    const GaijiTable* gaiji = nullptr;
    std::span<const NvsgTexture> parts;
    const GraphBuff* dissolve_mask = nullptr;
};
PictureHolders picture_holders(const MotionManager& mm);

// Bytes the held pictures take: every decoded picture of a file (graph, mask, gaiji, parts sheet) once
// however many holders share it, and the texture (width x height x 4) of every file graph whose CPU
// pixels were dropped after upload, since that texture is then what the process holds. Buffers the
// engine makes itself (text slots, movie frames, thumbnails) do not count. The holder at `skip` (a
// graph buffer or parts entry about to be replaced) is left out.
uint64_t held_picture_bytes(const PictureHolders& holders, const void* skip = nullptr);

// Whether a load of `path` adding `bytes` to what `holders` hold (less the holder `replaced`) fits the
// budget; when not, logs the refusal at warn level under `log_target`: "{who} '{path}' not loaded: the
// decoded pictures would take {} MiB, more than the {} MiB they may hold; release pictures the game no
// longer shows".
bool picture_fits(const PictureHolders& holders, uint64_t budget, const void* replaced, uint64_t bytes,
                  std::string_view who, std::string_view path, std::string_view log_target);

// Loads `path` as a picture of `kind` (graph, mask or gaiji) into `target`: a held decode of the same
// file is shared; otherwise the header is read, its size checked against the kind's pixel bound and
// the budget (less the picture of `replaced`, the holder the caller is about to replace, null for
// none), and only then the file decoded. True when loaded, false when the budget refused it (logged as
// picture_fits says); a read or decode error is returned. `target` is unchanged unless loaded.
Result<bool> load_picture(MotionManager& mm, GraphBuff& target, const void* replaced, GraphSourceKind kind,
                          std::string_view path, const Vfs& vfs, std::string_view who, std::string_view log_target);

// The same for a parts sheet loaded into `entry` (NvsgTexture::load_parts), which it replaces; the
// entry's graph id is kept, paused cleared, loaded set, tone 100.
Result<bool> load_sheet(MotionManager& mm, NvsgTexture& entry, std::string_view path, const Vfs& vfs,
                        std::string_view who, std::string_view log_target);

}  // namespace lumo::subsystem::resources::motion_manager
