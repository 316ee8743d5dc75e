/*
 * Exercises the font registry from the host's four built-in fonts up to the face that draws a
 * given character. File bytes are read or mapped first and then parsed into the Gothic, Mincho,
 * PGothic and PMincho faces; scanning a game's font folder adds custom faces, and a dedicated font
 * can override every id. FontChain::build takes its primary face and fallbacks from the registry
 * as it stands, so a chain has to be built after the registry is changed. Tests that need
 * installed fonts skip without them.
 */
#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"

#include "engine/subsystem/resources/text_manager/fonts/face_choice.h"
#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/utils/logger.h"
#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace lumo::subsystem::resources::text_manager {
namespace {

namespace fs = std::filesystem;
using testing::system_test_font;
using utils::LogLevel;

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";

// Skipping returns from the enclosing function, so this works only directly in a test body. It
// leaves two names in scope, the path string and an optional with the suffix _opt, and the caller
// supplies the final semicolon.
#define REQUIRE_FONT(var, name)                                              \
    auto var##_opt = system_test_font(name);                                 \
    if (!var##_opt) GTEST_SKIP() << name << " is not installed";             \
    const std::string var = var##_opt->string()

// A Konatu copy whose family name is `family` (the font's glyphs, a name of our choosing).
std::vector<uint8_t> konatu_named(std::string_view family) {
    // Gives no bytes when Konatu is missing, so tests call this after a REQUIRE macro has made
    // sure of the font.
    auto path = system_test_font("Konatu.ttf");
    if (!path) return {};
    auto tables = testing::sfnt_tables(testing::read_file_bytes(*path));
    return testing::sfnt_font(testing::with_table(
        tables, "name", testing::name_table({{3, 1, 0x0409, 1, testing::utf16be(family)}})));
}

// The argument order is also the order of BuiltinFonts kinds: index 0 is Gothic, 1 Mincho, 2
// PGothic and 3 PMincho. An empty path stands for a kind the host has no file for.
HostFontConfig four(std::string gothic, std::string mincho, std::string pgothic, std::string pmincho) {
    HostFontConfig c;
    c.ms_gothic = std::move(gothic);
    c.ms_mincho = std::move(mincho);
    c.ms_pgothic = std::move(pgothic);
    c.ms_pmincho = std::move(pmincho);
    return c;
}

// Uses four different files so that a test can tell from the face alone which kind was chosen.
// Failure is an empty registry with a null gothic face, which REQUIRE_REGISTRY turns into a skip.
FontRegistry konatu_registry() {
    auto konatu = system_test_font("Konatu.ttf");
    auto tohaba = system_test_font("KonatuTohaba.ttf");
    auto tmo = system_test_font("ume-tmo3.ttf");
    auto pmo = system_test_font("ume-pmo3.ttf");
    if (!konatu || !tohaba || !tmo || !pmo) return {};
    auto fonts = read_builtin_fonts(four(tohaba->string(), tmo->string(), konatu->string(), pmo->string()));
    if (!fonts) return {};
    auto r = FontRegistry::from_builtin_fonts(*fonts);
    return r ? std::move(*r) : FontRegistry{};
}

// Declares the registry in the caller's scope and skips by returning from the test, so it too
// belongs directly in a test body.
#define REQUIRE_REGISTRY(var)                                                  \
    FontRegistry var = konatu_registry();                                      \
    if (!var.gothic) GTEST_SKIP() << "the Konatu and Ume fonts are not installed"

TEST(BuiltinFonts, MissingKindsTakeTheFirstReadableBytesAndNoneIsAnError) {
    REQUIRE_FONT(konatu, "Konatu.ttf");
    testing::TempDir dir;
    utils::ScopedLogCapture logs;
    const std::string missing = (dir / "missing.ttf").string();
    const std::string empty = dir.write("empty.ttf", "").string();
    auto fonts = read_builtin_fonts(four(missing, konatu, empty, missing));
    ASSERT_TRUE(fonts.ok());
    // A kind keeps the path it was configured with even when its bytes are borrowed from another
    // kind.
    EXPECT_EQ(fonts->kinds[0].first, missing);
    EXPECT_EQ(fonts->kinds[1].first, konatu);
    // Mincho is the only readable file, so all four kinds share its bytes.
    for (const auto& kind : fonts->kinds) EXPECT_EQ(kind.second, fonts->kinds[1].second);
    // Reading reports once for each kind: the missing path is named for Gothic and for PMincho,
    // which makes two lines.
    EXPECT_EQ(logs->count(LogLevel::Error, "lumo::subsystem::resources::text_manager::host_fonts",
                          "lumo: builtin font " + missing + " could not be read"),
              2u);
    EXPECT_TRUE(logs->contains(LogLevel::Error, "lumo::subsystem::resources::text_manager::host_fonts",
                               "lumo: builtin font " + empty + " could not be read"));

    // The fourth path is empty, meaning not configured. It adds no log line, but neither does it
    // count as a readable font.
    auto none = read_builtin_fonts(four(missing, missing, empty, ""));
    EXPECT_EQ(logs->count(LogLevel::Error, "lumo::subsystem::resources::text_manager::host_fonts",
                          "lumo: builtin font  could not be read"),
              0u)
        << "a kind the host has no file for is not reported";
    ASSERT_TRUE(none.is_error());
    EXPECT_EQ(none.error().message(), "lumo: none of the host's builtin fonts could be read");
}

// Bytes that are not a font are reported as an unreadable file is, and their kinds take the face of
// the first kind that has one: a Gothic file that is not a font no longer leaves the game without text.
TEST(BuiltinFonts, KindsThatDoNotParseAreReportedAndTakeTheFirstFace) {
    REQUIRE_FONT(konatu, "Konatu.ttf");
    REQUIRE_FONT(ume, "KonatuTohaba.ttf");
    testing::TempDir dir;
    const std::string junk = dir.write("junk.ttf", std::string(256, 'x')).string();
    const std::string junk2 = dir.write("junk2.ttf", std::string(256, 'y')).string();
    struct Case {
        std::array<std::string, 4> paths;
        size_t first;                  // the kind whose face the others take
        std::vector<std::string> bad;  // reported once each
    };
    // In the second case Gothic and PGothic are junk, so both take the face of kind 1, and PMincho
    // keeps its own. In the third only the last kind parses and serves all four.
    const Case cases[] = {
        {{konatu, junk, ume, junk}, 0, {junk}},
        {{junk, konatu, junk2, ume}, 1, {junk, junk2}},
        {{junk, junk2, junk, ume}, 3, {junk, junk2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.paths[0] + " " + c.paths[1] + " " + c.paths[2] + " " + c.paths[3]);
        // Junk is perfectly readable, so this step succeeds; the bytes are refused only when they
        // are parsed.
        auto fonts = read_builtin_fonts(four(c.paths[0], c.paths[1], c.paths[2], c.paths[3]));
        ASSERT_TRUE(fonts.ok());
        // Starts after the reading, so only lines written while parsing are counted.
        utils::ScopedLogCapture logs;
        auto r = FontRegistry::from_builtin_fonts(*fonts);
        ASSERT_TRUE(r.ok());
        const FontFaceRef kinds[] = {r->gothic, r->mincho, r->pgothic, r->pmincho};
        for (size_t k = 0; k < 4; ++k) {
            ASSERT_TRUE(kinds[k]);
            // Decided by the path and not by the index, since the same junk file can stand for
            // several kinds.
            const bool bad = std::find(c.bad.begin(), c.bad.end(), c.paths[k]) != c.bad.end();
            if (bad) {
                EXPECT_EQ(kinds[k], kinds[c.first]) << k;
            } else if (k != c.first) {
                // A kind with a good file of its own must not be given the borrowed face.
                EXPECT_NE(kinds[k], kinds[c.first]) << k;
            }
            EXPECT_TRUE(kinds[k]->covers(U'あ')) << k;
        }
        // The default face is whatever Gothic ended up with, borrowed or not.
        EXPECT_EQ(r->default_face, r->gothic);
        EXPECT_FALSE(r->gothic->fallback);
        const auto lines = logs->lines();
        // Together with the count for each file below, this rules out further errors: a junk file
        // used for two kinds is reported once.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.level == LogLevel::Error; }),
                  static_cast<ptrdiff_t>(c.bad.size()));
        for (const std::string& bad_path : c.bad) {
            EXPECT_EQ(logs->count(LogLevel::Error, "lumo::subsystem::resources::text_manager::host_fonts",
                                  "lumo: builtin font " + bad_path + " could not be read"),
                      1u);
        }
    }
    // Every configured file can be read and none parses, so the failure moves to the registry. It
    // gives the same message that reading gives when no file can be read.
    auto none = read_builtin_fonts(four(junk, junk2, junk, ""));
    ASSERT_TRUE(none.ok());
    auto failed = FontRegistry::from_builtin_fonts(*none);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "lumo: none of the host's builtin fonts could be read");
}

// Fonts that were loaded once stay for the whole process, whatever happens to the configuration.
// The error expected first therefore relies on nothing having loaded the host fonts earlier in the
// same process.
TEST(BuiltinFonts, ProcessWideFontsNeedAHostConfigurationAndOutliveIt) {
    REQUIRE_FONT(konatu, "Konatu.ttf");
    clear_host_font_config();
    auto none = host_builtin_fonts();
    ASSERT_TRUE(none.is_error());
    EXPECT_EQ(none.error().message(), "lumo: the host did not configure its builtin fonts");
    EXPECT_TRUE(FontRegistry::create().is_error());

    // One configured kind is enough; the three empty ones borrow from it.
    set_host_font_config(four(konatu, "", "", ""));
    auto first = host_builtin_fonts();
    ASSERT_TRUE(first.ok());
    clear_host_font_config();
    auto again = host_builtin_fonts();
    ASSERT_TRUE(again.ok());
    // The same object is returned, so the fonts were kept and not read again.
    EXPECT_EQ(first->get(), again->get());
    EXPECT_TRUE(FontRegistry::create().ok());
}

TEST(BuiltinFonts, MappedOrReadTheKindsHoldTheFileAndAFileNamedTwiceIsTakenOnce) {
    REQUIRE_FONT(konatu, "Konatu.ttf");
    testing::TempDir dir;
    const fs::path link = dir / "linked.ttf";
    std::error_code ec;
    // The error_code form reports a refusal instead of throwing, which lets the test skip where
    // links cannot be made.
    fs::create_symlink(konatu, link, ec);
    if (ec) GTEST_SKIP() << "no symbolic links here";
    const std::vector<uint8_t> file = testing::read_file_bytes(konatu);
    // Holds the glyph drawn in the first pass, from mapped bytes, for comparison with the second
    // pass, which reads the file.
    std::optional<GlyphRaster> glyph;
    for (FontFileAccess access : {FontFileAccess::Map, FontFileAccess::Read}) {
        SCOPED_TRACE(access == FontFileAccess::Map ? "mapped" : "read");
        const std::string missing = (dir / "missing.ttf").string();
        // Covers three ways to share: the same path twice, a link to it and a kind whose file is
        // missing.
        auto fonts = read_builtin_fonts(four(konatu, missing, link.string(), konatu), access);
        ASSERT_TRUE(fonts.ok());
        // A reference into fonts, so it must not be used once fonts is overwritten further down.
        const auto& bytes = fonts->kinds[0].second;
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->mapped(), access == FontFileAccess::Map);
        EXPECT_TRUE(std::equal(bytes->bytes().begin(), bytes->bytes().end(), file.begin(), file.end()));
        // The same path, a link to it and the missing kind all use the one copy.
        for (const auto& kind : fonts->kinds) EXPECT_EQ(kind.second, bytes);
        // Sharing the bytes does not rewrite the path: the kind still carries the link's name.
        EXPECT_EQ(fonts->kinds[2].first, link.string());

        // The faces keep the bytes: the registry draws after the fonts are gone, and draws the same
        // glyph from mapped and read bytes.
        auto r = FontRegistry::from_builtin_fonts(*fonts);
        ASSERT_TRUE(r.ok());
        // Replacing the result with an error destroys the fonts and their hold on the bytes. Only
        // the faces can keep the bytes alive for the drawing below.
        fonts = Error("dropped");
        // Sharing is of bytes and not of faces: each kind whose bytes parse gets a face of its
        // own.
        EXPECT_NE(r->pgothic, r->gothic);
        const GlyphRaster drawn = rasterize_glyph(r->pmincho->handle, U'漢', true, 24.0f);
        EXPECT_FALSE(drawn.coverage.empty());
        if (glyph) {
            EXPECT_EQ(drawn, *glyph);
        }
        glyph = drawn;
    }
}

TEST(BuiltinFonts, FontBytesRefuseWhatIsNotASmallRegularFileWithTheReasonAndGiveNothingForAnEmptyOne) {
    testing::TempDir dir;
    const std::string empty = dir.write("empty.ttf", "").string();
    const std::string folder = (dir / "folder.ttf").string();
    fs::create_directories(folder);
    const std::string huge = dir.write("huge.ttf", "").string();
    // One byte over the limit is the smallest size that has to be refused.
    fs::resize_file(huge, kMaxFontFileBytes + 1);  // sparse: no disk is used
    const std::string small = dir.write("small.ttf", "0123456789").string();
    struct Case {
        std::string path;
        std::optional<std::string> error;  // none: opens
        size_t size = 0;
    };
    // The second path is built with an explicit length because a plain literal would end at the
    // NUL and become "a". The system's reasons are taken from the error category at run time, so
    // the test does not depend on their wording.
    const Case cases[] = {
        {"", "not a file path", 0},
        {std::string("a\0b", 3), "not a file path", 0},
        {(dir / "missing.ttf").string(), std::generic_category().message(ENOENT), 0},
        {folder, std::generic_category().message(EISDIR), 0},
        {huge, fmt::format("larger than {} bytes", kMaxFontFileBytes), 0},
        {empty, std::nullopt, 0},
        {small, std::nullopt, 10},
    };
    // Both ways of access must agree on every size and every message.
    for (FontFileAccess access : {FontFileAccess::Map, FontFileAccess::Read}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            auto bytes = FontBytes::open(c.path, access);
            if (c.error) {
                ASSERT_TRUE(bytes.is_error());
                EXPECT_EQ(bytes.error().message(), *c.error);
                continue;
            }
            ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
            EXPECT_EQ((*bytes)->bytes().size(), c.size);
            // An empty file opens without error and is known by empty(), so a caller has to check
            // that as well as the result.
            EXPECT_EQ((*bytes)->empty(), c.size == 0);
            if (c.size > 0) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>((*bytes)->bytes().data()), c.size), "0123456789");
            }
        }
    }
}

