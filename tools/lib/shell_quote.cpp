/*
 * Turns a path into one single-quoted shell word: the path it's becomes 'it'\''s'.
 */
#include "tools/lib/shell_quote.h"

namespace lumo::tools {

std::string shell_quote(const std::filesystem::path& p) {
    std::string out = "'";
    for (const char c : p.string()) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

}  // namespace lumo::tools
