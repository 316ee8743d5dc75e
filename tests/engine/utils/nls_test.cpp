/*
 * Checks the conversion between legacy code pages and UTF-8, together with the parsing and
 * printing of code page names. Hand-written tables pin the edge cases: input bytes go through
 * nls_decode, and both the text and the replaced flag are compared. Later tests walk the index
 * tables themselves, rebuild the bytes of each pointer and run them through the decoder, and for
 * the two-byte and single-byte indexes through the encoder as well. Malformed or unmapped input is
 * expected to become U+FFFD, while characters that a legacy code page can't write become decimal
 * references such as "&#233;".
 */
#include "engine/utils/nls.h"

#include "engine/utils/nls_tables.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace lumo::utils {
namespace {

// Takes ints so that values above 0x7F can be listed without narrowing errors. The string keeps
// its length, so zero bytes inside UTF-16 input survive.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// UTF-8 of one code point.
std::string u8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives C3 A9: the upper bits 0x03 go into the lead byte and the lower six, 0x29,
        // into the continuation byte.
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+3042 gives E3 81 82. Surrogate code points are not rejected here, so callers must pass
        // real characters.
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        // U+1F600 gives F0 9F 98 80, with 18, 12, 6 and 0 as the shifts.
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// One copy stands for one decoding error, so the number of copies in an expected text pins how
// many input bytes each error takes.
const std::string kFffd = u8(0xFFFD);

struct DecodeCase {
    const char* what;
    Nls nls;
    std::string input;
    std::string text;
    // Compared separately from the text, so a decoder that writes U+FFFD but forgets to report it
    // fails too.
    bool replaced;
};

// Uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
void check_decode_cases(const std::vector<DecodeCase>& cases) {
    for (const DecodeCase& c : cases) {
        const DecodedText d = nls_decode(c.nls, c.input);
        EXPECT_EQ(d.text, c.text) << c.what;
        EXPECT_EQ(d.replaced, c.replaced) << c.what;
    }
}

TEST(Nls, DisplayNamesAndFormatter) {
    EXPECT_EQ(nls_display_name(Nls::ShiftJIS), "ShiftJIS");
    EXPECT_EQ(nls_display_name(Nls::GBK), "GBK");
    EXPECT_EQ(nls_display_name(Nls::UTF8), "UTF8");
    EXPECT_EQ(nls_display_name(Nls::Cp949), "Cp949");
    EXPECT_EQ(nls_display_name(Nls::Cp1251), "Cp1251");
    EXPECT_EQ(fmt::format("failed to decode string as {}", Nls::GBK), "failed to decode string as GBK");
}

TEST(Nls, FromStrAcceptsEveryNameInAnyAsciiCase) {
    const std::vector<std::pair<const char*, Nls>> names = {
        {"sjis", Nls::ShiftJIS},        {"SJIS", Nls::ShiftJIS},         {"shiftjis", Nls::ShiftJIS},
        {"Shift_JIS", Nls::ShiftJIS},   {"shift-jis", Nls::ShiftJIS},    {"CP932", Nls::ShiftJIS},
        {"gbk", Nls::GBK},              {"cp936", Nls::GBK},             {"GB2312", Nls::GBK},
        {"gb18030", Nls::GBK},          {"utf8", Nls::UTF8},             {"UTF-8", Nls::UTF8},
        {"cp949", Nls::Cp949},          {"UHC", Nls::Cp949},             {"EUC-KR", Nls::Cp949},
        {"euc_kr", Nls::Cp949},         {"Korean", Nls::Cp949},          {"cp1251", Nls::Cp1251},
        {"windows1251", Nls::Cp1251},   {"Windows-1251", Nls::Cp1251},   {"cyrillic", Nls::Cp1251},
        {"RUSSIAN", Nls::Cp1251},
    };
    for (const auto& [name, nls] : names) {
        const Result<Nls> r = nls_from_str(name);
        // Must stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_EQ(*r, nls) << name;
    }
}

TEST(Nls, FromStrRefusesOtherNamesWithTheNameAsGiven) {
    // Names are matched whole: surrounding spaces are not trimmed, a space is no substitute for
    // "-" or "_", and full-width letters are not folded to ASCII.
    for (const char* name : {" sjis", "sjis ", "", "Shift JIS", "big5", "utf16", "eucjp", "windows-1251x", "ｓｊｉｓ"}) {
        const Result<Nls> r = nls_from_str(name);
        ASSERT_TRUE(r.is_error()) << name;
        EXPECT_EQ(r.error().message(),
                  fmt::format("unknown NLS '{}', valid values: sjis, gbk, utf8, cp949, cp1251", name));
    }
    // Written out as a literal to show that the leading space is kept between the quotes.
    EXPECT_EQ(nls_from_str(" sjis").error().message(),
              "unknown NLS ' sjis', valid values: sjis, gbk, utf8, cp949, cp1251");
}

TEST(Nls, ByteOrderMarks) {
    // A mark is looked for once, at the very start. It overrides the requested code page and is
    // left out of the text. After a UTF-8 mark the bytes FF FE are therefore ordinary input, two
    // invalid bytes and two errors, not a second mark.
    check_decode_cases({
        {"UTF-16LE mark overrides ShiftJIS", Nls::ShiftJIS, bytes({0xFF, 0xFE, 0x41, 0x00}), "A", false},
        {"UTF-16BE mark overrides GBK", Nls::GBK, bytes({0xFE, 0xFF, 0x00, 0x41}), "A", false},
        {"UTF-16LE mark alone", Nls::Cp1251, bytes({0xFF, 0xFE}), "", false},
        {"UTF-8 mark alone is empty", Nls::ShiftJIS, bytes({0xEF, 0xBB, 0xBF}), "", false},
        {"UTF-8 mark overrides GBK", Nls::GBK, bytes({0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82}), u8(0x3042), false},
        {"EF BB alone is no mark", Nls::Cp1251, bytes({0xEF, 0xBB}), u8(0x043F) + u8(0x00BB), false},
        {"EF BB alone in UTF-8 is a truncated sequence", Nls::UTF8, bytes({0xEF, 0xBB}), kFffd, true},
        {"mark only at the start", Nls::Cp1251, bytes({0x41, 0xFF, 0xFE}), "A" + u8(0x044F) + u8(0x044E), false},
        {"UTF-8 mark wins over a UTF-16 reading", Nls::UTF8, bytes({0xEF, 0xBB, 0xBF, 0xFF, 0xFE}), kFffd + kFffd, true},
    });
}

TEST(Nls, Utf16) {
    // The mark selects UTF-16 although UTF8 is requested. 3D D8 00 DE holds the units D83D and
    // DE00, so the code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A lead surrogate
    // without its trail costs one U+FFFD, and the unit after it is read afresh, which is why "A"
    // or a complete pair survives. A single leftover byte after a lead surrogate adds no second
    // error.
    check_decode_cases({
        {"surrogate pair", Nls::UTF8, bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x00, 0xDE}), u8(0x1F600), false},
        {"big-endian pair", Nls::UTF8, bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}), u8(0x1F600), false},
        {"lone trail surrogate", Nls::UTF8, bytes({0xFF, 0xFE, 0x00, 0xDC, 0x41, 0x00}), kFffd + "A", true},
        {"lead surrogate before a letter", Nls::UTF8, bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x41, 0x00}), kFffd + "A", true},
        {"two lead surrogates then a trail", Nls::UTF8, bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}),
         kFffd + u8(0x1F600), true},
        {"lead surrogate at the end", Nls::UTF8, bytes({0xFF, 0xFE, 0x3D, 0xD8}), kFffd, true},
        {"odd last byte", Nls::UTF8, bytes({0xFF, 0xFE, 0x41, 0x00, 0x42}), "A" + kFffd, true},
        {"lead surrogate and odd byte: one error", Nls::UTF8, bytes({0xFF, 0xFE, 0x3D, 0xD8, 0x42}), kFffd, true},
    });
}

