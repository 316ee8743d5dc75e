// The text-layout snapshot: which blocks and clusters are kept, the revision numbering (positions in
// tenths of a pixel), the JSON's bytes and the buffer protocol of the export.
#include "engine/subsystem/resources/text_manager/layout_export/text_layout.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace lumo::subsystem::resources::text_manager {
namespace {

// s and e are byte offsets into the block's UTF-8 text, with e exclusive. The default position and
// size are finite, so a test that passes just a range exercises the range checks alone.
TextLayoutRect rect(uint32_t s, uint32_t e, float x = 10, float y = 20, float w = 8, float h = 16) {
    return TextLayoutRect{s, e, x, y, w, h};
}

// Just the first cluster moves with x; the second stays at 10. Two snapshots made with different x
// values therefore differ in a single coordinate.
TextLayoutSnapshot one_block(float x = 10.0f, uint32_t cw = 640, uint32_t ch = 480) {
    TextLayoutSnapshot snap;
    snap.canvas_width = cw;
    snap.canvas_height = ch;
    collect_block(snap.blocks, "slot-0-p5", LayoutRole::Dialogue, WritingMode::Ltr, "ab", {rect(0, 1, x), rect(1, 2)});
    return snap;
}

// Asks for the length with a null buffer, then writes into n + 1 bytes, because the returned
// length leaves out the terminating zero. The final resize cuts that zero off again. A length of
// zero or less gives an empty string.
std::string json_of(TextLayoutTracker& t) {
    const int32_t n = t.to_json(nullptr, nullptr, 0);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '#');
    EXPECT_EQ(t.to_json(nullptr, out.data(), out.size()), n);
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(TextLayoutJson, ExactBytesOfOneBlock) {
    TextLayoutTracker t;
    TextLayoutSnapshot snap;
    snap.canvas_width = 640;
    snap.canvas_height = 480;
    collect_block(snap.blocks, "slot-1-p7", LayoutRole::Speaker, WritingMode::Rtl, "A\u00e9",
                  {rect(0, 1, 12, -0.04f, 0.3f, 16), rect(1, 3, 3.14159f, 0.05f, 7.96f, 16.25f)});
    t.store(std::move(snap));
    EXPECT_EQ(json_of(t),
              "{\"schema\":1,\"sequence\":1,\"canvas_width\":640,\"canvas_height\":480,\"blocks\":[{\"block_id\":"
              "\"slot-1-p7\",\"role\":\"speaker\",\"writing_mode\":\"rtl\",\"utf8_text\":\"A\u00e9\",\"clusters\":["
              "{\"s\":0,\"e\":1,\"x\":12.0,\"y\":0.0,\"w\":1.0,\"h\":16.0},"
              "{\"s\":1,\"e\":3,\"x\":3.1,\"y\":0.1,\"w\":8.0,\"h\":16.3}]}]}");
    EXPECT_TRUE(nlohmann::json::accept(json_of(t)));
}

TEST(TextLayoutJson, EscapesAndCoordinates) {
    // The literal is split after \x01 because the following e is a hex digit and would otherwise
    // be read as part of the escape. The slash and 0x7f pass through unescaped.
    EXPECT_EQ(json_escape("a\tb\nc\"d\x01" "e\u00e9/\\\b\f\r\x7f"),
              "\"a\\tb\\nc\\\"d\\u0001e\u00e9/\\\\\\b\\f\\r\x7f\"");
    struct Case {
        float v;
        const char* text;
    };
    // Halves round away from zero: -2.25 gives -2.3. Values that are not finite print as 0.0,
    // which keeps the output valid JSON.
    const Case cases[] = {{-0.04f, "0.0"}, {0.05f, "0.1"}, {12.0f, "12.0"}, {3.14159f, "3.1"}, {-2.25f, "-2.3"},
                          {std::nanf(""), "0.0"}, {std::numeric_limits<float>::infinity(), "0.0"}, {1234.56f, "1234.6"}};
    for (const Case& c : cases) EXPECT_EQ(format_coordinate(c.v), c.text) << c.v;
}

TEST(TextLayoutCollect, DropsMalformedClusters) {
    // "aé" is 3 bytes: boundaries 0, 1, 3.
    struct Case {
        const char* what;
        TextLayoutRect r;
        bool kept;
    };
    const float nan = std::nanf("");
    // Each case hands over a single cluster, so dropping it leaves the block without clusters and
    // no block is added. That is why counting blocks is enough to tell whether the cluster was
    // kept.
    const Case cases[] = {
        {"whole", rect(0, 3), true},
        {"s equals e", rect(1, 1), false},
        {"e past the text", rect(1, 4), false},
        {"s inside a character", rect(2, 3), false},
        {"e inside a character", rect(0, 2), false},
        {"NaN x", rect(0, 1, nan), false},
        {"infinite h", rect(0, 1, 1, 1, 1, std::numeric_limits<float>::infinity()), false},
    };
    for (const Case& c : cases) {
        std::vector<TextLayoutBlock> blocks;
        collect_block(blocks, "k", LayoutRole::Dialogue, WritingMode::Ltr, "a\u00e9", {c.r});
        EXPECT_EQ(blocks.size(), c.kept ? 1u : 0u) << c.what;
    }
}

TEST(TextLayoutCollect, CutsTextAndKeysAtCharacterBoundaries) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "\u3042";  // 9000 bytes
    std::vector<TextLayoutBlock> blocks;
    // The text is cut to 8190 bytes, which is 2730 whole characters of 3 bytes. The cluster ending
    // at 8190 still fits, while the one ending at 8193 lies past the cut and is dropped.
    collect_block(blocks, std::string(70, 'k'), LayoutRole::Dialogue, WritingMode::Ltr, text,
                  {rect(0, 3), rect(8187, 8190), rect(8190, 8193)});
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].utf8_text.size(), 8190u);
    EXPECT_EQ(blocks[0].block_id, std::string(64, 'k'));
    ASSERT_EQ(blocks[0].clusters.size(), 2u);
    EXPECT_EQ(blocks[0].clusters[1].e, 8190u);

    // A key cut inside a two-byte character loses the whole character.
    blocks.clear();
    // The key is 63 + 2 = 65 bytes long, so a cut at 64 would split the last character.
    collect_block(blocks, std::string(63, 'k') + "\u00e9", LayoutRole::Dialogue, WritingMode::Ltr, "a", {rect(0, 1)});
    EXPECT_EQ(blocks.at(0).block_id, std::string(63, 'k'));
}

