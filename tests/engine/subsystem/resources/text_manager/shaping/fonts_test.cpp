/*
 * Checks the search for layout tables in raw font bytes, the choice of a CJK face number from a
 * language tag, and the splitting of text into runs over a fallback chain. The search runs on
 * small fonts built in memory, while the chain tests need installed fonts and skip without them.
 * There, fallback builds the entries of a chain and pieces reduces the resulting runs to an index
 * and a text for comparison.
 */
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"

#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

using testing::SfntTable;

// The table contents are zeros, so a positive answer can only come from the tags in the font's
// directory.
std::vector<SfntTable> tables_with(const char* tag) { return {{"head", std::vector<uint8_t>(54, 0)}, {tag, {0, 0, 0, 0}}}; }

TEST(ShapingFonts, LayoutTables) {
    // One byte short of the 12-byte header that starts an sfnt file.
    EXPECT_FALSE(font_has_layout_tables(std::vector<uint8_t>(11, 0)));
    EXPECT_FALSE(font_has_layout_tables(testing::sfnt_font(tables_with("kern"))));
    for (const char* tag : {"GSUB", "GPOS", "mort", "morx"}) {
        EXPECT_TRUE(font_has_layout_tables(testing::sfnt_font(tables_with(tag)))) << tag;
    }
    // Only the first 16 faces of a collection are searched.
    std::vector<std::vector<SfntTable>> faces(20, tables_with("kern"));
    // Index 17 is the eighteenth face and lies beyond the limit, while index 15, set below, is the
    // sixteenth and the last one searched.
    faces[17] = tables_with("GPOS");
    EXPECT_FALSE(font_has_layout_tables(testing::sfnt_collection(faces)));
    faces[15] = tables_with("GSUB");
    EXPECT_TRUE(font_has_layout_tables(testing::sfnt_collection(faces)));
    // A face whose offset lies past the end is skipped; a truncated directory is read no further.
    std::vector<uint8_t> ttc = testing::sfnt_collection({tables_with("kern"), tables_with("GSUB")});
    // The offsets of a collection start at byte 12 with four big-endian bytes each, so byte 16 is
    // the highest byte of the second. Face 0 has only "kern", which leaves nothing to find.
    ttc[16] = 0x7F;  // face 1's offset far past the end
    EXPECT_FALSE(font_has_layout_tables(ttc));
    std::vector<uint8_t> cut = testing::sfnt_font(tables_with("GSUB"));
    // The header and the first record take 28 bytes, so the second record starts at 28 while the
    // cut file has 31 bytes: three bytes are too few for a tag.
    cut.resize(12 + 16 + 3);  // the GSUB record starts past length - 4
    EXPECT_FALSE(font_has_layout_tables(cut));
}

// The tag gives the number for Han characters, and a region can decide alone, as "en-HK" gives 3
// even for a Latin letter. A Hangul syllable gives 1 even under "ja". Without a tag the answer for
// Han is -1, no preference.
TEST(ShapingFonts, CjkFaceNumber) {
    struct Case {
        char32_t c;
        const char* tag;
        int number;
    } cases[] = {{0x6F22, "zh-Hant", 3}, {0x6F22, "zh_TW", 3}, {0x6F22, "ZH-cn", 2}, {0x6F22, "ja", 0},
                 {0x6F22, "", -1},       {0xAC00, "ja", 1},     {0x6F22, "ko", 1},    {U'a', "en-HK", 3}};
    for (const Case& c : cases) EXPECT_EQ(cjk_face_number(c.c, c.tag), c.number) << c.tag;
}

// Returns nothing when the bytes do not parse. The face index is only recorded in the entry and
// does not choose what is loaded, while the layout flag is read from the bytes themselves.
std::optional<FallbackFont> fallback(std::vector<uint8_t> bytes, uint32_t face_index, bool preferred) {
    auto data = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    auto face = load_font_shared(data);
    if (!face) return std::nullopt;
    return FallbackFont{*face, data, face_index, font_has_layout_tables(*data), preferred};
}

struct Piece {
    size_t index;
    std::string text;
    bool operator==(const Piece&) const = default;
};
void PrintTo(const Piece& p, std::ostream* os) { *os << p.index << ":" << p.text; }

// A null tag passes no locale at all, which differs from passing an empty one. The string is a
// local because its address is handed over for the length of the call.
std::vector<Piece> pieces(const std::vector<FallbackFont>& chain, const std::string& text, const char* tag = nullptr) {
    std::string locale = tag != nullptr ? tag : "";
    std::vector<Piece> out;
    for (const FontRun& r : split_font_runs(chain, text, tag != nullptr ? &locale : nullptr)) {
        // Runs point into the caller's chain instead of holding copies, so the chain has to
        // outlive them.
        EXPECT_EQ(r.font, &chain[r.chain_index]);
        out.push_back({r.chain_index, r.text});
    }
    return out;
}

