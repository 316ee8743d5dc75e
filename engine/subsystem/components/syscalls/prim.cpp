/*
 * Carries out script calls that link, type, change and hit-test prims, the nodes of the scene tree
 * held by the World's MotionManager. Handlers check their arguments first, then edit the prim in
 * place and set attribute bits such as the changed bit. Typed setters call set_type before they
 * fill in fields, so their values are the ones that stay. The hit test also notes each query in a
 * process-wide list under its own mutex, which other code takes or clears through the three
 * functions at the end.
 */
#include "engine/subsystem/components/syscalls/prim.h"

#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/world.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using resources::Prim;
using resources::PrimManager;
using resources::PrimType;
using resources::kMaxGraphId;
using resources::kMaxPrimId;

namespace {

// PrimSetClip takes a narrower id range than the other setters, which go up to kMaxPrimId.
constexpr uint32_t kMaxClipPrimId = 1023;
constexpr int32_t kMinZ = 100;
constexpr int32_t kMaxZ = 10000;
// Factors are in thousandths: reset_sprite_fields uses 1000 as the neutral value, so the limits
// stand for a tenth and ten times the size.
constexpr int32_t kMinFactor = 100;
constexpr int32_t kMaxFactor = 10000;
constexpr int32_t kFullTurn = 3600;

// Guards g_hit_queries. It is held just for the list operation itself, never while a prim is
// tested.
std::mutex g_hit_mutex;
std::vector<PrimHitQuery> g_hit_queries;

PrimManager& prims_of(World& world) { return world.motion_manager.prims; }

// A prim id 0..4095 (the root accepted).
std::optional<int16_t> prim_or_root_arg(const SyscallArgs& args, size_t index) {
    auto id = arg_index(args, index, kMaxPrimId);
    if (!id) return std::nullopt;
    return static_cast<int16_t>(*id);
}

// For typed setters, where a missing or non-Int argument means 0. The single-field setters use
// arg_low16 directly and keep the old value instead.
int16_t field_or_zero(const SyscallArgs& args, size_t index) { return arg_low16(args, index).value_or(0); }

int16_t clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(std::clamp(v, lo, hi)); }

// An angle in tenths of a degree folded into 0..3599 (negative angles wrap upwards).
int16_t fold_angle(int32_t angle) {
    // The remainder takes the sign of the dividend in C++, hence the correction: -900 stays -900
    // and becomes 2700, while 4500 gives 900. The result always fits 16 bits.
    int32_t a = angle % kFullTurn;
    if (a < 0) a += kFullTurn;
    return static_cast<int16_t>(a);
}

// ---- tree and type

Result<Variant> prim_group_in(World& world, const SyscallArgs& args) {
    auto child = arg_prim(args, 0);
    auto parent = prim_or_root_arg(args, 1);
    // The script names the child first, add_child the parent first. The parent may be the root,
    // the child may not.
    if (child && parent) prims_of(world).add_child(*parent, *child);
    return Variant();
}

Result<Variant> prim_group_out(World& world, const SyscallArgs& args) {
    if (auto id = arg_prim(args, 0)) prims_of(world).unlink(*id);
    return Variant();
}

Result<Variant> prim_group_move(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    auto anchor = arg_prim(args, 1);
    // The arguments swap here too: the script gives the prim to move and then the anchor it is to
    // follow.
    if (id && anchor) prims_of(world).insert_after(*anchor, *id);
    return Variant();
}

Result<Variant> prim_set_null(World& world, const SyscallArgs& args) {
    if (auto id = arg_prim(args, 0)) prims_of(world).set_type(*id, resources::PrimTypeNone);
    return Variant();
}

Result<Variant> prim_exit_group(World& world, const SyscallArgs& args) {
    // Traces the raw value before the range check, so that ids the call then ignores show up as
    // well.
    if (auto raw = arg_int(args, 0); raw && trace::config().prim()) {
        LOG_INFO("lumo::trace", "prim_exit_group: id={}", *raw);
    }
    if (auto id = prim_or_root_arg(args, 0)) {
        // The root is recorded both as a request on the World and in the PrimManager; the two are
        // written together so that they agree.
        world.custom_root_request = *id;
        prims_of(world).custom_root = *id;
    }
    return Variant();
}

// ---- single fields

