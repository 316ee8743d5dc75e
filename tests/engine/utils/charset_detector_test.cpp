#include "engine/utils/charset_detector.h"

#include "engine/utils/nls.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace lumo::utils {
namespace {

// The texts are written in UTF-8 here and turned into the legacy bytes by the engine's own encoders.
std::string sjis(std::string_view utf8) { return nls_encode(Nls::ShiftJIS, utf8); }
std::string gbk(std::string_view utf8) { return nls_encode(Nls::GBK, utf8); }

CharsetGuess detect(const std::string& bytes, std::string_view hint = "", bool allow_utf8 = false) {
    return detect_charset(bytes, hint, allow_utf8);
}

// Short Shift_JIS strings with kana, as games use them for choices, menus and lines: uchardet alone
// calls many of these windows-1252 or gives no verdict.
const std::vector<const char*> kShortJapanese = {
    "はい", "いいえ", "ここは", "カタカナ", "「はい」", "タイトル", "セーブ", "ロード", "えっ？", "もう一度",
    "続きから", "おまけ", "ＣＧモード", "ふぅ……", "うん", "そうだね", "さくら", "ひなた", "ユイ", "アリス",
    "はい いいえ ", "こんにちは", "オプション", "魔法少女の夜", "本当に終了しますか？",
};

// Short GBK strings: uchardet alone calls them anything from ISO-8859-7 to UTF-8.
const std::vector<const char*> kShortChinese = {
    "是", "否", "嗯", "你好", "保存", "读取", "设置", "系统", "返回", "存档", "全屏", "语音", "音效", "咦？",
    "什么？", "谁？", "不要", "是啊", "小雪", "樱", "爱丽丝", "你好世界", "开始游戏", "回想模式", "文字速度",
    "确定要退出吗？", "是否覆盖存档？", "“等一下！”", "“……谢谢”", "魔法少女之夜", "她静静地微笑了。",
};

TEST(CharsetDetector, ShortShiftJisKanaIsShiftJis) {
    for (const char* text : kShortJapanese) {
        EXPECT_EQ(detect(sjis(text)), CharsetGuess::ShiftJIS) << text;
        EXPECT_EQ(detect(sjis(text), "jp"), CharsetGuess::ShiftJIS) << text;
    }
}

TEST(CharsetDetector, ShortGbkIsNeverShiftJis) {
    for (const char* text : kShortChinese) {
        EXPECT_NE(detect(gbk(text)), CharsetGuess::ShiftJIS) << text;
        EXPECT_NE(detect(gbk(text), "jp"), CharsetGuess::ShiftJIS) << text;
    }
}

// Random strings of 1..10 characters from GB2312 (both hanzi levels and the punctuation row): never
// Shift_JIS, with or without the hint.
TEST(CharsetDetector, RandomGb2312TextIsNeverShiftJis) {
    std::mt19937 rng(1);
    for (int k = 0; k < 600; ++k) {
        std::string s;
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
            const unsigned r = rng() % 10;
            const unsigned lead = r < 6 ? 0xB0 + rng() % 40 : r < 9 ? 0xD8 + rng() % 32 : 0xA1;
            s += static_cast<char>(lead);
            s += static_cast<char>(0xA1 + rng() % 94);
        }
        EXPECT_NE(detect(s), CharsetGuess::ShiftJIS) << nls_decode(Nls::GBK, s).text;
        EXPECT_NE(detect(s, "jp"), CharsetGuess::ShiftJIS) << nls_decode(Nls::GBK, s).text;
    }
}

// Random strings of 1..10 Shift_JIS characters, hiragana, katakana and kanji, with at least one kana:
// always Shift_JIS.
TEST(CharsetDetector, RandomShiftJisKanaTextIsShiftJis) {
    std::mt19937 rng(2);
    int checked = 0;
    while (checked < 600) {
        std::string s;
        bool kana = false;
        const int n = 1 + static_cast<int>(rng() % 10);
        for (int i = 0; i < n; ++i) {
            const unsigned r = rng() % 10;
            if (r < 4) {
                s += '\x82';
                s += static_cast<char>(0x9F + rng() % 83);  // hiragana 0x829F..0x82F1
                kana = true;
            } else if (r < 6) {
                unsigned trail = 0x40 + rng() % 87;  // katakana 0x8340..0x8396
                if (trail == 0x7F) trail = 0x80;
                s += '\x83';
                s += static_cast<char>(trail);
                kana = true;
            } else {
                s += static_cast<char>(0x89 + rng() % 8);  // level-1 kanji rows
                s += static_cast<char>(0x9F + rng() % 94);
            }
        }
        if (!kana || nls_decode(Nls::ShiftJIS, s).replaced) continue;
        ++checked;
        EXPECT_EQ(detect(s), CharsetGuess::ShiftJIS) << nls_decode(Nls::ShiftJIS, s).text;
    }
}

TEST(CharsetDetector, LongerTextsFollowUchardet) {
    const std::string ja = "彼女は静かに微笑んだ。僕は空を見上げた。「ちょっと待って！」それでは、また明日。";
    const std::string zh = "她静静地微笑了。我抬头看着天空。“等一下！”那么，明天见。我们的故事从这里开始。";
    EXPECT_EQ(detect(sjis(ja)), CharsetGuess::ShiftJIS);
    EXPECT_EQ(detect(gbk(zh)), CharsetGuess::Gbk);
    EXPECT_EQ(detect(gbk(zh), "jp"), CharsetGuess::Gbk);
}

