/*
 * Keeps the display prims in a fixed table, edits the parent and sibling links between them, and
 * answers questions by walking those links. The edits go through unlink first, so a prim leaves
 * its old list before it enters a new one, and they set the changed bit on the prims they move.
 * The draw walk and the hit test both run on explicit stacks and follow sprt links to the prim
 * shown in another's place. Ids read from a cell are range-checked before they index the table,
 * and loops over links are bounded. The last part turns a prim's position, scale and angle into a
 * matrix.
 */
#include "engine/subsystem/resources/prim.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::prim";

// A link that names another prim (negative values mean none).
constexpr bool is_link(int16_t id) { return id >= 0; }

}  // namespace

std::string_view prim_type_name(PrimType type) {
    switch (type) {
        case PrimTypeNone: return "PrimTypeNone";
        case PrimTypeGroup: return "PrimTypeGroup";
        case PrimTypeTile: return "PrimTypeTile";
        case PrimTypeSprt: return "PrimTypeSprt";
        case PrimTypeText: return "PrimTypeText";
        case PrimTypeSnow: return "PrimTypeSnow";
    }
    return "";
}

// ---- access --------------------------------------------------------------------------------------

PrimRef::~PrimRef() {
    // A null flag means there is nothing to give back: the access was refused, or a move handed
    // the flag to another PrimRef.
    if (flag_ != nullptr) flag_->fetch_sub(1, std::memory_order_release);
}

PrimMut::~PrimMut() {
    if (flag_ != nullptr) flag_->store(0, std::memory_order_release);
}

PrimManager::PrimManager() : cells_(kPrimCount) {
    set_type(kPrimRoot, PrimTypeGroup);
    // set_type leaves alpha alone and a fresh cell has alpha 0, so the root needs its value set
    // here.
    cells_[0].prim.alpha = 255;
}

PrimCell& PrimManager::cell(int16_t id) {
    if (prim_id_valid(id)) return cells_[static_cast<size_t>(id)];
    LOG_ERROR(kTarget, "prim id {} out of range", id);
    // One scratch cell serves every bad id, so this reset also changes what an earlier reference
    // to it shows.
    scratch_.prim = Prim{};
    return scratch_;
}

const PrimCell& PrimManager::cell(int16_t id) const {
    if (prim_id_valid(id)) return cells_[static_cast<size_t>(id)];
    LOG_ERROR(kTarget, "prim id {} out of range", id);
    scratch_.prim = Prim{};
    return scratch_;
}

PrimRef PrimManager::borrow(int16_t id) const {
    const PrimCell& c = cell(id);
    // The reader counts itself first and looks afterwards: a free flag goes from 0 to 1, while a
    // flag held by a writer shows the top bit in the sum and the count is taken back.
    uint64_t now = c.access.fetch_add(1, std::memory_order_acquire) + 1;
    if ((now & PrimCell::kWriter) != 0) {
        c.access.fetch_sub(1, std::memory_order_release);
        LOG_ERROR(kTarget, "already mutably borrowed");
        return PrimRef(c.prim, nullptr);
    }
    return PrimRef(c.prim, &c.access);
}

PrimMut PrimManager::borrow_mut(int16_t id) {
    PrimCell& c = cell(id);
    uint64_t expected = 0;
    // The exchange succeeds only from 0, so a single reader or another writer is enough to refuse
    // it. The caller still gets the prim, but with a null flag, so its destructor releases
    // nothing.
    if (!c.access.compare_exchange_strong(expected, PrimCell::kWriter, std::memory_order_acquire)) {
        LOG_ERROR(kTarget, "already immutably borrowed");
        return PrimMut(c.prim, nullptr);
    }
    return PrimMut(c.prim, &c.access);
}

const Prim& PrimManager::get(int16_t id) const { return cell(id).prim; }

Prim& PrimManager::get_mut(int16_t id) { return cell(id).prim; }

bool PrimManager::restore_prims(std::span<const Prim> prims) {
    if (prims.size() != kPrimCount) return false;
    // Links are copied as they come, without a check, which is why the walks must not rely on
    // them. custom_root is not part of the restore.
    for (size_t i = 0; i < kPrimCount; ++i) cells_[i].prim = prims[i];
    return true;
}

// ---- tree operations ------------------------------------------------------------------------------

void PrimManager::unlink(int16_t id) {
    if (!prim_id_valid(id)) return;
    Prim& p = cells_[static_cast<size_t>(id)].prim;
    // Negative means no link, while a link of 4096 or more counts as a link that cannot be
    // followed. The two tests, is_link and prim_id_valid, must stay apart for that reason.
    if (!is_link(p.parent)) {
        p.prev = kNoPrim;
        p.next = kNoPrim;
        return;
    }
    if (prim_id_valid(p.parent)) {
        Prim& parent = cells_[static_cast<size_t>(p.parent)].prim;
        int16_t prev = p.prev;
        int16_t next = p.next;
        // A missing neighbour means the prim stood at that end of the list, so the parent's end
        // moves instead. With children 5, 6, 7, unlinking 6 joins 5 and 7; unlinking 5 makes 6 the
        // first child with prev -1.
        if (!is_link(prev)) {
            parent.first_child = next;
        } else if (prim_id_valid(prev)) {
            cells_[static_cast<size_t>(prev)].prim.next = next;
        }
        if (!is_link(next)) {
            parent.last_child = prev;
        } else if (prim_id_valid(next)) {
            cells_[static_cast<size_t>(next)].prim.prev = prev;
        }
    }
    // A parent id beyond the table (a damaged cell) has no list to repair; the prim still ends unlinked.
    p.parent = kNoPrim;
    p.prev = kNoPrim;
    p.next = kNoPrim;
    p.attr |= kPrimAttrChanged;
}

void PrimManager::set_type(int16_t id, PrimType type) {
    if (!prim_id_valid(id)) return;
    // A group set to group again keeps its children and position. add_child depends on this, since
    // it calls set_type on the parent for every child it appends.
    if (cells_[static_cast<size_t>(id)].prim.type == type) {
        Prim& p = cells_[static_cast<size_t>(id)].prim;
        p.attr |= kPrimAttrChanged;
        p.sprt = kNoPrim;
        return;
    }
    if (cells_[static_cast<size_t>(id)].prim.type == PrimTypeGroup) {
        int16_t child = cells_[static_cast<size_t>(id)].prim.first_child;
        for (uint32_t steps = 0; prim_id_valid(child) && steps < kPrimLinkLimit; ++steps) {
            // The next sibling has to be read first, because unlink sets the child's next to -1.
            int16_t next = cells_[static_cast<size_t>(child)].prim.next;
            unlink(child);
            child = next;
        }
    }
    Prim& p = cells_[static_cast<size_t>(id)].prim;
    p.type = type;
    p.draw = true;
    if (type == PrimTypeGroup) {
        p.first_child = kNoPrim;
        p.last_child = kNoPrim;
        p.x = 0;
        p.y = 0;
    }
    p.attr |= kPrimAttrChanged;
    p.sprt = kNoPrim;
}

bool PrimManager::in_subtree(int16_t ancestor, int16_t id) const {
    int16_t at = id;
    // A parent cycle that never meets the ancestor runs out of steps and counts as not in the
    // subtree.
    for (uint32_t steps = 0; steps <= kPrimLinkLimit; ++steps) {
        if (!prim_id_valid(at)) return false;
        if (at == ancestor) return true;
        at = cells_[static_cast<size_t>(at)].prim.parent;
    }
    return false;
}

bool PrimManager::chain_paused(int16_t id) const {
    int16_t at = id;
    for (uint32_t steps = 0; steps <= kPrimLinkLimit && prim_id_valid(at); ++steps) {
        const Prim& p = cells_[static_cast<size_t>(at)].prim;
        if (p.paused) return true;
        at = p.parent;
    }
    return false;
}

