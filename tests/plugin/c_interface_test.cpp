// The plug-in's C face through its descriptor, linked statically: the descriptor's bytes, create and
// its folder rules, one game per process, last errors, handle checks, the time quantisation, the audio
// pull's bounds and the slots that need no running engine.
#include "plugin/android_plugin.h"
#include "plugin/descriptor.h"
#include "plugin/lib.h"

#include "engine/audio_player/host_audio.h"
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace fonts = lumo::subsystem::resources::text_manager;
using lumo::testing::TempDir;
using ndlumo::android_plugin::descriptor;

// The tests call the slots through the descriptor's function pointers, so a slot wired to the
// wrong function fails here too.
const PluginDescriptor& d() { return *descriptor(); }

// Copies the text at once, so callers do not depend on how long the returned pointer lives. A null
// pointer becomes a visible marker, because it must stay distinct from an empty text.
std::string last_error(NdInstance* inst) {
    const char* text = d().last_error(inst);
    return text == nullptr ? std::string("<null>") : std::string(text);
}

// A game folder with one file in it, and the name of a save folder that does not exist yet. The
// temporary folder has to be declared first, since the two paths are initialised from it in member
// order.
struct Folders {
    TempDir temp;
    std::string game = (temp / "game").string();
    std::string save = (temp / "save").string();
    Folders() {
        fs::create_directories(game);
        temp.write("game/readme.txt", "x");
    }
};

// Stores the pointers of the strings passed in, not copies, so those strings must still exist when
// create runs; a temporary would leave them dangling. The fields not set here are zero or null.
CreateParams params_for(const std::string& game, const std::string& save, const char* options = nullptr) {
    CreateParams params{};
    params.game_folder = game.c_str();
    params.save_folder = save.c_str();
    params.options_json = options;
    return params;
}

// Destroys the instance at the end of a test, so later tests can create again.
struct Owned {
    NdInstance* inst = nullptr;
    explicit Owned(NdInstance* i) : inst(i) {}
    // Declare an Owned after the Folders it uses: locals are destroyed in reverse order, so the
    // instance goes while its folders still exist. A refused create leaves null here, and a test
    // that destroys the instance by hand must set null too.
    ~Owned() {
        if (inst != nullptr) d().destroy(inst);
    }
    // A copy would destroy the same handle twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
};

// Dereferences the lookup without a check, so it is for live instances only.
ndlumo::EngineSession& session_of(NdInstance* inst) { return *ndlumo::resolve_instance(inst)->session; }

// ---- the descriptor

TEST(PluginDescriptor, BytesAsTheHostReadsThem) {
    const PluginDescriptor* first = descriptor();
    // The address has to be the same on each call.
    ASSERT_EQ(first, descriptor());
    uint8_t bytes[280];
    // Reading raw bytes at fixed offsets catches a reordered or resized field, which a test using
    // the member names would miss because it is compiled against the same header.
    std::memcpy(bytes, first, sizeof bytes);
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, bytes + off, 4);
        return v;
    };
    // Pointers are read as 64-bit values, so the layout checked here is that of a 64-bit build.
    auto ptr = [&](size_t off) {
        uint64_t v;
        std::memcpy(&v, bytes + off, 8);
        return v;
    };
    EXPECT_EQ(u32(0), 2u);
    EXPECT_EQ(u32(4), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(ptr(8)), "lumo");
    EXPECT_STREQ(reinterpret_cast<const char*>(ptr(16)), "ndlumo 0.1.0 (lumo 9f07ade)");
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(ptr(16))), 27u);
    EXPECT_EQ(u32(24), 1u);
    EXPECT_EQ(u32(28), 1u);
    // The offsets of the slots that must be null. From 32 to 280 there are 248 / 8 = 31 slots, and
    // 31 - 6 = 25 must be set.
    const std::vector<size_t> empty = {112, 120, 128, 184, 264, 272};
    int set = 0;
    for (size_t off = 32; off < 280; off += 8) {
        const bool should_be_empty = std::find(empty.begin(), empty.end(), off) != empty.end();
        EXPECT_EQ(ptr(off) == 0, should_be_empty) << "slot at " << off;
        set += ptr(off) != 0 ? 1 : 0;
    }
    EXPECT_EQ(set, 25);
}

TEST(PluginDescriptor, ConcurrentFirstCallsAgree) {
    const PluginDescriptor* seen[4] = {};
    std::vector<std::thread> threads;
    // Each thread writes only its own element and all are joined before the comparison, so the
    // test adds no race of its own.
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = descriptor(); });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// ---- time quantisation

TEST(PluginStepTime, QuantisesWithABoundedCarry) {
    struct Case {
        double dt;
        double carry_in;
        uint32_t ms;
        double carry_out;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The step in milliseconds plus the carry is cut to a whole number of at least 1, and the rest
    // is the new carry. For 0.0105 that is 10.5, so 10 with 0.5 kept, and the next such step gives
    // 10.5 + 0.5 = 11. A zero step passes 1 and carries 0 - 1 = -1.
    const Case cases[] = {
        {0.0, 0.0, 1, -1.0},      // a zero step still passes 1 ms and owes it
        {0.016, -1.0, 15, 0.0},   // the debt shortens the next step
        {5.0, 0.0, 100, 0.0},     // at most 0.1 s per step
        {nan, 0.5, 1, -0.5},      // not finite: only the carry
        {inf, 0.0, 1, -1.0},
        {-inf, 0.0, 1, -1.0},
        {-3.0, 0.0, 1, -1.0},     // negative: 0
        {0.0, -1.0, 1, -1.0},     // repeated zero steps never bank more than 1 ms of debt
        {0.0105, 0.0, 10, 0.5},
        {0.0105, 0.5, 11, 0.0},
        {0.01, nan, 10, 0.0},     // a broken carry is dropped
        {0.01, 1e300, 11, 0.0},   // and a huge one is bounded
    };
    for (const Case& c : cases) {
        double carry = c.carry_in;
        EXPECT_EQ(ndlumo::android_plugin::quantise_step(c.dt, carry), c.ms) << c.dt << " " << c.carry_in;
        // The carry is compared with a tolerance because values such as 0.0105 have no exact
        // binary form.
        EXPECT_NEAR(carry, c.carry_out, 1e-9) << c.dt << " " << c.carry_in;
    }
    double carry = 0;
    // Without a bound, a thousand zero steps would build up a second of debt and swallow many real
    // steps. With it, the next 0.1 s gives 100 - 1 = 99.
    for (int i = 0; i < 1000; ++i) ndlumo::android_plugin::quantise_step(0.0, carry);
    EXPECT_GE(carry, -1.0);
    EXPECT_EQ(ndlumo::android_plugin::quantise_step(0.1, carry), 99u);
}

TEST(PluginStepTime, SaturatingAdd) {
    EXPECT_EQ(ndlumo::android_plugin::saturating_add(1, 2), 3u);
    // A plain unsigned addition would wrap round to 3 here.
    EXPECT_EQ(ndlumo::android_plugin::saturating_add(UINT64_MAX - 1, 5), UINT64_MAX);
}

// ---- last errors

TEST(PluginLastError, FreshThreadGivesEmptyText) {
    std::string seen = "<unset>";
    // The last error belongs to a thread, and the test's own thread may hold text from an earlier
    // test, so a new thread is needed to see the initial state. The join makes the read of seen
    // below safe from a race.
    std::thread([&] {
        const char* text = d().last_error(nullptr);
        seen = text == nullptr ? "<null>" : text;
    }).join();
    EXPECT_EQ(seen, "");
}

TEST(PluginLastError, NulBytesBecomeSpaces) {
    // The explicit length is needed, since a view made from the literal alone would end at the
    // NUL. The same would happen to a host reading the returned C string, hence the replacement by
    // a space.
    ndlumo::set_last_error(std::string_view("a\0b", 3));
    EXPECT_EQ(last_error(nullptr), "a b");
}

TEST(PluginLastError, InstanceCopiesAreFreshBuffersOfEqualText) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr) << last_error(nullptr);
    EXPECT_EQ(d().step(inst.inst, 0.016), -1);
    const char* first = d().last_error(inst.inst);
    // The text is copied before the second call, so the comparison does not rely on the first
    // buffer's content lasting.
    const std::string first_text = first;
    const char* second = d().last_error(inst.inst);
    // This compares addresses, while the next line compares the characters.
    EXPECT_NE(first, second);
    EXPECT_EQ(first_text, second);
    EXPECT_EQ(first_text, "the game has not started");
}

TEST(PluginLastError, SessionAndThreadErrorsAreSeparate) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    // The thread's error is set first and the instance's second, so a shared store would show the
    // later text in both places.
    ndlumo::set_last_error("thread failure");
    // A lone 0xff byte cannot occur in UTF-8, so the text is refused before its JSON matters.
    EXPECT_EQ(d().submit_translation(inst.inst, "\xff"), -1);
    EXPECT_EQ(last_error(inst.inst), "ndlumo_submit_translation: invalid UTF-8 json");
    EXPECT_EQ(last_error(nullptr), "thread failure");
}

// ---- create

TEST(PluginCreate, NullParamsLeaveTheLastErrorAlone) {
    ndlumo::set_last_error("before");
    EXPECT_EQ(d().create(nullptr, nullptr), nullptr);
    // This refusal leaves no message of its own: a host that passes null sees whatever error was
    // there before.
    EXPECT_EQ(last_error(nullptr), "before");
}

TEST(PluginCreate, FolderErrors) {
    Folders f;
    fs::create_directories(fs::path(f.game) / "sub");
    // The link lies outside the game folder but points into it, so comparing the path texts alone
    // would let it through.
    fs::create_symlink(fs::path(f.game) / "sub", f.temp / "link_into_game");
    const std::string missing = (f.temp / "nope").string();
    const std::string file_game = (f.temp / "game/readme.txt").string();
    // This path and the one through the link do not exist yet, so the check has to resolve as much
    // as exists and then compare.
    const std::string rel_inside = f.game + "/sub/../sub/x";
    const std::string via_link = (f.temp / "link_into_game/saves").string();
    const std::string game_slash = f.game + "/";
    struct Case {
        const char* game;
        const char* save;
        std::string error;
    };
    // The table holds pointers into the strings above, which must outlive the loop. Bytes that are
    // not UTF-8 count as a missing folder, and the game folder itself counts as being inside.
    const Case cases[] = {
        {nullptr, f.save.c_str(), "the game folder is missing"},
        {"", f.save.c_str(), "the game folder is missing"},
        {"\xff\xfe", f.save.c_str(), "the game folder is missing"},
        {f.game.c_str(), nullptr, "the save folder is missing"},
        {missing.c_str(), f.save.c_str(), "the game folder " + missing + " does not exist"},
        {file_game.c_str(), f.save.c_str(), "the game folder " + file_game + " does not exist"},
        {f.game.c_str(), f.game.c_str(), "the save folder must be outside the game folder"},
        {f.game.c_str(), game_slash.c_str(), "the save folder must be outside the game folder"},
        {f.game.c_str(), rel_inside.c_str(), "the save folder must be outside the game folder"},
        {f.game.c_str(), via_link.c_str(), "the save folder must be outside the game folder"},
    };
    for (const Case& c : cases) {
        CreateParams params{};
        params.game_folder = c.game;
        params.save_folder = c.save;
        EXPECT_EQ(d().create(&params, nullptr), nullptr) << c.error;
        EXPECT_EQ(last_error(nullptr), c.error);
        // A refused create must give back the process's single game place, or no later create
        // could succeed.
        EXPECT_FALSE(ndlumo::game_running());
    }
    // The save folder must be checked before it is created; otherwise a refusal would already have
    // written into the game folder.
    EXPECT_FALSE(fs::exists(fs::path(f.game) / "sub/x"));
    EXPECT_FALSE(fs::exists(fs::path(f.game) / "sub/saves"));
}

