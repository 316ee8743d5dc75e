#include "engine/rendering/frame_readback.h"

#include "tests/engine/rendering/render_test_support.h"

#include <gtest/gtest.h>

#include <numeric>
#include <random>

namespace lumo::rendering {
namespace {

using lumo_render::PresentTarget;
using utils::FNV1A64_OFFSET;
using test_gpu::ctx;
using test_gpu::device;

TEST(FrameHash, FoldsWholeLittleEndianWords) {
    EXPECT_EQ(fnv1a_row_words(FNV1A64_OFFSET, std::vector<uint8_t>(8, 0)), 0xaf63bd4c8601b7dfull);
    std::vector<uint8_t> bytes(16);
    std::iota(bytes.begin(), bytes.end(), uint8_t{1});
    EXPECT_EQ(fnv1a_row_words(FNV1A64_OFFSET, bytes), 0xbde3cb4549592cdfull);
    bytes.resize(12);  // the trailing 4 bytes are left out
    EXPECT_EQ(fnv1a_row_words(FNV1A64_OFFSET, bytes), fnv1a_row_words(FNV1A64_OFFSET, std::span(bytes).first(8)));
}

TEST(FrameHash, PackingForcesAlphaAfterHashing) {
    // Three pixels per row (odd width), rows 16 bytes apart, two rows.
    std::vector<uint8_t> mapped(32, 0);
    for (size_t i = 0; i < mapped.size(); ++i) mapped[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> frame;
    uint64_t h = pack_rows_opaque(mapped, 12, 16, 2, frame);
    uint64_t expected = fnv1a_row_words(fnv1a_row_words(FNV1A64_OFFSET, std::span(mapped).subspan(0, 12)),
                                        std::span(mapped).subspan(16, 12));
    EXPECT_EQ(h, expected);
    ASSERT_EQ(frame.size(), 24u);
    for (size_t i = 0; i < frame.size(); ++i) {
        size_t row = i / 12, col = i % 12;
        EXPECT_EQ(frame[i], col % 4 == 3 ? 255 : mapped[row * 16 + col]) << i;
    }
    // A change confined to the last pixel of each row of an odd-width frame keeps the hash.
    mapped[8] ^= 1;
    mapped[16 + 11] ^= 1;
    EXPECT_EQ(pack_rows_opaque(mapped, 12, 16, 2, frame), h);
    // Width 1 hashes nothing.
    EXPECT_EQ(pack_rows_opaque(mapped, 4, 16, 2, frame), FNV1A64_OFFSET);
}

// The word-wise packing against its byte-wise twin on random frames: odd and even widths, rows
// padded by amounts that leave the source words unaligned, the mapped range ending right after the
// last row (so a read past it trips the address sanitizer), and an output buffer of the wrong size
// full of stale bytes. The padding between rows is then scrambled: neither the frame nor the hash
// may change.
TEST(FrameHash, WordWisePackingMatchesTheByteWiseTwin) {
    struct Case {
        uint32_t row_bytes, pad, height;
    };
    const Case cases[] = {
        {4, 0, 3},   {4, 252, 2}, {8, 4, 5},     {12, 4, 4},     {20, 236, 3}, {28, 3, 7},   {36, 1, 6},
        {13, 5, 4},  {7, 0, 3},   {252, 4, 9},   {260, 252, 5},  {1020, 4, 3}, {1284, 60, 11}, {5116, 4, 2},
        {5120, 0, 3}, {16, 0, 0}, {0, 16, 4},
    };
    std::mt19937_64 rng(20261216);
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(::testing::Message() << "row_bytes " << c.row_bytes << " pad " << c.pad << " height " << c.height
                                            << " round " << round);
            const uint32_t padded = c.row_bytes + c.pad;
            const size_t mapped_size = c.height ? size_t{padded} * (c.height - 1) + c.row_bytes : 0;
            std::vector<uint8_t> mapped(mapped_size);
            for (auto& b : mapped) b = static_cast<uint8_t>(rng());
            // Stale output of another size (or of the right one) must be fully overwritten.
            std::vector<uint8_t> fast((rng() % 3 == 0) ? size_t{c.row_bytes} * c.height : rng() % 64, 0xa5);
            std::vector<uint8_t> plain(fast.size(), 0x5a);
            const uint64_t h = pack_rows_opaque(mapped, c.row_bytes, padded, c.height, fast);
            EXPECT_EQ(h, pack_rows_opaque_plain(mapped, c.row_bytes, padded, c.height, plain));
            EXPECT_EQ(fast, plain);

            for (uint32_t r = 0; r + 1 < c.height; ++r) {
                for (uint32_t x = c.row_bytes; x < padded; ++x) mapped[size_t{r} * padded + x] = static_cast<uint8_t>(rng());
            }
            std::vector<uint8_t> again;
            EXPECT_EQ(pack_rows_opaque(mapped, c.row_bytes, padded, c.height, again), h);
            EXPECT_EQ(again, fast);
        }
    }
}

void clear(const std::shared_ptr<gpu::Texture>& texture, gpu::Color color) {
    auto encoder = device().create_command_encoder("clear present");
    { auto pass = encoder.begin_render_pass({"clear", {{texture->create_view(), gpu::LoadOp::Clear, color, gpu::StoreOp::Store}}}); }
    ASSERT_TRUE(ctx().queue->submit(std::move(encoder).finish()).ok());
}

// Both ways of reading frames back deliver the same frames at the same steps.
class FrameReadbackModes : public ::testing::TestWithParam<ReadbackMode> {
protected:
    // One step of a host: the part before drawing, the drawing, the part after it; the frame delivered
    // by either part.
    Result<std::optional<DeliveredFrame>> host_step(const std::shared_ptr<gpu::Texture>& texture, std::vector<uint8_t>& frame,
                                                    std::optional<gpu::Color> draw = std::nullopt,
                                                    std::optional<uint64_t> content = std::nullopt) {
        auto before = readback.before_draw(*ctx().queue, frame);
        if (draw) clear(texture, *draw);
        auto after = readback.step(device(), *ctx().queue, texture, frame, content);
        if (before.is_error()) return before;
        if (after.is_error()) return after;
        EXPECT_FALSE(before->has_value() && after->has_value()) << "one frame per step";
        return before->has_value() ? before : after;
    }
    FrameReadback readback{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Modes, FrameReadbackModes, ::testing::Values(ReadbackMode::MappedBuffer, ReadbackMode::BeforeNextDraw),
                         [](const auto& info) { return info.param == ReadbackMode::MappedBuffer ? "MappedBuffer" : "BeforeNextDraw"; });

TEST_P(FrameReadbackModes, DeliversThePreviousStepsFrameOpaque) {
    LUMO_REQUIRE_GPU_CONTEXT();
    PresentTarget present;
    gpu::SurfaceConfiguration config;
    config.width = 5;  // odd width, rows padded to 256 bytes for a buffer copy
    config.height = 3;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    std::vector<uint8_t> frame = {42};

    auto first = host_step(present.offscreen(), frame, gpu::Color{1, 0, 0, 0.5});
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_FALSE(first->has_value());
    EXPECT_EQ(frame, std::vector<uint8_t>{42});  // untouched
    // One kept buffer across steps, or none at all.
    EXPECT_EQ(readback.buffer_count(), GetParam() == ReadbackMode::MappedBuffer ? 1u : 0u);

    auto second = host_step(present.offscreen(), frame, gpu::Color{0, 0, 1, 1});
    ASSERT_TRUE(second.ok()) << second.error().to_string();
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ((*second)->width, 5u);
    EXPECT_EQ((*second)->height, 3u);
    ASSERT_EQ(frame.size(), 5u * 3 * 4);
    for (size_t i = 0; i < frame.size(); i += 4) {
        EXPECT_EQ(frame[i], 255);      // red from the first step
        EXPECT_EQ(frame[i + 2], 0);
        EXPECT_EQ(frame[i + 3], 255);  // alpha forced
    }
    // The hash is over the stored bytes, alpha 128 included.
    std::vector<uint8_t> row = {255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128, 255, 0, 0, 128};
    uint64_t expected = FNV1A64_OFFSET;
    for (int r = 0; r < 3; ++r) expected = fnv1a_row_words(expected, row);
    EXPECT_EQ((*second)->hash, expected);

    auto third = host_step(present.offscreen(), frame);
    ASSERT_TRUE(third.ok() && third->has_value());
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[2], 255);  // blue from the second step
    EXPECT_EQ(readback.buffer_count(), GetParam() == ReadbackMode::MappedBuffer ? 1u : 0u);

