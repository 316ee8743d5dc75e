/*
 * Loads pictures and parts sheets into the scene while keeping the decoded bytes under one budget.
 * A load first asks the shared cache for a decode already held; failing that, it reads the file,
 * checks the header's size and the budget, and only then decodes. The budget check adds up what
 * the holders have now instead of keeping a running counter, so nothing has to be updated when a
 * picture is released. A fresh decode is remembered at the end so that later loads can share it.
 */
#include "engine/subsystem/resources/motion_manager/pictures.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"

#include <string>
#include <unordered_set>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::motion_manager {

PictureHolders picture_holders(const MotionManager& mm) {
    return PictureHolders{mm.graphs, &mm.gaiji, mm.parts.entries, &mm.dissolve_mask};
}

uint64_t held_picture_bytes(const PictureHolders& holders, const void* skip) {
    std::unordered_set<const void*> seen;
    uint64_t total = 0;
    auto add = [&](const void* identity, uint64_t bytes) {
        // The insert succeeds only for an identity not met before, so two graphs sharing one 8 MB
        // decode add 8 MB, not 16.
        if (seen.insert(identity).second) total += bytes;
    };
    auto graph = [&](const GraphBuff& g) {
        // A skipped holder returns before its identity is recorded, so a decode it shares with
        // another holder is still counted through that one.
        if (&g == skip || g.kind == GraphSourceKind::None || g.kind == GraphSourceKind::Buffer) return;
        if (g.image) {
            add(g.image.identity(), g.image->pixels.size());
        } else if (g.evicted) {
            // An evicted graph has no image identity left to compare, so each one counts in full,
            // even when two came from the same file.
            total += picture_bytes(g.width, g.height);
        }
    };
    for (const GraphBuff& g : holders.graphs) graph(g);
    if (holders.gaiji != nullptr)
        for (const auto& [key, g] : *holders.gaiji) graph(g);
    if (holders.dissolve_mask != nullptr) graph(*holders.dissolve_mask);
    for (const NvsgTexture& e : holders.parts) {
        if (&e != skip && e.frames.shared()) add(e.frames.shared().identity(), e.frames.bytes());
    }
    return total;
}

bool picture_fits(const PictureHolders& holders, uint64_t budget, const void* replaced, uint64_t bytes,
                  std::string_view who, std::string_view path, std::string_view log_target) {
    // The holder about to be replaced is left out, so swapping one picture for another of equal
    // size does not count both.
    const uint64_t after = held_picture_bytes(holders, replaced) + bytes;
    if (after <= budget) return true;
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    LOG_WARN(log_target,
             "{} '{}' not loaded: the decoded pictures would take {} MiB, more than the {} MiB they may hold; release "
             "pictures the game no longer shows",
             who, path, (after + kMiB - 1) / kMiB, budget / kMiB);
    return false;
}

Result<bool> load_picture(MotionManager& mm, GraphBuff& target, const void* replaced, GraphSourceKind kind,
                          std::string_view path, const Vfs& vfs, std::string_view who, std::string_view log_target) {
    // A shared decode needs no file read and skips the budget check.
    if (auto held = mm.pictures.find_graph(kind, path)) {
        target.set_file_image(std::move(held->image), held->placement, std::string(path), kind);
        return true;
    }
    auto bytes = TRY(read_image_file(vfs, path));
    const NvsgTexture header = TRY(nvsg_header(bytes, accepted_types(kind)));
    TRY_CTX(check_picture_size(header, max_picture_pixels(kind)), "{} '{}' refused", who, path);
    // The header gives the decoded size, so a refusal comes before the pixels are decoded.
    if (!picture_fits(picture_holders(mm), mm.picture_budget, replaced, decoded_bytes(header), who, path, log_target))
        return false;
    DecodedGraph decoded = TRY(decode_graph_file(bytes, kind));
    // The steps that can fail or refuse are behind us, so target changes only on success.
    target.set_file_image(std::move(decoded.image), decoded.placement, std::string(path), kind);
    mm.pictures.remember_graph(target);
    return true;
}

Result<bool> load_sheet(MotionManager& mm, NvsgTexture& entry, std::string_view path, const Vfs& vfs,
                        std::string_view who, std::string_view log_target) {
    if (auto held = mm.pictures.find_sheet(path)) {
        // The held sheet replaces the whole entry, so the fields that belong to this holder are
        // set on it before the move; otherwise the entry would take over another holder's graph
        // id, pause state and tone.
        held->graph_id = entry.graph_id;
        held->paused = false;
        held->loaded = true;
        held->tone_r = held->tone_g = held->tone_b = 100;
        entry = std::move(*held);
        return true;
    }
    auto bytes = TRY(read_image_file(vfs, path));
    const NvsgTexture header = TRY(nvsg_header(bytes, nvsg_mask(NvsgType::Multi32Bit)));
    TRY(check_picture_size(header, kMaxPartsSheetPixels));  // the caller's warning names the file
    if (!picture_fits(picture_holders(mm), mm.picture_budget, &entry, decoded_bytes(header), who, path, log_target))
        return false;
    TRY(entry.load_parts(path, bytes));
    mm.pictures.remember_sheet(entry);
    return true;
}

}  // namespace lumo::subsystem::resources::motion_manager
