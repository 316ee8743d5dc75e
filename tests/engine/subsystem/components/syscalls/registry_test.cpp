#include "engine/subsystem/components/syscalls/registry.h"

#include "engine/subsystem/components/syscalls/not_available.h"
#include "engine/subsystem/components/syscalls/color.h"
#include "engine/subsystem/components/syscalls/effect.h"
#include "engine/subsystem/components/syscalls/flag.h"
#include "engine/subsystem/components/syscalls/graph.h"
#include "engine/subsystem/components/syscalls/history.h"
#include "engine/subsystem/components/syscalls/input.h"
#include "engine/subsystem/components/syscalls/legacy.h"
#include "engine/subsystem/components/syscalls/motion.h"
#include "engine/subsystem/components/syscalls/movie.h"
#include "engine/subsystem/components/syscalls/parts.h"
#include "engine/subsystem/components/syscalls/prim.h"
#include "engine/subsystem/components/syscalls/saveload.h"
#include "engine/subsystem/components/syscalls/sound.h"
#include "engine/subsystem/components/syscalls/text.h"
#include "engine/subsystem/components/syscalls/thread.h"
#include "engine/subsystem/components/syscalls/timer.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace lumo::subsystem::components::syscalls {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// The registered names by family.
const std::vector<std::vector<std::string>> kFamilies = {
    {"ThreadExit", "ThreadNext", "ThreadRaise", "ThreadSleep", "ThreadStart", "ThreadWait"},
    {"IntToText", "Rand", "Debmess", "BREAKPOINT", "FloatToInt", "WindowMode", "ExitMode", "ExitDialog",
     "SoundSilentOn", "AudioSilentOn", "SysProjFolder", "SysAtSkipName", "LoadTitle", "SaveLoadMenu", "SaveTitle",
     "MenuMessSkip", "TitleMenu"},
    {"SoundPlay", "SoundStop", "SoundLoad", "SoundMasterVol", "SoundType", "SoundTypeVol", "SoundVol", "SoundPan",
     "AudioLoad", "AudioLoad2", "AudioPlay", "AudioStop", "AudioState", "AudioType", "AudioVol"},
    {"Movie", "MoviePlay", "MovieState", "MovieStop"},
    {"SaveCreate", "SaveThumbSize", "SaveWrite", "SaveData", "Load", "LoadFile", "LoadQuick", "QuickCopy",
     "QuickState", "SaveFile", "SaveQuick"},
    {"PrimExitGroup", "PrimGroupIn", "PrimGroupOut", "PrimGroupMove", "PrimSetNull", "PrimSetAlpha", "PrimSetBlend",
     "PrimSetDraw", "PrimSetOP", "PrimSetRS", "PrimSetRS2", "PrimSetSnow", "PrimSetSprt", "PrimSetText",
     "PrimSetTile", "PrimSetUV", "PrimSetXY", "PrimSetWH", "PrimSetZ", "PrimSetClip", "PrimHit", "GraphLoad",
     "GraphLoad2", "GraphRGB", "GaijiLoad", "ColorSet"},
    {"InputFlash", "InputGetCursIn", "InputGetCursX", "InputGetCursY", "InputGetDown", "InputGetEvent",
     "InputGetRepeat", "InputGetState", "InputGetUp", "InputGetWheel", "InputSetClick", "ControlPulse",
     "ControlMask", "TimerSet", "TimerGet", "TimerSuspend", "CursorShow", "CursorMove", "CursorChange"},
    {"FlagSet", "FlagGet", "HistoryGet", "HistorySet"},
    {"MotionAlpha", "MotionAlphaStop", "MotionAlphaTest", "MotionMove", "MotionMoveStop", "MotionMoveTest",
     "MotionMoveR", "MotionMoveRStop", "MotionMoveRTest", "MotionMoveS2", "MotionMoveS2Stop", "MotionMoveS2Test",
     "MotionMoveZ", "MotionMoveZStop", "MotionMoveZTest", "MotionPause", "V3DMotion", "V3DMotionStop",
     "V3DMotionTest", "V3DMotionPause", "V3DSet"},
    {"LipAnim", "LipSync", "Dissolve", "DissolveWait", "Snow", "SnowStart", "SnowStop", "MotionAnim",
     "MotionAnimStop", "MotionAnimTest"},
    {"PartsLoad", "PartsRGB", "PartsMotion", "PartsMotionTest", "PartsMotionStop", "PartsMotionPause",
     "PartsAssign", "PartsSelect"},
    {"TextBuff", "TextClear", "TextColor", "TextFont", "TextFontCount", "TextFontGet", "TextFontName",
     "TextFontSet", "TextFormat", "TextFunction", "TextOutSize", "TextPause", "TextPos", "TextPrint", "TextReprint",
     "TextRepaint", "TextShadowDist", "TextSize", "TextSkip", "TextSpace", "TextSpeed", "TextSuspendChr",
     "TextTest", "TextHyphenation"},
    {"ChrAdd", "ChrGetRGB", "ChrGetVol", "ConfigDisplay", "ConfigEtc", "ConfigSet", "ConfigSound", "SaveName",
     "TextDataGet", "TextDataSet", "TextHistory"},
};