Result<Variant> prim_set_alpha(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    auto alpha = arg_index(args, 1, 255);
    if (id && alpha) prims_of(world).get_mut(*id).alpha = static_cast<uint8_t>(*alpha);
    return Variant();
}

Result<Variant> prim_set_blend(World& world, const SyscallArgs& args) {
    auto id = prim_or_root_arg(args, 0);
    auto value = arg_index(args, 1, 1);
    // Only 0 and 1 count as a value; any other number leaves the flag as it was.
    if (id && value) prims_of(world).get_mut(*id).blend = *value == 1;
    return Variant();
}

Result<Variant> prim_set_draw(World& world, const SyscallArgs& args) {
    auto id = prim_or_root_arg(args, 0);
    auto value = arg_index(args, 1, 1);
    if (id && value) prims_of(world).get_mut(*id).draw = *value == 1;
    return Variant();
}

Result<Variant> prim_set_xy(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    // Each coordinate is optional and a missing one keeps its value, so a script can move a prim
    // along one axis. The changed bit is set even if neither is given.
    if (auto x = arg_low16(args, 1)) p.x = *x;
    if (auto y = arg_low16(args, 2)) p.y = *y;
    p.attr |= resources::kPrimAttrChanged;
    return Variant();
}

// w/h or u/v: each given value also sets the source-window bit.
void set_window_pair(Prim& p, const SyscallArgs& args, int16_t Prim::*first, int16_t Prim::*second) {
    // The member pointers let one routine serve both w/h and u/v. A value that is not given
    // neither changes its field nor turns on the source window.
    if (auto a = arg_low16(args, 1)) {
        p.*first = *a;
        p.attr |= resources::kPrimAttrSourceWindow;
    }
    if (auto b = arg_low16(args, 2)) {
        p.*second = *b;
        p.attr |= resources::kPrimAttrSourceWindow;
    }
    p.attr |= resources::kPrimAttrChanged;
}

Result<Variant> prim_set_wh(World& world, const SyscallArgs& args) {
    if (auto id = arg_prim(args, 0)) set_window_pair(prims_of(world).get_mut(*id), args, &Prim::w, &Prim::h);
    return Variant();
}

Result<Variant> prim_set_uv(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    // Only sprites take u and v through this call; a prim of another type is left untouched,
    // including its changed bit.
    if (p.type == resources::PrimTypeSprt) set_window_pair(p, args, &Prim::u, &Prim::v);
    return Variant();
}

Result<Variant> prim_set_op(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    if (p.type != resources::PrimTypeSprt) return Variant();
    auto x = arg_low16(args, 1);
    auto y = arg_low16(args, 2);
    if (x) p.op.x = *x;
    if (y) p.op.y = *y;
    p.attr |= resources::kPrimAttrChanged;
    // The own-origin bit needs at least one coordinate, so a call with neither leaves the choice
    // of origin as it was.
    if (x || y) p.attr |= resources::kPrimAttrOwnOrigin;
    return Variant();
}

Result<Variant> prim_set_z(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    const Variant& z = arg(args, 1);
    // Three cases: an Int sets z, clamped to 100..10000 (50 becomes 100), and turns depth on; true
    // turns depth on with the z already stored; anything else, including a missing argument, turns
    // depth off but keeps z for a later true.
    if (auto v = z.as_int()) {
        p.z = clamp16(*v, kMinZ, kMaxZ);
        p.attr |= resources::kPrimAttrDepth;
    } else if (z.is_true()) {
        p.attr |= resources::kPrimAttrDepth;
    } else {
        p.attr &= ~resources::kPrimAttrDepth;
    }
    p.attr |= resources::kPrimAttrChanged;
    return Variant();
}

void set_angle(Prim& p, const SyscallArgs& args) {
    // Shared by PrimSetRS and PrimSetRS2. Without an angle the prim keeps its rotation, so a
    // script can change the scale alone.
    if (auto angle = arg_int(args, 1)) {
        p.angle = fold_angle(*angle);
        p.attr |= resources::kPrimAttrChanged;
    }
}

Result<Variant> prim_set_rs(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    set_angle(p, args);
    if (auto scale = arg_int(args, 2)) {
        // One scale for both axes, clamped rather than refused: 50 becomes 100 and 20000 becomes
        // 10000.
        p.factor.x = p.factor.y = clamp16(*scale, kMinFactor, kMaxFactor);
        p.attr |= resources::kPrimAttrChanged;
    }
    return Variant();
}

