/*
 * Assembles script files in memory with ScriptBuilder, parses them under a chosen code page and
 * compares header fields, imports, decoded texts and log lines with what was put in. Damaged input
 * has one expected outcome throughout, the error "offset out of bounds". Tests of the file
 * structure mostly patch one field of sample_script(), while the tests of Japanese text inside a
 * GBK script mostly use GbkGame, which notes the position of its literals as it emits them so that
 * they can be read back. Where log lines are checked, the capture has to be opened before the call
 * that logs, and is cleared when earlier lines would spoil the count.
 */
#include "engine/script/parser.h"

#include "engine/utils/logger.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::script {
namespace {

using tools::ScriptBuilder;
using utils::LogLevel;
using utils::ScopedLogCapture;
using Arg = ScriptBuilder::Arg;

// Captured lines are counted by level, target and exact text together, so a line logged under
// another target does not count.
constexpr std::string_view kTarget = "lumo::script::parser";

// A small complete game: two functions, a title, three imports and non-default header fields.
ScriptBuilder sample_script(Nls nls = Nls::ShiftJIS) {
    // Returned by value, so a test can chain a patch onto its own copy. Imports take their ids in
    // order of first use: Rand is 0, TextPrint 1 and ThreadStart 2, which the tests below rely on.
    ScriptBuilder b(nls);
    b.title("Sample").resolution(8).mode_byte(3).globals(120, 30).entry("main");
    b.func("helper", 1, 0).push_stack(0).retv();
    b.func("main", 0, 2);
    b.syscall("Rand", {0, 100});
    b.push_return().pop_stack(0);
    b.call("helper", {Arg::local(0)});
    b.syscall("TextPrint", {0, "hello"});
    b.syscall("ThreadStart", {1, Arg::addr("helper")});
    b.ret();
    return b;
}

// A successful parse gives a marker text instead of an error, so a comparison with the expected
// message fails readably when damaged input is accepted.
std::string parse_error(std::vector<uint8_t> bytes, Nls nls = Nls::ShiftJIS) {
    auto r = Parser::create(std::move(bytes), nls);
    if (r.ok()) return "(parsed)";
    return r.error().to_string();
}

TEST(Parser, ReadsEveryHeaderFieldAndTheImportTable) {
    auto layout = sample_script().layout();
    auto p = Parser::create(layout.bytes, Nls::ShiftJIS);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // The first builder was a temporary and is gone, so a second one built the same way supplies
    // the address of main. This works only while sample_script() emits the same code each time.
    ScriptBuilder again = sample_script();
    EXPECT_EQ(p->code_end(), layout.trailer_pos);
    EXPECT_EQ(p->entry_point(), *again.address_of("main"));
    EXPECT_EQ(p->non_volatile_global_count(), 120);
    EXPECT_EQ(p->volatile_global_count(), 30);
    EXPECT_EQ(p->resolution_index(), 8);
    EXPECT_EQ(p->mode_byte(), 3);
    EXPECT_EQ(p->get_title(), "Sample");
    EXPECT_EQ(p->nls(), Nls::ShiftJIS);
    EXPECT_EQ(p->size(), layout.bytes.size());
    EXPECT_EQ(*p->script_bytes(), layout.bytes);
    EXPECT_EQ(p->custom_syscall_count(), 0);
    ASSERT_EQ(p->syscall_count(), 3);
    EXPECT_EQ(p->syscalls(), (std::vector<SyscallEntry>{{"Rand", 2}, {"TextPrint", 2}, {"ThreadStart", 2}}));
    ASSERT_NE(p->syscall(1), nullptr);
    EXPECT_EQ(p->syscall(1)->name, "TextPrint");
    // Ids run from 0 to 2 here; one past the last gives null, not an error.
    EXPECT_EQ(p->syscall(3), nullptr);
    EXPECT_EQ(p->get_screen_size(), (ScreenSize{1280, 720}));
    EXPECT_TRUE(p->japanese_ranges() == nullptr || p->japanese_ranges()->empty());
}

TEST(Parser, ScriptBytesAreSharedNotCopied) {
    auto bytes = std::make_shared<const std::vector<uint8_t>>(sample_script().build());
    auto p = Parser::create(bytes, Nls::ShiftJIS);
    ASSERT_TRUE(p.ok());
    // Compares the pointers, because equal contents would also pass if the bytes had been copied.
    EXPECT_EQ(p->script_bytes().get(), bytes.get());
    Parser copy = *p;
    EXPECT_EQ(copy.script_bytes().get(), bytes.get());
}

TEST(Parser, TinyFilesAndBadTrailerOffsetsAreOutOfBounds) {
    // The file starts with a four-byte trailer offset, so 0 to 3 bytes cannot even hold that.
    for (size_t n = 0; n <= 3; ++n) EXPECT_EQ(parse_error(std::vector<uint8_t>(n, 0)), "offset out of bounds") << n;
    const size_t size = sample_script().build().size();
    // The entry point u32 must lie wholly inside the file.
    for (uint32_t off : {uint32_t(size), uint32_t(size - 1), uint32_t(size - 3), uint32_t(size + 100), 0xFFFFFFFFu,
                         0xFFFFFFFDu}) {
        // An offset of size - 3 leaves three of the four bytes needed. The values near the top of
        // the range test for wrapping: 0xFFFFFFFD + 4 is 1 in 32 bits, so a bound worked out in
        // 32-bit arithmetic would let it through.
        EXPECT_EQ(parse_error(sample_script().trailer_offset(off).build()), "offset out of bounds") << off;
    }
}

TEST(Parser, EveryProperPrefixOfAFileIsOutOfBounds) {
    // The custom syscall count is the last field read, so a file cut anywhere fails cleanly: this
    // covers the truncated header, title, import entries and a file ending right after the last entry.
    auto layout = sample_script().layout();
    // The whole file has to parse first; otherwise the failures in the loop could come from
    // something other than the cut.
    ASSERT_TRUE(Parser::create(layout.bytes, Nls::ShiftJIS).ok());
    for (size_t n = 0; n < layout.bytes.size(); ++n) {
        // A cut inside the code leaves the trailer offset pointing past the end, and a later cut
        // leaves a field of the trailer incomplete. Both must give the same error.
        std::vector<uint8_t> cut(layout.bytes.begin(), layout.bytes.begin() + n);
        ASSERT_EQ(parse_error(cut), "offset out of bounds") << "cut at " << n;
    }
    EXPECT_EQ(parse_error(sample_script().truncate(layout.custom_count_pos).build()), "offset out of bounds");
}

TEST(Parser, LengthFieldsPointingPastTheEndAreOutOfBounds) {
    EXPECT_EQ(parse_error(sample_script().title_field_length(255).build()), "offset out of bounds");
    // Only three entries exist, so a fourth would start at the custom syscall count and take bytes
    // that are not an entry.
    EXPECT_EQ(parse_error(sample_script().syscall_count_field(4).build()), "offset out of bounds");
    ScriptBuilder b = sample_script();
    b.add_import_raw(1, "Wait");
    auto layout = b.layout();
    // The last entry's name length claims more bytes than the file holds.
    b.patch(layout.syscall_entry_pos.back() + 1, {200});
    EXPECT_EQ(parse_error(b.build()), "offset out of bounds");
    // A huge import count over a short file fails without reserving memory for it.
    EXPECT_EQ(parse_error(sample_script().syscall_count_field(0xFFFF).build()), "offset out of bounds");
}

TEST(Parser, TitleFieldStopsAtTheFirstNulAndTheCountFollowsTheWholeField) {
    ScriptBuilder b;
    b.func("main").ret();
    // The explicit length keeps the NUL and what follows in the field. A reader that went on right
    // after the NUL, instead of after all 8 bytes, would take the letters "abcde" for the import
    // count and entries.
    b.title_raw(std::string_view("TT\0abcde", 8));
    b.add_import("Rand", 2);
    auto p = Parser::create(b.build(), Nls::ShiftJIS);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ(p->get_title(), "TT");
    EXPECT_EQ(p->syscalls(), (std::vector<SyscallEntry>{{"Rand", 2}}));

    ScriptBuilder empty;
    empty.func("main").ret();
    // A field of length zero is valid and gives an empty title.
    empty.title_raw(std::string_view());
    auto q = Parser::create(empty.build(), Nls::ShiftJIS);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->get_title(), "");

