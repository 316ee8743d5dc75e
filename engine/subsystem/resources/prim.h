// The prim tree: 4096 display primitives in one fixed table, prim 0 the root group, plus the walks
// over it (the draw-order walk, the point hit test), the per-prim transform and the marking of the
// prims that show a graph buffer.
//
// Links are 16-bit prim ids, -1 for none. The tree is not trusted to be well formed (a save state
// restores every cell whole, and the link operations can be driven into odd shapes by scripts): every
// walk over links is bounded at kPrimLinkLimit steps and range-checks every id it follows, so a cycle
// or a bad id ends the walk (no hit, subtree skipped) instead of hanging or reading out of range.
//
// Everything here runs under the World lock. Each cell also carries an access flag (shared readers or
// one writer) as a second line of defence: a conflicting access is logged at error level
// ("already mutably borrowed" / "already immutably borrowed") and goes on without taking the flag.
#pragma once

#include "engine/utils/mat4.h"
#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/scene_limits.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources {

inline constexpr int16_t kPrimRoot = 0;
inline constexpr int16_t kNoPrim = -1;
// Upper bound of every walk along prim links (parents, siblings, sprt chains, depth).
inline constexpr uint32_t kPrimLinkLimit = 4096;

// `attr` bits.
inline constexpr uint32_t kPrimAttrSourceWindow = 0x01;  // sprite shows w x h texels from (u, v)
inline constexpr uint32_t kPrimAttrOwnOrigin = 0x02;     // use `op` instead of the graph's origin
inline constexpr uint32_t kPrimAttrDepth = 0x04;         // placed through the 3-D camera with `z`
inline constexpr uint32_t kPrimAttrChanged = 0x40;       // changed since the last frame

// Prim types (stored as one byte; 3 and 6 are unused, and a restored prim may hold any byte).
enum PrimType : uint8_t {
    PrimTypeNone = 0,
    PrimTypeGroup = 1,
    PrimTypeTile = 2,
    PrimTypeSprt = 4,
    PrimTypeText = 5,
    PrimTypeSnow = 7,
};

// Display name used in dumps: "PrimTypeGroup" etc.; empty for unused values.
std::string_view prim_type_name(PrimType type);

// Two 16-bit values (origin point, scale factors).
struct PrimPair {
    int16_t x = 0;
    int16_t y = 0;
    bool operator==(const PrimPair&) const = default;
};

// One display primitive (56 bytes). A default-constructed Prim is a fresh cell.
struct Prim {
    uint32_t attr = 0;          // kPrimAttr* bits
    int16_t parent = kNoPrim;   // -1 = not linked
    int16_t sprt = kNoPrim;     // prim drawn and hit-tested in this one's place; -1 = itself
    int16_t prev = kNoPrim;     // previous sibling; -1 = first child
    int16_t next = kNoPrim;     // next sibling; -1 = last child
    int16_t z = 0;              // depth
    int16_t x = 0;              // position relative to the parent
    int16_t y = 0;
    int16_t w = 0;              // tile rectangle / sprite source window
    int16_t h = 0;
    int16_t u = 0;              // top-left of the source window in the graph
    int16_t v = 0;
    PrimPair op;                // origin point (pivot), used with kPrimAttrOwnOrigin
    int16_t angle = 0;          // tenths of a degree
    PrimPair factor{1000, 1000};  // per mille scale per axis
    int16_t first_child = kNoPrim;
    int16_t last_child = kNoPrim;
    int16_t graph_id = 0;       // sprite: graph buffer (-1, -2 renderer specials); snow: system 0/1
    int16_t tile = 0;           // tile: colour id -1..255
    int16_t text_index = 0;     // text prim: slot 0..31 (graph 0xFE0 + slot)
    uint8_t alpha = 0;
    PrimType type = PrimTypeNone;
    bool draw = false;          // a prim that does not draw hides its subtree
    bool blend = false;
    bool paused = false;        // motions of this prim and its subtree do not advance

    bool operator==(const Prim&) const = default;
};

