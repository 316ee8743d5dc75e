// The decoding state of the MPEG movie threads: every picture reaches the sink, the last one too, and
// one at a time.
#include "engine/subsystem/resources/videoplayer/threaded/mpeg_threads.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <variant>

#include "tools/lib/mpeg_video_writer.h"

#include "tests/support/movie_clips.h"
#include "tests/support/temp_dir.h"

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

// The file through the decoding state in 64 KiB blocks, then the end of the file, as the picture
// thread reads it: the pictures, and the first error.
struct Played {
    std::vector<MpegVideoItem> pictures;
    std::string error;
};

Played play(const std::vector<uint8_t>& file, std::optional<std::pair<uint32_t, uint32_t>> target = std::nullopt) {
    Played out;
    MpegStreamDecoder decoder(ffmpeg_mpa_facility(), false);
    if (target) decoder.convert_to(target->first, target->second);
    const MpegItemSink sink = [&](MpegStreamItem item) {
        if (auto* video = std::get_if<MpegVideoItem>(&item)) out.pictures.push_back(std::move(*video));
    };
    for (size_t at = 0; at < file.size() && out.error.empty(); at += 65536) {
        auto pushed = decoder.push(std::span(file).subspan(at, std::min<size_t>(65536, file.size() - at)), sink);
        if (!pushed.ok()) out.error = pushed.error().display();
    }
    if (auto flushed = decoder.flush(sink); !flushed.ok() && out.error.empty()) out.error = flushed.error().display();
    return out;
}

// Ten grey pictures of which the last is white: most files end without an end code, and the last
// picture must still be shown whole.
TEST(MpegStreamDecoder, TheLastPictureIsShownWhole) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir tmp;
    for (const char* format : {"vob", "mpeg2video"}) {
        const auto clip = tmp / fmt::format("last.{}", format);
        ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i color=c=gray:s=64x48:r=25:d=0.4 -vf "
                                          "\"drawbox=w=64:h=48:color=white:t=fill:enable='eq(n,9)'\" -c:v mpeg2video "
                                          "-g 6 -bf 2 -f {} '{}'",
                                          format, clip.string())
                                  .c_str()),
                  0);
        const Played played = play(testing::read_file_bytes(clip));
        EXPECT_EQ(played.error, "") << format;
        ASSERT_EQ(played.pictures.size(), 10u) << format;
        for (size_t i = 0; i < played.pictures.size(); ++i) {
            const auto& rgba = played.pictures[i].rgba;
            ASSERT_EQ(rgba.size(), 64u * 48 * 4);
            const uint8_t want = i == 9 ? 255 : 128;
            size_t off = 0;
            for (size_t p = 0; p < rgba.size(); p += 4) off += std::abs(int(rgba[p]) - want) > 3;
            EXPECT_EQ(off, 0u) << format << " picture " << i << " bottom-right red " << int(rgba[rgba.size() - 4]);
        }
    }
}

// The shown part of each picture (a 100 x 60 sequence in 112 x 64 of macroblocks) at a target size in
// one pass: the same bytes as converting the shown part at its own size and then repeating or skipping
// whole pixels by nearest sample, as the two passes of before did.
TEST(MpegStreamDecoder, PicturesAtTheTargetSizeAreTheShownPartByNearestSample) {
    if (!testing::ffmpeg_tool_available()) GTEST_SKIP() << "ffmpeg tool absent";
    testing::TempDir tmp;
    const auto clip = tmp / "crop.mpg";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=100x60:rate=25:duration=0.3 "
                                      "-c:v mpeg2video -g 4 -bf 2 -f vob '{}'",
                                      clip.string())
                              .c_str()),
              0);
    const auto bytes = testing::read_file_bytes(clip);
    const Played own = play(bytes);
    ASSERT_EQ(own.error, "");
    ASSERT_GE(own.pictures.size(), 5u);
    for (const auto& [tw, th] : {std::pair{100u, 60u}, std::pair{160u, 100u}, std::pair{37u, 21u}, std::pair{1u, 1u}}) {
        const Played scaled = play(bytes, std::pair{tw, th});
        ASSERT_EQ(scaled.pictures.size(), own.pictures.size());
        for (size_t i = 0; i < own.pictures.size(); ++i) {
            const MpegVideoItem& from = own.pictures[i];
            const MpegVideoItem& got = scaled.pictures[i];
            ASSERT_EQ(from.width, 100u);
            ASSERT_EQ(from.height, 60u);
            ASSERT_EQ(got.width, tw);
            ASSERT_EQ(got.height, th);
            EXPECT_EQ(got.time_us, from.time_us);
            ASSERT_EQ(got.rgba.size(), size_t{tw} * th * 4);
            size_t differ = 0;
            for (uint32_t y = 0; y < th; ++y)
                for (uint32_t x = 0; x < tw; ++x) {
                    const size_t sx = size_t{x} * 100 / tw, sy = size_t{y} * 60 / th;
                    differ += !std::equal(got.rgba.begin() + (size_t{y} * tw + x) * 4, got.rgba.begin() + (size_t{y} * tw + x) * 4 + 4,
                                          from.rgba.begin() + (sy * 100 + sx) * 4);
                }
            EXPECT_EQ(differ, 0u) << tw << "x" << th << " picture " << i;
        }
    }
}

// A stream that keeps producing junk pictures ends with a clear error after a bounded run.
TEST(MpegStreamDecoder, JunkPicturesEndTheMovie) {
    // A 512 × 512 sequence header, then 600 pictures of one junk slice each.
    std::vector<uint8_t> file = {0, 0, 1, 0xB3, 0x20, 0x02, 0x00, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    for (unsigned i = 0; i < 600; ++i)
        file.insert(file.end(), {0, 0, 1, 0x00, 0x00, 0x0F, 0xFF, 0xF8, 0, 0, 1, 0x01, 0xA5, 0x5A, 0x3C, 0xC3});
    const Played played = play(file);
    EXPECT_EQ(played.error, "video decode error: invalid data: 32 pictures in a row unreadable");
    EXPECT_LE(played.pictures.size(), 32u);
}

// A stopped movie decodes no further picture, even with many left in the block it was reading (a 10 KB
// block may hold hundreds of pictures of a huge declared size, each costing a full-size conversion).
TEST(MpegStreamDecoder, NoPictureIsDecodedOnceItsStopIsAsked) {
    using namespace tools::mpeg_video;
    Bytes file = sequence_header(32, 16);
    for (unsigned i = 0; i < 20; ++i) file = cat({file, picture_header(i, 1), intra_slice(1, 2)});
    file = cat({file, kSequenceEnd});
    for (size_t stop_after : {size_t{0}, size_t{1}, size_t{5}}) {
        MpegStreamDecoder decoder(ffmpeg_mpa_facility(), false);
        size_t handed = 0;
        decoder.stop_when([&] { return handed >= stop_after; });
        const MpegItemSink sink = [&](MpegStreamItem item) { handed += std::holds_alternative<MpegVideoItem>(item); };
        ASSERT_TRUE(decoder.push(file, sink).ok());
        ASSERT_TRUE(decoder.flush(sink).ok());
        EXPECT_EQ(handed, stop_after);
    }
    // Without a stop every picture comes out.
    MpegStreamDecoder decoder(ffmpeg_mpa_facility(), false);
    size_t handed = 0;
    const MpegItemSink sink = [&](MpegStreamItem) { ++handed; };
    ASSERT_TRUE(decoder.push(file, sink).ok());
    ASSERT_TRUE(decoder.flush(sink).ok());
    EXPECT_EQ(handed, 20u);
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded
