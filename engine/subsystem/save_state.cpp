/*
 * Copies the running game into plain snapshot records and puts such records back. Capturing goes
 * through the scene, sound players, history and script globals, while the thread contexts come
 * from a separate call whose result is passed in. Applying works in two halves. First the record
 * is validated and a complete replacement scene is built to one side, reading and decoding files
 * as needed, and any error there leaves the live world as it was. Then the live state is
 * overwritten by steps that return no error, a sound that cannot be restored being only logged.
 * The commit steps lean on the limits checked in the first half, so the order of the halves must
 * stay.
 */
#include "engine/subsystem/save_state.h"

#include "engine/script/global.h"
#include "engine/subsystem/resources/motion_manager/pictures.h"
#include "engine/subsystem/resources/picture_cache.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem {

namespace {

using namespace resources;
using namespace resources::motion_manager;

constexpr std::string_view kTarget = "lumo::subsystem::save_state";
constexpr size_t kColorTableSize = 256;

// ---- prims

PrimSnapshotV1 prim_record(const Prim& p) {
    // A plain copy, mirrored by prim_from_record, so a field added to one must be added to the
    // other. Links between prims are table ids rather than pointers and can be stored as they are.
    PrimSnapshotV1 r;
    r.type = static_cast<uint8_t>(p.type);
    r.draw = p.draw;
    r.alpha = p.alpha;
    r.blend = p.blend;
    r.paused = p.paused;
    r.parent = p.parent;
    r.sprt = p.sprt;
    r.prev = p.prev;
    r.next = p.next;
    r.first_child = p.first_child;
    r.last_child = p.last_child;
    r.x = p.x;
    r.y = p.y;
    r.w = p.w;
    r.h = p.h;
    r.u = p.u;
    r.v = p.v;
    r.op_x = p.op.x;
    r.op_y = p.op.y;
    r.angle = p.angle;
    r.factor_x = p.factor.x;
    r.factor_y = p.factor.y;
    r.graph_id = p.graph_id;
    r.z = p.z;
    r.tile = p.tile;
    r.text_index = p.text_index;
    r.attr = p.attr;
    return r;
}

// Guards the cast in prim_from_record, so that a number outside this set does not become a
// PrimType. A record with type 3, for instance, yields PrimTypeNone while its other fields are
// kept.
bool known_prim_type(uint8_t t) { return t == 0 || t == 1 || t == 2 || t == 4 || t == 5 || t == 7; }

// Copies links without looking at them. For the prim table, prims_from_record checks them once all
// rows are in place.
Prim prim_from_record(const PrimSnapshotV1& r) {
    Prim p;
    p.type = known_prim_type(r.type) ? static_cast<PrimType>(r.type) : PrimTypeNone;
    p.draw = r.draw;
    p.alpha = r.alpha;
    p.blend = r.blend;
    p.paused = r.paused;
    p.parent = r.parent;
    p.sprt = r.sprt;
    p.prev = r.prev;
    p.next = r.next;
    p.first_child = r.first_child;
    p.last_child = r.last_child;
    p.x = r.x;
    p.y = r.y;
    p.w = r.w;
    p.h = r.h;
    p.u = r.u;
    p.v = r.v;
    p.op = {r.op_x, r.op_y};
    p.angle = r.angle;
    p.factor = {r.factor_x, r.factor_y};
    p.graph_id = r.graph_id;
    p.z = r.z;
    p.tile = r.tile;
    p.text_index = r.text_index;
    p.attr = r.attr;
    return p;
}

// Writes the ends of the running motions into the captured prims (each marked changed).
void bake_motions(const MotionManager& mm, std::vector<PrimSnapshotV1>& prims) {
    // Finds the captured prim a motion drives and marks it changed in the same step, so it is
    // called only when a value is about to be written. An id outside the captured table gives
    // null, and that motion is skipped.
    auto at = [&](int32_t id) -> PrimSnapshotV1* {
        if (id < 0 || static_cast<size_t>(id) >= prims.size() || id >= static_cast<int32_t>(kPrimCount)) return nullptr;
        prims[static_cast<size_t>(id)].attr |= kPrimAttrChanged;
        return &prims[static_cast<size_t>(id)];
    };
    // Running motions are not saved, and commit_scene starts with empty containers, so each prim
    // must already hold the value its motion was heading for. A fade caught at alpha 100 on its
    // way to 255 is saved as 255.
    for (const auto& m : mm.alpha_motions.records)
        if (m.running)
            if (auto* p = at(m.prim_id)) p->alpha = m.dst;
    for (const auto& m : mm.move_motions.records)
        if (m.live())
            if (auto* p = at(m.prim_id)) {
                p->x = static_cast<int16_t>(m.dst_x);
                p->y = static_cast<int16_t>(m.dst_y);
            }
    for (const auto& m : mm.z_motions.records)
        if (m.live())
            if (auto* p = at(m.prim_id)) p->z = m.dst_z;
    for (const auto& m : mm.rotation_motions.records)
        if (m.live())
            if (auto* p = at(m.prim_id)) p->angle = m.dst;
    for (const auto& m : mm.scale_motions.records)
        if (m.live())
            if (auto* p = at(m.prim_id)) {
                p->factor_x = m.dst_x;
                p->factor_y = m.dst_y;
            }
}

// ---- graph buffers

GraphBuffSnapshotV1 graph_record(const GraphBuff& g, int16_t id) {
    GraphBuffSnapshotV1 r;
    r.id = id;
    r.tone_r = g.tone_r;
    r.tone_g = g.tone_g;
    r.tone_b = g.tone_b;
    r.loaded = g.loaded;
    r.path = g.path;
    r.offset_x = static_cast<int16_t>(g.offset_x);
    r.offset_y = static_cast<int16_t>(g.offset_y);
    r.width = static_cast<int16_t>(g.width);
    r.height = static_cast<int16_t>(g.height);
    // A display size of 0 stands for the pixel size and is resolved here: width 640 with
    // display_width 0 is recorded as 640 for both.
    r.display_width = static_cast<int16_t>(g.display_width ? g.display_width : g.width);
    r.display_height = static_cast<int16_t>(g.display_height ? g.display_height : g.height);
    // aux_b and aux_c travel under the names header_x and header_y, and graph_from_record puts
    // them back into the same two fields.
    r.header_x = static_cast<int16_t>(g.aux_b);
    r.header_y = static_cast<int16_t>(g.aux_c);
    r.kind = static_cast<uint32_t>(g.kind);
    // Pixels go into the record only when a file cannot give them back, because there is no path
    // or the image was changed after loading. A buffer that has a path but no image at the moment
    // takes the other branch and is read from its file on load.
    if (g.image && (g.path.empty() || g.modified)) {
        // The record is given no pixel format, and the restore passes on just bytes and sizes, so
        // images in another format are converted to RGBA8 first.
        Image rgba = g.image->format == PixelFormat::Rgba8 ? *g.image : g.image->to_rgba();
        r.pixels = std::move(rgba.pixels);
    } else if (!g.path.empty()) {
        // The file is read again and toned once: with the tone its pixels carry (every tone since the
        // load, combined), not the last one alone, it gives back what the player saw.
        r.tone_r = g.pixel_tone[0];
        r.tone_g = g.pixel_tone[1];
        r.tone_b = g.pixel_tone[2];
    }
    return r;
}

// Rebuilds a graph buffer from its record into `g` (a fresh buffer): the file re-read through the game
// file system (or shared with a graph of the same load that decoded it already), or the recorded pixels.
VoidResult graph_from_record(GraphBuff& g, const GraphBuffSnapshotV1& r, const Vfs& vfs, PictureCache& pictures) {
    g.reset();
    // A record with neither a path nor pixels ends up as a reset buffer with just this tone.
    g.set_color_tone(r.tone_r, r.tone_g, r.tone_b);
    // Recorded pixels win over the file: a picture modified after loading has both, and reading
    // the file again would lose the change.
    if (!r.path.empty() && !r.pixels) {
        // A kind that is neither Mask nor Gaiji is read by the ordinary graph loader.
        const GraphSourceKind kind = r.kind == static_cast<uint32_t>(GraphSourceKind::Mask)    ? GraphSourceKind::Mask
                                     : r.kind == static_cast<uint32_t>(GraphSourceKind::Gaiji) ? GraphSourceKind::Gaiji
                                                                                               : GraphSourceKind::Graph;
        // The lookup uses kind and path together, so one file used both as a mask and as a graph
        // is decoded for each. A hit shares the image, which lets prepare_scene count it once.
        if (auto held = pictures.find_graph(kind, r.path)) {
            g.set_file_image(std::move(held->image), held->placement, r.path, kind);
        } else {
            auto bytes = vfs.read_file(r.path);
            if (bytes.is_error())
                return Error::format("apply_snapshot_v1: failed to read {} from vfs: {}", r.path,
                                     bytes.error().to_string());
            if (kind == GraphSourceKind::Mask)
                TRY(load_mask_graph(g, r.path, bytes.value()));
            else if (kind == GraphSourceKind::Gaiji)
                TRY(load_gaiji_graph(g, r.path, bytes.value()));
            else
                TRY(load_graph(g, r.path, bytes.value()));
            pictures.remember_graph(g);
        }
        g.set_color_tone(r.tone_r, r.tone_g, r.tone_b);
        return {};
    }
    if (r.pixels) {
        // The sizes are signed 16-bit values about to be cast to unsigned 32-bit ones, where -1
        // would turn into 4294967295.
        if (r.width < 0 || r.height < 0 || r.display_width < 0 || r.display_height < 0)
            return Error::format("apply_snapshot_v1: graph {} has a negative size", r.id);
        TRY(g.load_from_slice(*r.pixels, static_cast<uint32_t>(r.width), static_cast<uint32_t>(r.height),
                              static_cast<uint32_t>(r.display_width), static_cast<uint32_t>(r.display_height), 0.0f, 0, 0));
        // The load above is passed zeros for its last three arguments, so the recorded offsets,
        // header values, path and tone are written over the buffer afterwards.
        g.offset_x = static_cast<uint16_t>(r.offset_x);
        g.offset_y = static_cast<uint16_t>(r.offset_y);
        g.aux_b = static_cast<uint16_t>(r.header_x);
        g.aux_c = static_cast<uint16_t>(r.header_y);
        g.path = r.path;
        // Pixels together with a path mean the picture had been modified. Setting the flag again
        // makes the next save store the pixels once more instead of trusting the file.
        g.modified = !r.path.empty();
        g.loaded = r.loaded;
        g.kind = static_cast<GraphSourceKind>(r.kind);
        g.tone_r = r.tone_r;
        g.tone_g = r.tone_g;
        g.tone_b = r.tone_b;
        ++g.generation;
    }
    return {};
}

// ---- validation

VoidResult check_link(int16_t link, size_t prim, std::string_view what) {
    // kNoPrim is the one value outside the table that a link may hold, meaning no link.
    if (link == kNoPrim || prim_id_valid(link)) return {};
    return Error::format("prim {}: {} {} out of range", prim, what, link);
}

// Follows `next_of` from every prim; a chain longer than the table is a cycle.
template <typename Next>
VoidResult check_acyclic(const std::vector<Prim>& prims, std::string_view what, Next next_of) {
    std::vector<uint8_t> state(prims.size(), 0);  // 0 unseen, 1 on the current walk, 2 done
    for (size_t start = 0; start < prims.size(); ++start) {
        size_t walked = 0;
        int32_t id = static_cast<int32_t>(start);
        std::vector<int32_t> path;
        // Each prim is entered once over all walks, so the cost grows with the table size and not
        // with its square. A walk ends at an id outside the table, at a prim that is done, or at
        // one on its own path.
        while (id >= 0 && static_cast<size_t>(id) < prims.size() && state[static_cast<size_t>(id)] == 0) {
            state[static_cast<size_t>(id)] = 1;
            path.push_back(id);
            id = next_of(prims[static_cast<size_t>(id)]);
            if (++walked > prims.size()) break;
        }
        // Reaching a prim still in state 1 means the walk came back to itself. With links 0 to 1,
        // 1 to 2 and 2 to 0, the walk from 0 marks all three, arrives at 0 again and reports prim
        // 0.
        if (id >= 0 && static_cast<size_t>(id) < prims.size() && state[static_cast<size_t>(id)] == 1)
            return Error::format("prim {}: {} links form a cycle", id, what);
        // Marking the path as done lets a later walk run into it without a false alarm. If prim 3
        // is done and prim 5 links to 3, the walk from 5 simply stops there.
        for (int32_t p : path) state[static_cast<size_t>(p)] = 2;
    }
    return {};
}

// The prim table a record describes, applied onto `live` (the table the game holds now).
Result<std::vector<Prim>> prims_from_record(const PrimManagerSnapshotV1& rec, const PrimManager& live) {
    std::vector<Prim> prims;
    prims.reserve(kPrimCount);
    // Records come in two forms. Without ids, the position in the list is the prim id, and rows
    // past the end of the list are taken from the live table. This is the form capture_scene
    // writes.
    if (rec.ids.empty()) {
        for (size_t k = 0; k < kPrimCount; ++k)
            prims.push_back(k < rec.prims.size() ? prim_from_record(rec.prims[k]) : live.get(static_cast<int16_t>(k)));
    } else {
        // With ids, each record goes to the row it names and the other rows become default prims,
        // not live ones. For ids 5 and 9, just those two rows are filled. An id beyond the table
        // is skipped, and of two records with the same id the later one stands.
        prims.assign(kPrimCount, Prim{});
        const size_t n = std::min(rec.ids.size(), rec.prims.size());
        for (size_t k = 0; k < n; ++k)
            if (rec.ids[k] < kPrimCount) prims[rec.ids[k]] = prim_from_record(rec.prims[k]);
    }
    // Links are checked after the table is complete, so rows taken over from the live table are
    // tested along with the recorded ones.
    for (size_t i = 0; i < prims.size(); ++i) {
        const Prim& p = prims[i];
        TRY(check_link(p.parent, i, "parent"));
        TRY(check_link(p.sprt, i, "sprt"));
        TRY(check_link(p.prev, i, "prev"));
        TRY(check_link(p.next, i, "next"));
        TRY(check_link(p.first_child, i, "first_child"));
        TRY(check_link(p.last_child, i, "last_child"));
    }
    // A loop in one of these chains would keep code that follows it to the end from ever
    // finishing.
    TRY(check_acyclic(prims, "parent", [](const Prim& p) { return int32_t{p.parent}; }));
    TRY(check_acyclic(prims, "next", [](const Prim& p) { return int32_t{p.next}; }));
    TRY(check_acyclic(prims, "sprt", [](const Prim& p) { return int32_t{p.sprt}; }));
    return prims;
}

// Fewer contexts than kThreadCount are accepted, since restore_thread_contexts fills up the rest.
VoidResult validate_vm(const VmSnapshotV1& vm) {
    if (vm.contexts.size() > kThreadCount)
        return Error::format("{} thread contexts (at most {})", vm.contexts.size(), kThreadCount);
    if (vm.current_thread >= kThreadCount) return Error::format("current thread {} out of range", vm.current_thread);
    for (size_t i = 0; i < vm.contexts.size(); ++i) {
        const auto& c = vm.contexts[i];
        // The base is tested first so that the subtraction cannot wrap below zero, and subtracting
        // avoids the overflow that adding two huge values could cause. If there were 100 slots,
        // base 60 would allow positions up to 40, and 41 would be refused.
        if (c.cur_stack_base >= static_cast<uint64_t>(script::kStackSlots) ||
            c.cur_stack_pos > static_cast<uint64_t>(script::kStackSlots) - c.cur_stack_base)
            return Error::format("thread {}: stack position {} + {} out of range", i, c.cur_stack_base, c.cur_stack_pos);
    }
    return {};
}

// Holds counts and ids to the sizes of the tables they are copied into, because commit_scene
// indexes those tables without tests of its own. Shorter lists are fine, except for the colour
// table, which must have exactly 256 entries as commit_scene reads them all.
VoidResult validate_motion_manager(const MotionManagerSnapshotV1& m) {
    if (m.colors.size() != kColorTableSize)
        return Error::format("colour table of {} entries (expected {})", m.colors.size(), kColorTableSize);
    if (!prim_id_valid(m.prim_manager.custom_root))
        return Error::format("custom root prim {} out of range", m.prim_manager.custom_root);
    if (m.prim_manager.prims.size() > kPrimCount || m.prim_manager.ids.size() > kPrimCount)
        return Error::format("{} prim records (at most {})", m.prim_manager.prims.size(), kPrimCount);
    if (m.graph_buffs.size() > kGraphCount)
        return Error::format("{} graph records (at most {})", m.graph_buffs.size(), kGraphCount);
    if (m.text_manager.slots.size() > kTextSlotCount)
        return Error::format("{} text slot records (at most {})", m.text_manager.slots.size(), kTextSlotCount);
    if (m.parts.entries.size() > kMaxPartsEntries)
        return Error::format("{} parts records (at most {})", m.parts.entries.size(), kMaxPartsEntries);
    if (m.parts.motions.size() > kPartsMotionSlots || m.parts.free_slots.size() > kPartsMotionSlots ||
        m.parts.free_count > kPartsMotionSlots)
        return Error::format("parts motion pool of {} records, {} free slots (at most {})", m.parts.motions.size(),
                             m.parts.free_slots.size(), kPartsMotionSlots);
    for (const auto& mo : m.parts.motions)
        if (mo.slot >= kPartsMotionSlots) return Error::format("parts motion slot {} out of range", mo.slot);
    for (uint8_t s : m.parts.free_slots)
        if (s >= kPartsMotionSlots) return Error::format("free parts motion slot {} out of range", s);
    if (m.gaiji.size() > kGaijiEntryLimit)
        return Error::format("{} gaiji records (at most {})", m.gaiji.size(), kGaijiEntryLimit);
    // The overlay prim may have no parent, so kNoPrim passes here, unlike for the custom root,
    // which must name a real prim.
    if (!prim_id_valid(m.dissolve1.prim.parent) && m.dissolve1.prim.parent != kNoPrim)
        return Error::format("dissolve prim parent {} out of range", m.dissolve1.prim.parent);
    return {};
}

// Everything an apply replaces, built before the live state is touched.
struct PreparedScene {
    std::vector<Prim> prims;
    std::vector<GraphBuff> graphs;
    std::vector<NvsgTexture> parts_entries;
    GaijiTable gaiji;
    GraphBuff dissolve_mask;
};

// Reads the live manager only for its generations and picture budget and does not change it. On an
// error the half-built scene is dropped.
Result<PreparedScene> prepare_scene(const MotionManagerSnapshotV1& rec, std::vector<Prim> prims, const MotionManager& mm,
                                    const Vfs& vfs) {
    PreparedScene out;
    out.prims = std::move(prims);

    // The table has full size from the start, and a buffer without a record stays empty. That is
    // how pictures missing from the save disappear on load.
    out.graphs.resize(kGraphCount);
    for (size_t i = 0; i < kGraphCount; ++i) {
        // Every buffer gets a generation the renderer has not seen.
        out.graphs[i].generation = i < mm.graphs.size() ? mm.graphs[i].generation + 1 : 1;
        out.graphs[i].reset();
    }
    // The pictures are counted as the live scene counts them (pictures.h): each decode once. A picture
    // shared with an earlier graph of the load costs nothing; a new one is counted as it comes, so a
    // save past the budget is refused before it has decoded much more than the budget.
    PictureCache pictures;
    // The shift by 20 turns bytes into whole MiB for the message: 268435456 becomes 256.
    const auto over_budget = [&] {
        return Error::format("the decoded pictures would take more than the {} MiB they may hold",
                             mm.picture_budget >> 20);
    };
    uint64_t decoded = 0;
    std::unordered_set<const void*> counted;
    for (const auto& g : rec.graph_buffs) {
        if (g.id < 0 || static_cast<size_t>(g.id) >= kGraphCount) continue;
        GraphBuff& graph = out.graphs[static_cast<size_t>(g.id)];
        TRY(graph_from_record(graph, g, vfs, pictures));
        // The image's identity tells whether its pixels were counted before. Two graphs sharing
        // one 1280 by 720 RGBA8 picture add 3686400 bytes once. Images of kind Buffer stay out of
        // the count.
        if (graph.image && graph.kind != GraphSourceKind::Buffer && counted.insert(graph.image.identity()).second)
            decoded += graph.image->pixels.size();
        if (decoded > mm.picture_budget) return over_budget();
    }

    // The list has at least kPartsEntries elements and grows when the record holds more, up to the
    // limit validation allows.
    out.parts_entries.resize(std::max(kPartsEntries, rec.parts.entries.size()));
    for (size_t k = 0; k < rec.parts.entries.size(); ++k) {
        const auto& r = rec.parts.entries[k];
        NvsgTexture& e = out.parts_entries[k];
        // These values serve entries that are not loaded. Loading, or taking a held sheet, can
        // replace the entry's contents, so tone, pause state and graph id are written again
        // further down.
        e.graph_id = r.graph_id;
        e.paused = r.paused;
        e.tone_r = r.tone_r;
        e.tone_g = r.tone_g;
        e.tone_b = r.tone_b;
        e.path = r.path;
        e.source_name = r.path;
        if (r.loaded && !r.path.empty()) {
            if (auto held = pictures.find_sheet(r.path)) {
                // Marked as loaded so that the toning step below treats a shared sheet like one
                // just read.
                held->loaded = true;
                e = std::move(*held);
            } else {
                TRY(load_parts_file(e, vfs, r.path));
                pictures.remember_sheet(e);
            }
            if (e.loaded) {
                // The smaller of the declared count and the number of frames present keeps the
                // index inside the frame list. The result of toning a frame is discarded, so it
                // cannot make the load fail.
                const uint64_t count = std::min<uint64_t>(e.entry_count, e.frames.size());
                for (uint64_t i = 0; i < count; ++i) (void)e.apply_color_tone(i, r.tone_r, r.tone_g, r.tone_b);
                e.tone_r = r.tone_r;
                e.tone_g = r.tone_g;
                e.tone_b = r.tone_b;
                // The frames now carry the recorded tone, so it also becomes their combined tone.
                // parts_record saves this value for a loaded set, so saving again right after a
                // load gives the same tone.
                e.pixel_tone = {r.tone_r, r.tone_g, r.tone_b};
                e.paused = r.paused;
                e.graph_id = r.graph_id;
            }
        }
        e.loaded = r.loaded && e.loaded;
    }

    for (const auto& r : rec.gaiji) {
        GraphBuff g;
        TRY(graph_from_record(g, r.graph, vfs, pictures));
        // If two records share name and size, the later one replaces the earlier.
        out.gaiji.insert_or_assign(GaijiKey{r.name, r.size}, std::move(g));
    }

    out.dissolve_mask.generation = mm.dissolve_mask.generation + 1;
    TRY(graph_from_record(out.dissolve_mask, rec.dissolve1.mask, vfs, pictures));
    const PictureHolders held{out.graphs, &out.gaiji, out.parts_entries, &out.dissolve_mask};
    // The running total above covers the graph buffers alone. This last count adds gaiji, parts
    // sheets and the dissolve mask, and a total exactly equal to the budget still passes.
    if (held_picture_bytes(held) > mm.picture_budget) return over_budget();
    return out;
}

// Overwrites the live scene with the prepared one. It relies on validate_motion_manager for the
// list sizes in rec and on prims_from_record for a table with kPrimCount rows, and must not run
// without them.
void commit_scene(const MotionManagerSnapshotV1& rec, PreparedScene prepared, MotionManager& mm) {
    for (size_t i = 0; i < kColorTableSize; ++i) {
        const auto& c = rec.colors[i];
        mm.colors.set(static_cast<uint8_t>(i), pack_rgba(c[0], c[1], c[2], c[3]));
    }
    mm.prims.custom_root = rec.prim_manager.custom_root;
    for (size_t k = 0; k < kPrimCount; ++k) mm.prims.get_mut(static_cast<int16_t>(k)) = prepared.prims[k];
    // The renderer drops the textures of every graph the load replaced (an empty graph would otherwise
    // keep showing its old texture).
    for (size_t i = 0; i < mm.graphs.size() && i < kGraphCount; ++i) {
        // This reads the outgoing buffers, so it has to happen before mm.graphs is replaced below.
        // Any trace of use is enough to list a buffer, even when it holds no image.
        const GraphBuff& old = mm.graphs[i];
        if (old.loaded || old.image || old.evicted || !old.path.empty()) mm.released_graphs.push_back(static_cast<uint16_t>(i));
    }
    mm.graphs = std::move(prepared.graphs);

    mm.parts.entries = std::move(prepared.parts_entries);
    mm.parts.motions = {};
    for (size_t k = 0; k < rec.parts.motions.size(); ++k) {
        const auto& r = rec.parts.motions[k];
        // The live record and the snapshot list the same six values in different orders, and both
        // are filled by position, so a reordering in either type must be followed here and in
        // parts_record.
        mm.parts.motions[k] = PartsMotionRecord{r.elapsed, r.duration, r.parts_id, r.entry, r.slot, r.active};
    }
    mm.parts.free_slots = {};
    std::copy(rec.parts.free_slots.begin(), rec.parts.free_slots.end(), mm.parts.free_slots.begin());
    // Turns the saved count back into a stack position. With 8 slots, 3 free ones give free_top 5,
    // leaving positions 5 to 7 free, and parts_record computes 3 from 5 again.
    mm.parts.free_top = static_cast<uint8_t>(kPartsMotionSlots - std::min<size_t>(rec.parts.free_count, kPartsMotionSlots));
    mm.gaiji = std::move(prepared.gaiji);

    const auto& d1 = rec.dissolve1;
    // Values 0 to 3 are taken as they are. Anything higher becomes None, so the enum does not
    // receive a number from outside that range.
    mm.dissolve.type = d1.type < 4 ? static_cast<DissolveType>(d1.type) : DissolveType::None;
    mm.dissolve.duration = d1.dur_ms;
    mm.dissolve.elapsed = d1.elapsed_ms;
    mm.dissolve.alpha = d1.alpha;
    mm.overlay_color_id = d1.color_id;
    mm.overlay_prim = prim_from_record(d1.prim);
    mm.dissolve_mask = std::move(prepared.dissolve_mask);

    const auto& d2 = rec.dissolve2;
    mm.dissolve2.mode = d2.mode;
    mm.dissolve2.chain = d2.fade_back_in;
    mm.dissolve2.color_id = d2.color_id;
    mm.dissolve2.elapsed = d2.elapsed_ms;
    mm.dissolve2.alpha = d2.alpha;
    // A recorded duration of 0 becomes 1, so the duration is never zero after a load.
    mm.dissolve2.duration = d2.dur_ms == 0 ? 1 : d2.dur_ms;

    // Fresh containers drop the motions of the scene being left. Those of the saved scene need no
    // restart, as bake_motions wrote their end values into the prims at capture.
    mm.alpha_motions = AlphaMotionContainer();
    mm.move_motions = MoveMotionContainer();
    mm.rotation_motions = RotationMotionContainer();
    mm.scale_motions = ScaleMotionContainer();
    mm.z_motions = ZMotionContainer();
    mm.v3d = V3dMotion{};
    mm.anims = AnimMotions{};
    // Lip sync is not saved: an entry of the scene the player left would write its mouth images into
    // a prim of the loaded scene.
    mm.lips = LipMotions{};
    mm.snow = std::vector<SnowSystem>(kSnowSystems);
}

// The parts pool's free-slot stack is the whole array; the slots from free_top on are free, so the
// count of free entries is 8 - free_top.
PartsManagerSnapshotV1 parts_record(const PartsManager& parts) {
    PartsManagerSnapshotV1 r;
    for (const auto& e : parts.entries) {
        // A loaded set is read again and toned once: with every tone since its load, combined.
        const std::array<uint8_t, 3> tone = e.loaded ? e.pixel_tone : std::array<uint8_t, 3>{e.tone_r, e.tone_g, e.tone_b};
        // source_name is preferred as the path to read on load, with path as the fallback when it
        // is empty.
        r.entries.push_back(PartsEntrySnapshotV1{e.graph_id, tone[0], tone[1], tone[2], e.paused,
                                                 e.source_name.empty() ? e.path : e.source_name, e.loaded});
    }
    for (const auto& m : parts.motions)
        r.motions.push_back(PartsMotionSnapshotV1{m.active, m.parts_id, m.entry, m.slot, m.elapsed, m.duration});
    r.free_slots.assign(parts.free_slots.begin(), parts.free_slots.end());
    r.free_count = static_cast<uint8_t>(kPartsMotionSlots - std::min<size_t>(parts.free_top, kPartsMotionSlots));
    return r;
}

MotionManagerSnapshotV1 capture_scene(const MotionManager& mm) {
    MotionManagerSnapshotV1 r;
    for (size_t id = 0; id < mm.graphs.size() && id < kGraphCount; ++id) {
        // Graphs from kTextGraphBase up are left out, so they come back empty from prepare_scene.
        // The text itself is saved through the text slots.
        if (id >= kTextGraphBase) continue;
        const GraphBuff& g = mm.graphs[id];
        if (g.loaded || g.image || !g.path.empty()) r.graph_buffs.push_back(graph_record(g, static_cast<int16_t>(id)));
    }
    r.parts = parts_record(mm.parts);
    r.dissolve1.type = static_cast<uint8_t>(mm.dissolve.type);
    r.dissolve1.color_id = mm.overlay_color_id;
    r.dissolve1.dur_ms = mm.dissolve.duration;
    r.dissolve1.elapsed_ms = mm.dissolve.elapsed;
    r.dissolve1.alpha = mm.dissolve.alpha;
    // The id 0 is just a filler, here and for the gaiji below: these buffers are not placed by id,
    // and graph_from_record uses it only in an error message.
    r.dissolve1.mask = graph_record(mm.dissolve_mask, 0);
    r.dissolve1.prim = prim_record(mm.overlay_prim);
    r.dissolve2 = Dissolve2SnapshotV1{mm.dissolve2.mode,  mm.dissolve2.color_id, mm.dissolve2.duration,
                                      mm.dissolve2.elapsed, mm.dissolve2.alpha,  mm.dissolve2.chain};
    r.prim_manager.custom_root = mm.prims.custom_root;
    r.prim_manager.prims.reserve(kPrimCount);
    // One record per cell in table order, with no ids written, so the position in the list is the
    // prim id on load.
    for (const auto& cell : mm.prims.cells()) r.prim_manager.prims.push_back(prim_record(cell.prim));
    // Must follow the loop above because it edits the captured copies. The live prims stay
    // untouched and their motions run on after the save.
    bake_motions(mm, r.prim_manager.prims);
    // Splits each colour from its lowest byte up: 0xFF332211 becomes 0x11, 0x22, 0x33, 0xFF.
    // commit_scene hands the four bytes to pack_rgba in that order.
    for (uint32_t c : mm.colors.colors)
        r.colors.push_back({static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
                            static_cast<uint8_t>(c >> 24)});
    r.text_manager = capture_text_manager(mm.text_manager);
    for (const auto& [key, graph] : mm.gaiji)
        r.gaiji.push_back(GaijiEntrySnapshotV1{key.name, static_cast<uint8_t>(key.size), graph_record(graph, 0)});
    return r;
}

}  // namespace