void PrimManager::add_child(int16_t parent, int16_t child) {
    if (!prim_id_valid(parent) || !prim_id_valid(child)) return;
    // The climb starts at the future parent and looks for the child. If 7 is a child of 5,
    // add_child(7, 5) would close a loop, and so would add_child(5, 5); both stop here before
    // anything is changed.
    if (in_subtree(child, parent)) {
        LOG_DEBUG(kTarget, "add_child: prim {} lies in the subtree of prim {}; not linked", parent, child);
        return;
    }
    set_type(parent, PrimTypeGroup);
    // Unlinking comes before the parent's list is read, as the child may already be in it. Adding
    // 5 again to a parent with children 5, 6, 7 gives 6, 7, 5.
    unlink(child);
    Prim& c = cells_[static_cast<size_t>(child)].prim;
    Prim& g = cells_[static_cast<size_t>(parent)].prim;
    c.parent = parent;
    c.next = kNoPrim;
    auto make_only_child = [&] {
        c.prev = kNoPrim;
        g.first_child = child;
        g.last_child = child;
    };
    auto append_after = [&](int16_t last) {
        c.prev = last;
        cells_[static_cast<size_t>(last)].prim.next = child;
        g.last_child = child;
    };
    // Only first_child decides whether the list is empty; a last_child left over without it is
    // overwritten.
    if (!prim_id_valid(g.first_child)) {
        make_only_child();
    } else if (prim_id_valid(g.last_child)) {
        append_after(g.last_child);
    } else {
        // First child set, last child missing: find the true end of the list.
        int16_t at = g.first_child;
        bool found = false;
        for (uint32_t steps = 0; steps < kPrimLinkLimit; ++steps) {
            int16_t next = cells_[static_cast<size_t>(at)].prim.next;
            // A prim that names itself as next also counts as the end, and appending then replaces
            // that self link.
            if (!prim_id_valid(next) || next == at) {
                found = true;
                break;
            }
            at = next;
        }
        if (found) {
            g.last_child = at;
            append_after(at);
        } else {
            // No end within the limit means the siblings form a cycle. The parent's list starts
            // over with this child alone, and the old siblings are not relinked.
            g.last_child = kNoPrim;
            make_only_child();
        }
    }
    c.attr |= kPrimAttrChanged;
}

void PrimManager::insert_after(int16_t anchor, int16_t id) {
    if (!prim_id_valid(anchor) || !prim_id_valid(id)) return;
    int16_t anchor_parent = cells_[static_cast<size_t>(anchor)].prim.parent;
    // Moving a prim below itself would close a loop, so the anchor's parent must not lie in the
    // moved prim's subtree. An anchor equal to the prim skips this test: the unlink below clears
    // its parent and the function returns with the prim unlinked.
    if (anchor != id && prim_id_valid(anchor_parent) && in_subtree(id, anchor_parent)) {
        LOG_DEBUG(kTarget, "insert_after: prim {} lies in the subtree of prim {}; not moved", anchor_parent, id);
        return;
    }
    unlink(id);
    Prim& a = cells_[static_cast<size_t>(anchor)].prim;
    if (!prim_id_valid(a.parent)) return;
    // The anchor's links are read only after the unlink, since the prim may have been its
    // neighbour. In the list 5, 6, 7, moving 6 behind 5 first makes 7 the next of 5; read earlier,
    // next would be 6 and the prim would point at itself.
    int16_t parent = a.parent;
    int16_t next = a.next;
    Prim& p = cells_[static_cast<size_t>(id)].prim;
    p.parent = parent;
    p.prev = anchor;
    p.next = next;
    a.next = id;
    if (!is_link(next)) {
        cells_[static_cast<size_t>(parent)].prim.last_child = id;
    } else if (prim_id_valid(next)) {
        cells_[static_cast<size_t>(next)].prim.prev = id;
    }
    p.attr |= kPrimAttrChanged;
}

void PrimManager::mark_graph_users_changed(int32_t graph) {
    for (size_t i = 1; i < kPrimCount; ++i) {
        Prim& p = cells_[i].prim;
        bool shows = false;
        if (p.type == PrimTypeSprt) {
            shows = p.graph_id == graph;
        } else if (p.type == PrimTypeText) {
            // The slot is checked before the OR, because a negative or larger index would disturb
            // the bits of the base. Slot 3 gives graph 0xFE3.
            shows = p.text_index >= 0 && p.text_index <= 31 && (kTextGraphBase | p.text_index) == graph;
        }
        if (shows) p.attr |= kPrimAttrChanged;
    }
}

std::vector<int16_t> PrimManager::children(int16_t id) const {
    std::vector<int16_t> out;
    if (!prim_id_valid(id)) return out;
    int16_t at = cells_[static_cast<size_t>(id)].prim.first_child;
    // A sibling cycle yields repeated ids until the limit is reached, so callers cannot count on
    // distinct entries.
    while (prim_id_valid(at) && out.size() < kPrimLinkLimit) {
        out.push_back(at);
        at = cells_[static_cast<size_t>(at)].prim.next;
    }
    return out;
}

// ---- walks ---------------------------------------------------------------------------------------

int16_t resolve_sprt(const PrimManager& prims, int16_t id) {
    if (!prim_id_valid(id)) return kNoPrim;
    int16_t at = id;
    for (uint32_t links = 0;; ++links) {
        int16_t next = prims.get(at).sprt;
        // The end is tested before the limit, so a chain of exactly 4096 links still resolves. A
        // prim whose sprt names itself uses up the limit and gives -1. Whether the prims draw
        // plays no part here, unlike in walk_prims.
        if (!is_link(next)) return at;
        if (links >= kPrimLinkLimit || !prim_id_valid(next)) return kNoPrim;
        at = next;
    }
}

void walk_prims(const PrimManager& prims, int16_t root, const std::function<WalkAction(const PrimVisit&)>& visit) {
    enum : uint8_t { kUnseen = 0, kVisiting = 1, kDone = 2 };
    // Anything but kUnseen refuses a second entry, which ends cycles and bounds the whole walk by
    // the table size. Only walked ids are marked: several prims may show the same draw prim, but
    // its children are entered just once.
    std::array<uint8_t, kPrimCount> marks{};

    struct Frame {
        int16_t owner;       // the walked prim whose children these are
        int16_t next_child;  // the next child to walk
        uint32_t count;      // children walked so far
        uint32_t depth;      // depth of the children
        int32_t acc_x;       // offset of the children
        int32_t acc_y;
    };
    std::vector<Frame> stack;

    // Visits one prim; pushes a frame for its children when they are to be walked.
    auto enter = [&](int16_t id, int32_t acc_x, int32_t acc_y, uint32_t depth) {
        if (depth > kPrimLinkLimit || !prim_id_valid(id) || marks[static_cast<size_t>(id)] != kUnseen) return;
        marks[static_cast<size_t>(id)] = kVisiting;
        const Prim& walked = prims.get(id);
        if (!walked.draw) {
            marks[static_cast<size_t>(id)] = kDone;
            return;
        }
        int16_t draw_id = id;
        for (uint32_t links = 0; is_link(prims.get(draw_id).sprt); ++links) {
            int16_t next = prims.get(draw_id).sprt;
            if (links >= kPrimLinkLimit || !prim_id_valid(next) || !prims.get(next).draw) {
                marks[static_cast<size_t>(id)] = kDone;
                return;
            }
            draw_id = next;
        }
        PrimVisit v{id, draw_id, acc_x, acc_y, depth};
        if (visit(v) == WalkAction::SkipChildren) {
            marks[static_cast<size_t>(id)] = kDone;
            return;
        }
        // The children come from the draw prim, the offset from the walked one. With acc_x 10, a
        // walked x of 5 and a draw prim x of 100, the children get 15. The type is not asked for:
        // a valid first_child is enough to descend.
        stack.push_back(Frame{id, prims.get(draw_id).first_child, 0, depth + 1, acc_x + walked.x, acc_y + walked.y});
    };

    enter(root, 0, 0, 0);
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (prim_id_valid(top.next_child) && top.count < kPrimLinkLimit) {
            int16_t child = top.next_child;
            // The frame moves on to the sibling before the child is entered, so the walk resumes
            // there once the child's own frame has been popped.
            top.next_child = prims.get(child).next;
            ++top.count;
            Frame at = top;  // `enter` may grow the stack
            enter(child, at.acc_x, at.acc_y, at.depth);
        } else {
            marks[static_cast<size_t>(top.owner)] = kDone;
            stack.pop_back();
        }
    }
}

