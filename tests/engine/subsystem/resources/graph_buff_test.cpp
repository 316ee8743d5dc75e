/*
 * Takes a GraphBuff through its life: filled from an encoded image or raw bytes, toned in place,
 * evicted down to a one-bit-per-pixel hit mask, restored by reading its path again, and reset.
 * Expected pixels are written out as raw bytes, so each test also records the arithmetic behind
 * them. The generation counter ties the tests together: it moves on when the picture changes and
 * stands still through evicting and restoring. Eviction needs a graph that is still restorable and
 * has a path, which is why loading, toning and evicting are checked against each other. The last
 * test repeats the cycle on pack files in a temporary folder.
 */
#include "engine/subsystem/resources/graph_buff.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/texture.h"
#include "engine/subsystem/resources/vfs.h"
#include "tests/support/results.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

using tools::NvsgImage;
using tools::write_nvsg;

using lumo::testing::error_of;

// A file reader over a map of game paths, counting reads.
struct FakeFiles {
    // The transparent comparator lets find take the string_view path as it is, without building a
    // std::string for the lookup.
    std::map<std::string, std::vector<uint8_t>, std::less<>> files;
    int reads = 0;
    ImageFileReader reader() {
        // The closure holds a pointer to this object, so the FakeFiles must outlive the reader.
        // The count rises before the lookup, so a read that fails is counted too.
        return [this](std::string_view path) -> Result<std::vector<uint8_t>> {
            ++reads;
            auto it = files.find(path);
            if (it == files.end()) return Error::format("file not found: {}", path);
            return it->second;
        };
    }
};

// Stores the encoded bytes under the very path the graph is loaded with, so that a later
// restore_pixels through fs.reader() finds them. The load gets the bytes directly, so it does not
// count as a read. The check is an EXPECT because ASSERT macros cannot be used in a function that
// returns a value.
GraphBuff file_graph(FakeFiles& fs, const std::string& path, uint16_t w, uint16_t h, std::vector<uint8_t> rgba) {
    fs.files[path] = write_nvsg(NvsgImage::from_rgba(w, h, rgba));
    GraphBuff g;
    EXPECT_TRUE(load_graph(g, path, fs.files[path]).ok());
    return g;
}

