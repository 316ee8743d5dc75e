// The system's text for an errno value ("No such file or directory"), for error messages.
#pragma once

#include <string>
#include <system_error>

namespace lumo::utils {

inline std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace lumo::utils
