/*
 * Loads, releases and tints graph buffers and fills the gaiji table, all inside the motion
 * manager. Both loaders go through the same picture loader, which can fail with an error or
 * decline with false. After a graph is loaded or toned, the prims that use it are marked as
 * changed.
 */
#include "engine/subsystem/components/syscalls/graph.h"

#include "engine/subsystem/resources/motion_manager/pictures.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using resources::kMaxGraphId;

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::graph";

// A tone channel runs from 0 to 200, with 100 as the value used when the argument is unusable.
constexpr uint32_t kMaxTone = 200;
constexpr int32_t kNeutralTone = 100;
constexpr int32_t kMinGaijiSize = 12;
constexpr int32_t kMaxGaijiSize = 64;

Result<Variant> graph_load(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxGraphId);
    if (!id) return Variant();
    auto& mm = world.motion_manager;
    if (auto path = arg_text(args, 1)) {
        resources::GraphBuff& graph = mm.graphs[*id];
        // Past the picture budget the graph keeps what it had; the script sees Nil either way.
        const bool loaded = TRY(resources::motion_manager::load_picture(
            mm, graph, &graph, resources::GraphSourceKind::Graph, *path, world.vfs, fmt::format("GraphLoad: graph {}", *id),
            kTarget));
        // Marked only after a successful load, because a declined one leaves the picture, and so
        // its users, as they were.
        if (loaded) mm.prims.mark_graph_users_changed(static_cast<int32_t>(*id));
    } else if (arg(args, 1).is_nil()) {
        // Reached only for Nil. A value that is neither text nor Nil, such as a number, leaves the
        // graph alone.
        mm.release_graph(static_cast<uint16_t>(*id));
    }
    return Variant();
}

Result<Variant> graph_rgb(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxGraphId);
    if (!id) return Variant();
    // Each channel falls back on its own, so arguments (150, 300, Nil) give the tone (150, 100,
    // 100).
    auto tone = [&](size_t i) {
        auto v = arg_index(args, i, kMaxTone);
        return v ? static_cast<int32_t>(*v) : kNeutralTone;
    };
    auto& mm = world.motion_manager;
    int32_t r = tone(1), g = tone(2), b = tone(3);
    if (!mm.graphs[*id].loaded) {
        // Nothing to tint: the script sees the same Nil, the log says why the tone is missing.
        LOG_WARN(kTarget, "graph_rgb: graph {} is not loaded; tone ({}, {}, {}) not applied", *id, r, g, b);
    }
    mm.graph_color_tone(static_cast<uint16_t>(*id), r, g, b, world.vfs);
    mm.prims.mark_graph_users_changed(static_cast<int32_t>(*id));
    return Variant();
}

Result<Variant> gaiji_load(World& world, const SyscallArgs& args) {
    auto name = arg_text(args, 0);
    auto size = arg_int(args, 1);
    auto path = arg_text(args, 2);
    if (!name || name->empty() || !size || *size < kMinGaijiSize || *size > kMaxGaijiSize || !path)
        return Variant();
    if (name->size() > kGaijiNameLimit) {
        LOG_WARN(kTarget, "gaiji_load: name of {} bytes refused (at most {})", name->size(), kGaijiNameLimit);
        return Variant();
    }
    auto& table = world.motion_manager.gaiji;
    // The size is part of the key, so one name can hold separate glyphs for sizes 24 and 32.
    resources::motion_manager::GaijiKey key{std::string(*name), *size};
    auto existing = table.find(key);
    if (existing == table.end() && table.size() >= kGaijiEntryLimit) {
        LOG_WARN(kTarget, "gaiji_load: table full ({} entries), '{}' not loaded", table.size(), *path);
        return Variant();
    }
    // The picture is loaded into a local buffer, so an error or a declined load returns before the
    // table entry is touched. The loader also gets the picture about to be replaced, or null for a
    // new key.
    resources::GraphBuff glyph;
    const resources::GraphBuff* replaced = existing != table.end() ? &existing->second : nullptr;
    const bool loaded = TRY(resources::motion_manager::load_picture(world.motion_manager, glyph, replaced,
                                                                    resources::GraphSourceKind::Gaiji, *path, world.vfs,
                                                                    fmt::format("GaijiLoad: gaiji '{}'", *name), kTarget));
    if (!loaded) return Variant();
    // Reuses the iterator from the search above, so nothing in between may invalidate it.
    if (existing != table.end()) {
        existing->second = std::move(glyph);
    } else {
        table.emplace(std::move(key), std::move(glyph));
    }
    return Variant();
}

// GraphLoad and GraphLoad2 share one handler and behave alike.
constexpr std::array<SyscallEntry, 4> kEntries = {{
    {"GaijiLoad", gaiji_load},
    {"GraphLoad", graph_load},
    {"GraphLoad2", graph_load},
    {"GraphRGB", graph_rgb},
}};

}  // namespace

std::span<const SyscallEntry> graph_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls
