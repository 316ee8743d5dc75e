// System fallback fonts of the font registry.
#include "engine/subsystem/resources/text_manager/fonts/font_registry.h"

#include "engine/utils/logger.h"
#include "tests/support/font_files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>

namespace lumo::subsystem::resources::text_manager {
namespace {

namespace fs = std::filesystem;
using utils::LogLevel;

// Passed to the log assertions as the module that must have written the line, so a matching text
// from elsewhere does not count.
constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager";

// A platform font folder of links to the Konatu font under chosen names.
class PlatformFonts {
public:
    // When Konatu is not installed konatu_ stays empty and available() turns false. The fixture
    // then skips before add() could make links to nothing.
    PlatformFonts() {
        if (auto p = testing::system_test_font("Konatu.ttf")) konatu_ = p->string();
    }
    bool available() const { return !konatu_.empty(); }
    std::string root() const { return dir_.path().string(); }
    // Returns the link's own path, not the font it points to, since the tests compare it with
    // FontEntry::path. Each relative name can be added once per fixture: create_symlink throws if
    // the name is taken.
    std::string add(std::string_view rel) const {
        const fs::path p = dir_ / rel;
        fs::create_directories(p.parent_path());
        fs::create_symlink(konatu_, p);
        return p.string();
    }

private:
    testing::TempDir dir_;
    std::string konatu_;
};

// Restores "no host font configuration" around each test.
class FallbackFonts : public ::testing::Test {
protected:
    // The host configuration is process-wide, so one left by an earlier test would replace the
    // folder scan with a host list. It is cleared before the skip, and TearDown clears it again
    // for the tests that follow.
    void SetUp() override {
        clear_host_font_config();
        if (!platform.available()) GTEST_SKIP() << "Konatu.ttf is not installed";
        registry.platform_font_root = platform.root();
    }
    void TearDown() override { clear_host_font_config(); }

    // Keeps the order of loading, which the host list tests compare exactly; tests of the folder
    // scan with several files sort it first.
    std::vector<std::string> loaded_paths() const {
        std::vector<std::string> out;
        for (const FontEntry& e : registry.system_fallbacks) out.push_back(e.path);
        return out;
    }

