// The code pages. The first byte picks the code page, the rest is the text. Checks:
// - decoding always gives well-formed UTF-8 of at most three bytes per input byte;
// - encoding is per character: the encoding of a text is the encodings of its characters one after
//   the other, each either the character's bytes in the code page or "&#N;" for one the page lacks;
// - decoding the encoding of decoded text gives that text back, with "&#N;" for the characters the
//   page lacks (unless the encoding begins like a byte-order mark, which then overrides the code
//   page); for any text, each character comes back as one character;
// - malformed UTF-8 given to the encoder reads as U+FFFD (UTF-8 copies bytes unchanged), and the
//   encoding is at most eight bytes per input byte.
#include "engine/utils/nls.h"
#include "engine/utils/utf8.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using lumo::utils::Nls;

constexpr std::array<Nls, 5> kPages = {Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp949, Nls::Cp1251};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Whether decoding these bytes would read a byte-order mark instead of the code page.
bool starts_like_bom(std::string_view b) {
    return (b.size() > 2 && b.starts_with("\xEF\xBB\xBF")) || b.starts_with("\xFF\xFE") || b.starts_with("\xFE\xFF");
}

// Encodes `text` (well-formed UTF-8) and checks the per-character rule and the round trip. With
// `exact` (text the decoder made) every character the page has comes back as itself; otherwise (any
// text) a character may come back as another one the page maps to the same bytes (Shift_JIS writes
// U+00A5 as 0x5C, which reads back as U+005C), but always as one character read without error.
void check_round_trip(Nls nls, std::string_view text, bool exact) {
    const std::string encoded = lumo::utils::nls_encode(nls, text);
    std::string pieces;
    std::string expected;
    size_t i = 0;
    while (i < text.size()) {
        const size_t start = i;
        const char32_t c = lumo::utils::next_code_point(text, i);
        const std::string_view one = text.substr(start, i - start);
        const std::string piece = lumo::utils::nls_encode(nls, one);
        pieces += piece;
        const std::string reference = "&#" + std::to_string(static_cast<uint32_t>(c)) + ";";
        if (piece == reference && one != reference) {
            expected += reference;
        } else if (exact) {
            expected += one;
        } else {
            const lumo::utils::DecodedText alone = lumo::utils::nls_decode(nls, piece);
            check(!alone.replaced && !alone.text.empty());
            size_t end = 0;
            (void)lumo::utils::next_code_point(alone.text, end);
            check(end == alone.text.size() || starts_like_bom(piece));
            expected += alone.text;
        }
    }
    check(encoded == pieces);
    if (starts_like_bom(encoded)) return;
    const lumo::utils::DecodedText back = lumo::utils::nls_decode(nls, encoded);
    check(!back.replaced);
    check(back.text == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Nls nls = kPages[data[0] % kPages.size()];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    const lumo::utils::DecodedText decoded = lumo::utils::nls_decode(nls, bytes);
    check(lumo::utils::is_valid_utf8(decoded.text));
    check(decoded.text.size() <= 3 * bytes.size());
    if (!starts_like_bom(bytes)) check_round_trip(nls, decoded.text, true);

    const std::string encoded = lumo::utils::nls_encode(nls, bytes);
    check(encoded.size() <= 8 * bytes.size());
    if (nls == Nls::UTF8) {
        check(encoded == bytes);
    } else {
        const std::string lossy = lumo::utils::utf8_lossy(bytes);
        check(encoded == lumo::utils::nls_encode(nls, lossy));
        check_round_trip(nls, lossy, false);
    }

    (void)lumo::utils::nls_from_str(bytes);
    return 0;
}
