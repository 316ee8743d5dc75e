/*
 * Pins the byte format of records and of the chunk that closes a file. Writer tests compare output
 * with literal bytes, and reader tests decode either the writer's output or hand-made bytes, so a
 * matching mistake on both sides cannot hide. Fields carry no names or type marks, which means
 * reads must follow the order of the writes. Errors stay in the reader or writer and are asked for
 * through ok(), result() or finish(). The chunk tests cover framing at the end of a buffer:
 * payload, four-byte length, four-byte magic.
 */
#include "engine/utils/record_codec.h"

#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace lumo::utils {
namespace {

using lumo::testing::bytes_of;

// The expected bytes are spelled out rather than read back, because a change made to both writer
// and reader would pass a round trip and still break stored data.
TEST(RecordWriter, WritesEachFieldKindLittleEndianWithoutPadding) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    w.u8(0xAB);
    w.u16(0x0102);
    w.i16(-2);
    w.u32(0x01020304);
    w.i32(-1);
    w.u64(0x0102030405060708ull);
    w.f32(1.0f);
    w.boolean(true);
    w.boolean(false);
    // The é takes two bytes in UTF-8, so the length written is 3 and not the 2 characters.
    w.string("hé");
    w.byte_vec(std::vector<uint8_t>{9, 8});
    w.variant_tag(3);
    w.option_tag(false);
    w.option_tag(true);
    w.raw(std::vector<uint8_t>{0xEE, 0xFF});

    EXPECT_EQ(out, bytes_of({0xAB,                                            // u8
                             0x02, 0x01,                                      // u16
                             0xFE, 0xFF,                                      // i16 -2
                             0x04, 0x03, 0x02, 0x01,                          // u32
                             0xFF, 0xFF, 0xFF, 0xFF,                          // i32 -1
                             0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // u64
                             0x00, 0x00, 0x80, 0x3F,                          // f32 1.0
                             1, 0,                                            // bools
                             3, 0, 0, 0, 0, 0, 0, 0, 'h', 0xC3, 0xA9,         // string: u64 byte length
                             2, 0, 0, 0, 0, 0, 0, 0, 9, 8,                    // byte vector
                             3, 0, 0, 0,                                      // variant index
                             0, 1,                                            // option tags
                             0xEE, 0xFF}));                                   // raw bytes, no count
    EXPECT_EQ(w.size(), out.size());

    // A measuring writer has no output buffer and only adds up sizes. Here that is 1 for the u8, 8
    // + 3 for the string and 8 + 3 for the byte vector, 23 in all.
    RecordWriter sizer = RecordWriter::measuring();
    sizer.u8(0);
    sizer.string("hé");
    sizer.byte_vec(std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(sizer.size(), 1u + 8 + 3 + 8 + 3);
}

TEST(RecordWriter, WritesMalformedUtf8RepairedSoThatTheReaderAcceptsIt) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    // The literal is split after \xFF because a hex escape takes every hex digit that follows, and
    // b is one.
    const std::string bad = "a\xFF" "b\xE3\x81";  // a stray byte and a cut three-byte character
    w.string(bad);
    RecordWriter sizer = RecordWriter::measuring();
    sizer.string(bad);
    // Repair can change the length of a string, so measuring has to count the repaired bytes;
    // otherwise a size taken beforehand would not match what is written.
    EXPECT_EQ(sizer.size(), out.size());

    RecordReader r(out);
    std::string back = r.string();
    ASSERT_TRUE(r.finish().ok());
    EXPECT_TRUE(is_valid_utf8(back));
    EXPECT_EQ(back.substr(0, 1), "a");
    EXPECT_NE(back.find("b"), std::string::npos);
    EXPECT_EQ(repair_utf8("ok ü"), "ok ü");
}

TEST(RecordWriter, FailsPastTheNestingLimit) {
    RecordWriter w = RecordWriter::measuring();
    // Nothing leaves a level here, so the depth adds up: exactly kRecordMaxDepth calls succeed and
    // the next one fails the writer.
    for (uint32_t i = 0; i < kRecordMaxDepth; ++i) ASSERT_TRUE(w.enter());
    EXPECT_FALSE(w.enter());
    EXPECT_FALSE(w.ok());
    EXPECT_NE(w.result().error().message().find("nest deeper"), std::string::npos);
}

