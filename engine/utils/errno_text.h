// The system's text for an errno value ("No such file or directory"), and the same with its number
// ("No such file or directory (os error 2)") as the plug-in reports operating-system errors to the host.
#pragma once

#include <string>
#include <system_error>

namespace lumo::utils {

inline std::string errno_text(int err) { return std::generic_category().message(err); }
inline std::string os_error_text(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace lumo::utils