TEST(Nls, Utf8MaximalSubparts) {
    // One error covers the longest start of a sequence that could still have become valid. E2 82
    // before "A" is such a start, so both bytes share one U+FFFD. In E0 80 80 the first 80 is
    // already not allowed after E0, so E0 fails alone and each 80 fails as a lone continuation,
    // three errors in all.
    check_decode_cases({
        {"valid", Nls::UTF8, "a" + u8(0xE9) + u8(0x20AC) + u8(0x1F600), "a" + u8(0xE9) + u8(0x20AC) + u8(0x1F600), false},
        {"overlong C0 80", Nls::UTF8, bytes({0xC0, 0x80}), kFffd + kFffd, true},
        {"overlong E0 80 80", Nls::UTF8, bytes({0xE0, 0x80, 0x80}), kFffd + kFffd + kFffd, true},
        {"surrogate ED A0 80", Nls::UTF8, bytes({0xED, 0xA0, 0x80}), kFffd + kFffd + kFffd, true},
        {"above U+10FFFF", Nls::UTF8, bytes({0xF4, 0x90, 0x80, 0x80}), kFffd + kFffd + kFffd + kFffd, true},
        {"truncated at the end", Nls::UTF8, bytes({0x41, 0xF0, 0x9F, 0x98}), "A" + kFffd, true},
        {"truncated before ASCII", Nls::UTF8, bytes({0xE2, 0x82, 0x41}), kFffd + "A", true},
        {"bytes F5..FF", Nls::UTF8, bytes({0xF5, 0xFF}), kFffd + kFffd, true},
        {"lone continuation", Nls::UTF8, bytes({0x80}), kFffd, true},
    });
}

