// The save description of slot files built here byte by byte: header texts, date rules, thumbnail
// geometry, the state trailer, malformed inputs and the output buffer protocol.
#include "plugin/save_description.h"

#include "engine/utils/nls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace ndlumo::save_description {
namespace {

using lumo::utils::Nls;

struct SlotDate {
    uint16_t year = 2026;
    uint8_t month = 12;
    uint8_t day = 16;
    uint8_t weekday = 3;
    uint8_t hour = 9;
    uint8_t minute = 5;
};

void put_u16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, const std::string& bytes) {
    put_u16(out, static_cast<uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A slot file: date, three texts (raw bytes), `pixel_bytes` bytes of thumbnail, then optionally a
// state chunk of `chunk` bytes with its "LUMS" trailer.
std::vector<uint8_t> slot_file(const SlotDate& d, const std::string& title, const std::string& scene,
                               const std::string& text, size_t pixel_bytes, std::optional<size_t> chunk = {}) {
    std::vector<uint8_t> out;
    put_u16(out, d.year);
    out.push_back(d.month);
    out.push_back(d.day);
    out.push_back(d.weekday);
    out.push_back(d.hour);
    out.push_back(d.minute);
    put_text(out, title);
    put_text(out, scene);
    put_text(out, text);
    for (size_t i = 0; i < pixel_bytes; ++i) out.push_back(static_cast<uint8_t>(i * 7));
    if (chunk) {
        for (size_t i = 0; i < *chunk; ++i) out.push_back(0xC5);
        put_u32(out, static_cast<uint32_t>(*chunk));
        out.insert(out.end(), {'L', 'U', 'M', 'S'});
    }
    return out;
}

std::string describe(const std::vector<uint8_t>& file, const char* options = nullptr, int32_t* result = nullptr) {
    std::vector<char> out(4096, '#');
    const int32_t r = describe_save(file.data(), file.size(), options, out.data(), out.size());
    if (result) *result = r;
    return r == 1 ? std::string(out.data()) : std::string();
}

std::string sjis(std::string_view utf8) { return lumo::utils::nls_encode(Nls::ShiftJIS, utf8); }

TEST(DescribeSave, DescribesHeaderTextsDateAndThumbnailByteForByte) {
    const std::string title = sjis("第一章 セーブ");
    const std::string scene = sjis("夕暮れの教室");
    const std::string text = sjis("「また明日」");
    const auto file = slot_file({}, title, scene, text, 96 * 72 * 4);
    const uint64_t offset = 13 + title.size() + scene.size() + text.size();
    int32_t r = 0;
    const std::string json = describe(file, R"({"width":640,"height":480})", &r);
    ASSERT_EQ(r, 1);
    EXPECT_EQ(json, R"({"date":"2026-12-16 09:05","has_state":false,"scene":"夕暮れの教室","text":"「また明日」",)"
                    R"("thumbnail":{"height":72,"length":27648,"offset":)" +
                        std::to_string(offset) + R"(,"width":96},"title":"第一章 セーブ"})");
}

TEST(DescribeSave, ThumbnailNeedsTheCanvasAspect) {
    const auto file = slot_file({}, "t", "", "", 96 * 72 * 4);
    // Default canvas 1280 x 720: no height near round(sqrt(6912 / 1.78)) = 62 gives a 16:9 ratio.
    EXPECT_EQ(describe(file), R"({"date":"2026-12-16 09:05","has_state":false,"scene":"","text":"",)"
                              R"("thumbnail":null,"title":"t"})");
    // 160 x 90 fits 16:9.
    const auto wide = slot_file({}, "", "", "", 160 * 90 * 4);
    EXPECT_NE(describe(wide).find(R"("thumbnail":{"height":90,"length":57600,"offset":13,"width":160})"),
              std::string::npos);
}

TEST(DescribeSave, ThumbnailGuessTable) {
    struct Case {
        uint64_t bytes;
        uint32_t cw, ch;
        std::optional<std::pair<uint64_t, uint64_t>> wh;
    };
    const Case cases[] = {
        {96 * 72 * 4, 640, 480, {{96, 72}}},
        {96 * 72 * 4, 1280, 720, std::nullopt},
        {160 * 90 * 4, 1280, 720, {{160, 90}}},
        {200 * 150 * 4, 800, 600, {{200, 150}}},
        {4, 1, 1, {{1, 1}}},
        {0, 640, 480, std::nullopt},       // no pixels
        {3, 640, 480, std::nullopt},       // less than one pixel
        {96 * 72 * 4 + 2, 640, 480, std::nullopt},  // not whole pixels
        {97 * 4, 640, 480, std::nullopt},  // a prime pixel count
    };
    for (const Case& c : cases) {
        const auto got = guess_thumbnail(13, c.bytes, c.cw, c.ch);
        ASSERT_EQ(got.has_value(), c.wh.has_value()) << c.bytes << " " << c.cw << "x" << c.ch;
        if (got) {
            EXPECT_EQ(got->width, c.wh->first);
            EXPECT_EQ(got->height, c.wh->second);
            EXPECT_EQ(got->length, c.bytes);
            EXPECT_EQ(got->offset, 13u);
        }
    }
}

TEST(DescribeSave, DateRules) {
    struct Case {
        SlotDate date;
        const char* expected;  // nullptr: null
    };
    const Case cases[] = {
        {{2026, 12, 16, 3, 9, 5}, "2026-12-16 09:05"},
        {{1901, 1, 1, 0, 0, 0}, "1901-01-01 00:00"},
        {{65535, 12, 31, 6, 23, 59}, "65535-12-31 23:59"},
        {{1900, 1, 1, 0, 0, 0}, nullptr},
        {{2026, 0, 1, 0, 0, 0}, nullptr},
        {{2026, 13, 1, 0, 0, 0}, nullptr},
        {{2026, 1, 0, 0, 0, 0}, nullptr},
        {{2026, 1, 32, 0, 0, 0}, nullptr},
        {{2026, 1, 1, 0, 24, 0}, nullptr},
        {{2026, 1, 1, 0, 0, 60}, nullptr},
        {{0, 0, 0, 0, 0, 0}, nullptr},  // a header written without a date
    };
    for (const Case& c : cases) {
        const std::string json = describe(slot_file(c.date, "a", "b", "c", 0));
        const std::string date = c.expected ? std::string("\"") + c.expected + "\"" : "null";
        // The other members are filled whatever the date.
        EXPECT_EQ(json, R"({"date":)" + date + R"(,"has_state":false,"scene":"b","text":"c","thumbnail":null,"title":"a"})");
    }
}

TEST(DescribeSave, StateChunkIsFoundOnlyWhenItFits) {
    const size_t pixels = 96 * 72 * 4;
    const auto with_state = slot_file({}, "", "", "", pixels, 1000);
    const std::string json = describe(with_state, R"({"virtual_width":640,"virtual_height":480})");
    EXPECT_NE(json.find(R"("has_state":true)"), std::string::npos);
    EXPECT_NE(json.find(R"("thumbnail":{"height":72,"length":27648,"offset":13,"width":96})"), std::string::npos);

    // An empty chunk right after the header.
    const auto empty_chunk = slot_file({}, "", "", "", 0, 0);
    EXPECT_EQ(describe(empty_chunk),
              R"({"date":"2026-12-16 09:05","has_state":true,"scene":"","text":"","thumbnail":null,"title":""})");

    // A chunk length reaching into the header: no state, and the trailer bytes count as pixels.
    auto bad = slot_file({}, "", "", "", 4 * 4);
    put_u32(bad, 17);  // 16 pixel bytes + 4 length bytes + "LUMS" after a 13-byte header: 17 > 16
    bad.insert(bad.end(), {'L', 'U', 'M', 'S'});
    const std::string bad_json = describe(bad, R"({"width":2,"height":3})");
    EXPECT_NE(bad_json.find(R"("has_state":false)"), std::string::npos);
    // 24 bytes = 6 pixels = 2 x 3 at aspect 2:3.
    EXPECT_NE(bad_json.find(R"("thumbnail":{"height":3,"length":24,"offset":13,"width":2})"), std::string::npos);

    // A huge stored length does not wrap around.
    auto huge = slot_file({}, "", "", "", 8);
    put_u32(huge, 0xFFFFFFFF);
    huge.insert(huge.end(), {'L', 'U', 'M', 'S'});
    EXPECT_NE(describe(huge).find(R"("has_state":false)"), std::string::npos);
}

TEST(DescribeSave, TruncatedOrCorruptInputsGiveZero) {
    const auto good = slot_file({}, "title", "scene", "text", 64);
    std::vector<char> out(4096);
    EXPECT_EQ(describe_save(nullptr, 100, nullptr, out.data(), out.size()), 0);
    EXPECT_EQ(describe_save(good.data(), 0, nullptr, out.data(), out.size()), 0);
    // A length above 64 MiB is refused before any byte is read.
    EXPECT_EQ(describe_save(good.data(), kMaxSlotFileBytes + 1, nullptr, out.data(), out.size()), 0);
    // Six bytes, and every cut inside the header.
    const size_t header = 13 + 5 + 5 + 4;
    for (size_t len = 1; len < header; ++len) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
        EXPECT_EQ(describe_save(cut.data(), cut.size(), nullptr, out.data(), out.size()), 0) << len;
    }
    // The header alone is a description (no pixels).
    std::vector<uint8_t> header_only(good.begin(), good.begin() + header);
    EXPECT_EQ(describe_save(header_only.data(), header_only.size(), nullptr, out.data(), out.size()), 1);
    // A third text one byte longer than the file.
    auto past = slot_file({}, "a", "b", "x", 0);
    ASSERT_EQ(past[13], 1);  // the third length field, at 7 + 2 + 1 + 2 + 1
    past[13] = 2;
    EXPECT_EQ(describe_save(past.data(), past.size(), nullptr, out.data(), out.size()), 0);
    // Length fields of 65535 with little data behind them.
    std::vector<uint8_t> lengths = {0xEA, 0x07, 1, 1, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3};
    EXPECT_EQ(describe_save(lengths.data(), lengths.size(), nullptr, out.data(), out.size()), 0);
}

TEST(DescribeSave, EveryPrefixOfASaveIsHandled) {
    const auto file = slot_file({}, sjis("題"), "s", "t", 40, 12);
    std::vector<char> out(4096);
    for (size_t len = 1; len <= file.size(); ++len) {
        // Copy into an exact-size buffer so that ASan sees any read past the given length.
        std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(len));
        const int32_t r = describe_save(prefix.data(), prefix.size(), nullptr, out.data(), out.size());
        EXPECT_TRUE(r == 0 || r == 1) << len;
    }
}