TEST(PluginCreate, PathsInsideAreComponentWise) {
    struct Case {
        const char* inner;
        const char* outer;
        bool inside;
    };
    // A text prefix is not enough: /a/bc begins with /a/b but is a sibling. Equal paths count as
    // inside, and doubled or trailing slashes make no difference.
    const Case cases[] = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a", "/a/b", false},    {"/a//b/", "/a/b", true}, {"/x/b", "/a/b", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ndlumo::path_inside(c.inner, c.outer), c.inside) << c.inner << " " << c.outer;

    TempDir temp;
    fs::create_directories(temp / "real/sub");
    fs::create_symlink(temp / "real", temp / "link");
    // The expected path is made canonical, as the temporary folder may itself be reached through a
    // link.
    const std::string real = fs::canonical(temp.path() / "real").string();
    // The link becomes real, sub and .. cancel out, and new/x is appended although it does not
    // exist.
    EXPECT_EQ(ndlumo::resolve_lenient((temp / "link/sub/../new/x").string()), real + "/new/x");
    EXPECT_EQ(ndlumo::resolve_lenient((temp / "link/./sub").string()), real + "/sub");
    // Going up from the root stays at the root.
    EXPECT_EQ(ndlumo::resolve_lenient("/../.."), "/");
}

TEST(PluginCreate, SaveFolderIsCreatedAndAGameInsideItIsFine) {
    TempDir temp;
    const std::string save = (temp / "save").string();
    const std::string game = (temp / "save/games/one").string();
    fs::create_directories(game);
    const std::string deep_save = (temp / "a/b/c").string();
    {
        // The inner block destroys this instance before the second create, which would otherwise
        // be refused because a game is still running.
        CreateParams params = params_for(game, deep_save);
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr) << last_error(nullptr);
        // Missing parents are created as well: none of a, b and c existed.
        EXPECT_TRUE(fs::is_directory(deep_save));
    }
    // Only a save folder inside the game is refused; here the nesting is the other way round.
    CreateParams params = params_for(game, save);
    Owned inst(d().create(&params, nullptr));
    EXPECT_NE(inst.inst, nullptr) << last_error(nullptr);
}

TEST(PluginCreate, OneGamePerProcess) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    // A raw handle and not an Owned, because the test destroys it by hand and goes on using it
    // afterwards.
    NdInstance* first = d().create(&params, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(ndlumo::game_running());
    EXPECT_EQ(d().create(&params, nullptr), nullptr);
    EXPECT_EQ(last_error(nullptr), "another ORVO game is still running in this process");
    // The first instance is untouched.
    EXPECT_EQ(d().save_global_data(first), 0);
    d().destroy(first);
    EXPECT_FALSE(ndlumo::game_running());
    // A destroyed handle is no instance any more.
    EXPECT_EQ(d().start(first), -1);
    // The old handle is rejected with -1 by each of these calls, so a host that holds on to it
    // gets an error.
    EXPECT_EQ(d().step(first, 0.016), -1);
    EXPECT_EQ(d().save_global_data(first), -1);
    d().destroy(first);  // twice: nothing
    // Creating again shows that destroy released the place and that the second destroy did not
    // upset the count.
    Owned second(d().create(&params, nullptr));
    EXPECT_NE(second.inst, nullptr);
}

TEST(PluginCreate, ForeignHandlesAreNoInstance) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    // Zeroed, aligned memory that belongs to the test, so even a lookup that read from it would
    // not fault. What counts is that an address which create did not hand out is refused.
    alignas(16) uint8_t junk[512] = {};
    NdInstance* foreign = reinterpret_cast<NdInstance*>(junk);
    EXPECT_EQ(d().start(foreign), -1);
    EXPECT_EQ(d().step(foreign, 0.016), -1);
    EXPECT_EQ(d().command(foreign, 0, 0), -1);
    EXPECT_EQ(d().session_report(foreign, nullptr, 0), -1);
    SurfaceInfo info{};
    d().surface_info(foreign, &info);
    // A filled structure reports its size as 72, so 0 shows that nothing was written.
    EXPECT_EQ(info.size, 0u);
    d().destroy(foreign);
    d().request_stop(foreign);
    // On a live instance this value pauses the game. The real instance is checked next, so a
    // foreign handle must not fall through to it.
    d().lifecycle(foreign, 2);
    EXPECT_FALSE(ndlumo::resolve_instance(inst.inst)->paused.load());
    EXPECT_TRUE(ndlumo::game_running());
}

TEST(PluginCreate, OptionsAndParameters) {
    struct Case {
        const char* options;
        double backing_scale;
        bool hidpi;
        uint32_t encoding;
    };
    // The backing scale ends up as 1 or 2: 1.4 rounds down, 1.5 up, 7 is capped and 0.2 raised.
    // Numbers in strings count, while zero, negative or unreadable values give the default of 2. A
    // root that is not an object, or JSON that does not parse, leaves all defaults even if it
    // names a valid option.
    const Case cases[] = {
        {nullptr, 2, true, 0},
        {R"({"backing_scale":1.4})", 1, true, 0},
        {R"({"backing_scale":1.5})", 2, true, 0},
        {R"({"backing_scale":7})", 2, true, 0},
        {R"({"backing_scale":0.2})", 1, true, 0},
        {R"({"backing_scale":"1.6"})", 2, true, 0},
        {R"({"backing_scale":0})", 2, true, 0},
        {R"({"backing_scale":-1})", 2, true, 0},
        {R"({"backing_scale":"big"})", 2, true, 0},
        {R"({"text_hidpi":"Off"})", 2, false, 0},
        {R"({"text_hidpi":null})", 2, true, 0},
        {R"({"text_hidpi":0})", 2, false, 0},
        {R"({"encoding":"gbk"})", 2, true, 2},
        {R"({"encoding":5})", 2, true, 5},
        {R"([{"text_hidpi":false}])", 2, true, 0},
        {R"({"text_hidpi":false)", 2, true, 0},
    };
    Folders f;
    for (const Case& c : cases) {
        CreateParams params = params_for(f.game, f.save, c.options);
        // Each pass destroys its instance before the next one creates, as only one may exist at a
        // time.
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr);
        const ndlumo::EngineSession& s = session_of(inst.inst);
        EXPECT_EQ(s.backing_scale, c.backing_scale) << c.options;
        EXPECT_EQ(s.options.text_hidpi, c.hidpi) << c.options;
        EXPECT_EQ(s.encoding, c.encoding) << c.options;
    }
    CreateParams params = params_for(f.game, f.save);
    // An invalid sample rate falls back to 48000, a text scale of 3 is limited to 2, and any
    // nonzero mute value such as 7 counts as true.
    params.sample_rate = -5;
    params.text_scale = 3.0f;
    params.start_muted = 7;
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    EXPECT_EQ(session_of(inst.inst).sample_rate, 48000);
    EXPECT_EQ(session_of(inst.inst).options.text_scale, 2.0f);
    EXPECT_TRUE(ndlumo::resolve_instance(inst.inst)->muted.load());
}

TEST(PluginCreate, PathOptionsAreRecordedForStart) {
    struct Case {
        const char* options;
        std::vector<std::string> font_paths;
        std::optional<std::string> custom_font;
        std::optional<std::string> overlay;
    };
    // The font list takes the translation entry first. A translation folder is followed by the
    // general font, but a translation font file replaces it. A value of the wrong type or a blank
    // one counts as absent, so the general font is used. Paths are trimmed, and /d and /d/ are one
    // entry. A path with a NUL inside is dropped, since a C path would be cut there.
    const Case cases[] = {
        {R"({"translation_fonts_dir":"  /fonts/cjk \n","font_path":"/a.ttf"})", {"/fonts/cjk", "/a.ttf"}, {}, {}},
        {R"({"translation_font_path":"/t.otf","font_path":"/a.ttf"})", {"/t.otf"}, {}, {}},
        {R"({"translation_font_path":5,"font_path":"/a.ttf"})", {"/a.ttf"}, {}, {}},
        {R"({"translation_font_path":"   ","font_path":"/a.ttf"})", {"/a.ttf"}, {}, {}},
        {R"({"translation_fonts_dir":"/d","font_path":"/d/"})", {"/d"}, {}, {}},
        {R"({"custom_font_path":" /c.ttf ","prepared_overlay_path":"/o.json"})", {}, "/c.ttf", "/o.json"},
        {R"({"custom_font_path":"a\u0000b","prepared_overlay_path":""})", {}, {}, {}},
    };
    Folders f;
    for (const Case& c : cases) {
        CreateParams params = params_for(f.game, f.save, c.options);
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr);
        const ndlumo::EngineSession& s = session_of(inst.inst);
        EXPECT_EQ(s.options.font_paths, c.font_paths) << c.options;
        EXPECT_EQ(s.options.custom_font_path, c.custom_font) << c.options;
        EXPECT_EQ(s.options.prepared_overlay_path, c.overlay) << c.options;
    }
}

// The Debian packages fonts-konatu and fonts-horai-umefont.
const char* kKonatu = "/usr/share/fonts/truetype/konatu/Konatu.ttf";
const char* kKonatuTohaba = "/usr/share/fonts/truetype/konatu/KonatuTohaba.ttf";
const char* kUmeTmo3 = "/usr/share/fonts/truetype/horai-umefont/ume-tmo3.ttf";
const char* kUmePmo3 = "/usr/share/fonts/truetype/horai-umefont/ume-pmo3.ttf";

// The font configuration and the system font folder are process-wide. The fixture points the
// folder at an empty temporary one and clears the configuration before and after, so fonts
// installed on the machine cannot change the results.
class PluginCreateFonts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* font : {kKonatu, kKonatuTohaba, kUmeTmo3, kUmePmo3}) {
            // Skipping in SetUp leaves out the test body, but TearDown still runs; it only
            // restores defaults, so it does no harm when nothing was set.
            if (!fs::exists(font)) GTEST_SKIP() << "missing " << font;
        }
        fs::create_directories(system_ / "fonts");
        ndlumo::set_system_fonts_folder((system_ / "fonts").string() + "/");
        fonts::clear_host_font_config();
    }
    void TearDown() override {
        // Restores the folder that the plug-in would use on Android, for the tests that follow.
        ndlumo::set_system_fonts_folder("/system/fonts/");
        fonts::clear_host_font_config();
    }
    TempDir system_;
};