    // A title without NUL uses the whole field.
    ScriptBuilder full;
    full.title_raw("ABCD");
    auto r = Parser::create(full.build(), Nls::ShiftJIS);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->get_title(), "ABCD");
}

TEST(Parser, SyscallNameFieldsStopAtNulAndEntriesFollowTheWholeField) {
    ScriptBuilder b;
    b.func("main").ret();
    b.add_import_raw(2, std::string_view("Rand\0", 5));
    b.add_import_raw(1, std::string_view("Wait\0xyz", 8));
    b.add_import_raw(0, "Exit");  // no NUL: the whole field
    b.add_import_raw(3, std::string_view());
    auto layout0 = b.layout();
    // 7 bytes are the argument count, the name length and the 5 name bytes, NUL included. The next
    // entry is found from the stored length, not from where the name's text ends.
    EXPECT_EQ(layout0.syscall_entry_pos[1] - layout0.syscall_entry_pos[0], 7u);
    auto p = Parser::create(layout0.bytes, Nls::ShiftJIS);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // An empty name still takes up its id; dropping it would shift the ids of entries after it.
    EXPECT_EQ(p->syscalls(), (std::vector<SyscallEntry>{{"Rand", 2}, {"Wait", 1}, {"Exit", 0}, {"", 3}}));
}

