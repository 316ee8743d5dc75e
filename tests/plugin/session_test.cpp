// The built plug-in (libengine_lumo.so) as the host sees it: loaded with dlopen, reached only through
// its exports and the descriptor, running scripted games on the software GPU. Tests skip when this
// machine cannot make a GPU device.
#include "plugin/descriptor.h"

#include "tools/lib/demo_audio.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"
#include "tools/lib/script_builder.h"

#include "tests/support/gpu_required.h"
#include "tests/support/message_scripts.h"
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <dlfcn.h>
#include <elf.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#ifndef LUMO_ENGINE_PLUGIN_PATH
#error "LUMO_ENGINE_PLUGIN_PATH names the built libengine_lumo.so"
#endif

namespace {

namespace fs = std::filesystem;
using lumo::tools::GameFolder;
using lumo::tools::ScriptBuilder;
using lumo::testing::message_box_script;

// The library stays loaded for the whole test program (a plug-in is never unloaded by the host).
struct Plugin {
    void* handle = nullptr;
    const PluginDescriptor* d = nullptr;
    NdCopyTextLayoutFn text_layout = nullptr;
    NdCopyRecentLineSourceFn recent_line = nullptr;
    std::string error;
};

const Plugin& plugin() {
    static Plugin p = [] {
        Plugin out;
        out.handle = dlopen(LUMO_ENGINE_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (out.handle == nullptr) {
            out.error = dlerror();
            return out;
        }
        auto entry = reinterpret_cast<NdEnginePluginFn>(dlsym(out.handle, NDLUMO_EXPORT_DESCRIPTOR));
        out.text_layout = reinterpret_cast<NdCopyTextLayoutFn>(dlsym(out.handle, NDLUMO_EXPORT_TEXT_LAYOUT));
        out.recent_line = reinterpret_cast<NdCopyRecentLineSourceFn>(dlsym(out.handle, NDLUMO_EXPORT_RECENT_LINE));
        if (entry != nullptr) out.d = entry();
        return out;
    }();
    return p;
}

#define REQUIRE_PLUGIN()                                              \
    do {                                                              \
        ASSERT_NE(plugin().d, nullptr) << plugin().error;             \
    } while (0)

const PluginDescriptor& d() { return *plugin().d; }

std::string last_error(NdInstance* inst) { return d().last_error(inst); }

// The Debian packages fonts-konatu and fonts-horai-umefont.
constexpr const char* kKonatu = "/usr/share/fonts/truetype/konatu/Konatu.ttf";

struct Events {
    std::vector<std::string> names;
    NdInstance* inst = nullptr;
    uint32_t running_inside = 99;
    // When set, the event function destroys the instance and clears this handle.
    NdInstance** destroy_target = nullptr;
};

void on_event(void* user, const char* name, const char* json) {
    auto* events = static_cast<Events*>(user);
    events->names.push_back(std::string(name) + json);
    // Called after the instance lock is released: a locked slot works from here.
    SurfaceInfo info{};
    d().surface_info(events->inst, &info);
    events->running_inside = info.running;
    if (events->destroy_target != nullptr && *events->destroy_target != nullptr) {
        d().destroy(*events->destroy_target);
        *events->destroy_target = nullptr;
    }
}

// A game folder, a save folder beside it and a fonts folder with one host font.
struct Session {
    GameFolder game = GameFolder::temporary("lumo-plugin-game").release_value();
    GameFolder side = GameFolder::temporary("lumo-plugin-host").release_value();
    std::string game_path = game.root();
    std::string save_path = (side.path() / "save").string();
    std::string fonts_path = (side.path() / "fonts").string();
    Events events;
    HostCallbacks callbacks{};
    NdInstance* inst = nullptr;

    // `save_folder`: another session's save folder (empty: one of its own).
    explicit Session(ScriptBuilder& script, const char* options = R"({"encoding":3,"backing_scale":1})",
                     const std::string& save_folder = {}) {
        if (!save_folder.empty()) save_path = save_folder;
        EXPECT_TRUE(game.write("game.hcb", script.build()).ok());
        fs::create_directories(fonts_path);
        fs::create_symlink(kKonatu, fs::path(fonts_path) / "Konatu.ttf");
        callbacks.user = &events;
        callbacks.event = on_event;
        CreateParams params{};
        params.game_folder = game_path.c_str();
        params.save_folder = save_path.c_str();
        params.fonts_folder = fonts_path.c_str();
        params.options_json = options;
        inst = d().create(&params, &callbacks);
        events.inst = inst;
    }
    ~Session() {
        if (inst != nullptr) d().destroy(inst);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // 0 started; otherwise the test is skipped for want of a GPU or fails.
    bool start() {
        if (d().start(inst) == 0) return true;
        start_error = last_error(inst);
        return false;
    }
    std::string start_error;

    SurfaceInfo surface() const {
        SurfaceInfo info{};
        d().surface_info(inst, &info);
        return info;
    }
};

#define START_OR_SKIP(session)                                                                  \
    do {                                                                                        \
        ASSERT_NE((session).inst, nullptr) << last_error(nullptr);                              \
        if (!(session).start()) {                                                               \
            if ((session).start_error.find("GPU") != std::string::npos)                         \
                LUMO_NO_GPU((session).start_error);                                             \
            FAIL() << (session).start_error;                                                    \
        }                                                                                       \
    } while (0)

// Thread 0: frame 1 draws nothing; frame 2 puts a full-screen black tile (prim 6) and a white 16 x 16
// tile at the top-left (prim 5); then it yields forever.
ScriptBuilder tile_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Test").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("ThreadNext");
    b.syscall("PrimSetTile", {6, 1, 0, 0, 640, 480});
    b.syscall("PrimGroupIn", {6, 0});
    b.syscall("PrimSetTile", {5, 2, 0, 0, 16, 16});
    b.syscall("PrimGroupIn", {5, 0});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// Thread 0 asks for the end of the game in its second slice and ends.
ScriptBuilder exit_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Exit").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("ThreadNext");
    b.syscall("ExitMode", {3});
    b.ret();
    return b;
}

// Thread 0 starts timer 0 and then, every frame, draws a white bar 1 pixel high whose width is the
// timer's milliseconds over a black screen: the frame shows the time the host's steps handed the engine.
ScriptBuilder clock_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Clock").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("TimerSet", {0, 100000});
    b.syscall("PrimSetTile", {6, 1, 0, 0, 640, 480});
    b.syscall("PrimGroupIn", {6, 0});
    b.syscall("PrimSetTile", {5, 2, 0, 0, 0, 1});
    b.syscall("PrimGroupIn", {5, 0});
    b.label("loop");
    b.syscall("ThreadNext");
    b.syscall("TimerGet", {0, ScriptBuilder::Arg::nil()});
    b.syscall("PrimSetTile", {5, 2, 0, 0, ScriptBuilder::Arg::ret(), 1});
    b.jmp("loop");
    return b;
}

// The width of the white run at the start of the top row of the delivered frame.
int32_t bar_width(NdInstance* inst) {
    FrameBufferInfo frame{};
    if (d().frame_buffer_info(inst, &frame) != 1) return -1;
    int32_t w = 0;
    while (static_cast<uint32_t>(w) < frame.width && frame.pixels[size_t(w) * 4] == 255) ++w;
    return w;
}

// The names of the symbols the library defines in its dynamic symbol table.
std::vector<std::string> defined_dynamic_symbols(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> names;
    if (file.size() < sizeof(Elf64_Ehdr)) return names;
    Elf64_Ehdr eh;
    std::memcpy(&eh, file.data(), sizeof eh);
    auto section = [&](size_t i) {
        Elf64_Shdr sh{};
        const uint64_t at = eh.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr);
        if (at + sizeof sh <= file.size()) std::memcpy(&sh, file.data() + at, sizeof sh);
        return sh;
    };
    for (size_t i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
        const Elf64_Shdr strings = section(sh.sh_link);
        if (sh.sh_offset + sh.sh_size > file.size() || strings.sh_offset + strings.sh_size > file.size()) continue;
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof sym);
            if (sym.st_shndx == SHN_UNDEF || sym.st_name == 0 || sym.st_name >= strings.sh_size) continue;
            const char* name = file.data() + strings.sh_offset + sym.st_name;
            names.emplace_back(name, strnlen(name, strings.sh_size - sym.st_name));
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PluginLibrary, ExportsAndDescriptor) {
    REQUIRE_PLUGIN();
    EXPECT_EQ(plugin().d, reinterpret_cast<NdEnginePluginFn>(dlsym(plugin().handle, NDLUMO_EXPORT_DESCRIPTOR))());
    EXPECT_NE(plugin().text_layout, nullptr);
    EXPECT_NE(plugin().recent_line, nullptr);
    EXPECT_EQ(d().abi_version, 2u);
    EXPECT_STREQ(d().engine_id, "lumo");
    EXPECT_STREQ(d().version, "ndlumo 0.1.0 (lumo 9f07ade)");
    // Nothing but the three exports leaves the library.
    EXPECT_EQ(defined_dynamic_symbols(LUMO_ENGINE_PLUGIN_PATH),
              (std::vector<std::string>{NDLUMO_EXPORT_RECENT_LINE, NDLUMO_EXPORT_TEXT_LAYOUT, NDLUMO_EXPORT_DESCRIPTOR}));
    uint64_t sequence = 0;
    char out[16];
    EXPECT_EQ(plugin().text_layout(nullptr, &sequence, out, sizeof out), -1);
    EXPECT_EQ(plugin().recent_line(nullptr, 1, out, sizeof out), -1);
}

