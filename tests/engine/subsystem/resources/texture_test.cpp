#include "engine/subsystem/resources/texture.h"

#include "engine/utils/process_state.h"

#include "tests/support/results.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/nvsg_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {
namespace {

using tools::NvsgImage;
using tools::NvsgWriteOptions;
using tools::write_nvsg;

using lumo::testing::error_of;

std::vector<uint8_t> rgba_2x1() { return {1, 2, 3, 4, 5, 6, 7, 8}; }

std::vector<uint8_t> with_type(uint16_t type, std::vector<uint8_t> file) {
    file[18] = static_cast<uint8_t>(type);
    file[19] = static_cast<uint8_t>(type >> 8);
    return file;
}

// Every cut of a file inside its 44 header bytes fails with the message of the header part it ends
// in: the magic, the rest of the HZC1 header, or the NVSG fields.
TEST(NvsgDecode, EveryCutInsideTheHeaderNamesThePartItEndsIn) {
    const auto good = write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()));
    for (size_t n = 0; n < 44; ++n) {
        std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<ptrdiff_t>(n));
        const char* expected = n < 4    ? "Invalid HZC1 header"
                               : n < 12 ? "buffer too small for HZC1 header"
                                        : "buffer too small for NVSG header";
        EXPECT_EQ(error_of(decode_nvsg(cut)), expected) << n << " bytes";
    }
    EXPECT_TRUE(decode_nvsg(good).ok());
}

// Malformed files: each fails with its own message, in the order the checks run.
TEST(NvsgDecode, MalformedFilesFailWithTheirMessage) {
    const auto good = write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()));
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
    NvsgWriteOptions zero_magic;
    zero_magic.nvsg_magic = {0, 0, 0, 0};
    NvsgWriteOptions bad_hzc1;
    bad_hzc1.hzc1_magic = {'h', 'z', 'c', '2'};
    NvsgWriteOptions header_past_end;
    header_past_end.header_size = 0xFFFFFFF0u;
    header_past_end.stream = std::vector<uint8_t>{};
    NvsgWriteOptions header_at_end;
    header_at_end.stream = std::vector<uint8_t>{};
    NvsgWriteOptions garbage;
    garbage.stream = std::vector<uint8_t>{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
    NvsgWriteOptions bad_check;
    bad_check.corrupt_checksum = true;
    NvsgWriteOptions truncated;
    truncated.truncate_to = good.size() - 6;
    NvsgWriteOptions bad_zlib_header;
    bad_zlib_header.stream = std::vector<uint8_t>{0x00, 0x00, 0x03, 0x00};

    auto type5_bad_magic = with_type(5, write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), zero_magic));
    auto type_ffff = with_type(0xFFFF, good);

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::string message;
    } cases[] = {
        {"empty", {}, "Invalid HZC1 header"},
        {"3 bytes", cut(3), "Invalid HZC1 header"},
        {"wrong magic", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), bad_hzc1), "Invalid HZC1 header"},
        {"11 bytes", cut(11), "buffer too small for HZC1 header"},
        {"43 bytes", cut(43), "buffer too small for NVSG header"},
        {"type 5 before magic", type5_bad_magic, "Invalid texture type: 5"},
        {"type 65535", type_ffff, "Invalid texture type: 65535"},
        {"zero NVSG magic", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), zero_magic),
         "Invalid NVSG header: [0, 0, 0, 0]"},
        {"header size past end", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), header_past_end),
         "Invalid HZC1 header size: 4294967280 (file is 44 bytes)"},
        {"empty payload", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), header_at_end), "truncated deflate stream"},
        {"garbage payload", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), garbage), "corrupt deflate stream"},
        {"bad zlib header", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), bad_zlib_header), "corrupt deflate stream"},
        {"bad checksum", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), bad_check), "corrupt deflate stream"},
        {"truncated stream", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()), truncated), "truncated deflate stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(decode_nvsg(c.file)), c.message);
        GraphBuff g;
        EXPECT_EQ(error_of(load_graph(g, "bg/x.hzc", c.file)), c.message);
        EXPECT_FALSE(g.loaded);
        EXPECT_EQ(g.generation, 0u);
    }
}

