/*
 * Brings text into the form used as a translation key and decides which texts are worth
 * translating. Normalising removes markup first, then unifies line ends and trims, so white space
 * uncovered by removed markup goes too. The remaining functions trim for their own tests and do
 * not need normalised input, except contains_letter, which reads the text as it stands.
 */
#include "engine/subsystem/resources/text_manager/translation/filters.h"

#include "engine/utils/ascii.h"
#include "engine/subsystem/resources/text_manager/layout/markup.h"
#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/utils/utf8.h"

#include <array>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline translation {

namespace {

constexpr std::string_view kFullwidthQuestion = "\xEF\xBC\x9F";  // U+FF1F
constexpr std::string_view kLeftLenticular = "\xE3\x80\x90";     // U+3010
constexpr std::string_view kRightLenticular = "\xE3\x80\x91";    // U+3011

constexpr std::array<std::string_view, 6> kResourceFolders = {"graph/", "bgm/", "se/", "voice/", "movie/", "parts/"};
constexpr std::array<std::string_view, 27> kResourceExtensions = {
    ".hcb", ".bch", ".bin", ".png", ".jpg", ".jpeg", ".bmp", ".tga", ".ogg", ".wav", ".mp3", ".wmv", ".mpg", ".mpeg",
    ".mp4", ".dat", ".sav", ".txt", ".toml", ".ini", ".ttf", ".otf", ".ttc", ".dll", ".exe", ".cur", ".ani"};

// A single ASCII token of path characters that holds at least one separator.
bool is_path_token(std::string_view t) {
    // "bg_01" and "and/or" pass; "well-known" fails for want of a separator, and a space or a
    // non-ASCII byte ends the test at once.
    bool separator = false;
    for (char c : t) {
        if (c == '/' || c == '\\' || c == '_') {
            separator = true;
        } else if (!utils::ascii_is_alnum(c) && c != '-' && c != '.') {
            return false;
        }
    }
    return separator;
}

}  // namespace

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // Skips the line feed of a pair, so "a\r\n\rb" becomes "a\n\nb": one line end for the
            // pair and one for the lone return.
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return std::string(utils::trim_unicode_white_space(out));
}

std::string plain_trimmed_text(std::string_view message) {
    return normalize_newlines(plain_text(message));
}

std::string mask_hidden_name(std::string text) {
    const std::string_view t = utils::trim_unicode_white_space(text);
    if (!t.starts_with(kFullwidthQuestion)) return text;
    size_t i = 0;
    while (t.substr(i).starts_with(kFullwidthQuestion)) i += kFullwidthQuestion.size();
    // Nothing but question marks hides no name, so the text goes back untouched, outer white space
    // included.
    if (i == t.size()) return text;
    std::string masked;
    for (int n = 0; n < 3; ++n) masked += kFullwidthQuestion;
    return masked;
}

std::string plain_normalized_text(std::string_view message) { return mask_hidden_name(plain_trimmed_text(message)); }

// Both views point into `text`, which must outlive the result. The first closing bracket ends the
// speaker; "【】Hello" has an empty speaker, so the whole trimmed text becomes the line.
SpeakerSplit split_speaker(std::string_view text) {
    const std::string_view t = utils::trim_unicode_white_space(text);
    if (t.starts_with(kLeftLenticular)) {
        const size_t close = t.find(kRightLenticular, kLeftLenticular.size());
        if (close != std::string_view::npos) {
            const std::string_view speaker = utils::trim_unicode_white_space(
                t.substr(kLeftLenticular.size(), close - kLeftLenticular.size()));
            const std::string_view line = utils::trim_unicode_white_space(t.substr(close + kRightLenticular.size()));
            if (!speaker.empty() && !line.empty()) return {speaker, line};
        }
    }
    return {std::nullopt, t};
}

bool is_resource_reference(std::string_view text) {
    const std::string_view t = utils::trim_unicode_white_space(text);
    if (t.empty()) return true;
    if (t.starts_with("\\") || t.starts_with("@@") || t.starts_with("$$$")) return true;
    // Folder prefixes are compared with their case, extensions without regard to ASCII case:
    // "BGM/x" is no folder match, yet "x.PNG" is a resource.
    for (std::string_view prefix : kResourceFolders) {
        if (t.starts_with(prefix)) return true;
    }
    for (std::string_view extension : kResourceExtensions) {
        if (utils::ascii_iends_with(t, extension)) return true;
    }
    return is_path_token(t);
}

bool contains_letter(std::string_view text) {
    // next_code_point moves `i` past the character it reads, so the loop has no step of its own.
    for (size_t i = 0; i < text.size();) {
        if (is_letter(utils::next_code_point(text, i))) return true;
    }
    return false;
}

}  // namespace lumo::subsystem::resources::text_manager::inline translation
