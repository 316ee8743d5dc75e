// The scene container inside the World: everything that is drawn and everything that moves. It owns
// the prim tree, the 4096 graph buffers, the text manager, the parts, every motion kind (alpha, move,
// rotation, scale, z, the 3-D camera, sprite animations, lip sync, snow) and the two screen dissolves.
// Built once with the World and never rebuilt; syscalls change it, the per-frame scene update advances
// it, the renderer reads it, save states capture and restore it. Other modules reach the members by
// name; the few services below are the ones that need more than one member.
#pragma once

#include "engine/subsystem/resources/color_manager.h"
#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/motion_manager/anim.h"
#include "engine/subsystem/resources/motion_manager/dissolve.h"
#include "engine/subsystem/resources/motion_manager/lip.h"
#include "engine/subsystem/resources/motion_manager/prim_motion.h"
#include "engine/subsystem/resources/motion_manager/snow.h"
#include "engine/subsystem/resources/motion_manager/v3d.h"
#include "engine/subsystem/resources/parts_manager.h"
#include "engine/subsystem/resources/picture_cache.h"
#include "engine/subsystem/resources/prim.h"
#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/resources/text_manager.h"
#include "engine/utils/error.h"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
class Vfs;
}

namespace lumo::subsystem::resources::motion_manager {

// Most bytes the decoded pictures a game keeps may hold at once: graph pictures, masks, gaiji and parts
// sheets, each decode counted once however many holders share it, and the texture of each graph whose
// pixels were dropped after upload (that texture is then what the process holds; the software
// rasteriser keeps it in the process's memory). 896 MiB: a 1920 x 1080 game may hold 113 distinct
// full-screen pictures at once, a 1280 x 720 one 254, while a game that tries to hoard pictures keeps
// the host under 1.5 GB.
inline constexpr uint64_t kPictureBudget = uint64_t{896} << 20;

// Key of the gaiji table: the glyph's name (game bytes) and font size.
struct GaijiKey {
    std::string name;
    int32_t size = 0;
    auto operator<=>(const GaijiKey&) const = default;
};

using GaijiTable = std::map<GaijiKey, GraphBuff>;

class MotionManager {
public:
    // Every member at its construction value (see each member).
    MotionManager();

    // ---- members, in this order

    // Mask image of the current or last mask dissolve (outside the 4096 graphs).
    GraphBuff dissolve_mask;
    AlphaMotionContainer alpha_motions;
    MoveMotionContainer move_motions;
    RotationMotionContainer rotation_motions;
    ScaleMotionContainer scale_motions;
    ZMotionContainer z_motions;
    // Exactly kSnowSystems (2) snow systems, ids 0 and 1, stopped.
    std::vector<SnowSystem> snow;
    // Sprite animations in start order.
    AnimMotions anims;
    // The palette: 256 colours, 1 opaque black, 2 opaque white.
    ColorManager colors;
    PrimManager prims;
    // Graph buffers 0..4095 (4063 the movie, 0xFE0..0xFFF the text slots).
    std::vector<GraphBuff> graphs;
    // Graphs emptied since the renderer last dropped their textures; the renderer empties the list.
    std::vector<uint16_t> released_graphs;
    // Most bytes the decoded pictures of the scene may hold together (pictures.h); loads past it are
    // refused.
    uint64_t picture_budget = kPictureBudget;
    // The decodes that graphs, gaiji and parts entries share (pictures.h loads through it).
    PictureCache pictures;
    TextManager text_manager;
    V3dMotion v3d;
    GaijiTable gaiji;
    // The four lip-sync entries, all free.
    LipMotions lips;
    // Parts images (64 empty entries) and up to 8 parts motions.
    PartsManager parts;
    // The load transition: colour 0, duration 1, off.
    Dissolve2 dissolve2;
    // Stand-alone prim (not in the tree) whose x, y, w, h hold the coloured dissolve's rectangle, and the
    // colour id of the coloured dissolve beside it.
    Prim overlay_prim;
    uint32_t overlay_color_id = 0;
    // The script's screen dissolve: None, duration 0, alpha 0.
    Dissolve dissolve;

    // ---- services

    // Empties graph `id` (pixels, path, hit mask dropped, generation + 1) and queues the id for the
    // renderer. An id of 4096 or more is a caller's mistake: logged, nothing happens.
    void release_graph(uint16_t id);

    // Restores graph `id`'s pixels if they were evicted, then applies the colour tone (100 =
    // unchanged). A failed restore is logged "graph_color_tone: failed to restore pixels for graph
    // {}: {}" and the tone is not applied.
    void graph_color_tone(uint16_t id, int32_t r, int32_t g, int32_t b, const Vfs& vfs);

    // Makes graph `id` a buffer of the given RGBA pixels (taken over), displayed at its pixel size with
    // origin (0, 0). The error is the graph buffer's own; an id of 4096 or more is refused.
    VoidResult load_graph_from_buff(uint16_t id, std::vector<uint8_t> rgba, uint32_t width, uint32_t height);

    // The parts step of the per-frame update: advances the parts motions by delta (negative: as the
    // longest possible step, so every unpaused one finishes) and draws the entries of finished ones;
    // failures are logged and the next one is processed.
    void update_parts_motions(int64_t delta_ms, const Vfs& vfs);

    // Text dump of the motion state for the trace log (lines ending in "\n"); at most `max_entries`
    // lines per motion kind (see debug_dump.h).
    std::string debug_dump(size_t max_entries) const;
};

}  // namespace lumo::subsystem::resources::motion_manager