TEST(NvsgDecode, HeaderFieldsAreKept) {
    NvsgImage img = NvsgImage::from_rgba(2, 1, rgba_2x1());
    img.aux_a = 0x1111;
    img.offset_x = 7;
    img.offset_y = 9;
    img.aux_b = 0x2222;
    img.aux_c = 0x3333;
    img.aux_d = 0x44444444;
    img.aux_e = 0x55555555;
    NvsgWriteOptions opt;
    opt.unpacked_size = 12345;
    opt.header_size = 64;  // payload further on than the fields
    auto t = decode_nvsg(write_nvsg(img, opt));
    ASSERT_TRUE(t.ok()) << error_of(t);
    EXPECT_EQ(t->unpacked_size, 12345u);
    EXPECT_EQ(t->aux_a, 0x1111);
    EXPECT_EQ(t->type, NvsgType::Single32Bit);
    EXPECT_EQ(t->width, 2);
    EXPECT_EQ(t->height, 1);
    EXPECT_EQ(t->offset_x, 7);
    EXPECT_EQ(t->offset_y, 9);
    EXPECT_EQ(t->aux_b, 0x2222);
    EXPECT_EQ(t->aux_c, 0x3333);
    EXPECT_EQ(t->entry_count, 1u);
    EXPECT_EQ(t->aux_d, 0x44444444u);
    EXPECT_EQ(t->aux_e, 0x55555555u);
    ASSERT_EQ(t->frames.size(), 1u);
    EXPECT_EQ(t->frames[0], (std::vector<uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));  // file order B, G, R, A
}

TEST(NvsgDecode, EntryCountZeroReadsAsOneFrame) {
    NvsgImage img = NvsgImage::from_rgba(2, 1, rgba_2x1());
    img.entry_count = 0;
    auto t = decode_nvsg(write_nvsg(img));
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t->entry_count, 1u);
    EXPECT_EQ(t->frames.size(), 1u);
}

TEST(NvsgDecode, ShortPayloadKeepsOnlyWholeFrames) {
    NvsgImage img;
    img.type = 2;
    img.width = 2;
    img.height = 2;
    img.entry_count = 3;
    img.payload.resize(16 * 2 + 8);  // 2.5 frames
    for (size_t i = 0; i < img.payload.size(); ++i) img.payload[i] = static_cast<uint8_t>(i);
    auto t = decode_nvsg(write_nvsg(img));
    ASSERT_TRUE(t.ok()) << error_of(t);
    EXPECT_EQ(t->entry_count, 3u);
    ASSERT_EQ(t->frames.size(), 2u);
    EXPECT_EQ(t->frames[1][0], 16);
    EXPECT_EQ(error_of(t->frame_image(2)), "Invalid index: 2");
    EXPECT_TRUE(t->frame_image(1).ok());
}

// Counts and sizes taken from the header never drive allocation beyond the real data.
TEST(NvsgDecode, BogusCountsAndSizesStayBounded) {
    {
        NvsgImage img = NvsgImage::from_rgba(2, 1, rgba_2x1());
        img.entry_count = 0xFFFFFFFF;
        NvsgWriteOptions opt;
        opt.unpacked_size = 0xFFFFFFFF;
        auto t = decode_nvsg(write_nvsg(img, opt));
        ASSERT_TRUE(t.ok()) << error_of(t);
        EXPECT_EQ(t->entry_count, 0xFFFFFFFFu);
        EXPECT_EQ(t->frames.size(), 1u);
    }
    {
        // Zero-sized frames: one empty frame stands for all of them.
        NvsgImage img;
        img.type = 2;
        img.width = 0;
        img.height = 500;
        img.entry_count = 0xFFFFFFFF;
        img.payload = {1, 2, 3};
        auto t = decode_nvsg(write_nvsg(img));
        ASSERT_TRUE(t.ok()) << error_of(t);
        ASSERT_EQ(t->frames.size(), 1u);
        EXPECT_TRUE(t->frames[0].empty());
        auto f = t->frame_image(0);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->width, 0u);
        EXPECT_TRUE(f->pixels.empty());
    }
    {
        // 4096 x 4096 declared (the largest graph), a few bytes present: no frame, and a graph load
        // fails cleanly.
        NvsgImage img = NvsgImage::from_rgba(2, 1, rgba_2x1());
        img.width = 4096;
        img.height = 4096;
        auto file = write_nvsg(img);
        auto t = decode_nvsg(file);
        ASSERT_TRUE(t.ok()) << error_of(t);
        EXPECT_TRUE(t->frames.empty());
        GraphBuff g;
        EXPECT_EQ(error_of(load_graph(g, "a/b", file)), "Invalid index: 0");
    }
}

