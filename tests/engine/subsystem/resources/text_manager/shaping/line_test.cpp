// Shaped lines: the font selection and its generation, the fallback chain, the no-font measure that
// keeps line breaking deterministic, the shaped-line cache, the dilation of coverage and an Arabic and
// Latin paragraph shaped with the Noto fonts (line list and golden coverage pictures).
#include "engine/subsystem/resources/text_manager/shaping/line.h"

#include "engine/subsystem/resources/text_manager/shaping/bidi.h"
#include "engine/subsystem/resources/text_manager/shaping/wrap.h"
#include "tests/support/font_files.h"
#include "tests/support/golden_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// The platform files are never there on a test machine, but a test must not depend on it: the
// process-wide fallback fonts hold no system file and no directory with fonts here.
struct NoSystemFonts {
    NoSystemFonts() { set_fallback_system_font_files({}); }
};
const NoSystemFonts g_no_system_fonts;

TEST(ShapingText, StripsInvisibleCharacters) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"a\u00adb", "ab"},
        {"\u200b\u200e\u200fx\u202a\u202b\u202c\u202d\u202e", "x"},
        {"\u2060\u2066\u2067\u2068\u2069\ufeff", ""},
        {"\u200c\u200d\u00e9\u3042", "\u200c\u200d\u00e9\u3042"},  // joiners and letters stay
    };
    for (const Case& c : cases) EXPECT_EQ(strip_invisible_chars(c.in), c.out) << c.in;
}

TEST(ShapingText, WithoutFontsWidthsAreCharactersTimesSizeTimesSixTenths) {
    ShapingFontConfig config;
    struct Case {
        const char* text;
        float size;
        float scale;
        float width;
    };
    const Case cases[] = {
        {"abcde", 20, 1, 60}, {"\u3042\u3044", 10, 2, 12}, {"\u200b\ufeff", 20, 1, 0}, {"", 20, 1, 0},
        {"a\u200bb", 10, 0.5f, 12},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(measure_text_width(config, c.text, false, nullptr, c.size, c.scale), c.width) << c.text;
    EXPECT_FALSE(render_shaped_line(config, "abc", false, nullptr, 20, 1));
    EXPECT_FALSE(render_shaped_line(config, "\u200b\ufeff", false, nullptr, 20, 1));

    // The wrapping of the no-font mode: three words of four characters at size 20 in 100 units.
    const MeasureLine measure = [&](std::string_view line) {
        return measure_text_width(config, line, false, nullptr, 20, 1);
    };
    EXPECT_EQ(wrap_lines("aaaa bbbb cccc", 20, 100, measure), (std::vector<std::string>{"aaaa", "bbbb", "cccc"}));
}

TEST(ShapingText, DilationByADisc) {
    const std::array<uint8_t, 1> dot = {255};
    const CoverageImage same = dilate_coverage(dot, 1, 1, 0);
    EXPECT_EQ(same.width, 1u);
    EXPECT_EQ(same.pixels, std::vector<uint8_t>{255});

    const CoverageImage r1 = dilate_coverage(dot, 1, 1, 1);
    ASSERT_EQ(r1.width, 3u);
    ASSERT_EQ(r1.height, 3u);
    EXPECT_EQ(r1.pixels, std::vector<uint8_t>(9, 255));

    // r = 2: dx² + dy² <= 6, so the four corners (8) stay empty and the rest of the 5 x 5 is filled.
    const std::array<uint8_t, 1> grey = {100};
    const CoverageImage r2 = dilate_coverage(grey, 1, 1, 2);
    ASSERT_EQ(r2.width, 5u);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 5; ++x) {
            const bool corner = (x == 0 || x == 4) && (y == 0 || y == 4);
            EXPECT_EQ(r2.pixels[y * 5 + x], corner ? 0 : 100) << x << "," << y;
        }

    // The larger value wins where two discs meet.
    const std::array<uint8_t, 2> pair = {50, 200};
    const CoverageImage both = dilate_coverage(pair, 2, 1, 1);
    EXPECT_EQ(both.pixels[1 * 4 + 1], 200);  // the first pixel's centre lies in the second's disc
}