TEST(TextLayoutCollect, KeysReplaceInPlaceAndTheSixtyFifthIsDropped) {
    std::vector<TextLayoutBlock> blocks;
    for (int i = 0; i < 65; ++i)
        collect_block(blocks, "b" + std::to_string(i), LayoutRole::Dialogue, WritingMode::Ltr, "x", {rect(0, 1)});
    ASSERT_EQ(blocks.size(), 64u);
    EXPECT_EQ(blocks.back().block_id, "b63");

    // The list is already full, yet a known key is still accepted: it overwrites the entry at its
    // old index instead of needing a new place.
    collect_block(blocks, "b3", LayoutRole::Ui, WritingMode::VerticalRl, "yz", {rect(0, 2)});
    EXPECT_EQ(blocks.size(), 64u);
    EXPECT_EQ(blocks[3].utf8_text, "yz");
    EXPECT_EQ(blocks[3].role, LayoutRole::Ui);

    // Every cluster dropped: the earlier block of the key stays as it was.
    collect_block(blocks, "b3", LayoutRole::Dialogue, WritingMode::Ltr, "q", {rect(0, 5)});
    EXPECT_EQ(blocks[3].utf8_text, "yz");
    // An empty text or cluster list adds nothing.
    std::vector<TextLayoutBlock> none;
    collect_block(none, "k", LayoutRole::Dialogue, WritingMode::Ltr, "", {rect(0, 1)});
    collect_block(none, "k", LayoutRole::Dialogue, WritingMode::Ltr, "x", {});
    EXPECT_TRUE(none.empty());
}

TEST(TextLayoutCollect, ExaminesOnlyTheFirst2048Clusters) {
    std::string text(3000, 'a');
    std::vector<TextLayoutRect> clusters;
    // All 2100 ranges are valid for the 3000-byte text, so the count limit is the one reason for
    // losing the last 52.
    for (uint32_t i = 0; i < 2100; ++i) clusters.push_back(rect(i, i + 1));
    std::vector<TextLayoutBlock> blocks;
    collect_block(blocks, "k", LayoutRole::Dialogue, WritingMode::Ltr, text, clusters);
    EXPECT_EQ(blocks.at(0).clusters.size(), 2048u);
}