TEST(RecordReader, ReadsBackWhatTheWriterWrote) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    // The integers sit at the ends of their ranges, where a wrong width or a lost sign shows.
    // 1e300 is far beyond a float, so f64 cannot pass through one, and the empty string checks
    // that a zero length leaves the next field in place.
    w.u16(65535);
    w.i16(std::numeric_limits<int16_t>::min());
    w.i32(std::numeric_limits<int32_t>::min());
    w.u64(std::numeric_limits<uint64_t>::max());
    w.i64(-5);
    w.f32(-0.5f);
    w.f64(1e300);
    w.boolean(true);
    w.string("");
    w.string("日本");
    w.byte_vec(std::vector<uint8_t>{0, 255});
    w.option_tag(true);
    w.variant_tag(4);

    RecordReader r(out);
    EXPECT_EQ(r.u16(), 65535);
    EXPECT_EQ(r.i16(), std::numeric_limits<int16_t>::min());
    EXPECT_EQ(r.i32(), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(r.u64(), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(r.i64(), -5);
    EXPECT_EQ(r.f32(), -0.5f);
    EXPECT_EQ(r.f64(), 1e300);
    EXPECT_TRUE(r.boolean());
    EXPECT_EQ(r.string(), "");
    EXPECT_EQ(r.string(), "日本");
    EXPECT_EQ(r.byte_vec(), (std::vector<uint8_t>{0, 255}));
    EXPECT_TRUE(r.option_tag());
    // With 5 variants, 4 is the highest index accepted; the table of malformed fields holds the
    // other side, index 8 of 8.
    EXPECT_EQ(r.variant_tag(5, "Kind"), 4u);
    EXPECT_TRUE(r.finish().ok());
}

// One malformed input with the single read that must fail on it. The read is a plain function
// pointer, so the lambdas in the table cannot capture, and the value read is dropped because only
// the error kind counts.
struct BadInput {
    const char* name;
    std::vector<uint8_t> bytes;
    // Reads one field from the reader.
    void (*read)(RecordReader&);
    RecordErrorKind kind;
};

TEST(RecordReader, RefusesMalformedFieldsAndStaysFailed) {
    // The two counts fail for different reasons. A 1 in the sixth byte is 2^40, above the cap on
    // counts; 0xE8 0x03 is 1000, which passes the cap but needs 4000 bytes where 4 are left.
    const std::vector<BadInput> cases = {
        {"u32 cut short", bytes_of({1, 2, 3}), [](RecordReader& r) { r.u32(); }, RecordErrorKind::EndOfInput},
        {"bool byte 2", bytes_of({2}), [](RecordReader& r) { r.boolean(); }, RecordErrorKind::InvalidBool},
        {"option tag 2", bytes_of({2}), [](RecordReader& r) { r.option_tag(); }, RecordErrorKind::InvalidTag},
        {"variant index 8 of 8", bytes_of({8, 0, 0, 0}), [](RecordReader& r) { r.variant_tag(8, "Variant"); },
         RecordErrorKind::InvalidVariant},
        {"string not UTF-8", bytes_of({2, 0, 0, 0, 0, 0, 0, 0, 0xC3, 0x28}), [](RecordReader& r) { r.string(); },
         RecordErrorKind::InvalidUtf8},
        {"string longer than the input", bytes_of({5, 0, 0, 0, 0, 0, 0, 0, 'a'}), [](RecordReader& r) { r.string(); },
         RecordErrorKind::EndOfInput},
        {"count of 2^40 in a short input", bytes_of({0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4}),
         [](RecordReader& r) { r.count(4); }, RecordErrorKind::CountTooLarge},
        {"count of 1000 in a short input", bytes_of({0xE8, 0x03, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
         [](RecordReader& r) { r.count(4); }, RecordErrorKind::EndOfInput},
        {"byte vector longer than the input", bytes_of({3, 0, 0, 0, 0, 0, 0, 0, 1}), [](RecordReader& r) { r.byte_vec(); },
         RecordErrorKind::EndOfInput},
        {"raw past the end", bytes_of({1}), [](RecordReader& r) { r.raw(2); }, RecordErrorKind::EndOfInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordReader r(c.bytes);
        c.read(r);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(c.kind));
        // Sticky: later reads give zeros and keep the first error.
        EXPECT_EQ(r.u32(), 0u);
        // The first error must survive these reads, since a caller may read a whole record and
        // check only once at the end.
        EXPECT_EQ(r.string(), "");
        EXPECT_EQ(r.result().error().code(), static_cast<int>(c.kind));
    }
}

TEST(RecordReader, CountsAreCheckedAgainstTheCapAndTheBytesLeft) {
    std::vector<uint8_t> data = bytes_of({3, 0, 0, 0, 0, 0, 0, 0});
    // After the 8-byte count of 3 come 12 zero bytes, the room each check below is measured
    // against.
    data.resize(8 + 12);
    {
        RecordReader r(data);
        EXPECT_EQ(r.count(4), 3u);  // 3 elements of at least 4 bytes fit in 12 bytes
    }
    {
        RecordReader r(data);
        // A refused count comes back as 0, so a loop over it does not run.
        EXPECT_EQ(r.count(5), 0u);  // 15 bytes do not
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::EndOfInput));
    }
    {
        // At one byte per element 3 would fit in the 12 bytes left, so only the cap of 2 can
        // refuse it.
        RecordReader r(data, RecordLimits{.max_count = 2});
        EXPECT_EQ(r.count(1), 0u);
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::CountTooLarge));
    }
    // The hint limits what is reserved on the word of a count: 2^40 elements of 4 bytes are cut to
    // 262144, which is 1 MiB, while 10 of 64 bytes stay 10.
    EXPECT_EQ(RecordReader::reserve_hint(uint64_t{1} << 40, 4), 262144u);
    EXPECT_EQ(RecordReader::reserve_hint(10, 64), 10u);
}

TEST(RecordCodec, WordSequencesAreACountAndLittleEndianWords) {
    std::vector<uint8_t> out;
    RecordWriter w(out);
    const std::vector<uint32_t> words = {0x01020304, 0xFFFFFFFF};
    w.u32_seq(words);
    EXPECT_EQ(out, bytes_of({2, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}));
    RecordWriter sizer = RecordWriter::measuring();
    sizer.u32_seq(words);
    EXPECT_EQ(sizer.size(), out.size());
    {
        RecordReader r(out);
        EXPECT_EQ(r.u32_seq(), words);
        EXPECT_TRUE(r.finish().ok());
    }
    {
        out.pop_back();  // the last word cut short: refused before anything is allocated
        // The count still says 2 words, 8 bytes, but 7 are left. The result is empty rather than
        // the one whole word.
        RecordReader r(out);
        EXPECT_TRUE(r.u32_seq().empty());
        EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::EndOfInput));
    }
}

TEST(RecordReader, FinishRefusesTrailingBytes) {
    std::vector<uint8_t> data = bytes_of({1, 0, 7});
    RecordReader r(data);
    // The u16 takes two of the three bytes and succeeds; the 7 left over is noticed only by
    // finish().
    EXPECT_EQ(r.u16(), 1);
    auto done = r.finish();
    ASSERT_TRUE(done.is_error());
    EXPECT_EQ(done.error().code(), static_cast<int>(RecordErrorKind::TrailingBytes));
    EXPECT_NE(done.error().message().find("trailing bytes"), std::string::npos);
}

