// The input of the VM fuzz target and how it becomes a script: one settings byte, then the code area
// (the bytes from address 4 up to the trailer). The script around it is always well formed: the entry
// point is the first code byte, the import table is every syscall of the engine family's descriptor
// table in its order (so a syscall id in the code is a descriptor row), and the global counts come
// from the settings byte. The seed maker and the fuzz target both use this header, so a seed's
// syscall ids and addresses mean the same in both.
#pragma once

#include "engine/subsystem/components/syscalls/registry.h"
#include "engine/utils/nls.h"
#include "tools/lib/script_builder.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo::fuzz {

// Global counts of a program: non-volatile 0..31 and volatile 0..7, from the settings byte.
inline uint16_t vm_non_volatile_globals(uint8_t settings) { return settings & 0x1F; }
inline uint16_t vm_volatile_globals(uint8_t settings) { return settings >> 5; }
inline uint8_t vm_settings(uint16_t non_volatile, uint16_t volatile_count) {
    return static_cast<uint8_t>((non_volatile & 0x1F) | ((volatile_count & 0x7) << 5));
}

// A builder with the header and the whole import table in place; code emitted next starts at
// address 4. Every syscall is imported with the argument count of its descriptor row.
inline tools::ScriptBuilder vm_program_builder(uint8_t settings) {
    tools::ScriptBuilder b(utils::Nls::ShiftJIS);
    b.title("fuzz").resolution(0).globals(vm_non_volatile_globals(settings), vm_volatile_globals(settings));
    for (const auto& row : subsystem::components::syscalls::syscall_descriptors()) {
        b.add_import(row.name, static_cast<uint8_t>(std::min<uint64_t>(row.arg_count, 255)));
    }
    return b;
}

// The fuzz input of a program made with `vm_program_builder(settings)`: the settings byte and the
// code area of the built file.
inline std::vector<uint8_t> vm_input_of(uint8_t settings, const tools::ScriptBuilder& b) {
    const tools::ScriptLayout layout = b.layout();
    std::vector<uint8_t> input{settings};
    input.insert(input.end(), layout.bytes.begin() + 4, layout.bytes.begin() + layout.trailer_pos);
    return input;
}

// The script file of a fuzz input (empty input: none).
inline std::vector<uint8_t> vm_script_of(std::span<const uint8_t> input) {
    if (input.empty()) return {};
    tools::ScriptBuilder b = vm_program_builder(input[0]);
    b.raw(input.subspan(1));
    return b.build();
}

}  // namespace lumo::fuzz