Result<Variant> prim_set_rs2(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    Prim& p = prims_of(world).get_mut(*id);
    set_angle(p, args);
    if (auto sx = arg_int(args, 2)) {
        p.factor.x = clamp16(*sx, kMinFactor, kMaxFactor);
        p.attr |= resources::kPrimAttrChanged;
    }
    if (auto sy = arg_int(args, 3)) {
        p.factor.y = clamp16(*sy, kMinFactor, kMaxFactor);
        p.attr |= resources::kPrimAttrChanged;
    }
    return Variant();
}

// The integer part of the World's scale factor, at least 1 (a factor below 1, or not a number, would
// divide by zero).
uint32_t clip_divisor(double scale_factor) {
    // Written as a negated comparison because every comparison with NaN is false; a plain "below
    // 1" test would let NaN through to the cast.
    if (!(scale_factor >= 1.0)) return 1;
    // The cap keeps the cast below within the range of uint32_t for huge or infinite factors.
    if (scale_factor >= 65536.0) return 65536;
    return static_cast<uint32_t>(scale_factor);
}

Result<Variant> prim_set_clip(World& world, const SyscallArgs& args) {
    auto id = arg_index(args, 0, kMaxClipPrimId);
    if (!id || *id == 0) return Variant();
    Prim& p = prims_of(world).get_mut(static_cast<int16_t>(*id));
    uint32_t s = clip_divisor(world.scale_factor);
    // The window starts at the origin and covers the whole unscaled screen: 1920x1080 at factor
    // 2.0 gives w 960 and h 540. Only the low 16 bits of each size are kept.
    p.u = 0;
    p.v = 0;
    p.w = static_cast<int16_t>(static_cast<uint16_t>(world.window_width / s));
    p.h = static_cast<int16_t>(static_cast<uint16_t>(world.window_height / s));
    p.attr |= resources::kPrimAttrChanged;
    return Variant();
}

// ---- typed setters

// The fields PrimSetSprt and PrimSetSnow give after the type change.
void reset_sprite_fields(Prim& p, const SyscallArgs& args, int16_t graph_id) {
    // Puts the prim back to a plain state: opaque, unrotated, factor 1000 and all attribute bits
    // cleared. Depth, own origin or a source window must therefore be set after the typed call,
    // not before it.
    p.op = {0, 0};
    p.alpha = 255;
    p.blend = false;
    p.angle = 0;
    p.factor = {1000, 1000};
    p.u = p.v = 0;
    p.w = p.h = 0;
    p.x = field_or_zero(args, 2);
    p.y = field_or_zero(args, 3);
    p.z = 1000;
    p.graph_id = graph_id;
    p.attr = 0;
}

Result<Variant> prim_set_sprt(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    auto graph = arg_int(args, 1);
    // The cast keeps the comparison signed; against an unsigned limit, -1 and -2 would turn into
    // huge numbers and be refused. All checks come before set_type, so a bad graph id leaves the
    // prim with its old type.
    if (!id || !graph || *graph < -2 || *graph > static_cast<int32_t>(kMaxGraphId)) return Variant();
    PrimManager& prims = prims_of(world);
    prims.set_type(*id, resources::PrimTypeSprt);
    reset_sprite_fields(prims.get_mut(*id), args, static_cast<int16_t>(*graph));
    return Variant();
}

Result<Variant> prim_set_snow(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    auto snow = arg_index(args, 1, 1);
    if (!id || !snow) return Variant();
    PrimManager& prims = prims_of(world);
    prims.set_type(*id, resources::PrimTypeSnow);
    // The graph_id field carries the 0 or 1 of the snow argument here, not the number of a graph
    // buffer.
    reset_sprite_fields(prims.get_mut(*id), args, static_cast<int16_t>(*snow));
    return Variant();
}