TEST(Parser, DuplicateImportNamesKeepTheirOwnIds) {
    ScriptBuilder b;
    // Code refers to an import by its position in the table, so two entries of one name with
    // different argument counts must not be merged.
    b.add_import("Rand", 2);
    b.add_import("Rand", 1);
    auto p = Parser::create(b.build(), Nls::ShiftJIS);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->syscalls(), (std::vector<SyscallEntry>{{"Rand", 2}, {"Rand", 1}}));
}

TEST(Parser, ResolutionTable) {
    struct Case {
        uint8_t index;
        ScreenSize size;
        bool logged;
    };
    // Index 5 gives 640x480 as a regular entry and logs nothing, whereas 16 and 255 get the same
    // size as a fallback and log an error. The size alone cannot tell the two apart, hence the
    // flag.
    const Case cases[] = {
        {0, {640, 480}, false},    {1, {800, 600}, false},    {4, {1600, 1200}, false}, {5, {640, 480}, false},
        {8, {1280, 720}, false},   {12, {1680, 945}, false},  {14, {1920, 1080}, false}, {15, {1920, 1200}, false},
        {16, {640, 480}, true},    {255, {640, 480}, true},
    };
    for (const Case& c : cases) {
        auto p = Parser::create(sample_script().resolution(c.index).build(), Nls::ShiftJIS);
        ASSERT_TRUE(p.ok());
        // Opened after parsing, so that only lines from get_screen_size() are counted.
        ScopedLogCapture cap;
        EXPECT_EQ(p->get_screen_size(), c.size) << int(c.index);
        // The spelling is part of the logged text and is compared exactly. fmt prints a uint8_t as
        // a number, while a stream would print it as a character, which is why the messages below
        // cast to int.
        const std::string line = fmt::format("unknown resolution: {}, use 640x480 as defualt", c.index);
        EXPECT_EQ(cap->count(LogLevel::Error, kTarget, line), c.logged ? 1u : 0u) << int(c.index);
        EXPECT_EQ(cap->lines().size(), c.logged ? 1u : 0u);
        // Logged again on every call.
        (void)p->get_screen_size();
        EXPECT_EQ(cap->count(LogLevel::Error, kTarget, line), c.logged ? 2u : 0u);
    }
}