TEST(PluginLibrary, FramesArriveOneStepLateWithSequencesAndOpaqueAlpha) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    START_OR_SKIP(s);
    SurfaceInfo info = s.surface();
    EXPECT_EQ(info.running, 1u);
    EXPECT_EQ(info.canvas_width, 640);
    EXPECT_EQ(info.canvas_height, 480);
    EXPECT_EQ(info.frame_flags, 4u);

    // Step 1 renders frame 1 and delivers nothing.
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    FrameBufferInfo frame{};
    EXPECT_EQ(d().frame_buffer_info(s.inst, &frame), 0);
    int32_t w = 0, h = 0;
    EXPECT_EQ(d().copy_frame_rgba(s.inst, nullptr, 0, &w, &h), -1);

    // Step 2 delivers frame 1 (no tiles yet).
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().frame_buffer_info(s.inst, &frame), 1);
    EXPECT_EQ(frame.width, 640u);
    EXPECT_EQ(frame.height, 480u);
    EXPECT_EQ(frame.stride, 2560u);
    EXPECT_EQ(frame.format, 1u);
    EXPECT_EQ(frame.sequence, 1u);
    const size_t bytes = size_t{640} * 480 * 4;
    EXPECT_EQ(d().copy_frame_rgba(s.inst, nullptr, 0, &w, &h), -2);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    std::vector<uint8_t> pixels(bytes + 16, 0xAB);
    EXPECT_EQ(d().copy_frame_rgba(s.inst, pixels.data(), bytes - 1, &w, &h), -2);
    EXPECT_EQ(pixels[0], 0xAB);

    // Step 3 delivers frame 2: the white tile at the top-left over black.
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().copy_frame_rgba(s.inst, pixels.data(), pixels.size(), nullptr, nullptr), static_cast<int32_t>(bytes));
    EXPECT_EQ(pixels[bytes], 0xAB) << "nothing beyond the frame";
    ASSERT_EQ(d().frame_buffer_info(s.inst, &frame), 1);
    EXPECT_EQ(frame.sequence, 2u);
    EXPECT_EQ(std::memcmp(frame.pixels, pixels.data(), bytes), 0);
    auto at = [&](uint32_t x, uint32_t y) { return pixels.data() + (size_t{y} * 640 + x) * 4; };
    EXPECT_EQ(at(4, 4)[0], 255);
    EXPECT_EQ(at(4, 4)[1], 255);
    EXPECT_EQ(at(200, 200)[0], 0);
    for (size_t i = 3; i < bytes; i += 4) ASSERT_EQ(pixels[i], 255) << i;

    // Step 4 delivers the same picture: the sequence stays.
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().frame_buffer_info(s.inst, &frame), 1);
    EXPECT_EQ(frame.sequence, 2u);

    info = s.surface();
    EXPECT_EQ(info.engine_steps, 4u);
    EXPECT_EQ(info.frame_flags, 8u);
    EXPECT_EQ(info.frames, 3u);  // three intervals between four steps
    EXPECT_GT(info.frame_time_sum_ns, 0u);
    EXPECT_EQ(s.surface().frame_time_max_ns, 0u) << "the maximum is handed out once";
    EXPECT_TRUE(s.events.names.empty());
}

TEST(PluginLibrary, OutputIsTheCanvasTimesTheBackingScale) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script, R"({"encoding":"utf-8"})");  // the backing scale defaults to 2
    START_OR_SKIP(s);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    FrameBufferInfo frame{};
    ASSERT_EQ(d().frame_buffer_info(s.inst, &frame), 1);
    EXPECT_EQ(frame.width, 1280u);
    EXPECT_EQ(frame.height, 960u);
    EXPECT_EQ(frame.stride, 1280u * 4);
    // The white 16 x 16 canvas tile covers 32 x 32 output pixels.
    auto at = [&](uint32_t x, uint32_t y) { return frame.pixels + (size_t{y} * frame.width + x) * 4; };
    EXPECT_EQ(at(30, 30)[0], 255);
    EXPECT_EQ(at(34, 34)[0], 0);
    const SurfaceInfo info = s.surface();
    EXPECT_EQ(info.canvas_width, 640);
    EXPECT_EQ(info.canvas_height, 480);
}

TEST(PluginLibrary, StepTimeIsQuantisedToWholeMilliseconds) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = clock_script();
    Session s(script);
    START_OR_SKIP(s);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Step k delivers frame k - 1; the timer starts counting with the second frame.
    struct Case {
        double dt;
        int32_t bar;  // after this step
    };
    const Case cases[] = {
        {0.016, -1},  // frame 1 rendered, nothing delivered
        {0.0, 0},     // frame 1: the timer has just been set
        {0.016, 1},   // frame 2: a zero step still passes 1 ms (and owes it)
        {5.0, 16},    // frame 3: 0.016 s less the 1 ms owed
        {nan, 116},   // frame 4: at most 100 ms per step
        {-1.0, 117},  // frame 5: not finite passes 1 ms and owes it
        {0.0025, 118},  // frame 6: negative passes 1 ms; the debt stays at 1 ms, not 2
        {0.0025, 119},  // frame 7: 2.5 ms less the 1 ms owed: 1 ms, 0.5 carried
        {0.0025, 122},  // frame 8: 2.5 + 0.5
        {0.0025, 124},
    };
    int i = 0;
    for (const Case& c : cases) {
        ASSERT_EQ(d().step(s.inst, c.dt), 1) << i;
        EXPECT_EQ(bar_width(s.inst), c.bar) << "after step " << i;
        ++i;
    }
}

TEST(PluginLibrary, AGameThatEndsRaisesRequestExitOnceAfterUnlocking) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = exit_script();
    Session s(script);
    START_OR_SKIP(s);
    int result = 1;
    int steps = 0;
    while (result == 1 && steps < 8) {
        result = d().step(s.inst, 0.016);
        ++steps;
    }
    ASSERT_EQ(result, 0) << last_error(s.inst);
    EXPECT_EQ(s.events.names, std::vector<std::string>{"request_exit{}"});
    EXPECT_EQ(s.events.running_inside, 0u) << "the event ran after the lock was released, on a halted session";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d().step(s.inst, 0.016), 0);
    EXPECT_EQ(s.events.names.size(), 1u);
    EXPECT_TRUE(fs::exists(fs::path(s.save_path) / "save/lumo_global.bin"));
}

// Thread 0 asks to quit every slice; the syscall table names "ConfigEtc", so the engine's own quit
// dialog answers (the call itself is never reached).
ScriptBuilder quit_dialog_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Quit").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.label("loop");
    b.syscall("ThreadNext");
    b.syscall("ExitDialog");
    b.jmp("loop");
    b.syscall("ConfigEtc", {0});
    return b;
}

TEST(PluginLibrary, KeysDoNothingWhileTheQuitDialogIsOpenAndThePointerAnswersIt) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = quit_dialog_script();
    Session s(script);
    START_OR_SKIP(s);
    auto event = [&](uint32_t type, uint32_t code, uint32_t action, float x = 0, float y = 0) {
        const HostInputEvent e{type, code, action, x, y, 0};
        d().input_event(s.inst, &e);
    };
    // The 640 x 480 canvas: YES spans x 214..309, NO x 330..425, both y 276..303.
    auto colour_at = [&](uint32_t x, uint32_t y) {
        FrameBufferInfo frame{};
        if (d().frame_buffer_info(s.inst, &frame) != 1 || frame.width != 640) return std::array<int, 3>{-1, -1, -1};
        const uint8_t* p = frame.pixels + (size_t{y} * 640 + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (size_t c = 0; c < 3; ++c)
            if (std::abs(got[c] - want[c]) > 2) return false;
        return true;
    };
    const std::array<int, 3> selected{132, 164, 224}, plain{248, 248, 248};
    auto shows_no_selected = [&] { return near(colour_at(220, 280), plain) && near(colour_at(340, 280), selected); };
    bool opened = false;
    for (int i = 0; i < 8 && !opened; ++i) {
        ASSERT_EQ(d().step(s.inst, 0.016), 1);
        opened = shows_no_selected();
    }
    ASSERT_TRUE(opened) << "the dialog opens with NO selected";

    // Left, Right, Up, Down, Tab, Enter, Space, Esc, pressed and released, one per step: the dialog
    // keeps NO selected and the game goes on.
    for (uint32_t usage : {80u, 40u, 79u, 82u, 81u, 43u, 44u, 41u, 80u, 40u}) {
        event(4, usage, 1);
        event(4, usage, 0);
        ASSERT_EQ(d().step(s.inst, 0.016), 1) << "usage " << usage;
        ASSERT_EQ(d().step(s.inst, 0.016), 1) << "usage " << usage;
        EXPECT_TRUE(shows_no_selected()) << "usage " << usage;
    }
    EXPECT_TRUE(s.events.names.empty());

    // A click on YES ends the game.
    event(0, 0, 1, 250, 290);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    event(0, 0, 0, 250, 290);
    int result = 1;
    for (int i = 0; i < 4 && result == 1; ++i) result = d().step(s.inst, 0.016);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.events.names, std::vector<std::string>{"request_exit{}"});
}

TEST(PluginLibrary, TheHostMayDestroyTheInstanceFromItsEventFunction) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = exit_script();
    Session s(script);
    START_OR_SKIP(s);
    s.events.destroy_target = &s.inst;
    NdInstance* handle = s.inst;
    int result = 1;
    for (int i = 0; i < 8 && result == 1; ++i) result = d().step(handle, 0.016);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.inst, nullptr) << "destroyed inside request_exit";
    EXPECT_EQ(d().step(handle, 0.016), -1) << "the old handle is no instance";
    ScriptBuilder other = tile_script();
    Session next(other);
    EXPECT_NE(next.inst, nullptr) << last_error(nullptr);
}

TEST(PluginLibrary, StepBeforeStartThenStartAndPauseResume) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    ASSERT_NE(s.inst, nullptr) << last_error(nullptr);
    EXPECT_EQ(d().step(s.inst, 0.016), -1);
    EXPECT_EQ(last_error(s.inst), "the game has not started");
    START_OR_SKIP(s);
    EXPECT_EQ(d().start(s.inst), 0) << "a second start re-arms and succeeds";
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(s.surface().engine_steps, 1u);

    d().lifecycle(s.inst, 2);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    SurfaceInfo info = s.surface();
    EXPECT_EQ(info.paused, 1u);
    EXPECT_EQ(info.engine_steps, 1u) << "the engine is not stepped while paused";
    EXPECT_EQ(info.frames, 0u);
    std::vector<int16_t> audio(32, 0x1234);
    d().render_audio(s.inst, audio.data(), audio.size(), 16);
    EXPECT_EQ(audio, std::vector<int16_t>(32, 0));

    d().lifecycle(s.inst, 4);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    info = s.surface();
    EXPECT_EQ(info.paused, 0u);
    EXPECT_EQ(info.engine_steps, 3u);
}

TEST(PluginLibrary, AudioFillsTwiceTheFramesWhateverTheThirdArgument) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    START_OR_SKIP(s);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    std::vector<int16_t> audio(1202, 0x2222);
    for (uint64_t third : {uint64_t{0}, uint64_t{600}, uint64_t{1000}}) {
        std::fill(audio.begin(), audio.end(), 0x2222);
        d().render_audio(s.inst, audio.data(), third, 600);  // a game that plays nothing: 1200 zeros
        for (size_t i = 0; i < audio.size(); ++i) ASSERT_EQ(audio[i], i < 1200 ? 0 : 0x2222) << third << " at " << i;
    }
    audio.resize(1200);
    d().lifecycle(s.inst, 6);
    std::fill(audio.begin(), audio.end(), 0x2222);
    d().render_audio(s.inst, audio.data(), audio.size(), 600);
    EXPECT_EQ(audio, std::vector<int16_t>(1200, 0));
}

TEST(PluginLibrary, HostStopSavesOnceAndFreesTheProcessForTheNextGame) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    {
        Session s(script);
        START_OR_SKIP(s);
        EXPECT_EQ(d().step(s.inst, 0.016), 1);
        EXPECT_EQ(d().save_global_data(s.inst), 0);
        const fs::path global = fs::path(s.save_path) / "save/lumo_global.bin";
        EXPECT_TRUE(fs::exists(global));

        ScriptBuilder other = tile_script();
        Session second(other);
        EXPECT_EQ(second.inst, nullptr);
        EXPECT_EQ(last_error(nullptr), "another ORVO game is still running in this process");

        d().request_stop(s.inst);
        EXPECT_EQ(d().step(s.inst, 0.016), 0);
        EXPECT_EQ(d().step(s.inst, 0.016), 0);
        EXPECT_TRUE(s.events.names.empty()) << "no request_exit for a stop the host asked for";
        EXPECT_EQ(s.surface().running, 0u);
    }
    Session next(script);
    EXPECT_NE(next.inst, nullptr) << last_error(nullptr);
}

// A slot file the engine cannot load changes nothing, its header included: after the script loads a
// slot whose state is damaged and one without a state, its next saves still carry its own title and
// no extra text, not the refused files'.
TEST(PluginLibrary, AFailedLoadLeavesTheNextSavesHeaderAlone) {
    REQUIRE_PLUGIN();
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Load").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("SaveCreate", {0, "good"});
    b.syscall("Load", {7});
    b.syscall("SaveWrite", {3});
    b.syscall("Load", {8});
    b.syscall("SaveWrite", {4});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    Session s(b);

    // Slot 7: a header, a thumbnail and a state chunk that does not decode; slot 8: no state at all.
    const auto header = [](std::string_view title, size_t extra) {
        std::vector<uint8_t> out(7, 0);
        const auto text = [&](std::string_view t) {
            out.push_back(static_cast<uint8_t>(t.size() & 0xFF));
            out.push_back(static_cast<uint8_t>(t.size() >> 8));
            out.insert(out.end(), t.begin(), t.end());
        };
        text(title);
        text("");
        text(std::string(extra, '?'));
        out.resize(out.size() + 96 * 72 * 4, 0x40);
        return out;
    };
    auto damaged = header("BAD", 65535);
    damaged.insert(damaged.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 'L', 'U', 'M', 'S'});
    auto stateless = header("NO STATE", 300);
    fs::create_directories(fs::path(s.save_path) / "save");
    const auto put = [&](std::string_view name, const std::vector<uint8_t>& bytes) {
        std::ofstream(fs::path(s.save_path) / "save" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    put("lumo_s007.bin", damaged);
    put("lumo_s008.bin", stateless);
    START_OR_SKIP(s);

    const fs::path written = fs::path(s.save_path) / "save/lumo_s004.bin";
    for (int i = 0; i < 60 && !fs::exists(written); ++i) EXPECT_EQ(d().step(s.inst, 0.05), 1);
    for (int slot : {3, 4}) {
        SCOPED_TRACE(slot);
        std::ifstream in(fs::path(s.save_path) / fmt::format("save/lumo_s00{}.bin", slot), std::ios::binary);
        const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(file.empty()) << "the save after the load was not written";
        std::string json(4096, '\0');
        ASSERT_GT(d().describe_save(file.data(), file.size(), nullptr, json.data(), json.size()), 0);
        json.resize(json.find('\0'));
        EXPECT_NE(json.find(R"("text":"")"), std::string::npos) << json;
        EXPECT_NE(json.find(R"("title":"good")"), std::string::npos) << json;
        EXPECT_NE(json.find(R"("has_state":true)"), std::string::npos) << json;
    }
}

TEST(PluginLibrary, StartFailuresKeepTheInstance) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    ASSERT_NE(s.inst, nullptr);
    ASSERT_TRUE(s.game.remove("game.hcb").ok());
    EXPECT_EQ(d().start(s.inst), -1);
    EXPECT_EQ(last_error(s.inst), "the game could not start: no .hcb script in " + s.game_path);
    EXPECT_EQ(d().step(s.inst, 0.016), -1);
    EXPECT_EQ(last_error(s.inst), "the game has not started");
    EXPECT_TRUE(s.game.write("game.hcb", script.build()).ok());
    if (d().start(s.inst) != 0) {
        const std::string error = last_error(s.inst);
        if (error.find("GPU") != std::string::npos) LUMO_NO_GPU(error);
        FAIL() << error;
    }
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
}

// ---- text services

