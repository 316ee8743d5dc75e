/*
 * Breaks text into lines no wider than a limit, asking a caller-supplied function for widths. The
 * text is cut at newlines; a piece that fits is kept whole, and any other is split into tokens
 * that are packed greedily, with a token too wide for a line cut between characters. Whole
 * candidate lines are measured, not sums of token widths, because shaping can change a width where
 * two parts meet.
 */
#include "engine/subsystem/resources/text_manager/shaping/wrap.h"

#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/utils/utf8.h"

#include <algorithm>

namespace lumo::subsystem::resources::text_manager::inline shaping {
namespace {

constexpr char32_t kZeroWidthSpace = 0x200B;
constexpr size_t kBracketReach = 28;  // characters after an opening bracket searched for its partner

// 0 means that c does not open a group, and tokens_of relies on it as a test as well.
char32_t closing_partner(char32_t c) {
    switch (c) {
        case U'(': return U')';
        case U'[': return U']';
        case U'{': return U'}';
        case 0x3010: return 0x3011;
        case 0xFF08: return 0xFF09;
        default: return 0;
    }
}

// Punctuation that stays attached to a closed bracket group, as the comma in "(a),".
bool follows_bracket_group(char32_t c) {
    switch (c) {
        case U'!': case U',': case U'.': case U':': case U';': case U'?':
        case 0x3001: case 0x3002: case 0xFF01: case 0xFF1F:
            return true;
        default:
            return false;
    }
}

// Characters kept with the CJK character before them so that a break does not put them at the
// start of a line.
bool is_closing_punctuation(char32_t c) {
    switch (c) {
        case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']': case U'}':
        case 0x3001: case 0x3002: case 0x3009: case 0x300B: case 0x300D: case 0x300F: case 0x3011:
        case 0x301C: case 0x30FB: case 0x30FC: case 0xFF01: case 0xFF09: case 0xFF0C: case 0xFF0E:
        case 0xFF1A: case 0xFF1B: case 0xFF1F: case 0xFF3D: case 0xFF5D:
            return true;
        default:
            return false;
    }
}

// bytes is a view of the source text, which must outlive the Cp.
struct Cp {
    char32_t c;
    std::string_view bytes;
};

std::vector<Cp> code_points(std::string_view s) {
    std::vector<Cp> out;
    for (size_t i = 0; i < s.size();) {
        size_t begin = i;
        char32_t c = utils::next_code_point(s, i);
        out.push_back({c, s.substr(begin, i - begin)});
    }
    return out;
}

struct Token {
    std::string text;
    bool space = false;
};

// The order of the branches matters: whitespace, then U+200B, then a bracket with a partner in
// reach, then CJK, then plain words. A line may break between any two tokens.
std::vector<Token> tokens_of(const std::vector<Cp>& cps) {
    std::vector<Token> tokens;
    size_t i = 0;
    auto take = [&](Token& t) { t.text.append(cps[i].bytes); ++i; };
    while (i < cps.size()) {
        char32_t c = cps[i].c;
        Token t;
        if (utils::is_unicode_white_space(c)) {
            t.space = true;
            while (i < cps.size() && utils::is_unicode_white_space(cps[i].c)) take(t);
        } else if (c == kZeroWidthSpace) {
            // Ends the word before it and is dropped, so it allows a break without showing up.
            // Inside a bracket group it is copied like other characters.
            ++i;
            continue;
        } else if (char32_t partner = closing_partner(c); partner != 0 &&
                   std::any_of(cps.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                               cps.begin() + static_cast<std::ptrdiff_t>(std::min(cps.size(), i + 1 + kBracketReach)),
                               [partner](const Cp& p) { return p.c == partner; })) {
            while (cps[i].c != partner) take(t);
            // The search above has found the partner, so the loop before this needs no bounds
            // check. "(v 1.2)." becomes one token, spaces and full stop included. Nesting is not
            // counted: the group ends at the first partner.
            take(t);
            while (i < cps.size() && follows_bracket_group(cps[i].c)) take(t);
        } else if (is_shaping_cjk(c)) {
            take(t);
            while (i < cps.size() && is_combining_mark(cps[i].c)) take(t);
            while (i < cps.size() && is_closing_punctuation(cps[i].c)) take(t);
        } else {
            // Taken without a test so that each pass moves on, even at an opening bracket with no
            // partner in reach, which would fail the loop condition. "foo(bar)" gives "foo" and
            // "(bar)".
            take(t);
            while (i < cps.size() && !utils::is_unicode_white_space(cps[i].c) && closing_partner(cps[i].c) == 0 &&
                   cps[i].c != kZeroWidthSpace && !is_shaping_cjk(cps[i].c)) {
                take(t);
            }
        }
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// Trims both ends, then takes the end of the result as an offset into s, which keeps leading
// space: "  ab " gives "  ab".
std::string_view trim_end(std::string_view s) {
    std::string_view trimmed = utils::trim_unicode_white_space(s);
    if (trimmed.empty()) return {};
    return s.substr(0, static_cast<size_t>(trimmed.data() - s.data()) + trimmed.size());
}

void fill(const std::vector<Token>& tokens, float wrap, const MeasureLine& measure, std::vector<std::string>& lines) {
    std::string current;
    auto emit = [&] {
        std::string_view kept = trim_end(current);
        if (!kept.empty()) lines.emplace_back(kept);
        current.clear();
    };
    // With 10 units a character and wrap 50, "aaa bbb" fills "aaa " (40), finds 70 too wide, emits
    // "aaa" and goes on with "bbb".
    for (const Token& token : tokens) {
        if (token.space && current.empty()) continue;
        std::string candidate = current + token.text;
        if (measure(candidate) <= wrap) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) emit();
        // The space that overflowed is swallowed by the break.
        if (token.space) continue;
        if (measure(token.text) <= wrap) {
            current = token.text;
            continue;
        }
        // current is empty here, as the emit above cleared it. Combining marks join the piece
        // before them so that a cut never parts them from their base.
        std::vector<std::string> pieces;
        for (const Cp& cp : code_points(token.text)) {
            if (!pieces.empty() && is_combining_mark(cp.c)) {
                pieces.back().append(cp.bytes);
            } else {
                pieces.emplace_back(cp.bytes);
            }
        }
        for (const std::string& piece : pieces) {
            // The empty test lets a single piece wider than wrap have a line to itself. What
            // remains in current after the loop can still take the next token.
            if (!current.empty() && measure(current + piece) > wrap) {
                emit();
                current = piece;
            } else {
                current += piece;
            }
        }
    }
    emit();
}

}  // namespace

std::vector<std::string> wrap_lines(std::string_view text, float size, float max_width, const MeasureLine& measure) {
    // A limit below the font size is raised to it, and never falls under 8: max_width 0 at size 20
    // wraps at 20.
    const float wrap = std::max({max_width, size, 8.0f});
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        std::string_view piece =
            utils::trim_unicode_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (piece.empty()) {
            // Blank lines count only after the first text: "a\n\nb" gives "a", "", "b", and "\na"
            // gives just "a".
            if (!lines.empty()) lines.emplace_back();
        } else if (measure(piece) <= wrap) {
            lines.emplace_back(piece);
        } else {
            fill(tokens_of(code_points(piece)), wrap, measure, lines);
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // Reached with visible length when fill() gave nothing, for instance for U+200B alone measured
    // wider than wrap; the text is then kept unwrapped. Blank text gives no lines.
    if (lines.empty()) {
        std::string_view whole = utils::trim_unicode_white_space(text);
        if (!whole.empty()) lines.emplace_back(whole);
    }
    return lines;
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping
