// Faults of a running session, through the descriptor with the plug-in linked in: an unrecoverable
// error of an engine thread becomes the session's permanent fault at the next step, and every later
// step, save and status reports it.
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "plugin/lib.h"
#include "plugin/logging.h"
#include "plugin/start_seam.h"

#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "engine/app/process.h"
#include "engine/script/memory_budget.h"
#include "engine/vm_runner.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/hostile_games.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The fault this program's start seam raises; none unless a test sets one.
std::atomic<void (*)()> g_start_fault{nullptr};

}  // namespace

namespace ndlumo::android_plugin {

// Linked in place of the library's empty seam (plugin/start_seam.h): start runs the fault a test set.
void before_engine_start() {
    if (auto fault = g_start_fault.load()) fault();
}

}  // namespace ndlumo::android_plugin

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
    // The game's script.
    virtual ScriptBuilder script() const { return idle_script(); }

    void SetUp() override {
        if (!fs::exists(kKonatu)) GTEST_SKIP() << "missing " << kKonatu;
        ScriptBuilder script = this->script();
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
            if (error.find("GPU") != std::string::npos) LUMO_NO_GPU(error);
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
    EXPECT_EQ(d().save_global_data(inst_), 0) << "nothing to save now: the stop writes it";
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

// How a test ends the session: the stop of a request_stop at the next step, or destroy.
enum class StopBy { RequestStop, Destroy };

// Stops the session and returns how many global saves its storage wrote over the whole session.
uint64_t stop_session(NdInstance*& inst, StopBy how) {
    const auto counters = ndlumo::resolve_instance(inst)->session->storage_counters;
    if (how == StopBy::RequestStop) {
        d().request_stop(inst);
        EXPECT_EQ(d().step(inst, 0.016), 0);
        EXPECT_EQ(d().step(inst, 0.016), 0);
    }
    d().destroy(inst);
    inst = nullptr;
    return counters->global_saves.load();
}

// Faults the running session: the global-save slot answers 0 and writes nothing; the stop writes the
// global data once (the drop of the engine).
void expect_faulted_stop_writes_the_global_data_once(NdInstance*& inst, const std::string& save_folder, StopBy how) {
    EXPECT_EQ(d().step(inst, 0.016), 1);
    lumo::app::process::record_fault("VM worker failed: boom");
    EXPECT_EQ(d().step(inst, 0.016), -1);
    const auto counters = ndlumo::resolve_instance(inst)->session->storage_counters;
    EXPECT_EQ(d().save_global_data(inst), 0);
    EXPECT_EQ(counters->global_saves.load(), 0u) << "the slot saves nothing for a faulted session";
    EXPECT_EQ(stop_session(inst, how), 1u);
    EXPECT_TRUE(fs::exists(fs::path(save_folder) / "save" / "lumo_global.bin"));
}

TEST_F(PluginFault, AFaultedSessionStoppedAfterRequestStopWritesItsGlobalDataOnce) {
    expect_faulted_stop_writes_the_global_data_once(inst_, save_, StopBy::RequestStop);
}

TEST_F(PluginFault, AFaultedSessionDestroyedWritesItsGlobalDataOnce) {
    expect_faulted_stop_writes_the_global_data_once(inst_, save_, StopBy::Destroy);
}

TEST_F(PluginFault, AHealthySessionStillSavesTheGlobalDataWhenItStops) {
    EXPECT_EQ(d().step(inst_, 0.016), 1);
    EXPECT_EQ(stop_session(inst_, StopBy::RequestStop), 2u) << "the engine stop, then the drop";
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

// ---- scripts that run away or hoard memory: the session's fate, through the descriptor

std::vector<std::string> session_lines(NdInstance* inst) {
    return ndlumo::resolve_instance(inst)->session->session_log->lines();
}
size_t lines_containing(const std::vector<std::string>& lines, std::string_view text) {
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

// g0[i] = g0 without end: each store copies the whole table into itself.
class PluginHoardingScript : public PluginFault {
protected:
    void SetUp() override {
        lumo::script::set_script_memory_budget(kBudget);
        PluginFault::SetUp();
    }
    void TearDown() override {
        PluginFault::TearDown();
        lumo::script::set_script_memory_budget(0);
    }
    ScriptBuilder script() const override { return lumo::tools::hostile::table_copy_loop_script(); }
    static constexpr uint64_t kBudget = uint64_t{16} << 20;
};

TEST_F(PluginHoardingScript, TheMemoryBudgetFaultsTheSessionAndTheHostGoesOn) {
    // The time bound may pause the loop on its way (the steps before return 1).
    int32_t result = 1;
    for (int i = 0; i < 100 && result == 1; ++i) result = d().step(inst_, 0.016);
    EXPECT_EQ(result, -1);
    const std::string error = d().last_error(inst_);
    EXPECT_EQ(error.rfind("script memory budget of 16 MiB exceeded: the script holds ", 0), 0u) << error;
    EXPECT_LE(lumo::script::script_memory_in_use(), kBudget);
    EXPECT_EQ(d().step(inst_, 0.016), -1);
    EXPECT_EQ(d().last_error(inst_), error);
}

// Text printed and cleared for ever, without a yield: the thread makes syscalls, so it is never stopped;
// every step pauses it at the time bound and it goes on in the next.
class PluginTextLoop : public PluginFault {
protected:
    ScriptBuilder script() const override { return lumo::tools::hostile::text_loop_script(); }
};

TEST_F(PluginTextLoop, TheTimeBoundPausesTheThreadAndTheSessionGoesOn) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d().step(inst_, 0.016), 1);
    EXPECT_EQ(lines_containing(session_lines(inst_), "script thread 0 paused at 0x"), 1u);
    EXPECT_EQ(lines_containing(session_lines(inst_), "stopped at"), 0u);
    EXPECT_STREQ(d().last_error(inst_), "");
}

TEST_F(PluginTextLoop, RequestStopEndsTheSession) {
    int32_t result = -2;
    std::thread host([&] {
        while ((result = d().step(inst_, 0.016)) == 1) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    d().request_stop(inst_);
    host.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(lines_containing(session_lines(inst_), "stopped at"), 0u);
}

// A thread that runs 16,777,216 calls and jumps without a syscall or a yield is stopped, and the host
// hears of it: the stopped main thread faults the session; another thread is the last error and is in
// the session report while the game goes on.
class PluginJumpLoop : public PluginFault {
protected:
    ScriptBuilder script() const override {
        ScriptBuilder b(lumo::utils::Nls::UTF8);
        b.title("Jump Loop").globals(4, 4).entry("main").resolution(0);
        b.label("main").syscall("ThreadStart", {1, ScriptBuilder::Arg::addr(background_ ? "spin" : "idle")});
        b.jmp(background_ ? "idle" : "spin");
        b.label("idle").syscall("ThreadNext").jmp("idle");
        b.label("spin").jmp("spin");
        return b;
    }
    // Steps until the stop is logged; the last step's result.
    int32_t step_until_stopped() {
        int32_t result = 1;
        for (int i = 0; i < 200 && result == 1; ++i) {
            result = d().step(inst_, 0.016);
            if (lines_containing(session_lines(inst_), "stopped at") != 0) break;
        }
        return result;
    }
    std::string expected_error(uint32_t thread) const {
        return fmt::format("script thread {} stopped at {:#x}: the script ran 16777216 calls and jumps without a "
                           "syscall or a yield",
                           thread, *script().address_of("spin"));
    }
    bool background_ = false;
};

TEST_F(PluginJumpLoop, AStoppedMainThreadFaultsTheSession) {
    EXPECT_EQ(step_until_stopped(), -1);
    EXPECT_EQ(d().last_error(inst_), expected_error(0));
    EXPECT_EQ(d().step(inst_, 0.016), -1);
}

class PluginBackgroundJumpLoop : public PluginJumpLoop {
protected:
    void SetUp() override {
        background_ = true;
        PluginJumpLoop::SetUp();
    }
};

TEST_F(PluginBackgroundJumpLoop, AStoppedThreadIsTheLastErrorAndTheGameGoesOn) {
    EXPECT_EQ(step_until_stopped(), 1);
    EXPECT_EQ(d().last_error(inst_), expected_error(1));
    std::vector<char> report(1 << 20);
    ASSERT_GT(d().session_report(inst_, report.data(), report.size()), 0);
    const auto json = nlohmann::json::parse(report.data());
    EXPECT_EQ(json["faultContext"]["lastErrorCode"], "script_thread_stopped");
    EXPECT_EQ(json["faultContext"]["lastErrorMessage"], expected_error(1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d().step(inst_, 0.016), 1);
}

// An exception escaping start (out of memory, or any other) fails the start with the reason in the
// last error, and the instance can still be destroyed.
TEST(PluginStart, AnExceptionInStartBecomesTheLastError) {
    GameFolder game = GameFolder::temporary("lumo-fault-game").release_value();
    GameFolder side = GameFolder::temporary("lumo-fault-host").release_value();
    ASSERT_TRUE(game.write("game.hcb", idle_script().build()).ok());
    const std::string game_path = game.root();
    const std::string save = (side.path() / "save").string();
    CreateParams params{};
    params.game_folder = game_path.c_str();
    params.save_folder = save.c_str();
    NdInstance* inst = d().create(&params, nullptr);
    ASSERT_NE(inst, nullptr) << d().last_error(nullptr);
    struct Case {
        void (*fault)();
        const char* message;
    };
    const Case cases[] = {
        {[] { throw std::bad_alloc(); }, "the game could not start: out of memory"},
        {[] { throw std::runtime_error("disk on fire"); }, "the game could not start: disk on fire"},
        {[] { throw 7; }, "the game could not start: an unexpected error"},
    };
    for (const auto& c : cases) {
        g_start_fault = c.fault;
        EXPECT_EQ(d().start(inst), -1) << c.message;
        EXPECT_STREQ(d().last_error(inst), c.message);
    }
    g_start_fault = nullptr;
    lumo::app::process::reset_fault();
    d().destroy(inst);
}

}  // namespace