// Thread 0 prints "Hello world" at once in slot 0 (a 320 x 96 box) shown by text prim 5 at (40, 60),
// then every half second: the prim moves to (80, 60), the slot is cleared.
ScriptBuilder message_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Text").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("TextBuff", {0, 320, 96});
    b.syscall("TextSize", {0, 20, 10});
    b.syscall("TextColor", {0, 2, 1, 1});
    b.syscall("TextSpeed", {0, 0});
    b.syscall("PrimSetText", {5, 0, 40, 60});
    b.syscall("PrimGroupIn", {5, 0});
    b.syscall("TextPrint", {0, "Hello world"});
    b.syscall("ThreadWait", {500});
    b.syscall("PrimSetText", {5, 0, 80, 60});
    b.syscall("ThreadWait", {500});
    b.syscall("TextClear", {0});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// The layout JSON through the export, sized by a first call without a buffer.
std::string layout_json(NdInstance* inst, uint64_t& sequence) {
    const int32_t len = plugin().text_layout(inst, &sequence, nullptr, 0);
    if (len <= 0) return {};
    std::vector<char> buffer(static_cast<size_t>(len) + 1, '#');
    EXPECT_EQ(plugin().text_layout(inst, &sequence, buffer.data(), static_cast<uint64_t>(len)), -2);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(plugin().text_layout(inst, &sequence, buffer.data(), buffer.size()), len);
    return std::string(buffer.data(), static_cast<size_t>(len));
}

void step_for(NdInstance* inst, int steps) {
    for (int i = 0; i < steps; ++i) ASSERT_EQ(d().step(inst, 0.1), 1);
}

TEST(PluginText, LayoutExportFollowsTheScreen) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = message_script();
    Session s(script);
    uint64_t sequence = 7;
    char out[8] = "#######";
    // Before start: an empty text and sequence 0.
    EXPECT_EQ(plugin().text_layout(s.inst, &sequence, out, sizeof out), 0);
    EXPECT_EQ(sequence, 0u);
    EXPECT_EQ(out[0], '\0');
    START_OR_SKIP(s);
    step_for(s.inst, 3);

    const std::string first = layout_json(s.inst, sequence);
    EXPECT_EQ(sequence, 1u);
    const nlohmann::json doc = nlohmann::json::parse(first);
    EXPECT_EQ(first.rfind(R"({"schema":1,"sequence":1,"canvas_width":640,"canvas_height":480,"blocks":[)", 0), 0u);
    ASSERT_EQ(doc["blocks"].size(), 1u) << first;
    const auto& block = doc["blocks"][0];
    EXPECT_EQ(block["block_id"], "slot-0-p5");
    EXPECT_EQ(block["role"], "dialogue");
    EXPECT_EQ(block["writing_mode"], "ltr");
    const std::string text = block["utf8_text"];
    EXPECT_EQ(text, "Hello world");
    // One cluster per character, left to right inside the prim's box, each covering its own bytes.
    const auto& clusters = block["clusters"];
    ASSERT_GE(clusters.size(), 10u);
    double previous_x = 0;
    for (const auto& c : clusters) {
        EXPECT_EQ(c["e"].get<uint32_t>(), c["s"].get<uint32_t>() + 1);
        const double x = c["x"], y = c["y"];
        EXPECT_GE(x, 40.0);
        EXPECT_LT(x, 40.0 + 320.0);
        EXPECT_GE(y, 60.0);
        EXPECT_LT(y, 60.0 + 96.0);
        EXPECT_GT(x, previous_x);
        previous_x = x;
    }
    const double h_x = clusters[0]["x"];

    // Unchanged screen: the same sequence and text.
    EXPECT_EQ(layout_json(s.inst, sequence), first);
    EXPECT_EQ(sequence, 1u);

    // The prim moved 40 to the right: a new revision with every rectangle moved.
    step_for(s.inst, 6);
    const nlohmann::json moved = nlohmann::json::parse(layout_json(s.inst, sequence));
    EXPECT_EQ(sequence, 2u);
    EXPECT_DOUBLE_EQ(moved["blocks"][0]["clusters"][0]["x"].get<double>(), h_x + 40.0);

    // The slot cleared: an empty text, the sequence advanced once.
    step_for(s.inst, 6);
    EXPECT_EQ(plugin().text_layout(s.inst, &sequence, out, sizeof out), 0);
    EXPECT_EQ(sequence, 3u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(plugin().text_layout(s.inst, &sequence, nullptr, 0), 0);
    EXPECT_EQ(sequence, 3u);
}

TEST(PluginText, CurrentMessageAndRecentLineSource) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = message_script();
    Session s(script);
    char speaker[32] = "#";
    char text[64] = "#";
    uint64_t line_id = 9;
    char recent[64];
    // Before start: nothing to give.
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, text, sizeof text), 0);
    EXPECT_EQ(line_id, 9u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(plugin().recent_line(s.inst, 0, recent, sizeof recent), -1);
    START_OR_SKIP(s);
    step_for(s.inst, 3);

    // Buffers too small for the text (or a zero-capacity speaker buffer) get nothing.
    char small[5] = "####";
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, small, sizeof small), -2);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, speaker, 0, text, sizeof text), -2);
    EXPECT_EQ(line_id, 9u);

    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, text, sizeof text), 1);
    EXPECT_EQ(line_id, 1u);
    EXPECT_STREQ(text, "Hello world");
    EXPECT_STREQ(speaker, "");
    // Delivered before: 0, the same id, empty buffers.
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, text, sizeof text), 0);
    EXPECT_EQ(line_id, 1u);
    EXPECT_EQ(text[0], '\0');

    // The recent line: with id 0 or the latest id; a wrong id gets nothing; a short buffer -2.
    struct Case {
        uint64_t id;
        uint64_t cap;
        int32_t result;
    };
    const Case cases[] = {{0, sizeof recent, 11}, {1, sizeof recent, 11}, {2, sizeof recent, -1}, {1, 11, -2}, {1, 12, 11}};
    for (const Case& c : cases) {
        std::fill(std::begin(recent), std::end(recent), '#');
        EXPECT_EQ(plugin().recent_line(s.inst, c.id, recent, c.cap), c.result) << c.id << " " << c.cap;
        if (c.result > 0) {
            EXPECT_STREQ(recent, "Hello world");
        }
    }
    EXPECT_EQ(plugin().recent_line(s.inst, 1, nullptr, 64), -2);

    // Both buffers NULL: a new message would still be counted; an unchanged one is not.
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, nullptr, 0, nullptr, 0), 1);
    EXPECT_EQ(line_id, 2u);
    EXPECT_EQ(plugin().recent_line(s.inst, 0, recent, sizeof recent), -1) << "an empty text was stored";
    EXPECT_EQ(d().copy_current_message(s.inst, &line_id, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(line_id, 2u);
}

// The game's character substitution (uif_config.json: "Ｘ" shows as "X") reaches the current message as
// it reaches the screen.
TEST(PluginText, CurrentMessageUsesTheGamesCharacterSubstitution) {
    REQUIRE_PLUGIN();
    ScriptBuilder script(lumo::utils::Nls::UTF8);
    script.title("Plugin Substitution").globals(4, 4).entry("main").resolution(0);
    script.func("main", 0, 0);
    script.syscall("TextBuff", {0, 320, 96});
    script.syscall("TextSize", {0, 20, 10});
    script.syscall("TextColor", {0, 2, 1, 1});
    script.syscall("PrimSetText", {5, 0, 40, 60});
    script.syscall("PrimGroupIn", {5, 0});
    script.syscall("TextPrint", {0, "ＸＸ line"});
    script.label("loop");
    script.syscall("ThreadNext");
    script.jmp("loop");
    Session s(script);
    fs::rename(s.game / "game.hcb", s.game / "game.bch");  // the rules serve .bch scripts
    ASSERT_TRUE(s.game.write("uif_config.json", R"({"locale_emulator":{"enable":true,"codepage":932},)"
                                                R"("text_processor":{"rules":[{"type":"replace_chars",)"
                                                R"("source_chars":"Ｘ","target_chars":"X"}]}})")
                    .ok());
    START_OR_SKIP(s);
    step_for(s.inst, 2);
    uint64_t sequence = 0;
    const nlohmann::json layout = nlohmann::json::parse(layout_json(s.inst, sequence));
    ASSERT_EQ(layout["blocks"].size(), 1u) << layout;
    EXPECT_EQ(layout["blocks"][0]["utf8_text"], "XX line");

    char speaker[32];
    char text[64];
    uint64_t line_id = 0;
    ASSERT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, text, sizeof text), 1);
    EXPECT_STREQ(text, "XX line");
    char recent[64];
    EXPECT_EQ(plugin().recent_line(s.inst, line_id, recent, sizeof recent), 7);
    EXPECT_STREQ(recent, "XX line");
}

}  // namespace