TEST(ShapingFontSelection, GenerationAdvancesOnlyOnChanges) {
    testing::TempDir dir;
    const std::string fonts = (dir / "fonts").string();
    std::filesystem::create_directories(fonts);
    ShapingFontConfig config;
    config.insert(1, ShapedLine{});
    config.add_font_dir("");
    EXPECT_EQ(config.generation(), 0u);
    EXPECT_EQ(config.cache_size(), 1u);
    config.add_font_dir(fonts);
    EXPECT_EQ(config.generation(), 1u);
    EXPECT_EQ(config.cache_size(), 0u);
    config.add_font_dir(fonts + "/");
    config.add_font_dir(fonts + "//./");
    EXPECT_EQ(config.generation(), 1u);
    EXPECT_EQ(config.font_dirs().size(), 1u);

    // Another configuration records the same directory and advances its own generation.
    ShapingFontConfig other;
    other.add_font_dir(fonts);
    EXPECT_EQ(other.generation(), 1u);

    const std::string font = dir.write("x.ttf", "not a font").string();
    config.set_override_font(font, 0);
    EXPECT_EQ(config.generation(), 2u);
    config.insert(2, ShapedLine{});
    config.set_override_font(font, 0);
    EXPECT_EQ(config.generation(), 2u);
    config.set_override_font(font, 3);
    EXPECT_EQ(config.generation(), 3u);
    EXPECT_EQ(config.override_face_index(), 3u);
    EXPECT_EQ(config.cache_size(), 0u);
    config.set_override_font(std::nullopt, 3);
    EXPECT_EQ(config.generation(), 4u);

    config.set_custom_font(std::string());
    EXPECT_EQ(config.generation(), 4u) << "an empty path while none is set";
    config.set_custom_font((dir / "missing.ttf").string());
    EXPECT_EQ(config.generation(), 5u);
    EXPECT_EQ(config.custom_font(), (dir / "missing.ttf").string());
    EXPECT_FALSE(config.custom_font_has_layout());
    config.set_custom_font(std::nullopt);
    EXPECT_EQ(config.generation(), 6u);
    EXPECT_FALSE(config.custom_font().has_value());
}

TEST(ShapingFontSelection, CacheIsEmptiedPastTwoHundredFiftySixLines) {
    ShapingFontConfig config;
    for (uint64_t k = 0; k < 257; ++k) config.insert(k, ShapedLine{});
    EXPECT_EQ(config.cache_size(), 257u);
    config.insert(1000, ShapedLine{});
    EXPECT_EQ(config.cache_size(), 1u);
    EXPECT_TRUE(config.cached(1000).has_value());
    EXPECT_FALSE(config.cached(5).has_value());
}

TEST(FallbackChain, CustomAndOverrideFacesComeFirstAndOnce) {
    const auto noto = testing::system_test_font("NotoSans-Regular.ttf");
    const auto cjk = testing::system_test_font("NotoSansCJK-Regular.ttc");
    if (!noto || !cjk) GTEST_SKIP() << "fonts-noto-core or fonts-noto-cjk is not installed";
    const auto chain = find_fallback_fonts(noto->string(), noto->string());
    ASSERT_EQ(chain.size(), 1u) << "the same file as custom and override font";
    EXPECT_TRUE(chain[0].preferred);

    // A collection gives each of its faces, numbered, with the file's layout flag.
    const auto both = find_fallback_fonts(noto->string(), cjk->string());
    ASSERT_GE(both.size(), 5u);
    for (size_t i = 1; i < both.size(); ++i) {
        EXPECT_FALSE(both[i].preferred);
        EXPECT_EQ(both[i].face_index, i - 1);
        EXPECT_EQ(face_index(both[i].font), i - 1) << "the chosen face of the collection was loaded";
        EXPECT_TRUE(both[i].has_layout_tables);
        EXPECT_EQ(both[i].data, both[1].data) << "one shared buffer per file";
    }
    // No custom, override, directory or system font: an empty chain.
    EXPECT_TRUE(find_fallback_fonts(std::nullopt, std::nullopt).empty());
}

TEST(FallbackChain, ConfigurationKeepsParsedFacesPerFileIdentityAndGeneration) {
    const auto noto = testing::system_test_font("NotoSans-Regular.ttf");
    const auto naskh = testing::system_test_font("NotoNaskhArabic-Regular.ttf");
    if (!noto || !naskh) GTEST_SKIP() << "fonts-noto-core is not installed";
    testing::TempDir dir;
    const std::string custom = (dir / "custom.ttf").string();
    std::filesystem::copy_file(*noto, custom);
    ShapingFontConfig config;
    config.set_custom_font(custom);
    config.set_override_font(naskh->string(), 0);
    auto data_of = [](const std::vector<FallbackFont>& chain) {
        std::vector<const void*> out;
        for (const FallbackFont& f : chain) out.push_back(f.data.get());
        return out;
    };
    const auto first = config.font_chain();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_TRUE(first[0].preferred);
    EXPECT_EQ(data_of(config.font_chain()), data_of(first)) << "parsed once, not per measurement";

    // Another file at the custom path: read again; the unchanged override stays as it was.
    std::filesystem::remove(custom);
    std::filesystem::copy_file(*naskh, custom);
    const auto replaced = config.font_chain();
    ASSERT_EQ(replaced.size(), 2u);
    EXPECT_NE(replaced[0].data.get(), first[0].data.get());
    EXPECT_EQ(replaced[0].data->size(), std::filesystem::file_size(*naskh));
    EXPECT_EQ(replaced[1].data.get(), first[1].data.get());

    // A new generation of the configuration parses its files again, over the same bytes: an unchanged
    // file is not read again while its bytes are held.
    config.add_font_dir((dir / "fonts").string());
    const auto again = config.font_chain();
    EXPECT_EQ(data_of(again), data_of(replaced));
    EXPECT_NE(&again[0].font, &replaced[0].font);
    std::filesystem::remove(custom);
    EXPECT_EQ(config.font_chain().size(), 1u) << "a custom file that is gone gives no face";
}

