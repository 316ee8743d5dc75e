/*
 * Resolves paths through the file system and compares them by whole components, so "/a/bc" does
 * not count as inside "/a/b", which a plain prefix test would accept.
 */
#include "engine/utils/path.h"

#include <cstdlib>
#include <memory>

namespace lumo::utils {

// The views point into the text behind `path`, which must outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string_view::npos) next = path.size();
        if (next > pos) out.push_back(path.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

std::optional<std::string> canonical_path(std::string_view path) {
    // realpath reads up to the first zero byte, so it would resolve a shorter path than the one
    // given.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool path_inside(std::string_view inner, std::string_view outer) {
    const auto in = path_components(inner);
    const auto out = path_components(outer);
    if (in.size() < out.size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
        if (in[i] != out[i]) return false;
    }
    return true;
}

}  // namespace lumo::utils