TEST(Nls, ShiftJis) {
    // When a pair fails, an ASCII trail is read again and a non-ASCII trail is dropped with its
    // lead: 82 41 gives U+FFFD and "A", while 85 9F gives U+FFFD alone. This keeps a stray lead
    // byte from swallowing markup or line ends. The user-defined leads F0 to F9 hold 10 * 188 =
    // 1880 characters, hence U+E000 to U+E757. ED 40 and FA 5C decode to the same kanji, so
    // decoding is not one-to-one.
    check_decode_cases({
        {"ASCII and hiragana", Nls::ShiftJIS, "a" + bytes({0x82, 0xA0, 0x82, 0xA2}), "a" + u8(0x3042) + u8(0x3044), false},
        {"0x80 is U+0080", Nls::ShiftJIS, bytes({0x80}), u8(0x80), false},
        {"half-width katakana", Nls::ShiftJIS, bytes({0xA1, 0xDF}), u8(0xFF61) + u8(0xFF9F), false},
        {"0xA0 and 0xFD..0xFF are errors", Nls::ShiftJIS, bytes({0xA0, 0xFD, 0xFE, 0xFF}), kFffd + kFffd + kFffd + kFffd,
         true},
        {"lead byte alone", Nls::ShiftJIS, bytes({0x82}), kFffd, true},
        {"lead byte at the end", Nls::ShiftJIS, bytes({0x41, 0x82, 0xA0, 0x82}), "A" + u8(0x3042) + kFffd, true},
        {"unmapped pair with ASCII trail keeps the trail", Nls::ShiftJIS, bytes({0x82, 0x41}), kFffd + "A", true},
        {"invalid trail 0x7F kept", Nls::ShiftJIS, bytes({0x81, 0x7F}), kFffd + "\x7F", true},
        {"trail 0x80", Nls::ShiftJIS, bytes({0x81, 0x80}), u8(0x00F7), false},
        {"unmapped pair with non-ASCII trail consumed", Nls::ShiftJIS, bytes({0x85, 0x9F, 0x41}), kFffd + "A", true},
        {"user-defined area start", Nls::ShiftJIS, bytes({0xF0, 0x40}), u8(0xE000), false},
        {"user-defined area end", Nls::ShiftJIS, bytes({0xF9, 0xFC}), u8(0xE757), false},
        {"NEC selected IBM row", Nls::ShiftJIS, bytes({0xED, 0x40}), u8(0x7E8A), false},
        {"IBM row", Nls::ShiftJIS, bytes({0xFA, 0x5C}), u8(0x7E8A), false},
        {"minus sign row", Nls::ShiftJIS, bytes({0x81, 0x7C}), u8(0xFF0D), false},
    });
}

TEST(Nls, Gbk) {
    // Four bytes form the pointer (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 +
    // (b4 - 0x30). E3 32 9A 35 gives 1237575, and U+10000 starts at 189000, so the result is
    // U+10FFFF and the next pointer is an error. A well-formed sequence without a character is
    // consumed whole, but a broken one gives up only its lead: in 81 30 81 41 the "0" is read
    // again and 81 41 then decodes as a pair.
    check_decode_cases({
        {"0x80 is the euro sign", Nls::GBK, bytes({0x80}), u8(0x20AC), false},
        {"0xFF is an error", Nls::GBK, bytes({0xFF}), kFffd, true},
        {"two bytes", Nls::GBK, bytes({0xC4, 0xE3, 0xBA, 0xC3}), u8(0x4F60) + u8(0x597D), false},
        {"first pointer", Nls::GBK, bytes({0x81, 0x40}), u8(0x4E02), false},
        {"four bytes: U+0080", Nls::GBK, bytes({0x81, 0x30, 0x81, 0x30}), u8(0x80), false},
        {"four bytes: U+FFFF", Nls::GBK, bytes({0x84, 0x31, 0xA4, 0x39}), u8(0xFFFF), false},
        {"four bytes: U+10000", Nls::GBK, bytes({0x90, 0x30, 0x81, 0x30}), u8(0x10000), false},
        {"four bytes: U+10FFFF", Nls::GBK, bytes({0xE3, 0x32, 0x9A, 0x35}), u8(0x10FFFF), false},
        {"four bytes: pointer 7457", Nls::GBK, bytes({0x81, 0x35, 0xF4, 0x37}), u8(0xE7C7), false},
        {"four bytes past U+10FFFF: one error", Nls::GBK, bytes({0xE3, 0x32, 0x9A, 0x36, 0x41}), kFffd + "A", true},
        {"four bytes in the gap: one error", Nls::GBK, bytes({0x84, 0x31, 0xA5, 0x30}), kFffd, true},
        {"bad third byte: digit read again", Nls::GBK, bytes({0x81, 0x30, 0x41}), kFffd + "0A", true},
        {"bad fourth byte: three bytes read again", Nls::GBK, bytes({0x81, 0x30, 0x81, 0x41}), kFffd + "0" + u8(0x4E04),
         true},
        {"lead at the end", Nls::GBK, bytes({0x41, 0x81}), "A" + kFffd, true},
        {"two of four at the end", Nls::GBK, bytes({0x81, 0x30}), kFffd, true},
        {"three of four at the end", Nls::GBK, bytes({0x81, 0x30, 0x81}), kFffd, true},
        {"invalid trail 0x7F kept", Nls::GBK, bytes({0x81, 0x7F}), kFffd + "\x7F", true},
    });
}

// GB18030-2022 moved 18 two-byte sequences out of the private-use area. They decode to the standard
// code points, which encode back to them; the former private-use code points still encode to the same
// bytes, so text written with the old mapping keeps its bytes.
TEST(Nls, GbkSequencesMovedOutOfThePrivateUseArea) {
    struct Case {
        int lead, trail;
        uint32_t code_point;
        uint32_t former;
    };
    const Case cases[] = {
        {0xA6, 0xD9, 0xFE10, 0xE78D}, {0xA6, 0xDA, 0xFE12, 0xE78E}, {0xA6, 0xDB, 0xFE11, 0xE78F},
        {0xA6, 0xDC, 0xFE13, 0xE790}, {0xA6, 0xDD, 0xFE14, 0xE791}, {0xA6, 0xDE, 0xFE15, 0xE792},
        {0xA6, 0xDF, 0xFE16, 0xE793}, {0xA6, 0xEC, 0xFE17, 0xE794}, {0xA6, 0xED, 0xFE18, 0xE795},
        {0xA6, 0xF3, 0xFE19, 0xE796}, {0xFE, 0x59, 0x9FB4, 0xE81E}, {0xFE, 0x61, 0x9FB5, 0xE826},
        {0xFE, 0x66, 0x9FB6, 0xE82B}, {0xFE, 0x67, 0x9FB7, 0xE82C}, {0xFE, 0x6D, 0x9FB8, 0xE832},
        {0xFE, 0x7E, 0x9FB9, 0xE843}, {0xFE, 0x90, 0x9FBA, 0xE854}, {0xFE, 0xA0, 0x9FBB, 0xE864},
    };
    for (const Case& c : cases) {
        const std::string pair = bytes({c.lead, c.trail});
        // Names the byte pair in any failure below, since the assertions themselves don't print
        // it.
        SCOPED_TRACE(fmt::format("{:02X} {:02X}", c.lead, c.trail));
        const DecodedText d = nls_decode(Nls::GBK, pair);
        EXPECT_FALSE(d.replaced);
        EXPECT_EQ(d.text, u8(c.code_point));
        EXPECT_EQ(nls_encode(Nls::GBK, u8(c.code_point)), pair);
        // Two code points share these bytes, so text holding the former one comes back with the
        // standard one after a round trip.
        EXPECT_EQ(nls_encode(Nls::GBK, u8(c.former)), pair);
    }
    // The neighbours that stay in the private-use area keep their round trip.
    EXPECT_EQ(nls_decode(Nls::GBK, bytes({0xA6, 0xE0})).text, u8(0xFE35));
    // A6 F6 lies just past the moved entries, so a replacement range that is too wide would show
    // up here.
    EXPECT_EQ(nls_decode(Nls::GBK, bytes({0xA6, 0xF6})).text, u8(0xE797));
    EXPECT_EQ(nls_encode(Nls::GBK, u8(0xE797)), bytes({0xA6, 0xF6}));
    EXPECT_EQ(nls_decode(Nls::GBK, bytes({0xFE, 0x51})).text, u8(0xE816));
    EXPECT_EQ(nls_encode(Nls::GBK, u8(0xE816)), bytes({0xFE, 0x51}));
    // The four-byte forms of the standard code points still decode to them.
    EXPECT_EQ(nls_decode(Nls::GBK, bytes({0x84, 0x31, 0x82, 0x36})).text, u8(0xFE10));
    // The pointer is 1 * 12600 + 5 * 1260 + 15 * 10 + 7 = 19057. This form is only read; the
    // encoder writes FE 59 for the same character.
    EXPECT_EQ(nls_decode(Nls::GBK, bytes({0x82, 0x35, 0x90, 0x37})).text, u8(0x9FB4));
}