// ---- translation

// Thread 0 prints a line into a message box in its first slice, then idles; the next line the script
// would print follows the first one in the byte code.
ScriptBuilder dialogue_script() {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Dialogue").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("TextBuff", {0, 600, 120});
    b.syscall("TextPrint", {0, "Good morning, Taro"});
    b.label("loop");
    b.syscall("ThreadNext");
    b.syscall("TextPrint", {0, "See you tomorrow"});
    b.jmp("loop");
    return b;
}

int32_t poll(NdInstance* inst, std::string& out, size_t cap = 512) {
    std::vector<char> buffer(cap, 'x');
    const int32_t r = d().poll_translation_request(inst, cap ? buffer.data() : nullptr, cap);
    out = cap ? std::string(buffer.data()) : std::string();
    return r;
}

TEST(PluginLibrary, TranslationRequestsAndRepliesThroughTheSlots) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = dialogue_script();
    Session s(script);
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);  // the line is printed while translation is off
    std::string request;
    EXPECT_EQ(poll(s.inst, request), 0);
    EXPECT_EQ(request, "");
    EXPECT_TRUE(s.events.names.empty());

    // Switching requests on asks for the line on screen, with the line the script prints next.
    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 1, 1), 0);
    EXPECT_EQ(s.events.names, std::vector<std::string>{"translation_request_ready{}"});
    const std::string expected =
        R"({"entry_kind":0,"generation":1,"kind":"unit","next":["See you tomorrow"],"rule":0,"serial":1,"source":"Good morning, Taro"})";
    EXPECT_EQ(poll(s.inst, request, expected.size()), -2);  // one byte short of the NUL
    EXPECT_EQ(request, "");
    EXPECT_EQ(poll(s.inst, request), 1);
    EXPECT_EQ(request, expected);
    EXPECT_EQ(poll(s.inst, request), 1);  // still published until answered

    // A reply that is not JSON is refused with the translation state's error.
    EXPECT_EQ(d().submit_translation(s.inst, "{\"text\":"), -1);
    EXPECT_EQ(last_error(s.inst).rfind("invalid submit_translation JSON: ", 0), 0u) << last_error(s.inst);
    EXPECT_EQ(d().submit_translation(s.inst, nullptr), -1);

    ASSERT_EQ(d().submit_translation(s.inst, R"({"serial":1,"text":"Bonjour, Taro"})"), 0);
    EXPECT_EQ(poll(s.inst, request), 0);
    EXPECT_EQ(s.events.names.size(), 1u);  // no new request
    EXPECT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().step(s.inst, 0.016), 1);

    // Requests off: nothing is published.
    EXPECT_EQ(d().set_translation_mode(s.inst, 0, 1, 1), 0);
    EXPECT_EQ(poll(s.inst, request), 0);
}

TEST(PluginLibrary, TranslationSettingsBeforeStartAreReplayedByStart) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = dialogue_script();
    Session s(script);
    ASSERT_NE(s.inst, nullptr) << last_error(nullptr);
    std::string request;
    EXPECT_EQ(poll(s.inst, request), 0);  // no engine yet
    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 1, 3), 0);
    // A translation pushed ahead: the printed line will need no request.
    EXPECT_EQ(d().submit_translation(s.inst, R"({"kind":"prefetch","source":"Good morning, Taro","text":"Bonjour"})"), 0);
    EXPECT_EQ(d().submit_translation(s.inst, "not JSON"), 0);  // queued; refused quietly at start
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(poll(s.inst, request), 0);
    EXPECT_TRUE(s.events.names.empty());

    // The next line is not known: it is requested as soon as it is printed.
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(s.events.names, std::vector<std::string>{"translation_request_ready{}"});
    EXPECT_EQ(poll(s.inst, request), 1);
    EXPECT_NE(request.find(R"("generation":3)"), std::string::npos) << request;
    EXPECT_NE(request.find(R"("source":"See you tomorrow")"), std::string::npos) << request;
}

// A name hidden behind "？？？" stays hidden: the message history, the name box and the line that
// follows neither show nor request it.
TEST(PluginLibrary, AHiddenNameIsNeverRequestedNorOffered) {
    REQUIRE_PLUGIN();
    ScriptBuilder script(lumo::utils::Nls::UTF8);
    script.title("Plugin Hidden Name").globals(4, 4).entry("main").resolution(0);
    script.func("main", 0, 0);
    script.syscall("TextBuff", {0, 600, 120});
    script.syscall("TextBuff", {1, 200, 40});
    script.syscall("HistorySet", {ScriptBuilder::Arg::nil(), ScriptBuilder::Arg::nil()});
    script.syscall("HistorySet", {0, "？？？太郎"});
    script.syscall("TextPrint", {1, "？？？太郎"});
    script.syscall("HistorySet", {1, "おはよう、いい天気だね"});
    script.syscall("TextPrint", {0, "おはよう、いい天気だね"});
    script.label("loop");
    script.syscall("ThreadNext");
    script.jmp("loop");
    Session s(script);
    ASSERT_NE(s.inst, nullptr) << last_error(nullptr);
    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 1, 1), 0);  // requests live from the first print
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);

    char speaker[32];
    char text[64];
    uint64_t line_id = 0;
    ASSERT_EQ(d().copy_current_message(s.inst, &line_id, speaker, sizeof speaker, text, sizeof text), 1);
    EXPECT_STREQ(speaker, "？？？");
    EXPECT_STREQ(text, "おはよう、いい天気だね");

    // Every request the engine publishes, each answered so the next one comes up.
    std::string request;
    int requests = 0;
    while (poll(s.inst, request) == 1 && requests < 4) {
        ++requests;
        EXPECT_EQ(request.find("太郎"), std::string::npos) << request;
        const nlohmann::json doc = nlohmann::json::parse(request);
        const std::string reply = nlohmann::json{{"serial", doc["serial"]}, {"text", "Good morning"}}.dump();
        ASSERT_EQ(d().submit_translation(s.inst, reply.c_str()), 0);
    }
    EXPECT_EQ(requests, 1) << "the line, and no name";
}

// Thread 0 shows a line in a message box through text prim 5, then idles.
ScriptBuilder shown_dialogue_script() {
    ScriptBuilder b = message_box_script("Plugin Shown Dialogue", 600, 20, "Good morning, Taro");
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

// The delivered frame's pixels (empty when none was delivered).
std::vector<uint8_t> frame_pixels(NdInstance* inst) {
    FrameBufferInfo frame{};
    if (d().frame_buffer_info(inst, &frame) != 1 || frame.pixels == nullptr) return {};
    return std::vector<uint8_t>(frame.pixels, frame.pixels + size_t{frame.width} * frame.height * 4);
}

// Thread 0 shows a line in a 640 x 120 message box through text prim 5 and saves the game in slot 5;
// half a second later it loads that slot, and after the load it idles.
ScriptBuilder save_and_load_script() {
    ScriptBuilder b = message_box_script("Plugin Save Load", 640, 0, "Good morning, Taro");
    b.syscall("SaveCreate", {3, 5});
    // True only when the thread resumes from the load.
    b.syscall("ThreadNext").push(ScriptBuilder::Arg::ret()).jz("first");
    b.label("idle");
    b.syscall("ThreadNext");
    b.jmp("idle");
    b.label("first");
    b.syscall("ThreadWait", {500});
    b.syscall("Load", {5});
    b.jmp("idle");
    return b;
}

TEST(PluginText, ALoadedMessageIsDrawnAtTheScreensDensity) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = save_and_load_script();
    Session s(script, R"({"encoding":3})");  // backing scale 2, high-density text on
    START_OR_SKIP(s);
    step_for(s.inst, 3);
    const std::vector<uint8_t> before = frame_pixels(s.inst);
    ASSERT_EQ(before.size(), size_t{1280} * 960 * 4);
    step_for(s.inst, 10);
    ASSERT_TRUE(fs::exists(fs::path(s.save_path) / "save/lumo_s005.bin"));
    // The text is drawn as sharp as before the load: the slot rasterises at the screen's scale again.
    EXPECT_TRUE(frame_pixels(s.inst) == before) << "the restored message is drawn at another density";
}

// Thread 0 shows an Arabic line in a message box through text prim 5, then idles.
ScriptBuilder arabic_dialogue_script() {
    ScriptBuilder b = message_box_script("Plugin Arabic", 600, 20,
                                         "\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645");
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    return b;
}