TEST(Parser, CustomSyscallCountOnlyWarns) {
    {
        // The warning comes while parsing, so the capture has to exist before create() runs.
        ScopedLogCapture cap;
        auto p = Parser::create(sample_script().custom_syscall_count(3).build(), Nls::ShiftJIS);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p->custom_syscall_count(), 3);
        // Custom syscalls are counted apart and do not add to the imports.
        EXPECT_EQ(p->syscall_count(), 3);
        EXPECT_EQ(cap->lines(), (std::vector<utils::CaptureSink::Line>{
                                    {LogLevel::Warn, std::string(kTarget), "custom syscall count: 3"}}));
    }
    {
        ScopedLogCapture cap;
        ASSERT_TRUE(Parser::create(sample_script().build(), Nls::ShiftJIS).ok());
        EXPECT_TRUE(cap->lines().empty());
    }
}

TEST(Parser, BytesAfterTheCustomCountAreIgnored) {
    std::vector<uint8_t> junk(50, 0xEE);
    auto p = Parser::create(sample_script().append(junk).build(), Nls::ShiftJIS);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->syscall_count(), 3);
}

TEST(Parser, ReadCstringBoundsAndNul) {
    ScriptBuilder b(Nls::UTF8);
    b.func("main");
    // + 2 skips the opcode and the length byte, giving the position of the first character.
    const uint32_t lit = b.here() + 2;
    b.push_string_raw(std::string_view("ab\0xyz", 6));
    const uint32_t no_nul = b.here() + 2;
    b.push_string_raw("abcd");
    b.ret();
    auto p = Parser::create(b.build(), Nls::UTF8);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->read_cstring(lit, 6).value(), "ab");
    // Starts behind the NUL of "ab", so the same literal gives "xyz"; here the length ends the
    // text, as no NUL follows within it.
    EXPECT_EQ(p->read_cstring(lit + 3, 3).value(), "xyz");
    EXPECT_EQ(p->read_cstring(no_nul, 4).value(), "abcd");
    // The length is a hard limit: reading does not go on in search of a NUL.
    EXPECT_EQ(p->read_cstring(no_nul, 2).value(), "ab");
    EXPECT_EQ(p->read_cstring(no_nul, 0).value(), "");

    const uint64_t size = p->size();
    EXPECT_TRUE(p->read_cstring(size - 2, 2).ok());
    EXPECT_TRUE(p->read_cstring(size, 0).ok());
    for (auto [pos, len] : std::vector<std::pair<uint64_t, uint64_t>>{
             {size - 2, 3}, {size, 1}, {size + 1, 0}, {0, size + 1}, {1, UINT64_MAX}, {UINT64_MAX, 2}, {UINT64_MAX, 0}}) {
        // An empty read is allowed at size but not at size + 1. The largest values guard against
        // wrapping: 1 + UINT64_MAX is 0 and UINT64_MAX + 2 is 1, so a check of pos + len against
        // the size would accept both.
        auto r = p->read_cstring(pos, len);
        ASSERT_TRUE(r.is_error()) << pos << "+" << len;
        EXPECT_EQ(r.error().to_string(), "offset out of bounds");
    }
}

TEST(Parser, ReadWordsNeedAllFourBytesInside) {
    ScriptBuilder b;
    b.func("main");
    // + 1 skips only the opcode, as a number has no length byte before it.
    const uint32_t i32_pos = b.here() + 1;
    b.push_i32(-2);
    const uint32_t f32_pos = b.here() + 1;
    b.push_f32(1.5f);
    b.ret();
    auto p = Parser::create(b.build(), Nls::ShiftJIS);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->read_i32(i32_pos).value(), -2);
    // The same four bytes read without a sign: -2 is 0xFFFFFFFE.
    EXPECT_EQ(p->read_u32(i32_pos).value(), 0xFFFFFFFEu);
    EXPECT_EQ(p->read_f32(f32_pos).value(), 1.5f);
    // The first word of the file is the trailer offset, which is also where the code ends.
    EXPECT_EQ(p->read_u32(0).value(), p->code_end());

    const uint64_t size = p->size();
    EXPECT_TRUE(p->read_u32(size - 4).ok());
    // size - 3 has one byte too few, and UINT64_MAX - 1 plus 4 wraps to 2, so the end of the word
    // must not be computed without regard to overflow.
    for (uint64_t pos : {size - 3, size, size + 5, uint64_t(UINT32_MAX), UINT64_MAX - 1}) {
        EXPECT_EQ(p->read_u32(pos).error().to_string(), "offset out of bounds") << pos;
        EXPECT_EQ(p->read_i32(pos).error().to_string(), "offset out of bounds");
        EXPECT_EQ(p->read_f32(pos).error().to_string(), "offset out of bounds");
    }
}

