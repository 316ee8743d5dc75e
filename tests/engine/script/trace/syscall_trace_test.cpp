// The syscall trace lines. The trace switches are read once per process, so this test runs in an
// executable of its own with LUMO_TRACE set before anything reads them.
#include "engine/script/context.h"
#include "engine/script/parser.h"
#include "engine/trace.h"
#include "engine/utils/logger.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumo::script {
namespace {

const bool kTraceSwitchedOn = [] {
    setenv("LUMO_TRACE", "syscall", 1);
    return true;
}();

struct Hooks : ExecHooks {
    void record_op(uint32_t, uint64_t, uint8_t, const std::string*) override {}
    Result<Variant> call_syscall(const std::string&, std::vector<Variant>) override {
        return Variant::from_string("ok");
    }
};

TEST(SyscallTrace, LogsTheCallAndTheResult) {
    ASSERT_TRUE(kTraceSwitchedOn);
    ASSERT_TRUE(trace::config().syscall());
    utils::ScopedLogCapture cap;
    tools::ScriptBuilder b;
    b.syscall("Probe", {1, "a"}).ret();
    Parser parser = Parser::create(b.build(), b.nls()).release_value();
    Context ctx(parser.entry_point(), 3);
    Hooks hooks;
    EXPECT_EQ(run_instructions(ctx, parser, hooks, false).stop, ExecStop::Yield);
    // push_i8 (2 bytes) and push_string "a" (4 bytes) from 4: the syscall at 10, its cursor 13 after.
    EXPECT_TRUE(cap->contains(utils::LogLevel::Info, "lumo::trace", "syscall: t3 @0xd Probe [Int(1), ConstString(\"a\", 8)]"));
    EXPECT_TRUE(cap->contains(utils::LogLevel::Info, "lumo::trace", "syscall_ret: Probe -> String(\"ok\")"));
}

}  // namespace
}  // namespace lumo::script
