// The session report: the snapshot with the session's fourteen keys, before start ("booting") and with
// a running engine ("running"), its bounded strings, and the -(length + 1) buffer protocol.
#include "plugin/session_report.h"

#include "engine/script/global.h"
#include "engine/subsystem/world.h"
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "plugin/lib.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ndlumo::session_report {
namespace {

using json = nlohmann::json;
using machine_state::EngineFacts;
using machine_state::EngineStateInputs;

// Asks for the size first, then fetches the text. Without a buffer the call answers -(length + 1),
// so -hint is the byte count with the NUL: a 300-byte report gives -301, a 301-byte buffer and
// then 300 from the second call.
std::string report_text(const EngineStateInputs& session) {
    const int32_t hint = session_report_json(&session, nullptr, 0);
    EXPECT_LT(hint, 0);
    std::vector<char> buffer(static_cast<size_t>(-hint));
    const int32_t len = session_report_json(&session, buffer.data(), buffer.size());
    EXPECT_EQ(len, -hint - 1);
    return std::string(buffer.data());
}

// The whole text is compared, so the key order, the compact form and each default value are pinned
// at once.
TEST(SessionReport, WithoutASessionOnlyTheFourteenKeys) {
    const int32_t hint = session_report_json(nullptr, nullptr, 0);
    // A hint of -1 would mean a text of length zero, so only values below it promise a report.
    ASSERT_LT(hint, -1);
    std::vector<char> buffer(static_cast<size_t>(-hint));
    ASSERT_EQ(session_report_json(nullptr, buffer.data(), buffer.size()), -hint - 1);
    EXPECT_EQ(std::string(buffer.data()),
              R"({"encoding":"","errors":0,"global_saves":0,"halted":false,"main_thread_exited":false,)"
              R"("recent_log":"","saves":0,"scene_title":"","script":"","steps":0,"title":"","virtual_height":0,)"
              R"("virtual_width":0,"warnings":0})");
}

TEST(SessionReport, BeforeStart) {
    // The script globals are shared by the whole process; setting them to zero entries keeps this
    // test independent of those that ran before it.
    lumo::script::lock_globals()->init(0, 0);
    logging::SessionLog log;
    // Lines and counters are separate in the log: pushing a line raises no count, so each line is
    // paired with its own add call, giving one warning and one error below.
    log.push_line("first warning");
    log.add_warning();
    log.push_line("an error in /games/demo/x.bin");
    log.add_error();
    EngineStateInputs session;
    session.session_log = &log;
    // The game root matters for the log check: the path /games/demo/x.bin must come back with this
    // prefix replaced by <game>.
    session.roots = {"/games/demo", "/saves/demo", std::nullopt};
    session.saves = 2;
    session.global_saves = 1;
    const std::string text = report_text(session);
    // Objects of this json type keep their keys sorted, so writing the parsed report again gives
    // the same bytes only if the original was sorted and compact too.
    const json report = json::parse(text);
    // Compact, keys in byte order at every level.
    EXPECT_EQ(machine_state::to_json_text(report), text);
    // The session holds no engine facts yet, which is what makes the phase "booting" and leaves
    // the title, steps and canvas size at their empty values.
    EXPECT_EQ(report["execution"]["phase"], "booting");
    EXPECT_EQ(report["capture"]["status"], "offline");
    EXPECT_EQ(report["title"], "");
    EXPECT_EQ(report["scene_title"], "");
    EXPECT_EQ(report["script"], "");
    EXPECT_EQ(report["encoding"], "");
    EXPECT_EQ(report["steps"], 0);
    EXPECT_EQ(report["virtual_width"], 0);
    EXPECT_EQ(report["virtual_height"], 0);
    EXPECT_EQ(report["halted"], false);
    EXPECT_EQ(report["main_thread_exited"], false);
    EXPECT_EQ(report["warnings"], 1);
    EXPECT_EQ(report["errors"], 1);
    EXPECT_EQ(report["saves"], 2);
    EXPECT_EQ(report["global_saves"], 1);
    EXPECT_EQ(report["recent_log"], "first warning\nan error in <game>/x.bin");
    // Every snapshot key is still there.
    for (const char* key : {"abiVersion", "capture", "data", "engineId", "engineSpecific", "engineVariant",
                            "engineVersion", "execution", "faultContext", "io", "media", "schema"}) {
        EXPECT_TRUE(report.contains(key)) << key;
    }
}

TEST(SessionReport, RunningEngine) {
    lumo::script::lock_globals()->init(0, 0);
    auto world = lumo::subsystem::make_shared_world(std::make_unique<lumo::subsystem::World>());
    // Each write guard is a temporary that ends with its statement, so the later read of the World
    // does not meet a lock still held here.
    world->write()->thread_summaries.threads.resize(1);
    world->write()->thread_summaries.threads[0].state = 0x01;
    EngineStateInputs session;
    session.script = "start.hcb";
    session.detected_encoding = lumo::utils::Nls::Cp1251;
    // The members are filled by position: title, scene title, canvas 800 x 600, then 12, which is
    // the value the report gives as its steps. Reordering the struct would silently shift these
    // values.
    session.engine = EngineFacts{"Игра", "Сцена 1", 800, 600, 12, 11, false, true, true, lumo::gpu::Backend::Gl};
    session.world = lumo::app::nodwell_host::world_facts(*world->read());
    const json report = json::parse(report_text(session));
    EXPECT_EQ(report["execution"]["phase"], "running");
    EXPECT_EQ(report["execution"]["stepCount"], 12);
    EXPECT_EQ(report["title"], "Игра");
    EXPECT_EQ(report["scene_title"], "Сцена 1");
    EXPECT_EQ(report["script"], "start.hcb");
    EXPECT_EQ(report["encoding"], "cp1251");
    EXPECT_EQ(report["steps"], 12);
    EXPECT_EQ(report["virtual_width"], 800);
    EXPECT_EQ(report["virtual_height"], 600);
    // The host status flags, not the World's.
    EXPECT_EQ(report["halted"], true);
    EXPECT_EQ(report["main_thread_exited"], true);
    // No log was attached to this session, so the text is empty and the counts are zero.
    EXPECT_EQ(report["recent_log"], "");
    EXPECT_EQ(report["warnings"], 0);
}

TEST(SessionReport, StringsAreBounded) {
    std::string title;
    for (int i = 0; i < 200; ++i) title += "\xE3\x81\x82";  // 600 bytes of 3-byte characters
    // The cut falls between characters: 170 of them take 510 bytes, and one more would end at 513,
    // past the 511 bytes that the single-byte text below reaches.
    EXPECT_EQ(bounded_text(title, kMaxNameBytes).size(), 510u);
    // The explicit length keeps the NUL inside the string; built from the literal alone it would
    // already end at "ab" and the check would prove nothing.
    EXPECT_EQ(bounded_text(std::string("ab\0cd", 5), kMaxNameBytes), "ab");
    EXPECT_EQ(bounded_text(std::string(600, 'x'), kMaxNameBytes).size(), 511u);

    lumo::script::lock_globals()->init(0, 0);
    EngineStateInputs session;
    // The optional must hold a value before its members are assigned through the arrow.
    session.engine = EngineFacts{};
    session.engine->title = title;
    session.engine->scene_title = std::string("scene\0hidden", 12);
    const json report = json::parse(report_text(session));
    EXPECT_EQ(report["title"].get<std::string>().size(), 510u);
    EXPECT_EQ(report["scene_title"], "scene");
}

TEST(SessionReport, BufferProtocol) {
    lumo::script::lock_globals()->init(0, 0);
    EngineStateInputs session;
    const int32_t hint = session_report_json(&session, nullptr, 0);
    ASSERT_LT(hint, -1);
    const size_t length = static_cast<size_t>(-hint - 1);
    // The '#' filler shows which bytes a call touched; the eight spare bytes make a write past the
    // NUL visible.
    std::vector<char> buffer(length + 8, '#');
    // Capacity equal to the length: too small, nothing written.
    EXPECT_EQ(session_report_json(&session, buffer.data(), length), hint);
    EXPECT_EQ(buffer[0], '#');
    // A null buffer counts as no buffer however large the stated capacity, so the size hint comes
    // back again.
    EXPECT_EQ(session_report_json(&session, nullptr, 1u << 20), hint);
    EXPECT_EQ(session_report_json(&session, buffer.data(), length + 1), static_cast<int32_t>(length));
    EXPECT_EQ(buffer[length], '\0');
    EXPECT_EQ(buffer[length + 1], '#');
}

TEST(SessionReport, RecentLogJoinsEveryRingLine) {
    lumo::script::lock_globals()->init(0, 0);
    logging::SessionLog log;
    for (int i = 0; i < 64; ++i) log.push_line(std::string(500, static_cast<char>('a' + i % 26)));
    EngineStateInputs session;
    session.session_log = &log;
    // 64 lines of 500 bytes stay below the cap: nothing is trimmed.
    const json report = json::parse(report_text(session));
    EXPECT_FALSE(report["capture"]["truncated"].get<bool>());
    EXPECT_EQ(report["faultContext"]["recentLogs"].size(), 64u);
    // The newlines stand between lines only: 64 lines of 500 bytes and 63 separators make 32063
    // bytes.
    EXPECT_EQ(report["recent_log"].get<std::string>().size(), 64u * 500 + 63);
}

}  // namespace
}  // namespace ndlumo::session_report