TEST(CharsetDetector, Utf8AndAsciiVerdictsNeverBecomeShiftJis) {
    const std::string utf8 = "こんにちは、世界。今日は良い天気ですね。";
    EXPECT_EQ(detect(utf8, "", false), CharsetGuess::Utf8);
    EXPECT_EQ(detect(utf8, "jp", false), CharsetGuess::Utf8);
    EXPECT_EQ(detect(utf8, "", true), CharsetGuess::Utf8);
    EXPECT_EQ(detect("hello world", "jp", false), CharsetGuess::Ascii);
}

TEST(CharsetDetector, Utf8VerdictNeedsValidUtf8) {
    // uchardet calls these short GBK strings UTF-8 although they are not valid UTF-8.
    for (const char* text : {"确定要退出吗？", "没有数据", "全屏", "谁？", "魔法少女之夜"}) {
        EXPECT_NE(detect(gbk(text), "", false), CharsetGuess::Utf8) << text;
        EXPECT_NE(detect(gbk(text), "", true), CharsetGuess::Utf8) << text;
    }
    // GBK bytes that happen to be valid UTF-8 ("系统" is CF B5 CD B3) stay UTF-8: nothing tells them apart.
    EXPECT_EQ(detect(gbk("系统")), CharsetGuess::Utf8);
    // With UTF-8 allowed, valid multi-byte UTF-8 is UTF-8 even where uchardet hesitates.
    EXPECT_EQ(detect("はい", "", true), CharsetGuess::Utf8);
}

TEST(CharsetDetector, RefineRulesPerVerdict) {
    const std::string kana = sjis("はい");
    const std::string punct = sjis("「……」");
    const std::string kanji = sjis("音楽鑑賞");
    const std::string chinese = gbk("开始游戏");
    const std::string ascii = "abc";
    struct Case {
        const char* what;
        CharsetGuess verdict;
        const std::string& bytes;
        const char* hint;
        CharsetGuess expected;
    };
    const std::vector<Case> cases = {
        {"no verdict, kana", CharsetGuess::Unknown, kana, "", CharsetGuess::ShiftJIS},
        {"single-byte verdict, kana", CharsetGuess::Other, kana, "", CharsetGuess::ShiftJIS},
        {"EUC-JP verdict, kana", CharsetGuess::EucJp, kana, "", CharsetGuess::ShiftJIS},
        {"no verdict, Japanese punctuation", CharsetGuess::Unknown, punct, "", CharsetGuess::ShiftJIS},
        {"no verdict, kanji only", CharsetGuess::Unknown, kanji, "jp", CharsetGuess::Unknown},
        {"GBK verdict, kana", CharsetGuess::Gbk, kana, "", CharsetGuess::Gbk},
        {"GBK verdict, kana, jp hint", CharsetGuess::Gbk, kana, "jp", CharsetGuess::ShiftJIS},
        {"Big5 verdict, kana, JP hint", CharsetGuess::Big5, kana, "JP", CharsetGuess::ShiftJIS},
        {"EUC-KR verdict, kana, other hint", CharsetGuess::EucKr, kana, "kr", CharsetGuess::EucKr},
        {"GBK verdict, Chinese, jp hint", CharsetGuess::Gbk, chinese, "jp", CharsetGuess::Gbk},
        {"no verdict, Chinese", CharsetGuess::Unknown, chinese, "jp", CharsetGuess::Unknown},
        {"ASCII verdict on ASCII", CharsetGuess::Ascii, ascii, "jp", CharsetGuess::Ascii},
        {"ASCII verdict on kana", CharsetGuess::Ascii, kana, "", CharsetGuess::ShiftJIS},
        {"UTF-8 verdict on kana Shift_JIS", CharsetGuess::Utf8, kana, "", CharsetGuess::ShiftJIS},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(refine_charset_guess(c.verdict, std::span(p, c.bytes.size()), c.hint, false), c.expected) << c.what;
    }
}

TEST(CharsetDetector, HalfWidthKatakanaOrBrokenShiftJisIsNotRescued) {
    // Half-width katakana alone: what GBK text looks like when read as Shift_JIS.
    EXPECT_NE(detect(sjis("ｱｲｳｴｵ"), "jp"), CharsetGuess::ShiftJIS);
    // Kana followed by a lead byte at the end: malformed Shift_JIS.
    EXPECT_NE(detect(sjis("はい") + "\x82"), CharsetGuess::ShiftJIS);
    // A UTF-16 mark: the bytes are no Shift_JIS text.
    EXPECT_NE(detect(std::string("\xFF\xFE\x42\x30\x44\x30", 6), "jp"), CharsetGuess::ShiftJIS);
}

TEST(CharsetDetector, EmptyAndNames) {
    EXPECT_EQ(detect(""), CharsetGuess::Unknown);
    EXPECT_EQ(charset_guess_name(CharsetGuess::ShiftJIS), "Shift_JIS");
    EXPECT_EQ(charset_guess_name(CharsetGuess::Gbk), "GBK");
    EXPECT_EQ(charset_guess_name(CharsetGuess::Utf8), "UTF-8");
}

}  // namespace
}  // namespace lumo::utils
