/*
 * Renders the prim tree and the motion state as text without changing either. The tree dump walks
 * child lists with its own stack and a set of prims already printed, so damaged links end in
 * marker lines. The motion dump writes the dissolves, the running counts and the v3d state first,
 * then a section for each kind of motion. Its entry limit applies to each motion list separately,
 * while the snow section does not use it.
 */
#include "engine/subsystem/resources/motion_manager/debug_dump.h"

#include "engine/subsystem/resources/motion_manager/motion_manager.h"

#include <fmt/format.h>

#include <bitset>
#include <iterator>
#include <vector>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::motion_manager {

namespace {

const char* tf(bool v) { return v ? "true" : "false"; }

void indent(std::string& out, size_t spaces) { out.append(spaces, ' '); }

// Takes the id separately because it is the table index the caller followed, printed as the "#"
// number.
void node_line(std::string& out, const Prim& p, int16_t id, size_t depth) {
    indent(out, 2 * depth);
    fmt::format_to(std::back_inserter(out),
                   "#{} type={} draw={} alpha={} blend={} paused={} parent={} sprt={} prev={} next={} "
                   "first_child={} last_child={} x={} y={} z={} w={} h={} u={} v={} op=({}, {}) angle={} "
                   "factor=({}, {}) tile={} text_index={} attr=0x{:08x}\n",
                   id, prim_type_name(p.type), tf(p.draw), p.alpha, tf(p.blend), tf(p.paused), p.parent, p.sprt,
                   p.prev, p.next, p.first_child, p.last_child, p.x, p.y, p.z, p.w, p.h, p.u, p.v, p.op.x, p.op.y,
                   p.angle, p.factor.x, p.factor.y, p.tile, p.text_index, p.attr);
}

// Depth-first walk with an explicit stack, so a deep tree grows a vector and not the call stack.
// Each frame stands for a printed prim whose children are still being listed. An object serves a
// single run: the node count and the seen set are not reset.
class TreeDumper {
public:
    TreeDumper(const PrimManager& prims, size_t max_nodes, size_t max_depth, std::string& out)
        : prims_(prims), max_nodes_(max_nodes), max_depth_(max_depth), out_(out) {}

    // With root 0 and children 1 and 2, visiting 0 pushes a frame whose next child is 1. The loop
    // moves that frame on to 2 before it visits 1, so 1's whole subtree is printed before the walk
    // returns to 2.
    void run(int16_t root) {
        visit(root, 0);
        while (!stack_.empty()) {
            Frame& top = stack_.back();
            // A child deeper than max_depth is not marked as seen, so down there this step limit
            // is what ends a looping sibling list.
            if (top.next_child == kNoPrim || top.steps >= kPrimLinkLimit) {
                stack_.pop_back();
                continue;
            }
            // Each open frame that still has a child gets its own marker while the stack unwinds.
            // With max_nodes 2, root 0 having children 1 and 2, and 1 having child 3, the output
            // is #0, #1, a marker indented by 4 for the list of 1 and one indented by 2 for the
            // list of 0.
            if (nodes_ >= max_nodes_) {
                indent(out_, 2 * top.depth + 2);
                out_ += "<truncated children: max_nodes reached>\n";
                stack_.pop_back();
                continue;
            }
            int16_t child = top.next_child;
            size_t depth = top.depth + 1;
            // The list goes on from a valid prim met for the first time only; an invalid id or a prim
            // seen before ends it (a looping sibling list cannot repeat).
            bool follow = prim_id_valid(child) && !seen_[static_cast<size_t>(child)];
            // The sibling link is read before the visit, since the visit marks the child as seen
            // and would make `follow` false.
            top.next_child = follow ? prims_.borrow(child)->next : kNoPrim;
            ++top.steps;
            visit(child, depth);  // may push: `top` is not used after this
        }
    }

private:
    struct Frame {
        // The child to print next, or kNoPrim when the list is done.
        int16_t next_child;
        size_t depth;
        // Children taken from this list so far, including those that only printed a marker.
        uint32_t steps;
    };

    // Prints one node or one marker line. Only a printed node is counted, marked as seen and
    // pushed, so markers use up none of max_nodes and nothing below them is walked.
    void visit(int16_t id, size_t depth) {
        // The loop in run checks the limit before each child, so this matters for the root alone:
        // with max_nodes 0 only the header line remains.
        if (nodes_ >= max_nodes_) return;
        // Tested before the id, so a bad or repeated id beyond the depth limit shows up as a depth
        // marker.
        if (depth > max_depth_) {
            indent(out_, 2 * depth);
            out_ += "<truncated: max_depth reached>\n";
            return;
        }
        if (!prim_id_valid(id)) {
            indent(out_, 2 * depth);
            fmt::format_to(std::back_inserter(out_), "<invalid prim id {}>\n", id);
            return;
        }
        if (seen_[static_cast<size_t>(id)]) {
            indent(out_, 2 * depth);
            fmt::format_to(std::back_inserter(out_), "<cycle detected at {}>\n", id);
            return;
        }
        // The id was checked above, which keeps the index inside the bitset.
        seen_[static_cast<size_t>(id)] = true;
        int16_t first_child = kNoPrim;
        {
            // The inner block ends the borrow before the walk goes on; first_child is copied out
            // because it is needed afterwards.
            PrimRef p = prims_.borrow(id);
            node_line(out_, *p, id, depth);
            first_child = p->first_child;
        }
        ++nodes_;
        // A prim without children is pushed as well; the next round of the loop pops its frame at
        // once.
        stack_.push_back(Frame{first_child, depth, 0});
    }

    const PrimManager& prims_;
    size_t max_nodes_;
    size_t max_depth_;
    // The caller's string, appended to in place; it has to outlive the dumper.
    std::string& out_;
    size_t nodes_ = 0;
    std::bitset<kPrimCount> seen_;
    std::vector<Frame> stack_;
};

// Two-way choice: a value other than Linear prints as "Immediate".
const char* alpha_type_name(AlphaMotionType type) { return type == AlphaMotionType::Linear ? "Linear" : "Immediate"; }

}  // namespace

std::string dump_tree(const PrimManager& prims, int16_t root, size_t max_nodes, size_t max_depth) {
    // The cast prints custom_root as an unsigned 16-bit number, so -1 appears as 65535, while root
    // keeps its sign.
    std::string out = fmt::format("PrimTree(root={}, custom_root={}, max_nodes={}, max_depth={})\n", root,
                                  static_cast<uint16_t>(prims.custom_root), max_nodes, max_depth);
    // A bad root is caught here and gets its own line, so the walk starts from a valid id.
    if (!prim_id_valid(root)) {
        out += "  <invalid root>\n";
        return out;
    }
    TreeDumper(prims, max_nodes, max_depth, out).run(root);
    return out;
}

// `count` restarts at 0 for each kind of motion, so with max_entries 5 there can be five alpha
// lines and five rotation lines as well.
std::string MotionManager::debug_dump(size_t max_entries) const {
    const size_t n = max_entries;
    std::string out;
    // The iterator only refers to `out`, so the same one serves all the calls below, each
    // appending at the current end.
    auto put = std::back_inserter(out);

    fmt::format_to(put, "Dissolve: type={} elapsed_ms={} dur_ms={} alpha={:.3f} color_id={}\n",
                   dissolve_type_name(dissolve.type), dissolve.elapsed, dissolve.duration, dissolve.alpha,
                   overlay_color_id);
    // Only the two fading modes count as transitioning; mode 1, which covers the screen steadily,
    // prints false.
    fmt::format_to(put, "Dissolve2: mode={} elapsed_ms=? dur_ms=? alpha={:.3f} color_id={} transitioning={}\n",
                   dissolve2.mode, dissolve2.alpha, dissolve2.color_id, tf(dissolve2.mode == 2 || dissolve2.mode == 3));

    // Counted over the whole containers without the entry limit, so these totals reveal how much
    // the limited lists below leave out.
    size_t active_anims = 0;
    for (const AnimMotion& a : anims) active_anims += a.active ? 1 : 0;
    size_t running_snow = 0;
    for (const SnowSystem& sys : snow) running_snow += sys.running ? 1 : 0;
    fmt::format_to(put, "Running counts: alpha={} move={} rot={} scale={} z={} anim={} snow={}\n",
                   alpha_motions.running_count(), move_motions.running_count(), rotation_motions.running_count(),
                   scale_motions.running_count(), z_motions.running_count(), active_anims, running_snow);

    fmt::format_to(put, "  [v3d] current=({}, {}, {})\n", v3d.current.x, v3d.current.y, v3d.current.z);
    // The current position is printed in any case, the motion's end points only while a motion is
    // set.
    if (v3d.type != MotionType::None) {
        fmt::format_to(put, "  [v3d] motion src=({}, {}, {}) dst=({}, {}, {}) elapsed={} dur={} type={} rev={}\n", v3d.src_x,
            v3d.src_y, v3d.src_z, v3d.dst_x, v3d.dst_y, v3d.dst_z, v3d.elapsed, v3d.duration,
            motion_type_name(v3d.type), tf(v3d.reverse));
    }

    size_t count = 0;
    for (size_t i = 0; i < alpha_motions.scan_end() && count < n; ++i) {
        const AlphaMotion& r = alpha_motions.records[i];
        // Records that are not live are passed over without using up the limit.
        if (!r.live()) continue;
        fmt::format_to(put, "  [alpha] prim={} src={} dst={} elapsed={} dur={} type={} rev={}\n", r.prim_id, r.src, r.dst, r.elapsed,
            r.duration, alpha_type_name(r.type), tf(r.reverse));
        ++count;
    }

    // Move lines stop after the line that brings the count to N (so one line at least).
    count = 0;
    for (size_t i = 0; i < move_motions.scan_end(); ++i) {
        const MoveMotion& r = move_motions.records[i];
        if (!r.live()) continue;
        fmt::format_to(put, "Motion ID: {}, Prim ID: {}, Src: ({}, {}), Dst: ({}, {}), Elapsed: {}, Duration: {}, Type: {}, "
            "Reverse: {}\n",
            i, r.prim_id, r.src_x, r.src_y, r.dst_x, r.dst_y, r.elapsed, r.duration, motion_type_name(r.type),
            tf(r.reverse));
        if (++count >= n) break;
    }

    count = 0;
    for (size_t i = 0; i < rotation_motions.scan_end() && count < n; ++i) {
        const RotationMotion& r = rotation_motions.records[i];
        if (!r.live()) continue;
        fmt::format_to(put, "  [rot] prim={} src={} dst={} elapsed={} dur={} type={} rev={}\n", r.prim_id, r.src, r.dst, r.elapsed,
            r.duration, motion_type_name(r.type), tf(r.reverse));
        ++count;
    }

    count = 0;
    for (size_t i = 0; i < scale_motions.scan_end() && count < n; ++i) {
        const ScaleMotion& r = scale_motions.records[i];
        if (!r.live()) continue;
        fmt::format_to(put, "  [scale] prim={} src={}:{} dst={}:{} elapsed={} dur={} type={} rev={}\n", r.prim_id, r.src_x, r.src_y,
            r.dst_x, r.dst_y, r.elapsed, r.duration, motion_type_name(r.type), tf(r.reverse));
        ++count;
    }

    count = 0;
    // The limit is tested after the line is written, as for the moves, so max_entries 0 still
    // gives one line. The printed id is the record's index.
    for (size_t i = 0; i < z_motions.scan_end(); ++i) {
        const ZMotion& r = z_motions.records[i];
        if (!r.live()) continue;
        fmt::format_to(put, "ZMotion id={} prim_id={} src_z={} dst_z={} elapsed={} duration={} type={} reverse={}\n", i, r.prim_id,
            r.src_z, r.dst_z, r.elapsed, r.duration, motion_type_name(r.type), tf(r.reverse));
        if (++count >= n) break;
    }
    count = 0;
    for (const AnimMotion& a : anims) {
        // Tested before printing, unlike the z list, so a limit of 0 prints no animation.
        if (count >= n) break;
        if (!a.active) continue;
        // Each pair is (sprt, time), the reverse of the field order in AnimStep. The list is
        // written in full however long it is, as the entry limit counts animations and not steps.
        std::string steps = "[";
        for (size_t i = 0; i < a.steps.size(); ++i) {
            if (i > 0) steps += ", ";
            fmt::format_to(std::back_inserter(steps), "({}, {})", a.steps[i].sprt, a.steps[i].time);
        }
        steps += "]";
        fmt::format_to(put, "  [anim] prim={} mode={} current={} time_left_ms={} steps={}\n", a.prim_id,
                       anim_mode_name(a.mode), a.current, a.time_left_ms, steps);
        ++count;
    }

    for (size_t id = 0; id < snow.size(); ++id) {
        const SnowSystem& sys = snow[id];
        if (!sys.running) continue;
        const SnowParams& p = sys.params;
        fmt::format_to(put, "  [snow:{}] flake_count={} color=({}, {}, {}) period=({}, {})\n", id, p.flake_count,
                       p.color[0], p.color[1], p.color[2], p.period_min, p.period_max);
        // Samples at most the first three flakes in the order of `order`, not in table order.
        for (size_t k = 0; k < 3 && k < sys.order.size(); ++k) {
            const uint64_t i = sys.order[k];
            // An index outside the flake table is skipped, which keeps the array access below in
            // range.
            if (i >= kSnowFlakes) continue;
            const SnowFlake& f = sys.flakes[static_cast<size_t>(i)];
            fmt::format_to(put, "    flake[{}] var={} x={:.2f} y={:.2f} period={:.2f}\n", i, f.variant, f.x, f.y,
                           f.depth);
        }
    }
    return out;
}

}  // namespace lumo::subsystem::resources::motion_manager
