/*
 * Prints text through a TextManager and checks what lands in its translation record: the current
 * line, a pending unit for a message line, or a pending batch for interface text. The printing
 * cases go through a Printer, which sets the mode, the history flag and the geometry of slot 0
 * first, because these decide which path a text takes. Other cases fill the history fields, attach
 * a lookahead over script bytes built by hand, or call note_history_line and apply_font_config
 * directly. The last case joins the recorded texts into one string and searches it for a name that
 * has to stay hidden.
 */
#include "engine/subsystem/resources/text_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

namespace tm = text_manager;

struct Printer {
    TextManager manager;
    // Speed and the history flag default to off, so a test that gives only a width and a height
    // leaves the choice of path to the box size.
    Printer(uint16_t w, uint16_t h, int32_t speed = 0, bool history_set = false) {
        manager.translation.set_mode(true, true, 0);
        manager.script_uses_history_set = history_set;
        manager.slots[0].box_w = w;
        manager.slots[0].box_h = h;
        manager.slots[0].speed = speed;
    }
    void print(std::string_view text, std::optional<std::string_view> speaker = std::nullopt,
               std::optional<std::string_view> line = std::nullopt) {
        // The literal flag is false and the offset 0 here, so this helper never reads ahead in a
        // script. Tests of the read-ahead call print_with_translation themselves.
        manager.print_with_translation(0, text, false, 0, speaker, line);
    }
    const tm::Translation& t() const { return manager.translation; }
    // Entry kind of the one queued or batched text, or -1.
    int batched_kind() const {
        if (t().pending_batch && !t().pending_batch->items.empty()) return t().pending_batch->items[0].entry_kind;
        return -1;
    }
};

TEST(PrintPath, LinesWithoutLettersChangeNothing) {
    // The box and the typing speed alone would make each of these a message line, so only the lack
    // of letters can explain an empty record. "{5}" is a control code, not a text with a digit.
    for (const char* text : {"……！？", "12345", "   ", "{5}"}) {
        Printer p(640, 120, 30);
        p.print(text);
        EXPECT_FALSE(p.t().current_line) << text;
        EXPECT_FALSE(p.t().pending_unit) << text;
        EXPECT_FALSE(p.t().pending_batch) << text;
    }
}

TEST(PrintPath, MessageLineOrInterfaceTextByBoxSpeedAndHistory) {
    struct Case {
        uint16_t w, h;
        int32_t speed;
        bool history_set;
        std::optional<std::string> history_line;
        bool message;
        // It is -1 for message lines, which go to pending_unit and leave no batch behind.
        int kind;  // entry kind of interface text
    };
    // Rows that differ in one value show the limits. At speed 0 without the history flag, 200x40
    // gives kind 2 and 60x40 gives kind 3, so width decides. With the flag, 300x60 gives 2 and
    // 300x100 gives 3, so height decides. The last two rows differ only in the history's line,
    // which turns interface text into a message.
    const std::vector<Case> cases = {
        {200, 40, 30, false, std::nullopt, true, -1},   // typing slot
        {640, 120, 0, false, std::nullopt, true, -1},   // message box
        {200, 40, 0, false, std::nullopt, false, 2},    // short label
        {60, 40, 0, false, std::nullopt, false, 3},     // too narrow for a label
        {300, 100, 0, true, std::nullopt, false, 3},    // taller than a label
        {300, 60, 0, true, std::nullopt, false, 2},
        {640, 120, 0, true, std::nullopt, false, 3},    // HistorySet scripts: only the history's line
        {640, 120, 0, true, "Good morning, Taro", true, -1},
    };
    for (const Case& c : cases) {
        Printer p(c.w, c.h, c.speed, c.history_set);
        if (c.history_line) p.manager.history_text = c.history_line;
        // The blanks around the text must not matter: in the last case the history's line has
        // none, and the print still has to be recognised as that line.
        p.print(" Good morning, Taro ");
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h);
        // Both results are checked for each case, so a text that landed in the unit and in the
        // batch at once would fail.
        EXPECT_EQ(p.t().pending_unit.has_value(), c.message) << what;
        EXPECT_EQ(p.batched_kind(), c.kind) << what;
    }
}

TEST(PrintPath, PendingHistoryEntryGivesLineAndSpeaker) {
    // The table above sends this same box to the batch as a label. The line passed with the print
    // is what makes it a message here.
    Printer p(300, 60, 0, true);
    // Markup "[a|b]" keeps the part after the bar, so the speaker " [た|太]郎{5}" loses its leading
    // blank, its reading and its control code and becomes "太郎".
    p.print("[よ|夜]が明けた", " [た|太]郎{5}", "夜が明けた");
    ASSERT_TRUE(p.t().pending_unit);
    EXPECT_EQ(p.t().pending_unit->source, "夜が明けた");
    EXPECT_EQ(p.t().pending_unit->speaker, "太郎");
}

TEST(PrintPath, ASpeakerEqualToTheLineIsNoSpeaker) {
    Printer p(640, 120);
    p.print("Hanako", "Hanako");
    // Printed into a message box: a message line, without a speaker.
    ASSERT_TRUE(p.t().pending_unit);
    // The speaker is an optional, so this asks for a missing value and not for an empty name.
    EXPECT_FALSE(p.t().pending_unit->speaker);
}

TEST(PrintPath, TheSpeakersNameIsQueuedAsAName) {
    Printer p(200, 40);
    // The box has the size of a label. The match with history_speaker decides the kind instead, so
    // the field must be set before the print.
    p.manager.history_speaker = "Hanako";
    p.print("Hanako");
    EXPECT_EQ(p.batched_kind(), tm::kEntrySpeaker);
}

TEST(PrintPath, NothingIsRequestedWhileTranslationIsOff) {
    Printer p(640, 120, 30);
    // Replaces the mode set by the Printer's constructor and has to precede the print. With
    // translation on, this box and speed would produce a pending unit.
    p.manager.translation.set_mode(false, false, 0);
    p.print("A line of dialogue");
    ASSERT_TRUE(p.t().current_line);  // still the recent line
    EXPECT_FALSE(p.t().pending_unit);
    EXPECT_TRUE(p.t().request_json.empty());
}

TEST(PrintPath, LiteralsReadTheScriptsNextLines) {
    // Three filler bytes keep the first literal away from offset 0, so its text starts at 3 + 2 =
    // 5.
    std::vector<uint8_t> code = {0, 0, 0};
    // Appends one record: the byte 14, a length byte that counts the closing zero, the text and
    // the zero. It returns the offset of the first text byte, which is what a print passes as its
    // position. The length has to fit one byte, so a text may have at most 254 bytes.
    auto literal = [&](std::string_view s) {
        code.push_back(14);
        code.push_back(static_cast<uint8_t>(s.size() + 1));
        const auto at = static_cast<int32_t>(code.size());
        code.insert(code.end(), s.begin(), s.end());
        code.push_back(0);
        return at;
    };
    const int32_t at = literal("First line here");
    literal("Second line here");
    code.push_back(4);
    Printer p(640, 120, 30);
    // The lookahead gets a copy of the bytes, so it must be built after the last one is appended.
    p.manager.translation.lookahead = tm::ScriptLookahead{
        std::make_shared<std::vector<uint8_t>>(code), code.size(), utils::Nls::UTF8};
    p.manager.print_with_translation(0, "First line here", false, at, std::nullopt, std::nullopt);
    EXPECT_TRUE(p.t().pending_unit->next.empty());  // a computed string reads nothing ahead
    // Same text and same offset as the print before; only the literal flag differs, so it alone
    // accounts for the line found ahead. The printed line itself is not repeated in next.
    p.manager.print_with_translation(0, "First line here", true, at, std::nullopt, std::nullopt);
    EXPECT_EQ(p.t().pending_unit->next, std::vector<std::string>{"Second line here"});
}

TEST(PrintPath, HistoryLineBecomesTheCurrentLine) {
    TextManager manager;
    // The part before the bar may be empty: "Ta[|r]o" gives "Taro". The blanks around the name and
    // the code after the line are dropped as well.
    manager.note_history_line("Hello there{5}", std::string_view(" Ta[|r]o "));
    ASSERT_TRUE(manager.translation.current_line);
    EXPECT_EQ(manager.translation.current_line->text, "Hello there");
    EXPECT_EQ(manager.translation.current_line->speaker, "Taro");
}

TEST(PrintPath, AppliedUpdatesRelayoutSlotsWithTextAndKeepFontSettings) {
    TextManager manager;
    manager.slots[1].active = true;
    manager.slots[1].set_text("Hello");
    // Both flags are cleared by hand after set_text, so finding them true later can only be the
    // work of apply_font_config.
    manager.slots[1].relayout = false;
    manager.slots[1].dirty = false;
    manager.slots[2].active = true;  // no text
    tm::TranslationUpdate update;
    update.fonts_dir = "/fonts";
    update.font_path = tm::TranslationUpdate::Change::set("/fonts/a.ttf");
    update.face_index = 2;
    update.changed = true;
    manager.apply_font_config(update);
    // Applying the same update twice must not record the directory twice; font_dirs is expected to
    // hold one entry below.
    manager.apply_font_config(update);
    EXPECT_TRUE(manager.slots[1].relayout);
    EXPECT_TRUE(manager.slots[1].dirty);
    EXPECT_FALSE(manager.slots[2].relayout);
    EXPECT_EQ(manager.shaping_fonts.font_dirs(), std::vector<std::string>{"/fonts"});
    EXPECT_EQ(manager.shaping_fonts.override_font(), "/fonts/a.ttf");
    EXPECT_EQ(manager.shaping_fonts.override_face_index(), 2u);
    update.font_path = tm::TranslationUpdate::Change::cleared();
    manager.apply_font_config(update);
    EXPECT_FALSE(manager.shaping_fonts.override_font());
}

