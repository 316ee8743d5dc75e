// The debug text of a string, the form the engine's diagnostics and the host's debug dumps show
// strings in: in double quotes, with \" \\ \n \r \t \0 escaped and every other control character
// (C0, DEL and the C1 range U+0080..U+009F) written as \u{hex}. Other bytes are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace lumo::utils {

void append_debug_quoted(std::string& out, std::string_view text);

inline std::string debug_quoted(std::string_view text) {
    std::string out;
    append_debug_quoted(out, text);
    return out;
}

}  // namespace lumo::utils
