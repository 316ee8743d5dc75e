/*
 * Carries out the scene services that touch the graph buffers, the queue of released ids and the
 * parts. Graph ids are checked against the buffer count before they are used as an index, so a bad
 * id leaves the scene as it was. Two of the services log such an id, while the loading one hands
 * an error back to its caller.
 */
#include "engine/subsystem/resources/motion_manager/motion_manager.h"

#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/logger.h"

#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::motion_manager {

namespace {
constexpr std::string_view kTarget = "lumo::subsystem::resources::motion_manager";
}

MotionManager::MotionManager() : snow(kSnowSystems), graphs(kGraphCount) {}

void MotionManager::release_graph(uint16_t id) {
    if (id >= graphs.size()) {
        LOG_ERROR(kTarget, "release_graph: graph id {} out of range", id);
        return;
    }
    graphs[id].reset();
    // Ids are queued without a check for duplicates, so a graph released twice before the renderer
    // empties the list appears in it twice.
    released_graphs.push_back(id);
}

void MotionManager::graph_color_tone(uint16_t id, int32_t r, int32_t g, int32_t b, const Vfs& vfs) {
    if (id >= graphs.size()) {
        LOG_ERROR(kTarget, "graph_color_tone: graph id {} out of range", id);
        return;
    }
    GraphBuff& graph = graphs[id];
    VoidResult restored = graph.restore_pixels(vfs);
    if (restored.is_error()) {
        LOG_ERROR(kTarget, "graph_color_tone: failed to restore pixels for graph {}: {}", id,
                  restored.error().to_string());
        return;
    }
    // The tone is applied to the graph's pixels, which is why they have to be restored first.
    graph.set_color_tone(r, g, b);
}

VoidResult MotionManager::load_graph_from_buff(uint16_t id, std::vector<uint8_t> rgba, uint32_t width,
                                               uint32_t height) {
    if (id >= graphs.size()) return Error::format("graph id {} out of range", id);
    // The size is passed twice, as pixel size and as display size.
    return graphs[id].load_from_buff(std::move(rgba), width, height, width, height, 0.0f, 0, 0);
}

void MotionManager::update_parts_motions(int64_t delta_ms, const Vfs& vfs) {
    resources::update_parts_motions(parts, graphs, delta_ms, vfs);
}

}  // namespace lumo::subsystem::resources::motion_manager