// ---- through the plug-in's descriptor

namespace e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
namespace machine_state = ndlumo::machine_state;
using ndlumo::android_plugin::descriptor;

const PluginDescriptor& d() { return *descriptor(); }

// Gives an empty string on failure. The slot answers -1 for a null instance, so -1 is not taken as
// a size here; parsing the empty string then throws and fails the test.
std::string slot_report(NdInstance* inst) {
    const int32_t hint = d().session_report(inst, nullptr, 0);
    if (hint >= -1) return {};
    std::vector<char> buffer(static_cast<size_t>(-hint));
    if (d().session_report(inst, buffer.data(), buffer.size()) != -hint - 1) return {};
    return std::string(buffer.data());
}

const char* const kFonts[] = {"/usr/share/fonts/truetype/konatu/Konatu.ttf",
                              "/usr/share/fonts/truetype/konatu/KonatuTohaba.ttf"};

// A game folder with one script that loops on ThreadNext, a fonts folder with the Konatu faces, and a
// save folder; the plug-in's font settings are restored afterwards.
class PluginSessionReport : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* font : kFonts) {
            // A skip in SetUp leaves the test body out, but TearDown still runs.
            if (!fs::exists(font)) GTEST_SKIP() << "missing " << font;
        }
        // This folder stays empty, so the machine's own system fonts play no part; the faces come
        // from the links made below.
        fs::create_directories(temp_ / "system_fonts");
        ndlumo::set_system_fonts_folder((temp_ / "system_fonts").string() + "/");
        lumo::subsystem::resources::text_manager::clear_host_font_config();
        fs::create_directories(temp_ / "fonts");
        for (const char* font : kFonts) fs::create_symlink(font, temp_ / "fonts" / fs::path(font).filename());
        lumo::tools::ScriptBuilder b(lumo::utils::Nls::ShiftJIS);
        b.title("Report Demo").resolution(0).globals(4, 0).entry("main");
        // ThreadNext ends the thread's slice in each round; without it the jump would loop inside
        // a single step.
        b.label("main").syscall("ThreadNext", {}).jmp("main");
        temp_.write("game/report.hcb", b.build());
        fs::create_directories(temp_ / "save");
    }
    // Runs before temp_ is destroyed, so the process-wide font settings no longer point into the
    // test's folder by then.
    void TearDown() override {
        ndlumo::set_system_fonts_folder("/system/fonts/");
        lumo::subsystem::resources::text_manager::clear_host_font_config();
    }
    lumo::testing::TempDir temp_;
};