Result<Variant> prim_set_text(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    PrimManager& prims = prims_of(world);
    prims.set_type(*id, resources::PrimTypeText);
    Prim& p = prims.get_mut(*id);
    p.alpha = 255;
    p.blend = false;
    p.x = field_or_zero(args, 2);
    p.y = field_or_zero(args, 3);
    // An index that is missing or out of range falls back to slot 0 instead of cancelling the
    // call, unlike the graph id in PrimSetSprt.
    p.text_index = static_cast<int16_t>(arg_index(args, 1, resources::kTextSlotCount - 1).value_or(0));
    // Clears this one bit and leaves the others as they are after set_type, where the sprite
    // setters clear them all.
    p.attr &= ~resources::kPrimAttrSourceWindow;
    return Variant();
}

Result<Variant> prim_set_tile(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    PrimManager& prims = prims_of(world);
    prims.set_type(*id, resources::PrimTypeTile);
    Prim& p = prims.get_mut(*id);
    p.alpha = 255;
    p.blend = false;
    p.x = field_or_zero(args, 2);
    p.y = field_or_zero(args, 3);
    p.w = field_or_zero(args, 4);
    p.h = field_or_zero(args, 5);
    auto colour = arg_int(args, 1);
    // Accepts -1..255; a missing value or one outside that range becomes 255, so 300 and -2 both
    // give 255.
    p.tile = colour && *colour >= -1 && *colour <= 255 ? static_cast<int16_t>(*colour) : int16_t{255};
    return Variant();
}

// ---- hit test

Result<Variant> prim_hit(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    bool mode = arg_flag(args, 1);
    // Recorded before the test, so a query is listed whether or not it hits.
    record_prim_hit_query(static_cast<uint32_t>(*id), mode);
    bool inside = false;
    int32_t cx = 0;
    int32_t cy = 0;
    {
        // The three cursor values are copied under one guard so that they belong together; the
        // scope ends it before the hit test runs.
        resources::InputManager::BusyGuard guard(world.input);
        inside = world.input.cursor_in;
        cx = world.input.cursor_x;
        cy = world.input.cursor_y;
    }
    const auto& mm = world.motion_manager;
    return Variant::from_bool(resources::hit_test(mm.prims, mm.graphs, *id, mode, inside, cx, cy));
}

constexpr std::array<SyscallEntry, 21> kEntries = {{
    {"PrimExitGroup", prim_exit_group},
    {"PrimGroupIn", prim_group_in},
    {"PrimGroupMove", prim_group_move},
    {"PrimGroupOut", prim_group_out},
    {"PrimHit", prim_hit},
    {"PrimSetAlpha", prim_set_alpha},
    {"PrimSetBlend", prim_set_blend},
    {"PrimSetClip", prim_set_clip},
    {"PrimSetDraw", prim_set_draw},
    {"PrimSetNull", prim_set_null},
    {"PrimSetOP", prim_set_op},
    {"PrimSetRS", prim_set_rs},
    {"PrimSetRS2", prim_set_rs2},
    {"PrimSetSnow", prim_set_snow},
    {"PrimSetSprt", prim_set_sprt},
    {"PrimSetText", prim_set_text},
    {"PrimSetTile", prim_set_tile},
    {"PrimSetUV", prim_set_uv},
    {"PrimSetWH", prim_set_wh},
    {"PrimSetXY", prim_set_xy},
    {"PrimSetZ", prim_set_z},
}};

}  // namespace

std::span<const SyscallEntry> prim_syscalls() { return kEntries; }

void record_prim_hit_query(uint32_t prim, bool mode) {
    std::lock_guard lock(g_hit_mutex);
    // A full list drops new pairs silently. The limit also bounds the linear search for duplicates
    // below.
    if (g_hit_queries.size() >= kPrimHitQueryLimit) return;
    PrimHitQuery q{prim, mode};
    if (std::find(g_hit_queries.begin(), g_hit_queries.end(), q) != g_hit_queries.end()) return;
    g_hit_queries.push_back(q);
}

std::vector<PrimHitQuery> take_prim_hit_queries() {
    std::lock_guard lock(g_hit_mutex);
    std::vector<PrimHitQuery> out;
    // The swap hands over the stored pairs without copying them and leaves the shared list empty
    // while the lock is still held, so no pair is lost between the two steps.
    out.swap(g_hit_queries);
    return out;
}

void clear_prim_hit_queries() {
    std::lock_guard lock(g_hit_mutex);
    g_hit_queries.clear();
}

}  // namespace lumo::subsystem::components::syscalls
