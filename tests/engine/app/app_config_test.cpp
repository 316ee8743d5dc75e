// The start-up configuration and its printed form, the builder chain, and the pure helpers of the
// frame sequence and the headless build (sizes, letterbox, frame-dump list, syscall-table scan).
#include "engine/app.h"
#include "engine/app/headless_build.h"

#include "engine/host_api/fs.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "tools/lib/game_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::app {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

// Compares the whole text, so a changed default, field name or field order fails here. Set
// optional parts print as Some(...), unset ones as None, and quotes in the name are escaped.
TEST(AppConfig, PrintsTheGameConfiguration) {
    EXPECT_EQ(debug_string(AppConfig::make("Some \"Game\"", 800, 600)),
              "AppConfig { app_name: \"Some \\\"Game\\\"\", logger_config: Some(LoggerConfig { app_level_filter: Info, "
              "level_filter: Debug }), window_config: Some(WindowConfig { fullscreen: false, dimensions: Some((800, 600)), "
              "min_dimensions: Some((384, 336)), max_dimensions: None, visibility: true, icon: None, always_on_top: false, "
              "decorations: true, maximized: false, resizable: false, transparent: false }) }");
}

TEST(AppConfig, DefaultHasNoLoggerOrWindowPart) {
    AppConfig c;
    EXPECT_EQ(debug_string(c), "AppConfig { app_name: \"ORVO Game Engine\", logger_config: None, window_config: None }");
    // A logger part also prints on its own, without the surrounding configuration.
    c.logger_config = LoggerConfig{LevelFilter::Off, LevelFilter::Trace};
    EXPECT_EQ(debug_string(*c.logger_config), "LoggerConfig { app_level_filter: Off, level_filter: Trace }");
}

TEST(AppConfig, NamesWithControlCharactersAreEscaped) {
    AppConfig c;
    // The length counts bytes: eight single-byte characters, then one three-byte UTF-8 character,
    // which must print unchanged.
    c.app_name = std::string("a\\b\nc\td\x01\xe6\x97\xa5", 11);
    // Only the start of the text is compared; the predicate form prints both strings when it
    // fails.
    EXPECT_PRED2([](const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }, debug_string(c), "AppConfig { app_name: \"a\\\\b\\nc\\td\\u{1}\xe6\x97\xa5\", ");
}

