/*
 * Masks folder paths in a text by plain byte replacement. Callers collect Root entries through
 * add_root, then pass the list to redact, which brings the text to the same slash form so that the
 * entries can match. Roots are replaced before home prefixes, so a listed folder inside a home
 * directory keeps its own marker.
 */
#include "plugin/redact.h"

#include "plugin/inspect.h"

#include "engine/utils/path.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace ndlumo::redact {

namespace {

// "/private/var/mobile/" must precede "/var/mobile/", which it contains; the other way round, a
// stray "/private" would stay in front of the result.
constexpr std::array<std::string_view, 7> kHomePrefixes = {
    "/Users/", "/private/var/mobile/", "/var/mobile/", "/data/user/", "/data/data/", "/storage/emulated/", "/home/",
};

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty pattern matches everywhere without advancing, so the loop below would not end.
    if (from.empty()) return;
    size_t hit = text.find(from);
    if (hit == std::string::npos) return;
    std::string out;
    size_t pos = 0;
    while (hit != std::string::npos) {
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
        hit = text.find(from, pos);
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// Whether the character at `pos` ends a home path (white space or one of "'),;]}); `length` receives
// the character's byte length.
bool ends_home_path(std::string_view text, size_t pos, size_t& length) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    length = 1;
    if (c < 0x80) {
        return (c >= 0x09 && c <= 0x0D) || c == ' ' || c == '"' || c == '\'' || c == ')' || c == ',' || c == ';' ||
               c == ']' || c == '}';
    }
    // Gathers the lead byte and up to three continuation bytes, so the caller steps over a whole
    // character: E3 81 82 gives length 3. Invalid sequences count as part of the path.
    size_t n = 1;
    while (pos + n < text.size() && n < 4 && (static_cast<unsigned char>(text[pos + n]) & 0xC0) == 0x80) ++n;
    length = n;
    const std::string_view ch = text.substr(pos, n);
    return inspect::is_utf8(ch) && inspect::trim_white_space(ch).empty();
}

}  // namespace

std::string normalized_root(std::string_view root) {
    std::string out(root);
    // "C:\Games\A\" becomes "C:/Games/A", and "/" becomes empty, which add_root leaves out.
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

void add_root(std::vector<Root>& list, std::string_view folder, std::string_view marker) {
    if (inspect::is_utf8(folder)) {
        if (std::string copy = normalized_root(folder); !copy.empty()) list.push_back({std::move(copy), std::string(marker)});
    }
    if (folder.empty() || folder.find('\0') != std::string_view::npos) return;
    const auto resolved = lumo::utils::canonical_path(folder);
    if (!resolved || !inspect::is_utf8(*resolved)) return;
    if (std::string copy = normalized_root(*resolved); !copy.empty()) list.push_back({std::move(copy), std::string(marker)});
}

std::string redact(std::string_view text, std::vector<Root> roots) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');

    // Longest first, or with roots "/a" and "/a/b" the shorter would consume the start of "/a/b/c"
    // and the longer would no longer match.
    std::stable_sort(roots.begin(), roots.end(), [](const Root& a, const Root& b) { return a.root.size() > b.root.size(); });
    for (const Root& entry : roots) replace_all(out, entry.root, entry.marker);

    for (const std::string_view prefix : kHomePrefixes) {
        // Each round removes at least two slashes and puts back at most one, so the loop ends.
        while (true) {
            const size_t start = out.find(prefix);
            if (start == std::string::npos) break;
            size_t end = start + prefix.size();
            while (end < out.size()) {
                size_t length = 1;
                if (ends_home_path(out, end, length)) break;
                end += length;
            }
            const std::string_view home = std::string_view(out).substr(start, end - start);
            // Copied because `home` views the string that the next line modifies. "/home/u/a.txt"
            // ends as "<path>/a.txt", a bare "/home/" as "<path>".
            const std::string last(home.substr(home.rfind('/') + 1));
            out.replace(start, end - start, last.empty() ? std::string("<path>") : "<path>/" + last);
        }
    }
    return out;
}

}  // namespace ndlumo::redact