// Each kind of picture has a pixel bound, checked from the header before anything is inflated. The
// payloads hold four bytes, so a file within its bound decodes to no frame ("Invalid index: 0" for a
// graph load, an entry without frames for a sheet): the refusal is the only way to the size message.
TEST(NvsgDecode, PicturesPastTheirKindsPixelBoundAreRefusedBeforeInflating) {
    struct Case {
        uint16_t type;
        uint16_t width, height;
        uint32_t frames;
        const char* error;  // null: within the bound
    };
    const Case cases[] = {
        {4, 1024, 1024, 1, nullptr},
        {4, 1025, 1024, 1, "a 1025x1024 picture is past the 1048576 pixels a gaiji may take"},
        {4, 16384, 16383, 1, "a 16384x16383 picture is past the 1048576 pixels a gaiji may take"},
        {1, 4096, 4096, 1, nullptr},
        {1, 1920, 8738, 1, nullptr},
        {0, 9450, 9450, 1, "a 9450x9450 picture is past the 16777216 pixels a graph may take"},
        {3, 4097, 4096, 1, "a 4097x4096 picture is past the 16777216 pixels a mask may take"},
        {2, 2896, 2896, 2, nullptr},
        {2, 2896, 2896, 3, "a 2896x2896 picture of 3 frames is past the 16777216 pixels a parts sheet may take"},
        {2, 400, 400, 104, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << ": " << c.width << "x" << c.height << " x" << c.frames);
        NvsgImage img;
        img.type = c.type;
        img.width = c.width;
        img.height = c.height;
        img.entry_count = c.frames;
        img.payload = {0, 0, 0, 0};
        const auto file = write_nvsg(img);
        if (c.type == 2) {
            NvsgTexture entry;
            auto r = entry.load_parts("parts/p.hzc", file);
            EXPECT_EQ(r.is_error() ? r.error().to_string() : "", c.error ? c.error : "");
            EXPECT_EQ(entry.loaded, c.error == nullptr);
            continue;
        }
        GraphBuff g;
        auto r = c.type == 4 ? load_gaiji_graph(g, "font/g.hzc", file)
                 : c.type == 3 ? load_mask_graph(g, "mask/m.hzc", file)
                               : load_graph(g, "bg/b.hzc", file);
        EXPECT_EQ(error_of(r), c.error ? c.error : "Invalid index: 0");
        EXPECT_FALSE(g.loaded);
    }
}

// The engine's stop ends a large decode between slices of rows with its own message, and leaves the
// graph as it was; pictures up to the one-shot size are decoded whole. Once the flag is lowered the
// same file loads.
TEST(NvsgDecode, TheEnginesStopEndsALargeDecode) {
    struct Lower {
        ~Lower() { utils::lower_script_stop(); }
    } lower;
    NvsgImage large;
    large.type = 1;
    large.width = 2048;
    large.height = 2049;  // just past the one-shot size
    large.payload.assign(size_t{2048} * 2049 * 4, 7);
    const auto file = write_nvsg(large);
    GraphBuff g;
    utils::request_script_stop();
    EXPECT_EQ(error_of(load_graph(g, "bg/large.hzc", file)), "decode stopped: the engine is stopping");
    EXPECT_FALSE(g.loaded);
    EXPECT_TRUE(load_graph(g, "bg/small.hzc", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1()))).ok());
    utils::lower_script_stop();
    ASSERT_TRUE(load_graph(g, "bg/large.hzc", file).ok());
    EXPECT_EQ(g.width, 2048);
}