TEST(PluginText, ArabicWithoutATranslationIsShapedWhateverTheDisplay) {
    REQUIRE_PLUGIN();
    const char* kArabicFont = "/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf";
    if (!fs::exists(kArabicFont)) GTEST_SKIP() << "fonts-noto-core is not installed";
    ScriptBuilder script = arabic_dialogue_script();
    const std::string options =
        std::string(R"({"encoding":3,"backing_scale":1,"custom_font_path":")") + kArabicFont + "\"}";
    Session s(script, options.c_str());
    START_OR_SKIP(s);
    uint64_t sequence = 0;
    auto writing_mode = [&] {
        const nlohmann::json doc = nlohmann::json::parse(layout_json(s.inst, sequence));
        return doc["blocks"].size() == 1 ? doc["blocks"][0]["writing_mode"].get<std::string>() : doc.dump();
    };
    step_for(s.inst, 2);
    EXPECT_EQ(writing_mode(), "rtl");
    const std::vector<uint8_t> display_off = frame_pixels(s.inst);
    ASSERT_FALSE(display_off.empty());

    // The display on, no translation for the line: the line is drawn as it was, joined, right to left.
    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 1, 1), 0);
    step_for(s.inst, 2);
    EXPECT_EQ(writing_mode(), "rtl");
    EXPECT_TRUE(frame_pixels(s.inst) == display_off) << "the line is drawn otherwise with the display on";
}

TEST(PluginText, ASubmittedTranslationIsShownTwoStepsLater) {
    REQUIRE_PLUGIN();
    const char* kSans = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf";
    if (!fs::exists(kSans)) GTEST_SKIP() << "fonts-noto-core is not installed";
    ScriptBuilder script = shown_dialogue_script();
    const std::string options = std::string(R"({"encoding":3,"backing_scale":1,"custom_font_path":")") + kSans + "\"}";
    Session s(script, options.c_str());
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    uint64_t sequence = 0;
    const nlohmann::json before = nlohmann::json::parse(layout_json(s.inst, sequence));
    ASSERT_EQ(before["blocks"].size(), 1u) << before;
    EXPECT_EQ(before["blocks"][0]["utf8_text"], "Good morning, Taro");
    const std::vector<uint8_t> original = frame_pixels(s.inst);
    ASSERT_FALSE(original.empty());

    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 1, 1), 0);
    std::string request;
    ASSERT_EQ(poll(s.inst, request), 1);
    ASSERT_EQ(d().submit_translation(s.inst, R"({"serial":1,"text":"Bonjour, Taro"})"), 0);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    const nlohmann::json after = nlohmann::json::parse(layout_json(s.inst, sequence));
    ASSERT_EQ(after["blocks"].size(), 1u) << after;
    EXPECT_EQ(after["blocks"][0]["utf8_text"], "Bonjour, Taro");
    EXPECT_EQ(after["blocks"][0]["writing_mode"], "ltr");
    EXPECT_NE(frame_pixels(s.inst), original) << "the frame shows the translated line";

    // The original text again: the markup layout draws the line as before.
    EXPECT_EQ(d().set_translation_mode(s.inst, 1, 0, 1), 0);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    const nlohmann::json back = nlohmann::json::parse(layout_json(s.inst, sequence));
    ASSERT_EQ(back["blocks"].size(), 1u) << back;
    EXPECT_EQ(back["blocks"][0]["utf8_text"], "Good morning, Taro");
    EXPECT_EQ(frame_pixels(s.inst), original);
}

// ---- pictures

namespace {

using lumo::tools::NvsgImage;
using lumo::tools::PackWriter;
using lumo::tools::write_nvsg;

// Picture i of the pictures game: one colour, (i, 255 - i, 7).
std::array<uint8_t, 3> picture_colour(int i) {
    return {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), 7};
}

// A full-HD picture of one colour, written fast: its pixels in file order (B, G, R, A) repeated by
// doubling, stored with zlib's fastest level.
std::vector<uint8_t> flat_full_hd(std::array<uint8_t, 3> c) {
    NvsgImage img;
    img.type = 1;
    img.width = 1920;
    img.height = 1080;
    img.payload.resize(size_t{1920} * 1080 * 4);
    const uint8_t pixel[4] = {c[2], c[1], c[0], 255};
    std::memcpy(img.payload.data(), pixel, 4);
    for (size_t done = 4; done < img.payload.size(); done *= 2)
        std::memcpy(img.payload.data() + done, img.payload.data(), std::min(done, img.payload.size() - done));
    lumo::tools::NvsgWriteOptions fast;
    fast.level = 1;
    return write_nvsg(img, fast);
}

std::string session_report(NdInstance* inst) {
    const int32_t hint = d().session_report(inst, nullptr, 0);
    if (hint >= -1) return {};
    std::vector<char> buffer(static_cast<size_t>(-hint));
    if (d().session_report(inst, buffer.data(), buffer.size()) != -hint - 1) return {};
    return std::string(buffer.data());
}

}  // namespace

// ---- saves that fail, as the host sees them

namespace {

nlohmann::json report_of(NdInstance* inst) {
    const int32_t need = d().session_report(inst, nullptr, 0);
    if (need >= 0) return nlohmann::json();
    std::string text(static_cast<size_t>(-need), '\0');
    const int32_t got = d().session_report(inst, text.data(), text.size());
    if (got < 0) return nlohmann::json();
    text.resize(static_cast<size_t>(got));
    return nlohmann::json::parse(text, nullptr, false);
}

// Lines of the report's recent log that hold `needle`.
size_t log_lines_with(const nlohmann::json& report, std::string_view needle) {
    const std::string log = report.value("recent_log", std::string());
    size_t n = 0;
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        if (std::string_view(log).substr(at, end - at).find(needle) != std::string_view::npos) ++n;
        at = end + 1;
    }
    return n;
}

// A save folder whose "save" is a file: nothing can be written under it, also not by root.
void block_saves(const Session& s) {
    fs::create_directories(s.save_path);
    std::ofstream(fs::path(s.save_path) / "save") << "a file where the save folder belongs";
}

}  // namespace

// A 1920 x 1080 game shows 100 distinct full-screen pictures at once (a sprite each, one loaded per
// frame), then loads sixteen more into graphs it does not show: 113 pictures fit the picture budget,
// and each of the last three is refused with a warning naming its file, which the session report
// counts and shows.
TEST(PluginPictures, AHundredFullHdPicturesLoadAndDrawAndRefusalsReachTheReport) {
    REQUIRE_PLUGIN();
    constexpr int kShown = 100, kLoaded = 116;
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Pictures").globals(4, 4).entry("main").resolution(14);  // 1920 x 1080
    b.func("main", 0, 0);
    for (int i = 0; i < kLoaded; ++i) {
        b.syscall("GraphLoad", {i, fmt::format("bg/p{}.hzc", i)});
        if (i < kShown) b.syscall("PrimSetSprt", {i + 1, i, 0, 0}).syscall("PrimGroupIn", {i + 1, 0});
        b.syscall("ThreadNext");
    }
    b.label("loop").syscall("ThreadNext").jmp("loop");
    Session s(b);
    PackWriter pack;
    for (int i = 0; i < kLoaded; ++i)
        pack.add(fmt::format("p{}.hzc", i), flat_full_hd(picture_colour(i)));
    ASSERT_TRUE(s.game.write_pack("bg.bin", pack).ok());
    START_OR_SKIP(s);
    // One load per step, but a load slower than the slice's time (a sanitized build on a busy machine)
    // pauses the script until the next step: step until the last load has been answered.
    const std::string last_refusal = fmt::format("'bg/p{}.hzc' not loaded", kLoaded - 1);
    for (int step = 0; step < 20 * kLoaded; ++step) {
        ASSERT_EQ(d().step(s.inst, 0.016), 1) << last_error(s.inst);
        if (step >= kLoaded && session_report(s.inst).find(last_refusal) != std::string::npos) break;
    }
    ASSERT_EQ(d().step(s.inst, 0.016), 1) << last_error(s.inst);

    FrameBufferInfo frame{};
    ASSERT_EQ(d().frame_buffer_info(s.inst, &frame), 1);
    ASSERT_EQ(frame.width, 1920u);
    ASSERT_EQ(frame.height, 1080u);
    const uint8_t* centre = frame.pixels + size_t{540} * frame.stride + size_t{960} * 4;
    const auto top = picture_colour(kShown - 1);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centre[c], top[c], 1) << "channel " << c << ": the last sprite is on top";

    const auto report = nlohmann::json::parse(session_report(s.inst));
    EXPECT_GE(report["warnings"].get<int>(), kLoaded - 113);
    const std::string log = report["recent_log"].get<std::string>();
    EXPECT_EQ(log.find("'bg/p112.hzc' not loaded"), std::string::npos) << log;
    for (int i = 113; i < kLoaded; ++i)
        EXPECT_NE(log.find(fmt::format("GraphLoad: graph {} 'bg/p{}.hzc' not loaded", i, i)), std::string::npos) << i;
}