TEST(Nls, EucKr) {
    // Failed pairs follow the same trail rule as in Shift_JIS: the ASCII "A" after C7 is kept,
    // while the A1 after C9 is consumed.
    check_decode_cases({
        {"KS X 1001 hangul", Nls::Cp949, bytes({0xB0, 0xA1}), u8(0xAC00), false},
        {"extension range lead 0x81", Nls::Cp949, bytes({0x81, 0x41}), u8(0xAC02), false},
        {"extension range lead 0xC6", Nls::Cp949, bytes({0xC6, 0x52}), u8(0xD7A3), false},
        {"unmapped pair with ASCII trail keeps the trail", Nls::Cp949, bytes({0xC7, 0x41}), kFffd + "A", true},
        {"unmapped pair with non-ASCII trail consumed", Nls::Cp949, bytes({0xC9, 0xA1, 0x41}), kFffd + "A", true},
        {"0x80 and 0xFF are errors", Nls::Cp949, bytes({0x80, 0xFF}), kFffd + kFffd, true},
        {"lead at the end", Nls::Cp949, bytes({0xB0}), kFffd, true},
    });
}

TEST(Nls, Windows1251) {
    // 0x98 becomes the control character of the same number and is not counted as an error.
    check_decode_cases({
        {"Cyrillic", Nls::Cp1251, bytes({0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}),
         u8(0x41F) + u8(0x440) + u8(0x438) + u8(0x432) + u8(0x435) + u8(0x442), false},
        {"0x88 is the euro sign", Nls::Cp1251, bytes({0x88}), u8(0x20AC), false},
        {"0x98 maps to U+0098", Nls::Cp1251, bytes({0x98}), u8(0x98), false},
    });
}

TEST(Nls, OutOfEnumCodePageReadsAsUtf8) {
    // A value outside the named code pages has to be handled without failing: its name becomes
    // "?", and both directions treat the text as UTF-8.
    const auto bogus = static_cast<Nls>(9);
    EXPECT_EQ(nls_display_name(bogus), "?");
    EXPECT_EQ(nls_decode(bogus, u8(0x3042)).text, u8(0x3042));
    EXPECT_EQ(nls_encode(bogus, u8(0x3042)), u8(0x3042));
}

