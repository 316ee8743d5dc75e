/*
 * Follows one font file from the extension test and the outline check, through the choice of its
 * family name, to the FontFile that load_font_file returns. Most inputs are small fonts assembled
 * in memory from a few tables, so a single byte or table can be made wrong at a time; the last
 * tests take the tables of an installed Konatu font and skip without it. A loading result has
 * three outcomes that the tests keep apart: an error, success with no value for a file that is
 * passed over, and success with a font.
 */
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"

#include "engine/utils/logger.h"
#include "tests/support/bytes.h"
#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace lumo::subsystem::resources::text_manager {
namespace {

namespace fs = std::filesystem;
using testing::NameRecord;
using testing::read_file_bytes;
using testing::sfnt_font;
using testing::SfntTable;
using testing::utf16be;
using utils::LogLevel;

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";

// An empty result means the font is not installed, and callers skip on it before they use the
// tables.
std::vector<SfntTable> konatu_tables() {
    auto path = testing::system_test_font("Konatu.ttf");
    if (!path) return {};
    return testing::sfnt_tables(read_file_bytes(*path));
}

// A font of a tiny "glyf" table and this name table: enough for the name and outline checks.
std::vector<uint8_t> named(const std::vector<NameRecord>& records) {
    // The four zero bytes only make the "glyf" table present. Nothing here would satisfy the font
    // parser, so these bytes suit checks that read the table directory and the names.
    return sfnt_font({{"glyf", std::vector<uint8_t>(4, 0)}, {"name", testing::name_table(records)}});
}

TEST(FontExtension, OnlyTtfOtfTtcInAnyAsciiCase) {
    struct Case {
        std::string_view path;
        bool font;
    };
    // The extension is that of the last path component alone, so "dir.ttf/font" has none, and a
    // name that is only ".ttf" counts as a stem. The last entry spells its "t" as the full-width
    // letter U+FF54, which is not folded to ASCII.
    for (const Case& c : std::initializer_list<Case>{{"font.ttf", true},
                                                     {"dir/font.TTF", true},
                                                     {"/a/b.OtF", true},
                                                     {"x.ttc", true},
                                                     {"a.b.ttf", true},
                                                     {".ttf", false},
                                                     {"font.ttf.bak", false},
                                                     {"font", false},
                                                     {"..", false},
                                                     {"dir/..", false},
                                                     {"", false},
                                                     {"font.ttf2", false},
                                                     {"font.woff", false},
                                                     {"dir.ttf/font", false},
                                                     {"font.\xef\xbd\x94tf", false}}) {
        EXPECT_EQ(has_font_extension(c.path), c.font) << c.path;
    }
}

TEST(FontOutlines, OutlineTablesMustLieWithinTheFile) {
    const std::vector<uint8_t> glyf = sfnt_font({{"glyf", std::vector<uint8_t>(8, 0)}});
    // Table tags are four bytes long, so "CFF" carries a trailing space.
    const std::vector<uint8_t> cff = sfnt_font({{"CFF ", std::vector<uint8_t>(8, 0)}});
    const std::vector<uint8_t> cff2 = sfnt_font({{"CFF2", std::vector<uint8_t>(8, 0)}});
    const std::vector<uint8_t> none = sfnt_font({{"name", std::vector<uint8_t>(8, 0)}});
    EXPECT_TRUE(has_drawable_outlines(glyf));
    EXPECT_TRUE(has_drawable_outlines(cff));
    EXPECT_TRUE(has_drawable_outlines(cff2));
    EXPECT_FALSE(has_drawable_outlines(none));
    // The table's end lies four bytes past the end of the file.
    std::vector<uint8_t> cut = glyf;
    cut.resize(cut.size() - 4);
    EXPECT_FALSE(has_drawable_outlines(cut));
    // Too short to check, or a collection whose header does not qualify: the parser decides.
    EXPECT_TRUE(has_drawable_outlines(testing::bytes_of("short")));
    EXPECT_TRUE(has_drawable_outlines(testing::bytes_of("ttcf\0\1\0\0\0\0\0\0\0\0\0\0")));
    // A collection's first face is checked.
    EXPECT_TRUE(has_drawable_outlines(testing::sfnt_collection({{{"glyf", std::vector<uint8_t>(8, 0)}}})));
    // Being a collection does not excuse a font from the check: once the header qualifies, its
    // first face needs outlines as a plain font does.
    EXPECT_FALSE(has_drawable_outlines(testing::sfnt_collection({{{"name", std::vector<uint8_t>(8, 0)}}})));
}

TEST(FontFamilyName, BestRecordWins) {
    // A Windows record (platform 3, encoding 1) in US English (0x0409) with name id 1, the family
    // name. Its text is big-endian UTF-16.
    const auto en = [](std::string t) { return NameRecord{3, 1, 0x0409, 1, utf16be(t)}; };
    struct Case {
        const char* what;
        std::vector<NameRecord> records;
        // No value means that no record yielded a usable name.
        std::optional<std::string> family;
    };
    // Name id 16, the typographic family, outranks id 1 even from a Macintosh record, and Japanese
    // (0x0411) outranks English wherever it stands. On equal scores the later record replaces the
    // earlier. A record whose text cannot be decoded is passed over without displacing the best
    // one so far, which is why "Kept" survives the three-byte text of a better id.
    const std::vector<Case> cases = {
        {"Japanese beats English", {en("Gothic"), {3, 1, 0x0411, 1, utf16be("ゴシック")}}, "ゴシック"},
        {"Japanese first still wins", {{3, 1, 0x0411, 1, utf16be("ゴシック")}, en("Gothic")}, "ゴシック"},
        {"typographic family beats both",
         {en("Gothic"), {3, 1, 0x0411, 1, utf16be("ゴシック")}, {1, 0, 0, 16, testing::bytes_of("Typo")}},
         "Typo"},
        {"only a copyright record", {{3, 1, 0x0409, 0, utf16be("(c) someone")}}, "(c) someone"},
        {"later equal scores win", {en("First"), en("Second")}, "Second"},
        {"Macintosh bytes above 0x7F", {{1, 0, 0, 1, testing::bytes_of({'A', 0xE9, 'B'})}}, "A?B"},
        {"NULs and white space trimmed", {{3, 1, 0x0409, 1, utf16be(std::string("\0 Sans \0", 8))}}, "Sans"},
        {"odd UTF-16 length rejected", {{3, 1, 0x0409, 1, {0, 'A', 0}}}, std::nullopt},
        {"lone surrogate rejected", {{3, 1, 0x0409, 1, {0xD8, 0x00, 0, 'A'}}}, std::nullopt},
        {"surrogate pair decoded", {{0, 3, 0, 1, utf16be("𠮷")}}, "𠮷"},
        {"unknown platform rejected", {{2, 0, 0, 1, testing::bytes_of("Iso")}}, std::nullopt},
        {"a rejected better record keeps the earlier one", {en("Kept"), {3, 1, 0x0409, 16, {0, 'X', 0}}}, "Kept"},
        {"no records", {}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(font_family_name(named(c.records)), c.family) << c.what;
}

TEST(FontFamilyName, RecordsOrStringsOutsideTheirBoundsAreNotRead) {
    // One record, so any name found can only come from it; the copies below damage one field each.
    std::vector<uint8_t> font = named({{3, 1, 0x0409, 1, utf16be("Name")}});
    ASSERT_EQ(font_family_name(font), "Name");
    // A string offset past the table's end: the record is passed over.
    std::vector<uint8_t> far = font;
    // The file header takes 12 bytes and each directory record 16, so the second record starts at
    // 28. The assertion after it stops the test if the builder's table order changes.
    const size_t rec = 12 + 16;  // the second directory record: "name"
    ASSERT_EQ(std::string(far.begin() + rec, far.begin() + rec + 4), "name");
    // A directory record holds its table's offset in bytes 8 to 11, big-endian. The low two are
    // enough for a font this small.
    const size_t name_at = (size_t{far[rec + 10]} << 8) | far[rec + 11];
    // The name table has a 6-byte header, and a name record keeps its string offset at byte 10. A
    // high byte of 0x40 moves the string at least 16384 bytes on, far outside the table.
    far[name_at + 6 + 10] = 0x40;
    EXPECT_EQ(font_family_name(far), std::nullopt);
    // A record count larger than the file holds ends the scan without a name.
    std::vector<uint8_t> many = font;
    // The record count sits at byte 2 of the table. Changing its high byte turns 1 into 0x7F01, or
    // 32513 records, and the one good record at the front does not rescue the name.
    many[name_at + 2] = 0x7F;
    EXPECT_EQ(font_family_name(many), std::nullopt);
    // Tries every shorter prefix of the font, from nothing to one byte missing. The results do not
    // matter and are dropped; the point is that both functions return whatever table or record the
    // cut goes through.
    for (size_t cut = 0; cut < font.size(); ++cut) {
        std::vector<uint8_t> part(font.begin(), font.begin() + cut);
        (void)font_family_name(part);
        (void)has_drawable_outlines(part);
    }
}

TEST(FontFileName, NamesAndStems) {
    EXPECT_EQ(font_file_name("/a/b/gothic.ttc"), "gothic.ttc");
    EXPECT_EQ(font_file_name("gothic.ttc"), "gothic.ttc");
    // A path that is not valid UTF-8 is not split: the whole path comes back with U+FFFD in place
    // of the bad byte.
    EXPECT_EQ(font_file_name("/a/\xff.ttf"), "/a/\xef\xbf\xbd.ttf");
    EXPECT_EQ(font_file_stem("gothic.ttc"), "gothic");
    EXPECT_EQ(font_file_stem("a.b.ttf"), "a.b");
    // A leading dot starts no extension, so the whole name is the stem. Only an empty name has no
    // stem at all.
    EXPECT_EQ(font_file_stem(".ttf"), ".ttf");
    EXPECT_EQ(font_file_stem(""), std::nullopt);
    EXPECT_EQ(default_font_dirs(), std::vector<std::string>{"/system/fonts"});
}

TEST(FontFileMatch, FamilyFileNameOrStemWithAsciiCaseFolding) {
    // Matching needs only the family and the file name, so the face can stay empty.
    const FontFile f{"Gothic Family", "gothic.ttc", {}};
    for (std::string_view yes : {"GOTHIC.TTC", "gothic", "Gothic", "gothic family", "gothic.ttc"})
        EXPECT_TRUE(f.matches_name(yes)) << yes;
    // A name has to match in full: a wrong extension, a prefix, nothing at all or a trailing space
    // all fail.
    for (std::string_view no : {"gothic.ttf", "goth", "", "gothic family "}) EXPECT_FALSE(f.matches_name(no)) << no;
    // Full-width letters are not folded.
    const FontFile wide{"ＡＢＣ", "abc.ttf", {}};
    EXPECT_TRUE(wide.matches_name("ＡＢＣ"));
    EXPECT_FALSE(wide.matches_name("ａｂｃ"));
}

// Passing over a file is a success without a value, so a folder scan can go on to the next entry;
// an error is kept for files that should have been readable.
TEST(LoadFontFile, SkipsWhatIsNoFontFile) {
    testing::TempDir dir;
    utils::ScopedLogCapture logs;
    // The directory has a font's extension, so it is turned away for being a directory and not for
    // its name.
    fs::create_directories(dir / "folder.ttf");
    dir.write("empty.ttf", "");
    dir.write("font.ttf.bak", "x");
    dir.write("font", "x");
    dir.write(".ttf", "x");
    for (std::string_view name : {"folder.ttf", "empty.ttf", "font.ttf.bak", "font", ".ttf"}) {
        auto r = load_font_file((dir / name).string());
        ASSERT_TRUE(r.ok()) << name;
        EXPECT_FALSE(r->has_value()) << name;
    }
    // Must come before the missing file below, which does write a log line.
    EXPECT_TRUE(logs.sink().lines().empty());

    const std::string missing = (dir / "missing.ttf").string();
    auto r = load_font_file(missing);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    // The text after the colon is the system's reason and is left open here.
    EXPECT_EQ(logs->count_containing("Font metadata skipped for " + missing + ": "), 1u);
}

TEST(LoadFontFile, NoOutlinesOrNoFontAreLoggedAndSkipped) {
    testing::TempDir dir;
    utils::ScopedLogCapture logs;
    // Damaged files are warned of; an intact font without outlines is only noted.
    std::vector<uint8_t> cut = sfnt_font({{"head", std::vector<uint8_t>(8, 0)}, {"glyf", std::vector<uint8_t>(8, 0)}});
    // "glyf" is the last table, so losing four bytes cuts that table and leaves "head" whole, and
    // the reason names "glyf".
    cut.resize(cut.size() - 4);
    std::vector<uint8_t> directory_cut = cut;
    // Two tables need a directory of 12 + 2 * 16 = 44 bytes. At 20 the file ends halfway through
    // the first record.
    directory_cut.resize(20);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The level is part of the expectation: the three damaged files warn, while bitmaps.ttf
        // has a header and whole tables and is reported as Info.
        LogLevel level;
        std::string reason;
    };
    const Case cases[] = {
        {"cut.ttf", cut, LogLevel::Warn, "its 'glyf' table runs past the end of the file (truncated or damaged)"},
        {"directory.ttf", directory_cut, LogLevel::Warn,
         "its table directory runs past the end of the file (truncated or damaged)"},
        {"headless.ttf", sfnt_font({{"name", std::vector<uint8_t>(8, 0)}}), LogLevel::Warn,
         "its table directory names no font header (damaged or not a font)"},
        {"bitmaps.ttf", sfnt_font({{"head", std::vector<uint8_t>(8, 0)}, {"EBDT", std::vector<uint8_t>(8, 0)}}),
         LogLevel::Info, "it has no glyf/CFF outlines to draw"},
    };
    for (const Case& c : cases) {
        const std::string path = dir.write(c.name, c.bytes).string();
        auto r = load_font_file(path);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_FALSE(r->has_value()) << c.name;
        EXPECT_TRUE(logs->contains(c.level, kTarget, "Font " + path + " skipped: " + c.reason)) << c.name;
    }
    // The "glyf" table gets this file past the outline check, so it is the parser that refuses it.
    // That failure is logged at Error level although its text begins with "Warning:".
    const std::string junk_path = dir.write("junk.otf", named({})).string();
    auto r = load_font_file(junk_path);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(logs->contains(LogLevel::Error, kTarget, "Warning: failed to load font " + junk_path + ": InvalidFont"));
}

TEST(LoadFontFile, UnreadableRegularFileIsAnError) {
    // Root is not bound by permission bits, so the read would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    testing::TempDir dir;
    // The content is not empty, because an empty file is passed over quietly and would never give
    // the error.
    const fs::path p = dir.write("locked.ttf", "abcd");
    fs::permissions(p, fs::perms::none);
    auto r = load_font_file(p.string());
    EXPECT_TRUE(r.is_error());
}

TEST(LoadFontFile, LoadsARealFontWithItsNameOrItsStem) {
    auto tables = konatu_tables();
    if (tables.empty()) GTEST_SKIP() << "Konatu.ttf is not installed";
    testing::TempDir dir;

    // The tables above came from this same lookup, so it has a value here.
    auto real = load_font_file(testing::system_test_font("Konatu.ttf")->string());
    ASSERT_TRUE(real.ok());
    ASSERT_TRUE(real->has_value());
    EXPECT_EQ((*real)->file_name, "Konatu.ttf");
    EXPECT_FALSE((*real)->family.empty());
    EXPECT_TRUE(covers((*real)->face, U'漢'));

    // Keeps Konatu's glyphs and replaces only the names, so the parser accepts the file and the
    // family has to come from the new table.
    const auto renamed = with_table(tables, "name",
                                    testing::name_table({{3, 1, 0x0409, 1, utf16be("Gothic")},
                                                         {3, 1, 0x0411, 1, utf16be("ゴシック")}}));
    auto jp = load_font_file(dir.write("upper.TTF", sfnt_font(renamed)).string());
    ASSERT_TRUE(jp.ok() && jp->has_value());
    EXPECT_EQ((*jp)->family, "ゴシック");
    EXPECT_EQ((*jp)->file_name, "upper.TTF");

    // With no name table the family falls back to the file's stem. Wrapping the font as a
    // collection takes the same route through a .ttc file.
    std::vector<SfntTable> nameless;
    for (const SfntTable& t : tables)
        if (t.tag != "name") nameless.push_back(t);
    auto stem = load_font_file(dir.write("gothic.ttc", testing::sfnt_collection({nameless})).string());
    ASSERT_TRUE(stem.ok() && stem->has_value());
    EXPECT_EQ((*stem)->family, "gothic");
}

TEST(LoadFontFile, SameUnchangedFileSharesItsFaceAndAChangedOneIsReRead) {
    auto tables = konatu_tables();
    if (tables.empty()) GTEST_SKIP() << "Konatu.ttf is not installed";
    testing::TempDir dir;
    const std::string path = dir.write("cached.ttf", sfnt_font(tables)).string();
    auto a = load_font_file(path);
    auto b = load_font_file(path);
    ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
    // Compares addresses: the second load has to return the very same face, not an equal one.
    EXPECT_EQ((*a)->face.face.get(), (*b)->face.face.get());

    // Same path with other names. The new family proves that the file was read again, and because
    // the first result still holds its face, the new face cannot turn up at the old address.
    dir.write("cached.ttf", sfnt_font(with_table(tables, "name", testing::name_table({{3, 1, 0x0409, 1, utf16be("New")}}))));
    auto c = load_font_file(path);
    ASSERT_TRUE(c.ok() && c->has_value());
    EXPECT_NE((*c)->face.face.get(), (*a)->face.face.get());
    EXPECT_EQ((*c)->family, "New");
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