TEST_F(PluginCreateFonts, FacesFromTheHostFolderAndTheTranslationFolderBesideIt) {
    Folders f;
    const fs::path host_fonts = f.temp / "fonts";
    fs::create_directories(host_fonts);
    fs::create_symlink(kKonatu, host_fonts / "Konatu.ttf");
    fs::create_directories(f.temp / "translation");
    // A fallback font in the system folder, linked to a real font file; it must turn up among the
    // extra fonts.
    fs::create_symlink(kUmePmo3, system_ / "fonts/DroidSansFallback.ttf");
    const std::string folder = host_fonts.string();
    CreateParams params = params_for(f.game, f.save);
    params.fonts_folder = folder.c_str();
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    auto config = fonts::host_font_config();
    ASSERT_TRUE(config.has_value());
    // The expected path is that of the link, not of its target.
    const std::string konatu = (host_fonts / "Konatu.ttf").string();
    EXPECT_EQ(config->ms_gothic, konatu);
    EXPECT_EQ(config->ms_pgothic, konatu);
    EXPECT_EQ(config->ms_pmincho, konatu);
    // With Konatu as the only face it also serves as gothic and proportional mincho, but
    // fixed-width mincho stays empty and is not filled by a substitute.
    EXPECT_EQ(config->ms_mincho, "");
    EXPECT_EQ(config->extra_fonts, std::vector<std::string>{(system_ / "fonts/DroidSansFallback.ttf").string()});
    // The translation folder beside the font folder is recorded even though it is empty.
    EXPECT_EQ(session_of(inst.inst).options.font_paths, std::vector<std::string>{(f.temp / "translation").string()});
}

TEST_F(PluginCreateFonts, TrailingSlashesOfTheFontsFolderGiveTheSameTranslationFolder) {
    // The parent of a path ending in a slash is that same folder in std::filesystem, so without
    // trimming the search would look for translation inside fonts and miss it.
    for (const char* suffix : {"", "/", "//"}) {
        SCOPED_TRACE(suffix);
        Folders f;
        const fs::path host_fonts = f.temp / "fonts";
        fs::create_directories(host_fonts);
        fs::create_symlink(kKonatu, host_fonts / "Konatu.ttf");
        // The content is no real font, yet the file is expected in the list, so it is not parsed
        // at this point.
        const std::string translation_font = f.temp.write("translation/NotoSansCJKsc-Regular.otf", "font").string();
        const std::string folder = host_fonts.string() + suffix;
        CreateParams params = params_for(f.game, f.save);
        params.fonts_folder = folder.c_str();
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr);
        // The font step and the session's font paths find the same folder.
        auto config = fonts::host_font_config();
        ASSERT_TRUE(config.has_value());
        EXPECT_EQ(config->extra_fonts, std::vector<std::string>{translation_font});
        EXPECT_EQ(session_of(inst.inst).options.font_paths,
                  std::vector<std::string>{(f.temp / "translation").string()});
        // Without this, a later pass could succeed on the configuration left by an earlier one.
        fonts::clear_host_font_config();
    }
}

TEST_F(PluginCreateFonts, AllFourFacesInTheirOrder) {
    Folders f;
    const fs::path host_fonts = f.temp / "fonts";
    fs::create_directories(host_fonts);
    for (const char* font : {kKonatu, kKonatuTohaba, kUmeTmo3, kUmePmo3}) {
        fs::create_symlink(font, host_fonts / fs::path(font).filename());
    }
    const std::string folder = host_fonts.string();
    CreateParams params = params_for(f.game, f.save);
    params.fonts_folder = folder.c_str();
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    auto config = fonts::host_font_config();
    ASSERT_TRUE(config.has_value());
    // With KonatuTohaba present, Konatu no longer stands in for gothic and keeps only the
    // proportional face.
    EXPECT_EQ(config->ms_gothic, (host_fonts / "KonatuTohaba.ttf").string());
    EXPECT_EQ(config->ms_mincho, (host_fonts / "ume-tmo3.ttf").string());
    EXPECT_EQ(config->ms_pgothic, (host_fonts / "Konatu.ttf").string());
    EXPECT_EQ(config->ms_pmincho, (host_fonts / "ume-pmo3.ttf").string());
}

TEST_F(PluginCreateFonts, AFailedCreateLeavesTheFontsItFound) {
    Folders f;
    fs::create_directories(f.temp / "fonts_kept");
    fs::create_symlink(kKonatu, f.temp / "fonts_kept/Konatu.ttf");
    fs::create_directories(f.temp / "fonts_refused");
    fs::create_symlink(kUmePmo3, f.temp / "fonts_refused/ume-pmo3.ttf");
    const std::string kept_folder = (f.temp / "fonts_kept").string();
    const std::string refused_folder = (f.temp / "fonts_refused").string();
    CreateParams params = params_for(f.game, f.save);
    params.fonts_folder = kept_folder.c_str();
    Owned first(d().create(&params, nullptr));
    ASSERT_NE(first.inst, nullptr) << last_error(nullptr);
    // A copy taken before the refused calls, for comparison after each of them.
    const std::optional<fonts::HostFontConfig> kept = fonts::host_font_config();
    ASSERT_TRUE(kept.has_value());
    ASSERT_EQ(kept->ms_gothic, (f.temp / "fonts_kept/Konatu.ttf").string());

    const std::string missing = (f.temp / "no_game").string();
    struct Case {
        const char* what;
        bool first_lives;
        std::string game;
        std::string error;
    };
    // The order matters: the first case needs the living instance, and the second destroys it so
    // that the game folder check is what refuses.
    const Case cases[] = {
        {"while the first instance holds the process", true, f.game,
         "another ORVO game is still running in this process"},
        {"after it is gone, for a missing game folder", false, missing,
         "the game folder " + missing + " does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.first_lives && first.inst != nullptr) {
            d().destroy(first.inst);
            // Set to null so that the destructor does not destroy the handle again.
            first.inst = nullptr;
        }
        CreateParams refused = params_for(c.game, f.save);
        // The refused call offers a different font, so a create that published fonts before its
        // checks were done would change the configuration and be caught.
        refused.fonts_folder = refused_folder.c_str();
        EXPECT_EQ(d().create(&refused, nullptr), nullptr);
        EXPECT_EQ(last_error(nullptr), c.error);
        const std::optional<fonts::HostFontConfig> now = fonts::host_font_config();
        ASSERT_TRUE(now.has_value());
        // In the second case this also shows that the configuration outlives the instance that set
        // it.
        EXPECT_TRUE(*now == *kept) << "the configuration names " << now->ms_gothic;
    }
}