TEST(NvsgDecode, InflationStopsAtTheCap) {
    // 1 x 1 image whose stream inflates to 64 KiB: the extra output is verified and dropped.
    NvsgImage img = NvsgImage::from_rgba(1, 1, std::vector<uint8_t>{9, 8, 7, 6});
    img.payload.resize(65536, 0xAB);
    auto file = write_nvsg(img);
    auto t = decode_nvsg(file, kNvsgAnyType, 1 << 20);
    ASSERT_TRUE(t.ok()) << error_of(t);
    ASSERT_EQ(t->frames.size(), 1u);
    EXPECT_EQ(t->frames[0], (std::vector<uint8_t>{7, 8, 9, 6}));
    // Past the total cap the load fails instead of inflating on.
    EXPECT_EQ(error_of(decode_nvsg(file, kNvsgAnyType, 4096)), "inflated image data exceeds 4096 bytes");
    // Frames that would need more than the cap: whatever fits is inflated, then the load fails.
    NvsgImage big;
    big.type = 3;
    big.width = 256;
    big.height = 256;
    big.payload.resize(65536, 1);
    EXPECT_EQ(error_of(decode_nvsg(write_nvsg(big), kNvsgAnyType, 1000)), "inflated image data exceeds 1000 bytes");
}

TEST(NvsgFrames, PixelConversionPerType) {
    // Type 0: B, G, R -> R, G, B, 255.
    {
        NvsgImage img;
        img.type = 0;
        img.width = 1;
        img.height = 1;
        img.payload = {1, 2, 3};
        auto t = decode_nvsg(write_nvsg(img));
        ASSERT_TRUE(t.ok());
        auto f = t->frame_image(0);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->format, PixelFormat::Rgba8);
        EXPECT_EQ(f->pixels, (std::vector<uint8_t>{3, 2, 1, 255}));
    }
    // Types 1 and 2: B, G, R, A -> R, G, B, A.
    for (uint16_t type : {1, 2}) {
        NvsgImage img;
        img.type = type;
        img.width = 1;
        img.height = 1;
        img.payload = {1, 2, 3, 4};
        auto f = decode_nvsg(write_nvsg(img))->frame_image(0);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->pixels, (std::vector<uint8_t>{3, 2, 1, 4}));
    }
    // Type 3: v -> (255, v).
    {
        auto t = decode_nvsg(write_nvsg(NvsgImage::mask(3, 1, std::vector<uint8_t>{0, 1, 200})));
        ASSERT_TRUE(t.ok());
        auto f = t->frame_image(0);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->format, PixelFormat::LumaAlpha8);
        EXPECT_EQ(f->pixels, (std::vector<uint8_t>{255, 0, 255, 1, 255, 200}));
    }
    // Type 4: bytes equal to 1 become 255 first.
    {
        auto t = decode_nvsg(write_nvsg(NvsgImage::gaiji(3, 1, std::vector<uint8_t>{0, 1, 2})));
        ASSERT_TRUE(t.ok());
        EXPECT_EQ(t->frames[0], (std::vector<uint8_t>{0, 255, 2}));
        auto f = t->frame_image(0);
        ASSERT_TRUE(f.ok());
        EXPECT_EQ(f->pixels, (std::vector<uint8_t>{255, 0, 255, 255, 255, 2}));
    }
}

