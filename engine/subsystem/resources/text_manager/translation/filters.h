// Text filters of the translation side: the one normal form of a line that lookups and requests share,
// the speaker prefix in lenticular brackets, and the tests that keep file names, script control strings
// and lines without words out of translation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumo::subsystem::resources::text_manager::inline translation {

// "\r\n" and every remaining "\r" become "\n"; Unicode white space is trimmed from both ends.
std::string normalize_newlines(std::string_view text);

// `normalize_newlines` of the plain text of a message (markup removed).
std::string plain_trimmed_text(std::string_view message);

// A text that begins with U+FF1F and holds another character besides U+FF1F (a name not yet revealed,
// "？？？太郎") becomes exactly three U+FF1F; every other text is returned as it is.
std::string mask_hidden_name(std::string text);

// `plain_trimmed_text` with a hidden name masked (`mask_hidden_name`): the form of speaker names and
// interface texts on every path that leads to the host (print, history, current message, requests).
std::string plain_normalized_text(std::string_view message);

struct SpeakerSplit {
    std::optional<std::string_view> speaker;  // trimmed text between 【 and 】
    std::string_view line;                    // trimmed text after 】, or the whole trimmed text
};

// "【speaker】line": both parts trimmed and non-empty, else no speaker and the whole trimmed text.
SpeakerSplit split_speaker(std::string_view text);

// The trimmed text is empty, names a resource (folder prefix, known file extension, "\", "@@", "$$$")
// or is a single ASCII token holding "/", "\" or "_".
bool is_resource_reference(std::string_view text);

// Some code point of the text is a letter (`is_letter` of shaping/bidi.h: an ASCII letter, or from
// U+00AA on with the Unicode Alphabetic property; controls never are). Digits, punctuation and symbols
// alone are not.
bool contains_letter(std::string_view text);

// Worth a translation request: holds a letter and is not a resource reference.
inline bool qualifies_for_translation(std::string_view text) {
    return contains_letter(text) && !is_resource_reference(text);
}

}  // namespace lumo::subsystem::resources::text_manager::inline translation