TEST(Parser, CodePagesOtherThanGbkAreNotScanned) {
    // A walk that would fail (byte 40 at an instruction) or pass makes no difference here.
    for (Nls nls : {Nls::ShiftJIS, Nls::UTF8, Nls::Cp949, Nls::Cp1251}) {
        auto p = Parser::create(sample_script(nls).build(), nls);
        ASSERT_TRUE(p.ok());
        // Null stands for no ranges at all. A GBK script gives it too, when its walk is given up
        // or no function is Japanese.
        EXPECT_TRUE(p->japanese_ranges() == nullptr);
    }
}

// Takes UTF-8 and gives the Shift_JIS bytes as they would stand in a script.
std::vector<uint8_t> sjis(std::string_view utf8) {
    std::string s = utils::nls_encode(Nls::ShiftJIS, utf8);
    return {s.begin(), s.end()};
}

TEST(Parser, MalformedLiteralsDecodeWithReplacementAndLogEveryTime) {
    ScriptBuilder b(Nls::GBK);
    b.title_raw(std::string_view("T\xFF\0", 3));
    b.func("main");
    const uint32_t lit = b.here() + 2;
    // 0xFF starts no GBK character, so it decodes to U+FFFD, which is EF BF BD in UTF-8.
    b.push_string_raw(std::string_view("a\xFF\0", 3));
    const uint32_t good = b.here() + 2;
    b.push_string("\xE4\xBD\xA0\xE5\xA5\xBD");  // 你好 in GBK
    b.ret();
    ScopedLogCapture cap;
    auto p = Parser::create(b.build(), Nls::GBK);
    ASSERT_TRUE(p.ok());
    // The title was decoded once while parsing.
    EXPECT_EQ(p->get_title(), "T\xEF\xBF\xBD");
    // Still one line after get_title() was called, so the title is kept from parsing and not
    // decoded again.
    EXPECT_EQ(cap->count(LogLevel::Error, kTarget, "failed to decode string as GBK"), 1u);
    cap.sink().clear();
    // Unlike the title, a literal is decoded on each read, so three reads log three lines.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p->read_cstring(lit, 3).value(), "a\xEF\xBF\xBD");
    // Two characters of two bytes each and the NUL make 5 bytes; a clean decode adds no line to
    // the three.
    EXPECT_EQ(p->read_cstring(good, 5).value(), "\xE4\xBD\xA0\xE5\xA5\xBD");
    EXPECT_EQ(cap->count(LogLevel::Error, kTarget, "failed to decode string as GBK"), 3u);
    EXPECT_EQ(cap->lines().size(), 3u);

    auto q = Parser::create(sample_script(Nls::ShiftJIS).build(), Nls::ShiftJIS);
    ASSERT_TRUE(q.ok());
    cap.sink().clear();
    // The last code byte belongs to the closing ret() of main. read_cstring() checks bounds only,
    // not whether a literal stands at the position.
    EXPECT_EQ(q->read_cstring(q->code_end() - 1, 1).value(), "\x04");  // a plain byte: no line
    EXPECT_TRUE(cap->lines().empty());
}