TEST_F(PluginCreateFonts, NoFacesPublishNothingAndStartAsksForFonts) {
    Folders f;
    const std::string empty = (f.temp / "fonts").string();
    fs::create_directories(empty);
    CreateParams params = params_for(f.game, f.save);
    params.fonts_folder = empty.c_str();
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    // Create succeeds without fonts; the lack of them is reported by start, to the caller and to
    // the session log.
    EXPECT_FALSE(fonts::host_font_config().has_value());
    EXPECT_EQ(d().start(inst.inst), -1);
    EXPECT_EQ(last_error(inst.inst), "the game could not start: the host did not configure the ORVO fonts");
    EXPECT_GE(session_of(inst.inst).session_log->errors(), 1u);
}

TEST_F(PluginCreateFonts, UnreadableFacesLeaveTheReasonAsTheLastError) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content ("" empty, "*" a real font)
        bool unreadable_mode = false;
        bool published;
    };
    // One readable face is enough to publish. If files are found but none can be read, nothing is
    // published and the reason stays behind although create succeeds.
    const std::vector<Case> cases = {
        {"one empty face", {{"Konatu.ttf", ""}}, false, false},
        {"two empty faces", {{"KonatuTohaba.ttf", ""}, {"ume-pmo3.ttf", ""}}, false, false},
        {"a face nobody may read", {{"Konatu.ttf", "font"}}, true, false},
        {"an empty face beside a real one", {{"KonatuTohaba.ttf", ""}, {"ume-pmo3.ttf", "*"}}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.unreadable_mode && ::geteuid() == 0) continue;  // root reads any file
        fonts::clear_host_font_config();
        // Cleared because a successful create is expected to leave the text empty, and an error
        // from an earlier case would break that check.
        ndlumo::set_last_error("");
        Folders f;
        const fs::path host_fonts = f.temp / "fonts";
        fs::create_directories(host_fonts);
        for (const auto& [name, content] : c.files) {
            if (content == "*") {
                fs::create_symlink(kUmePmo3, host_fonts / name);
            } else {
                f.temp.write("fonts/" + name, content);
                if (c.unreadable_mode) fs::permissions(host_fonts / name, fs::perms::none);
            }
        }
        const std::string folder = host_fonts.string();
        CreateParams params = params_for(f.game, f.save);
        params.fonts_folder = folder.c_str();
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr) << "fonts are optional for create";
        EXPECT_EQ(fonts::host_font_config().has_value(), c.published);
        EXPECT_EQ(last_error(nullptr), c.published ? "" : "none of the builtin fonts is readable");
    }
}

// ---- slots without a running engine

TEST(PluginSlots, StepBeforeStartKeepsTheInstanceUsable) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d().step(inst.inst, 0.016), -1);
        EXPECT_EQ(last_error(inst.inst), "the game has not started");
    }
    // A step that comes too early is only a wrong order of calls. It must not be recorded as a
    // fault, which would say that the session itself had broken.
    EXPECT_FALSE(session_of(inst.inst).fault.has_value());
}

struct EventLog {
    std::vector<std::string> names;
    NdInstance* inst = nullptr;
    std::string error_inside;
};

// The user pointer brings back the log that was passed to create. The call into last_error uses
// the handle stored there, which the test can fill in only after create has returned.
void record_event(void* user, const char* name, const char* json) {
    auto* log = static_cast<EventLog*>(user);
    log->names.push_back(std::string(name) + json);
    // The lock is released: calling back in must not deadlock.
    log->error_inside = d().last_error(log->inst);
}

TEST(PluginSlots, StopRequestedByTheHostRaisesNoEvent) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    // Declared before the instance so that it is destroyed after it, and the callback's user
    // pointer stays valid through destroy.
    EventLog events;
    HostCallbacks callbacks{};
    callbacks.user = &events;
    callbacks.event = record_event;
    Owned inst(d().create(&params, &callbacks));
    ASSERT_NE(inst.inst, nullptr);
    events.inst = inst.inst;
    d().request_stop(inst.inst);
    // The stop takes effect in the next step, even before start, and gives 0. The second step
    // gives 0 again, so finished is a lasting state and not an error.
    EXPECT_EQ(d().step(inst.inst, 0.016), 0);
    EXPECT_TRUE(ndlumo::resolve_instance(inst.inst)->finished);
    EXPECT_EQ(d().step(inst.inst, 0.016), 0);
    EXPECT_TRUE(events.names.empty());
    EXPECT_TRUE(session_of(inst.inst).halted);
}

struct HostLines {
    std::vector<std::string> lines;
};

void record_log(void* user, int32_t level, const char* tag, const char* message) {
    static_cast<HostLines*>(user)->lines.push_back(std::to_string(level) + " " + tag + " " + message);
}