// Every text the record holds for the host: the current line, the line request, the batch and the
// queue behind it.
std::string everything_offered(const tm::Translation& t) {
    std::string out = t.request_json;
    // The bars keep neighbouring texts apart. Without them one text ending in 太 and the next
    // starting with 郎 would look like the hidden name.
    if (t.current_line) out += "|" + t.current_line->text + "|" + t.current_line->speaker.value_or("");
    if (t.pending_unit) {
        out += "|" + t.pending_unit->speaker.value_or("");
        for (const std::string& next : t.pending_unit->next) out += "|" + next;
    }
    if (t.pending_batch) {
        for (const tm::BatchItem& item : t.pending_batch->items) out += "|" + item.source;
    }
    for (const tm::QueuedText& q : t.queue) out += "|" + q.source;
    return out;
}

TEST(PrintPath, AHiddenNameNeverReachesTheHost) {
    // The name "？？？太郎" hides 太郎 until the story reveals it: no path may send 太郎 out.
    std::vector<uint8_t> code = {0, 0, 0};
    auto literal = [&](std::string_view text) {
        code.push_back(14);
        // The length counts UTF-8 bytes, not characters: "？？？太郎" has five characters of three
        // bytes each, so its length byte is 16.
        code.push_back(static_cast<uint8_t>(text.size() + 1));
        const auto at = static_cast<int32_t>(code.size());
        code.insert(code.end(), text.begin(), text.end());
        code.push_back(0);
        return at;
    };
    // The order of the three literals matters: a read-ahead from the first has to get past the
    // hidden name to reach the third.
    const int32_t line_at = literal("おはよう、いい天気だね");
    literal("？？？太郎");  // the next name the script pushes
    literal("また明日も会おうね");
    code.push_back(4);

    struct Case {
        const char* what;
        uint16_t w, h;
        bool history_set;
        // Prints into slot 0 of a newly built manager, so nothing recorded by one case can show up
        // in the next.
        std::function<void(TextManager&)> act;
    };
    const std::vector<Case> cases = {
        {"message line with the pending speaker", 640, 120, false,
         [](TextManager& m) { m.print_with_translation(0, "おはよう", false, 0, "？？？太郎", std::nullopt); }},
        {"message line with the history speaker", 640, 120, true,
         [](TextManager& m) {
             // The print below passes no speaker, so the name can only come from the history entry
             // noted here first.
             m.note_history_line("おはよう", std::string_view("？？太郎"));
             m.print_with_translation(0, "おはよう", false, 0, std::nullopt, std::nullopt);
         }},
        {"name box showing the pending speaker", 200, 40, true,
         [](TextManager& m) { m.print_with_translation(0, "？？？太郎", false, 0, "？？？太郎", std::nullopt); }},
        {"label without a speaker", 200, 40, false,
         [](TextManager& m) { m.print_with_translation(0, "？太郎{5}", false, 0, std::nullopt, std::nullopt); }},
        {"literals read ahead", 640, 120, false,
         [line_at](TextManager& m) {
             m.print_with_translation(0, "おはよう、いい天気だね", true, line_at, std::nullopt, std::nullopt);
         }},
    };
    for (const Case& c : cases) {
        Printer p(c.w, c.h, 0, c.history_set);
        // Each case gets the script, but only the last one prints with the literal flag set and so
        // reads it.
        p.manager.translation.lookahead =
            tm::ScriptLookahead{std::make_shared<std::vector<uint8_t>>(code), code.size(), utils::Nls::UTF8};
        c.act(p.manager);
        const std::string offered = everything_offered(p.t());
        EXPECT_EQ(offered.find("太郎"), std::string::npos) << c.what << ": " << offered;
    }
    // The read-ahead still offers the dialogue after the name.
    Printer p(640, 120);
    p.manager.translation.lookahead =
        tm::ScriptLookahead{std::make_shared<std::vector<uint8_t>>(code), code.size(), utils::Nls::UTF8};
    p.manager.print_with_translation(0, "おはよう、いい天気だね", true, line_at, std::nullopt, std::nullopt);
    ASSERT_TRUE(p.t().pending_unit);
    EXPECT_EQ(p.t().pending_unit->next, std::vector<std::string>{"また明日も会おうね"});
}

}  // namespace
}  // namespace lumo::subsystem::resources