// The order of the checks shows where a case breaks two rules at once. The overflow case also has
// a wrong length of 0, yet the overflow is reported; the 70000x1 case passes a correct length of
// 280000 and so gets as far as the u16 check.
TEST(GraphBuffArgs, ValidationMessagesInOrder) {
    struct Case {
        uint64_t len;
        // Pixel size, display size and origin, in the order of the call. They are 32 bits wide
        // here so that 65536 and 70000 reach the check whole instead of being cut to 16 bits.
        uint32_t w, h, dw, dh, ox, oy;
        std::string message;
    } cases[] = {
        {0, 0, 1, 1, 1, 0, 0, "load_from_buff: invalid size 0x1 (display 1x1)"},
        {4, 1, 1, 1, 0, 0, 0, "load_from_buff: invalid size 1x1 (display 1x0)"},
        {0, 0xFFFFFFFF, 0xFFFFFFFF, 1, 1, 0, 0, "load_from_buff: size overflow (4294967295x4294967295x4)"},
        {15, 2, 2, 2, 2, 0, 0, "load_from_buff: invalid buffer length: got 15, expected 16 (2x2x4)"},
        {4 * 70000, 70000, 1, 70000, 1, 0, 0,
         "load_from_buff: size or origin too large for u16: 70000x1 (display 70000x1, origin 0,0)"},
        {16, 2, 2, 70000, 2, 0, 0, "load_from_buff: size or origin too large for u16: 2x2 (display 70000x2, origin 0,0)"},
        {16, 2, 2, 2, 2, 0, 65536, "load_from_buff: size or origin too large for u16: 2x2 (display 2x2, origin 0,65536)"},
        {16, 2, 2, 2, 2, 65535, 65535, "<ok>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(error_of(check_buffer_args(c.len, c.w, c.h, c.dw, c.dh, c.ox, c.oy)), c.message);
    }
}

TEST(GraphBuffLoad, BufferLoadSetsFieldsAndFailureKeepsTheGraph) {
    FakeFiles fs;
    GraphBuff g = file_graph(fs, "bg/a.hzc", 1, 1, {1, 2, 3, 4});
    // Values a fresh graph does not have, so that the checks after the successful load can tell
    // fields that were kept from fields that were set to defaults.
    g.modified = true;
    g.tone_r = 50;
    uint64_t gen = g.generation;
    EXPECT_EQ(error_of(g.load_from_buff(std::vector<uint8_t>(15), 2, 2, 2, 2, 0, 0, 0)),
              "load_from_buff: invalid buffer length: got 15, expected 16 (2x2x4)");
    // The refused load must leave the old graph usable: it is still a file graph and its
    // generation has not moved, so nobody is told of a new picture.
    EXPECT_EQ(g.kind, GraphSourceKind::Graph);
    EXPECT_EQ(g.generation, gen);

    std::vector<uint8_t> px(2 * 3 * 4, 7);
    // Width differs from height in the pixel size, the display size and the origin, so a swapped
    // pair of arguments would fail the checks below.
    ASSERT_TRUE(g.load_from_buff(px, 2, 3, 4, 6, 0.5f, 1, 2).ok());
    EXPECT_EQ(g.kind, GraphSourceKind::Buffer);
    EXPECT_TRUE(g.loaded);
    // Raw bytes have no file to be read again, so the old path goes and the graph can no longer be
    // evicted.
    EXPECT_FALSE(g.restorable);
    EXPECT_TRUE(g.path.empty());
    EXPECT_EQ(g.width, 2);
    EXPECT_EQ(g.height, 3);
    EXPECT_EQ(g.display_width, 4);
    EXPECT_EQ(g.display_height, 6);
    EXPECT_EQ(g.origin_x, 1);
    EXPECT_EQ(g.origin_y, 2);
    EXPECT_EQ(g.texel_scale, 0.5f);
    EXPECT_EQ(g.generation, gen + 1);
    EXPECT_TRUE(g.modified);  // tone and modified are left alone
    EXPECT_EQ(g.tone_r, 50);
    EXPECT_EQ(g.image->pixels, px);
}

TEST(GraphBuffLoad, BadTexelScalesAreStoredAsZero) {
    // NaN compares false with everything, so a plain test for s <= 0 would let it through, and
    // infinity is greater than 0. Both have to be caught apart from the negative values.
    for (float s : {-1.0f, 0.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        GraphBuff g;
        ASSERT_TRUE(g.load_from_buff(std::vector<uint8_t>(200 * 100 * 4), 200, 100, 100, 50, s, 0, 0).ok());
        // Zero is the stored mark for a scale worked out at drawing time from the texture width
        // and the display width.
        EXPECT_EQ(g.texel_scale, 0.0f);
        auto p = g.draw_rect(200, 100);
        ASSERT_TRUE(p.has_value());
        EXPECT_EQ(p->dest, (RectF{0, 0, 100, 50}));  // scale derived: 200 / 100
    }
}

TEST(GraphBuffLoad, SliceLoadReusesStorageOfTheSameSize) {
    GraphBuff g;
    std::vector<uint8_t> a(4 * 4 * 4, 1), b(4 * 4 * 4, 2);
    ASSERT_TRUE(g.load_from_slice(a, 4, 4, 4, 4, 0, 0, 0).ok());
    // Taken before the second load: an equal address afterwards shows that the bytes were copied
    // into the existing vector and no new one was allocated.
    const uint8_t* storage = g.image->pixels.data();
    ASSERT_TRUE(g.load_from_slice(b, 4, 4, 4, 4, 0, 0, 0).ok());
    EXPECT_EQ(g.image->pixels.data(), storage);
    EXPECT_EQ(g.image->pixels, b);
    EXPECT_EQ(g.generation, 2u);
    // 2x8 needs the same 64 bytes as 4x4, so the byte count alone cannot tell that the shape
    // changed. The width must be updated all the same.
    ASSERT_TRUE(g.load_from_slice(std::vector<uint8_t>(2 * 8 * 4, 3), 2, 8, 2, 8, 0, 0, 0).ok());
    EXPECT_EQ(g.image->width, 2u);
    EXPECT_EQ(g.image->pixels.size(), 64u);
}

TEST(GraphBuffTone, TonesRgbaInPlaceAndStopsBeingRestorable) {
    FakeFiles fs;
    GraphBuff g = file_graph(fs, "bg/a.hzc", 2, 1, {30, 20, 10, 128, 10, 20, 30, 5});
    uint64_t gen = g.generation;
    g.set_color_tone(200, 100, 100);
    // In the first pixel r gains 50 and the channels with tone 100 stay. In the second pixel every
    // channel ends at 5, its alpha, even g and b with tone 100: colours are held to the alpha, and
    // the alpha itself is not toned.
    EXPECT_EQ(g.image->pixels, (std::vector<uint8_t>{80, 20, 10, 128, 5, 5, 5, 5}));
    // The file no longer gives this picture, so dropping the pixels and reading it again would
    // lose the tone.
    EXPECT_FALSE(g.restorable);
    EXPECT_EQ(g.generation, gen + 1);
    EXPECT_EQ(g.tone_r, 200);
    EXPECT_EQ(g.tone_g, 100);

    // (100, 100, 100) records the tone only; it does not undo the earlier one.
    g.set_color_tone(100, 100, 100);
    EXPECT_EQ(g.image->pixels, (std::vector<uint8_t>{80, 20, 10, 128, 5, 5, 5, 5}));
    EXPECT_EQ(g.tone_r, 100);
    EXPECT_EQ(g.generation, gen + 1);

    // Out-of-range values are clamped before they are recorded.
    g.set_color_tone(-5, 300, 100);
    EXPECT_EQ(g.tone_r, 0);
    EXPECT_EQ(g.tone_g, 200);
    // Tone 0 takes the channel to 0 whatever the earlier tone made of it, here from 80.
    EXPECT_EQ(g.image->pixels[0], 0);

    // Nothing happens without RGBA pixels (luma-alpha masks, empty graphs).
    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph(mask, "m/a", write_nvsg(NvsgImage::mask(1, 1, std::vector<uint8_t>{9}))).ok());
    mask.set_color_tone(50, 50, 50);
    // 100 is the tone a graph starts with, so the call did not even record its values, unlike the
    // (100, 100, 100) call on RGBA pixels above.
    EXPECT_EQ(mask.tone_r, 100);
    EXPECT_TRUE(mask.restorable);
    GraphBuff empty;
    empty.set_color_tone(50, 50, 50);
    EXPECT_EQ(empty.generation, 0u);
}

// Tones accumulate on the pixels; the pixel tone combines them into the one tone that, applied once to
// the file's pixels, gives the same picture (what a save records). Where no single tone does, the
// graph is marked modified, so that a save keeps its pixels.
TEST(GraphBuffTone, PixelToneCombinesTheTonesApplied) {
    using Tone = std::array<int32_t, 3>;
    struct Case {
        std::vector<Tone> tones;
        // Left empty in the rows marked modified, where it is not compared.
        std::array<uint8_t, 3> pixel_tone;
        bool modified;
    };
    // Darkening multiplies: half of a half is 25. Brightening adds what lies above 100: 120 and
    // 130 give 20 + 30, so 150. In the fourth row 100 changes nothing and -4 is clamped to 0. The
    // last row would need 180 + 50 = 230, which is past the limit of 200.
    const Case cases[] = {
        {{{50, 50, 50}, {50, 50, 50}}, {25, 25, 25}, false},
        {{{150, 100, 50}, {150, 100, 50}}, {200, 100, 25}, false},
        {{{120, 100, 100}, {130, 100, 100}}, {150, 100, 100}, false},
        {{{70, 100, 100}, {100, 100, 100}, {-4, 100, 100}}, {0, 100, 100}, false},
        {{{60, 60, 60}, {140, 100, 100}}, {}, true},     // r darkened, then brightened
        {{{180, 100, 100}, {150, 100, 100}}, {}, true},  // brightened beyond what one tone does
    };
    FakeFiles fs;
    std::vector<uint8_t> px;
    // Gives 18 opaque pixels, v running from 0 to 255 in steps of 15. Red rises while green falls
    // and blue covers the lower half, so a tone meets dark and bright values in one picture. The
    // alpha of 255 keeps the limit on colours out of the way.
    for (int v = 0; v < 256; v += 15) px.insert(px.end(), {uint8_t(v), uint8_t(255 - v), uint8_t(v / 2), 255});
    const uint16_t n = static_cast<uint16_t>(px.size() / 4);
    for (const Case& c : cases) {
        // A fresh graph for each case, since tones accumulate on the pixels and would carry over
        // into the next one.
        GraphBuff g = file_graph(fs, "bg/t.hzc", n, 1, px);
        for (const Tone& t : c.tones) g.set_color_tone(t[0], t[1], t[2]);
        EXPECT_EQ(g.modified, c.modified) << c.tones.size() << " tones, first " << c.tones[0][0];
        // No single tone gives this picture, so the comparison with a graph toned once would not
        // hold.
        if (c.modified) continue;
        EXPECT_EQ(g.pixel_tone, c.pixel_tone) << c.tones.size() << " tones, first " << c.tones[0][0];
        GraphBuff once = file_graph(fs, "bg/t.hzc", n, 1, px);
        once.set_color_tone(g.pixel_tone[0], g.pixel_tone[1], g.pixel_tone[2]);
        // A tolerance of 1 is needed because every tone rounds to whole bytes: two tones round
        // twice where the combined one rounds once.
        for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(once.image->pixels[i], g.image->pixels[i], 1) << "byte " << i;
    }
    // A new file load or buffer load starts from pixels without a tone.
    GraphBuff g = file_graph(fs, "bg/t.hzc", n, 1, px);
    g.set_color_tone(50, 50, 50);
    ASSERT_TRUE(load_graph(g, "bg/t.hzc", fs.files["bg/t.hzc"]).ok());
    EXPECT_EQ(g.pixel_tone, (std::array<uint8_t, 3>{100, 100, 100}));
    // Toned again because the file load has just put the pixel tone back to 100; otherwise the
    // buffer load would have nothing to clear.
    g.set_color_tone(50, 50, 50);
    ASSERT_TRUE(g.load_from_slice(px, n, 1, n, 1, 0, 0, 0).ok());
    EXPECT_EQ(g.pixel_tone, (std::array<uint8_t, 3>{100, 100, 100}));
}

// Where no single tone is exact, the nearest one stands for the two (what a parts set's saved record
// keeps, having no room for pixels).
TEST(GraphBuffTone, TonesWithoutAnExactCombinationGiveTheNearest) {
    struct Case {
        // The tone the pixels already carry; the next field is the one applied on top of it.
        uint8_t first;
        int32_t then;
        uint8_t combined;
        bool exact;
    };
    // A neutral 100 on either side gives the other tone exactly, and 0 makes black of whatever
    // came before. Mixing the two directions depends on the order: 60 then 140 comes nearest to
    // 82, but 140 then 60 to 73. 180 then 150 is held at the limit of 200.
    for (const Case& c : {Case{100, 37, 37, true}, Case{37, 100, 37, true}, Case{140, 0, 0, true},
                          Case{60, 140, 82, false}, Case{140, 60, 73, false}, Case{180, 150, 200, false}}) {
        const CombinedTone got = combine_tones(c.first, c.then);
        // Cast to int because a uint8_t would be streamed as a character, not as a number.
        EXPECT_EQ(got.tone, c.combined) << int(c.first) << " then " << c.then;
        EXPECT_EQ(got.exact, c.exact) << int(c.first) << " then " << c.then;
    }
}

TEST(GraphBuffEvict, EvictionKeepsAHitMaskAndRestoreBringsThePixelsBack) {
    FakeFiles fs;
    // The alphas are 0, 5 and 0, so the middle pixel alone counts as a hit, and the colours of the
    // others must not matter.
    std::vector<uint8_t> px{1, 1, 1, 0, 2, 2, 2, 5, 3, 3, 3, 0};
    GraphBuff g = file_graph(fs, "bg/a.hzc", 3, 1, px);
    uint64_t gen = g.generation;
    g.evict_cpu_pixels();
    EXPECT_TRUE(g.evicted);
    EXPECT_FALSE(g.image.has_value());
    ASSERT_TRUE(g.hit_mask.has_value());
    // Pixel 1 is bit 1 of the first word, which makes the word 2.
    EXPECT_EQ(*g.hit_mask, (std::vector<uint64_t>{2}));
    EXPECT_EQ(g.hit_mask_width, 3u);
    EXPECT_EQ(g.hit_mask_height, 1u);
    // The picture is the same although its bytes are gone, so evicting must not look like a
    // change.
    EXPECT_EQ(g.generation, gen);
    EXPECT_FALSE(g.hit_mask_test(0, 0));
    EXPECT_TRUE(g.hit_mask_test(1, 0));
    // The image is 3 wide, so x = 3 is outside and counts as a miss.
    EXPECT_FALSE(g.hit_mask_test(3, 0));

    // Toning an evicted graph does nothing until it is restored.
    g.set_color_tone(50, 50, 50);
    // Had the tone been taken, the graph would have lost this flag and with it the way back to its
    // pixels.
    EXPECT_TRUE(g.restorable);

    ASSERT_TRUE(g.restore_pixels(fs.reader()).ok());
    EXPECT_FALSE(g.evicted);
    EXPECT_FALSE(g.hit_mask.has_value());
    EXPECT_EQ(g.image->pixels, px);
    EXPECT_EQ(g.generation, gen);
    // One read in total: file_graph handed its bytes over directly, and evicting reads nothing.
    EXPECT_EQ(fs.reads, 1);
    // Restoring a graph that is not evicted reads nothing.
    ASSERT_TRUE(g.restore_pixels(fs.reader()).ok());
    EXPECT_EQ(fs.reads, 1);

    // The cycle repeats.
    g.evict_cpu_pixels();
    ASSERT_TRUE(g.restore_pixels(fs.reader()).ok());
    EXPECT_EQ(g.image->pixels, px);
}

TEST(GraphBuffEvict, HitMaskSpansWordsForLargeImages) {
    FakeFiles fs;
    std::vector<uint8_t> px(10 * 7 * 4, 0);
    // Pixels are numbered y * 10 + x with no padding at the end of a row. 63 is (3, 6), the last
    // bit of word 0; 64 is (4, 6), the first bit of word 1; 69 is (9, 6), the last pixel. An alpha
    // of 1 is enough for a hit.
    for (size_t i : {0u, 63u, 64u, 69u}) px[i * 4 + 3] = 1;
    GraphBuff g = file_graph(fs, "bg/big.hzc", 10, 7, px);
    g.evict_cpu_pixels();
    ASSERT_TRUE(g.hit_mask.has_value());
    // 70 pixels at 64 to a word need two words.
    ASSERT_EQ(g.hit_mask->size(), 2u);
    // The shifted 1 has to be 64 bits wide, since shifting an int by 63 is undefined.
    EXPECT_EQ((*g.hit_mask)[0], (uint64_t{1} << 63) | 1u);
    EXPECT_EQ((*g.hit_mask)[1], (uint64_t{1} << 5) | 1u);
    EXPECT_TRUE(g.hit_mask_test(9, 6));
    EXPECT_TRUE(g.hit_mask_test(3, 6));
    EXPECT_TRUE(g.hit_mask_test(4, 6));
    EXPECT_FALSE(g.hit_mask_test(5, 6));
    EXPECT_FALSE(g.hit_mask_test(1, 0));
}

TEST(GraphBuffEvict, OnlyRestorableFileGraphsAreEvicted) {
    FakeFiles fs;
    // Each graph of this group lacks something eviction needs. The toned one differs from its
    // file, and the buffer never had one.
    GraphBuff toned = file_graph(fs, "bg/a.hzc", 1, 1, {1, 2, 3, 4});
    toned.set_color_tone(50, 100, 100);
    GraphBuff buffer;
    ASSERT_TRUE(buffer.load_from_buff(std::vector<uint8_t>(4), 1, 1, 1, 1, 0, 0, 0).ok());
    GraphBuff gaiji;
    ASSERT_TRUE(load_gaiji_graph(gaiji, "g/a", write_nvsg(NvsgImage::gaiji(1, 1, std::vector<uint8_t>{1}))).ok());
    GraphBuff no_path = file_graph(fs, "bg/b.hzc", 1, 1, {1, 2, 3, 4});
    // The graph is otherwise a plain restorable file graph, so this shows that a missing path
    // alone is enough to refuse eviction.
    no_path.path.clear();
    GraphBuff empty;
    for (GraphBuff* g : {&toned, &buffer, &gaiji, &no_path, &empty}) {
        g->evict_cpu_pixels();
        EXPECT_FALSE(g->evicted);
        EXPECT_FALSE(g->hit_mask.has_value());
    }

    // A mask graph evicts with the alpha of its luma-alpha pixels and restores as a mask.
    fs.files["mask/m.hzc"] = write_nvsg(NvsgImage::mask(2, 1, std::vector<uint8_t>{0, 9}));
    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph(mask, "mask/m.hzc", fs.files["mask/m.hzc"]).ok());
    mask.evict_cpu_pixels();
    ASSERT_TRUE(mask.evicted);
    // The values 0 and 9 become the alphas, so pixel 1 alone is set.
    EXPECT_EQ(*mask.hit_mask, (std::vector<uint64_t>{2}));
    ASSERT_TRUE(mask.restore_pixels(fs.reader()).ok());
    // A mask file is refused when a plain graph is restored, as the next test shows, so restoring
    // has to go by how the graph was first loaded.
    EXPECT_EQ(mask.image->format, PixelFormat::LumaAlpha8);
    EXPECT_EQ(mask.image->pixels, (std::vector<uint8_t>{255, 0, 255, 9}));
}

TEST(GraphBuffEvict, FailedRestoreLeavesTheGraphEvicted) {
    FakeFiles fs;
    GraphBuff g = file_graph(fs, "bg/a.hzc", 2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    // Evicted once for all cases. The same graph can go through them one after another because a
    // failed restore leaves it as it was.
    g.evict_cpu_pixels();
    struct Case {
        const char* name;
        // Without a value the file is removed. The other cases fail later and later: bytes that
        // cannot be decoded, a valid image of another type, and a valid image of the right type
        // whose size does not fit the graph.
        std::optional<std::vector<uint8_t>> file;
        std::string message;
    } cases[] = {
        {"missing", std::nullopt, "file not found: bg/a.hzc"},
        {"corrupt", std::vector<uint8_t>{'h', 'z', 'c'}, "Invalid HZC1 header"},
        {"now a mask", write_nvsg(NvsgImage::mask(2, 1, std::vector<uint8_t>{1, 2})), "Unexpected texture type: Single8Bit"},
        {"other size", write_nvsg(NvsgImage::from_rgba(1, 1, std::vector<uint8_t>{1, 2, 3, 4})),
         "restore_pixels: bg/a.hzc changed size (1x1, expected 2x1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) fs.files["bg/a.hzc"] = *c.file; else fs.files.erase("bg/a.hzc");
        EXPECT_EQ(error_of(g.restore_pixels(fs.reader())), c.message);
        EXPECT_TRUE(g.evicted);
        EXPECT_FALSE(g.image.has_value());
        // The hit mask must outlive the failure, because without pixels it is all that can still
        // answer a hit test.
        EXPECT_TRUE(g.hit_mask.has_value());
    }
}

TEST(GraphBuffReset, ResetEmptiesAndAdvancesTheGeneration) {
    FakeFiles fs;
    GraphBuff g = file_graph(fs, "bg/a.hzc", 1, 1, {1, 2, 3, 4});
    // Evicted first, so that reset has a hit mask and an evicted flag to clear.
    g.evict_cpu_pixels();
    uint64_t gen = g.generation;
    g.reset();
    EXPECT_FALSE(g.loaded);
    EXPECT_FALSE(g.evicted);
    EXPECT_FALSE(g.hit_mask.has_value());
    EXPECT_TRUE(g.path.empty());
    EXPECT_EQ(g.width, 0);
    EXPECT_EQ(g.kind, GraphSourceKind::None);
    // The counter goes on instead of starting again at 0, so a generation remembered from before
    // the reset cannot match. An empty graph counts as well.
    EXPECT_EQ(g.generation, gen + 1);
    g.reset();
    EXPECT_EQ(g.generation, gen + 2);
}

TEST(GraphBuffAlpha, AlphaPlaneOfBothFormats) {
    FakeFiles fs;
    GraphBuff g = file_graph(fs, "bg/a.hzc", 2, 1, {1, 2, 3, 40, 5, 6, 7, 80});
    // Set by hand to show that the plane carries the graph's offset along with the alpha.
    g.offset_x = 3;
    auto p = g.alpha_plane();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->alpha, (std::vector<uint8_t>{40, 80}));
    EXPECT_EQ(p->width, 2);
    EXPECT_EQ(p->offset_x, 3);

    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph(mask, "m/a", write_nvsg(NvsgImage::mask(3, 1, std::vector<uint8_t>{0, 7, 255}))).ok());
    EXPECT_EQ(mask.alpha_plane()->alpha, (std::vector<uint8_t>{0, 7, 255}));

    g.evict_cpu_pixels();
    // An evicted graph knows one bit per pixel, which is not enough to rebuild 8-bit alpha values.
    EXPECT_FALSE(g.alpha_plane().has_value());
    EXPECT_FALSE(GraphBuff{}.alpha_plane().has_value());
}

