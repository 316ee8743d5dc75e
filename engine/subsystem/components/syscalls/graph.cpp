#include "engine/subsystem/components/syscalls/graph.h"

#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::graph";

constexpr uint32_t kMaxGraphId = 4095;
constexpr uint32_t kMaxTone = 200;
constexpr int32_t kNeutralTone = 100;
constexpr int32_t kMinGaijiSize = 12;
constexpr int32_t kMaxGaijiSize = 64;

Result<Variant> graph_load(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxGraphId);
    if (!id) return Variant();
    auto& mm = world.motion_manager;
    if (auto path = arg_text(args, 1)) {
        auto bytes = TRY(resources::read_image_file(world.vfs, *path));
        // The budget is checked from the file's header, before the picture is decoded.
        const auto placement = TRY(resources::graph_file_placement(bytes));
        const uint64_t held = resources::graph_picture_bytes(mm.graphs);
        const uint64_t after = held - resources::graph_picture_bytes(mm.graphs[*id]) +
                               resources::picture_bytes(placement.width, placement.height);
        if (after > mm.graph_picture_budget) {
            LOG_WARN(kTarget,
                     "GraphLoad: graph {} '{}' not loaded: the graph pictures would take {} MiB, more than the {} MiB "
                     "they may hold; release graphs the game no longer shows",
                     *id, *path, (after + (1 << 20) - 1) >> 20, mm.graph_picture_budget >> 20);
            return Variant();
        }
        TRY(resources::load_graph(mm.graphs[*id], *path, bytes));
        mm.prims.mark_graph_users_changed(static_cast<int32_t>(*id));
    } else if (arg(args, 1).is_nil()) {
        mm.release_graph(static_cast<uint16_t>(*id));
    }
    return Variant();
}

Result<Variant> graph_rgb(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxGraphId);
    if (!id) return Variant();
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
    resources::motion_manager::GaijiKey key{std::string(*name), *size};
    auto existing = table.find(key);
    if (existing == table.end() && table.size() >= kGaijiEntryLimit) {
        LOG_WARN(kTarget, "gaiji_load: table full ({} entries), '{}' not loaded", table.size(), *path);
        return Variant();
    }
    resources::GraphBuff glyph;
    TRY(resources::load_gaiji_graph_file(glyph, world.vfs, *path));
    if (existing != table.end()) {
        existing->second = std::move(glyph);
    } else {
        table.emplace(std::move(key), std::move(glyph));
    }
    return Variant();
}

constexpr std::array<SyscallEntry, 4> kEntries = {{
    {"GaijiLoad", gaiji_load},
    {"GraphLoad", graph_load},
    {"GraphLoad2", graph_load},
    {"GraphRGB", graph_rgb},
}};

}  // namespace

std::span<const SyscallEntry> graph_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls
