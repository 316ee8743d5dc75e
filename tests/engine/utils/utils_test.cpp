/*
 * Exercises the small engine helpers: results that carry errors, ASCII suffix matching, captured
 * logging, and little-endian byte reading and writing. Three small functions feed the error test,
 * each built on `parse_positive`, so one failure can be followed through plain and context-adding
 * propagation. The reader tests contrast a cursor that remembers its first failure with positioned
 * reads that return an empty optional.
 */
#include "engine/utils/ascii.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/error.h"
#include "engine/utils/logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::utils {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return Error::format("not positive: {}", v);
    return v;
}

Result<int> doubled(int v) {
    // On failure this returns early with the context put in front; on success it yields the int.
    // So -3 gives "doubled -3: not positive: -3", and 4 gives 8.
    int x = TRY_CTX(parse_positive(v), "doubled {}", v);
    return x * 2;
}

VoidResult check(int v) {
    // Passes the error on without context, so `check(0)` prints only "not positive: 0".
    TRY(parse_positive(v));
    return {};
}

// Only ASCII letters fold and only ASCII letters and digits count as alphanumeric; every other byte
// (UTF-8 ones included) is compared as it is.
TEST(Ascii, SuffixesCompareIgnoringTheCaseOfAsciiLettersOnly) {
    struct Case {
        std::string_view text, suffix;
        bool ends;
    };
    // The last two rows pair bytes that differ only by 0x20, the distance between ASCII cases
    // (0x89 and 0xA9, '@' and '`'). Folding by that bit without checking for a letter would
    // wrongly match them.
    const Case cases[] = {
        {"BG/Title.PNG", ".png", true}, {"title.png", ".PNG", true}, {"png", ".png", false},
        {"", "", true},                 {"a.pngx", ".png", false},  {"\xC3\x89.txt", "\xC3\xA9.txt", false},
        {"x@", "`", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iends_with(c.text, c.suffix), c.ends) << c.text << " " << c.suffix;
    std::string alnum;
    // The counter is an int because a char could not reach 256 and the loop would not end.
    for (int c = 0; c < 256; ++c)
        if (ascii_is_alnum(static_cast<char>(c))) alnum.push_back(static_cast<char>(c));
    EXPECT_EQ(alnum, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
}

TEST(Error, ContextChainReadsOuterFirst) {
    auto r = doubled(-3);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().message(), "not positive: -3");
    EXPECT_EQ(r.error().to_string(), "doubled -3: not positive: -3");
    // `context` consumes `r`, so the checks on `r` have to come before it.
    auto outer = std::move(r).context("load");
    EXPECT_EQ(outer.error().to_string(), "load: doubled -3: not positive: -3");
    EXPECT_EQ(doubled(4).value(), 8);
    EXPECT_TRUE(check(1).ok());
    EXPECT_EQ(check(0).error().to_string(), "not positive: 0");
}

TEST(Logger, CaptureSeesLevelTargetAndFormattedMessage) {
    ScopedLogCapture cap;
    LOG_WARN("lumo::script::parser", "custom syscall count: {}", 3);
    LOG_DEBUG("lumo::vm_runner", "{}-{}", "a", 7);
    auto lines = cap->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (CaptureSink::Line{LogLevel::Warn, "lumo::script::parser", "custom syscall count: 3"}));
    EXPECT_TRUE(cap->contains(LogLevel::Debug, "lumo::vm_runner", "a-7"));
}

TEST(Logger, LevelFilterDropsBeforeFormatting) {
    ScopedLogCapture cap(LogLevel::Info);
    LOG_DEBUG("lumo::x", "hidden");
    LOG_INFO("lumo::x", "shown");
    EXPECT_EQ(cap->lines().size(), 1u);
    EXPECT_FALSE(log_enabled(LogLevel::Trace, "lumo::x"));
}

TEST(ByteReader, StickyErrorReadsZerosPastTheEnd) {
    std::vector<uint8_t> data{0x01, 0x02, 0x03, 0x04, 0x05};
    ByteReader r(data);
    EXPECT_EQ(r.u32(), 0x04030201u);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u16(), 0u);  // only one byte left
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.u8(), 0u);   // stays failed
    EXPECT_FALSE(r.ok());
}

TEST(ByteReader, CheckedReadsAtPositions) {
    std::vector<uint8_t> data{0x00, 0x00, 0x80, 0x3f, 0xff};
    EXPECT_EQ(read_le<float>(data, 0), 1.0f);
    EXPECT_EQ(read_le<int8_t>(data, 4), -1);
    EXPECT_FALSE(read_le<uint32_t>(data, 2).has_value());
    EXPECT_FALSE(read_le<uint8_t>(data, 5).has_value());
    // The end of this read would wrap around: UINT64_MAX + 2 is 1, which a plain `pos + size <=
    // length` test would accept.
    EXPECT_FALSE(read_le<uint16_t>(data, UINT64_MAX).has_value());

    std::vector<uint8_t> le{0x34, 0x12, 0x78, 0x56};
    EXPECT_EQ(read_le<uint16_t>(le, 0), 0x1234);
    EXPECT_EQ(read_le<uint32_t>(le, 0), 0x56781234u);
    EXPECT_EQ(read_le<uint16_t>(le, 2), 0x5678);
    EXPECT_FALSE(read_le<uint16_t>(le, 3).has_value());
    EXPECT_FALSE(read_le<uint32_t>(le, 1).has_value());
    EXPECT_FALSE(read_le<uint32_t>(le, ~uint64_t{0}).has_value());
}

TEST(ByteReader, SeekAndSkipPastTheEndFailAndStayAtTheEnd) {
    std::vector<uint8_t> data{0x34, 0x12, 0x78, 0x56};
    ByteReader r(data, 2);
    EXPECT_EQ(r.u16(), 0x5678);
    EXPECT_TRUE(r.ok() && r.at_end());
    r.seek(0);
    r.skip(3);
    EXPECT_EQ(r.u16(), 0u);  // one byte left: zero, flag set, at the end
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.at_end());
    ByteReader far(data, 5);
    EXPECT_FALSE(far.ok());
    ByteReader seek(data);
    seek.seek(~uint64_t{0});
    EXPECT_FALSE(seek.ok());
    // The position is held at the size, 4, rather than at the requested offset.
    EXPECT_EQ(seek.pos(), data.size());
}

TEST(ByteWriter, RoundTripsThroughTheReader) {
    std::vector<uint8_t> out;
    ByteWriterT w(out);
    w.u32(0xdeadbeef);
    w.i16(-2);
    w.f64(2.5);
    // Overwrites the first four bytes in place; the i16 and f64 after them must still read back
    // unchanged, ending at byte 14.
    w.patch_u32(0, 7);
    ByteReader r(out);
    EXPECT_EQ(r.u32(), 7u);
    EXPECT_EQ(r.i16(), -2);
    EXPECT_EQ(r.f64(), 2.5);
    EXPECT_TRUE(r.ok() && r.at_end());
}

}  // namespace
}  // namespace lumo::utils
