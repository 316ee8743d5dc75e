/*
 * Parses the built script as Shift_JIS, starts thread 0 at its entry point and lets a test advance
 * it frame by frame.
 */
#include "tests/support/script_vm.h"

#include "engine/script/global.h"
#include "engine/vm_runner.h"

#include <gtest/gtest.h>

namespace lumo::testing {

ScriptVm::ScriptVm(const tools::ScriptBuilder& b)
    : parser(script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value()) {
    threads.thread_start(0, parser.entry_point());
}

ScriptVm::ScriptVm(const tools::ScriptBuilder& b, uint16_t non_volatile, uint16_t volatile_count)
    : parser(script::Parser::create(b.build(), utils::Nls::ShiftJIS).release_value()) {
    // The table belongs to the process, not to this object, so it is laid out before the thread
    // starts.
    script::lock_globals()->init(non_volatile, volatile_count);
    threads.thread_start(0, parser.entry_point());
}

// ASSERT_TRUE leaves only this function: after a VM error the calling test is marked failed but
// runs on.
void ScriptVm::step(uint64_t ms) { ASSERT_TRUE(vm_runner::step(threads, world, parser, ms).ok()); }

script::Variant ScriptVm::global(int16_t i) const { return script::lock_globals()->get(i); }

uint32_t ScriptVm::state(uint32_t thread) const { return threads.context(thread).state; }

}  // namespace lumo::testing