namespace {

// Descend means that a frame was pushed and the answer will come from the group's children.
enum class HitStep : uint8_t { Miss, Hit, Descend };

// Steps a hit test may take in all (prims met and sprt links followed); a damaged tree that needs
// more answers no hit.
constexpr uint32_t kHitBudget = kPrimLinkLimit * 16;

// ox and oy are the summed offsets of the ancestors. The sums are 64-bit, so deep chains of 16-bit
// positions cannot overflow them.
bool sprite_hit(const Prim& d, std::span<const GraphBuff> graphs, int64_t ox, int64_t oy, int64_t cx, int64_t cy) {
    if (d.graph_id < 0 || static_cast<size_t>(d.graph_id) >= graphs.size() ||
        static_cast<size_t>(d.graph_id) >= kPrimCount)
        return false;
    const GraphBuff& g = graphs[static_cast<size_t>(d.graph_id)];
    int64_t gw = g.width;
    int64_t gh = g.height;
    int64_t top = oy + d.y + g.offset_y;
    int64_t left = ox + d.x + g.offset_x;
    int64_t width = gw;
    int64_t height = gh;
    int64_t start_x = 0;
    int64_t start_y = 0;
    if ((d.attr & kPrimAttrSourceWindow) != 0) {
        // The window cannot be larger than the graph, but its start may still push it over the
        // edge. With a graph 60 wide, u 20 and w 50, a cursor 10 from the left reads texel 30,
        // while one 45 from the left reaches texel 65, which the texel range test below rejects.
        width = std::min<int64_t>(d.w, gw);
        height = std::min<int64_t>(d.h, gh);
        start_x = d.u;
        start_y = d.v;
    }
    if (!(top <= cy && cy < top + height && left <= cx && cx < left + width)) return false;
    int64_t tx = start_x + cx - left;
    int64_t ty = start_y + cy - top;
    if (tx < 0 || ty < 0 || tx >= gw || ty >= gh) return false;
    if (g.image.has_value()) {
        const Image& img = *g.image;
        // The image is checked against its own size as well, since the test above used the size
        // recorded in the graph buffer.
        if (!img.well_formed() || tx >= img.width || ty >= img.height) return false;
        return img.alpha_at(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty)) != 0;
    }
    if (g.evicted) return g.hit_mask_test(static_cast<uint32_t>(tx), static_cast<uint32_t>(ty));
    return false;
}

}  // namespace