TEST(Nls, EncodeSpecialCasesAndReferences) {
    struct Case {
        const char* what;
        Nls nls;
        std::string text;
        std::string encoded;
    };
    // Encoding is narrower than decoding in places: U+E000 and U+0080 can be read from Shift_JIS
    // and from four-byte GBK respectively, yet here they are written as references. The input is
    // decoded as UTF-8 first, so a bad byte turns into U+FFFD and then into "&#65533;". The UTF8
    // code page skips that step and returns its input byte for byte, malformed parts included.
    const std::vector<Case> cases = {
        {"e-acute lacks in Shift_JIS", Nls::ShiftJIS, u8(0xE9), "&#233;"},
        {"ASCII, yen, overline", Nls::ShiftJIS, "a" + u8(0xA5) + u8(0x203E), "a\x5C\x7E"},
        {"U+0080", Nls::ShiftJIS, u8(0x80), bytes({0x80})},
        {"half-width katakana", Nls::ShiftJIS, u8(0xFF61), bytes({0xA1})},
        {"minus sign", Nls::ShiftJIS, u8(0x2212), bytes({0x81, 0x7C})},
        {"NEC selected IBM rows are skipped", Nls::ShiftJIS, u8(0x7E8A), bytes({0xFA, 0x5C})},
        {"user-defined area is not encoded", Nls::ShiftJIS, u8(0xE000), "&#57344;"},
        {"astral character", Nls::ShiftJIS, u8(0x1F600), "&#128512;"},
        {"malformed input reads as U+FFFD", Nls::ShiftJIS, bytes({0x41, 0xFF, 0x42}), "A&#65533;B"},
        {"euro is 0x80 in GBK", Nls::GBK, u8(0x20AC), bytes({0x80})},
        {"GBK pair", Nls::GBK, u8(0x4F60), bytes({0xC4, 0xE3})},
        {"GBK e-acute", Nls::GBK, u8(0xE9), bytes({0xA8, 0xA6})},
        {"GBK writes no four-byte sequences", Nls::GBK, u8(0x80) + u8(0x10000), "&#128;&#65536;"},
        {"GBK refuses U+E5E5", Nls::GBK, u8(0xE5E5), "&#58853;"},
        {"EUC-KR hangul", Nls::Cp949, u8(0xAC00) + u8(0xAC02), bytes({0xB0, 0xA1, 0x81, 0x41})},
        {"EUC-KR lacks Thai", Nls::Cp949, u8(0x0E01), "&#3585;"},
        {"windows-1251", Nls::Cp1251, u8(0x41F) + u8(0x20AC), bytes({0xCF, 0x88})},
        {"windows-1251 lacks CJK", Nls::Cp1251, u8(0x4E00), "&#19968;"},
        {"UTF8 copies bytes, even malformed ones", Nls::UTF8, bytes({0xE3, 0x81, 0x82, 0xFF}), bytes({0xE3, 0x81, 0x82, 0xFF})},
    };
    for (const Case& c : cases) EXPECT_EQ(nls_encode(c.nls, c.text), c.encoded) << c.what;
}

// Every mapped index entry decodes to its code point, and encoding that code point decodes back to it.
// Where a code point has one pointer only, the encoder writes exactly the decoded bytes.
template <typename BytesOf>
void check_round_trip(Nls nls, const uint16_t* table, size_t size, BytesOf bytes_of) {
    // Table entries are 16 bits wide, so 0x10000 counters cover every possible value. The counter
    // for 0 collects the unmapped slots and is not consulted.
    std::vector<int> count(0x10000, 0);
    for (size_t p = 0; p < size; ++p) count[table[p]]++;
    size_t checked = 0;
    for (size_t pointer = 0; pointer < size; ++pointer) {
        const uint16_t cp = table[pointer];
        // A zero entry means that no character is assigned to this pointer.
        if (cp == 0) continue;
        const std::string in = bytes_of(pointer);
        const DecodedText d = nls_decode(nls, in);
        ASSERT_FALSE(d.replaced) << nls_display_name(nls) << " pointer " << pointer;
        ASSERT_EQ(d.text, u8(cp)) << nls_display_name(nls) << " pointer " << pointer;
        const std::string encoded = nls_encode(nls, d.text);
        // Compares the text and not the bytes, because a code point with several pointers may be
        // written with another one: ED 40 decodes to U+7E8A, which is encoded as FA 5C.
        ASSERT_EQ(nls_decode(nls, encoded).text, d.text) << nls_display_name(nls) << " pointer " << pointer;
        // The euro sign is exempt in GBK, since the encoder writes it as the single byte 0x80 and
        // not as a pair.
        if (count[cp] == 1 && !(nls == Nls::GBK && cp == 0x20AC)) {
            ASSERT_EQ(encoded, in) << nls_display_name(nls) << " pointer " << pointer;
        }
        ++checked;
    }
    // Guards against a pass that proves nothing, such as a table made up mostly of zeros, where
    // nearly every pointer would be skipped.
    EXPECT_GT(checked, size / 2);
}