TEST(LooksJapanese, NeedsCleanShiftJisWithTwoDifferentKanaAndTheDetectorsVerdict) {
    EXPECT_TRUE(looks_japanese(sjis("\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81"
                                    "\xE4\xB8\x96\xE7\x95\x8C")));                 // こんにちは、世界
    EXPECT_TRUE(looks_japanese(sjis("\xE3\x81\x82\xE3\x81\x84"), "jp"));           // あい
    // Punctuation is enough: the two marks count as the two different kana.
    EXPECT_TRUE(looks_japanese(sjis("\xE3\x80\x81\xE3\x80\x82")));                 // 、。
    EXPECT_FALSE(looks_japanese({}));
    EXPECT_FALSE(looks_japanese(sjis("hello world")));
    EXPECT_FALSE(looks_japanese(sjis("\xE3\x81\x82\xE3\x81\x82\xE4\xBA\x9C")));    // ああ亜: one distinct kana
    EXPECT_FALSE(looks_japanese(sjis("\xE4\xB8\x96\xE7\x95\x8C")));                // 世界: no kana
    // One half-width katakana rules the text out although two different kana come first. It is a
    // single byte in the range where GBK lead bytes also fall, so accepting it would let GBK text
    // pass.
    EXPECT_FALSE(looks_japanese(sjis("\xE3\x81\x82\xE3\x81\x84\xEF\xBD\xB1")));    // あいｱ: half-width katakana
    EXPECT_FALSE(looks_japanese(std::vector<uint8_t>{0x82, 0xA0, 0x82, 0xA2, 0xF0, 0x40}));  // あい + private use
    // The last 0x82 is a lead byte without its second byte, so the text does not decode cleanly.
    EXPECT_FALSE(looks_japanese(std::vector<uint8_t>{0x82, 0xA0, 0x82, 0xA2, 0x82}));        // truncated pair
    // A byte-order mark never starts Shift_JIS text (the decoder would otherwise switch encodings).
    EXPECT_FALSE(looks_japanese(std::vector<uint8_t>{0xEF, 0xBB, 0xBF, 0xE3, 0x81, 0x82, 0xE3, 0x81, 0x84}));
    // After the marks both inputs spell あい, in UTF-8 above and in little-endian UTF-16 here, so a
    // decoder that obeyed the mark would find two kana.
    EXPECT_FALSE(looks_japanese(std::vector<uint8_t>{0xFF, 0xFE, 0x42, 0x30, 0x44, 0x30}));
    // GBK text: its lead bytes read as half-width katakana in Shift_JIS.
    std::string gbk = utils::nls_encode(Nls::GBK, "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C");
    EXPECT_FALSE(looks_japanese(std::vector<uint8_t>(gbk.begin(), gbk.end())));
}

// The push_string literal at `pos` (its length byte just before it).
Result<std::string> literal(const Parser& p, uint32_t pos) { return p.read_cstring(pos, p.bytes()[pos - 1]); }

// A GBK game with a Japanese function, two functions that must stay GBK and a Japanese title.
struct GbkGame {
    ScriptBuilder b{Nls::GBK};
    // Positions of the first byte of each literal, filled in by the constructor while it emits the
    // code.
    uint32_t jp_ascii = 0, jp_text = 0, one_kana = 0, half_width = 0, chinese = 0;
    // The texts are held in UTF-8, the form in which read_cstring() returns them, so they can be
    // compared directly.
    static constexpr const char* kJapanese = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF\xE3\x80\x81"
                                             "\xE4\xBB\x8A\xE6\x97\xA5\xE3\x81\xAF\xE3\x81\x84\xE3\x81\x84\xE5\xA4\xA9"
                                             "\xE6\xB0\x97\xE3\x81\xA7\xE3\x81\x99\xE3\x81\xAD\xE3\x80\x82";  // こんにちは、今日はいい天気ですね。
    static constexpr const char* kOneKana = "\xE3\x81\x82\xE3\x81\x82\xE4\xBA\x9C\xE4\xBA\x9C";  // ああ亜亜
    static constexpr const char* kHalfWidth = "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xEF\xBD\xB1";  // こんにちｱ
    static constexpr const char* kChinese = "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C";  // 你好，世界
    static constexpr const char* kTitle = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0";  // テストゲーム