bool hit_test(const PrimManager& prims, std::span<const GraphBuff> graphs, int16_t prim, bool force, bool cursor_in,
              int32_t cx, int32_t cy) {
    if (!prim_id_valid(prim)) return false;
    const Prim& tested = prims.get(prim);
    if (!force && !tested.draw) return false;
    // A prim without a parent is never hit, not even with force; this covers the root while it is
    // unlinked.
    if (!is_link(tested.parent)) return false;

    // The ancestors: all drawn, reaching the root or the custom root; their positions add up.
    bool rooted = false;
    int64_t ox = 0;
    int64_t oy = 0;
    int16_t at = tested.parent;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= kPrimLinkLimit || !prim_id_valid(at)) return false;
        const Prim& a = prims.get(at);
        // Meeting a root only sets the flag. The climb goes on to the topmost ancestor, so those
        // above custom_root must draw too and add their positions.
        if (at == kPrimRoot || at == prims.custom_root) rooted = true;
        if (!a.draw) return false;
        ox += a.x;
        oy += a.y;
        if (!is_link(a.parent)) break;
        at = a.parent;
    }
    if (!rooted || !cursor_in) return false;

    struct Frame {
        int16_t next_child;
        uint32_t count;
        int64_t ox;
        int64_t oy;
    };
    std::vector<Frame> stack;
    // The hit test keeps no table of prims already met, so this one budget of 65536 steps, shared
    // by all groups and sprt chains, is what ends a cyclic tree.
    uint32_t budget = kHitBudget;
    bool exhausted = false;

    auto step = [&](int16_t id, int64_t px, int64_t py) -> HitStep {
        if (budget == 0) {
            exhausted = true;
            return HitStep::Miss;
        }
        --budget;
        // The prim drawn in this one's place (the offsets stay).
        int16_t d = id;
        for (uint32_t links = 0; is_link(prims.get(d).sprt); ++links) {
            int16_t next = prims.get(d).sprt;
            if (links >= kPrimLinkLimit || !prim_id_valid(next)) return HitStep::Miss;
            if (budget == 0) {
                exhausted = true;
                return HitStep::Miss;
            }
            --budget;
            d = next;
        }
        const Prim& p = prims.get(d);
        switch (p.type) {
            case PrimTypeGroup:
                // The stack size equals the number of open groups, so this bounds the nesting
                // depth; a group beyond it is a miss and its siblings are still tested.
                if (stack.size() >= kPrimLinkLimit) return HitStep::Miss;
                stack.push_back(Frame{p.first_child, 0, px + p.x, py + p.y});
                return HitStep::Descend;
            case PrimTypeTile:
                if (p.alpha == 0) return HitStep::Miss;
                return (px + p.x <= cx && cx < px + p.x + p.w && py + p.y <= cy && cy < py + p.y + p.h) ? HitStep::Hit
                                                                                                        : HitStep::Miss;
            case PrimTypeSprt:
                return sprite_hit(p, graphs, px, py, cx, cy) ? HitStep::Hit : HitStep::Miss;
            // Text, snow and untyped prims are never hit, nor is a restored prim with an unknown
            // type byte.
            default:
                return HitStep::Miss;
        }
    };

    // A tile or sprite is settled by this call alone, because the stack stays empty. Only a group
    // leaves a frame for the loop.
    if (step(prim, ox, oy) == HitStep::Hit) return true;
    while (!stack.empty() && !exhausted) {
        Frame& top = stack.back();
        if (prim_id_valid(top.next_child) && top.count < kPrimLinkLimit) {
            int16_t child = top.next_child;
            // All use of top must come before step, which may push a frame and leave the reference
            // dangling.
            top.next_child = prims.get(child).next;
            ++top.count;
            int64_t px = top.ox;
            int64_t py = top.oy;
            if (step(child, px, py) == HitStep::Hit) return true;
        } else {
            stack.pop_back();
        }
    }
    return false;
}

// ---- transform -----------------------------------------------------------------------------------

utils::Mat4 node_transform(float screen_w, float screen_h, const Prim& prim, float cam_x, float cam_y, float cam_z,
                               float parent_x, float parent_y, float pos_x, float pos_y, float local_x, float local_y,
                               float origin_x, float origin_y) {
    using utils::Mat4;
    using utils::mat4_mul;
    using utils::mat4_rotation_z;
    using utils::mat4_scale;
    using utils::mat4_translation;
    // Angles are tenths of a degree and the sign is flipped: 900 becomes -π/2, and 3600 is a full
    // turn.
    float theta = static_cast<float>(prim.angle) * (-2.0f * std::numbers::pi_v<float>) / 3600.0f;
    Mat4 rotate = mat4_rotation_z(theta);
    Mat4 local = mat4_translation(local_x - origin_x, local_y - origin_y);
    if ((prim.attr & kPrimAttrDepth) == 0) {
        float sx = static_cast<float>(prim.factor.x) / 1000.0f;
        float sy = static_cast<float>(prim.factor.y) / 1000.0f;
        // The rightmost matrix acts first: the pivot moves to zero, then rotation, scale and the
        // move back follow. Adding the origin again keeps the pivot in place. With origin 50 and
        // factor 2000, a point at 50 stays there, while a point at 0 goes to -50, then -100, and
        // lands at -50 plus the position.
        Mat4 m = mat4_translation(parent_x + pos_x + origin_x, parent_y + pos_y + origin_y);
        m = mat4_mul(m, mat4_scale(sx, sy));
        m = mat4_mul(m, rotate);
        return mat4_mul(m, local);
    }
    float dz = static_cast<float>(prim.z) - cam_z;
    // The distance is a divisor below, so a prim in the camera's plane gets distance 1.
    if (std::fabs(dz) < 0.001f) dz = 1.0f;
    float fx = static_cast<float>(prim.factor.x);
    float fy = static_cast<float>(prim.factor.y);
    if (std::fabs(fx) < 1e-6f) fx = 1.0f;
    if (std::fabs(fy) < 1e-6f) fy = 1.0f;
    Mat4 m = mat4_translation(screen_w / 2.0f, screen_h / 2.0f);
    // Factor 1000 at distance 1000 gives natural size, and distance 2000 gives half of it. A prim
    // behind the camera has a negative distance and comes out mirrored.
    m = mat4_mul(m, mat4_scale(fx / dz, fy / dz));
    // This move is scaled by f / dz afterwards, so dividing by the factor here cancels it: the
    // camera shifts the prim by 1000 * cam / dz whatever its factor. The origin is not added back
    // as in the flat case, so the pivot itself lands on the parent offset plus the position.
    m = mat4_mul(m, mat4_translation(parent_x + pos_x - 1000.0f * cam_x / fx, parent_y + pos_y - 1000.0f * cam_y / fy));
    m = mat4_mul(m, rotate);
    return mat4_mul(m, local);
}

RectF map_rect_bounds(const utils::Mat4& m, const RectF& rect) {
    // All four corners are needed, because after a rotation any of them can be the outermost one.
    const std::array<std::array<float, 2>, 4> corners{{{rect.x, rect.y},
                                                       {rect.x + rect.w, rect.y},
                                                       {rect.x, rect.y + rect.h},
                                                       {rect.x + rect.w, rect.y + rect.h}}};
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    for (size_t i = 0; i < corners.size(); ++i) {
        utils::Vec4 p = utils::mat4_mul_vec4(m, {corners[i][0], corners[i][1], 0.0f, 1.0f});
        // The first corner sets the bounds; starting from the zeros would stretch every box to
        // include the point (0, 0).
        if (i == 0) {
            min_x = max_x = p[0];
            min_y = max_y = p[1];
        } else {
            min_x = std::min(min_x, p[0]);
            max_x = std::max(max_x, p[0]);
            min_y = std::min(min_y, p[1]);
            max_y = std::max(max_y, p[1]);
        }
    }
    // A rectangle scaled to nothing still yields a 1 by 1 box, growing from its smallest x and y.
    return RectF{min_x, min_y, std::max(1.0f, max_x - min_x), std::max(1.0f, max_y - min_y)};
}

}  // namespace lumo::subsystem::resources