TEST(RecordReader, NestingGuardFailsPastTheLimit) {
    std::vector<uint8_t> none;
    // Entering a level reads no bytes, so an empty input is enough to reach the limit: two calls
    // pass and the third fails.
    RecordReader r(none, RecordLimits{.max_depth = 2});
    EXPECT_TRUE(r.enter());
    EXPECT_TRUE(r.enter());
    EXPECT_FALSE(r.enter());
    EXPECT_EQ(r.result().error().code(), static_cast<int>(RecordErrorKind::TooDeep));
}

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused rows are, in order, an overlong form of U+0000, the surrogate U+D800, U+110000
    // just past the last code point, a cut three-byte character, a lone continuation byte and a
    // byte UTF-8 never uses.
    const Case cases[] = {
        {"", true},           {"plain", true},        {"\xC3\xA9", true},         {"\xE6\x97\xA5", true},
        {"\xF0\x9F\x98\x80", true}, {"\xC0\x80", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false},
        {"\xE6\x97", false},  {"\x80", false},        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

// ---- trailer chunk

TEST(TrailerChunk, AppendsPayloadLengthAndMagicAndFindsThemAgain) {
    std::vector<uint8_t> file = bytes_of("head");
    ASSERT_TRUE(append_trailer_chunk(file, bytes_of("abc"), "LUMG", kTrailerMaxPayload).ok());
    // The length 15 is given because the text holds zero bytes, at which a plain literal would
    // end: 4 for head, 3 for abc, 4 for the length and 4 for the magic.
    EXPECT_EQ(file, bytes_of(std::string("headabc\x03\x00\x00\x00LUMG", 15)));
    auto found = find_trailer_chunk(file, "LUMG", kTrailerMaxPayload);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found.value().has_value());
    EXPECT_EQ(std::vector<uint8_t>(found.value()->begin(), found.value()->end()), bytes_of("abc"));
    // Another magic finds nothing, without an error.
    auto other = find_trailer_chunk(file, "LUMS", kTrailerMaxPayload);
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(other.value().has_value());
}

TEST(TrailerChunk, FindEdgeCases) {
    // 8 bytes: a stored length of 0 is an empty chunk; 7 bytes never hold one.
    auto empty = find_trailer_chunk(bytes_of(std::string("\0\0\0\0LUMS", 8)), "LUMS", kTrailerMaxPayload);
    ASSERT_TRUE(empty.ok() && empty.value().has_value());
    EXPECT_TRUE(empty.value()->empty());
    auto short7 = find_trailer_chunk(bytes_of(std::string("\0\0\0LUMS", 7)), "LUMS", kTrailerMaxPayload);
    ASSERT_TRUE(short7.ok());
    EXPECT_FALSE(short7.value().has_value());

    // A stored length above the maximum is refused before it is compared with the file.
    auto huge = find_trailer_chunk(bytes_of(std::string("\x01\x00\x00\x04LUMS", 8)), "LUMS", kTrailerMaxPayload);
    // The stored bytes 01 00 00 04 read little-endian are 67108865, one above the maximum.
    ASSERT_TRUE(huge.is_error());
    EXPECT_EQ(huge.error().to_string(), "chunk length 67108865 exceeds max 67108864");

    // A payload of 5 with 4 bytes of length and 4 of magic needs 13 bytes, and the file has 10.
    // The magic matches, so this is an error and not an absent chunk.
    auto cut = find_trailer_chunk(bytes_of(std::string("ab\x05\x00\x00\x00LUMS", 10)), "LUMS", kTrailerMaxPayload);
    ASSERT_TRUE(cut.is_error());
    EXPECT_EQ(cut.error().to_string(), "chunk is truncated: file=10 need=13 payload_len=5");
}

TEST(TrailerChunk, AppendRefusesPayloadsAboveTheMaximum) {
    std::vector<uint8_t> file;
    auto r = append_trailer_chunk(file, bytes_of("12345"), "LUMS", 4);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "payload too large: 5 bytes (max 4)");
    // The size is checked before anything is appended, so a refusal leaves no partial chunk
    // behind.
    EXPECT_TRUE(file.empty());
}

// A payload written in place and closed gives the bytes an appended one gives; a refused one leaves
// the buffer as it was.
TEST(TrailerChunk, ClosingAPayloadWrittenInPlaceFramesItAsAppendDoes) {
    std::vector<uint8_t> appended = bytes_of("head");
    ASSERT_TRUE(append_trailer_chunk(appended, bytes_of("abc"), "LUMG", kTrailerMaxPayload).ok());
    std::vector<uint8_t> closed = bytes_of("headabc");
    // The 4 is the offset where the payload starts, just after head; everything from there to the
    // end of the buffer is framed as payload.
    ASSERT_TRUE(close_trailer_chunk(closed, 4, "LUMG", kTrailerMaxPayload).ok());
    EXPECT_EQ(closed, appended);

    std::vector<uint8_t> big = bytes_of("h12345");
    auto r = close_trailer_chunk(big, 1, "LUMS", 4);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "payload too large: 5 bytes (max 4)");
    EXPECT_EQ(big, bytes_of("h12345"));
}

}  // namespace
}  // namespace lumo::utils