TEST(DescribeSave, MutatedHeadersNeverReadPastTheData) {
    const auto file = slot_file({}, "title", "scene", "text", 96 * 4, 16);
    std::vector<char> out(4096);
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    for (int round = 0; round < 400; ++round) {
        std::vector<uint8_t> bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(next() % file.size() + 1));
        // Overwrite a few bytes, mostly in the header and the trailer where the lengths live.
        for (int k = 0; k < 3; ++k) {
            const size_t at = (next() & 1) ? next() % std::min<size_t>(bytes.size(), 32)
                                            : bytes.size() - 1 - next() % std::min<size_t>(bytes.size(), 8);
            bytes[at] = static_cast<uint8_t>(next());
        }
        const int32_t r = describe_save(bytes.data(), bytes.size(), nullptr, out.data(), out.size());
        ASSERT_TRUE(r == 0 || r == 1) << round;
        if (r == 1) {
            EXPECT_FALSE(nlohmann::json::parse(out.data(), nullptr, false).is_discarded()) << round;
        }
    }
}

TEST(DescribeSave, OutputBufferProtocol) {
    const auto file = slot_file({}, "t", "s", "x", 0);
    const std::string json = describe(file);
    ASSERT_FALSE(json.empty());
    std::vector<char> out(json.size() + 8, '#');
    EXPECT_EQ(describe_save(file.data(), file.size(), nullptr, nullptr, 1000), -2);
    // Capacity equal to the length leaves no room for the NUL: nothing written.
    EXPECT_EQ(describe_save(file.data(), file.size(), nullptr, out.data(), json.size()), -2);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(describe_save(file.data(), file.size(), nullptr, out.data(), json.size() + 1), 1);
    EXPECT_EQ(std::string(out.data()), json);
    EXPECT_EQ(out[json.size() + 1], '#');
    // Bad data wins over a bad buffer.
    EXPECT_EQ(describe_save(file.data(), 6, nullptr, nullptr, 0), 0);
}

