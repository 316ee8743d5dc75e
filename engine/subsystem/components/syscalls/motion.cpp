/*
 * Turns script arguments into calls on the motion containers and the camera held by the World's
 * motion manager. A start handler resolves the prim, fills in missing values from it, checks
 * duration and curve, and only then pushes the motion, so a refused call changes nothing.
 * Templates take a container as a parameter to share the start, stop and test code between motion
 * kinds. Pausing bypasses the containers and sets a flag on the prim or the camera. No state is
 * kept here between calls.
 */
#include "engine/subsystem/components/syscalls/motion.h"

#include "engine/subsystem/resources/scene_limits.h"
#include "engine/subsystem/world.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

using resources::Prim;
using resources::PrimManager;
using resources::kMaxPrimId;
using resources::motion_manager::AlphaMotionType;
using resources::motion_manager::MotionManager;
using resources::motion_manager::MotionType;

namespace {

// Both ends are allowed. A duration of 0 is refused rather than treated as an instant change.
constexpr int32_t kMinDuration = 1;
constexpr int32_t kMaxDuration = 300000;
// Limits for scale factors given by the script. The upper one fits in 16 bits, so narrowing such a
// value for the push does not change it.
constexpr int32_t kMinFactor = 100;
constexpr int32_t kMaxFactor = 10000;

PrimManager& prims_of(World& world) { return world.motion_manager.prims; }

// A duration in milliseconds, 1..300000.
std::optional<int32_t> duration_arg(const SyscallArgs& args, size_t index) {
    // There is no default: without a valid duration the start handlers give up before pushing.
    return arg_int_in(args, index, kMinDuration, kMaxDuration);
}

// An easing curve, Int 1..5.
std::optional<MotionType> type_arg(const SyscallArgs& args, size_t index) {
    auto t = arg_int(args, index);
    // Checked before the cast, so that no number outside 1..5 enters the enum.
    if (!t || *t < 1 || *t > 5) return std::nullopt;
    return static_cast<MotionType>(*t);
}

// One field of the prim, read with a short exclusive access (the value the motion starts from when the
// script leaves it out).
template <typename F>
auto read_prim(World& world, int16_t id, F field) {
    // The access ends when this function returns, so none is open when a handler goes on to push a
    // motion. The field comes back by value and does not depend on the access.
    resources::PrimMut p = prims_of(world).borrow_mut(id);
    return field(*p);
}

// A 16-bit argument (move, rotation, z): the low 16 bits of an Int, else the prim's field.
template <typename F>
int16_t field16_or(World& world, const SyscallArgs& args, size_t index, int16_t id, F field) {
    // Large numbers wrap instead of being refused: 70000 becomes 4464 and 40000 becomes -25536.
    // The prim is read only when the argument is not an Int.
    if (auto v = arg_int(args, index)) return low16(*v);
    return read_prim(world, id, field);
}

// An argument checked against lo..hi (alpha, scale): outside the range or not an Int, the prim's field.
template <typename F>
int32_t ranged_or(World& world, const SyscallArgs& args, size_t index, int32_t lo, int32_t hi, int16_t id, F field) {
    // Values are not clamped: an alpha of 300 gives the prim's present alpha, not 255.
    if (auto v = arg_int(args, index); v && *v >= lo && *v <= hi) return *v;
    return read_prim(world, id, field);
}

// A pause flag argument: Nil asks, Int 0 or 1 sets; anything else is refused.
enum class PauseFlag { Query, Clear, Set, Invalid };

// Nil is tested first, because the index check below would reject it and a query would come out as
// Invalid. An Int such as 2 or -1 is Invalid too.
PauseFlag pause_flag_arg(const SyscallArgs& args, size_t index) {
    if (arg(args, index).is_nil()) return PauseFlag::Query;
    auto v = arg_index(args, index, 1);
    if (!v) return PauseFlag::Invalid;
    return *v == 1 ? PauseFlag::Set : PauseFlag::Clear;
}

// Stop and Test of every motion kind: the prim id only.

template <auto Container>
Result<Variant> motion_stop(World& world, const SyscallArgs& args) {
    // Container is a pointer to a member of MotionManager, so one template serves several motion
    // kinds. A bad prim id is ignored.
    if (auto id = arg_prim(args, 0)) (world.motion_manager.*Container).stop(*id);
    return Variant();
}

// A bad prim id counts as not moving; the && keeps the empty id from being dereferenced.
template <auto Container>
Result<Variant> motion_test(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    return Variant::from_bool(id && (world.motion_manager.*Container).test(*id));
}

// ---- alpha

Result<Variant> motion_alpha(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    auto alpha = [](const Prim& p) { return static_cast<int32_t>(p.alpha); };
    // Source and destination fall back separately. Leaving out only the source fades from the
    // alpha the prim has now; leaving out both gives a motion with equal ends.
    auto src = ranged_or(world, args, 1, 0, 255, *id, alpha);
    auto dst = ranged_or(world, args, 2, 0, 255, *id, alpha);
    auto duration = duration_arg(args, 3);
    if (!duration) return Variant();
    // Only Int 1 selects Immediate. Anything else, even a missing or non-Int argument, means
    // Linear, so unlike the other starts this one never refuses a call for its type.
    auto type = arg_int(args, 4) == 1 ? AlphaMotionType::Immediate : AlphaMotionType::Linear;
    // TRY hands a failed push on to the caller as the result of the syscall. Both alphas are
    // already within 0..255, so the casts lose nothing.
    TRY(world.motion_manager.alpha_motions.push(*id, static_cast<uint8_t>(src), static_cast<uint8_t>(dst), *duration,
                                                type, arg_flag(args, 5)));
    return Variant();
}

// ---- move

Result<Variant> motion_move(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    auto x = [](const Prim& p) { return p.x; };
    auto y = [](const Prim& p) { return p.y; };
    // Each coordinate falls back on its own. Giving only a destination x of 100 moves the prim
    // there from its present x, with y the same at both ends.
    int16_t src_x = field16_or(world, args, 1, *id, x);
    int16_t src_y = field16_or(world, args, 2, *id, y);
    int16_t dst_x = field16_or(world, args, 3, *id, x);
    int16_t dst_y = field16_or(world, args, 4, *id, y);
    auto duration = duration_arg(args, 5);
    auto type = type_arg(args, 6);
    // The steps so far have only read the prim, so returning here leaves it and its running
    // motions as they were.
    if (!duration || !type) return Variant();
    // Unlike the alpha start, nothing is passed on from the push, so the script gets nil whether
    // or not a motion began.
    world.motion_manager.move_motions.push(*id, src_x, src_y, dst_x, dst_y, *duration, *type, arg_flag(args, 7));
    return Variant();
}

// ---- rotation and z: prim, src, dst, duration, type, reverse; left-out values come from the prim

template <auto Container, auto Field>
Result<Variant> single_value_motion(World& world, const SyscallArgs& args) {
    // Field names the prim member that supplies the defaults, and it must belong to the same
    // quantity that Container animates; the compiler does not check that the two match.
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    auto field = [](const Prim& p) { return p.*Field; };
    int16_t src = field16_or(world, args, 1, *id, field);
    int16_t dst = field16_or(world, args, 2, *id, field);
    auto duration = duration_arg(args, 3);
    auto type = type_arg(args, 4);
    // Duration and curve are both required, as in motion_move.
    if (!duration || !type) return Variant();
    (world.motion_manager.*Container).push(*id, src, dst, *duration, *type, arg_flag(args, 5));
    return Variant();
}

// These constants give the template instances plain names for the table below. Rotation is paired
// with the prim's angle.
constexpr auto motion_move_r = single_value_motion<&MotionManager::rotation_motions, &Prim::angle>;
constexpr auto motion_alpha_stop = motion_stop<&MotionManager::alpha_motions>;
constexpr auto motion_alpha_test = motion_test<&MotionManager::alpha_motions>;
constexpr auto motion_move_stop = motion_stop<&MotionManager::move_motions>;
constexpr auto motion_move_test = motion_test<&MotionManager::move_motions>;
constexpr auto motion_move_r_stop = motion_stop<&MotionManager::rotation_motions>;
constexpr auto motion_move_r_test = motion_test<&MotionManager::rotation_motions>;
// The same start code as rotation, here with the z container and the prim's z.
constexpr auto motion_move_z = single_value_motion<&MotionManager::z_motions, &Prim::z>;
constexpr auto motion_move_z_stop = motion_stop<&MotionManager::z_motions>;
constexpr auto motion_move_z_test = motion_test<&MotionManager::z_motions>;

// ---- scale: prim, src x, dst x, src y, dst y, duration, type, reverse

Result<Variant> motion_move_s2(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    if (!id) return Variant();
    auto fx = [](const Prim& p) { return static_cast<int32_t>(p.factor.x); };
    auto fy = [](const Prim& p) { return static_cast<int32_t>(p.factor.y); };
    // The script gives both x values before both y values. A factor below 100 or above 10000 is
    // replaced by the prim's present factor on that axis, not by the nearest limit.
    auto src_x = ranged_or(world, args, 1, kMinFactor, kMaxFactor, *id, fx);
    auto dst_x = ranged_or(world, args, 2, kMinFactor, kMaxFactor, *id, fx);
    auto src_y = ranged_or(world, args, 3, kMinFactor, kMaxFactor, *id, fy);
    auto dst_y = ranged_or(world, args, 4, kMinFactor, kMaxFactor, *id, fy);
    auto duration = duration_arg(args, 5);
    auto type = type_arg(args, 6);
    if (!duration || !type) return Variant();
    // The push takes the source pair first and then the destination pair, so the order differs
    // from the script's. Swapping the middle two would compile and silently mix the axes.
    world.motion_manager.scale_motions.push(*id, low16(src_x), low16(src_y), low16(dst_x), low16(dst_y), *duration,
                                            *type, arg_flag(args, 7));
    return Variant();
}

// Follows the same steps as motion_stop, for the scale container.
Result<Variant> motion_move_s2_stop(World& world, const SyscallArgs& args) {
    if (auto id = arg_prim(args, 0)) world.motion_manager.scale_motions.stop(*id);
    return Variant();
}

// Follows the same steps as motion_test: a bad id gives false without touching the container.
Result<Variant> motion_move_s2_test(World& world, const SyscallArgs& args) {
    auto id = arg_prim(args, 0);
    return Variant::from_bool(id && world.motion_manager.scale_motions.test(*id));
}

// ---- pause of a subtree's motions

Result<Variant> motion_pause(World& world, const SyscallArgs& args) {
    // Checked as a plain index instead of with arg_prim, because 0, the root, is allowed here.
    auto id = arg_index(args, 0, kMaxPrimId);
    if (!id) return Variant();
    auto prim = static_cast<int16_t>(*id);
    switch (pause_flag_arg(args, 1)) {
        case PauseFlag::Query:
            // Answers the flag of this prim alone; a paused ancestor does not show in the result.
            return Variant::from_int(read_prim(world, prim, [](const Prim& p) { return p.paused; }) ? 1 : 0);
        case PauseFlag::Clear:
            // Only this prim's flag is written. There is no walk over its children here, and their
            // own flags keep their values.
            prims_of(world).borrow_mut(prim)->paused = false;
            break;
        case PauseFlag::Set:
            prims_of(world).borrow_mut(prim)->paused = true;
            break;
        // A bad flag changes nothing and gives nil, so the script can tell it from a query, which
        // answers 0 or 1.
        case PauseFlag::Invalid:
            break;
    }
    return Variant();
}

// ---- camera

Result<Variant> v3d_motion(World& world, const SyscallArgs& args) {
    auto& camera = world.motion_manager.v3d;
    // Left-out targets come from the position as it is before a running motion is completed.
    const auto current = camera.current;
    // Camera coordinates keep the full 32-bit Int, without the 16-bit wrapping of prim moves.
    int32_t x = arg_int(args, 0).value_or(current.x);
    int32_t y = arg_int(args, 1).value_or(current.y);
    int32_t z = arg_int(args, 2).value_or(current.z);
    auto duration = duration_arg(args, 3);
    auto type = type_arg(args, 4);
    // Checked before start is called, so a bad duration or curve leaves a running camera motion
    // alone.
    if (!duration || !type) return Variant();
    camera.start(x, y, z, *duration, *type, arg_flag(args, 5));
    return Variant();
}

Result<Variant> v3d_motion_stop(World& world, const SyscallArgs&) {
    world.motion_manager.v3d.stop();
    return Variant();
}

Result<Variant> v3d_motion_test(World& world, const SyscallArgs&) {
    return Variant::from_bool(world.motion_manager.v3d.running());
}

// Takes the flag as its first argument, since there is just one camera. The query reads the flag
// directly, while changes go through set_paused.
Result<Variant> v3d_motion_pause(World& world, const SyscallArgs& args) {
    auto& camera = world.motion_manager.v3d;
    switch (pause_flag_arg(args, 0)) {
        case PauseFlag::Query:
            return Variant::from_int(camera.paused ? 1 : 0);
        case PauseFlag::Clear:
            camera.set_paused(false);
            break;
        case PauseFlag::Set:
            camera.set_paused(true);
            break;
        case PauseFlag::Invalid:
            break;
    }
    return Variant();
}

Result<Variant> v3d_set(World& world, const SyscallArgs& args) {
    auto& camera = world.motion_manager.v3d;
    // Axes left out keep their present value: giving only z as 5 changes z and passes the current
    // x and y back in. With no arguments, set_position is still called with the current position.
    const auto current = camera.current;
    camera.set_position(arg_int(args, 0).value_or(current.x), arg_int(args, 1).value_or(current.y),
                        arg_int(args, 2).value_or(current.z));
    return Variant();
}

// The size must be raised along with each new row. Too many rows fail to compile, but too few
// leave value-initialised entries at the end.
constexpr std::array<SyscallEntry, 21> kEntries = {{
    {"MotionAlpha", motion_alpha},
    {"MotionAlphaStop", motion_alpha_stop},
    {"MotionAlphaTest", motion_alpha_test},
    {"MotionMove", motion_move},
    {"MotionMoveStop", motion_move_stop},
    {"MotionMoveTest", motion_move_test},
    {"MotionMoveR", motion_move_r},
    {"MotionMoveRStop", motion_move_r_stop},
    {"MotionMoveRTest", motion_move_r_test},
    {"MotionMoveS2", motion_move_s2},
    {"MotionMoveS2Stop", motion_move_s2_stop},
    {"MotionMoveS2Test", motion_move_s2_test},
    {"MotionMoveZ", motion_move_z},
    {"MotionMoveZStop", motion_move_z_stop},
    {"MotionMoveZTest", motion_move_z_test},
    {"MotionPause", motion_pause},
    {"V3DMotion", v3d_motion},
    {"V3DMotionStop", v3d_motion_stop},
    {"V3DMotionTest", v3d_motion_test},
    {"V3DMotionPause", v3d_motion_pause},
    {"V3DSet", v3d_set},
}};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run.
std::span<const SyscallEntry> motion_syscalls() { return kEntries; }

}  // namespace lumo::subsystem::components::syscalls
