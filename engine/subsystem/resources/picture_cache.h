// Decoded pictures shared by the holders that loaded the same file the same way: one picture loaded
// into many graph ids, gaiji names or parts entries is one decode in memory (the holders share it
// until one of them tints or draws into its copy, see utils::SharedValue). The cache only watches the
// decodes (weak references): a picture no holder keeps any more is gone, and the next load decodes
// the file again. Game files do not change while a game runs, so a path and a way of decoding name
// one picture. Runs under the World lock.
#pragma once

#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/texture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace lumo::subsystem::resources {

class PictureCache {
public:
    // A decode of `path` as a graph, mask or gaiji picture that a holder still keeps.
    struct GraphPicture {
        utils::SharedValue<Image> image;
        FileImagePlacement placement;
    };
    std::optional<GraphPicture> find_graph(GraphSourceKind kind, std::string_view path) const;
    // Watches the picture a file load just put into `graph` (its kind and path name it).
    void remember_graph(GraphBuff& graph);

    // A parts sheet decoded from `path` that an entry still keeps: its header fields and shared frames
    // (the entry fields of a parts entry are left at their defaults).
    std::optional<NvsgTexture> find_sheet(std::string_view path) const;
    // Watches the sheet a load just put into `entry` (its path names it).
    void remember_sheet(NvsgTexture& entry);

    // Watched pictures, live or not (tests).
    size_t size() const { return graphs_.size() + sheets_.size(); }

private:
    struct GraphEntry {
        std::weak_ptr<Image> image;
        FileImagePlacement placement;
    };
    struct SheetEntry {
        std::weak_ptr<std::vector<SharedFrames::Frame>> frames;
        NvsgTexture header;  // without frames
    };
    // Drops the entries whose pictures are gone once the maps have doubled since the last sweep.
    void sweep();

    std::map<std::pair<GraphSourceKind, std::string>, GraphEntry, std::less<>> graphs_;
    std::map<std::string, SheetEntry, std::less<>> sheets_;
    size_t swept_size_ = 0;
};

}  // namespace lumo::subsystem::resources
