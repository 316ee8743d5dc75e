/*
 * Remembers which pictures are already decoded and hands them out again. The remember calls store
 * a weak reference plus the plain data needed to rebuild a result, and the find calls lock that
 * reference and return nothing once it has expired. Each remember call ends in a sweep, so dead
 * entries stay in the maps until enough have gathered.
 */
#include "engine/subsystem/resources/picture_cache.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

std::optional<PictureCache::GraphPicture> PictureCache::find_graph(GraphSourceKind kind, std::string_view path) const {
    auto it = graphs_.find(std::make_pair(kind, std::string(path)));
    if (it == graphs_.end()) return std::nullopt;
    auto image = it->second.image.lock();
    if (!image) return std::nullopt;
    return GraphPicture{utils::SharedValue<Image>::adopt_watched(std::move(image)), it->second.placement};
}

void PictureCache::remember_graph(GraphBuff& graph) {
    if (!graph.image || graph.path.empty()) return;
    FileImagePlacement placement{graph.width, graph.height, graph.offset_x, graph.offset_y, graph.aux_b, graph.aux_c};
    graphs_.insert_or_assign(std::make_pair(graph.kind, graph.path), GraphEntry{graph.image.watch(), placement});
    sweep();
}

std::optional<NvsgTexture> PictureCache::find_sheet(std::string_view path) const {
    auto it = sheets_.find(path);
    if (it == sheets_.end()) return std::nullopt;
    auto frames = it->second.frames.lock();
    if (!frames) return std::nullopt;
    NvsgTexture sheet = it->second.header;
    sheet.frames.shared() = utils::SharedValue<std::vector<SharedFrames::Frame>>::adopt_watched(std::move(frames));
    return sheet;
}

void PictureCache::remember_sheet(NvsgTexture& entry) {
    if (!entry.frames.shared() || entry.path.empty()) return;
    // The header fields only: the frames are watched, the fields of the entry's use are its own.
    NvsgTexture header = entry;
    // Frames kept in this copy would keep the decode alive from inside the cache.
    header.frames.clear();
    header.graph_id = 0;
    header.paused = header.loaded = false;
    header.tone_r = header.tone_g = header.tone_b = 0;
    sheets_.insert_or_assign(entry.path, SheetEntry{entry.frames.shared().watch(), std::move(header)});
    sweep();
}

void PictureCache::sweep() {
    // With 100 entries left by the last sweep, the next runs at 264; the first runs at 64. An
    // entry count that keeps growing therefore makes sweeps rarer.
    if (size() < 2 * swept_size_ + 64) return;
    std::erase_if(graphs_, [](const auto& e) { return e.second.image.expired(); });
    std::erase_if(sheets_, [](const auto& e) { return e.second.frames.expired(); });
    swept_size_ = size();
}

}  // namespace lumo::subsystem::resources