    // A new size starts over: nothing is delivered in the step after the texture was replaced.
    config.width = 4;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    auto resized = host_step(present.offscreen(), frame, gpu::Color{0, 1, 0, 1});
    ASSERT_TRUE(resized.ok());
    EXPECT_FALSE(resized->has_value());
    EXPECT_EQ(frame.size(), 5u * 3 * 4);
    auto after = host_step(present.offscreen(), frame);
    ASSERT_TRUE(after.ok() && after->has_value());
    ASSERT_EQ(frame.size(), 4u * 3 * 4);
    EXPECT_EQ(frame[1], 255);  // green from the step after the resize
}

TEST_P(FrameReadbackModes, AFrameOfTheVersionDeliveredLastIsNotReadAgain) {
    LUMO_REQUIRE_GPU_CONTEXT();
    PresentTarget present;
    gpu::SurfaceConfiguration config;
    config.width = 3;
    config.height = 2;
    ASSERT_TRUE(present.configure(ctx(), config).ok());
    const auto& texture = present.offscreen();
    std::vector<uint8_t> frame;
    const auto step = [&](std::optional<gpu::Color> draw, std::optional<uint64_t> content) {
        auto r = host_step(texture, frame, draw, content);
        EXPECT_TRUE(r.ok() && r->has_value());
        return r.ok() && r->has_value() ? (*r)->hash : 0;
    };
    const gpu::Color red{1, 0, 0, 1}, green{0, 1, 0, 1}, blue{0, 0, 1, 1};

    // Each step delivers the frame the step before drew.
    ASSERT_TRUE(host_step(texture, frame, red, 1).ok());
    const uint64_t red_hash = step(std::nullopt, 1);
    EXPECT_EQ(frame[0], 255);
    // Pixels that differ under the same version (a caller's promise broken on purpose): the frame
    // delivered last stands.
    EXPECT_EQ(step(green, 1), red_hash);         // red, version 1
    EXPECT_EQ(step(std::nullopt, 1), red_hash);  // green, version 1
    EXPECT_EQ(frame[0], 255);
    EXPECT_EQ(step(std::nullopt, 2), red_hash);  // green, version 1 again
    // A new version, no version, or another buffer: read again.
    const uint64_t green_hash = step(std::nullopt, std::nullopt);  // green, version 2
    EXPECT_NE(green_hash, red_hash);
    EXPECT_EQ(frame[1], 255);
    EXPECT_EQ(step(blue, 2), green_hash);  // green without a version
    EXPECT_NE(step(std::nullopt, 2), green_hash);  // blue, version 2
    EXPECT_EQ(frame[2], 255);
    std::vector<uint8_t> other_buffer(frame.size(), 7);
    frame.swap(other_buffer);
    step(std::nullopt, 2);  // blue, version 2 again, into another buffer
    EXPECT_EQ(frame[0], 0);
    EXPECT_EQ(frame[2], 255);
}

// The frame is read where the texture lies when the next step is about to draw: a texture that is
// gone by then (the host replaced it) delivers nothing, and neither does a step that does not draw.
TEST(FrameReadback, BeforeTheNextDrawAGoneTextureDeliversNothing) {
    LUMO_REQUIRE_GPU_CONTEXT();
    FrameReadback readback(ReadbackMode::BeforeNextDraw);
    std::vector<uint8_t> frame = {42};
    {
        PresentTarget present;
        gpu::SurfaceConfiguration config;
        config.width = 2;
        config.height = 2;
        ASSERT_TRUE(present.configure(ctx(), config).ok());
        clear(present.offscreen(), {1, 1, 1, 1});
        ASSERT_TRUE(readback.step(device(), *ctx().queue, present.offscreen(), frame).ok());
    }
    auto r = readback.before_draw(*ctx().queue, frame);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(frame, std::vector<uint8_t>{42});
    // Nothing drawn since the last delivery: nothing to read.
    r = readback.before_draw(*ctx().queue, frame);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
}

TEST(FrameReadback, TheModeFollowsTheDevice) {
    LUMO_REQUIRE_GPU_CONTEXT();
    const bool cpu = device().adapter_info().device_type == gpu::DeviceType::Cpu;
    EXPECT_EQ(readback_mode_for(device()), cpu ? ReadbackMode::BeforeNextDraw : ReadbackMode::MappedBuffer);
}

TEST(FrameReadback, NeedsAnOffscreenTexture) {
    LUMO_REQUIRE_GPU_CONTEXT();
    FrameReadback readback;
    std::vector<uint8_t> frame;
    auto r = readback.step(device(), *ctx().queue, nullptr, frame);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "not an offscreen App");
}

}  // namespace
}  // namespace lumo::rendering