// The declared unpacked size is only a hint: whether it is right, too small, zero or absurd, a file
// decodes to the same frames, and a broken stream fails with the same message.
TEST(NvsgDecode, DeclaredSizeChangesNeitherFramesNorErrors) {
    std::vector<uint8_t> rgba(5 * 3 * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 7 + 1);
    const NvsgImage img = NvsgImage::from_rgba(5, 3, rgba);
    const uint32_t real = static_cast<uint32_t>(img.payload.size());
    const auto good = write_nvsg(img);
    const auto expected_frame = img.payload;
    for (uint32_t declared : {real, real - 1, real + 1, 0u, 1u, 4u * 1000, 0xFFFFFFFFu}) {
        SCOPED_TRACE(declared);
        NvsgWriteOptions opt;
        opt.unpacked_size = declared;
        auto t = decode_nvsg(write_nvsg(img, opt));
        ASSERT_TRUE(t.ok()) << error_of(t);
        EXPECT_EQ(t->unpacked_size, declared);
        ASSERT_EQ(t->frames.size(), 1u);
        EXPECT_EQ(t->frames[0], expected_frame);
        GraphBuff g;
        ASSERT_TRUE(load_graph(g, "bg/a.hzc", write_nvsg(img, opt)).ok());
        EXPECT_EQ(g.image->pixels, rgba);

        NvsgWriteOptions bad_check = opt;
        bad_check.corrupt_checksum = true;
        NvsgWriteOptions truncated = opt;
        truncated.truncate_to = good.size() - 6;
        NvsgWriteOptions cut_in_half = opt;
        cut_in_half.truncate_to = 44 + (good.size() - 44) / 2;
        NvsgWriteOptions garbage = opt;
        garbage.stream = std::vector<uint8_t>{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF};
        NvsgWriteOptions stored_cut = opt;
        stored_cut.level = 0;
        stored_cut.truncate_to = good.size() - 20;
        struct Case {
            const char* name;
            const NvsgWriteOptions& options;
            const char* message;
        } cases[] = {
            {"bad checksum", bad_check, "corrupt deflate stream"},
            {"checksum cut off", truncated, "truncated deflate stream"},
            {"cut in half", cut_in_half, "truncated deflate stream"},
            {"garbage", garbage, "corrupt deflate stream"},
            {"stored blocks cut", stored_cut, "truncated deflate stream"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(error_of(decode_nvsg(write_nvsg(img, c.options))), c.message);
            GraphBuff broken;
            EXPECT_EQ(error_of(load_graph(broken, "bg/a.hzc", write_nvsg(img, c.options))), c.message);
            EXPECT_FALSE(broken.loaded);
        }
    }
}

// Pictures of many pixels (whole conversion blocks and a tail) come out as they went in, through the
// graph loader and through a parts frame.
TEST(NvsgFrames, LargerPicturesRoundTrip) {
    std::mt19937 rng(7);
    for (uint16_t width : {1, 15, 16, 17, 33, 640}) {
        SCOPED_TRACE(width);
        const uint16_t height = 3;
        std::vector<uint8_t> rgba(size_t{width} * height * 4);
        for (auto& b : rgba) b = static_cast<uint8_t>(rng());
        GraphBuff g;
        ASSERT_TRUE(load_graph(g, "bg/big.hzc", write_nvsg(NvsgImage::from_rgba(width, height, rgba))).ok());
        EXPECT_EQ(g.image->pixels, rgba);
        NvsgTexture parts;
        const std::vector<std::vector<uint8_t>> frames{rgba, rgba};
        ASSERT_TRUE(parts.load_parts("parts/big.hzc", write_nvsg(NvsgImage::parts_from_rgba(width, height, frames))).ok());
        auto f = parts.frame_image(1);
        ASSERT_TRUE(f.ok()) << error_of(f);
        EXPECT_EQ(f->pixels, rgba);
        EXPECT_NE(parts.frames[1], rgba);  // the kept frame stays in file order
    }
}

// The word-wide B, G, R, A to R, G, B, A conversion against its per-byte twin on random bytes of every
// length up to a few blocks (odd ones included) and some long ones, at every alignment, with guard
// bytes on both sides that neither may touch.
TEST(NvsgFrames, WordWideConversionMatchesThePerByteTwin) {
    std::mt19937 rng(20260101);
    constexpr size_t kGuard = 16;
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (size_t n : {4093u, 4096u, 4099u, 65537u}) lengths.push_back(n);
    for (size_t n : lengths) {
        for (size_t align = 0; align < 4; ++align) {
            SCOPED_TRACE(::testing::Message() << n << " bytes at offset " << align);
            std::vector<uint8_t> input(kGuard + align + n + kGuard);
            for (auto& b : input) b = static_cast<uint8_t>(rng());
            std::vector<uint8_t> fast = input;
            std::vector<uint8_t> slow = input;
            bgra_to_rgba(std::span<uint8_t>(fast).subspan(kGuard + align, n));
            bgra_to_rgba_per_byte(std::span<uint8_t>(slow).subspan(kGuard + align, n));
            ASSERT_EQ(fast, slow);
            // The twin itself: guards and the bytes past the last whole pixel untouched, bytes 0 and 2 swapped.
            const size_t whole = n / 4 * 4;
            ASSERT_TRUE(std::equal(input.begin(), input.begin() + kGuard + align, slow.begin()));
            ASSERT_TRUE(std::equal(input.begin() + kGuard + align + whole, input.end(),
                                   slow.begin() + kGuard + align + whole));
            for (size_t i = 0; i < whole; i += 4) {
                const size_t at = kGuard + align + i;
                ASSERT_EQ(slow[at], input[at + 2]);
                ASSERT_EQ(slow[at + 1], input[at + 1]);
                ASSERT_EQ(slow[at + 2], input[at]);
                ASSERT_EQ(slow[at + 3], input[at + 3]);
            }
        }
    }
}

NvsgTexture parts_with_pixel(std::vector<uint8_t> bgra, uint16_t type = 2) {
    NvsgImage img;
    img.type = type;
    img.width = 1;
    img.height = 1;
    img.payload = std::move(bgra);
    return decode_nvsg(write_nvsg(img)).release_value();
}

TEST(NvsgTone, TonesFramesInFileOrder) {
    struct Case {
        int r, g, b;
        std::vector<uint8_t> in, out;
    } cases[] = {
        {100, 100, 100, {10, 20, 30, 128}, {10, 20, 30, 128}},
        {200, 100, 100, {10, 20, 30, 128}, {10, 20, 80, 128}},  // red is byte 2: 30 + 100 * 128 / 255
        {50, 50, 50, {10, 20, 30, 5}, {5, 5, 5, 5}},            // halved, then capped at alpha
        {100, 100, 101, {10, 20, 30, 5}, {5, 5, 5, 5}},         // a 100 channel is still capped
        {0, 300, -5, {10, 20, 30, 255}, {0, 120, 0, 255}},      // clamped to 0..200
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.r << "," << c.g << "," << c.b);
        auto t = parts_with_pixel(c.in);
        ASSERT_TRUE(t.apply_color_tone(0, c.r, c.g, c.b).ok());
        EXPECT_EQ(t.frames[0], c.out);
    }
    // Tones accumulate.
    auto t = parts_with_pixel({100, 100, 100, 255});
    ASSERT_TRUE(t.apply_color_tone(0, 50, 50, 50).ok());
    ASSERT_TRUE(t.apply_color_tone(0, 50, 50, 50).ok());
    EXPECT_EQ(t.frames[0], (std::vector<uint8_t>{25, 25, 25, 255}));
}

TEST(NvsgTone, RejectsBadIndexAndType) {
    auto t = parts_with_pixel({1, 2, 3, 4});
    EXPECT_EQ(error_of(t.apply_color_tone(1, 50, 50, 50)), "Invalid index: 1");
    auto mask = parts_with_pixel({7}, 3);
    EXPECT_EQ(error_of(mask.apply_color_tone(0, 50, 50, 50)), "Invalid texture type: Single8Bit");
    auto rgb = parts_with_pixel({7, 8, 9}, 0);
    EXPECT_EQ(error_of(rgb.apply_color_tone(0, 50, 50, 50)), "Invalid texture type: Single24Bit");
    EXPECT_EQ(rgb.frames[0], (std::vector<uint8_t>{7, 8, 9}));
}

TEST(NvsgParts, LoadCommitsOnlyOnSuccess) {
    std::vector<std::vector<uint8_t>> frames{{1, 2, 3, 4}, {5, 6, 7, 8}};
    NvsgImage sheet = NvsgImage::parts_from_rgba(1, 1, frames);
    sheet.offset_x = 3;
    NvsgTexture entry;
    entry.graph_id = 42;
    entry.paused = true;
    ASSERT_TRUE(entry.load_parts("parts/face.hzc", write_nvsg(sheet)).ok());
    EXPECT_TRUE(entry.loaded);
    EXPECT_FALSE(entry.paused);
    EXPECT_EQ(entry.graph_id, 42);
    EXPECT_EQ(entry.path, "parts/face.hzc");
    EXPECT_EQ(entry.source_name, "parts/face.hzc");
    EXPECT_EQ(entry.offset_x, 3);
    EXPECT_EQ(entry.entry_count, 2u);
    EXPECT_EQ(entry.tone_r, 100);
    EXPECT_EQ(entry.tone_g, 100);
    EXPECT_EQ(entry.tone_b, 100);
    ASSERT_EQ(entry.frames.size(), 2u);
    EXPECT_EQ(entry.frame_image(1)->pixels, (std::vector<uint8_t>{5, 6, 7, 8}));

    // A failing load (here after the header fields were read) leaves the entry as it was.
    NvsgImage wide = NvsgImage::parts_from_rgba(1, 1, frames);
    wide.width = 300;
    NvsgWriteOptions bad;
    bad.corrupt_checksum = true;
    NvsgTexture before = entry;
    EXPECT_EQ(error_of(entry.load_parts("parts/other.hzc", write_nvsg(wide, bad))), "corrupt deflate stream");
    EXPECT_EQ(error_of(entry.load_parts("parts/other.hzc", write_nvsg(NvsgImage::from_rgba(2, 1, rgba_2x1())))),
              "Unexpected texture type: Single32Bit");
    EXPECT_EQ(entry.width, before.width);
    EXPECT_EQ(entry.path, before.path);
    EXPECT_EQ(entry.frames, before.frames);
    EXPECT_EQ(entry.entry_count, before.entry_count);

    entry.unload();
    EXPECT_FALSE(entry.loaded);
    EXPECT_TRUE(entry.frames.empty());
    EXPECT_FALSE(entry.unpacked_size.has_value());
    EXPECT_EQ(entry.graph_id, 42);
}