TEST_F(PluginSessionReport, BootingBeforeStartRunningAfterSteps) {
    EXPECT_EQ(d().session_report(nullptr, nullptr, 0), -1);
    // The parameters carry bare pointers into these strings, so they are named locals that outlive
    // the create call.
    const std::string game = (temp_ / "game").string();
    const std::string save = (temp_ / "save").string();
    const std::string fonts = (temp_ / "fonts").string();
    CreateParams params{};
    params.game_folder = game.c_str();
    params.save_folder = save.c_str();
    params.fonts_folder = fonts.c_str();
    NdInstance* inst = d().create(&params, nullptr);
    ASSERT_NE(inst, nullptr);
    // Destroys the instance on every way out, a failed assertion or a skip included, and before
    // the path strings and the fixture's folder go away.
    struct Destroy {
        NdInstance* inst;
        ~Destroy() { d().destroy(inst); }
    } destroy{inst};

    const json before = json::parse(slot_report(inst));
    EXPECT_EQ(before["execution"]["phase"], "booting");
    EXPECT_EQ(before["title"], "");
    EXPECT_EQ(before["steps"], 0);
    EXPECT_EQ(before["virtual_width"], 0);

    if (d().start(inst) != 0) LUMO_NO_GPU(std::string("the engine did not start here: ") + d().last_error(inst));
    // Exactly three steps, which the report must count as 3; a negative result means the step
    // failed.
    for (int i = 0; i < 3; ++i) ASSERT_GE(d().step(inst, 0.016), 0) << d().last_error(inst);
    const std::string text = slot_report(inst);
    const json after = json::parse(text);
    EXPECT_EQ(machine_state::to_json_text(after), text);
    EXPECT_EQ(after["execution"]["phase"], "running");
    EXPECT_EQ(after["capture"]["status"], "ok");
    EXPECT_EQ(after["title"], "Report Demo");
    EXPECT_EQ(after["script"], "report.hcb");
    EXPECT_EQ(after["encoding"], "sjis");
    EXPECT_EQ(after["steps"], 3);
    // The 640 x 480 canvas is what resolution(0) in the script selects.
    EXPECT_EQ(after["virtual_width"], 640);
    EXPECT_EQ(after["virtual_height"], 480);
    EXPECT_EQ(after["halted"], false);
    EXPECT_EQ(after["execution"]["activeScript"], "<game>/report.hcb");
    EXPECT_EQ(after["media"]["logicalWidth"], 640);
    EXPECT_EQ(after["media"]["renderer"], "gl");
    EXPECT_FALSE(after["engineSpecific"]["fibers"].empty());
    // No folder of the player's leaks out.
    EXPECT_EQ(text.find(temp_.path().string()), std::string::npos);
}

}  // namespace e2e