// ---- threads

VmSnapshotV1 capture_thread_contexts(const ThreadManager& threads) {
    // Kept apart from capture_save_state, which takes the result as an argument, so the caller
    // decides at which moment the threads are copied.
    VmSnapshotV1 vm;
    vm.current_thread = threads.current_id;
    vm.break_flag = threads.break_flag != 0;
    for (const auto& c : threads.contexts) {
        ContextSnapshotV1 r;
        r.id = c.id;
        r.stack.assign(c.stack.begin(), c.stack.end());
        r.cursor = c.cursor;
        r.cur_stack_pos = c.cur_stack_pos;
        r.cur_stack_base = c.cur_stack_base;
        r.start_addr = c.start_addr;
        r.return_value = c.return_value;
        r.state = c.state;
        r.wait_ms = c.wait_ms;
        r.sleep_ms = c.sleep_ms;
        r.should_exit = c.should_exit;
        r.should_break = c.should_break;
        vm.contexts.push_back(std::move(r));
    }
    return vm;
}

namespace {

// The table keeps its 32 contexts: a record with fewer leaves the rest fresh and idle.
void restore_thread_contexts(ThreadManager& threads, const VmSnapshotV1& vm) {
    threads.current_id = vm.current_thread;
    threads.break_flag = vm.break_flag ? 1 : 0;
    std::vector<script::Context> contexts;
    contexts.reserve(kThreadCount);
    for (uint32_t j = 0; j < kThreadCount; ++j) {
        if (j >= vm.contexts.size()) {
            contexts.emplace_back(0, j);
            continue;
        }
        const auto& r = vm.contexts[j];
        // A context gets its number from its place in the list, not from the recorded id.
        script::Context c(r.start_addr, j);
        // The stack keeps the size the new context gave it. Missing values become empty variants
        // and surplus ones are ignored.
        for (size_t i = 0; i < c.stack.size(); ++i) c.stack[i] = i < r.stack.size() ? r.stack[i] : script::Variant();
        c.cursor = r.cursor;
        c.cur_stack_pos = r.cur_stack_pos;
        c.cur_stack_base = r.cur_stack_base;
        c.return_value = r.return_value;
        // Keeps the low five bits of the state: 0x25 comes back as 0x05.
        c.state = r.state & 0x1F;
        c.wait_ms = r.wait_ms;
        c.sleep_ms = r.sleep_ms;
        c.should_exit = r.should_exit;
        c.should_break = r.should_break;
        contexts.push_back(std::move(c));
    }
    // The whole vector is swapped in at once, so a reference or pointer to an old context must not
    // be used after this call.
    threads.contexts = std::move(contexts);
}

}  // namespace

