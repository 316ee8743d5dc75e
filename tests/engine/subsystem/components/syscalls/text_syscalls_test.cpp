// The text slot syscalls through the World's dispatcher: which field each one sets, with which checks.
#include "engine/subsystem/components/syscalls/text.h"

#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using resources::Rgba;
using resources::TextSlot;
using script::Variant;
using testing::call;
using utils::LogLevel;
using utils::ScopedLogCapture;

// The log checks pass this target along with the level and the text, so it has to equal the target
// the text syscalls log under.
constexpr std::string_view kTarget = "lumo::subsystem::components::syscalls::text";

Variant I(int32_t v) { return Variant::from_int(v); }
// Builds a computed string, which carries no line number. Tests that need a literal the engine can
// mark as read use from_const_string instead.
Variant S(std::string_view s) { return Variant::from_string(std::string(s)); }
// Nil serves two purposes: as a value of the wrong type, and as a filler that lengthens the
// argument list so a syscall takes its full form.
const Variant N;

// Returns a reference into the World, so each use reads the current state. The id goes straight to
// operator[], so it must name an existing slot, 0 to 31.
TextSlot& slot(World& w, uint32_t id) { return w.motion_manager.text_manager.slots[id]; }

// The upper bound in the messages is exclusive: 32 is refused although the text reads 0..32. A
// wrong type and a wrong range give different messages, and each starts with the name of the
// syscall that was called.
TEST(TextSyscalls, SlotIdChecksLogTheirPrefix) {
    struct Case {
        std::string_view name;
        Variant id;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"TextBuff", S("0"), "text_buff: invalid id type"},
        {"TextClear", I(32), "text_clear: id should be in range 0..32"},
        {"TextSpeed", I(-1), "text_speed: id should be in range 0..32"},
        {"TextPrint", I(32), "text_print: id should be in range 0..32"},
        {"TextPrint", I(-1), "text_print: id should be in range 0..32"},
        {"TextFormat", N, "text_format: invalid id type"},
        {"TextSuspendChr", I(40), "text_suspend_chr: id should be in range 0..32"},
    };
    for (const Case& c : cases) {
        ScopedLogCapture cap;
        World w;
        // The three integers fill up the argument list. For TextPrint the content is then an
        // integer, which is invalid too, yet the id message must still appear.
        EXPECT_TRUE(call(w, c.name, {c.id, I(1), I(1), I(1)}).is_nil());
        EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, c.message)) << c.name;
    }
}

// Three arguments select the short form, which sets text and outline; a fourth selects the full
// form, which also sets the shadow. Entries 1 and 2 of a new World's palette are opaque black and
// opaque white, while entry 5 is filled here.
TEST(TextSyscalls, ColoursComeFromThePaletteWithShortAndFullForms) {
    World w;
    call(w, "ColorSet", {I(5), I(10), I(20), I(30), I(40)});
    call(w, "TextColor", {I(3), I(1), I(2)});
    EXPECT_EQ(slot(w, 3).text_color, (Rgba{0, 0, 0, 255}));
    EXPECT_EQ(slot(w, 3).outline_color, (Rgba{255, 255, 255, 255}));
    // Each colour is looked up on its own: index 300 and Nil leave their fields at the default,
    // while the valid 5 between them still reaches the outline.
    call(w, "TextColor", {I(0), I(300), I(5), N});
    EXPECT_EQ(slot(w, 0).text_color, (Rgba{}));
    EXPECT_EQ(slot(w, 0).outline_color, (Rgba{10, 20, 30, 40}));
    EXPECT_EQ(slot(w, 0).shadow_color, (Rgba{}));
    // The capture starts here to show that the short form refuses slot 9 without logging. The same
    // slot is accepted below once the fourth argument is present.
    ScopedLogCapture cap;
    call(w, "TextColor", {I(9), I(1), I(2)});
    EXPECT_EQ(slot(w, 9).text_color, (Rgba{})) << "the short form takes slots 0..7 only";
    EXPECT_EQ(cap->count_containing("text_color"), 0u);
    call(w, "TextColor", {I(9), I(1), I(2), I(5)});
    EXPECT_EQ(slot(w, 9).shadow_color, (Rgba{10, 20, 30, 40}));
}