TEST(GraphBuffPlacement, DrawRectWithAndWithoutWindow) {
    GraphBuff g;
    // 200x100 pixels displayed at 100x50 make two pixels per display unit, the factor between dest
    // and src below.
    ASSERT_TRUE(g.load_from_buff(std::vector<uint8_t>(200 * 100 * 4), 200, 100, 100, 50, 0, 0, 0).ok());
    auto p = g.draw_rect(200, 100);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->dest, (RectF{0, 0, 100, 50}));
    EXPECT_EQ(p->src, (RectF{0, 0, 200, 100}));

    // The window is x, y, width and height in display units. It covers 50 to 150 and the picture
    // ends at 100, so 50 units remain; in pixels that is 100 wide from x = 100. The dest is
    // relative to the window and starts at 0.
    p = g.draw_rect(200, 100, RectF{50, 0, 100, 50});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->dest, (RectF{0, 0, 50, 50}));
    EXPECT_EQ(p->src, (RectF{100, 0, 100, 100}));

    // A window size <= 0 stands for the display size.
    p = g.draw_rect(200, 100, RectF{25, 10, 0, -1});
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->dest, (RectF{0, 0, 75, 40}));
    EXPECT_EQ(p->src, (RectF{50, 20, 150, 80}));

    EXPECT_FALSE(g.draw_rect(200, 100, RectF{100, 0, 10, 10}).has_value());  // no overlap
    EXPECT_FALSE(g.draw_rect(0, 100).has_value());

    // An explicit texel scale and origin.
    GraphBuff t;
    ASSERT_TRUE(t.load_from_buff(std::vector<uint8_t>(40 * 20 * 4), 40, 20, 20, 10, 2.0f, 4, 6).ok());
    p = t.draw_rect(40, 20);
    ASSERT_TRUE(p.has_value());
    // The origin is divided by the scale as the size is: (4, 6) / 2 gives (2, 3), and 40x20 pixels
    // give 20x10.
    EXPECT_EQ(p->dest, (RectF{2, 3, 20, 10}));
}

