// Diagnostic trace switches. They are read once per process from the environment (LUMO_TRACE and the
// LUMO_TRACE_* family) and tested by the engine's trace points; with no variable set every switch is
// off. Trace lines go to the logger at info level under the target "lumo::trace".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::trace {

// Switch bits of TraceConfig::flags.
inline constexpr uint32_t TRACE_VM = 1;          // scene update frame trace
inline constexpr uint32_t TRACE_SYSCALL = 2;     // syscall calls in the VM step
inline constexpr uint32_t TRACE_PRIM = 4;        // prim syscall traces
inline constexpr uint32_t TRACE_PRIM_TREE = 8;   // prim-tree dumps
inline constexpr uint32_t TRACE_MOTION = 16;     // motion dumps and dissolve timing
inline constexpr uint32_t TRACE_RENDER = 32;     // log_trace lines
inline constexpr uint32_t TRACE_ALL = 63;

// Looks an environment variable up: none when unset or when its value is not valid UTF-8 text.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// A whole number setting: white space trimmed, one optional leading '+', then ASCII digits that fit
// 64 bits; anything else is none.
std::optional<uint64_t> parse_setting_u64(std::string_view text);

// The process environment as an EnvLookup.
std::optional<std::string> process_env(std::string_view name);

struct TraceConfig {
    uint64_t prim_tree_every = 60;
    uint64_t motion_every = 30;
    size_t prim_tree_max_nodes = 256;
    size_t prim_tree_max_depth = 32;
    size_t motion_max = 16;
    uint32_t flags = 0;

    // Reads the switches from the process environment.
    static TraceConfig from_env();
    // Reads the switches through a lookup (tests pass a table instead of the real environment).
    static TraceConfig from_lookup(const EnvLookup& lookup);

    bool vm() const { return (flags & TRACE_VM) != 0; }
    bool syscall() const { return (flags & TRACE_SYSCALL) != 0; }
    bool prim() const { return (flags & TRACE_PRIM) != 0; }
    bool prim_tree() const { return (flags & TRACE_PRIM_TREE) != 0; }
    bool motion() const { return (flags & TRACE_MOTION) != 0; }
    bool render() const { return (flags & TRACE_RENDER) != 0; }

    // Whether a dump with this interval runs in frame `frame`: its switch is on and the interval is 0 or
    // divides the frame number.
    static bool interval_due(bool enabled, uint64_t every, uint64_t frame) {
        return enabled && (every == 0 || frame % every == 0);
    }
    bool prim_tree_due(uint64_t frame) const { return interval_due(prim_tree(), prim_tree_every, frame); }
    bool motion_due(uint64_t frame) const { return interval_due(motion(), motion_every, frame); }
};

// The process-wide switches, read from the environment at first use and never changed afterwards.
const TraceConfig& config();

// Value readers over a lookup. A value counts as false when unset, empty after trimming, or one of
// "0", "no", "off", "false" (ASCII case-insensitive); anything else is true.
bool env_bool(const EnvLookup& lookup, std::string_view name);
// Decimal numbers with an optional leading '+'; anything else (a sign alone, '-', other characters,
// overflow) gives the default.
uint64_t env_u64(const EnvLookup& lookup, std::string_view name, uint64_t fallback);
size_t env_usize(const EnvLookup& lookup, std::string_view name, size_t fallback);

// The same readers over the process environment.
bool env_bool(std::string_view name);
uint64_t env_u64(std::string_view name, uint64_t fallback);
size_t env_usize(std::string_view name, size_t fallback);

// Switch bits named by a LUMO_TRACE value (tokens separated by commas, semicolons and white space).
uint32_t parse_trace_list(std::string_view text);

// Logs one trace line at info level under "lumo::trace" when the render switch is on.
void log_trace(std::string_view message);

}  // namespace lumo::trace