    // `breaker` runs inside the last function, after its return.
    explicit GbkGame(const std::function<void(ScriptBuilder&)>& breaker = {}) {
        b.title(kTitle, Nls::ShiftJIS).entry("jp");
        b.func("jp", 0, 1);
        jp_ascii = b.here() + 2;
        b.push_string("plain ascii (((");  // '(' is 40: inside a literal it is no opcode
        // Here 40 is an operand. The scan has to step over operands by their size, or it would
        // take this byte for an opcode and give up.
        b.push_i8(40).pop_stack(0);
        b.push_i8(0);
        jp_text = b.here() + 2;
        b.push(Arg::text(kJapanese, Nls::ShiftJIS)).syscall_argc("TextPrint", 2);
        b.call("one_kana").ret();
        b.func("one_kana");
        b.push_i8(1);
        one_kana = b.here() + 2;
        b.push(Arg::text(kOneKana, Nls::ShiftJIS)).syscall_argc("TextPrint", 2);
        b.ret();
        b.func("half_width");
        b.push_i8(1);
        half_width = b.here() + 2;
        b.push(Arg::text(kHalfWidth, Nls::ShiftJIS)).syscall_argc("TextPrint", 2);
        b.ret();
        b.func("chinese");
        b.push_i8(1);
        chinese = b.here() + 2;
        // Pushed without a code page of its own, so it is encoded in the builder's, GBK.
        b.push(kChinese).syscall_argc("TextPrint", 2);
        b.ret();
        // Never executed, but the scan walks the code from start to end and reaches it. By then
        // the Japanese function has been passed, so giving up must also discard what was already
        // found.
        if (breaker) breaker(b);
    }
};

TEST(Parser, GbkGameDecodesItsJapaneseFunctionsAsShiftJis) {
    GbkGame game;
    auto layout = game.b.layout();
    ScopedLogCapture cap;
    auto p = Parser::create(layout.bytes, Nls::GBK);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    ASSERT_NE(p->japanese_ranges(), nullptr);
    // A range includes its start and excludes its end: the function runs up to the address of the
    // next one, and the title gets a range of its own.
    const std::vector<ByteRange> expected = {
        {*game.b.address_of("jp"), *game.b.address_of("one_kana")},
        {layout.title_pos, layout.syscall_count_pos},
    };
    EXPECT_EQ(*p->japanese_ranges(), expected);
    EXPECT_EQ(p->get_title(), GbkGame::kTitle);

    // The verdict holds for the whole function, so its plain ASCII literal lies in the range as
    // well.
    EXPECT_TRUE(p->in_japanese_range(game.jp_ascii));
    EXPECT_EQ(literal(*p, game.jp_ascii).value(), "plain ascii (((");
    EXPECT_EQ(literal(*p, game.jp_text).value(), GbkGame::kJapanese);
    EXPECT_FALSE(p->in_japanese_range(game.one_kana));
    // One distinct kana is too few, so these Shift_JIS bytes are read as GBK. They give other
    // characters without a decoding error, as the log check below confirms.
    EXPECT_NE(literal(*p, game.one_kana).value(), GbkGame::kOneKana);
    EXPECT_FALSE(p->in_japanese_range(game.half_width));
    EXPECT_EQ(literal(*p, game.chinese).value(), GbkGame::kChinese);
    EXPECT_FALSE(p->in_japanese_range(p->code_end()));
    EXPECT_FALSE(p->in_japanese_range(*game.b.address_of("jp") - 1));
    // Literals inside a Japanese range never log, even when they do not decode cleanly.
    EXPECT_EQ(cap->count_containing("failed to decode"), 0u);

    // The same bytes read as Shift_JIS are not scanned (the scan is for GBK games only).
    auto sj = Parser::create(layout.bytes, Nls::ShiftJIS);
    ASSERT_TRUE(sj.ok());
    EXPECT_EQ(sj->japanese_ranges(), nullptr);
    EXPECT_EQ(literal(*sj, game.jp_text).value(), GbkGame::kJapanese);
}