TEST(PluginSlots, AFailedStartReachesTheHostLog) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    HostLines host;
    HostCallbacks callbacks{};
    callbacks.user = &host;
    callbacks.log = record_log;
    Owned inst(d().create(&params, &callbacks));
    ASSERT_NE(inst.inst, nullptr);
    EXPECT_EQ(d().start(inst.inst), -1);
    const std::string error = last_error(inst.inst);
    // Only the beginning is compared, because the reason after it depends on what is missing first
    // in this setup.
    EXPECT_EQ(error.rfind("the game could not start: ", 0), 0u) << error;
    // The host receives the same text as the last error, at level 3 and with the tag lumo.
    EXPECT_NE(std::find(host.lines.begin(), host.lines.end(), "3 lumo " + error), host.lines.end());
}

TEST(PluginCreate, DeeplyNestedOrHugeOptionsAreJustNoOptions) {
    Folders f;
    // 20000 levels would exhaust the stack of a parser that recursed without a limit.
    const std::string nested = std::string(20000, '[') + std::string(20000, ']');
    const std::string object = "{\"text_hidpi\":" + nested + "}";
    // The padding alone is as long as the limit, so the whole text exceeds it. It is valid JSON
    // that turns the option off, so finding the option still on proves that the text was ignored.
    const std::string huge = "{\"text_hidpi\":false,\"pad\":\"" + std::string(ndlumo::kMaxOptionsJsonBytes, 'x') + "\"}";
    for (const std::string* options : {&nested, &object, &huge}) {
        CreateParams params = params_for(f.game, f.save, options->c_str());
        Owned inst(d().create(&params, nullptr));
        ASSERT_NE(inst.inst, nullptr);
        EXPECT_TRUE(session_of(inst.inst).options.text_hidpi);
    }
}

TEST(PluginSlots, PauseBeforeStartCountsAsAPausedStep) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    d().lifecycle(inst.inst, 2);
    EXPECT_TRUE(ndlumo::resolve_instance(inst.inst)->paused.load());
    // A paused step gives 1 even though the game has not started, so the pause is looked at before
    // the missing start. After the resume below the same call fails again.
    EXPECT_EQ(d().step(inst.inst, 0.016), 1);
    SurfaceInfo info{};
    d().surface_info(inst.inst, &info);
    EXPECT_EQ(info.paused, 1u);
    EXPECT_EQ(info.frames, 0u);  // statistics do not advance while paused
    d().lifecycle(inst.inst, 4);
    EXPECT_FALSE(ndlumo::resolve_instance(inst.inst)->paused.load());
    EXPECT_EQ(d().step(inst.inst, 0.016), -1);
    // The values 6 and 7 switch a mute of their own, kept apart from the one the host sets by
    // command, so neither undoes the other.
    d().lifecycle(inst.inst, 6);
    EXPECT_TRUE(ndlumo::resolve_instance(inst.inst)->lifecycle_muted.load());
    d().lifecycle(inst.inst, 7);
    EXPECT_FALSE(ndlumo::resolve_instance(inst.inst)->lifecycle_muted.load());
    // An unknown value has to be ignored; there is nothing to check beyond getting past the call.
    d().lifecycle(inst.inst, 99);
}

TEST(PluginSlots, FramesAndStatusWithoutAnEngine) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    FrameBufferInfo frame{};
    // A marker that would be overwritten if the slot filled the structure. The result 0 means
    // there is no frame yet, whereas -1 is kept for bad arguments.
    frame.width = 77;
    EXPECT_EQ(d().frame_buffer_info(inst.inst, &frame), 0);
    EXPECT_EQ(frame.width, 77u);  // untouched
    EXPECT_EQ(d().frame_buffer_info(inst.inst, nullptr), -1);
    EXPECT_EQ(d().frame_buffer_info(nullptr, &frame), -1);
    int32_t w = -3, h = -3;
    EXPECT_EQ(d().copy_frame_rgba(inst.inst, nullptr, 0, &w, &h), -1);
    // A failed copy must not touch the size outputs.
    EXPECT_EQ(w, -3);
    SurfaceInfo info{};
    d().surface_info(inst.inst, &info);
    // The size is filled in even without an engine, so a host can tell a valid answer from an
    // untouched structure.
    EXPECT_EQ(info.size, 72u);
    EXPECT_EQ(info.running, 0u);
    EXPECT_EQ(info.frame_flags, 4u);
    EXPECT_EQ(info.canvas_width, 0);
    EXPECT_EQ(info.version, 1u);
    EXPECT_EQ(d().save_global_data(inst.inst), 0);
    EXPECT_EQ(d().save_global_data(nullptr), -1);
}