TEST(Nls, RoundTripOverEveryIndexEntry) {
    check_round_trip(Nls::ShiftJIS, nls_tables::kJis0208, nls_tables::kJis0208Size, [](size_t p) {
        const size_t lead = p / 188;
        const size_t trail = p % 188;
        // Each lead byte has 188 trails, 0x40 to 0x7E and 0x80 to 0xFC, so trail 0x3F jumps over
        // 0x7F. Leads run from 0x81 to 0x9F and go on at 0xE0, leaving out the bytes of half-width
        // katakana. Pointer 283 is lead 1 and trail 95, which gives 82 A0, U+3042.
        return bytes({static_cast<int>(lead + (lead < 0x1F ? 0x81 : 0xC1)), static_cast<int>(trail + (trail < 0x3F ? 0x40 : 0x41))});
    });
    check_round_trip(Nls::GBK, nls_tables::kGb18030, nls_tables::kGb18030Size, [](size_t p) {
        const size_t trail = p % 190;
        // Here a lead has 190 trails, again without 0x7F, and the leads have no gap. Pointer 12892
        // is 67 * 190 + 162, which gives C4 E3.
        return bytes({static_cast<int>(p / 190 + 0x81), static_cast<int>(trail + (trail < 0x3F ? 0x40 : 0x41))});
    });
    // The 190 trails run from 0x41 to 0xFE without a gap, so no trail needs a jump. Pointer 9026
    // is 47 * 190 + 96, which gives B0 A1, U+AC00.
    check_round_trip(Nls::Cp949, nls_tables::kEucKr, nls_tables::kEucKrSize,
                     [](size_t p) { return bytes({static_cast<int>(p / 190 + 0x81), static_cast<int>(p % 190 + 0x41)}); });
    // Bytes below 0x80 are ASCII and have no table entry, so pointer 0 is byte 0x80.
    check_round_trip(Nls::Cp1251, nls_tables::kWindows1251, nls_tables::kWindows1251Size,
                     [](size_t p) { return bytes({static_cast<int>(p + 0x80)}); });
}

// Every four-byte range start decodes to its code point (the ranges table drives the gb18030 decoder).
TEST(Nls, GbkFourByteRangeStarts) {
    for (size_t i = 0; i < nls_tables::kGb18030RangesSize; ++i) {
        const uint32_t pointer = nls_tables::kGb18030Ranges[i].pointer;
        const uint32_t cp = nls_tables::kGb18030Ranges[i].code_point;
        // Splits the pointer into digits of base 10, 126 and 10 from the right, with the lead byte
        // on top, the reverse of the decoder's sum. Pointer 189000 is 15 * 12600, which gives 90
        // 30 81 30.
        const std::string in = bytes({static_cast<int>(pointer / 12600 + 0x81), static_cast<int>(pointer / 1260 % 10 + 0x30),
                                      static_cast<int>(pointer / 10 % 126 + 0x81), static_cast<int>(pointer % 10 + 0x30)});
        const DecodedText d = nls_decode(Nls::GBK, in);
        EXPECT_FALSE(d.replaced) << pointer;
        EXPECT_EQ(d.text, u8(cp)) << pointer;
    }
}

// Every two-byte input (and every lone byte) decodes without reading out of bounds, to valid UTF-8,
// and reports a replacement exactly when U+FFFD appears (no index maps to U+FFFD).
TEST(Nls, EveryByteAndBytePairDecodes) {
    for (Nls nls : {Nls::ShiftJIS, Nls::GBK, Nls::Cp949, Nls::Cp1251, Nls::UTF8}) {
        for (int a = 0; a < 256; ++a) {
            // -1 stands for "no second byte", so each first byte is also tried as truncated input.
            for (int b = -1; b < 256; ++b) {
                // A mark on its own decodes to an empty text, which would fail the last check in
                // this loop.
                if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF)) continue;  // byte-order marks
                const std::string in = b < 0 ? bytes({a}) : bytes({a, b});
                const DecodedText d = nls_decode(nls, in);
                ASSERT_EQ(d.replaced, d.text.find(kFffd) != std::string::npos) << nls_display_name(nls) << " " << a << " " << b;
                // No input may vanish silently: even a malformed byte has to leave a U+FFFD
                // behind.
                ASSERT_FALSE(d.text.empty());
            }
        }
    }
}

}  // namespace
}  // namespace lumo::utils