TEST(FontRegistry, FontNames) {
    // Names need no faces, so a bare registry will do.
    FontRegistry r;
    // Ids 0 to 2 become valid, and 3 is the first one past the end.
    r.custom_fonts.resize(3);
    r.custom_fonts[1].name = "Second";
    r.current_font_name = "Chosen";
    struct Case {
        int32_t id;
        std::optional<std::string> name;
    };
    // Ids -2 to -5 are the built-in kinds, -1 stands for the current font's name and ids from 0
    // index custom_fonts. INT32_MIN is tried because it cannot be negated in 32 bits.
    for (const Case& c : std::initializer_list<Case>{{-2, "MS Gothic"},
                                                     {-3, "MS Mincho"},
                                                     {-4, "MS PGothic"},
                                                     {-5, "MS PMincho"},
                                                     {-1, "Chosen"},
                                                     {1, "Second"},
                                                     {3, std::nullopt},
                                                     {7, std::nullopt},
                                                     {-6, std::nullopt},
                                                     {INT32_MIN, std::nullopt}})
        EXPECT_EQ(r.font_name(c.id), c.name) << c.id;
    r.current_font_name.clear();
    // An empty current name counts as no name, not as an empty one.
    EXPECT_EQ(r.font_name(-1), std::nullopt);
}

TEST(FontRegistry, WithoutAFontFolderNothingIsLoadedAndGameIdsGetTheGothicFace) {
    REQUIRE_REGISTRY(r);
    testing::TempDir game;
    utils::ScopedLogCapture logs;
    // Starts on Mincho with no name, so the Gothic id and name checked at the end must have been
    // set by the scan.
    r.current_font_id = -3;
    r.current_font_name.clear();
    // A game without a font folder is normal: the scan succeeds and says so in the log.
    ASSERT_TRUE(r.scan_custom_font_dir_in(game.path().string()).ok());
    EXPECT_TRUE(r.custom_fonts.empty());
    EXPECT_TRUE(logs->contains(LogLevel::Info, kTarget, "Font scan skipped: no font dir under " + game.path().string()));
    EXPECT_EQ(r.primary_face(0), r.gothic);
    EXPECT_EQ(r.current_font_id, -2);
    EXPECT_EQ(r.current_font_name, "MS Gothic");
}

TEST(FontRegistry, ScanLoadsTheFontsOfTheUpperCaseFolderAndSkipsOtherFiles) {
    REQUIRE_REGISTRY(r);
    testing::TempDir game;
    // The folder is in capitals, and the path and log lines below expect that spelling to be kept.
    const std::string font = game.write("FONT/alpha.ttf", konatu_named("Alpha Face")).string();
    game.write("FONT/readme.txt", "not a font");
    utils::ScopedLogCapture logs;
    ASSERT_TRUE(r.scan_custom_font_dir_in(game.path().string()).ok());
    ASSERT_EQ(r.custom_fonts.size(), 1u);
    // The listed name is the family from the font's name table, not "alpha".
    EXPECT_EQ(r.custom_fonts[0].name, "Alpha Face");
    EXPECT_EQ(r.custom_fonts[0].path, font);
    EXPECT_EQ(r.font_name(0), "Alpha Face");
    EXPECT_EQ(r.primary_face(0), r.custom_fonts[0].face);
    // Id 1 is past the single custom font and falls back to Gothic.
    EXPECT_EQ(r.primary_face(1), r.gothic);
    EXPECT_TRUE(logs->contains(LogLevel::Info, kTarget, "Loaded custom font face 'Alpha Face' from " + font));
    EXPECT_TRUE(logs->contains(LogLevel::Info, kTarget,
                               "Font scan done: loaded 1 custom font(s) from " + (game / "FONT").string()));
}

// Whether the process maps the file (a line of /proc/self/maps names it).
bool mapped_by_process(const std::string& path) {
    // Linux lists the process's mappings here, one on each line with the file's path last.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // Compares the end of the line with the path. The length test comes first, as the subtraction
    // would otherwise wrap around for a short line.
    while (std::getline(maps, line))
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
    return false;
}

TEST(FontRegistry, FolderFontsAreMappedAndTheirTotalIsCapped) {
    REQUIRE_REGISTRY(r);
    testing::TempDir game;
    const std::vector<uint8_t> font = konatu_named("Capped Face");
    std::vector<std::string> paths;
    // The same bytes under three names, so every file costs the same and the limit can be given as
    // a multiple of one size.
    for (std::string_view name : {"font/a.ttf", "font/b.ttf", "font/c.ttf"}) paths.push_back(game.write(name, font).string());
    utils::ScopedLogCapture logs;
    // Room for two and a half of them: the third file in listing order is left out, with its name.
    ASSERT_TRUE(r.scan_custom_font_dir_in(game.path().string(), font.size() * 5 / 2).ok());
    // Two files take 2 sizes and fit within 2.5; the third would bring the total to 3.
    ASSERT_EQ(r.custom_fonts.size(), 2u);
    std::vector<std::string> skipped;
    // Listing order is not fixed, so the test finds out which file was left out instead of
    // assuming c.ttf.
    for (const std::string& p : paths) {
        const bool loaded = r.custom_fonts[0].path == p || r.custom_fonts[1].path == p;
        // The registry still holds its faces here, which keeps their files mapped. The skipped
        // file must leave no mapping behind.
        EXPECT_EQ(mapped_by_process(p), loaded) << p << ": a loaded folder font is mapped, not read";
        if (!loaded) skipped.push_back(p);
    }
    ASSERT_EQ(skipped.size(), 1u);
    // The limit is computed with the same expression as in the call, so the rounding in the
    // message agrees.
    EXPECT_TRUE(logs->contains(LogLevel::Warn, kTarget,
                               fmt::format("Font {} skipped: the game's fonts would take more than {} bytes", skipped[0],
                                           font.size() * 5 / 2)));
}

