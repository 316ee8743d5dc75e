// Paths in texts that leave the plug-in (probe errors, the engine-state snapshot, the session report)
// are redacted: the session's folders become markers such as "<game>", and paths under the usual
// home-folder prefixes become "<path>/" and their last component.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ndlumo::redact {

// One folder to replace and the marker it becomes.
struct Root {
    std::string root;  // separators normalised, no trailing "/"
    std::string marker;
};

// The folder as written after separator normalisation: '\' as '/', no trailing '/'.
std::string normalized_root(std::string_view root);

// Appends the folder as given (when UTF-8) and as resolved by realpath (when that succeeds and is
// UTF-8), each normalised; empty results are not appended.
void add_root(std::vector<Root>& list, std::string_view folder, std::string_view marker);

// Backslashes become '/', every root is replaced by its marker (longest root first, plain byte
// match), then paths under "/Users/", "/private/var/mobile/", "/var/mobile/", "/data/user/",
// "/data/data/", "/storage/emulated/" and "/home/" become "<path>/" and their last component.
std::string redact(std::string_view text, std::vector<Root> roots);

}  // namespace ndlumo::redact