TEST(DescribeSave, EncodingHintChoosesTheCodePage) {
    const std::string gbk = lumo::utils::nls_encode(Nls::GBK, "存档");
    const std::string utf8 = "セーブ";
    const std::string bom_text = "\xEF\xBB\xBF" "BOM";
    const auto gbk_file = slot_file({}, gbk, "", "", 0);
    EXPECT_NE(describe(gbk_file, R"({"encoding":2})").find(R"("title":"存档")"), std::string::npos);
    EXPECT_NE(describe(gbk_file, R"({"encoding":"gb2312"})").find(R"("title":"存档")"), std::string::npos);
    const auto utf8_file = slot_file({}, utf8, "", "", 0);
    EXPECT_NE(describe(utf8_file, R"({"encoding":"UTF-8"})").find(R"("title":"セーブ")"), std::string::npos);
    // Without a hint the texts read as Shift_JIS: the UTF-8 bytes do not come back as written.
    EXPECT_EQ(describe(utf8_file).find(R"("title":"セーブ")"), std::string::npos);
    // A byte-order mark overrides the code page.
    const auto bom_file = slot_file({}, "", "", bom_text, 0);
    EXPECT_NE(describe(bom_file).find(R"("text":"BOM")"), std::string::npos);
}

TEST(DescribeSave, OptionsTable) {
    struct Case {
        const char* json;
        DescribeOptions expected;
    };
    const Case cases[] = {
        {nullptr, {}},
        {"", {}},
        {"not json", {}},
        {"[640,480]", {}},
        {R"({"width":640,"height":480})", {Nls::ShiftJIS, 640, 480}},
        {R"({"virtual_width":800,"width":640,"virtual_height":600,"height":480})", {Nls::ShiftJIS, 800, 600}},
        // Present but not a positive integer: ignored, and no fall-back to the other name.
        {R"({"virtual_width":0,"width":640})", {}},
        {R"({"virtual_width":1.5,"width":640})", {}},
        {R"({"virtual_width":"640","width":640})", {}},
        {R"({"virtual_height":-480,"height":480})", {}},
        {R"({"width":640.0})", {}},
        {R"({"width":99999999999,"height":3000000000})", {Nls::ShiftJIS, 2147483647, 2147483647}},
        {R"({"encoding":3})", {Nls::UTF8, 1280, 720}},
        {R"({"encoding":4})", {Nls::Cp949, 1280, 720}},
        {R"({"encoding":" Windows-1251 "})", {Nls::Cp1251, 1280, 720}},
        {R"({"encoding":1})", {}},
        {R"({"encoding":9})", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_describe_options(c.json), c.expected) << (c.json ? c.json : "NULL");
    }
}

}  // namespace
}  // namespace ndlumo::save_description
