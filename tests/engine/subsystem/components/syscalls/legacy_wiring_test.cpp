// The legacy tables as the text and configuration syscalls feed them on a real World: TextPrint's
// last line and recent-lines record, TextClear's page step over the real text slots, TextHistory
// showing an older page and coming back, and ConfigSet reaching sounds that already play.
#include "engine/subsystem/components/syscalls/legacy.h"

#include "engine/subsystem/world.h"
#include "tests/support/script_vm.h"
#include "tests/support/world_calls.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace lumo::subsystem::components::syscalls {
namespace {

using testing::call;
using tools::ScriptBuilder;
using Arg = ScriptBuilder::Arg;

Variant I(int32_t v) { return Variant::from_int(v); }
Variant S(std::string s) { return Variant::from_string(std::move(s)); }
Variant L(std::string s, uint32_t id) { return Variant::from_const_string(std::move(s), id); }

// Records the volumes sent to playing sounds (the shared recording backend's name is taken twice in
// the test support, so this file keeps its own).
class VolumeLog final : public audio_player::AudioBackend {
public:
    std::vector<std::pair<int32_t, float>> volumes;
    VoidResult load(int32_t, const audio_player::AudioSource&, const utils::ByteSourceOpener&) override { return {}; }
    void unload(int32_t) override {}
    VoidResult play(int32_t, const audio_player::SoundParams&, audio_player::AudioDuration,
                    const utils::ByteSourceOpener&) override {
        return {};
    }
    void set_volume_pan(int32_t id, const audio_player::SoundParams& p, audio_player::AudioDuration) override {
        volumes.emplace_back(id, p.volume);
    }
    void stop(int32_t, audio_player::AudioDuration) override {}
    bool is_playing(int32_t) const override { return true; }
    void set_master_volume(float) override {}
};

class LegacyWiring : public ::testing::Test {
protected:
    void SetUp() override { reset_legacy_state(); }
    void TearDown() override { reset_legacy_state(); }
};

std::optional<std::string> recent_text() {
    auto line = recent_line_source();
    if (!line) return std::nullopt;
    return line->second;
}

TEST_F(LegacyWiring, TextPrintFeedsTheRecentLinesWithNonBlankLiteralsOnly) {
    World w;
    call(w, "TextBuff", {I(2), I(320), I(96)});
    struct Case {
        const char* what;
        Variant text;
        bool counted;
    };
    const Case cases[] = {
        {"a literal", L("first line", 100), true},
        {"a computed string", S("computed"), false},
        {"ideographic spaces and blanks", L("\u3000 \u3000\t", 120), false},
        {"an empty literal", L("", 130), false},
        {"another literal", L("second line", 140), true},
    };
    std::string expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = recent_line_generation();
        call(w, "TextPrint", {I(2), c.text});
        EXPECT_EQ(recent_line_generation(), before + (c.counted ? 1 : 0));
        if (c.counted) expected = std::string(*c.text.as_text());
        EXPECT_EQ(recent_text(), expected);
        // The slot shows every text, counted or not.
        EXPECT_EQ(w.motion_manager.text_manager.slots[2].source_text, *c.text.as_text());
    }
    // A rejected print (bad slot, over-long text) counts nothing.
    const uint64_t before = recent_line_generation();
    call(w, "TextPrint", {I(32), L("out of range", 150)});
    call(w, "TextPrint", {I(2), L(std::string(512, 'x'), 160)});
    EXPECT_EQ(recent_line_generation(), before);
}

TEST_F(LegacyWiring, TheSlotThatPrintedTheMostLiteralsIsTheRecentLine) {
    World w;
    call(w, "TextPrint", {I(5), L("five a", 10)});
    call(w, "TextPrint", {I(3), L("three a", 20)});
    EXPECT_EQ(recent_text(), "three a");  // one each: the lower slot
    call(w, "TextPrint", {I(5), L("five b", 30)});
    EXPECT_EQ(recent_text(), "five b");
}

TEST_F(LegacyWiring, WithHistoryOnEveryNonBlankPrintBecomesTheSlotsLastLine) {
    World w;
    call(w, "TextPrint", {I(1), L("literal before history", 10)});
    call(w, "TextHistory", {I(1), Variant::from_bool(true)});
    // A computed string is no literal, yet with history on it is the line the host shows.
    call(w, "TextPrint", {I(1), S("computed with history")});
    EXPECT_EQ(recent_text(), "computed with history");
    call(w, "TextPrint", {I(1), S("\u3000")});
    EXPECT_EQ(recent_text(), "computed with history");
    // Slots above 7 have no page history: only their literals count.
    call(w, "TextPrint", {I(9), L("slot nine", 20)});
    call(w, "TextPrint", {I(9), L("slot nine again", 30)});
    EXPECT_EQ(recent_text(), "computed with history");
}

