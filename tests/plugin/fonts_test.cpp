// The host's fonts as a player sees them, through the descriptor with the plug-in linked in: the
// system fallback faces draw what the host's Japanese faces lack, a host face that is not a font is
// reported, and custom-font changes keep no old font alive. Each test runs in a process of its own
// (the host's built-in fonts are read once per process).
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "plugin/lib.h"
#include "plugin/logging.h"

#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/subsystem/resources/text_manager/shaping/config.h"
#include "engine/subsystem/resources/text_manager/shaping/harfbuzz.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include "tests/support/message_scripts.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace text = lumo::subsystem::resources::text_manager;
using lumo::tools::GameFolder;
using lumo::tools::ScriptBuilder;

const PluginDescriptor& d() { return *ndlumo::android_plugin::descriptor(); }

constexpr const char* kKonatu = "/usr/share/fonts/truetype/konatu/Konatu.ttf";
constexpr const char* kSansCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr const char* kSerifCjk = "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc";

// Thread 0 shows `line` in a 600 x 120 message box at (20, 300), then idles.
ScriptBuilder line_script(const char* line) {
    ScriptBuilder b = lumo::testing::message_box_script("Fonts Test", 600, 20, line);
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// A game, a save folder and a host fonts folder (files given by name: a link to a font, or bytes).
struct Game {
    GameFolder game = GameFolder::temporary("lumo-fonts-game").release_value();
    GameFolder side = GameFolder::temporary("lumo-fonts-host").release_value();
    std::string game_path = game.root();
    std::string save_path = (side.path() / "save").string();
    std::string fonts_path = (side.path() / "fonts").string();
    NdInstance* inst = nullptr;
    std::string start_error;

    Game() { fs::create_directories(fonts_path); }
    ~Game() {
        if (inst != nullptr) d().destroy(inst);
        text::clear_host_font_config();
        ndlumo::set_system_fonts_folder("/system/fonts/");
    }
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    void link_font(const std::string& name, const std::string& target) const {
        fs::create_symlink(target, fs::path(fonts_path) / name);
    }
    // Creates and starts the game; false with `start_error` set when it does not start.
    bool start(ScriptBuilder& script, const std::string& options) {
        EXPECT_TRUE(game.write("game.hcb", script.build()).ok());
        CreateParams params{};
        params.game_folder = game_path.c_str();
        params.save_folder = save_path.c_str();
        params.fonts_folder = fonts_path.c_str();
        params.options_json = options.c_str();
        inst = d().create(&params, nullptr);
        if (inst == nullptr) {
            start_error = d().last_error(nullptr);
            return false;
        }
        if (d().start(inst) == 0) return true;
        start_error = d().last_error(inst);
        return false;
    }
    void steps(int n) const {
        for (int i = 0; i < n; ++i) ASSERT_EQ(d().step(inst, 0.016), 1) << d().last_error(inst);
    }
    std::vector<std::string> log_lines() const { return ndlumo::resolve_instance(inst)->session->session_log->lines(); }
};

#define START_OR_SKIP(game, script, options)                                                     \
    do {                                                                                         \
        if (!(game).start(script, options)) {                                                    \
            if ((game).start_error.find("GPU") != std::string::npos) LUMO_NO_GPU((game).start_error); \
            FAIL() << (game).start_error;                                                        \
        }                                                                                        \
    } while (0)

// The clusters of the text on screen: one rectangle per character, in canvas pixels.
struct Box {
    int x, y, w, h;
};
std::vector<Box> clusters(NdInstance* inst) {
    uint64_t sequence = 0;
    std::vector<char> out(1 << 16, '\0');
    if (ndlumo::android_plugin::copy_text_layout(inst, &sequence, out.data(), out.size()) <= 0) return {};
    const nlohmann::json doc = nlohmann::json::parse(out.data(), nullptr, false);
    std::vector<Box> boxes;
    if (doc.is_discarded() || doc["blocks"].empty()) return boxes;
    for (const auto& c : doc["blocks"][0]["clusters"]) {
        boxes.push_back({static_cast<int>(c["x"].get<double>()), static_cast<int>(c["y"].get<double>()),
                         static_cast<int>(c["w"].get<double>()), static_cast<int>(c["h"].get<double>())});
    }
    return boxes;
}

// Pixels in the box of the delivered frame (backing scale 1) that differ from its top-left pixel.
int ink(NdInstance* inst, const Box& b) {
    FrameBufferInfo frame{};
    if (d().frame_buffer_info(inst, &frame) != 1) return -1;
    auto at = [&](int x, int y) { return frame.pixels + (size_t(y) * frame.width + size_t(x)) * 4; };
    const uint8_t* background = at(0, 0);
    int n = 0;
    for (int y = std::max(b.y, 0); y < std::min<int>(b.y + b.h, frame.height); ++y)
        for (int x = std::max(b.x, 0); x < std::min<int>(b.x + b.w, frame.width); ++x)
            n += !std::equal(background, background + 3, at(x, y));
    return n;
}

// Hangul and simplified Chinese that the host's Japanese face lacks are drawn with the platform's CJK
// face, which the host's fallback list names; with the fallback switched off they are not.
TEST(PluginFonts, HangulAndSimplifiedChineseAreDrawnWithTheSystemFallbackFace) {
    if (!fs::exists(kKonatu) || !fs::exists(kSansCjk)) GTEST_SKIP() << "fonts-konatu and fonts-noto-cjk are needed";
    constexpr const char* kLine = "这们说话吗测试한국어입니다";
    struct Case {
        const char* fallback;
        bool all_drawn;
    };
    for (const Case c : {Case{"true", true}, Case{"false", false}}) {
        SCOPED_TRACE(c.fallback);
        Game g;
        const fs::path system = g.side.path() / "system_fonts";
        fs::create_directories(system);
        fs::create_symlink(kSansCjk, system / "NotoSansCJK-Regular.ttc");
        ndlumo::set_system_fonts_folder(system.string() + "/");
        g.link_font("Konatu.ttf", kKonatu);
        ScriptBuilder script = line_script(kLine);
        START_OR_SKIP(g, script, std::string(R"({"encoding":3,"backing_scale":1,"font_fallback":)") + c.fallback + "}");
        g.steps(3);
        const std::vector<Box> boxes = clusters(g.inst);
        ASSERT_EQ(boxes.size(), 13u);
        int drawn = 0;
        for (const Box& b : boxes) drawn += ink(g.inst, b) >= 40;  // a glyph, not a dot or an empty box
        if (c.all_drawn) {
            EXPECT_EQ(drawn, 13);
        } else {
            EXPECT_LT(drawn, 13);
        }
    }
}

// A host Gothic file that is not a font is reported as an unreadable one is, and the text is drawn
// with the first host face that is a font.
TEST(PluginFonts, AHostGothicFaceThatIsNotAFontIsReportedAndAnotherFaceDraws) {
    if (!fs::exists(kKonatu)) GTEST_SKIP() << "fonts-konatu is needed";
    Game g;
    // The Gothic (and Mincho) file is KonatuTohaba.ttf, PGothic and PMincho take Konatu.ttf.
    const fs::path junk = fs::path(g.fonts_path) / "KonatuTohaba.ttf";
    ASSERT_TRUE(g.side.write("fonts/KonatuTohaba.ttf", std::string(4096, 'x')).ok());
    g.link_font("Konatu.ttf", kKonatu);
    ScriptBuilder script = line_script("日本語のテキスト");
    START_OR_SKIP(g, script, R"({"encoding":3,"backing_scale":1})");
    g.steps(3);
    const std::string reported = "lumo: builtin font " + junk.string() + " could not be read";
    const auto lines = g.log_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(reported) != std::string::npos; }),
              1)
        << "the error reaches the session's log, once";
    const std::vector<Box> boxes = clusters(g.inst);
    ASSERT_EQ(boxes.size(), 8u);
    for (const Box& b : boxes) EXPECT_GE(ink(g.inst, b), 40);
}