TEST(NvsgGraphLoad, FillsTheGraphFromTheHeader) {
    NvsgImage img = NvsgImage::from_rgba(2, 1, rgba_2x1());
    img.offset_x = 5;
    img.offset_y = 6;
    img.aux_b = 7;
    img.aux_c = 8;
    GraphBuff g;
    g.generation = 10;
    g.modified = true;
    ASSERT_TRUE(load_graph(g, "bg/title.hzc", write_nvsg(img)).ok());
    EXPECT_TRUE(g.loaded);
    EXPECT_TRUE(g.restorable);
    EXPECT_FALSE(g.modified);
    EXPECT_EQ(g.kind, GraphSourceKind::Graph);
    EXPECT_EQ(g.generation, 12u);
    EXPECT_EQ(g.path, "bg/title.hzc");
    EXPECT_EQ(g.width, 2);
    EXPECT_EQ(g.height, 1);
    EXPECT_EQ(g.display_width, 2);
    EXPECT_EQ(g.display_height, 1);
    EXPECT_EQ(g.offset_x, 5);
    EXPECT_EQ(g.offset_y, 6);
    EXPECT_EQ(g.aux_b, 7);
    EXPECT_EQ(g.aux_c, 8);
    EXPECT_EQ(g.tone_r, 100);
    ASSERT_TRUE(g.image.has_value());
    EXPECT_EQ(g.image->pixels, rgba_2x1());

    // Each loader takes only its own types; a refused file leaves the graph as it was.
    std::vector<uint8_t> parts = write_nvsg(NvsgImage::parts_from_rgba(1, 1, std::vector<std::vector<uint8_t>>{{1, 2, 3, 4}}));
    EXPECT_EQ(error_of(load_graph(g, "x/parts.hzc", parts)), "Unexpected texture type: Multi32Bit");
    EXPECT_EQ(g.path, "bg/title.hzc");
    EXPECT_EQ(g.generation, 12u);
    EXPECT_EQ(error_of(load_mask_graph(g, "x/a", write_nvsg(img))), "Unexpected texture type: Single32Bit");
    EXPECT_EQ(error_of(load_gaiji_graph(g, "x/a", write_nvsg(img))), "Unexpected texture type: Single32Bit");

    GraphBuff mask;
    ASSERT_TRUE(load_mask_graph(mask, "mask/m.hzc", write_nvsg(NvsgImage::mask(2, 1, std::vector<uint8_t>{0, 9}))).ok());
    EXPECT_EQ(mask.kind, GraphSourceKind::Mask);
    EXPECT_TRUE(mask.restorable);
    EXPECT_EQ(mask.image->format, PixelFormat::LumaAlpha8);

    GraphBuff gaiji;
    ASSERT_TRUE(load_gaiji_graph(gaiji, "gaiji/g.hzc", write_nvsg(NvsgImage::gaiji(2, 1, std::vector<uint8_t>{0, 1}))).ok());
    EXPECT_EQ(gaiji.kind, GraphSourceKind::Gaiji);
    EXPECT_FALSE(gaiji.restorable);
    EXPECT_EQ(gaiji.image->pixels, (std::vector<uint8_t>{255, 0, 255, 255}));
}

TEST(NvsgGraphLoad, TakesFrameZeroOfAMultiEntryFile) {
    NvsgImage img = NvsgImage::from_rgba(1, 1, std::vector<uint8_t>{1, 2, 3, 4});
    img.entry_count = 3;
    img.payload = {3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12};
    GraphBuff g;
    ASSERT_TRUE(load_graph(g, "bg/m.hzc", write_nvsg(img)).ok());
    EXPECT_EQ(g.image->pixels, (std::vector<uint8_t>{1, 2, 3, 4}));
    // The frames after the first are still checked: a corrupt stream fails the load.
    NvsgWriteOptions bad;
    bad.corrupt_checksum = true;
    EXPECT_EQ(error_of(load_graph(g, "bg/m.hzc", write_nvsg(img, bad))), "corrupt deflate stream");
}

// Kept malformed files (hand-made and fuzz finds) fail with a clean error.
TEST(NvsgFixtures, MalformedFilesFailCleanly) {
    auto dir = lumo::testing::source_dir() / "tests" / "data" / "nvsg";
    size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        auto name = entry.path().filename().string();
        if (name.rfind("bad_", 0) != 0) continue;
        SCOPED_TRACE(name);
        auto bytes = lumo::testing::read_file_bytes(entry.path());
        GraphBuff g;
        EXPECT_TRUE(load_graph(g, name, bytes).is_error());
        EXPECT_FALSE(g.loaded);
        NvsgTexture parts;
        EXPECT_TRUE(parts.load_parts(name, bytes).is_error());
        EXPECT_FALSE(parts.loaded);
        ++seen;
    }
    EXPECT_GT(seen, 0u);
}

// Kept odd but decodable files: bogus counts and sizes give what the data holds, nothing more.
TEST(NvsgFixtures, OddFilesDecodeToWhatTheDataHolds) {
    auto dir = lumo::testing::source_dir() / "tests" / "data" / "nvsg";
    struct Case {
        const char* file;
        uint32_t entry_count;
        size_t frames;
    } cases[] = {
        {"odd_zero_width_many_frames.hzc", 0xFFFFFFFF, 1},
        {"odd_count_beyond_data.hzc", 100000, 4},
        {"odd_unpacked_size_huge.hzc", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto t = decode_nvsg(lumo::testing::read_file_bytes(dir / c.file));
        ASSERT_TRUE(t.ok()) << error_of(t);
        EXPECT_EQ(t->entry_count, c.entry_count);
        EXPECT_EQ(t->frames.size(), c.frames);
    }
}

}  // namespace
}  // namespace lumo::subsystem::resources