// ---- the whole state

SaveStateSnapshotV1 capture_save_state(World& world, VmSnapshotV1 vm) {
    SaveStateSnapshotV1 s;
    {
        // The inner block limits how long the globals stay locked: the lock is released before the
        // scene is captured.
        auto globals = script::lock_globals();
        s.globals = globals->collect_non_volatile();
    }
    s.motion_manager = capture_scene(world.motion_manager);
    s.bgm = capture_bgm_player(world);
    s.se = capture_se_player(world);
    s.history.entries = world.history.entries;
    s.history.pending = world.history.pending;
    s.vm = std::move(vm);
    s.resume_thread = world.save_manager.save_resume_thread;
    return s;
}

// Looks at the record alone and needs no world, so it can be run before anything is loaded. Checks
// that depend on the live prim table or on files come later, in apply_save_state.
VoidResult validate_save_state(const SaveStateSnapshotV1& snapshot) {
    TRY(validate_motion_manager(snapshot.motion_manager).context("MotionManagerSnapshotV1"));
    TRY(validate_vm(snapshot.vm).context("VmSnapshotV1"));
    TRY(validate_sound_players(snapshot.bgm, snapshot.se));
    if (snapshot.history.entries.size() > HistoryManager::kMaxEntries)
        return Error::format("HistoryManager: {} entries (at most {})", snapshot.history.entries.size(),
                             HistoryManager::kMaxEntries);
    // Having no resume thread is valid. If one is given, it must lie between 0 and kThreadCount -
    // 1.
    if (snapshot.resume_thread && (*snapshot.resume_thread < 0 || *snapshot.resume_thread >= static_cast<int32_t>(kThreadCount)))
        return Error::format("resume thread {} out of range", *snapshot.resume_thread);
    return {};
}

VoidResult apply_save_state(const SaveStateSnapshotV1& snapshot, World& world, ThreadManager& threads) {
    TRY(validate_save_state(snapshot).context("check SaveStateSnapshotV1"));
    auto& mm = world.motion_manager;
    // Comes before prepare_scene so that a broken prim table is refused before files are read or
    // pictures decoded.
    std::vector<Prim> prims = TRY(prims_from_record(snapshot.motion_manager.prim_manager, mm.prims)
                                      .context("MotionManagerSnapshotV1")
                                      .context("check SaveStateSnapshotV1"));
    PreparedScene prepared =
        TRY(prepare_scene(snapshot.motion_manager, std::move(prims), mm, world.vfs).context("apply MotionManagerSnapshotV1"));

    // Nothing below fails.
    world.history.entries = snapshot.history.entries;
    world.history.pending = snapshot.history.pending;
    world.history.text_counter = 0;
    world.save_manager.thread_next_marker = snapshot.resume_thread;
    commit_scene(snapshot.motion_manager, std::move(prepared), mm);
    apply_text_manager(snapshot.motion_manager.text_manager, mm.text_manager);
    {
        // The restored text goes to translation as printed text does.
        const HistoryEntry& entry = world.history.current();
        mm.text_manager.note_restored_text(entry.name ? std::optional<std::string_view>(*entry.name) : std::nullopt,
                                           entry.text ? std::optional<std::string_view>(*entry.text) : std::nullopt);
    }
    // Read-text marks only grow: the slot's marks are merged into the current ones.
    auto& words = mm.text_manager.read_text;
    const auto& saved = snapshot.motion_manager.text_manager.read_text;
    // Each word keeps the bits set on either side: current 0011 and saved 0101 give 0111. Words
    // beyond the shorter list stay as they are.
    for (size_t i = 0; i < words.size() && i < saved.size(); ++i) words[i] |= saved[i];
    apply_sound_players(snapshot.bgm, snapshot.se, world);
    {
        auto globals = script::lock_globals();
        globals->restore_non_volatile(snapshot.globals);
    }
    restore_thread_contexts(threads, snapshot.vm);
    return {};
}

// ---- the text manager

TextManagerSnapshotV1 capture_text_manager(const TextManager& text) {
    TextManagerSnapshotV1 r;
    r.slots.reserve(text.slots.size());
    for (const auto& slot : text.slots) r.slots.push_back(snapshot_slot(slot));
    // The read marks are copied here, but apply_text_manager does not restore them, because
    // apply_save_state merges them itself.
    r.read_text = text.read_text;
    return r;
}

// Slots the record does not hold come back fresh. No slot keeps a thread to wake from before the load.
void apply_text_manager(const TextManagerSnapshotV1& record, TextManager& text) {
    for (size_t i = 0; i < text.slots.size(); ++i) {
        TextSlot& slot = text.slots[i];
        slot.notify_thread.reset();
        slot.notify_pending = false;
        // A fresh slot is made by recording a default one and restoring that, so both cases reset
        // the slot through the same code.
        restore_slot(slot, i < record.slots.size() ? record.slots[i] : snapshot_slot(TextSlot{}));
        // The saved slot knows neither scale: the screen's, as they are now, apply.
        slot.set_text_scale(text.text_scale);
        slot.set_hidpi_scale(text.hidpi_scale);
    }
}

// ---- the music and sound-effect players

namespace {

using audio_player::AudioDuration;
using audio_player::AudioSource;
using audio_player::SoundChannels;

// Every slot that holds data, sounds or remembers a path. A sound fading out after a stop is saved
// as not playing: the load must not start it again.
template <typename Slot>
std::vector<Slot> player_records(const SoundChannels& player) {
    std::vector<Slot> records;
    for (uint32_t n = 0; n < player.slots.size(); ++n) {
        const auto& slot = player.slots[n];
        const int32_t id = player.id(n);
        // Without a backend nothing counts as sounding, yet a slot with a source or path is still
        // saved. When this is true the backend exists, which is what lets is_stopping be called on
        // it below.
        const bool sounding = player.backend && player.backend->is_playing(id);
        if (!slot.source && !sounding && !slot.path) continue;
        Slot r;
        r.index = static_cast<decltype(r.index)>(n);
        r.path = slot.path;
        r.sound_type = slot.sound_type;
        r.volume = slot.volume;
        r.playing = sounding && !player.backend->is_stopping(id);
        r.looping = slot.looping;
        r.pan = static_cast<float>(slot.pan);
        records.push_back(std::move(r));
    }
    return records;
}

// Checks the version and the number of records, not the slot index in each one, which apply_player
// tests itself.
VoidResult validate_player(std::string_view record, uint16_t version, size_t records, size_t slots) {
    if (version != 1) return Error::format("unsupported {} version: {}", record, version);
    if (records > slots) return Error::format("{}: {} slot records (at most {})", record, records, slots);
    return {};
}

float unit_or(float v, float fallback) { return std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : fallback; }

// Resets every slot (type volumes stay), then loads and plays what the records name. A record for a
// slot the player does not have is skipped; a sound that fails to load or play is logged and skipped.
template <typename Slot, typename Play>
void apply_player(SoundChannels& player, const std::vector<Slot>& records, const Vfs& vfs, Play play) {
    for (uint32_t n = 0; n < player.slots.size(); ++n) {
        auto& slot = player.slots[n];
        // A zero duration asks for no fade, and the stop comes before the sound's data is
        // unloaded.
        if (player.backend) player.backend->stop(player.id(n), AudioDuration::zero());
        if (slot.source) {
            slot.source.reset();
            if (player.backend) player.backend->unload(player.id(n));
        }
        // Slots without a record are cleared too, so nothing from the scene being left plays on.
        slot = audio_player::SoundSlot{};
    }
    for (const auto& r : records) {
        if (r.index >= player.slots.size()) {
            LOG_DEBUG(kTarget, "load: {} slot {} skipped: no such slot", player.label, r.index);
            continue;
        }
        auto& slot = player.slots[r.index];
        // Set before loading, so a slot whose file cannot be loaded has already been given its
        // recorded settings when the record is abandoned.
        slot.sound_type = r.sound_type;
        slot.volume = unit_or(r.volume, 1.0f);
        slot.looping = r.looping;
        slot.pan = unit_or(r.pan, 0.5f);
        // The sound data is not in the record, so a path is the only way to get it back. Without
        // one the slot has no source and is not played.
        if (r.path) {
            if (auto loaded = player.load(r.index, AudioSource::from_path(*r.path), vfs); loaded.is_error()) {
                LOG_WARN(kTarget, "load: {} slot {} not restored: {}", player.label, r.index, loaded.error().to_string());
                continue;
            }
        }
        if (!r.playing || !slot.source) continue;
        if (auto played = play(r.index, slot.looping, slot.volume, slot.pan); played.is_error())
            LOG_WARN(kTarget, "load: {} slot {} not restarted: {}", player.label, r.index, played.error().to_string());
    }
}

}  // namespace