// No single call holds the host's step for long: a glyph of 16384 x 16383 pixels (a 260 KB file) is
// refused from its header, and the host's stop, from another thread, ends the decode of a large
// picture the game loads again and again without yielding; destroy then returns at once.
TEST(PluginPictures, TheHostsStopEndsALongDecodeAndAHugeGlyphIsRefusedAtOnce) {
    REQUIRE_PLUGIN();
    using Clock = std::chrono::steady_clock;
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Long Decode").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("GaijiLoad", {"g", 24, "font/huge.hzc"});
    b.label("loop").syscall("GraphLoad", {0, "bg/large.hzc"}).syscall("GraphLoad", {0, ScriptBuilder::Arg::nil()}).jmp("loop");
    Session s(b);
    {
        NvsgImage huge = NvsgImage::gaiji(16384, 16383, std::vector<uint8_t>(size_t{16384} * 16383, 1));
        lumo::tools::NvsgWriteOptions fast;
        fast.level = 1;
        PackWriter font;
        font.add("huge.hzc", write_nvsg(huge, fast));
        ASSERT_TRUE(s.game.write_pack("font.bin", font).ok());
        PackWriter bg;
        std::vector<uint8_t> noise(size_t{4096} * 4096 * 4);
        uint32_t x = 1;
        for (auto& v : noise) v = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
        bg.add("large.hzc", write_nvsg(NvsgImage::from_rgba(4096, 4096, noise), fast));
        ASSERT_TRUE(s.game.write_pack("bg.bin", bg).ok());
    }
    START_OR_SKIP(s);
    std::atomic<Clock::rep> step_end{0};
    std::thread host([&] {
        d().step(s.inst, 0.016);
        step_end = Clock::now().time_since_epoch().count();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto stop_at = Clock::now();
    d().request_stop(s.inst);
    host.join();
    const auto after_stop = Clock::time_point(Clock::duration(step_end.load())) - stop_at;
    EXPECT_LT(after_stop, std::chrono::milliseconds(1500)) << "the step returns soon after the host's stop";
    const auto destroy_at = Clock::now();
    d().destroy(s.inst);
    s.inst = nullptr;
    EXPECT_LT(Clock::now() - destroy_at, std::chrono::milliseconds(1500));
}
// ---- what a load brings back

namespace {

using Arg = ScriptBuilder::Arg;

// A UTF-8 script titled `title` whose thread 0 starts at "main" (no arguments, no locals).
ScriptBuilder main_script(const char* title) {
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title(title).globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    return b;
}

// The RGBA pixel at canvas (x, y) of the delivered frame (backing scale 1).
std::array<uint8_t, 4> frame_pixel(NdInstance* inst, uint32_t x, uint32_t y) {
    FrameBufferInfo frame{};
    if (d().frame_buffer_info(inst, &frame) != 1 || x >= frame.width || y >= frame.height) return {0, 0, 0, 0};
    const uint8_t* p = frame.pixels + (size_t{y} * frame.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// A 16 x 16 image of one opaque colour, as a graph file and as a one-frame parts sheet.
std::vector<uint8_t> flat_rgba(uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px;
    for (int i = 0; i < 16 * 16; ++i) px.insert(px.end(), {r, g, b, 255});
    return px;
}

void write_pictures(Session& s) {
    lumo::tools::PackWriter bg;
    bg.add("white.hzc", lumo::tools::write_nvsg(lumo::tools::NvsgImage::from_rgba(16, 16, flat_rgba(255, 255, 255))));
    bg.add("black.hzc", lumo::tools::write_nvsg(lumo::tools::NvsgImage::from_rgba(16, 16, flat_rgba(0, 0, 0))));
    bg.add("blue.hzc", lumo::tools::write_nvsg(lumo::tools::NvsgImage::from_rgba(16, 16, flat_rgba(0, 0, 255))));
    bg.add("red.hzc", lumo::tools::write_nvsg(lumo::tools::NvsgImage::from_rgba(16, 16, flat_rgba(255, 0, 0))));
    const std::vector<std::vector<uint8_t>> frames{flat_rgba(255, 255, 255)};
    bg.add("part.hzc", lumo::tools::write_nvsg(lumo::tools::NvsgImage::parts_from_rgba(16, 16, frames)));
    ASSERT_TRUE(s.game.write_pack("bg.bin", bg).ok());
}

// Shows graph `graph` through sprite prim `prim` at (x, 0).
void show_graph(ScriptBuilder& b, int prim, int graph, int x) {
    b.syscall("PrimSetSprt", {prim, graph, x, 0});
    b.syscall("PrimSetDraw", {prim, 1});
    b.syscall("PrimGroupIn", {prim, 0});
}

// Saves in slot 5; the script goes on at `left` after the save and at `loaded` when a load brings it back.
void save_then(ScriptBuilder& b, const char* left, const char* loaded) {
    b.syscall("SaveCreate", {3, 5});
    b.syscall("ThreadNext").push(Arg::ret()).jz(left);
    b.jmp(loaded);
}

// Steps (at most 60 of 100 ms) until the save file exists.
bool step_until_saved(Session& s) {
    const fs::path slot = fs::path(s.save_path) / "save/lumo_s005.bin";
    for (int i = 0; i < 60 && !fs::exists(slot); ++i)
        if (d().step(s.inst, 0.1) != 1) return false;
    return fs::exists(slot);
}

void expect_grey(const std::array<uint8_t, 4>& px, int value, const std::string& where) {
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(px[c], value, 2) << where << " channel " << c;
}

// White pictures darkened twice by half show 63 (255 · 0.5 · 0.5), and so they do after a load: graph
// 20 toned twice with GraphRGB, and a parts sheet toned twice with PartsRGB whose entry the loaded
// script draws again into graph 21.
TEST(PluginLoad, TonedGraphsAndPartsComeBackAsTheyWereSaved) {
    REQUIRE_PLUGIN();
    ScriptBuilder b = main_script("Plugin Tone");
    b.syscall("GraphLoad", {20, "bg/white.hzc"});
    b.syscall("GraphRGB", {20, 50, 50, 50});
    b.syscall("GraphRGB", {20, 50, 50, 50});
    show_graph(b, 6, 20, 0);
    b.syscall("GraphLoad", {21, "bg/black.hzc"});
    b.syscall("PartsLoad", {1, "bg/part.hzc"});
    b.syscall("PartsAssign", {1, 21});
    b.syscall("PartsRGB", {1, 50, 50, 50});
    b.syscall("PartsRGB", {1, 50, 50, 50});
    b.syscall("PartsSelect", {1, 0});
    show_graph(b, 7, 21, 32);
    save_then(b, "left", "loaded");
    b.label("left");
    b.syscall("ThreadWait", {300});
    b.syscall("Load", {5});
    b.label("loaded");
    b.syscall("PartsSelect", {1, 0});
    b.label("idle");
    b.syscall("ThreadNext");
    b.jmp("idle");
    Session s(b);
    write_pictures(s);
    START_OR_SKIP(s);
    step_for(s.inst, 3);
    expect_grey(frame_pixel(s.inst, 8, 8), 63, "graph before the load");
    expect_grey(frame_pixel(s.inst, 40, 8), 63, "parts before the load");
    ASSERT_TRUE(step_until_saved(s));
    step_for(s.inst, 25);  // the load and its fade to black and back
    expect_grey(frame_pixel(s.inst, 8, 8), 63, "graph after the load");
    expect_grey(frame_pixel(s.inst, 40, 8), 63, "parts drawn after the load");
}

// The scene the player leaves makes prim 7 speak with the music (its mouth images are red); the saved
// scene showed a blue picture on prim 7. After the load prim 7 shows the blue picture, frame after
// frame: the left scene's lip sync ends with the load.
TEST(PluginLoad, ALoadEndsTheLipSyncOfTheSceneLeft) {
    REQUIRE_PLUGIN();
    ScriptBuilder b = main_script("Plugin Lips");
    b.syscall("GraphLoad", {20, "bg/blue.hzc"});
    b.syscall("GraphLoad", {21, "bg/red.hzc"});
    show_graph(b, 7, 20, 0);
    save_then(b, "left", "idle");
    b.label("left");
    b.syscall("AudioLoad", {0, std::string(lumo::tools::kDemoDuskMusic)});
    b.syscall("AudioPlay", {0, 1});
    b.syscall("PrimSetSprt", {7, 21, 0, 0});
    b.syscall("LipAnim", {7, 0, 21, 100, 21, 100});
    b.syscall("LipSync", {7, 1});
    b.syscall("ThreadWait", {1000});
    b.syscall("Load", {5});
    b.label("idle");
    b.syscall("ThreadNext");
    b.jmp("idle");
    Session s(b);
    write_pictures(s);
    ASSERT_TRUE(lumo::tools::write_demo_audio(s.game.path()).ok());
    START_OR_SKIP(s);
    ASSERT_TRUE(step_until_saved(s));
    // A slow sound load (a sanitized build on a busy machine) pauses the script until a later step:
    // step until each scene is on screen, then watch it.
    constexpr std::array<uint8_t, 4> kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255};
    for (int i = 0; i < 100 && frame_pixel(s.inst, 8, 8) != kRed; ++i) ASSERT_EQ(d().step(s.inst, 0.1), 1);
    EXPECT_EQ(frame_pixel(s.inst, 8, 8), kRed) << "the left scene";
    // The rest of the wait, the load and its fade to black and back.
    for (int i = 0; i < 300 && frame_pixel(s.inst, 8, 8) != kBlue; ++i) ASSERT_EQ(d().step(s.inst, 0.1), 1);
    for (int sample = 0; sample < 10; ++sample) {
        EXPECT_EQ(frame_pixel(s.inst, 8, 8), kBlue) << "sample " << sample;
        ASSERT_EQ(d().step(s.inst, 0.1), 1);
    }
}

// A game saved with a line on screen and loaded in a new session with translation requests on: the
// restored line is requested as a printed one is.
TEST(PluginLoad, TheRestoredLineIsSentForTranslationInANewSession) {
    REQUIRE_PLUGIN();
    // The first slice loads slot 5 (nothing happens while there is none), then shows a line and saves.
    ScriptBuilder b = main_script("Plugin Load Line");
    b.syscall("Load", {5});
    b.syscall("TextBuff", {0, 600, 120});
    b.syscall("TextSpeed", {0, 0});
    b.syscall("PrimSetText", {5, 0, 20, 300});
    b.syscall("PrimGroupIn", {5, 0});
    b.syscall("TextPrint", {0, "Good morning, Taro"});
    b.syscall("SaveCreate", {3, 5});
    b.label("idle");
    b.syscall("ThreadNext");
    b.jmp("idle");

    Session first(b);
    START_OR_SKIP(first);
    ASSERT_TRUE(step_until_saved(first));
    d().destroy(first.inst);
    first.inst = nullptr;

    Session second(b, R"({"encoding":3,"backing_scale":1})", first.save_path);
    ASSERT_NE(second.inst, nullptr) << last_error(nullptr);
    EXPECT_EQ(d().set_translation_mode(second.inst, 1, 1, 1), 0);
    START_OR_SKIP(second);
    std::string request;
    for (int i = 0; i < 30 && poll(second.inst, request) != 1; ++i) ASSERT_EQ(d().step(second.inst, 0.1), 1);
    ASSERT_FALSE(request.empty()) << "the restored line was not requested";
    const nlohmann::json doc = nlohmann::json::parse(request);
    EXPECT_EQ(doc["kind"], "unit");
    EXPECT_EQ(doc["source"], "Good morning, Taro");
}

}  // namespace
// A slot save that cannot be written is tried in three frames and then given up: one error, the save's
// own, naming the system's reason; none of the frames reports a render failure.
TEST(PluginSaves, AFailedSlotSaveIsOneSaveErrorWithTheSystemsReason) {
    REQUIRE_PLUGIN();
    ScriptBuilder b(lumo::utils::Nls::UTF8);
    b.title("Plugin Save Fails").globals(4, 4).entry("main").resolution(0);
    b.func("main", 0, 0);
    b.syscall("SaveCreate", {0, "blocked"});
    b.syscall("SaveWrite", {3});
    b.label("loop");
    b.syscall("ThreadNext");
    b.jmp("loop");
    Session s(b);
    block_saves(s);
    START_OR_SKIP(s);
    const int errors_before = report_of(s.inst).value("errors", 0);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(d().step(s.inst, 0.05), 1) << last_error(s.inst);
    const nlohmann::json report = report_of(s.inst);
    EXPECT_EQ(log_lines_with(report, "save failed: save slot 3: giving up after 3 failed writes: "
                                     "write save/lumo_s003.bin: Not a directory (os error 20)"),
              1u)
        << report.value("recent_log", "");
    EXPECT_EQ(log_lines_with(report, "render_frame failed"), 0u) << report.value("recent_log", "");
    EXPECT_EQ(report.value("errors", 0), errors_before + 1) << report.value("recent_log", "");
    EXPECT_EQ(report.value("saves", 0), 0);
}

// The global data that cannot be written: the host's save call and the engine's stop both fail with
// the system's reason in the last error and an error in the report; a save that succeeds again clears
// the last error.
TEST(PluginSaves, AFailedGlobalSaveIsAnErrorTheHostSeesUntilASaveSucceeds) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    const std::string failure =
        "saving the game's global data failed: write save/lumo_global.bin: Not a directory (os error 20)";
    const fs::path blocker = fs::path(s.save_path) / "save";
    fs::remove_all(blocker);
    block_saves(s);
    const int errors_before = report_of(s.inst).value("errors", 0);

    EXPECT_EQ(d().save_global_data(s.inst), -1);
    EXPECT_EQ(last_error(s.inst), failure);
    EXPECT_EQ(report_of(s.inst).value("errors", 0), errors_before + 1);

    fs::remove(blocker);
    EXPECT_EQ(d().save_global_data(s.inst), 0);
    EXPECT_EQ(last_error(s.inst), "") << "a save that succeeds clears the failure";
    EXPECT_EQ(report_of(s.inst).value("global_saves", 0), 1);

    fs::remove_all(blocker);
    block_saves(s);
    d().request_stop(s.inst);
    EXPECT_EQ(d().step(s.inst, 0.016), 0);
    EXPECT_EQ(last_error(s.inst), failure) << "the stop's global save failed";
    const nlohmann::json report = report_of(s.inst);
    EXPECT_GE(report.value("errors", 0), errors_before + 2);
    EXPECT_EQ(log_lines_with(report, failure), 2u) << report.value("recent_log", "");
}

// A global save that fails at the stop is one error for the host: the engine's own save on the way
// out fails the same way and is logged as a warning, not counted again. A save that succeeded before
// the stop does not hide the stop's failure.
TEST(PluginSaves, AFailedGlobalSaveAtTheStopIsOneError) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1);
    EXPECT_EQ(d().save_global_data(s.inst), 0);
    const fs::path blocker = fs::path(s.save_path) / "save";
    fs::remove_all(blocker);
    block_saves(s);
    const nlohmann::json before = report_of(s.inst);
    const int errors_before = before.value("errors", 0);
    const int warnings_before = before.value("warnings", 0);

    d().request_stop(s.inst);
    EXPECT_EQ(d().step(s.inst, 0.016), 0);
    const nlohmann::json report = report_of(s.inst);
    EXPECT_EQ(report.value("errors", 0), errors_before + 1) << report.value("recent_log", "");
    EXPECT_EQ(log_lines_with(report, "saving the game's global data failed: "), 1u) << report.value("recent_log", "");
    EXPECT_EQ(log_lines_with(report, "Failed to save global savedata on exit: "), 1u) << report.value("recent_log", "");
    EXPECT_EQ(report.value("warnings", 0), warnings_before + 1);
}

