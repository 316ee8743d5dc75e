// Message markup: the tokens of a message (characters, ruby groups "[reading|base]", gaiji references
// "<name>", typing waits "{digits}"), the plain text of a message, the word-character class the line
// breaker keeps together, and the process-wide character substitution the game's text-processor rules
// install.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline layout {

struct MarkupChar {
    char32_t cp = 0;
    bool operator==(const MarkupChar&) const = default;
};
struct MarkupRuby {
    std::u32string reading;
    std::u32string base;
    bool operator==(const MarkupRuby&) const = default;
};
struct MarkupGaiji {
    std::string name;  // UTF-8
    bool operator==(const MarkupGaiji&) const = default;
};
struct MarkupWait {
    int32_t ms = 0;  // positive: timed pause; -1: wait for the reader's click
    bool operator==(const MarkupWait&) const = default;
};

using MarkupItem = std::variant<MarkupChar, MarkupRuby, MarkupGaiji, MarkupWait>;

// Replaces the process-wide substitution map (an empty map removes it). Reader-writer locked.
void set_text_processor_rules(std::unordered_map<char32_t, char32_t> rules);

// Tokens of the text under the three markup switches (gaiji 0/1, ruby 0/1/2, wait 0/1/2); malformed
// markup is plain text. The substitution map applies to every code point first.
std::vector<MarkupItem> tokenize_markup(std::string_view text, uint8_t gaiji, uint8_t ruby, uint8_t wait);

// The readable text: the characters of the tokens under switches (1, 1, 1), as UTF-8.
std::string plain_text(std::string_view text);
// The same from tokens already made.
std::string plain_text_of(const std::vector<MarkupItem>& items);

// Letters and digits that a line break keeps together (Latin, Greek, Cyrillic, Armenian, Hangul,
// ASCII digits, apostrophe, hyphen, underscore, U+2019).
bool is_word_char(char32_t c);

}  // namespace lumo::subsystem::resources::text_manager::inline layout
