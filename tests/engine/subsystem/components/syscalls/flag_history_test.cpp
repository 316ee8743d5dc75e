// Flag and history syscalls against a real World, run from an assembled script and called directly for
// the argument forms.
#include "engine/subsystem/components/syscalls/flag.h"
#include "engine/subsystem/components/syscalls/history.h"

#include "engine/script/global.h"
#include "engine/script/parser.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "engine/vm_runner.h"
#include "tests/support/script_values.h"
#include "tests/support/world_calls.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using script::Variant;
using tools::ScriptBuilder;

using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using lumo::testing::call;

// Copies the text into a string of its own, so the result outlives the temporary Variant the
// callers pass in. A value that is not text gives nullopt, which keeps Nil apart from an empty
// text.
std::optional<std::string> text_of(const Variant& v) {
    auto t = v.as_text();
    return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

TEST(FlagSyscalls, SetGetAndRanges) {
    World w;
    // 2047 is the highest flag; 2048 and -1 read as Nil like a flag that is not set.
    call(w, "FlagSet", {I(2047), I(1)});
    EXPECT_TRUE(call(w, "FlagGet", {I(2047)}).is_true());
    EXPECT_TRUE(call(w, "FlagGet", {I(2048)}).is_nil());
    EXPECT_TRUE(call(w, "FlagGet", {I(-1)}).is_nil());
    EXPECT_TRUE(call(w, "FlagGet", {}).is_nil());
    call(w, "FlagSet", {I(10), I(0)});
    EXPECT_TRUE(call(w, "FlagGet", {I(10)}).is_true()) << "an Int 0 is not Nil";
    // A missing value counts as Nil and clears the flag, whereas the Int 0 just above set it.
    call(w, "FlagSet", {I(10)});
    EXPECT_TRUE(call(w, "FlagGet", {I(10)}).is_nil());
    // A copy of the whole table, so a write that landed on some other flag would also be noticed.
    const auto before = w.flags;
    call(w, "FlagSet", {I(2048), I(1)});
    call(w, "FlagSet", {S("3"), I(1)});
    EXPECT_EQ(w.flags, before);
}

// HistorySet without arguments adds an entry; with a field (0 name, 1 text, 2 number) and a value
// it fills one in. HistoryGet without arguments gives the number of entries, otherwise the field
// of the entry at an index. A name set before the first entry exists goes to the pending entry.
TEST(HistorySyscalls, PendingEntryAndReadBack) {
    World w;
    call(w, "HistorySet", {I(0), S("a")});
    EXPECT_EQ(w.history.pending.name, "a");
    EXPECT_EQ(call(w, "HistoryGet", {}).as_int(), 0);
    EXPECT_TRUE(call(w, "HistoryGet", {I(0), I(0)}).is_nil()) << "the pending entry is never read back";
    call(w, "HistorySet", {});
    EXPECT_EQ(call(w, "HistoryGet", {}).as_int(), 1);
    EXPECT_EQ(text_of(call(w, "HistoryGet", {I(0), I(0)})), "") << "the name stayed with the pending entry";
    EXPECT_EQ(text_of(call(w, "HistoryGet", {I(1), I(0)})), "");
    EXPECT_TRUE(call(w, "HistoryGet", {I(2), I(0)}).is_nil());

    // Five refused calls: a negative number, an Int as name, Nil as text, an unknown field 3 and a
    // field given as text. The entry must still equal a default one.
    call(w, "HistorySet", {I(2), I(-1)});
    call(w, "HistorySet", {I(0), I(5)});
    call(w, "HistorySet", {I(1), N()});
    call(w, "HistorySet", {I(3), S("x")});
    call(w, "HistorySet", {S("0"), S("x")});
    EXPECT_EQ(w.history.entries.front(), resources::HistoryEntry{});
    EXPECT_EQ(w.history.text_counter, 0u);

    // With the entry from before this makes 151, but the count stops at 100, so the valid indices
    // are 0 to 99.
    for (int i = 0; i < 150; ++i) call(w, "HistorySet", {});
    EXPECT_EQ(call(w, "HistoryGet", {}).as_int(), 100);
    EXPECT_TRUE(call(w, "HistoryGet", {I(1), I(100)}).is_nil());
    EXPECT_TRUE(call(w, "HistoryGet", {I(1), I(-1)}).is_nil());
    EXPECT_TRUE(call(w, "HistoryGet", {I(1), N()}).is_nil());
    EXPECT_TRUE(call(w, "HistoryGet", {S("1"), I(0)}).is_nil());
}

TEST(FlagHistorySyscallsOnTheVm, ScriptRecordsMessagesAndFlags) {
    ScriptBuilder b;
    b.globals(16, 16).entry("main");
    b.func("main");
    b.syscall("FlagSet", {7, 0});
    b.syscall("FlagGet", {7}).push_return().pop_global(0);
    // Two Nil arguments act like none and add the entry first, so the three calls after it fill
    // that entry and index 0 reads them back.
    b.syscall("HistorySet", {nullptr, nullptr});
    b.syscall("HistorySet", {0, "n"});
    b.syscall("HistorySet", {1, "t"});
    b.syscall("HistorySet", {2, 7});
    b.syscall("HistoryGet", {0, 0}).push_return().pop_global(1);
    b.syscall("HistoryGet", {1, 0}).push_return().pop_global(2);
    b.syscall("HistoryGet", {2, 0}).push_return().pop_global(3);
    b.syscall("HistoryGet", {3, 0}).push_return().pop_global(4);
    b.syscall("HistoryGet", {nullptr, nullptr}).push_return().pop_global(5);
    b.label("idle").syscall("ThreadNext").jmp("idle");
    auto parser = script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value();
    // The globals are shared by the whole process, so they are set up afresh here, before the
    // script writes to them.
    script::lock_globals()->init(16, 16);
    resources::ThreadManager threads;
    threads.thread_start(0, parser.entry_point());
    World world;
    ASSERT_TRUE(vm_runner::step(threads, world, parser, 16).ok());

    // The lock is held just for this one expression and the value is returned as a copy, so the
    // checks do not keep the globals locked.
    auto global = [](int16_t i) { return script::lock_globals()->get(i); };
    EXPECT_TRUE(global(0).is_true());
    EXPECT_TRUE(resources::flag_get(world.flags, 7));
    EXPECT_EQ(text_of(global(1)), "n");
    EXPECT_EQ(text_of(global(2)), "t");
    EXPECT_EQ(global(3).as_int(), 7);
    // Field 3 does not exist and reads as Nil, although the entry at index 0 does.
    EXPECT_TRUE(global(4).is_nil());
    EXPECT_EQ(global(5).as_int(), 1);
    // The entry holds one text and the counter stands at 1; adding an entry alone left it at 0 in
    // the test above.
    EXPECT_EQ(world.history.text_counter, 1u);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