// Twelve packs of 1,048,576 records beside the game (sparse files whose tables are zeros, so each
// costs a header and a few MiB of reading): start returns, the packs that fit the game's budget are
// mounted, and every other one is refused by name with a warning.
TEST(PluginPacks, PacksPastTheGamesIndexBudgetAreRefusedByName) {
    REQUIRE_PLUGIN();
    ScriptBuilder script = tile_script();
    Session s(script);
    constexpr uint64_t kRecords = uint64_t{1} << 20;
    for (int i = 0; i < 12; ++i) {
        std::vector<uint8_t> header(9, 0);
        header[0] = 0x00, header[1] = 0x00, header[2] = 0x10, header[3] = 0x00;  // 1,048,576 records
        header[4] = 1;                                                           // a name table of one 0x00
        const fs::path path = fs::path(s.game_path) / fmt::format("big{:02}.bin", i);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), 8);
        fs::resize_file(path, 8 + 12 * kRecords + 1);
    }
    START_OR_SKIP(s);
    ASSERT_EQ(d().step(s.inst, 0.016), 1) << last_error(s.inst);
    const nlohmann::json report = report_of(s.inst);
    const std::string log = report.value("recent_log", "");
    size_t refused = 0;
    for (int i = 0; i < 12; ++i) {
        refused += log_lines_with(report, fmt::format("skipping pack big{:02}.bin: pack has 1048576 records, more "
                                                      "than the 0 left of the game's 2097152",
                                                      i));
    }
    EXPECT_EQ(refused, 10u) << log;
}
