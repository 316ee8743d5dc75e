// Paths of the device: the canonical form of a path and whether one lies inside another. The storages
// check with these that a folder they write into stays inside their root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::utils {

// The absolute path with every symbolic link, "." and ".." resolved; nothing when it cannot be (the
// path or a folder on it does not exist, or it holds a 0x00 byte).
std::optional<std::string> canonical_path(std::string_view path);

// The names between slashes, in order, empty ones skipped ("/a//b/" gives "a", "b").
std::vector<std::string_view> path_components(std::string_view path);

// Whether `inner` lies inside `outer` or equals it: the components of `outer` (the names between
// slashes, empty ones skipped) begin those of `inner`. Both are canonical paths.
bool path_inside(std::string_view inner, std::string_view outer);

}  // namespace lumo::utils
