// Faults of a running session, through the descriptor with the plug-in linked in: an unrecoverable
// error of an engine thread becomes the session's permanent fault at the next step, and every later
// step, save and status reports it.
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "plugin/lib.h"
#include "plugin/logging.h"

#include "engine/subsystem/resources/text_manager/host_fonts.h"
#include "engine/vm_runner.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using lumo::tools::GameFolder;
using lumo::tools::ScriptBuilder;

const PluginDescriptor& d() { return *ndlumo::android_plugin::descriptor(); }

constexpr const char* kKonatu = "/usr/share/fonts/truetype/konatu/Konatu.ttf";

ScriptBuilder idle_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Fault Test").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

class PluginFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kKonatu)) GTEST_SKIP() << "missing " << kKonatu;
        ScriptBuilder script = idle_script();
        ASSERT_TRUE(game_.write("game.hcb", script.build()).ok());
        fs::create_directories(fonts_);
        fs::create_symlink(kKonatu, fs::path(fonts_) / "Konatu.ttf");
        CreateParams params{};
        params.game_folder = game_path_.c_str();
        params.save_folder = save_.c_str();
        params.fonts_folder = fonts_.c_str();
        params.options_json = R"({"encoding":3,"backing_scale":1})";
        inst_ = d().create(&params, nullptr);
        ASSERT_NE(inst_, nullptr) << d().last_error(nullptr);
        if (d().start(inst_) != 0) {
            const std::string error = d().last_error(inst_);
            if (error.find("GPU") != std::string::npos) GTEST_SKIP() << error;
            FAIL() << error;
        }
    }
    void TearDown() override {
        if (inst_ != nullptr) d().destroy(inst_);
        lumo::subsystem::resources::text_manager::clear_host_font_config();
    }

    GameFolder game_ = GameFolder::temporary("lumo-fault-game").release_value();
    GameFolder side_ = GameFolder::temporary("lumo-fault-host").release_value();
    std::string game_path_ = game_.root();
    std::string save_ = (side_.path() / "save").string();
    std::string fonts_ = (side_.path() / "fonts").string();
    NdInstance* inst_ = nullptr;
};

TEST_F(PluginFault, AnEngineThreadFaultIsPermanent) {
    EXPECT_EQ(d().step(inst_, 0.016), 1);
    lumo::app::process::record_fault("VM worker failed: boom");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d().step(inst_, 0.016), -1);
        EXPECT_STREQ(d().last_error(inst_), "VM worker failed: boom");
    }
    EXPECT_EQ(d().save_global_data(inst_), -1);
    EXPECT_STREQ(d().last_error(inst_), "VM worker failed: boom");
    SurfaceInfo info{};
    d().surface_info(inst_, &info);
    EXPECT_EQ(info.running, 0u);
    // A second start does not clear the fault.
    EXPECT_EQ(d().start(inst_), 0);
    EXPECT_EQ(d().step(inst_, 0.016), -1);
    const auto lines = ndlumo::resolve_instance(inst_)->session->session_log->lines();
    bool logged = false;
    for (const std::string& line : lines) {
        if (line.find("lumo runtime panic: current_thread=") != std::string::npos &&
            line.find("recent_ops=[") != std::string::npos && line.find("detail=VM worker failed: boom") != std::string::npos) {
            logged = true;
        }
    }
    EXPECT_TRUE(logged) << "the fault log line";
}

TEST_F(PluginFault, APanicCaughtInAnotherSlotFaultsTheNextStep) {
    EXPECT_EQ(d().step(inst_, 0.016), 1);
    ndlumo::logging::report_panic("boom in a slot");
    EXPECT_EQ(d().step(inst_, 0.016), -1);
    const std::string error = d().last_error(inst_);
    EXPECT_NE(error.find("boom in a slot"), std::string::npos) << error;
    EXPECT_EQ(d().step(inst_, 0.016), -1);
    EXPECT_EQ(std::string(d().last_error(inst_)), error);
}

}  // namespace