TEST(ShapedLine, CachedPerArgumentsAndGeneration) {
    const auto noto = testing::system_test_font("NotoSans-Regular.ttf");
    if (!noto) GTEST_SKIP() << "fonts-noto-core is not installed";
    ShapingFontConfig config;
    config.set_custom_font(noto->string());
    EXPECT_TRUE(config.custom_font_has_layout());
    const auto a = render_shaped_line(config, "Hello", false, nullptr, 20, 1);
    ASSERT_TRUE(a);
    const auto again = render_shaped_line(config, "Hello", false, nullptr, 20, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(a->coverage, again->coverage) << "the same shared image";
    const auto bigger = render_shaped_line(config, "Hello", false, nullptr, 21, 1);
    ASSERT_TRUE(bigger);
    EXPECT_NE(a->coverage, bigger->coverage);
    EXPECT_GT(bigger->advance, a->advance);
    // Spaces only: a width, but no image and nothing cached.
    const size_t cached = config.cache_size();
    EXPECT_GT(measure_text_width(config, "   ", false, nullptr, 20, 1), 0.0f);
    EXPECT_FALSE(render_shaped_line(config, "   ", false, nullptr, 20, 1));
    EXPECT_EQ(config.cache_size(), cached);

    // The scale is clamped to [1, 4] for measuring and drawing.
    EXPECT_FLOAT_EQ(measure_text_width(config, "Hello", false, nullptr, 20, 0.5f),
                    measure_text_width(config, "Hello", false, nullptr, 20, 1));
    EXPECT_FLOAT_EQ(measure_text_width(config, "Hello", false, nullptr, 20, 10),
                    measure_text_width(config, "Hello", false, nullptr, 20, 4));
    EXPECT_NEAR(measure_text_width(config, "Hello", false, nullptr, 20, 1), a->advance, 0.001);
    // The line's placement: ink starts near the pen and reaches above the baseline.
    EXPECT_GE(a->left, 0);
    EXPECT_LT(a->left, 4);
    EXPECT_LT(a->top, -10);

    // A change of the selection shapes again.
    config.set_override_font(noto->string(), 0);
    const auto after = render_shaped_line(config, "Hello", false, nullptr, 20, 1);
    ASSERT_TRUE(after);
    EXPECT_NE(after->coverage, a->coverage);
    EXPECT_EQ(*after->coverage, *a->coverage) << "the same picture";
}

testing::RgbaPicture coverage_picture(const ShapedLine& line) {
    testing::RgbaPicture p{line.width, line.height, {}};
    for (uint8_t v : *line.coverage) p.rgba.insert(p.rgba.end(), {v, v, v, 255});
    return p;
}

TEST(ShapedLine, ArabicAndLatinParagraphWithNotoFonts) {
    const auto naskh = testing::system_test_font("NotoNaskhArabic-Regular.ttf");
    const auto sans = testing::system_test_font("NotoSans-Regular.ttf");
    if (!naskh || !sans) GTEST_SKIP() << "fonts-noto-core is not installed";
    ShapingFontConfig config;
    config.set_custom_font(sans->string());
    config.set_override_font(naskh->string(), 0);
    const std::string paragraph = "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 "
                                  "Hello world \u0647\u0630\u0627 \u0646\u0635 \u062a\u062c\u0631\u064a\u0628\u064a";
    const bool rtl = detect_rtl(paragraph);
    EXPECT_TRUE(rtl);
    const MeasureLine measure = [&](std::string_view line) {
        return measure_text_width(config, line, rtl, nullptr, 20, 1);
    };
    const std::vector<std::string> lines = wrap_lines(paragraph, 20, 150, measure);
    EXPECT_EQ(lines, (std::vector<std::string>{"\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 Hello",
                                               "world \u0647\u0630\u0627 \u0646\u0635",
                                               "\u062a\u062c\u0631\u064a\u0628\u064a"}));
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto line = render_shaped_line(config, lines[i], rtl, nullptr, 20, 1);
        ASSERT_TRUE(line) << i;
        EXPECT_LE(measure(lines[i]), 150.0f);
        EXPECT_TRUE(testing::matches_golden("shaped_line_arabic_latin_" + std::to_string(i), coverage_picture(*line), 1));
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
