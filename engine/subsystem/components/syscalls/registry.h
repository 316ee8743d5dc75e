// The syscall registry: the handler interface, the process-wide map from syscall name to handler
// (`SYSCALLS`, built once at first use and read-only afterwards), the descriptor table of the engine
// family's names, and the argument conventions every handler family shares.
//
// Argument conventions: argument i is the list's element i, or Nil past its end; extra arguments are
// ignored. Types are tested by exact tag (a number must be an Int, a text a String or ConstString, a
// flag is true when not Nil); ranges are inclusive unsigned 32-bit comparisons, so a negative value
// fails any 0..N check. A failed check makes the syscall do nothing and give Nil.
#pragma once

#include "engine/script/variant.h"
#include "engine/utils/error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lumo::subsystem {
class World;
}

namespace lumo::subsystem::components::syscalls {

using script::Variant;
using SyscallArgs = std::vector<Variant>;

// One syscall handler. `call` has exclusive use of the World and returns a result value or an error
// value (which the VM logs as "syscall error: {}" and replaces by Nil).
class Syscaller {
public:
    virtual ~Syscaller() = default;
    virtual Result<Variant> call(World& world, const SyscallArgs& args) const = 0;
};

using SyscallFn = Result<Variant> (*)(World& world, const SyscallArgs& args);

// A handler that is a plain function; aliases are two names with the same function.
class FunctionSyscaller final : public Syscaller {
public:
    explicit FunctionSyscaller(SyscallFn fn) : fn_(fn) {}
    Result<Variant> call(World& world, const SyscallArgs& args) const override { return fn_(world, args); }
    SyscallFn function() const { return fn_; }

private:
    SyscallFn fn_;
};

// A family's (name, handler function) rows.
struct SyscallEntry {
    std::string_view name;
    SyscallFn fn;
};

// One row of the engine family's descriptor table (149 names, sorted by name in byte order).
struct SyscallDescriptor {
    std::string_view name;
    std::string_view group;   // the characters before the name's second upper-case letter
    std::string_view symbol;  // the name, except for four rows sharing a placeholder
    uint64_t reserved_one;    // 1 in every row
    uint64_t reserved_zero;   // 0 in every row
    uint64_t arg_count;       // argument count in the engine family (informational)
};

std::span<const SyscallDescriptor> syscall_descriptors();

// Hashes names given as std::string or std::string_view alike, so a lookup does not copy the name.
struct SyscallNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

using SyscallMap = std::unordered_map<std::string, std::unique_ptr<Syscaller>, SyscallNameHash, std::equal_to<>>;

// The process-wide registry, built at first use (concurrent first users wait for the build).
const SyscallMap& syscall_registry();
// The handler of a name (exact bytes), or null.
const Syscaller* find_syscall(std::string_view name);
// Builds a fresh registry (the process-wide one is built by this once).
SyscallMap build_syscall_registry();

// ---- argument readers

const Variant& arg(const SyscallArgs& args, size_t index);
// The argument as an Int.
std::optional<int32_t> arg_int(const SyscallArgs& args, size_t index);
// The argument as an Int in 0..max (unsigned comparison).
std::optional<uint32_t> arg_index(const SyscallArgs& args, size_t index, uint32_t max);
// The argument as an Int in 1..max (0 and negative values refused); max is at most INT32_MAX.
std::optional<int32_t> arg_id(const SyscallArgs& args, size_t index, uint32_t max);
// A prim id 1..4095.
std::optional<int16_t> arg_prim(const SyscallArgs& args, size_t index);
// The argument as an Int in lo..hi.
std::optional<int32_t> arg_int_in(const SyscallArgs& args, size_t index, int32_t lo, int32_t hi);
// The low 16 bits of a value, read as signed (positions, angles and z values wrap this way).
inline int16_t low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }
// The low 16 bits of an Int argument.
std::optional<int16_t> arg_low16(const SyscallArgs& args, size_t index);
// The text of a String or ConstString argument.
std::optional<std::string_view> arg_text(const SyscallArgs& args, size_t index);
// A flag argument: true when not Nil.
inline bool arg_flag(const SyscallArgs& args, size_t index) { return !arg(args, index).is_nil(); }

inline Result<Variant> nil_result() { return Variant(); }

// A duration in milliseconds as the time span handed to the audio engine: ms / 1000 whole seconds plus
// (ms mod 1000) x 1,000,000 nanoseconds.
inline std::chrono::nanoseconds span_from_ms(uint32_t ms) {
    return std::chrono::seconds(ms / 1000) + std::chrono::nanoseconds(uint64_t{ms % 1000} * 1'000'000);
}

}  // namespace lumo::subsystem::components::syscalls