// Slot 0 keeps its pages: "one" and "two" are printed and cleared in turn, "three" is live. The
// script then shows page 2 (globals 0 and 1 keep the two page counts asked for).
ScriptBuilder paging_script() {
    ScriptBuilder b;
    b.globals(4, 0).entry("main");
    b.func("main");
    b.syscall("ColorSet", {7, 0x11, 0x22, 0x33, 0xFF});
    b.syscall("ColorSet", {8, 0x44, 0x55, 0x66, 0xFF});
    b.syscall("TextBuff", {0, 320, 96});
    b.syscall("TextHistory", {0, Arg::true_(), 7, 8});
    b.syscall("TextPrint", {0, "one"});
    b.syscall("TextDataSet", {0, 0, 11});
    b.syscall("TextClear", {0});
    b.syscall("TextPrint", {0, "two"});
    b.syscall("TextDataSet", {0, 0, 22});
    b.syscall("TextClear", {0});
    b.syscall("TextPrint", {0, "three"});
    b.syscall("TextHistory", {0, 99, Arg::nil(), Arg::nil()}).push_return().pop_global(0);
    b.syscall("TextHistory", {0, 2, Arg::nil(), Arg::nil()});
    b.label("idle").syscall("ThreadWait", {1000}).jmp("idle");
    return b;
}

TEST_F(LegacyWiring, ClearedPagesAreShownCompleteInTheHistoryColoursAndTheLiveTextComesBack) {
    testing::ScriptVm vm(paging_script(), 4, 0);
    vm.step(16);
    World& w = vm.world;
    auto& slot = w.motion_manager.text_manager.slots[0];
    EXPECT_EQ(vm.global(0).as_int(), 3);  // pages "three" (live), "two", "one"
    EXPECT_EQ(legacy_page_count(0), 3u);
    EXPECT_EQ(call(w, "TextDataGet", {I(0), I(1), I(0)}).as_int(), 22);
    EXPECT_EQ(call(w, "TextDataGet", {I(0), I(2), I(0)}).as_int(), 11);

    // Page 2 is "one", drawn complete at once in palette entries 7 and 8.
    EXPECT_EQ(slot.source_text, "one");
    EXPECT_EQ(slot.text_color, (resources::Rgba{0x11, 0x22, 0x33, 0xFF}));
    EXPECT_EQ(slot.outline_color, (resources::Rgba{0x44, 0x55, 0x66, 0xFF}));
    EXPECT_EQ(slot.speed, 0);
    EXPECT_EQ(slot.visible_units, slot.total_units);
    EXPECT_TRUE(slot.typing_done());

    // Another page, then back to the present: the live text and its own colours return.
    call(w, "TextHistory", {I(0), I(1)});
    EXPECT_EQ(slot.source_text, "two");
    call(w, "TextHistory", {I(0), I(0)});
    EXPECT_EQ(slot.source_text, "three");
    EXPECT_NE(slot.text_color, (resources::Rgba{0x11, 0x22, 0x33, 0xFF}));
}

TEST_F(LegacyWiring, ClearingWhileAnOldPageIsShownPagesTheLiveText) {
    World w;
    w.motion_manager.text_manager.text_scale = 1.5f;
    call(w, "TextBuff", {I(0), I(320), I(96)});
    call(w, "TextHistory", {I(0), Variant::from_bool(true)});
    call(w, "TextPrint", {I(0), L("old", 10)});
    call(w, "TextClear", {I(0)});
    call(w, "TextPrint", {I(0), L("live", 20)});
    call(w, "TextHistory", {I(0), I(1)});
    auto& slot = w.motion_manager.text_manager.slots[0];
    ASSERT_EQ(slot.source_text, "old");

    // The clear brings the live state back first, so "live" becomes page 1, not the shown "old".
    call(w, "TextClear", {I(0)});
    EXPECT_EQ(legacy_page_count(0), 3u);
    EXPECT_TRUE(slot.source_text.empty());
    call(w, "TextHistory", {I(0), I(1)});
    EXPECT_EQ(slot.source_text, "live");
    EXPECT_FLOAT_EQ(slot.text_scale, 1.5f);  // a restored page takes the manager's scales
    call(w, "TextHistory", {I(0), I(2)});
    EXPECT_EQ(slot.source_text, "old");
}

TEST_F(LegacyWiring, WithHistoryOffTheClearKeepsNoPageAndSlotsAboveSevenHaveNone) {
    World w;
    call(w, "TextDataSet", {I(4), I(1), I(9)});
    call(w, "TextPrint", {I(4), L("a", 10)});
    call(w, "TextClear", {I(4)});
    EXPECT_EQ(legacy_page_count(4), 1u);
    EXPECT_EQ(call(w, "TextDataGet", {I(4), I(0), I(1)}).as_int(), 0);
    call(w, "TextClear", {I(8)});
    call(w, "TextClear", {I(31)});
    EXPECT_EQ(legacy_page_count(8), std::nullopt);
    EXPECT_EQ(legacy_page_count(31), std::nullopt);
}

TEST_F(LegacyWiring, ConfigSetReachesSoundsThatArePlaying) {
    auto audio = std::make_shared<VolumeLog>();
    World w{audio};
    call(w, "SoundLoad", {I(2), S("se/a.ogg")});
    call(w, "SoundType", {I(2), I(3)});
    call(w, "SoundPlay", {I(2), Variant()});
    call(w, "ConfigSound", {I(100), I(100), I(100), I(25), I(100)});
    audio->volumes.clear();
    call(w, "ConfigSet", {});
    EXPECT_EQ(audio->volumes, (std::vector<std::pair<int32_t, float>>{{4098, 0.25f}}));
    EXPECT_FLOAT_EQ(w.se_player.type_volumes[3], 0.25f);
    EXPECT_FLOAT_EQ(w.bgm_player.type_volumes[3], 0.25f);
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
