/*
 * Turns a message into markup items in one left-to-right pass. Text is first decoded to code
 * points and run through the shared substitution map, so a replacement can itself produce or
 * remove a markup character. The tokenizer then tries a group wherever an opening character
 * appears and its switch is on; a group that doesn't parse leaves that character as plain text,
 * and scanning resumes right after it. Plain text is derived from the same items, so both views
 * agree on what counts as markup.
 */
#include "engine/subsystem/resources/text_manager/layout/markup.h"

#include "engine/utils/utf8.h"

#include <limits>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline layout {

namespace {

struct RuleSlot {
    std::shared_mutex lock;
    std::optional<std::unordered_map<char32_t, char32_t>> rules;
};

// Built on first use, so callers don't depend on static initialisation order; the language makes
// that first construction thread-safe.
RuleSlot& rule_slot() {
    static RuleSlot slot;
    return slot;
}

std::u32string decode(std::string_view text) {
    std::u32string cps;
    cps.reserve(text.size());
    for (size_t i = 0; i < text.size();) cps.push_back(utils::next_code_point(text, i));
    RuleSlot& slot = rule_slot();
    // Held until the return, so one message never mixes old and new rules.
    std::shared_lock guard(slot.lock);
    if (slot.rules) {
        for (char32_t& c : cps) {
            // Each character is looked up once and results are not looked up again: with a to b
            // and b to c, "a" becomes "b".
            auto it = slot.rules->find(c);
            if (it != slot.rules->end()) c = it->second;
        }
    }
    return cps;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// A ruby group at i ("[" already seen): the index of "|" and of "]", or nothing.
std::optional<std::pair<size_t, size_t>> ruby_group(const std::u32string& cps, size_t i) {
    if (i + 1 >= cps.size()) return std::nullopt;
    size_t bar = i + 1;
    while (bar < cps.size() && cps[bar] != U'|' && cps[bar] != U']') ++bar;
    // A "]" before any "|" means this is no ruby group, so "[note]" stays literal. Either half may
    // be empty.
    if (bar >= cps.size() || cps[bar] != U'|') return std::nullopt;
    size_t close = bar + 1;
    while (close < cps.size() && cps[close] != U']') ++close;
    if (close >= cps.size()) return std::nullopt;
    return std::pair{bar, close};
}

// A wait group at i ("{" seen): the index of "}" and the value of the Wait item.
std::optional<std::pair<size_t, int32_t>> wait_group(const std::u32string& cps, size_t i) {
    if (i + 1 >= cps.size()) return std::nullopt;
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    size_t j = i + 1;
    // "{}" is a click wait.
    if (cps[j] == U'}') return std::pair{j, int32_t{-1}};
    int64_t value = 0;
    bool too_big = false;
    for (; j < cps.size() && cps[j] != U'}'; ++j) {
        if (!is_ascii_digit(cps[j])) return std::nullopt;
        value = value * 10 + (cps[j] - U'0');
        if (value > kMax) {
            too_big = true;
            value = kMax + 1;  // keeps the sum bounded while the digits go on
        }
    }
    if (j >= cps.size()) return std::nullopt;
    // Zero and values above the int32 range also become click waits.
    if (too_big || value == 0) return std::pair{j, int32_t{-1}};
    // Digits count tenths of a second: "{15}" gives 1500. The product is formed in 64 bits and
    // capped at the int32 maximum.
    return std::pair{j, static_cast<int32_t>(std::min<int64_t>(value * 100, kMax))};
}

}  // namespace

void set_text_processor_rules(std::unordered_map<char32_t, char32_t> rules) {
    RuleSlot& slot = rule_slot();
    std::unique_lock guard(slot.lock);
    // Storing no map lets decode skip the lookups altogether.
    if (rules.empty()) {
        slot.rules.reset();
    } else {
        slot.rules = std::move(rules);
    }
}

std::vector<MarkupItem> tokenize_markup(std::string_view text, uint8_t gaiji, uint8_t ruby, uint8_t wait) {
    const std::u32string cps = decode(text);
    std::vector<MarkupItem> items;
    items.reserve(cps.size());
    size_t i = 0;
    while (i < cps.size()) {
        const char32_t c = cps[i];
        if (ruby != 0 && c == U'[') {
            if (auto group = ruby_group(cps, i)) {
                auto [bar, close] = *group;
                std::u32string reading = cps.substr(i + 1, bar - i - 1);
                std::u32string base = cps.substr(bar + 1, close - bar - 1);
                // Mode 1 keeps just the base, as ordinary characters; the reading is dropped.
                if (ruby == 1) {
                    for (char32_t b : base) items.emplace_back(MarkupChar{b});
                } else {
                    items.emplace_back(MarkupRuby{std::move(reading), std::move(base)});
                }
                i = close + 1;
                continue;
            }
        }
        if (wait != 0 && c == U'{') {
            if (auto group = wait_group(cps, i)) {
                // Mode 1 consumes the group without emitting an item.
                if (wait == 2) items.emplace_back(MarkupWait{group->second});
                i = group->first + 1;
                continue;
            }
        }
        if (gaiji != 0 && c == U'<' && i + 1 < cps.size()) {
            size_t close = i + 1;
            while (close < cps.size() && cps[close] != U'>') ++close;
            if (close < cps.size()) {
                std::string name;
                for (size_t k = i + 1; k < close; ++k) utils::append_utf8(name, cps[k]);
                items.emplace_back(MarkupGaiji{std::move(name)});
                i = close + 1;
                continue;
            }
        }
        // A tilde outside a group is a line break.
        items.emplace_back(MarkupChar{c == U'~' ? U'\n' : c});
        ++i;
    }
    return items;
}

std::string plain_text_of(const std::vector<MarkupItem>& items) {
    std::string out;
    for (const MarkupItem& item : items) {
        // Only character items contribute, so "[a|b]<x>{5}~" under switches 1, 1, 1 yields "b" and
        // a newline.
        if (const auto* ch = std::get_if<MarkupChar>(&item)) utils::append_utf8(out, ch->cp);
    }
    return out;
}

std::string plain_text(std::string_view text) { return plain_text_of(tokenize_markup(text, 1, 1, 1)); }

bool is_word_char(char32_t c) {
    if (utils::is_unicode_white_space(c)) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || is_ascii_digit(c)) return true;
    if (c == U'\'' || c == U'-' || c == U'_' || c == 0x2019) return true;
    return (c >= 0xC0 && c <= 0x2AF) || (c >= 0x370 && c <= 0x52F) || (c >= 0x1100 && c <= 0x11FF) ||
           (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}

}  // namespace lumo::subsystem::resources::text_manager::inline layout