BgmPlayerSnapshotV1 capture_bgm_player(const World& world) {
    // The 1 is the version number, and validate_player refuses any other, so the two must change
    // together.
    return {1, player_records<BgmSlotSnapshotV1>(world.bgm_player)};
}

SePlayerSnapshotV1 capture_se_player(const World& world) { return {1, player_records<SeSlotSnapshotV1>(world.se_player)}; }

VoidResult validate_sound_players(const BgmPlayerSnapshotV1& bgm, const SePlayerSnapshotV1& se) {
    TRY(validate_player("BgmPlayerSnapshotV1", bgm.version, bgm.slots.size(), audio_player::kBgmChannels));
    TRY(validate_player("SePlayerSnapshotV1", se.version, se.slots.size(), audio_player::kSeSlots));
    return {};
}

// Returns nothing because apply_player logs failures slot by slot. One missing sound file
// therefore leaves its slot silent but does not stop the load.
void apply_sound_players(const BgmPlayerSnapshotV1& bgm, const SePlayerSnapshotV1& se, World& world) {
    const Vfs& vfs = world.vfs;
    apply_player(world.bgm_player, bgm.slots, vfs, [&](uint32_t n, bool looping, float volume, double pan) {
        return world.bgm_player.play(n, looping, vfs, volume, pan);
    });
    // The sound-effect player's play call takes a duration that the music player's does not, zero
    // here. Passing a callable lets apply_player serve both.
    apply_player(world.se_player, se.slots, vfs, [&](uint32_t n, bool looping, float volume, double pan) {
        return world.se_player.play(n, looping, AudioDuration::zero(), vfs, volume, pan);
    });
}

}  // namespace lumo::subsystem
