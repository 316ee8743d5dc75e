/*
 * Checks how font files on disk become the host font configuration. select_host_fonts picks paths
 * from a few folders, publish_host_font_config validates the result and stores it in a slot, and
 * host_font_config hands out copies of it. The files written here hold only the word "font", so
 * selection and validation are seen to work without real font data. The slot outlives a single
 * test, so the tests that use it clear it before and after.
 */
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumo::subsystem::resources::text_manager {
namespace {

namespace fs = std::filesystem;

// Sets one face and leaves the other fields at their defaults, which is enough to tell two configs
// apart.
HostFontConfig config_named(std::string gothic) {
    HostFontConfig c;
    c.ms_gothic = std::move(gothic);
    return c;
}

TEST(HostFontConfigSlot, EmptyUntilSetThenACopyOfTheLatest) {
    clear_host_font_config();
    EXPECT_FALSE(host_font_config().has_value());

    HostFontConfig first = config_named("/fonts/a.ttf");
    set_host_font_config(first);
    auto copy = host_font_config();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*copy, first);
    EXPECT_TRUE(copy->extra_fonts.empty());

    HostFontConfig second = config_named("/fonts/b.ttf");
    second.extra_fonts = {"/x.ttf", "/y.ttf"};
    set_host_font_config(second);
    EXPECT_EQ(host_font_config(), second);
    EXPECT_EQ(*copy, first);  // an earlier copy is independent of the slot

    clear_host_font_config();
    EXPECT_FALSE(host_font_config().has_value());
}

// GoogleTest builds a new fixture for each test, so no files carry over. dir must stay the first
// member, because the initialisers of fonts and system use it. Note that system ends in a slash
// and fonts does not.
class HostFontFiles : public ::testing::Test {
protected:
    lumo::testing::TempDir dir;
    std::string fonts = (dir / "fonts").string();
    std::string system = (dir / "system").string() + "/";

    // Returns the full path as a string, ready to be compared with what the selection reports.
    std::string add(const std::string& rel) { return dir.write(rel, "font").string(); }
    // The folder is a parameter so that tests can pass an empty one or one with trailing slashes.
    // The translation options stay unset.
    HostFontSources sources(std::string fonts_folder) const {
        HostFontSources s;
        s.fonts_folder = std::move(fonts_folder);
        s.system_fonts_folder = system;
        return s;
    }
};

TEST_F(HostFontFiles, FontFileMustBeARegularFileWithinTheSizeLimit) {
    std::string small = add("fonts/a.ttf");
    EXPECT_EQ(font_file(small), small);
    fs::create_symlink(small, dir / "link.ttf");
    // The result is the path that was passed in, not the link's target.
    EXPECT_EQ(font_file((dir / "link.ttf").string()), (dir / "link.ttf").string());  // links are followed

    EXPECT_FALSE(font_file(fonts).has_value());  // a folder
    EXPECT_FALSE(font_file((dir / "missing.ttf").string()).has_value());
    EXPECT_FALSE(font_file("").has_value());
    // A C string ends at the zero byte, so a system call given this path would open the existing
    // a.ttf. It has to be refused before it gets that far.
    EXPECT_FALSE(font_file(small + std::string(1, '\0')).has_value());

    std::string big = add("big.ttf");
    fs::resize_file(big, kMaxFontFileBytes + 1);  // sparse: no real disk use
    EXPECT_FALSE(font_file(big).has_value());
    // The limit is inclusive: exactly kMaxFontFileBytes passes, one byte more does not.
    fs::resize_file(big, kMaxFontFileBytes);
    EXPECT_TRUE(font_file(big).has_value());
}

TEST_F(HostFontFiles, OnlyKonatuServesThreeFacesAndMinchoStaysEmpty) {
    std::string konatu = add("fonts/Konatu.ttf");
    auto sel = select_host_fonts(sources(fonts));
    ASSERT_TRUE(sel.config.has_value());
    EXPECT_EQ(sel.config->ms_gothic, konatu);
    EXPECT_EQ(sel.config->ms_pgothic, konatu);
    EXPECT_EQ(sel.config->ms_pmincho, konatu);
    // Konatu does not stand in for this face. The config is still valid with the field empty, as
    // the last check shows.
    EXPECT_EQ(sel.config->ms_mincho, "");
    EXPECT_TRUE(sel.config->extra_fonts.empty());
    EXPECT_FALSE(sel.translation_font.has_value());
    EXPECT_TRUE(validate_host_font_config(*sel.config).ok());
}

TEST_F(HostFontFiles, FaceCandidatesAreTriedInOrder) {
    std::string tohaba = add("fonts/KonatuTohaba.ttf");
    std::string tmo = add("fonts/ume-tmo3.ttf");
    std::string pmo = add("fonts/ume-pmo3.ttf");
    auto sel = select_host_fonts(sources(fonts));
    ASSERT_TRUE(sel.config.has_value());
    // Without Konatu.ttf both gothic faces move on to the same next file. The two mincho faces
    // each get a file of their own, so pmincho no longer shares the gothic choice as it does when
    // Konatu is the only font.
    EXPECT_EQ(sel.config->ms_gothic, tohaba);
    EXPECT_EQ(sel.config->ms_mincho, tmo);
    EXPECT_EQ(sel.config->ms_pgothic, tohaba);
    EXPECT_EQ(sel.config->ms_pmincho, pmo);
}

TEST_F(HostFontFiles, NoFaceOrNoFolderSelectsNothing) {
    add("fonts/other.ttf");
    // A translation font alone is not enough: with none of the four faces filled there is no
    // config at all.
    add("fonts/NotoSansCJKsc-Regular.otf");
    EXPECT_FALSE(select_host_fonts(sources(fonts)).config.has_value());
    EXPECT_FALSE(select_host_fonts(sources("")).config.has_value());
}

TEST_F(HostFontFiles, FallbackListOrderAndTranslationFontChoice) {
    add("fonts/Konatu.ttf");
    std::string cjk_serif = add("system/NotoSerifCJK-Regular.ttc");
    std::string droid = add("system/DroidSansFallback.ttf");
    std::string symbols = add("system/NotoSansSymbols-Regular-Subsetted.ttf");
    std::string beside = add("translation/NotoSansCJKsc-Regular.otf");  // the folder beside the fonts folder

    auto sel = select_host_fonts(sources(fonts));
    ASSERT_TRUE(sel.config.has_value());
    EXPECT_EQ(sel.translation_font, beside);
    // The order is fixed by the selection and not by when the files were made, since beside was
    // written last. The chosen translation font also serves as a fallback, between the serif font
    // and Droid.
    EXPECT_EQ(sel.config->extra_fonts, (std::vector<std::string>{cjk_serif, beside, droid, symbols}));

    // In the fonts folder it wins over the folder beside it; the option's folder wins over both; the
    // option's file over everything; a missing option file falls through to the next choice.
    std::string in_fonts = add("fonts/NotoSansCJKsc-Regular.otf");
    EXPECT_EQ(select_host_fonts(sources(fonts)).translation_font, in_fonts);
    std::string in_dir = add("tdir/NotoSansCJKsc-Regular.otf");
    HostFontSources with_dir = sources(fonts);
    with_dir.translation_fonts_dir = (dir / "tdir").string();
    EXPECT_EQ(select_host_fonts(with_dir).translation_font, in_dir);
    std::string file = add("mine.otf");
    // Copied from with_dir, so both options are set and the file has to beat the folder.
    HostFontSources with_file = with_dir;
    with_file.translation_font_path = file;
    EXPECT_EQ(select_host_fonts(with_file).translation_font, file);
    // Starts again without the folder option, so the next choice after the missing file is the
    // copy in the fonts folder.
    HostFontSources missing_file = sources(fonts);
    missing_file.translation_font_path = (dir / "gone.otf").string();
    EXPECT_EQ(select_host_fonts(missing_file).translation_font, in_fonts);
}

TEST(TranslationFolderBeside, TheParentJoinedWithTranslationWhateverTheTrailingSlashes) {
    struct Case {
        const char* fonts_folder;
        std::optional<std::string> expected;
    };
    // Repeated slashes collapse both at the end and before the last name. A bare relative name has
    // an empty parent and gives "translation" with no leading slash, while the root and the empty
    // string have no folder beside them and give nothing.
    const Case cases[] = {
        {"/host/fonts", "/host/translation"},
        {"/host/fonts/", "/host/translation"},
        {"/host/fonts///", "/host/translation"},
        {"/host//fonts", "/host/translation"},
        {"/fonts", "/translation"},
        {"/fonts/", "/translation"},
        {"host/fonts/", "host/translation"},
        {"fonts", "translation"},
        {"fonts/", "translation"},
        {"/", std::nullopt},
        {"//", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(translation_folder_beside(c.fonts_folder), c.expected) << '"' << c.fonts_folder << '"';
    }
}

TEST_F(HostFontFiles, TranslationFontBesideAFontsFolderGivenWithATrailingSlash) {
    add("fonts/Konatu.ttf");
    std::string beside = add("translation/NotoSansCJKsc-Regular.otf");
    // std::filesystem takes the parent of "a/fonts/" to be "a/fonts", so a plain parent_path would
    // search inside the fonts folder. The three spellings must lead to the same neighbour.
    for (const std::string& folder : {fonts, fonts + "/", fonts + "//"}) {
        EXPECT_EQ(select_host_fonts(sources(folder)).translation_font, beside) << folder;
    }
}

TEST_F(HostFontFiles, PublishRefusesAConfigWithoutAReadableFace) {
    clear_host_font_config();
    HostFontConfig none = config_named((dir / "gone.ttf").string());
    auto r = publish_host_font_config(none);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "none of the builtin fonts is readable");
    // Validation comes before the slot is written, so a refused config leaves it empty.
    EXPECT_FALSE(host_font_config().has_value());

    HostFontConfig good;
    // One readable face is enough, whichever of the four it is; the other three stay empty here.
    good.ms_pmincho = add("fonts/ume-pmo3.ttf");
    ASSERT_TRUE(publish_host_font_config(good).ok());
    EXPECT_EQ(host_font_config(), good);
    // A later invalid one leaves the published one in place.
    EXPECT_TRUE(publish_host_font_config(none).is_error());
    EXPECT_EQ(host_font_config(), good);
    // The published path points into this test's temporary directory, so it must not stay in the
    // slot for later tests.
    clear_host_font_config();
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
