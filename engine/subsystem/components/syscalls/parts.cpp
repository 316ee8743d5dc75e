/*
 * Carries out script calls on parts entries, the multi-frame sheets that are drawn into graph
 * buffers. A handler first turns its arguments into checked ids, then works on the PartsManager
 * inside the World's MotionManager. Loading, assigning and selecting end by stopping the entry's
 * motion, so a frame scheduled earlier does not replace what the script has just set up. Handlers
 * answer Nil even when the work fails, apart from the motion test, which answers a Bool; the log
 * is where a failure shows.
 */
#include "engine/subsystem/components/syscalls/parts.h"

#include "engine/subsystem/resources/motion_manager/pictures.h"
#include "engine/subsystem/resources/parts_manager.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>
#include <optional>
#include <string>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using resources::GraphBuff;
using resources::kMaxGraphId;
using resources::NvsgTexture;
using resources::PartsManager;

namespace {

constexpr uint32_t kMaxPartsId = 63;
constexpr uint32_t kMaxEntry = 255;
constexpr uint32_t kMaxTone = 200;
constexpr int32_t kNeutralTone = 100;
constexpr int32_t kMaxMotionMs = 300000;

// The parts live in the motion manager beside the graphs they draw into, which is why parts_select
// takes both from there.
PartsManager& parts_of(World& world) { return world.motion_manager.parts; }

// A parts id 0..63 that names an entry.
std::optional<uint32_t> parts_arg(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxPartsId);
    // Callers dereference entry(*id) without a check of their own, so the null test here must
    // stay.
    if (!id || parts_of(world).entry(*id) == nullptr) return std::nullopt;
    return id;
}

// A parts id 1..63 (the motion test and stop leave id 0 out).
std::optional<uint32_t> motion_parts_arg(const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxPartsId);
    if (!id || *id == 0) return std::nullopt;
    return id;
}

// Why drawing `entry_index` of the set drew nothing (the draw itself reports success in these cases);
// nullopt when nothing stood in its way.
std::optional<std::string> nothing_drawn_reason(const PartsManager& parts, std::span<const GraphBuff> graphs,
                                                uint32_t parts_id, uint32_t entry_index) {
    // The checks run from the set to the graph to the frame list, and each one makes the next
    // possible: the graph is indexed only after its id is known to be in range. The first obstacle
    // found is the one reported.
    const NvsgTexture* set = parts.entry(parts_id);
    if (set == nullptr || !set->loaded) return std::string("the parts set is not loaded");
    if (entry_index >= set->entry_count)
        return fmt::format("the set '{}' has {} entries", set->source_name, set->entry_count);
    if (set->graph_id >= graphs.size()) return fmt::format("graph id {} is out of range", set->graph_id);
    const GraphBuff& graph = graphs[set->graph_id];
    if (!graph.loaded) return fmt::format("graph {} is not loaded", set->graph_id);
    // The whole sheet area must lie inside the graph: offset 100 with width 700 needs a graph at
    // least 800 wide. The sums are made in 32 bits, so they don't wrap at 16.
    if (uint32_t{graph.width} < uint32_t{set->offset_x} + set->width ||
        uint32_t{graph.height} < uint32_t{set->offset_y} + set->height)
        return fmt::format("the {}x{} sheet at ({}, {}) does not fit graph {} ({}x{})", set->width, set->height,
                           set->offset_x, set->offset_y, set->graph_id, graph.width, graph.height);
    // The declared entry_count and the frames actually held are tested separately, since an index
    // can pass the first and still have no frame behind it.
    if (entry_index >= set->frames.size())
        return fmt::format("the set '{}' holds only {} frames", set->source_name, set->frames.size());
    return std::nullopt;
}

// ---- loading and binding

Result<Variant> parts_load(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    if (!id) return Variant();
    PartsManager& parts = parts_of(world);
    // Text loads a sheet and Nil empties the entry. Any other value leaves the entry alone, yet
    // the motion is still stopped below.
    if (auto path = arg_text(args, 1)) {
        // The entry stays as it was on failure or past the picture budget; the script sees Nil either way.
        auto loaded = resources::motion_manager::load_sheet(world.motion_manager, *parts.entry(*id), *path, world.vfs,
                                                            fmt::format("PartsLoad: parts {}", *id), kPartsLogTarget);
        if (loaded.is_error())
            LOG_WARN(kPartsLogTarget, "parts_load: parts {} not loaded from '{}': {}", *id, *path,
                     loaded.error().to_string());
    } else if (arg(args, 1).is_nil()) {
        parts.unload_entry(*id);
    }
    parts.stop_motion(*id);
    return Variant();
}

Result<Variant> parts_assign(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    if (!id) return Variant();
    PartsManager& parts = parts_of(world);
    // A graph id that is missing or above kMaxGraphId keeps the old binding; the motion stops
    // either way.
    if (auto graph = arg_index(args, 1, kMaxGraphId)) parts.entry(*id)->graph_id = static_cast<uint16_t>(*graph);
    parts.stop_motion(*id);
    return Variant();
}