TEST(Parser, GbkScanCountsCodeBeforeTheFirstInitStackAsAFunctionAndTestsTheTitleOnItsOwn) {
    ScriptBuilder b(Nls::GBK);
    b.title("Plain title");
    b.push(Arg::text(GbkGame::kJapanese, Nls::ShiftJIS)).pop_stack(0);  // code before any function
    const uint32_t first = b.here();
    b.func("cn").syscall("TextPrint", {GbkGame::kChinese}).ret();
    auto p = Parser::create(b.build(), Nls::GBK);
    ASSERT_TRUE(p.ok());
    ASSERT_NE(p->japanese_ranges(), nullptr);
    // The range starts at 4, right behind the trailer offset, and ends at the first function. The
    // title has no kana and therefore gets no range, even though Japanese code was found.
    EXPECT_EQ(*p->japanese_ranges(), (std::vector<ByteRange>{{4, first}}));
    EXPECT_EQ(p->get_title(), "Plain title");
}

TEST(Parser, GbkScanGivesUpOnAnIrregularWalk) {
    // 14 is the push_string opcode. In the third case it claims 10 bytes with only one left; in
    // the fourth its length byte would have to come from the trailer, which must not be read as
    // code.
    const std::pair<const char*, std::function<void(ScriptBuilder&)>> breakers[] = {
        {"byte 40 at an instruction", [](ScriptBuilder& b) { b.raw_u8(40); }},
        {"byte 255 at an instruction", [](ScriptBuilder& b) { b.raw_u8(255); }},
        {"literal past the code end", [](ScriptBuilder& b) { b.raw({14, 10, 'a'}); }},
        {"length byte at the code end", [](ScriptBuilder& b) { b.raw({14}); }},
        {"walk past the code end", [](ScriptBuilder& b) { b.raw({10, 0, 0}); }},
    };
    for (const auto& [name, breaker] : breakers) {
        GbkGame game(breaker);
        auto p = Parser::create(game.b.build(), Nls::GBK);
        // An irregular walk is no parse error: the script loads and its literals are read as GBK.
        ASSERT_TRUE(p.ok()) << name;
        EXPECT_EQ(p->japanese_ranges(), nullptr) << name;
        EXPECT_FALSE(p->in_japanese_range(game.jp_text)) << name;
        EXPECT_NE(literal(*p, game.jp_text).value(), GbkGame::kJapanese) << name;
    }
}

TEST(Parser, GbkScanWithoutJapaneseFunctionsLeavesTheTitleAlone) {
    ScriptBuilder b(Nls::GBK);
    b.title(GbkGame::kTitle, Nls::ShiftJIS);
    b.func("main").syscall("TextPrint", {GbkGame::kChinese}).ret();
    auto p = Parser::create(b.build(), Nls::GBK);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->japanese_ranges(), nullptr);
    // The title would pass as Japanese on its own, but it is considered only once a function has
    // been found.
    EXPECT_NE(p->get_title(), GbkGame::kTitle);
}

// The fuzz seeds and any kept fuzz finds: each parses or fails with the one structural error.
TEST(Parser, KeptInputsParseOrFailCleanly) {
    size_t seen = 0;
    for (const char* rel : {"tests/data/script_parser", "fuzz/corpus/script_parser"}) {
        const auto dir = testing::source_dir() / rel;
        // Either directory may be absent; the count at the end makes sure that at least one input
        // was tried.
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            auto bytes = testing::read_file_bytes(entry.path());
            ++seen;
            // Each input is parsed under all five code pages because GBK also runs the scan over
            // the code, which the others skip.
            for (Nls nls : {Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp949, Nls::Cp1251}) {
                auto p = Parser::create(bytes, nls);
                if (p.is_error()) {
                    EXPECT_EQ(p.error().to_string(), "offset out of bounds") << entry.path();
                }
            }
        }
    }
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace lumo::script