// Whether id names a cell (0..4095).
constexpr bool prim_id_valid(int32_t id) { return id >= 0 && id < static_cast<int32_t>(kPrimCount); }

// One table cell: the prim and its access flag (0 free, n > 0 shared users, top bit one writer).
// Copying a cell copies the prim; the copy's flag is free.
struct PrimCell {
    static constexpr uint64_t kWriter = uint64_t{1} << 63;

    mutable std::atomic<uint64_t> access{0};
    Prim prim;

    PrimCell() = default;
    PrimCell(const PrimCell& other) : prim(other.prim) {}
    PrimCell& operator=(const PrimCell& other) {
        prim = other.prim;
        return *this;
    }
};

// Shared access to one prim; released when destroyed.
class PrimRef {
public:
    PrimRef(const Prim& prim, std::atomic<uint64_t>* flag) : prim_(&prim), flag_(flag) {}
    PrimRef(PrimRef&& other) noexcept : prim_(other.prim_), flag_(other.flag_) { other.flag_ = nullptr; }
    PrimRef(const PrimRef&) = delete;
    PrimRef& operator=(const PrimRef&) = delete;
    PrimRef& operator=(PrimRef&&) = delete;
    ~PrimRef();
    const Prim& operator*() const { return *prim_; }
    const Prim* operator->() const { return prim_; }

private:
    const Prim* prim_;
    std::atomic<uint64_t>* flag_;  // null when the access was not taken
};

// Exclusive access to one prim; released when destroyed.
class PrimMut {
public:
    PrimMut(Prim& prim, std::atomic<uint64_t>* flag) : prim_(&prim), flag_(flag) {}
    PrimMut(PrimMut&& other) noexcept : prim_(other.prim_), flag_(other.flag_) { other.flag_ = nullptr; }
    PrimMut(const PrimMut&) = delete;
    PrimMut& operator=(const PrimMut&) = delete;
    PrimMut& operator=(PrimMut&&) = delete;
    ~PrimMut();
    Prim& operator*() const { return *prim_; }
    Prim* operator->() const { return prim_; }

private:
    Prim* prim_;
    std::atomic<uint64_t>* flag_;
};

class PrimManager {
public:
    // 4096 fresh cells; prim 0 made a group (drawn, changed) with alpha 255; custom_root 0.
    PrimManager();
    PrimManager(const PrimManager&) = default;
    PrimManager& operator=(const PrimManager&) = default;

    // Second root from which the scene is also drawn and hit-tested (PrimExitGroup).
    int16_t custom_root = kPrimRoot;

    // ---- access. Ids outside 0..4095 are a caller's mistake: they are logged at error level and
    // reach a scratch prim that is reset on every such access (writes to it are lost).
    PrimRef borrow(int16_t id) const;
    PrimMut borrow_mut(int16_t id);
    // Direct access without the access flag, for code that holds the World lock and needs many fields.
    const Prim& get(int16_t id) const;
    Prim& get_mut(int16_t id);

    // Every cell in id order (save states copy them whole).
    std::span<const PrimCell> cells() const { return cells_; }
    // Puts 4096 saved prims back (the access flags stay free). Anything but 4096 prims is refused.
    bool restore_prims(std::span<const Prim> prims);

    // ---- tree operations (ids outside 0..4095 do nothing)

    // Removes the prim from its parent's child list and marks it changed; a prim without parent only
    // gets prev/next -1 (attr unchanged). Its children stay attached to it.
    void unlink(int16_t id);
    // Changes the type: the same type only marks changed and clears sprt; leaving the group type
    // unlinks every child; the prim becomes drawn; becoming a group empties the child list and
    // resets x and y; always marks changed and clears sprt.
    void set_type(int16_t id, PrimType type);
    // Makes the parent a group and appends the child as its last child (repairing a child list whose
    // last_child is missing). A parent inside the child's own subtree (the child itself included) is
    // refused with a debug log and nothing changes.
    void add_child(int16_t parent, int16_t child);
    // Moves the prim right behind the anchor in the anchor's parent; with an anchor that has no
    // parent the prim just ends up unlinked.
    void insert_after(int16_t anchor, int16_t id);

