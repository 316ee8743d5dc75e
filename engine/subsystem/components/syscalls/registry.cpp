/*
 * Builds the table from syscall names to handlers and provides the argument readers that handlers
 * share. The tables of the syscall families are gathered into one list, which then fills the map
 * in three passes: ordinary handlers, fallbacks for descriptor names still missing, and late names
 * over their fallbacks. The first lookup triggers the build and later ones use the same map. The
 * optional readers turn a missing, mistyped or out-of-range argument into nullopt, so a handler
 * can treat all of these as one case.
 */
#include "engine/subsystem/components/syscalls/registry.h"

#include "engine/subsystem/components/syscalls/color.h"
#include "engine/subsystem/components/syscalls/effect.h"
#include "engine/subsystem/components/syscalls/flag.h"
#include "engine/subsystem/components/syscalls/graph.h"
#include "engine/subsystem/components/syscalls/history.h"
#include "engine/subsystem/components/syscalls/input.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/components/syscalls/motion.h"
#include "engine/subsystem/components/syscalls/movie.h"
#include "engine/subsystem/components/syscalls/not_available.h"
#include "engine/subsystem/components/syscalls/parts.h"
#include "engine/subsystem/components/syscalls/prim.h"
#include "engine/subsystem/components/syscalls/saveload.h"
#include "engine/subsystem/components/syscalls/sound.h"
#include "engine/subsystem/components/syscalls/text.h"
#include "engine/subsystem/components/syscalls/thread.h"
#include "engine/subsystem/components/syscalls/timer.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/subsystem/resources/scene_limits.h"

#include <array>
#include <unordered_set>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::components::syscalls {

namespace {

// The characters before the name's second upper-case letter; the whole name when it has none.
constexpr std::string_view group_of(std::string_view name) {
    // Counts upper-case letters and cuts before the second: "PartsRGB" gives "Parts", "Rand" has
    // only one and stays whole. Digits don't count, so "V3DMotion" is cut before the D and gives
    // "V3".
    int upper = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] >= 'A' && name[i] <= 'Z' && ++upper == 2) return name.substr(0, i);
    }
    return name;
}

constexpr std::string_view kUnnamedSymbol = "(unnamed)";

// The name serves as the symbol too, and the group is derived from it, so a normal row needs only
// a name and an argument count.
constexpr SyscallDescriptor row(std::string_view name, uint64_t arg_count) {
    return SyscallDescriptor{name, group_of(name), name, 1, 0, arg_count};
}
// For rows without a symbol of their own. The group is passed in because the rule in group_of need
// not fit: it would cut "BREAKPOINT" down to "B".
constexpr SyscallDescriptor unnamed_row(std::string_view name, uint64_t arg_count, std::string_view group) {
    return SyscallDescriptor{name, group, kUnnamedSymbol, 1, 0, arg_count};
}

constexpr std::array kDescriptors = {
    row("AudioLoad", 2), row("AudioPlay", 2), row("AudioSilentOn", 1), row("AudioState", 1),
    row("AudioStop", 2), row("AudioType", 2), row("AudioVol", 3), unnamed_row("BREAKPOINT", 0, "BREAKPOINT"),
    row("ColorSet", 5), row("ControlMask", 1), row("ControlPulse", 0), row("CursorChange", 1),
    row("CursorMove", 3), row("CursorShow", 1), row("Debmess", 2), row("Dissolve", 7),
    row("DissolveWait", 1), row("ExitDialog", 0), row("ExitMode", 1), row("FlagGet", 1),
    row("FlagSet", 2), row("FloatToInt", 1), row("GaijiLoad", 3), row("GraphLoad", 2),
    row("GraphRGB", 4), row("HistoryGet", 2), row("HistorySet", 2), row("InputFlash", 0),
    row("InputGetCursIn", 0), row("InputGetCursX", 0), row("InputGetCursY", 0), row("InputGetDown", 0),
    row("InputGetEvent", 0), row("InputGetRepeat", 0), row("InputGetState", 0), row("InputGetUp", 0),
    row("InputGetWheel", 0), row("InputSetClick", 1), row("IntToText", 2), row("LipAnim", 8),
    row("LipSync", 2), row("Load", 1), unnamed_row("MenuMessSkip", 1, "Menu"), row("MotionAlpha", 6),
    row("MotionAlphaStop", 1), row("MotionAlphaTest", 1), row("MotionAnim", 4), row("MotionAnimStop", 1),
    row("MotionAnimTest", 1), row("MotionMove", 8), row("MotionMoveR", 6), row("MotionMoveRStop", 1),
    row("MotionMoveRTest", 1), row("MotionMoveS2", 8), row("MotionMoveS2Stop", 1), row("MotionMoveS2Test", 1),
    row("MotionMoveStop", 1), row("MotionMoveTest", 1), row("MotionMoveZ", 6), row("MotionMoveZStop", 1),
    row("MotionMoveZTest", 1), row("MotionPause", 2), row("Movie", 2), row("MovieState", 1),
    row("MovieStop", 0), row("PartsAssign", 2), row("PartsLoad", 2), row("PartsMotion", 3),
    row("PartsMotionPause", 2), row("PartsMotionStop", 1), row("PartsMotionTest", 1), row("PartsRGB", 4),
    row("PartsSelect", 2), row("PrimExitGroup", 1), row("PrimGroupIn", 2), row("PrimGroupMove", 2),
    row("PrimGroupOut", 1), row("PrimHit", 2), row("PrimSetAlpha", 2), row("PrimSetBlend", 2),
    row("PrimSetDraw", 2), row("PrimSetNull", 1), row("PrimSetOP", 3), row("PrimSetRS", 3),
    row("PrimSetRS2", 4), row("PrimSetSnow", 4), row("PrimSetSprt", 4), row("PrimSetText", 4),
    row("PrimSetTile", 6), row("PrimSetUV", 3), row("PrimSetWH", 3), row("PrimSetXY", 3),
    row("PrimSetZ", 2), row("Rand", 0), row("SaveCreate", 2), row("SaveData", 3),
    row("SaveThumbSize", 2), row("SaveWrite", 1), row("Snow", 18), row("SnowStart", 1),
    row("SnowStop", 1), row("SoundLoad", 2), row("SoundMasterVol", 1), row("SoundPlay", 3),
    row("SoundSilentOn", 1), row("SoundStop", 2), row("SoundType", 2), row("SoundTypeVol", 2),
    row("SoundVol", 3), unnamed_row("SysAtSkipName", 2, "Sys"), row("SysProjFolder", 1), row("TextBuff", 3),
    row("TextClear", 1), row("TextColor", 4), row("TextFont", 3), row("TextFontCount", 0),
    row("TextFontGet", 0), row("TextFontName", 1), row("TextFontSet", 1), row("TextFormat", 7),
    row("TextFunction", 4), row("TextOutSize", 3), row("TextPause", 2), row("TextPos", 3),
    row("TextPrint", 2), row("TextRepaint", 0), row("TextShadowDist", 2), row("TextSize", 3),
    row("TextSkip", 2), row("TextSpace", 3), row("TextSpeed", 2), row("TextSuspendChr", 2),
    row("TextTest", 1), row("ThreadExit", 1), row("ThreadNext", 0), row("ThreadRaise", 1),
    row("ThreadSleep", 1), row("ThreadStart", 2), row("ThreadWait", 1), row("TimerGet", 2),
    row("TimerSet", 2), row("TimerSuspend", 1), unnamed_row("TitleMenu", 1, "Title"), row("V3DMotion", 6),
    row("V3DMotionPause", 1), row("V3DMotionStop", 0), row("V3DMotionTest", 0), row("V3DSet", 3),
    row("WindowMode", 1),
};
// Catches a row added or lost by accident; a deliberate change to the table must change this
// number as well.
static_assert(kDescriptors.size() == 149);

constexpr bool descriptors_sorted() {
    // The comparison is strict, so a name listed twice fails the build just as a misplaced one
    // does. A name that is the start of another comes first: "TextFont" before "TextFontCount".
    for (size_t i = 1; i < kDescriptors.size(); ++i)
        if (!(kDescriptors[i - 1].name < kDescriptors[i].name)) return false;
    return true;
}
static_assert(descriptors_sorted(), "the descriptor table is sorted by name in byte order");

// Names whose handlers replace the descriptor fallbacks after the table pass, in this order.
constexpr std::array<std::string_view, 11> kLateNames = {
    "CursorShow", "CursorMove", "CursorChange", "DissolveWait", "MenuMessSkip", "ExitDialog",
    "MotionAnim", "MotionAnimStop", "MotionAnimTest", "TextRepaint", "TitleMenu",
};

// Owns one handler between collection and its place in the map. The name is a copy of the table's
// text, and the handler is moved out when it is placed.
struct PendingHandler {
    std::string name;
    std::unique_ptr<Syscaller> handler;
};

void collect(std::vector<PendingHandler>& out, std::span<const SyscallEntry> entries) {
    // Wraps each plain function of a family's table in a handler object, keeping the order of the
    // table.
    for (const auto& e : entries) out.push_back({std::string(e.name), std::make_unique<FunctionSyscaller>(e.fn)});
}

}  // namespace

std::span<const SyscallDescriptor> syscall_descriptors() { return kDescriptors; }

SyscallMap build_syscall_registry() {
    // Every family's handlers. A family whose subsystem is not built yet answers through the
    // not-available handler (not_available.cpp keeps that list).
    std::vector<PendingHandler> handlers;
    // The order matters only when two families give the same name, since the later one then wins.
    // A new family has to be collected here, or its names end in a fallback or are not found at
    // all.
    collect(handlers, thread_syscalls());
    collect(handlers, utils_syscalls());
    collect(handlers, prim_syscalls());
    collect(handlers, graph_syscalls());
    collect(handlers, color_syscalls());
    collect(handlers, input_syscalls());
    collect(handlers, timer_syscalls());
    collect(handlers, flag_syscalls());
    collect(handlers, history_syscalls());
    collect(handlers, motion_syscalls());
    collect(handlers, effect_syscalls());
    collect(handlers, parts_syscalls());
    collect(handlers, saveload_syscalls());
    collect(handlers, legacy_syscalls());
    collect(handlers, sound_syscalls());
    collect(handlers, movie_syscalls());
    collect(handlers, text_syscalls());
    // These come last, so a name left in the not-available list would override the real handler
    // collected above.
    for (std::string_view name : not_available_syscall_names())
        handlers.push_back({std::string(name), std::make_unique<NotAvailableSyscall>(name)});

    std::unordered_set<std::string_view> late(kLateNames.begin(), kLateNames.end());
    SyscallMap map;
    // Holds the handlers of late names until the end, so that the second pass finds those names
    // missing and gives them a fallback first.
    std::unordered_map<std::string_view, std::unique_ptr<Syscaller>> held_back;
    // Every handler except the late names goes in first (a name given twice keeps the last handler).
    for (auto& h : handlers) {
        if (late.count(h.name) != 0) {
            // The key is taken from the set, whose views point at the constant names, and not from
            // h.name. Here too the last handler given for a name is kept.
            held_back[*late.find(h.name)] = std::move(h.handler);
            continue;
        }
        // A handler needs no descriptor to be registered: MoviePlay and PrimSetClip have no row in
        // the table and still enter the map here.
        map[h.name] = std::move(h.handler);
    }
    // Then a fallback for every descriptor name still missing.
    for (const auto& d : kDescriptors) {
        // Only gaps are filled, so a handler placed by the first pass is never replaced by a
        // fallback.
        if (map.find(d.name) == map.end())
            map.emplace(std::string(d.name), std::make_unique<UnimplementedSyscall>(d.name));
    }
    // Last, the late names replace their fallbacks.
    for (std::string_view name : kLateNames) {
        // A late name for which no family supplied a handler is skipped and keeps the fallback
        // from the second pass.
        auto it = held_back.find(name);
        if (it != held_back.end()) map[std::string(name)] = std::move(it->second);
    }
    return map;
}

const SyscallMap& syscall_registry() {
    // A function-local static is built once, on the first call, and the language makes concurrent
    // first calls wait for it. The map is const from then on.
    static const SyscallMap registry = build_syscall_registry();
    return registry;
}

const Syscaller* find_syscall(std::string_view name) {
    const SyscallMap& registry = syscall_registry();
    auto it = registry.find(name);
    // Returns nullptr for an unknown name, which the caller must check. Otherwise the handler
    // still belongs to the registry, so the pointer is not to be deleted and stays valid while the
    // registry lives.
    return it == registry.end() ? nullptr : it->second.get();
}

const Variant& arg(const SyscallArgs& args, size_t index) {
    // One shared Nil stands in for arguments past the end, so a short call looks the same as one
    // that passes Nil. It is static because the function returns a reference; for an index in
    // range that reference points into args and lives no longer than it does.
    static const Variant nil;
    return index < args.size() ? args[index] : nil;
}

std::optional<int32_t> arg_int(const SyscallArgs& args, size_t index) { return arg(args, index).as_int(); }

std::optional<uint32_t> arg_index(const SyscallArgs& args, size_t index, uint32_t max) {
    auto v = arg_int(args, index);
    if (!v) return std::nullopt;
    // The cast lets one comparison reject negative values too: -1 becomes 4294967295, which is
    // above any smaller max. The limit itself is accepted.
    auto u = static_cast<uint32_t>(*v);
    if (u > max) return std::nullopt;
    return u;
}

std::optional<int32_t> arg_id(const SyscallArgs& args, size_t index, uint32_t max) {
    auto id = arg_index(args, index, max);
    // Zero is refused here; handlers for which 0 is a proper value, such as the root prim, use
    // arg_index.
    if (!id || *id == 0) return std::nullopt;
    return static_cast<int32_t>(*id);
}

std::optional<int16_t> arg_prim(const SyscallArgs& args, size_t index) {
    auto id = arg_id(args, index, resources::kMaxPrimId);
    if (!id) return std::nullopt;
    // The value has already passed the kMaxPrimId limit, so narrowing it to 16 bits loses nothing.
    return static_cast<int16_t>(*id);
}

std::optional<int32_t> arg_int_in(const SyscallArgs& args, size_t index, int32_t lo, int32_t hi) {
    auto v = arg_int(args, index);
    // Both bounds are inclusive and compared as signed numbers, so unlike arg_index this reader
    // can accept negative values.
    if (!v || *v < lo || *v > hi) return std::nullopt;
    return v;
}

std::optional<int16_t> arg_low16(const SyscallArgs& args, size_t index) {
    auto v = arg_int(args, index);
    if (!v) return std::nullopt;
    // Too large a value is cut to its low 16 bits rather than refused: 70000 becomes 4464. Callers
    // that need a limit must use one of the range readers.
    return low16(*v);
}

// A string_view does not own its characters, so a handler that keeps the text beyond the call has
// to copy it.
std::optional<std::string_view> arg_text(const SyscallArgs& args, size_t index) { return arg(args, index).as_text(); }

}  // namespace lumo::subsystem::components::syscalls