// Red holds x and green holds y, so a copied pixel tells where it came from. The sides should not
// exceed 256, beyond which the values repeat.
Image rgba_ramp(uint32_t w, uint32_t h) {
    Image img{PixelFormat::Rgba8, w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            size_t i = (size_t{y} * w + x) * 4;
            img.pixels[i] = static_cast<uint8_t>(x);
            img.pixels[i + 1] = static_cast<uint8_t>(y);
            img.pixels[i + 2] = 9;
            img.pixels[i + 3] = 255;
        }
    return img;
}

TEST(GraphBuffCopy, CopyIsClippedToTheDestination) {
    GraphBuff dst;
    ASSERT_TRUE(dst.load_from_buff(std::vector<uint8_t>(20 * 20 * 4, 0), 20, 20, 20, 20, 0, 0, 0).ok());
    Image src = rgba_ramp(10, 10);
    // Five rows and five columns fall off the top left, so what lands at (0, 0) is source pixel
    // (5, 5).
    ASSERT_TRUE(copy_rect_clipped(src, 0, 0, 10, 10, dst, -5, -5).ok());
    // A reference into the graph, so the later copies show through it without fetching the image
    // again.
    const Image& d = *dst.image;
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 20; ++x) {
            auto px = d.rgba_at(x, y);
            if (x < 5 && y < 5) {
                EXPECT_EQ(px, (std::array<uint8_t, 4>{static_cast<uint8_t>(x + 5), static_cast<uint8_t>(y + 5), 9, 255}));
            } else {
                EXPECT_EQ(px, (std::array<uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;
            }
        }

    // Luma-alpha sources become (l, l, l, a); no blending.
    Image la{PixelFormat::LumaAlpha8, 1, 1, {77, 0}};
    ASSERT_TRUE(copy_rect_clipped(la, 0, 0, 1, 1, dst, 19, 19).ok());
    EXPECT_EQ(d.rgba_at(19, 19), (std::array<uint8_t, 4>{77, 77, 77, 0}));

    // Entirely outside: nothing to do.
    auto before = d.pixels;
    EXPECT_TRUE(copy_rect_clipped(src, 0, 0, 10, 10, dst, 20, 0).ok());
    // The right edge lands at -10 + 10 = 0, so it touches the destination without covering a
    // column, just as x = 20 starts one past the last column.
    EXPECT_TRUE(copy_rect_clipped(src, 0, 0, 10, 10, dst, -10, 0).ok());
    EXPECT_EQ(d.pixels, before);

    // A source rectangle beyond the source image is refused, not read.
    EXPECT_EQ(error_of(copy_rect_clipped(src, 5, 0, 10, 10, dst, 0, 0)),
              "copy_rect_clipped: source rect (5, 0, 10, 10) exceeds the source image 10x10");
    EXPECT_EQ(d.pixels, before);

    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph(mask, "m/a", write_nvsg(NvsgImage::mask(1, 1, std::vector<uint8_t>{1}))).ok());
    EXPECT_EQ(error_of(copy_rect_clipped(src, 0, 0, 1, 1, mask, 0, 0)), "copy_rect_clipped: dest image is not in RGBA8 format");
    GraphBuff empty;
    // A graph without an image gets the same answer as one in the wrong format.
    EXPECT_EQ(error_of(copy_rect_clipped(src, 0, 0, 1, 1, empty, 0, 0)), "copy_rect_clipped: dest image is not in RGBA8 format");
}