    // Declared before the registry so that it is destroyed after it: the links exist for as long
    // as the registry does.
    PlatformFonts platform;
    FontRegistry registry;
};

TEST_F(FallbackFonts, WithoutHostConfigurationKnownFamiliesAreFoundInSubfolders) {
    // Two folders deep, with separators and an upper-case extension: without "_" and "-" and in
    // lower case the name begins with "notosanscjk", which is enough to match.
    const std::string noto = platform.add("deep/er/Noto_Sans-CJK_jp.TTF");
    platform.add("deep/Unknown.ttf");
    // The name matches a family but the extension is no font's, so both conditions have to hold.
    platform.add("NotoSansCJK.txt");
    utils::ScopedLogCapture logs;
    registry.load_system_fallbacks();
    EXPECT_EQ(loaded_paths(), std::vector<std::string>{noto});
    ASSERT_EQ(registry.system_fallbacks.size(), 1u);
    // Faces found by scanning are not marked as fallback, unlike those loaded from a host list or
    // the platform's primary fonts further down.
    EXPECT_FALSE(registry.system_fallbacks[0].face->fallback);
    EXPECT_EQ(logs->count_containing("Loaded hidden system CJK fallback font '"), 1u);
    EXPECT_TRUE(logs->contains(LogLevel::Info, kTarget, "System CJK fallback font scan done: loaded 1 font(s)"));

    // A second call adds nothing.
    registry.load_system_fallbacks();
    EXPECT_EQ(registry.system_fallbacks.size(), 1u);
}

TEST_F(FallbackFonts, FamilyKeysMatchTheFileNameInUnicodeLowerCase) {
    // The Kelvin sign lower-cases to "k" and the dotted capital I to "i": the names spell
    // "notosanscjk" and "arial". Full-width capitals lower-case to full-width letters, no key.
    const std::string kelvin = platform.add("NotoSansCJ\u212A.otf");
    const std::string dotted = platform.add("Ar\u0130al.ttf");
    platform.add("\uFF21\uFF32\uFF29\uFF21\uFF2C.ttf");
    registry.load_system_fallbacks();
    // A directory scan promises no order, so both lists are sorted before they are compared.
    std::vector<std::string> paths = loaded_paths();
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> expected{kelvin, dotted};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

TEST_F(FallbackFonts, ScanStopsAfterTwelveFaces) {
    // All fifteen names match the "arial" key, so a result of 12 comes from the limit and not from
    // running out of files.
    for (int i = 0; i < 15; ++i) platform.add("arial-" + std::to_string(i) + ".ttf");
    registry.load_system_fallbacks();
    EXPECT_EQ(registry.system_fallbacks.size(), 12u);
}

TEST_F(FallbackFonts, HostListWithACjkFontSkipsThePlatformCjkStep) {
    const std::string host_cjk = platform.add("host/NotoSansCJK-Regular.ttc");
    const std::string platform_cjk = platform.add("NotoSansCJK-Regular.ttc");
    const std::string roboto = platform.add("Roboto-Regular.ttf");
    const std::string roboto_static = platform.add("RobotoStatic-Regular.ttf");
    HostFontConfig config;
    config.ms_gothic = host_cjk;
    // With ms_gothic the list names host_cjk three times, yet it is loaded once. The missing file
    // costs one log line and does not stop the entries after it.
    config.extra_fonts = {host_cjk, roboto, host_cjk, (fs::path(platform.root()) / "missing.ttf").string()};
    set_host_font_config(config);
    utils::ScopedLogCapture logs;
    registry.load_system_fallbacks();
    // Roboto-VF is missing and Roboto-Regular was tried with the host list: the Latin step goes on.
    EXPECT_EQ(loaded_paths(), (std::vector<std::string>{host_cjk, roboto, roboto_static}));
    for (const FontEntry& e : registry.system_fallbacks) EXPECT_TRUE(e.face->fallback) << e.path;
    // The two are host_cjk and roboto: the message says CJK for whatever the host list supplies,
    // and repeated paths are not logged again.
    EXPECT_EQ(logs->count_containing("Loaded host CJK fallback font '"), 2u);
    // Only RobotoStatic is new here. Roboto-Regular was loaded with the host list and is not taken
    // a second time.
    EXPECT_EQ(logs->count_containing("Loaded Android primary Latin fallback font '"), 1u);
    EXPECT_EQ(logs->count_containing("Loaded Android primary CJK fallback font '"), 0u);
    EXPECT_EQ(logs->count_containing("Font metadata skipped for "), 1u);
    (void)platform_cjk;
}

TEST_F(FallbackFonts, HostListWithoutACjkFontGetsThePlatformCjkFace) {
    // The link points to Konatu, but neither its path nor the family name holds a CJK mark, so the
    // platform's CJK face is still wanted.
    const std::string plain = platform.add("host/plain.ttf");
    const std::string cjk = platform.add("NotoSansCJK-Regular.ttc");
    const std::string latin = platform.add("NotoSans-Regular.ttf");
    // The family name of the host's font must not mention CJK either.
    HostFontConfig config;
    config.extra_fonts = {plain};
    set_host_font_config(config);
    utils::ScopedLogCapture logs;
    registry.load_system_fallbacks();
    // The size test keeps [0] from being read on an empty list. In that case named_cjk is false
    // and the path comparison below reports the failure.
    const bool named_cjk = registry.system_fallbacks.size() > 0 &&
                           registry.system_fallbacks[0].name.find("CJK") != std::string::npos;
    ASSERT_FALSE(named_cjk);
    // The order is the order of the steps: host list, then the platform's CJK face, then its Latin
    // face.
    EXPECT_EQ(loaded_paths(), (std::vector<std::string>{plain, cjk, latin}));
    EXPECT_EQ(logs->count_containing("Loaded Android primary CJK fallback font '"), 1u);
}

TEST_F(FallbackFonts, ScanOfTheFontFolderLoadsFallbacksWhenEnabled) {
    platform.add("DejaVuSans-Test.ttf");
    testing::TempDir game;
    registry.system_fallback_enabled = true;
    // The game folder is empty, so this also shows that the fallback step runs when there are no
    // custom fonts to load.
    ASSERT_TRUE(registry.scan_custom_font_dir_in(game.path().string()).ok());
    EXPECT_TRUE(registry.fallbacks_loaded);
    EXPECT_EQ(registry.system_fallbacks.size(), 1u);

    // A new registry leaves system_fallback_enabled at its default, which is off. The matching
    // font is in the same platform folder, so only the flag can explain the empty list.
    FontRegistry off;
    off.platform_font_root = platform.root();
    ASSERT_TRUE(off.scan_custom_font_dir_in(game.path().string()).ok());
    EXPECT_FALSE(off.fallbacks_loaded);
    EXPECT_TRUE(off.system_fallbacks.empty());
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