// Switching the custom font between two large collections 50 times keeps one font's bytes and faces
// alive, a switch reads its file once, setting the same font again reads nothing, and destroy gives
// everything back.
TEST(PluginFonts, CustomFontChangesKeepNoOldFontAlive) {
    if (!fs::exists(kKonatu) || !fs::exists(kSansCjk) || !fs::exists(kSerifCjk))
        GTEST_SKIP() << "fonts-konatu and fonts-noto-cjk are needed";
    text::set_fallback_system_font_files({});
    const size_t files_before = text::shared_font_files_alive();
    Game g;
    g.link_font("Konatu.ttf", kKonatu);
    ScriptBuilder script = line_script("Good morning, Taro");
    START_OR_SKIP(g, script, R"({"encoding":3,"backing_scale":1})");
    g.steps(2);
    // The translation is shown, so every change lays the line out again with the custom font.
    ASSERT_EQ(d().set_translation_mode(g.inst, 1, 1, 1), 0);
    std::vector<char> request(4096);
    ASSERT_EQ(d().poll_translation_request(g.inst, request.data(), request.size()), 1);
    ASSERT_EQ(d().submit_translation(g.inst, R"({"serial":1,"text":"Bonjour, Taro"})"), 0);
    g.steps(2);
    const size_t files_running = text::shared_font_files_alive();

    const char* fonts[] = {kSansCjk, kSerifCjk};
    for (int i = 0; i < 50; ++i) {
        SCOPED_TRACE(i);
        const uint64_t reads = text::shared_font_file_reads();
        ASSERT_EQ(d().set_option(g.inst, "custom_font_path", fonts[i % 2]), 0) << d().last_error(g.inst);
        g.steps(2);
        EXPECT_EQ(text::shared_font_file_reads(), reads + 1) << "the new font is read once";
        EXPECT_EQ(text::shared_font_files_alive(), files_running + 1) << "only the font in use is kept";
        EXPECT_LE(text::kept_shaping_faces(), 4u);
        ASSERT_EQ(clusters(g.inst).size(), 13u) << "the translation is shown";
    }
    const uint64_t reads = text::shared_font_file_reads();
    ASSERT_EQ(d().set_option(g.inst, "custom_font_path", fonts[1]), 0);
    g.steps(2);
    EXPECT_EQ(text::shared_font_file_reads(), reads) << "the same unchanged font again reads nothing";

    d().destroy(g.inst);
    g.inst = nullptr;
    EXPECT_EQ(text::shared_font_files_alive(), files_before);
    EXPECT_EQ(text::kept_shaping_faces(), 0u);
}

}  // namespace