TEST(TextLayoutRevision, SequenceFollowsContentInTenthsOfAPixel) {
    TextLayoutTracker t;
    uint64_t seq = 99;
    char buf[4] = "###";
    // Before anything is stored the length and the sequence are 0, and the buffer still receives a
    // terminator.
    EXPECT_EQ(t.to_json(&seq, buf, sizeof buf), 0);
    EXPECT_EQ(seq, 0u);
    EXPECT_EQ(buf[0], '\0');

    struct Step {
        const char* what;
        TextLayoutSnapshot snap;
        uint64_t sequence;
    };
    // The steps share one tracker, so their order matters. 10.04 rounds to the same tenth as 10.0
    // and keeps sequence 1, while 10.2 raises it to 2. Going back to earlier content after an
    // empty snapshot gives a new number, 4, rather than 2 again.
    const Step steps[] = {
        {"first content", one_block(10.0f), 1},
        {"same again", one_block(10.0f), 1},
        {"same tenth", one_block(10.04f), 1},
        {"moved", one_block(10.2f), 2},
        {"empty", TextLayoutSnapshot{{}, 640, 480}, 3},
        {"still empty", TextLayoutSnapshot{{}, 640, 480}, 3},
        {"back", one_block(10.2f), 4},
        {"zero-wide canvas is empty", one_block(10.2f, 0, 480), 5},
        {"canvas size counts", one_block(10.2f, 800, 600), 6},
    };
    std::string previous;
    for (const Step& s : steps) {
        t.store(s.snap);
        // A null buffer still delivers the sequence number.
        EXPECT_EQ(t.to_json(&seq, nullptr, 0) >= 0, true) << s.what;
        EXPECT_EQ(seq, s.sequence) << s.what;
    }
    // The same content gives the same text.
    const std::string a = json_of(t);
    // Storing equal content again must not raise the sequence, which is itself part of the
    // compared text.
    t.store(one_block(10.2f, 800, 600));
    EXPECT_EQ(json_of(t), a);
}

TEST(TextLayoutExport, BufferProtocol) {
    TextLayoutTracker t;
    t.store(one_block());
    uint64_t seq = 0;
    const int32_t len = t.to_json(&seq, nullptr, 0);
    ASSERT_GT(len, 0);
    EXPECT_EQ(seq, 1u);
    // Two bytes beyond the length leave room for the terminator and one guard byte that must stay
    // '#'.
    std::vector<char> buf(static_cast<size_t>(len) + 2, '#');
    // A capacity of exactly len is one byte short because of the terminator. The call then writes
    // a zero at the start, leaves the next byte alone and still reports the sequence.
    EXPECT_EQ(t.to_json(&seq, buf.data(), static_cast<uint64_t>(len)), kLayoutBufferTooSmall);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '#');
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(t.to_json(&seq, buf.data(), static_cast<uint64_t>(len) + 1), len);
    EXPECT_EQ(buf[static_cast<size_t>(len)], '\0');
    EXPECT_EQ(buf[static_cast<size_t>(len) + 1], '#');
}

TEST(TextLayoutExport, DocumentStaysWithinItsSizeLimitWithWholeBlocks) {
    // 64 blocks of ~8 KB text each would make 512 KB: only whole blocks up to 256 KiB are written.
    TextLayoutTracker t;
    TextLayoutSnapshot snap;
    snap.canvas_width = 640;
    snap.canvas_height = 480;
    for (int i = 0; i < 64; ++i)
        collect_block(snap.blocks, "b" + std::to_string(i), LayoutRole::Dialogue, WritingMode::Ltr,
                      std::string(8000, 'x'), {rect(0, 1)});
    t.store(std::move(snap));
    const std::string json = json_of(t);
    ASSERT_FALSE(json.empty());
    EXPECT_LE(json.size(), kLayoutMaxJsonBytes);
    const auto doc = nlohmann::json::parse(json);
    // 32 blocks hold 256000 bytes of text, which leaves 6144 of the 262144 for keys and
    // punctuation. A 33rd would bring the text alone to 264000, so writing stops after b31 and the
    // document still closes as valid JSON.
    EXPECT_EQ(doc["blocks"].size(), 32u);
    EXPECT_EQ(doc["blocks"].back()["block_id"], "b31");
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