TEST(FontRegistry, DamagedFolderFontsAreSkippedWithAWarningNamingThem) {
    // Serves only to skip when the fonts are not installed; each case below scans into a registry
    // of its own.
    REQUIRE_REGISTRY(r);
    const std::vector<uint8_t> good = konatu_named("Good Face");
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
    // Exclusive or changes exactly the chosen bits of one byte in a fresh copy.
    auto flipped = [&](size_t at, uint8_t bits) {
        std::vector<uint8_t> b = good;
        b[at] ^= bits;
        return b;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // A cut at 40 bytes leaves the 12-byte header, one 16-byte table record and 12 bytes of the
    // next. Bytes 4 and 5 hold the number of tables, so clearing them leaves an empty directory.
    const Case cases[] = {
        {"cut-in-directory.ttf", cut(40)},
        {"cut-at-a-tenth.ttf", cut(good.size() / 10)},
        {"cut-at-half.ttf", cut(good.size() / 2)},
        {"version-flipped.ttf", flipped(0, 0x40)},
        {"count-zeroed.ttf", [&] { auto b = good; b[4] = b[5] = 0; return b; }()},
        {"offsets-flipped.ttf", [&] {
             auto b = good;
             // Walks the 16-byte records after the header and flips the top bit of each table's
             // offset, a change of 2147483648 bytes. Byte 5 alone gives the number of tables as
             // long as there are fewer than 256.
             for (size_t rec = 12; rec + 16 <= 12 + 16 * size_t{good[5]}; rec += 16) b[rec + 8] ^= 0x80;
             return b;
         }()},
    };
    for (const Case& c : cases) {
        testing::TempDir game;
        const std::string path = game.write(std::string("font/") + c.name, c.bytes).string();
        utils::ScopedLogCapture logs;
        FontRegistry fresh = konatu_registry();
        // A damaged file must not fail the scan; it is left out and the game goes on with its
        // other fonts.
        ASSERT_TRUE(fresh.scan_custom_font_dir_in(game.path().string()).ok()) << c.name;
        EXPECT_TRUE(fresh.custom_fonts.empty()) << c.name;
        size_t told = 0;
        // Takes in errors as well as warnings, because some damage is noticed only by the parser,
        // which logs at Error level.
        for (const auto& line : logs.sink().lines())
            if (line.level <= LogLevel::Warn && line.message.find(path) != std::string::npos) ++told;
        // Exactly one line, so the outline check and the parser do not both report the same file.
        EXPECT_EQ(told, 1u) << c.name << ": a warning names the file";
    }
}

TEST(FontRegistry, AnUnreadableFontEndsTheScanWithItsError) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    REQUIRE_REGISTRY(r);
    testing::TempDir game;
    // The bytes are no font, but they are never looked at: the read fails first, and unlike a
    // damaged file this ends the scan.
    const fs::path locked = game.write("font/locked.ttf", "abcd");
    fs::permissions(locked, fs::perms::none);
    // Turned on so that the flag checked below would have been set had the scan gone on to that
    // step.
    r.system_fallback_enabled = true;
    EXPECT_TRUE(r.scan_custom_font_dir_in(game.path().string()).is_error());
    EXPECT_FALSE(r.fallbacks_loaded);  // the steps after the scan did not run
}

TEST(FontRegistry, CurrentFontIdMinusOneResolvesByName) {
    REQUIRE_REGISTRY(r);
    testing::TempDir game;
    game.write("font/alpha.ttf", konatu_named("Alpha Face"));
    ASSERT_TRUE(r.scan_custom_font_dir_in(game.path().string()).ok());
    ASSERT_EQ(r.custom_fonts.size(), 1u);
    // A copy of the reference, kept for the table of expected faces.
    const FontFaceRef custom = r.custom_fonts[0].face;
    struct Case {
        std::string name;
        int32_t id;
        FontFaceRef expected;
    };
    // A built-in name matches in full-width or ASCII letters of either case, and a custom font by
    // family, file name, stem or the last part of a path. A known name beats the id, so "ms
    // pgothic" wins over -2. An unknown or empty name falls back to current_font_id: -3 gives
    // Mincho, but 0 gives the default face and not custom font 0.
    const std::vector<Case> cases = {
        {"ＭＳ 明朝", -2, r.mincho},
        {"ms pgothic", -2, r.pgothic},
        {"MS PMINCHO", -2, r.pmincho},
        {"ＭＳ Ｐゴシック", -3, r.pgothic},
        {"alpha face", -2, custom},
        {"ALPHA.TTF", -2, custom},
        {"alpha", -2, custom},
        {"/some/where/alpha.ttf", -2, custom},
        {"nothing", -3, r.mincho},
        {"nothing", -5, r.pmincho},
        {"nothing", 0, r.default_face},
        {"", -4, r.pgothic},
    };
    for (const Case& c : cases) {
        // Both fields are set for each case, so nothing carries over from the one before.
        r.current_font_name = c.name;
        r.current_font_id = c.id;
        EXPECT_EQ(r.primary_face(-1), c.expected) << c.name << " / " << c.id;
    }
}

TEST(FontRegistry, DedicatedFontServesEveryIdUntilCleared) {
    REQUIRE_REGISTRY(r);
    testing::TempDir dir;
    utils::ScopedLogCapture logs;
    const std::string path = dir.write("own.ttf", konatu_named("Own Face")).string();
    ASSERT_TRUE(r.set_dedicated_custom_font(path).ok());
    ASSERT_TRUE(r.dedicated.has_value());
    EXPECT_EQ(r.dedicated->second, path);
    EXPECT_TRUE(logs->contains(LogLevel::Info, kTarget, "Set dedicated custom font face 'Own Face' from " + path));
    // Includes ids that name nothing, such as 9 and -100: the dedicated font is chosen before the
    // id is looked at.
    for (int32_t id : {-5, -2, -1, 0, 9, -100}) EXPECT_EQ(r.primary_face(id), r.dedicated->first) << id;

    // Failures keep the font in place.
    const std::string text = dir.write("notes.txt", "x").string();
    // For a folder scan such a file is merely passed over, but here the caller asked for this very
    // font, so it becomes an error.
    auto refused = r.set_dedicated_custom_font(text);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "custom font " + text + " is unreadable or has no drawable outlines");
    ASSERT_TRUE(r.dedicated.has_value());
    EXPECT_EQ(r.dedicated->second, path);

    // An empty path clears the font just as no path does. The built-in ids then work again at
    // once, as their faces were never replaced.
    ASSERT_TRUE(r.set_dedicated_custom_font(std::string_view()).ok());
    EXPECT_FALSE(r.dedicated.has_value());
    EXPECT_EQ(r.primary_face(-2), r.gothic);
    EXPECT_EQ(r.primary_face(-3), r.mincho);
    ASSERT_TRUE(r.set_dedicated_custom_font(path).ok());
    ASSERT_TRUE(r.set_dedicated_custom_font(std::nullopt).ok());
    EXPECT_FALSE(r.dedicated.has_value());
}

TEST(FontRegistry, FacelessRegistryGivesNullFaces) {
    FontRegistry r;
    // Having no faces is not an error: lookups return null, so callers have to check for it.
    EXPECT_EQ(r.primary_face(-2), nullptr);
    EXPECT_EQ(r.primary_face(-1), nullptr);
    // Even with null as its primary face the chain can be built and asked for a character.
    EXPECT_EQ(FontChain::build(r, -2).face_for(U'漢'), nullptr);
}

// ---- face choice

TEST(FaceChoice, CjkRanges) {
    struct Case {
        char32_t c;
        bool cjk;
    };
    // Most pairs sit on the two sides of a range's edge, such as 0x2EFF and 0x2F00 or 0x3134F and
    // 0x31350. Hangul at 0xAC00 does not count as CJK here, while the full-width forms from 0xFF00
    // to 0xFFEF do.
    for (const Case& c : std::initializer_list<Case>{{0x2E80, true},  {0x2EFF, true},  {0x2F00, false}, {0x3000, true},
                                                     {0x30FF, true},  {0x3100, false}, {0x31BF, false}, {0x31C0, true},
                                                     {0x4E00, true},  {0x9FFF, true},  {0xAC00, false}, {0xF900, true},
                                                     {0xFE10, true},  {0xFE20, false}, {0xFE4F, true},  {0xFF00, true},
                                                     {0xFFEF, true},  {0xFFF0, false}, {0x1B000, true}, {0x1B170, false},
                                                     {0x20000, true}, {0x2A6E0, false}, {0x2A700, true}, {0x3134F, true},
                                                     {0x31350, false}, {U'A', false}})
        EXPECT_EQ(is_cjk_code_point(c.c), c.cjk) << std::hex << uint32_t(c.c);
}