    // Marks changed every prim 1..4095 that shows the graph: sprites with that graph_id and text
    // prims whose slot (0..31) renders into it (0xFE0 | slot).
    void mark_graph_users_changed(int32_t graph);

    // Children of a prim in list order (at most 4096, stopping at an id outside 0..4095).
    std::vector<int16_t> children(int16_t id) const;
    // Whether `id` lies in the subtree of `ancestor` (id == ancestor included), following parent
    // links at most kPrimLinkLimit steps.
    bool in_subtree(int16_t ancestor, int16_t id) const;
    // Whether the prim or one of its ancestors has `paused` set (the motions' pause check), following
    // parent links at most kPrimLinkLimit steps and stopping at an id outside 0..4095.
    bool chain_paused(int16_t id) const;

private:
    PrimCell& cell(int16_t id);
    const PrimCell& cell(int16_t id) const;

    std::vector<PrimCell> cells_;
    mutable PrimCell scratch_;
};

// ---- walks ---------------------------------------------------------------------------------------

// One prim met by the draw-order walk.
struct PrimVisit {
    int16_t id = 0;       // the walked prim (its x, y and alpha apply)
    int16_t draw_id = 0;  // the prim drawn in its place after following sprt
    int32_t acc_x = 0;    // sum of the walked ancestors' x, y (the parent offset)
    int32_t acc_y = 0;
    uint32_t depth = 0;   // 0 for the start prim
};

enum class WalkAction : uint8_t { Continue, SkipChildren };

// Walks the tree from `root` in draw order (the prim, then its draw prim's children in list order,
// depth first), as the renderer and the text-layout export do:
// - a prim deeper than 4096, outside 0..4095 or already met in this walk is not visited again;
// - a prim that does not draw is skipped with its subtree;
// - sprt links are followed to the draw prim; more than 4096 links, a link outside 0..4095 or a
//   linked prim that does not draw skips the prim and its subtree;
// - children are those of the draw prim, walked with acc + (the walked prim's x, y).
// Iterative: no recursion however deep the tree.
void walk_prims(const PrimManager& prims, int16_t root, const std::function<WalkAction(const PrimVisit&)>& visit);

// The prim drawn in place of `id`: follows sprt until a prim whose sprt is negative. Returns -1 when
// more than 4096 links are needed or a link leaves 0..4095.
int16_t resolve_sprt(const PrimManager& prims, int16_t id);

// Point hit test in script coordinates (PrimHit and the host's hit queries). `graphs` are the graph
// buffers by id. A prim that does not draw is hit only with `force`; every ancestor must draw and the
// chain must reach prim 0 or custom_root; nothing is hit with the cursor outside the game area.
// Groups test their children in list order (first hit wins), tiles their rectangle (never with alpha
// 0), sprites the texel's alpha (CPU pixels) or hit mask (evicted pixels); right and bottom edges are
// outside. Cycles, over-long chains and ids out of range answer no hit.
bool hit_test(const PrimManager& prims, std::span<const GraphBuff> graphs, int16_t prim, bool force, bool cursor_in,
              int32_t cx, int32_t cy);

// The transform from a prim's local quad to screen space (column vectors (x, y, 0, 1)); θ = angle ·
// (-2π) / 3600.
// Flat (no kPrimAttrDepth): T(parent + pos + origin) · S(factor / 1000) · R(θ) · T(local - origin).
// Depth mode: dz = z - cam_z (1 when |dz| < 0.001), f = factor (1 when |f| < 1e-6):
// T(screen / 2) · S(f / dz) · T(parent + pos - 1000 · cam / f) · R(θ) · T(local - origin).
utils::Mat4 node_transform(float screen_w, float screen_h, const Prim& prim, float cam_x, float cam_y, float cam_z,
                               float parent_x, float parent_y, float pos_x, float pos_y, float local_x, float local_y,
                               float origin_x, float origin_y);

// Bounding box of the rectangle's four corners mapped through m; width and height at least 1.
RectF map_rect_bounds(const utils::Mat4& m, const RectF& rect);

}  // namespace lumo::subsystem::resources
