// What the root of an engine thread does with a failure that escaped its work (out of memory among
// them): report it with a fixed text and never throw. Nothing is formatted, so a full heap does not
// turn the report into a second failure that would end the process.
#pragma once

#include <string_view>

namespace lumo::utils {

// Writes `message` at error level for `target` as far as the log sinks can take it; never throws.
void log_thread_fault(std::string_view target, std::string_view message) noexcept;

}  // namespace lumo::utils