// The capture has to exist before the builder is made, because the configuration is logged during
// that call. The "\\n" in the expected message is a backslash and an "n", not a line break.
TEST(AppBuilder, BuilderLogsTheConfigurationAndStartsEmpty) {
    ScopedLogCapture cap;
    AppBuilder b = App::builder(AppConfig::make("T", 800, 600));
    EXPECT_TRUE(cap->contains(LogLevel::Info, "lumo::app",
                              "Starting the app, with the following configuration \\n " +
                                  debug_string(AppConfig::make("T", 800, 600))));
    EXPECT_EQ(b.config.app_name, "T");
    EXPECT_TRUE(b.title.empty());
    EXPECT_EQ(b.canvas_size, (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_FALSE(b.scene);
    EXPECT_TRUE(b.frame_callbacks.empty());
    EXPECT_TRUE(b.parser.syscalls().empty());
    ASSERT_TRUE(b.world);
}

// The order of the builder calls matters: setting the encoding installs a new storage, so a host
// storage must be set after it to stay. Each step consumes the builder, hence the moves.
TEST(AppBuilder, TextEncodingReplacesTheHostStorageSetBeforeIt) {
    auto game = tools::GameFolder::temporary("lumo-app-builder");
    ASSERT_TRUE(game.ok());
    auto host = std::make_shared<host_api::NativeHostFs>(game->root());
    AppBuilder b = App::builder(AppConfig{});
    b = std::move(b).with_file_system(host);
    EXPECT_EQ(b.world->save_manager.storage, host);

    // Set before the encoding step, which takes the storage's root from it.
    b.game_folder = game->root();
    auto encoded = std::move(b).with_text_encoding(utils::Nls::ShiftJIS);
    ASSERT_TRUE(encoded.ok()) << encoded.error().to_string();
    ASSERT_TRUE(encoded->world->save_manager.storage);
    EXPECT_NE(encoded->world->save_manager.storage, host);  // the native storage at the game root

    AppBuilder again = std::move(*encoded).with_file_system(host);
    EXPECT_EQ(again.world->save_manager.storage, host);
}

// Scales that are not finite become 1, and finite ones are held between 1 and 4, so 0.5 gives 1
// and 6 gives 4.
TEST(HeadlessBuild, BackingScaleAndOutputSize) {
    struct Case {
        double in, scale;
    } cases[] = {{std::nan(""), 1.0}, {std::numeric_limits<double>::infinity(), 1.0}, {0.5, 1.0}, {6.0, 4.0}, {1.5, 1.5}};
    for (const Case& c : cases) EXPECT_EQ(nodwell_host::clamp_backing_scale(c.in), c.scale) << c.in;
    EXPECT_EQ(nodwell_host::output_side(1280, 1.5), 1920u);
    EXPECT_EQ(nodwell_host::output_side(720, 1.5), 1080u);
    EXPECT_EQ(nodwell_host::output_side(3, 1.5), 5u);  // 4.5 rounds away from zero
    EXPECT_EQ(nodwell_host::output_side(1, 1.0), 1u);
    // Four times the largest 32-bit side does not fit, so the result stays at the maximum instead
    // of wrapping.
    EXPECT_EQ(nodwell_host::output_side(4294967295u, 4.0), 4294967295u);
}

// "ConfigEtcX" is there to catch a prefix match: "ConfigEtc" must not be found until it has an
// entry of its own.
TEST(HeadlessBuild, SyscallTableNamesMatchExactly) {
    std::vector<script::SyscallEntry> table = {{"ConfigEtcX", 0}, {"TextHistory", 1}};
    EXPECT_FALSE(nodwell_host::syscall_table_has(table, "ConfigEtc"));
    EXPECT_TRUE(nodwell_host::syscall_table_has(table, "TextHistory"));
    table.push_back({"ConfigEtc", 0});
    EXPECT_TRUE(nodwell_host::syscall_table_has(table, "ConfigEtc"));
    EXPECT_FALSE(nodwell_host::syscall_table_has({}, "ConfigEtc"));
}

// Here the scale is a float and the limits differ: a side is at least 1 and at least the canvas
// side, a NaN scale leaves the canvas size, and 4000000000 × 4 stops at the 32-bit maximum.
TEST(FrameSequence, RenderTargetPixelSize) {
    EXPECT_EQ(scaled_pixel_side(1280, 1.5f), 1920u);
    EXPECT_EQ(scaled_pixel_side(720, 1.5f), 1080u);
    EXPECT_EQ(scaled_pixel_side(1280, 1.0f), 1280u);
    EXPECT_EQ(scaled_pixel_side(0, 1.0f), 1u);
    EXPECT_EQ(scaled_pixel_side(100, 0.5f), 100u);  // never below the canvas
    EXPECT_EQ(scaled_pixel_side(100, std::nanf("")), 100u);
    EXPECT_EQ(scaled_pixel_side(4000000000u, 4.0f), 4294967295u);
}

// The smaller of the two side ratios is the scale: 1920 / 1280 = 1.5 against 1200 / 720 ≈ 1.67.
// The height becomes 1080, and half of the remaining 120 pixels is the offset of 60, so the bottom
// edge lands at 1140.
TEST(FrameSequence, LetterboxFitsAndCentres) {
    // 1280 × 720 on 1920 × 1200: drawn 1920 × 1080 with 60-pixel bars above and below.
    auto m = letterbox_matrix({1280, 720}, {1920, 1200});
    // Applies the matrix in column-major order to a point with z = 0, so elements 12 and 13 are
    // the translation.
    auto at = [&](float x, float y) {
        return std::pair<float, float>{m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]};
    };
    EXPECT_EQ(at(0, 0), (std::pair<float, float>{0, 60}));
    EXPECT_EQ(at(1280, 720), (std::pair<float, float>{1920, 1140}));
    // Pillarbox the other way round.
    auto p = letterbox_matrix({100, 100}, {300, 100});
    // The ratios are 3 and 1, so the scale is 1 and (300 - 100) / 2 = 100 pixels stay free on the
    // left.
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[12], 100.0f);
}

// Blanks, a plus sign and leading zeros are accepted. Entries that are negative, empty, a bare
// sign, not a number or above 64 bits are skipped without ending the scan, since the final 007
// still matches.
TEST(FrameSequence, DumpFrameList) {
    const std::string list = " 3,+10,-4,x,,+, -,18446744073709551616, 007";
    for (uint64_t f : {uint64_t{3}, uint64_t{10}, uint64_t{7}}) EXPECT_TRUE(dump_frames_contains(list, f)) << f;
    // A dropped minus sign would match 4; an overflowing entry would match 0 if it wrapped, or the
    // maximum if it saturated.
    for (uint64_t f : {uint64_t{0}, uint64_t{4}, uint64_t{1}, uint64_t{18446744073709551615ull}}) EXPECT_FALSE(dump_frames_contains(list, f)) << f;
    EXPECT_FALSE(dump_frames_contains("", 0));
    EXPECT_TRUE(dump_frames_contains("18446744073709551615", 18446744073709551615ull));
    // An empty folder means the current one, numbers are padded to five digits but not cut, and a
    // trailing slash is not doubled.
    EXPECT_EQ(frame_dump_path("", 3), "./frame_00003.png");
    EXPECT_EQ(frame_dump_path("/tmp/d", 123456), "/tmp/d/frame_123456.png");
    EXPECT_EQ(frame_dump_path("/tmp/d/", 12), "/tmp/d/frame_00012.png");
}

// Part milliseconds round up: 16200 gives 17, while 16000 stays 16. The largest input guards
// against adding 999 before dividing, which would wrap to a tiny value.
TEST(FrameSequence, ElapsedMilliseconds) {
    EXPECT_EQ(elapsed_ms_from_micros(0), 0u);
    EXPECT_EQ(elapsed_ms_from_micros(1), 1u);
    EXPECT_EQ(elapsed_ms_from_micros(16000), 16u);
    EXPECT_EQ(elapsed_ms_from_micros(16200), 17u);
    EXPECT_EQ(elapsed_ms_from_micros(std::numeric_limits<uint64_t>::max()), 18446744073709552u);
}

}  // namespace
}  // namespace lumo::app