// End to end: images packed into a game folder, loaded through the Vfs, evicted and restored.
TEST(GraphBuffGame, PackedImagesLoadEvictAndRestoreThroughTheVfs) {
    // The alphas are 255, 0, 128 and 9, so pixels 0, 2 and 3 count as hits, which gives the mask
    // 0b1101 below.
    std::vector<uint8_t> rgba{255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 128, 9, 9, 9, 9};
    NvsgImage title = NvsgImage::from_rgba(2, 2, rgba);
    title.offset_x = 10;
    std::vector<std::vector<uint8_t>> faces{{1, 1, 1, 255}, {2, 2, 2, 255}, {3, 3, 3, 255}};

    auto game = tools::GameFolder::temporary().release_value();
    tools::PackWriter bg;
    bg.add("title.hzc", write_nvsg(title));
    bg.add("mask.hzc", write_nvsg(NvsgImage::mask(2, 1, std::vector<uint8_t>{0, 77})));
    ASSERT_TRUE(game.write_pack("bg.bin", bg).ok());
    tools::PackWriter parts;
    parts.add("face.hzc", write_nvsg(NvsgImage::parts_from_rgba(1, 1, faces)));
    ASSERT_TRUE(game.write_pack("parts.bin", parts).ok());
    ASSERT_TRUE(game.write("huge/big.hzc", "").ok());
    // One byte past the limit, made by resizing so that no test data of that size has to be
    // written.
    std::filesystem::resize_file(game / "huge/big.hzc", kMaxImageFileBytes + 1);  // sparse

    auto vfs = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game.root()));
    ASSERT_TRUE(vfs.ok()) << vfs.error().to_string();

    GraphBuff g;
    // Case and separator differ from the packed name. The lookup accepts that, while the graph
    // keeps the path as it was given.
    ASSERT_TRUE(load_graph_file(g, *vfs, "BG\\Title.hzc").ok());
    EXPECT_EQ(g.path, "BG\\Title.hzc");
    EXPECT_EQ(g.offset_x, 10);
    EXPECT_EQ(g.image->pixels, rgba);
    uint64_t gen = g.generation;
    g.evict_cpu_pixels();
    ASSERT_TRUE(g.evicted);
    EXPECT_EQ(*g.hit_mask, (std::vector<uint64_t>{0b1101}));
    ASSERT_TRUE(g.restore_pixels(*vfs).ok());
    EXPECT_EQ(g.image->pixels, rgba);
    EXPECT_EQ(g.generation, gen);
    // Toned after a restore, the graph keeps its pixels from then on.
    g.set_color_tone(50, 100, 100);
    // Half of 255 is 127.5, and the fraction is dropped.
    EXPECT_EQ(g.image->pixels[0], 127);
    g.evict_cpu_pixels();
    EXPECT_FALSE(g.evicted);

    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph_file(mask, *vfs, "bg/mask.hzc").ok());
    mask.evict_cpu_pixels();
    ASSERT_TRUE(mask.restore_pixels(*vfs).ok());
    EXPECT_EQ(mask.image->pixels, (std::vector<uint8_t>{255, 0, 255, 77}));

    NvsgTexture entry;
    ASSERT_TRUE(load_parts_file(entry, *vfs, "parts/face.hzc").ok());
    EXPECT_EQ(entry.frames.size(), 3u);
    EXPECT_EQ(entry.source_name, "parts/face.hzc");

    // Read failures come back as they are, and leave the graph alone.
    EXPECT_EQ(error_of(load_graph_file(mask, *vfs, "bg/none.hzc")), "file not found in host pack bg: none.hzc");
    // The mask loaded earlier is reused as the target, so its old path shows that the failed load
    // changed nothing.
    EXPECT_EQ(mask.path, "bg/mask.hzc");
    auto big = load_graph_file(mask, *vfs, "huge/big.hzc");
    ASSERT_TRUE(big.is_error());
    EXPECT_NE(big.error().to_string().find("file too large"), std::string::npos) << big.error().to_string();

    // A graph whose file went away stays evicted.
    GraphBuff lost;
    // Loaded from bytes under a path that no pack holds. Evicting does not look for the file, so
    // the loss shows when the pixels are wanted back.
    ASSERT_TRUE(load_graph(lost, "bg/gone.hzc", write_nvsg(title)).ok());
    lost.evict_cpu_pixels();
    EXPECT_TRUE(lost.restore_pixels(*vfs).is_error());
    EXPECT_TRUE(lost.evicted);
}

}  // namespace
}  // namespace lumo::subsystem::resources