TEST(FaceChoice, CharactersTheChosenFaceLacksComeFromTheFirstFaceThatHasThem) {
    REQUIRE_FONT(latin, "DejaVuSans.ttf");
    REQUIRE_FONT(konatu, "Konatu.ttf");
    // One Latin font for all four kinds leaves no built-in face with kanji, so a kanji has to come
    // from somewhere else.
    auto fonts = read_builtin_fonts(four(latin, latin, latin, latin));
    ASSERT_TRUE(fonts.ok());
    auto made = FontRegistry::from_builtin_fonts(*fonts);
    ASSERT_TRUE(made.ok());
    FontRegistry r = std::move(*made);
    // The rest of the test depends on this gap; with a face that has the character, no fallback
    // would be asked.
    ASSERT_FALSE(r.gothic->covers(U'漢'));
    testing::TempDir game;
    game.write("font/kanji.ttf", konatu_named("Kanji"));
    ASSERT_TRUE(r.scan_custom_font_dir_in(game.path().string()).ok());
    ASSERT_EQ(r.custom_fonts.size(), 1u);
    // Refers into custom_fonts, so the folder must not be scanned again while this is in use.
    const FontFaceRef& custom = r.custom_fonts[0].face;

    // Id -2 is a built-in font, and these get the separate list of CJK fallbacks, here just the
    // custom face.
    FontChain gothic = FontChain::build(r, -2);
    EXPECT_EQ(gothic.primary, r.gothic);
    EXPECT_EQ(gothic.cjk_fallbacks, std::vector<FontFaceRef>{custom});
    EXPECT_EQ(gothic.face_for(U'漢'), custom);
    // The primary face is asked first, so the custom font does not take over letters that Gothic
    // has.
    EXPECT_EQ(gothic.face_for(U'A'), r.gothic);
    EXPECT_EQ(gothic.face_for(char32_t{0x10FFFD}), r.gothic);  // nobody has it: the primary face

    // A game font has no CJK list; the built-in faces come after the custom and fallback faces.
    FontChain game_font = FontChain::build(r, 0);
    EXPECT_EQ(game_font.primary, custom);
    EXPECT_TRUE(game_font.cjk_fallbacks.empty());
    // The general list starts with the custom face although it is also the primary one. No system
    // fallbacks are loaded here, so the built-in faces follow directly.
    EXPECT_EQ(game_font.general_fallbacks,
              (std::vector<FontFaceRef>{custom, r.gothic, r.mincho, r.pgothic, r.pmincho}));
    // An Armenian letter that Konatu lacks and the Latin font has. Gothic is the first in the list
    // with it, ahead of the other three kinds that use the same file.
    ASSERT_FALSE(custom->covers(U'Ա'));
    EXPECT_EQ(game_font.face_for(U'Ա'), r.gothic);

    // Id -1 naming the custom font: no CJK list; naming a built-in font: a CJK list.
    r.current_font_name = "Kanji";
    // What counts is the font the name resolves to and not the id -1 itself.
    EXPECT_TRUE(FontChain::build(r, -1).cjk_fallbacks.empty());
    r.current_font_name = "MS Mincho";
    EXPECT_EQ(FontChain::build(r, -1).cjk_fallbacks.size(), 1u);

    // A dedicated font is primary for every id and drops the CJK list.
    ASSERT_TRUE(r.set_dedicated_custom_font(latin).ok());
    FontChain dedicated = FontChain::build(r, -2);
    EXPECT_EQ(dedicated.primary, r.dedicated->first);
    EXPECT_TRUE(dedicated.cjk_fallbacks.empty());
    EXPECT_EQ(dedicated.face_for(U'漢'), custom);
}

// Entries are keyed by name and size. An exact lookup gives null for a size not stored, while the
// nearest one gives null only when the name is unknown.
TEST(GaijiTable, ExactAndNearestSizes) {
    GaijiTable<std::string> t;
    t.insert("heart", 20, "h20");
    t.insert("heart", 28, "h28");
    t.insert("star", 16, "s16");
    EXPECT_EQ(t.get_exact("heart", 24), nullptr);
    ASSERT_NE(t.get_nearest("heart", 24), nullptr);
    // Size 24 is 4 away from both 20 and 28. At 26 the distances are 6 and 2, so the larger entry
    // wins there.
    EXPECT_EQ(*t.get_nearest("heart", 24), "h20");  // equally far: the smaller
    EXPECT_EQ(*t.get_nearest("heart", 26), "h28");
    // Sizes beyond either end take the closest entry, however far away it is.
    EXPECT_EQ(*t.get_nearest("heart", 0), "h20");
    EXPECT_EQ(*t.get_nearest("heart", 255), "h28");
    ASSERT_NE(t.get_exact("heart", 20), nullptr);
    EXPECT_EQ(*t.get_exact("heart", 20), "h20");
    // Names are compared with regard to case, unlike font names, and an unknown name never borrows
    // the glyph of another.
    EXPECT_EQ(t.get_nearest("Heart", 20), nullptr);
    EXPECT_EQ(t.get_nearest("moon", 20), nullptr);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