// The number of arguments decides which checks apply, so the same value can be refused in one form
// and stored in the other. Size 8 fails as a font size with three arguments but passes with two,
// and outline 10 does the reverse.
TEST(TextSyscalls, SizesFontsAndOutlinesFollowTheirForms) {
    World w;
    // The two sizes are checked separately: the font size 8 is dropped, the ruby size 8 beside it
    // is kept.
    call(w, "TextSize", {I(0), I(8), I(8)});
    EXPECT_EQ(slot(w, 0).font_size, 0) << "the full form's smallest size is 12";
    EXPECT_EQ(slot(w, 0).ruby_size, 8);
    call(w, "TextSize", {I(0), I(8)});
    EXPECT_EQ(slot(w, 0).font_size, 8);
    call(w, "TextOutSize", {I(0), I(10)});
    EXPECT_EQ(slot(w, 0).outline, 0);
    call(w, "TextOutSize", {I(0), I(10), N});
    EXPECT_EQ(slot(w, 0).outline, 10);
    call(w, "TextFont", {I(1), I(1)});
    EXPECT_EQ(slot(w, 1).font_id, 1) << "the short form does not ask the registry";
    // The trailing Nil selects the full form, which looks the id up. This World has no game fonts,
    // so 1 is refused and the field stays 0, whereas the negative ids below pass without any font
    // loaded.
    call(w, "TextFont", {I(2), I(1), N});
    EXPECT_EQ(slot(w, 2).font_id, 0) << "no game font 1";
    call(w, "TextFont", {I(2), I(-5), I(-3)});
    EXPECT_EQ(slot(w, 2).font_id, -5);
    EXPECT_EQ(slot(w, 2).ruby_font_id, -3);
    // The distance is clamped to 0..12 rather than refused: 20 becomes 12 and -3 becomes 0.
    for (auto [d, want] : {std::pair{20, 12}, {-3, 0}}) {
        call(w, "TextShadowDist", {I(0), I(d)});
        EXPECT_EQ(slot(w, 0).shadow, want) << d;
    }
    // A distance of 5 is stored first so that the next call has something to reset; a missing
    // distance counts as 0.
    call(w, "TextShadowDist", {I(0), I(5)});
    call(w, "TextShadowDist", {I(0)});
    EXPECT_EQ(slot(w, 0).shadow, 0);
}

TEST(TextSyscalls, BoxPositionAndFormat) {
    World w;
    // A negative and a missing size both end at the smallest box side, 8, and the slot still
    // becomes active.
    call(w, "TextBuff", {I(2), I(-5), N});
    EXPECT_TRUE(slot(w, 2).active);
    EXPECT_EQ(slot(w, 2).box_w, 8);
    EXPECT_EQ(slot(w, 2).box_h, 8);
    // The cursor keeps only the low 16 bits: 70000 - 65536 = 4464, and -1 wraps to 65535.
    call(w, "TextPos", {I(0), I(70000), I(-1)});
    EXPECT_EQ(slot(w, 0).cursor_x, 4464);
    EXPECT_EQ(slot(w, 0).cursor_y, 65535);
    // The fifth argument is the left margin, and it only pushes the cursor to the right: from 10
    // it moves to 40, but from 60 in the second round it stays.
    call(w, "TextPos", {I(0), I(10), I(0)});
    call(w, "TextFormat", {I(0), I(0), I(0), I(0), I(40)});
    EXPECT_EQ(slot(w, 0).left_margin, 40);
    EXPECT_EQ(slot(w, 0).cursor_x, 40);
    call(w, "TextPos", {I(0), I(60), I(0)});
    call(w, "TextFormat", {I(0), I(0), I(0), I(0), I(40)});
    EXPECT_EQ(slot(w, 0).cursor_x, 60);
    // Every value is checked separately, so one refused value does not stop the rest. Here -33, 65
    // and 17 are refused and leave 0 in their fields, while 32 and -16 are stored.
    call(w, "TextFormat", {I(0), I(-33), I(32), I(65), I(64), I(-16), I(17)});
    EXPECT_EQ(slot(w, 0).line_spacing, 0);
    EXPECT_EQ(slot(w, 0).char_spacing, 32);
    EXPECT_EQ(slot(w, 0).hang_margin, 0);
    EXPECT_EQ(slot(w, 0).ruby_spacing, -16);
    EXPECT_EQ(slot(w, 0).ruby_gap, 0);
}

TEST(TextSyscalls, SpeedPauseSkipAndMarkupSwitches) {
    World w;
    // The rows share one World and their order matters: -2 and 300001 are refused, so the 300000
    // stored by the second row must survive both.
    for (auto [speed, stored] : {std::pair{-1, -1}, {300000, 300000}, {-2, 300000}, {300001, 300000}}) {
        call(w, "TextSpeed", {I(0), I(speed)});
        EXPECT_EQ(slot(w, 0).speed, stored) << speed;
    }
    // With the slot alone TextPause is a query that answers 0 or 1; a second argument sets the
    // state. The value 2 answers Nil and leaves the slot paused.
    EXPECT_EQ(call(w, "TextPause", {I(5)}).as_int(), 0);
    call(w, "TextPause", {I(5), I(1)});
    EXPECT_EQ(call(w, "TextPause", {I(5)}).as_int(), 1);
    EXPECT_TRUE(call(w, "TextPause", {I(5), I(2)}).is_nil());
    EXPECT_TRUE(slot(w, 5).paused);
    call(w, "TextSkip", {I(0), I(4)});
    EXPECT_EQ(slot(w, 0).skip_mode, 0);
    call(w, "TextSkip", {I(0), I(3)});
    EXPECT_EQ(slot(w, 0).skip_mode, 3);

    call(w, "TextBuff", {I(1), I(100), I(100)});
    // With the switches off each of the eight characters, brackets and braces included, becomes an
    // item. TextFunction then tokenises the stored source again without another print, so the
    // count falls to two and, after the second change, to one.
    call(w, "TextPrint", {I(1), S("[a|b]{5}")});
    EXPECT_EQ(slot(w, 1).items.size(), 8u) << "switches off: plain text";
    call(w, "TextFunction", {I(1), I(1), I(2), I(2)});
    EXPECT_EQ(slot(w, 1).items.size(), 2u) << "re-tokenised with the new switches";
    EXPECT_EQ(slot(w, 1).ruby_markup, 2);
    call(w, "TextFunction", {I(1), I(2), I(3), I(1)});
    EXPECT_EQ(slot(w, 1).gaiji_markup, 1) << "out of range: kept";
    EXPECT_EQ(slot(w, 1).wait_markup, 1);
    EXPECT_EQ(slot(w, 1).items.size(), 1u);
}

// TextSuspendChr reads the characters from its second argument, TextHyphenation from its third.
// Both replace the list instead of adding to it.
TEST(TextSyscalls, NoBreakCharacters) {
    World w;
    call(w, "TextSuspendChr", {I(0), S("ab")});
    EXPECT_EQ(slot(w, 0).no_break_chars, (std::vector<char32_t>{U'a', U'b'}));
    ScopedLogCapture cap;
    // The string sits one place too early, so the third argument is missing. The call logs under
    // the text_suspend_chr prefix and leaves the old list alone.
    call(w, "TextHyphenation", {I(0), S("x")});
    EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "text_suspend_chr: invalid chrs type"));
    EXPECT_EQ(slot(w, 0).no_break_chars.size(), 2u);
    call(w, "TextHyphenation", {I(0), N, S("、")});
    EXPECT_EQ(slot(w, 0).no_break_chars, (std::vector<char32_t>{U'、'}));
}

// A new World has no game fonts, so the count is 0 and the current id is a negative one, -2.
// Negative ids can be selected without a loaded font, but TextFontName gives no name for them.
TEST(TextSyscalls, FontQueries) {
    World w;
    EXPECT_EQ(call(w, "TextFontCount", {}).as_int(), 0);
    EXPECT_EQ(call(w, "TextFontGet", {}).as_int(), -2);
    EXPECT_EQ(call(w, "TextFontName", {I(-2)}).is_nil(), true) << "negative ids give Nil";
    EXPECT_TRUE(call(w, "TextFontName", {I(0)}).is_nil());
    ScopedLogCapture cap;
    EXPECT_TRUE(call(w, "TextFontName", {S("x")}).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "text_font_name: invalid id type"));
    call(w, "TextFontSet", {I(-3)});
    EXPECT_EQ(w.fonts.current_font_id, -3);
    EXPECT_EQ(w.fonts.current_font_name, "MS Mincho");
    // A refused id must leave the earlier selection in place instead of falling back to the
    // default.
    call(w, "TextFontSet", {I(7)});
    EXPECT_EQ(w.fonts.current_font_id, -3) << "no game font 7";
}

TEST(TextSyscalls, PrintChecksItsContent) {
    World w;
    call(w, "TextBuff", {I(0), I(100), I(100)});
    {
        ScopedLogCapture cap;
        EXPECT_TRUE(call(w, "TextPrint", {I(0), I(5)}).is_nil());
        EXPECT_TRUE(cap->contains(LogLevel::Debug, kTarget, "text_print: invalid content type"));
    }
    {
        ScopedLogCapture cap;
        // 512 characters are one too many: the print is dropped whole, not cut, so the source
        // stays empty. 511 is the longest that fits.
        EXPECT_TRUE(call(w, "TextPrint", {I(0), S(std::string(512, 'a'))}).is_nil());
        EXPECT_TRUE(cap->contains(LogLevel::Error, kTarget, "text_print: content length >= 512 is not supported"));
        EXPECT_TRUE(slot(w, 0).source_text.empty());
    }
    call(w, "TextPrint", {I(0), S(std::string(511, 'a'))});
    EXPECT_EQ(slot(w, 0).source_text.size(), 511u);
}

TEST(TextSyscalls, PrintMarksLiteralsReadAndWaitsOnlyWhenTyping) {
    World w;
    call(w, "TextBuff", {I(0), I(100), I(100)});
    // The second argument is the literal's number, under which it is marked as read. TextTest
    // answers True for an unread literal and marks it in the same call, so the print that follows
    // already finds it read.
    const Variant literal = Variant::from_const_string("line", 1234);
    EXPECT_EQ(call(w, "TextTest", {literal}).kind(), script::VariantKind::True);
    EXPECT_TRUE(call(w, "TextPrint", {I(0), literal}).is_nil()) << "TextTest marked it already";
    EXPECT_TRUE(call(w, "TextPrint", {I(0), S("line")}).is_nil()) << "a computed string has no line";
    const Variant other = Variant::from_const_string("other", 99);
    EXPECT_EQ(call(w, "TextPrint", {I(0), other}).kind(), script::VariantKind::True);
    EXPECT_TRUE(call(w, "TextPrint", {I(0), other}).is_nil());
    // 8388608 is 2 to the power of 23. A literal with this number answers Nil even on its first
    // test.
    EXPECT_TRUE(call(w, "TextTest", {Variant::from_const_string("x", 8388608)}).is_nil());
    EXPECT_TRUE(w.requests.empty()) << "speed 0 never waits";

    // A speed above 0 makes the print wait. The wait names the calling thread and must come before
    // the break, and the slot keeps the thread id so that it can be notified later.
    w.current_thread = 3;
    call(w, "TextSpeed", {I(0), I(5)});
    call(w, "TextPrint", {I(0), S("typed")});
    ASSERT_EQ(w.requests.size(), 2u);
    EXPECT_EQ(w.requests[0], script::VmRequest::text_wait(3));
    EXPECT_EQ(w.requests[1], script::VmRequest::brk());
    EXPECT_EQ(slot(w, 0).notify_thread, 3u);
    EXPECT_TRUE(slot(w, 0).notify_pending);

    w.requests.clear();
    // Three ways to keep a print at speed 5 from waiting: a held input bit, the control pulse and
    // the slot's skip mode. Each gets its own World so that one cannot mask another, and the text
    // must be stored all the same.
    for (auto skip : {0, 1, 2}) {
        World s;
        call(s, "TextBuff", {I(0), I(100), I(100)});
        call(s, "TextSpeed", {I(0), I(5)});
        if (skip == 0) s.input.held = 2;
        if (skip == 1) s.input.control_pulse = true;
        if (skip == 2) call(s, "TextSkip", {I(0), I(1)});
        call(s, "TextPrint", {I(0), S("x")});
        EXPECT_TRUE(s.requests.empty()) << skip;
        EXPECT_EQ(s.motion_manager.text_manager.slots[0].source_text, "x");
    }
}

// Index 0 carries the speaker and index 1 the line. A line without a letter, such as a lone
// ellipsis, sets no history text, and a bracket pair is reduced to the part after the bar.
TEST(TextSyscalls, HistorySetGivesTheTextManagerItsLine) {
    World w;
    call(w, "HistorySet", {I(0), S("pending")});
    call(w, "HistorySet", {I(1), S("…")});
    EXPECT_FALSE(w.motion_manager.text_manager.history_text) << "no letter";
    call(w, "HistorySet", {N});
    call(w, "HistorySet", {I(0), S("Aoi")});
    call(w, "HistorySet", {I(1), S("[あ|亜]です")});
    EXPECT_EQ(w.motion_manager.text_manager.history_text, "亜です");
    EXPECT_EQ(w.motion_manager.text_manager.history_speaker, "Aoi");
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