// Flattens kFamilies into one sorted set. A name listed twice collapses into one entry, so a slip
// in the list shows up as a size below 176 in the first test.
std::set<std::string> expected_names() {
    std::set<std::string> names;
    for (const auto& family : kFamilies) names.insert(family.begin(), family.end());
    return names;
}

TEST(SyscallRegistry, HoldsExactlyThe176Names) {
    std::set<std::string> expected = expected_names();
    // Checks the hand-written list itself before it is used as the yardstick.
    ASSERT_EQ(expected.size(), 176u);
    std::set<std::string> registered;
    for (const auto& [name, handler] : syscall_registry()) {
        registered.insert(name);
        EXPECT_NE(handler, nullptr) << name;
    }
    // Comparing whole sets catches a missing name, an extra one and a rename; a rename would leave
    // the count unchanged.
    EXPECT_EQ(registered, expected);
}

TEST(SyscallRegistry, EveryDescriptorNameHasARealHandler) {
    auto descriptors = syscall_descriptors();
    ASSERT_EQ(descriptors.size(), 149u);
    for (const auto& d : descriptors) {
        const Syscaller* handler = find_syscall(d.name);
        // Has to stop the test here: dynamic_cast of a null pointer gives null, so a name without
        // a handler would pass the next check.
        ASSERT_NE(handler, nullptr) << d.name;
        EXPECT_EQ(dynamic_cast<const UnimplementedSyscall*>(handler), nullptr) << d.name << " fell back";
    }
    // The 27 registered names outside the descriptor table.
    std::set<std::string> outside = expected_names();
    // erase ignores a name that is not in the set, but such a descriptor, or one listed twice, is
    // still noticed: fewer than 149 names would be removed and more than 176 - 149 = 27 would
    // remain.
    for (const auto& d : descriptors) outside.erase(std::string(d.name));
    EXPECT_EQ(outside, (std::set<std::string>{
                           "AudioLoad2", "ChrAdd", "ChrGetRGB", "ChrGetVol", "ConfigDisplay", "ConfigEtc",
                           "ConfigSet", "ConfigSound", "GraphLoad2", "LoadFile", "LoadQuick", "LoadTitle",
                           "MoviePlay", "PrimSetClip", "QuickCopy", "QuickState", "SaveFile", "SaveLoadMenu",
                           "SaveName", "SaveQuick", "SaveTitle", "SoundPan", "TextDataGet", "TextDataSet",
                           "TextHistory", "TextHyphenation", "TextReprint"}));
}

TEST(SyscallRegistry, DescriptorRows) {
    // Maps each name to a pointer to its row. Keys and pointers both refer to the descriptor
    // storage, so syscall_descriptors() has to hand out a view of data that outlives the loop, not
    // a fresh container.
    std::map<std::string_view, const SyscallDescriptor*> rows;
    for (const auto& d : syscall_descriptors()) rows[d.name] = &d;
    struct Case {
        std::string_view name, group;
        uint64_t args;
    };
    // The group is not simply the first capitalised word: V3DMotion belongs to V3, while
    // BREAKPOINT is a group of its own. The argument counts range from 0 to 18.
    for (const Case& c : {Case{"V3DMotion", "V3", 6}, Case{"IntToText", "Int", 2}, Case{"BREAKPOINT", "BREAKPOINT", 0},
                          Case{"AudioLoad", "Audio", 2}, Case{"Snow", "Snow", 18}, Case{"GraphRGB", "Graph", 4},
                          Case{"Debmess", "Debmess", 2}, Case{"PrimSetRS2", "Prim", 4}}) {
        // Guards the lookups below: operator[] on a missing name would insert a null pointer,
        // which the next line would dereference.
        ASSERT_TRUE(rows.count(c.name)) << c.name;
        EXPECT_EQ(rows[c.name]->group, c.group) << c.name;
        EXPECT_EQ(rows[c.name]->arg_count, c.args) << c.name;
        EXPECT_EQ(rows[c.name]->reserved_one, 1u);
        EXPECT_EQ(rows[c.name]->reserved_zero, 0u);
    }
    EXPECT_EQ(rows["TextPrint"]->symbol, "TextPrint");
    std::set<std::string_view> placeholders;
    // TextPrint has its own name as its symbol, but these four rows have a different one.
    // Collecting their symbols in a set and finding size 1 proves that they share the same text.
    for (std::string_view name : {"BREAKPOINT", "MenuMessSkip", "SysAtSkipName", "TitleMenu"}) {
        EXPECT_NE(rows[name]->symbol, name);
        placeholders.insert(rows[name]->symbol);
    }
    EXPECT_EQ(placeholders.size(), 1u);
}

TEST(SyscallRegistry, FamilyTablesAndTheNotAvailableListDoNotOverlap) {
    // A multiset keeps repeats, so a name given by two tables counts as 2. A plain set would hide
    // the clash.
    std::multiset<std::string> all;
    // The braced list compiles only while the family functions listed here return the same type,
    // so a new family table has to follow that type and be added here by hand.
    for (auto table : {thread_syscalls(), utils_syscalls(), prim_syscalls(), graph_syscalls(), color_syscalls(),
                       input_syscalls(), timer_syscalls(), flag_syscalls(), history_syscalls(), motion_syscalls(),
                       effect_syscalls(), parts_syscalls(), saveload_syscalls(), legacy_syscalls(),
                       sound_syscalls(), movie_syscalls(), text_syscalls()})
        for (const auto& e : table) all.insert(std::string(e.name));
    // This list is expected to be empty (see NotAvailableHandlersLogAtDebugLevel), so the family
    // tables have to supply the 176 names by themselves.
    for (std::string_view n : not_available_syscall_names()) all.insert(std::string(n));
    for (const auto& name : all) EXPECT_EQ(all.count(name), 1u) << name << " is given twice";
    // Together with the check for repeats this means 176 distinct names.
    EXPECT_EQ(all.size(), 176u);
}

TEST(SyscallRegistry, AliasesShareTheirHandler) {
    // The same function behind both names; for families not built yet both are not-available handlers.
    auto same_kind = [](std::string_view a, std::string_view b) {
        const Syscaller* ha = find_syscall(a);
        const Syscaller* hb = find_syscall(b);
        // Compares the wrapped functions, not the handler pointers, because two names may have
        // separate wrapper objects around one function.
        if (auto fa = dynamic_cast<const FunctionSyscaller*>(ha)) {
            auto fb = dynamic_cast<const FunctionSyscaller*>(hb);
            // The null test comes first so that a pair of different handler kinds answers false
            // without dereferencing fb.
            return fb != nullptr && fa->function() == fb->function();
        }
        return dynamic_cast<const NotAvailableSyscall*>(ha) != nullptr &&
               dynamic_cast<const NotAvailableSyscall*>(hb) != nullptr;
    };
    EXPECT_TRUE(same_kind("AudioLoad", "AudioLoad2"));
    EXPECT_TRUE(same_kind("GraphLoad", "GraphLoad2"));
    EXPECT_TRUE(same_kind("TextReprint", "TextRepaint"));
}

TEST(SyscallRegistry, EveryNameAnswersAnEmptyArgumentListWithoutTheNotFoundPath) {
    ScopedLogCapture cap;
    World w;
    // The calls share one World and run in the sorted order of the set, so each expected answer
    // has to hold whatever state the earlier names left behind.
    for (const auto& name : expected_names()) {
        // The result must be ok even though no arguments are given: a handler treats missing
        // arguments as a case to answer, not as an error.
        auto r = w.call_syscall(name, {});
        ASSERT_TRUE(r.ok()) << name;
        if (name == "Rand") {
            EXPECT_TRUE(r.value().is_float());
        } else if (name == "FloatToInt") {
            // A missing number converts to 0 here, not to Nil.
            EXPECT_EQ(r.value().as_int(), 0);
        } else if (name == "TextFontCount" || name == "TextFontGet") {
            EXPECT_TRUE(r.value().is_int()) << "font queries answer with a number";
        } else if (name == "V3DMotionPause") {
            EXPECT_EQ(r.value().as_int(), 0) << "a Nil flag asks for the camera's pause flag";
        } else if (name == "HistoryGet" || name == "InputGetDown" || name == "InputGetUp" ||
                   name == "InputGetState" || name == "InputGetRepeat" || name == "InputGetWheel" ||
                   name == "InputGetCursX" || name == "InputGetCursY") {
            // Reads of the history count and the latched input answer with a number even without arguments.
            EXPECT_TRUE(r.value().is_int()) << name;
        } else {
            // This branch also covers queries such as FlagGet, TimerGet and AudioState, which
            // answer Nil when they are not told what to look up. A new syscall that answers
            // otherwise needs a branch above.
            EXPECT_TRUE(r.value().is_nil()) << name;
        }
    }
    // UnimplementedSyscall adds to this map on each call, as FallbackHandlerCountsAndWarns shows,
    // so an empty map means that no name ended in the fallback.
    EXPECT_TRUE(w.missing_syscalls.empty());
    EXPECT_EQ(cap->count_containing("not found"), 0u);
    EXPECT_EQ(cap->count_containing("Unimplemented syscall"), 0u);
    take_exit_dialog_request();  // ExitDialog ran; leave no request behind
}

TEST(SyscallRegistry, NotAvailableHandlersLogAtDebugLevel) {
    // Every family has its handlers now; the stand-in a family starts with still answers Nil and logs.
    EXPECT_TRUE(not_available_syscall_names().empty());
    ScopedLogCapture cap;
    World w;
    // Built directly, since the list of not-available names is empty and the registry has no such
    // handler to offer.
    NotAvailableSyscall stand_in("FutureCall");
    // The two arguments make no difference to the answer, which is still Nil.
    auto r = stand_in.call(w, {script::Variant::from_int(0), script::Variant::from_string("hi")});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value().is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Debug, "lumo::subsystem::components::syscalls::not_available",
                              "FutureCall: not available yet"));
    // Unlike UnimplementedSyscall, this handler does not count its call as missing, and it queues
    // no request for the VM.
    EXPECT_TRUE(w.missing_syscalls.empty());
    EXPECT_TRUE(w.requests.empty());
}

TEST(SyscallRegistry, FallbackHandlerCountsAndWarns) {
    ScopedLogCapture cap;
    World w;
    // Takes the name of a registered syscall, but the call goes straight to this object, so the
    // real CursorShow handler is not involved.
    UnimplementedSyscall fallback("CursorShow");
    // Two calls show that both the counter and the warning follow each call and not just the
    // first.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(fallback.call(w, {}).value().is_nil());
    EXPECT_EQ(w.missing_syscalls.at("CursorShow"), 2u);
    EXPECT_EQ(cap->count(LogLevel::Warn, "lumo::subsystem::components::syscalls::utils",
                         "Unimplemented syscall: CursorShow"),
              2u);
}

// The argument list has indices 0 to 3, so index 4 is the first one past the end. Reading there,
// or from an empty list, gives Nil and not a failure.
TEST(SyscallArgs, PositionalReadsTypesAndUnsignedRanges) {
    SyscallArgs args = {script::Variant::from_int(-1), script::Variant::from_float(3.0f),
                        script::Variant::from_const_string("abc", 12), script::Variant::from_int(31)};
    EXPECT_TRUE(arg(args, 4).is_nil());
    EXPECT_TRUE(arg(SyscallArgs{}, 0).is_nil());
    EXPECT_EQ(arg_int(args, 0), -1);
    EXPECT_EQ(arg_int(args, 1), std::nullopt);  // a Float is not an Int
    EXPECT_EQ(arg_index(args, 0, 31), std::nullopt);  // -1 is 0xFFFFFFFF
    // The limit is inclusive: 31 passes with limit 31 and is refused with limit 30.
    EXPECT_EQ(arg_index(args, 3, 31), 31u);
    EXPECT_EQ(arg_index(args, 3, 30), std::nullopt);
    EXPECT_EQ(arg_text(args, 2), "abc");
    // An Int is not turned into text; the typed readers return nullopt on a mismatch.
    EXPECT_EQ(arg_text(args, 0), std::nullopt);
    // The number -1 counts as a set flag, while a missing argument counts as unset.
    EXPECT_TRUE(arg_flag(args, 0));
    EXPECT_FALSE(arg_flag(args, 9));
}

TEST(SyscallArgs, MillisecondsBecomeSecondsAndNanoseconds) {
    EXPECT_EQ(span_from_ms(0).count(), 0);
    EXPECT_EQ(span_from_ms(1500).count(), 1'500'000'000);
    // The largest 32-bit input gives 4294967295 * 1000000 ns, far beyond 32 bits, so the
    // conversion has to be done in 64-bit arithmetic.
    EXPECT_EQ(span_from_ms(0xFFFFFFFFu).count(), 4'294'967'295'000'000LL);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