TEST(ShapingFonts, ComplexCharactersPreferLayoutTables) {
    auto path = testing::system_test_font("DejaVuSans.ttf");
    if (!path) GTEST_SKIP() << "DejaVuSans.ttf is not installed";
    std::vector<uint8_t> bytes = testing::read_file_bytes(*path);
    std::vector<SfntTable> plain;
    for (SfntTable& t : testing::sfnt_tables(bytes)) {
        // Without these two tables the copy covers the same characters as the full font but cannot
        // do complex layout, so a difference in choice comes from the layout flag and not from
        // coverage.
        if (t.tag != "GSUB" && t.tag != "GPOS") plain.push_back(std::move(t));
    }
    auto custom = fallback(testing::sfnt_font(plain), 0, true);
    auto system = fallback(bytes, 0, false);
    ASSERT_TRUE(custom && system);
    ASSERT_FALSE(custom->has_layout_tables);
    ASSERT_TRUE(system->has_layout_tables);
    // The stripped font comes first and is the preferred one, so it wins for plain text. Arabic
    // has to pass it over for the second entry.
    std::vector<FallbackFont> chain{*custom, *system};

    const std::string arabic = "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85";  // salam
    const std::string acute = "\xCC\x81";
    const std::string private_use = "\xF4\x8F\xBF\xBD";  // U+10FFFD, in no face
    // A mark or joiner stays with the font of the character before it: the acute goes to entry 0
    // after "e" and to entry 1 after Arabic. A character found in no face falls to the first entry
    // and joins the run there.
    struct Case {
        std::string text;
        std::vector<Piece> runs;
    } cases[] = {
        {"ab " + arabic + " 1", {{0, "ab "}, {1, arabic}, {0, " 1"}}},
        {"e" + acute + "\xE2\x80\x8D" + "f", {{0, "e" + acute + "\xE2\x80\x8D" + "f"}}},
        {arabic + acute + "x", {{1, arabic + acute}, {0, "x"}}},
        {acute + "x", {{0, acute + "x"}}},  // a mark that starts the run chooses like any character
        {private_use + "x", {{0, private_use + "x"}}},
        {"\xFF" + arabic, {{0, "\xFF"}, {1, arabic}}},  // a malformed byte reads as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(pieces(chain, c.text), c.runs) << c.text;
    EXPECT_TRUE(split_font_runs({}, "abc").empty());
}

TEST(ShapingFonts, CjkFaceByLocale) {
    auto latin = testing::system_test_font("DejaVuSans.ttf");
    auto cjk = testing::system_test_font("NotoSansCJK-Regular.ttc");
    if (!latin || !cjk) GTEST_SKIP() << "DejaVuSans.ttf or NotoSansCJK-Regular.ttc is not installed";
    std::vector<uint8_t> cjk_bytes = testing::read_file_bytes(*cjk);
    // The chain holds the collection's faces by number; each entry here parses as face 0, which is
    // enough for the choice, which looks at the numbers and coverage only.
    std::vector<FallbackFont> chain;
    // Positions and face numbers differ: entries 0 to 3 carry the numbers 0, 0, 1 and 3. "ja" asks
    // for number 0, which the Latin font also carries, but Han characters go to entry 1 because
    // the Latin font lacks them.
    for (auto font : {fallback(testing::read_file_bytes(*latin), 0, false), fallback(cjk_bytes, 0, false),
                      fallback(cjk_bytes, 1, false), fallback(cjk_bytes, 3, false)}) {
        ASSERT_TRUE(font);
        chain.push_back(*font);
    }
    const std::string han = "\xE6\xBC\xA2";    // U+6F22
    const std::string kana = "\xE3\x81\x8B";   // U+304B
    const std::string hangul = "\xEA\xB0\x80";  // U+AC00
    // The tag picks the face number for every character that face has, Latin letters included.
    EXPECT_EQ(pieces(chain, "a" + han, "zh-Hant"), (std::vector<Piece>{{3, "a" + han}}));
    // Without a tag the order of the chain and the coverage decide, so "a" stays with the Latin
    // font.
    EXPECT_EQ(pieces(chain, "a" + han), (std::vector<Piece>{{0, "a"}, {1, han}}));
    EXPECT_EQ(pieces(chain, han, "ja"), (std::vector<Piece>{{1, han}}));
    EXPECT_EQ(pieces(chain, kana), (std::vector<Piece>{{1, kana}}));
    EXPECT_EQ(pieces(chain, hangul, "ja"), (std::vector<Piece>{{2, hangul}}));
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