Result<Variant> parts_rgb(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    if (!id) return Variant();
    // A tone that is missing, negative or above 200 becomes the neutral 100 rather than being
    // clamped: 201 gives 100, not 200.
    auto tone = [&](size_t i) {
        auto v = arg_index(args, i, kMaxTone);
        return v ? static_cast<int32_t>(*v) : kNeutralTone;
    };
    const int32_t r = tone(1), g = tone(2), b = tone(3);
    PartsManager& parts = parts_of(world);
    // The tone is dropped, not kept for later, so a PartsRGB before the sheet is loaded has no
    // effect on it.
    if (!parts.entry(*id)->loaded) {
        LOG_WARN(kPartsLogTarget, "parts_rgb: parts {} is not loaded; tone ({}, {}, {}) not applied", *id, r, g, b);
        return Variant();
    }
    parts.tone_entry(*id, r, g, b);
    return Variant();
}

// ---- drawing

Result<Variant> parts_select(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    if (!id) return Variant();
    PartsManager& parts = parts_of(world);
    if (auto entry = arg_index(args, 1, kMaxEntry)) {
        auto& graphs = world.motion_manager.graphs;
        const NvsgTexture& set = *parts.entry(*id);
        const uint16_t graph_id = set.graph_id;
        const bool graph_known = graph_id < graphs.size();
        // Must be read before the draw, because select_part can report success without drawing. An
        // unchanged generation afterwards is the sign that nothing was drawn. An unknown graph has
        // no generation to read, so 0 stands in and graph_known decides instead.
        const uint64_t generation_before = graph_known ? graphs[graph_id].generation : 0;
        auto drawn = select_part(parts, graphs, *id, *entry, world.vfs);
        if (drawn.is_error()) {
            LOG_WARN(kPartsLogTarget, "parts_select: parts {} entry {} not drawn into graph {}: {}", *id, *entry,
                     graph_id, drawn.error().to_string());
        } else if (!graph_known || graphs[graph_id].generation == generation_before) {
            // If no reason is found, nothing is logged; the checks in nothing_drawn_reason
            // therefore decide which silent draws can be traced.
            if (auto reason = nothing_drawn_reason(parts, graphs, *id, *entry))
                LOG_WARN(kPartsLogTarget, "parts_select: parts {} entry {} not drawn into graph {}: {}", *id, *entry,
                         graph_id, *reason);
        } else if (const GraphBuff& graph = graphs[graph_id];
                   !graph.image || graph.image->format != resources::PixelFormat::Rgba8) {
            // The graph counts as drawn (its generation advanced) but holds no pixels to copy into.
            LOG_WARN(kPartsLogTarget, "parts_select: parts {} entry {}: graph {} holds no RGBA pixels; nothing copied",
                     *id, *entry, graph_id);
        }
    }
    // Runs even when the entry argument was rejected or the draw failed.
    parts.stop_motion(*id);
    return Variant();
}

// ---- motions

Result<Variant> parts_motion(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    auto entry = arg_index(args, 1, kMaxEntry);
    auto duration = arg_int(args, 2);
    // Everything is checked before the manager is touched, so a bad call leaves a running motion
    // as it was. The duration must be 1 to 300000; 0 is refused rather than drawn at once.
    if (!id || !entry || !duration || *duration < 1 || *duration > kMaxMotionMs) return Variant();
    PartsManager& parts = parts_of(world);
    parts.add_motion(*id, *entry, static_cast<uint32_t>(*duration));
    // The result of add_motion is read back through motion_running: if the entry has no motion
    // now, no slot was free.
    if (!parts.motion_running(*id)) {
        LOG_WARN(kPartsLogTarget, "parts_motion: all {} motion slots are in use; parts {} entry {} not scheduled",
                 parts.motions.size(), *id, *entry);
    }
    return Variant();
}

Result<Variant> parts_motion_test(World& world, const SyscallArgs& args) {
    auto id = motion_parts_arg(args);
    // The id is tested first, so a rejected id, including 0, answers false without asking the
    // manager.
    return Variant::from_bool(id && parts_of(world).motion_running(*id));
}

Result<Variant> parts_motion_stop(World& world, const SyscallArgs& args) {
    if (auto id = motion_parts_arg(args)) parts_of(world).stop_motion(*id);
    return Variant();
}

Result<Variant> parts_motion_pause(World& world, const SyscallArgs& args) {
    auto id = parts_arg(world, args);
    // Only 0 and 1 are accepted; a 2 leaves the pause state unchanged. The flag sits on the entry,
    // and no running motion is needed to set it.
    auto flag = arg_index(args, 1, 1);
    if (id && flag) parts_of(world).entry(*id)->paused = *flag == 1;
    return Variant();
}

constexpr std::array<SyscallEntry, 8> kEntries = {{
    {"PartsAssign", parts_assign},
    {"PartsLoad", parts_load},
    {"PartsMotion", parts_motion},
    {"PartsMotionPause", parts_motion_pause},
    {"PartsMotionStop", parts_motion_stop},
    {"PartsMotionTest", parts_motion_test},
    {"PartsRGB", parts_rgb},
    {"PartsSelect", parts_select},
}};

}  // namespace

std::span<const SyscallEntry> parts_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls
