// A script assembled with the script builder, run on the VM against a real World: thread 0 starts at
// the script's entry point and each step runs the threads for a frame of `ms` milliseconds.
#pragma once

#include "engine/script/parser.h"
#include "engine/script/variant.h"
#include "engine/subsystem/resources/thread_manager.h"
#include "engine/subsystem/world.h"
#include "tools/lib/script_builder.h"

#include <cstdint>

namespace lumo::testing {

struct ScriptVm {
    // Leaves the process's global table as it is.
    explicit ScriptVm(const tools::ScriptBuilder& b);
    // Lays the process's global table out with the given slots first.
    ScriptVm(const tools::ScriptBuilder& b, uint16_t non_volatile, uint16_t volatile_count);

    // One frame; a VM error fails the test.
    void step(uint64_t ms = 16);
    // Global slot i of the process's table.
    script::Variant global(int16_t i) const;
    uint32_t state(uint32_t thread) const;

    script::Parser parser;
    subsystem::resources::ThreadManager threads;
    subsystem::World world;
};

}  // namespace lumo::testing