TEST(PluginSlots, TranslationSlotsBeforeStart) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    // Starts with text so that the clearing to an empty string can be seen.
    char buffer[64] = "keep";
    EXPECT_EQ(d().poll_translation_request(inst.inst, buffer, sizeof buffer), 0);  // no engine: none
    EXPECT_STREQ(buffer, "");
    // No buffer with size 0 is allowed and gives the same answer.
    EXPECT_EQ(d().poll_translation_request(inst.inst, nullptr, 0), 0);
    EXPECT_EQ(d().set_translation_mode(inst.inst, 1, 0, 9), 0);
    EXPECT_EQ(session_of(inst.inst).options.translation_mode, (ndlumo::options::TranslationMode{true, false, 9}));
    // Queued for start: at most 16, later ones dropped but still accepted.
    for (int i = 0; i < 18; ++i) EXPECT_EQ(d().submit_translation(inst.inst, "{}"), 0) << i;
    // Of the 18 accepted texts 16 are kept, so a host that sends many before start cannot make the
    // queue grow without end.
    EXPECT_EQ(session_of(inst.inst).options.pending_translations.size(), 16u);

    EXPECT_EQ(d().set_translation_mode(nullptr, 1, 1, 1), -1);
    EXPECT_EQ(d().poll_translation_request(nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(d().submit_translation(nullptr, "{}"), -1);
    EXPECT_EQ(d().submit_translation(inst.inst, nullptr), -1);
}

// A created instance that has not started has a session but no engine: the message slot and the
// recent line give nothing, the layout export an empty text with sequence 0; a NULL instance -1.
TEST(PluginSlots, TextSlotsWithoutAnEngine) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    char speaker[16] = "keep";
    char text[16] = "keep";
    uint64_t id = 5;
    EXPECT_EQ(d().copy_current_message(inst.inst, &id, speaker, sizeof speaker, text, sizeof text), 0);
    // The message slot leaves the id alone when there is no message, but it clears both texts; the
    // layout export below does write its id, as 0.
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(speaker[0], '\0');
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(d().copy_current_message(nullptr, &id, speaker, sizeof speaker, text, sizeof text), -1);
    char out[16] = "keep";
    EXPECT_EQ(ndlumo::android_plugin::copy_recent_line_source(inst.inst, 0, out, sizeof out), -1);
    EXPECT_EQ(ndlumo::android_plugin::copy_text_layout(inst.inst, &id, out, sizeof out), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(ndlumo::android_plugin::copy_text_layout(nullptr, &id, out, sizeof out), -1);
}

TEST(PluginAudio, SilenceFillsTwiceTheFramesWhateverTheThirdArgument) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    struct Case {
        NdInstance* inst;
        uint64_t cap;
        int32_t frames;
        size_t written;
    };
    const Case cases[] = {
        {inst.inst, 64, 0, 0},     // no frames: nothing
        {inst.inst, 64, -4, 0},
        {inst.inst, 64, 8, 16},    // 2 x frames
        {inst.inst, 8, 8, 16},     // the third argument is not read: a host passing the frame count
        {inst.inst, 0, 8, 16},     // or 0 still gets the whole buffer
        {inst.inst, UINT64_MAX, 3, 6},
        {nullptr, 0, 3, 6},        // no instance: silence
        {inst.inst, 64, 32, 64},
    };
    for (const Case& c : cases) {
        // 80 samples are more than the largest case writes, 2 × 32 = 64, so the untouched tail
        // shows any overrun.
        std::vector<int16_t> buffer(80, 0x5555);
        d().render_audio(c.inst, buffer.data(), c.cap, c.frames);
        for (size_t i = 0; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], i < c.written ? 0 : 0x5555) << "cap " << c.cap << " frames " << c.frames << " at " << i;
        }
    }
    d().render_audio(inst.inst, nullptr, 64, 8);  // NULL output: nothing
}

// A source of sound that counts its pulls and plays a ramp over each chunk.
class Ramp final : public lumo::audio_player::HostAudioRenderer {
public:
    // Adds to what is already there, as a mixer source does. Sample i gives i / 256 - 1, so 0
    // gives -1.0 and 128 gives -0.5. The ramp starts again with each call, which makes chunk
    // borders visible in the output.
    void mix_into(std::span<float> out) override {
        ++pulls;
        chunk_sizes.push_back(out.size());
        for (size_t i = 0; i < out.size(); ++i) out[i] += static_cast<float>(i) / 256.0f - 1.0f;
    }
    int pulls = 0;
    std::vector<size_t> chunk_sizes;
};

TEST(PluginAudio, PullsTheEngineSoundInChunksConvertsAndMutes) {
    Folders f;
    CreateParams params = params_for(f.game, f.save);
    Owned inst(d().create(&params, nullptr));
    ASSERT_NE(inst.inst, nullptr);
    // What start arms once the engine runs; the pull itself needs nothing else.
    ndlumo::resolve_instance(inst.inst)->audio_ready.store(true);
    // Shared, so that the test can still read the counters after handing the source to the
    // registry.
    auto ramp = std::make_shared<Ramp>();
    // The registry is process-wide; a source left from elsewhere would be mixed in and change the
    // samples.
    lumo::audio_player::clear_host_renderers();
    lumo::audio_player::register_host_renderer(ramp);

    // 300 frames fill 600 of the 700 samples, leaving a tail to check.
    std::vector<int16_t> audio(700, 0x7777);
    d().render_audio(inst.inst, audio.data(), 300, 300);  // 600 samples: chunks of 512 and 88
    EXPECT_EQ(ramp->chunk_sizes, (std::vector<size_t>{512, 88}));
    // Full scale is 32767 on the negative side as well, so -32768 is not produced here.
    EXPECT_EQ(audio[0], -32767);                                   // -1.0
    EXPECT_EQ(audio[128], lumo::audio_player::host_slot_pcm16(-0.5f));
    EXPECT_EQ(audio[511], lumo::audio_player::host_slot_pcm16(511.0f / 256.0f - 1.0f));
    EXPECT_EQ(audio[512], -32767) << "the second chunk starts its own ramp";
    EXPECT_EQ(audio[600], 0x7777) << "nothing beyond 2 x frames";

    // Muted by the command or by the lifecycle: zeros, but the sound is still pulled to stay in time.
    for (const bool by_lifecycle : {false, true}) {
        auto* pi = ndlumo::resolve_instance(inst.inst);
        // Just one of the two mutes is on in each pass, so each has to silence the output by
        // itself.
        pi->muted.store(!by_lifecycle);
        pi->lifecycle_muted.store(by_lifecycle);
        const int before = ramp->pulls;
        std::fill(audio.begin(), audio.end(), 0x7777);
        d().render_audio(inst.inst, audio.data(), audio.size(), 16);
        // 16 frames are 32 samples and fit in one chunk, hence exactly one more pull.
        EXPECT_EQ(ramp->pulls, before + 1);
        for (size_t i = 0; i < 32; ++i) ASSERT_EQ(audio[i], 0) << i;
    }
    // Leaves no source behind for later tests in the same process.
    lumo::audio_player::clear_host_renderers();
}

}  // namespace
