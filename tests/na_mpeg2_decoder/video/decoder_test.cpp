// The MPEG video stream layer and slice decoding on small hand-made streams.
#include "na_mpeg2_decoder/video/decoder.h"

#include "tools/lib/mpeg_video_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>
#include <string>
#include <vector>

#include "engine/utils/logger.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

using namespace na_mpeg2_decoder::video;

namespace {

using namespace lumo::tools::mpeg_video;

// Every picture the decoder shows until it needs more data.
VideoResult<std::vector<SharedPicture>> drain(Mpeg2VideoDecoder& d) {
    std::vector<SharedPicture> out;
    for (;;) {
        auto next = d.next();
        if (!next.ok()) return next.release_error();
        if (!next.value()) return out;
        out.push_back(next.value());
    }
}

VideoResult<std::vector<SharedPicture>> decode(Mpeg2VideoDecoder& d, const Bytes& data, std::optional<int64_t> pts) {
    d.push(data, pts);
    return drain(d);
}

// The end of the data: what the decoder still holds.
VideoResult<std::vector<SharedPicture>> flush(Mpeg2VideoDecoder& d) {
    d.end_of_stream();
    return drain(d);
}

std::vector<SharedPicture> feed(Mpeg2VideoDecoder& d, const Bytes& data, std::optional<int64_t> pts = std::nullopt) {
    auto r = decode(d, data, pts);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? r.value() : std::vector<SharedPicture>{};
}

const Bytes kEnd = kSequenceEnd;

TEST(Mpeg2VideoDecoder, DataWithoutStartCodesKeepsItsLastThreeBytes) {
    Mpeg2VideoDecoder d;
    feed(d, Bytes(100, 0x55));
    EXPECT_EQ(d.buffered(), 3u);
    feed(d, {0x01});
    EXPECT_EQ(d.buffered(), 3u);
    Mpeg2VideoDecoder small;
    feed(small, {0, 0, 1});
    EXPECT_EQ(small.buffered(), 3u);
}

TEST(Mpeg2VideoDecoder, StartCodeSplitAcrossCallsIsFound) {
    Mpeg2VideoDecoder d;
    const Bytes s = cat({sequence_header(64, 32), kEnd});
    feed(d, Bytes(s.begin(), s.begin() + 2));
    feed(d, Bytes(s.begin() + 2, s.end()));
    EXPECT_EQ(d.width(), 64u);
    EXPECT_EQ(d.height(), 32u);
    EXPECT_FALSE(d.mpeg2());
}

TEST(Mpeg2VideoDecoder, SequenceExtensionWidensAndSwitchesToMpeg2) {
    Mpeg2VideoDecoder d;
    feed(d, cat({sequence_header(704, 480), sequence_extension(2, false, true, 1), kEnd}));
    EXPECT_EQ(d.width(), 704u + 4096u);
    EXPECT_TRUE(d.mpeg2());
    EXPECT_TRUE(d.low_delay());
    EXPECT_EQ(d.chroma(), 1);
    EXPECT_FALSE(d.progressive_sequence());
}

TEST(Mpeg2VideoDecoder, ShortSequenceExtensionIsSkippedWhole) {
    Mpeg2VideoDecoder d;
    feed(d, cat({sequence_header(64, 32), kEnd}));
    BitWriter bw;
    bw.put(1, 4).put(0x48, 8).put(0, 1).put(3, 2).put(0, 9);
    lumo::utils::ScopedLogCapture capture;
    feed(d, cat({unit(0xB5, bw.bytes()), kEnd}));
    EXPECT_TRUE(capture->contains(lumo::utils::LogLevel::Warn, "na_mpeg2_decoder::video::decoder",
                                  "Video unit 0xB5 skipped: invalid data: seqext marker"));
    EXPECT_TRUE(d.progressive_sequence());
    EXPECT_EQ(d.chroma(), 0);
    EXPECT_FALSE(d.mpeg2());
}

// An interlaced sequence codes twice ceil(height / 32) macroblock rows, whatever its height.
TEST(Mpeg2VideoDecoder, InterlacedSequencesCodeWholeFieldRows) {
    for (const auto& [progressive, rows] : {std::pair{true, 3u}, std::pair{false, 4u}}) {
        Mpeg2VideoDecoder d;
        lumo::utils::ScopedLogCapture capture;
        feed(d, cat({sequence_header(16, 40), sequence_extension(1, progressive, false), picture_header(0, 1),
                     picture_coding_extension("FFFF"), intra_slice(static_cast<uint8_t>(rows), 1, 1, 4)}));
        auto out = flush(d);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out.value().size(), 1u);
        EXPECT_EQ(d.mb_height(), rows);
        EXPECT_EQ(out.value()[0]->height, rows * 16);
        EXPECT_EQ(out.value()[0]->y[(rows * 16 - 1) * 16], 128) << "the last row was decoded";
        EXPECT_EQ(capture->count_containing("Video slice decode error"), 0u);
    }
}

TEST(Mpeg2VideoDecoder, PictureHeaderFields) {
    Mpeg2VideoDecoder d;
    feed(d, cat({sequence_header(32, 32), sequence_extension(1, true, false), picture_header(0, 1),
                 picture_coding_extension("F000"), kEnd}));
    EXPECT_EQ(d.f_code(0, 0), 15);
    EXPECT_EQ(d.f_code(0, 1), 1);
    EXPECT_EQ(d.f_code(1, 0), 1);
    EXPECT_EQ(d.f_code(1, 1), 1);
    Mpeg2VideoDecoder m1;
    feed(m1, cat({sequence_header(32, 32), picture_header(0, 3, 2, 0), kEnd}));
    EXPECT_EQ(m1.f_code(0, 0), 2);
    EXPECT_EQ(m1.f_code(1, 0), 0);
    EXPECT_EQ(m1.f_code(1, 1), 0);
}

// A damaged header is logged and skipped; the stream goes on with the next one.
TEST(Mpeg2VideoDecoder, DamagedHeadersAreSkipped) {
    struct Case {
        const char* what;
        Bytes stream;
        std::string line;
    };
    BitWriter zero_size;
    zero_size.put(0, 12).put(16, 12).put(0, 32);
    BitWriter zero_weight;
    zero_weight.put(16, 12).put(16, 12).put(0x13, 8).put(0x3FFFF, 18).put(1, 1).put(0, 11).put(1, 1).put(8, 8).put(0, 8);
    const Case cases[] = {
        {"picture before sequence", picture_header(0, 1), "Video unit 0x00 skipped: invalid data: picture before sequence"},
        {"D picture", cat({sequence_header(16, 16), picture_header(0, 4)}), "Video unit 0x00 skipped: unsupported: picture type"},
        {"picture type 0", cat({sequence_header(16, 16), picture_header(0, 0)}), "Video unit 0x00 skipped: unsupported: picture type"},
        {"zero width", unit(0xB3, zero_size.bytes()), "Video unit 0xB3 skipped: invalid data: sequence size"},
        {"zero matrix weight", unit(0xB3, zero_weight.bytes()), "Video unit 0xB3 skipped: invalid data: matrix"},
        {"no marker", unit(0xB3, {0x01, 0x00, 0x10, 0x13, 0xFF, 0xFF, 0xC0, 0}), "Video unit 0xB3 skipped: invalid data: sequence marker"},
        {"empty extension", cat({sequence_header(16, 16), unit(0xB5, {})}), "Video unit 0xB5 skipped: invalid data: extension id"},
        {"too wide", cat({sequence_header(4000, 16), sequence_extension(1, true, false, 1), picture_header(0, 1)}),
         "Video unit 0x00 skipped: unsupported: picture size"},
        {"slice row beyond the picture", cat({sequence_header(16, 16), picture_header(0, 1), intra_slice(2, 1)}),
         "Video slice decode error (row=1 pict_type=1): invalid data: slice mb_y overflow"},
    };
    for (const auto& c : cases) {
        lumo::utils::ScopedLogCapture capture;
        Mpeg2VideoDecoder d;
        // After the damage, a grey picture of its own.
        auto shown = decode(d, cat({c.stream, sequence_header(16, 16), picture_header(0, 1), intra_slice(1, 1), kEnd}), 7);
        ASSERT_TRUE(shown.ok()) << c.what;
        auto rest = flush(d);
        ASSERT_TRUE(rest.ok()) << c.what;
        shown.value().insert(shown.value().end(), rest.value().begin(), rest.value().end());
        EXPECT_TRUE(capture->contains(lumo::utils::LogLevel::Warn, "na_mpeg2_decoder::video::decoder", c.line)) << c.what;
        ASSERT_FALSE(shown.value().empty()) << c.what;
        EXPECT_EQ(shown.value().back()->y[0], 128) << c.what;
    }
}

// Pictures without slices in decode order I0 P3 B1 B2 P6 B4 B5, told apart by their time stamps.
TEST(Mpeg2VideoDecoder, DisplayOrderAndLowDelay) {
    for (bool low_delay : {false, true}) {
        Mpeg2VideoDecoder d;
        feed(d, cat({sequence_header(16, 16), sequence_extension(1, true, low_delay)}));
        const std::pair<unsigned, unsigned> order[] = {{0, 1}, {3, 2}, {1, 3}, {2, 3}, {6, 2}, {4, 3}, {5, 3}};
        std::vector<int64_t> shown;
        for (auto [tr, type] : order) {
            for (auto& p : feed(d, cat({picture_header(tr, type), picture_coding_extension("1111")}), tr))
                shown.push_back(p->pts.value_or(-1));
        }
        for (auto& p : feed(d, kEnd)) shown.push_back(p->pts.value_or(-1));
        auto flushed = flush(d);
        ASSERT_TRUE(flushed.ok());
        for (auto& p : flushed.value()) shown.push_back(p->pts.value_or(-1));
        if (!low_delay)
            EXPECT_EQ(shown, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));
        else
            EXPECT_EQ(shown, (std::vector<int64_t>{0, 3, 1, 2, 6, 4, 5}));
    }
}

// The last unit has no start code after it: the end of the data decodes it.
TEST(Mpeg2VideoDecoder, TheLastSliceIsDecodedAtTheEndOfTheData) {
    for (const bool end_code : {false, true}) {
        Mpeg2VideoDecoder d;
        EXPECT_TRUE(feed(d, cat({sequence_header(16, 16), picture_header(0, 1), intra_slice(1, 1)})).empty());
        if (end_code) feed(d, kEnd);
        auto out = flush(d);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out.value().size(), 1u);
        EXPECT_EQ(out.value()[0]->y[0], 128) << "DC 128 from the reset predictor; end code " << end_code;
        EXPECT_EQ(d.buffered(), 0u);
    }
}

TEST(Mpeg2VideoDecoder, EscapedFirstIncrementPlacesTheMacroblock) {
    Mpeg2VideoDecoder d;
    // 36 macroblocks wide: one escape and an increment of 3 start at column 35.
    BitWriter bw;
    bw.put(8, 5).put(0, 1).code("0000 0001 000").code("010").code("1").code("100 10 100 10 100 10 100 10 00 10 00 10");
    feed(d, cat({sequence_header(36 * 16, 16), picture_header(0, 1), unit(1, bw.bytes()), kEnd}));
    auto out = flush(d);
    ASSERT_EQ(out.value().size(), 1u);
    const auto& y = out.value()[0]->y;
    EXPECT_EQ(y[34 * 16], 0);
    EXPECT_EQ(y[35 * 16], 128);
}

TEST(Mpeg2VideoDecoder, SliceErrorsAreLoggedAndSkipped) {
    struct Case {
        const char* what;
        Bytes slice;
        const char* error;
    };
    const auto slice = [](const char* bits) {
        BitWriter bw;
        bw.code(bits);
        return unit(1, bw.bytes());
    };
    const Case cases[] = {
        {"quantiser 0", slice("00000 0 1 1"), "qscale==0"},
        {"no first increment", slice("01000 0 0000 0001 001"), "first mb_incr"},
        {"first macroblock past the row", slice("01000 0 0010"), "initial mb_x overflow"},
        {"I type 00", slice("01000 0 1 00"), "I mb_type"},
        {"skip in an I picture",
         slice("01000 0 1 1 100 10 100 10 100 10 100 10 00 10 00 10 010 1 100 10 100 10 100 10 100 10 00 10 00 10"),
         "skipped MB in I-picture"},
        {"zero byte then data", slice("01000 0 1 1 100 10 100 10 100 10 100 10 00 10 00 10 0000 0000 0000 0000 1"),
         "slice mismatch"},
    };
    for (const auto& c : cases) {
        lumo::utils::ScopedLogCapture capture;
        Mpeg2VideoDecoder d;
        feed(d, cat({sequence_header(48, 16), picture_header(0, 1), c.slice, kEnd}));
        const std::string line = std::string("Video slice decode error (row=0 pict_type=1): invalid data: ") + c.error;
        EXPECT_TRUE(capture->contains(lumo::utils::LogLevel::Warn, "na_mpeg2_decoder::video::decoder", line))
            << c.what << "; lines: " << capture->lines().size();
    }
    // A slice ended by eight zero bits and fifteen more is fine.
    lumo::utils::ScopedLogCapture capture;
    Mpeg2VideoDecoder d;
    feed(d, cat({sequence_header(48, 16), picture_header(0, 1),
                 slice("01000 0 1 1 100 10 100 10 100 10 100 10 00 10 00 10 0000 0000 0000 0000 0000 000"), kEnd}));
    EXPECT_EQ(capture->count_containing("Video slice decode error"), 0u);
}

TEST(Mpeg2VideoDecoder, PredictedMacroblocksWithoutReferenceStayAsAllocated) {
    Mpeg2VideoDecoder d;
    // P picture first: one "MC, not coded" macroblock with a zero vector.
    BitWriter bw;
    bw.put(8, 5).put(0, 1).code("1").code("001").code("1").code("1");
    feed(d, cat({sequence_header(16, 16), picture_header(0, 2), unit(1, bw.bytes()), kEnd}));
    auto out = flush(d);
    ASSERT_EQ(out.value().size(), 1u);
    const auto& p = *out.value()[0];
    EXPECT_EQ(p.y[0], 0);
    EXPECT_EQ(p.u[0], 128);
    EXPECT_EQ(p.v[0], 128);
}

// In 4:2:2 a 4:2:0 pattern of 0 followed by nonzero chroma bits codes chroma blocks only.
TEST(Mpeg2VideoDecoder, ChromaOnlyPatternIn422) {
    BitWriter p_slice;  // "no MC, coded", pattern 0 + chroma bits 01: block 7 (lower Cr) has DC +1
    p_slice.put(8, 5).put(0, 1).code("1").code("01").code("0000 0000 1").code("01").code("1 0").code("10");
    lumo::utils::ScopedLogCapture capture;
    Mpeg2VideoDecoder d;
    auto shown = feed(d, cat({sequence_header(16, 16), sequence_extension(2, true, false), picture_header(0, 1),
                              picture_coding_extension("FFFF"), intra_slice(1, 1, 1, 4), picture_header(1, 2),
                              picture_coding_extension("11FF"), unit(1, p_slice.bytes())}));
    auto rest = flush(d);
    ASSERT_TRUE(rest.ok());
    shown.insert(shown.end(), rest.value().begin(), rest.value().end());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(capture->count_containing("Video slice decode error"), 0u);
    const MpegPicture& p = *shown[1];
    EXPECT_EQ(p.y[0], 128) << "predicted from the grey picture";
    EXPECT_EQ(p.v[0], 128) << "upper Cr block not coded";
    EXPECT_EQ(p.v[8 * p.v_stride], 131) << "lower Cr block: 128 + 24 / 8";
    EXPECT_EQ(p.u[8 * p.u_stride], 128);
}

// A crafted movie of 10 KB: a sequence of 4095 × 4095 and 600 pictures of one junk slice each. Pulled
// one at a time, its pictures never pile up, and the stream ends after a run of unreadable pictures.
TEST(Mpeg2VideoDecoder, JunkPicturesNeitherPileUpNorGoOnForEver) {
    const Bytes stream = junk_picture_stream();
    ASSERT_LE(stream.size(), 10240u);
    lumo::utils::ScopedLogCapture capture;
    auto pool = std::make_shared<PicturePool>();
    Mpeg2VideoDecoder d(pool);
    d.push(stream, std::nullopt);
    size_t shown = 0;
    std::string error;
    for (;;) {
        auto next = d.next();
        if (!next.ok()) {
            error = next.error().display();
            break;
        }
        if (!next.value()) break;
        ++shown;
    }
    EXPECT_EQ(error, "invalid data: 32 pictures in a row unreadable");
    EXPECT_LE(shown, kMaxUnreadablePictures);
    EXPECT_LE(pool->peak_alive(), 4u) << "the picture under construction, two references, one shown";
}

// A caller that keeps every picture meets the decoder's picture memory limit.
TEST(Mpeg2VideoDecoder, PicturesHeldPastTheLimitEndTheStream) {
    Mpeg2VideoDecoder d;
    d.push(sequence_header(16, 16), std::nullopt);
    std::vector<SharedPicture> held;
    std::string error;
    for (int i = 0; i < 20 && error.empty(); ++i) {
        d.push(cat({picture_header(0, 1), intra_slice(1, 1)}), i);
        for (;;) {
            auto next = d.next();
            if (!next.ok()) {
                error = next.error().display();
                break;
            }
            if (!next.value()) break;
            held.push_back(next.value());
        }
    }
    EXPECT_EQ(error, "unsupported: picture memory limit: 8 pictures held");
    EXPECT_LE(held.size(), kMaxPicturesAlive);
    EXPECT_LE(d.pool().alive(), kMaxPicturesAlive);
}

// Pictures go back to the decoder's pool once their last holder lets go and are decoded into again:
// samples that no macroblock wrote (a picture without slices, a predicted macroblock without a
// reference) must read as black, never as what the recycled picture held.
TEST(Mpeg2VideoDecoder, RecycledPicturesShowNoOldSamples) {
    Mpeg2VideoDecoder d;
    feed(d, sequence_header(32, 16));
    uint8_t warm_luma = 0;
    for (int i = 0; i < 6; ++i)
        for (const auto& p : feed(d, cat({picture_header(0, 1), intra_slice(1, 2)}))) warm_luma = p->y[0];
    ASSERT_TRUE(flush(d).ok());
    ASSERT_EQ(warm_luma, 128) << "the pictures that go back to the pool are grey";
    ASSERT_GT(d.pool().spare(), 0u);

    BitWriter p_slice;  // one "MC, not coded" macroblock with a zero vector, the other one missing
    p_slice.put(8, 5).put(0, 1).code("1").code("001").code("1").code("1");
    struct Case {
        const char* what;
        Bytes stream;
    };
    for (const Case& c : {Case{"I picture without slices", cat({picture_header(0, 1), kEnd})},
                          Case{"P picture without reference", cat({picture_header(0, 2), unit(1, p_slice.bytes()), kEnd})}}) {
        const size_t spare = d.pool().spare();
        std::vector<SharedPicture> shown = feed(d, c.stream);
        auto rest = flush(d);
        ASSERT_TRUE(rest.ok());
        shown.insert(shown.end(), rest.value().begin(), rest.value().end());
        ASSERT_EQ(shown.size(), 1u) << c.what;
        EXPECT_LT(d.pool().spare(), spare) << c.what << ": the picture came from the pool";
        const MpegPicture& p = *shown[0];
        EXPECT_EQ(std::count(p.y.begin(), p.y.end(), 0), static_cast<ptrdiff_t>(p.y.size())) << c.what;
        EXPECT_EQ(std::count(p.u.begin(), p.u.end(), 128), static_cast<ptrdiff_t>(p.u.size())) << c.what;
        EXPECT_EQ(std::count(p.v.begin(), p.v.end(), 128), static_cast<ptrdiff_t>(p.v.size())) << c.what;
    }
}

// New pictures are not cleared when allocated: every sample of a shown picture must have been written
// by a macroblock or filled as black, whatever the allocator left there. Each stream is decoded with
// fresh pictures pre-set to different values; the pictures shown must not differ.
TEST(Mpeg2VideoDecoder, FreshPicturesShowNoUnwrittenSamples) {
    BitWriter p_slice;  // one "MC, not coded" macroblock with a zero vector, the other one missing
    p_slice.put(8, 5).put(0, 1).code("1").code("001").code("1").code("1");
    const Bytes p_unit = unit(1, p_slice.bytes());
    // A second field's first macroblock predicted, not coded, from the first field of its frame.
    BitWriter from_first_field;
    from_first_field.put(8, 5).put(0, 1).code("1").code("001").code("01").code("0").code("1").code("1");
    const Bytes mpeg2 = cat({sequence_header(32, 32), sequence_extension(1, false, false)});
    const auto field = [](unsigned type, unsigned structure) {
        return cat({picture_header(0, type), picture_coding_extension("1111", structure, false)});
    };
    struct Case {
        const char* what;
        Bytes stream;
    };
    const Case cases[] = {
        {"I picture without slices", cat({sequence_header(32, 32), picture_header(0, 1), kEnd})},
        {"I picture missing a row and a macroblock", cat({sequence_header(32, 32), picture_header(0, 1), intra_slice(1, 1), kEnd})},
        {"P picture without reference", cat({sequence_header(32, 32), picture_header(0, 2), p_unit, kEnd})},
        {"P picture from a partial I picture",
         cat({sequence_header(32, 32), picture_header(0, 1), intra_slice(2, 2), picture_header(1, 2), p_unit, kEnd})},
        {"B picture without slices between references",
         cat({sequence_header(32, 32), picture_header(0, 1), intra_slice(1, 2), picture_header(2, 2), p_unit,
              picture_header(1, 3), kEnd})},
        {"lone top field, then a frame", cat({mpeg2, field(1, 1), intra_slice(1, 2), field(1, 3), kEnd})},
        {"bottom field after a top field, neither complete",
         cat({mpeg2, field(1, 1), intra_slice(1, 1), field(1, 2), intra_slice(2, 2), kEnd})},
        {"P field predicted from the unwritten part of the first field",
         cat({mpeg2, field(1, 1), intra_slice(1, 1, 2), field(2, 2), unit(1, from_first_field.bytes()), kEnd})},
        {"P field pair after an I frame",
         cat({mpeg2, field(1, 3), intra_slice(1, 2), field(2, 1), p_unit, field(2, 2), kEnd})},
    };
    // Every picture shown, its three planes one after the other.
    const auto decode_stream = [](const Bytes& stream, std::shared_ptr<PicturePool> pool) {
        Mpeg2VideoDecoder d(pool);
        Bytes planes;
        std::vector<SharedPicture> shown;
        if (auto r = decode(d, stream, std::nullopt); r.ok()) shown = r.value();
        if (auto r = flush(d); r.ok()) shown.insert(shown.end(), r.value().begin(), r.value().end());
        for (const auto& p : shown)
            for (const auto* plane : {&p->y, &p->u, &p->v}) planes.insert(planes.end(), plane->begin(), plane->end());
        return std::pair(planes, shown.size());
    };
    for (const auto& c : cases) {
        auto zero = std::make_shared<PicturePool>(uint8_t{0x00});
        const auto [expected, count] = decode_stream(c.stream, zero);
        EXPECT_GT(count, 0u) << c.what;
        EXPECT_GT(zero->made(), 0u) << c.what;
        for (uint8_t fill : {0xFF, 0x5A}) {
            const auto [planes, n] = decode_stream(c.stream, std::make_shared<PicturePool>(fill));
            EXPECT_EQ(n, count) << c.what;
            const auto diff = std::mismatch(planes.begin(), planes.end(), expected.begin(), expected.end());
            EXPECT_TRUE(diff.first == planes.end() && diff.second == expected.end())
                << c.what << ": byte " << (diff.first - planes.begin()) << " follows the fill " << int(fill);
        }
    }
}

// The pool keeps a bounded number of pictures, outlives its decoder while pictures are held, and
// frees pictures of another geometry when asked for a size.
TEST(PicturePool, BoundedAndKeyedBySize) {
    PicturePool pool;
    for (size_t i = 0; i < PicturePool::kMaxSpare + 3; ++i)
        pool.give_back(std::make_unique<MpegPicture>(MpegPicture::alloc(16, 16, 0)));
    EXPECT_EQ(pool.spare(), PicturePool::kMaxSpare);
    auto p = pool.take(16, 16, 0);
    ASSERT_TRUE(p);
    p->pts = 5;
    pool.give_back(std::move(p));
    auto again = pool.take(16, 16, 0);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->pts.has_value()) << "a recycled picture carries no old time";
    EXPECT_FALSE(pool.take(16, 16, 1)) << "no 4:2:2 picture waits";
    EXPECT_EQ(pool.spare(), 0u) << "the 4:2:0 pictures were freed";

    SharedPicture held;
    {
        Mpeg2VideoDecoder d;
        for (const auto& pic : feed(d, cat({sequence_header(16, 16), picture_header(0, 1), intra_slice(1, 1), kEnd})))
            held = pic;
        auto out = flush(d);
        ASSERT_TRUE(out.ok());
        if (!held && !out.value().empty()) held = out.value()[0];
    }
    ASSERT_TRUE(held) << "the decoder is gone";
    EXPECT_EQ(held->y[0], 128);
    held.reset();  // gives the picture back to the pool the picture keeps alive
}

#if defined(__SANITIZE_ADDRESS__)
// A picture waiting in its pool is poisoned: a view of its samples kept past its last holder is
// reported, and the picture taken again is whole.
TEST(PicturePool, WaitingPicturesArePoisoned) {
    PicturePool pool;
    auto p = pool.take_or_make(16, 16, 1);
    const uint8_t* first = p->y.data();
    const uint8_t* last = &p->v.back();
    pool.give_back(std::move(p));
    EXPECT_TRUE(__asan_address_is_poisoned(first));
    EXPECT_TRUE(__asan_address_is_poisoned(last));
    auto again = pool.take_or_make(16, 16, 1);
    ASSERT_EQ(again->y.data(), first);
    EXPECT_FALSE(__asan_address_is_poisoned(first));
    EXPECT_FALSE(__asan_address_is_poisoned(last));
    pool.give_back(std::move(again));  // the pool's end unpoisons it before it is freed
}
#endif

// A picture's three planes lie in its one buffer, apart, with the sizes of its chroma format.
TEST(MpegPicture, PlanesShareOneBuffer) {
    struct Case {
        uint8_t chroma;
        size_t chroma_size;
    };
    for (const Case c : {Case{0, 8 * 8}, Case{1, 8 * 16}, Case{2, 16 * 16}}) {
        const MpegPicture p = MpegPicture::alloc(16, 16, c.chroma);
        EXPECT_EQ(p.y.data(), p.memory.get());
        EXPECT_EQ(p.y.size(), 256u);
        EXPECT_EQ(p.u.data(), p.y.data() + p.y.size());
        EXPECT_EQ(p.v.data(), p.u.data() + p.u.size());
        EXPECT_EQ(p.u.size(), c.chroma_size);
        EXPECT_EQ(p.v.size(), c.chroma_size);
        EXPECT_EQ(std::count(p.y.begin(), p.y.end(), 0), 256);
        EXPECT_EQ(std::count(p.u.begin(), p.v.end(), 128), static_cast<ptrdiff_t>(2 * c.chroma_size));
    }
}

// A damaged stream whose size changes at every picture: pictures of the old size are freed, not kept,
// so the pictures alive stay few however long the stream runs.
TEST(Mpeg2VideoDecoder, SizeChangingAtEveryPictureKeepsMemoryBounded) {
    const std::pair<unsigned, unsigned> sizes[] = {{16, 16}, {32, 16}, {16, 32}, {48, 48}, {32, 32}};
    auto pool = std::make_shared<PicturePool>();
    Mpeg2VideoDecoder d(pool);
    size_t shown = 0;
    for (size_t i = 0; i < 60; ++i) {
        const auto [w, h] = sizes[i % std::size(sizes)];
        shown += feed(d, cat({sequence_header(w, h), picture_header(0, 1), intra_slice(1, 1)})).size();
        ASSERT_LE(pool->spare(), PicturePool::kMaxSpare);
    }
    auto rest = flush(d);
    ASSERT_TRUE(rest.ok());
    shown += rest.value().size();
    EXPECT_EQ(shown, 60u) << "every picture is shown once";
    EXPECT_EQ(pool->made(), 60u) << "no picture of another size is decoded into";
    EXPECT_LE(pool->peak_alive(), 4u) << "the picture under construction, two references, one shown";
}

// The pool, and the picture memory waiting in it, lives as long as its decoder and the last picture
// the decoder handed out: a movie's pictures leave nothing behind once the movie is gone.
TEST(Mpeg2VideoDecoder, PictureMemoryGoesWithTheDecoderAndItsPictures) {
    std::weak_ptr<const PicturePool> watched;
    SharedPicture kept;
    {
        auto pool = std::make_shared<PicturePool>();
        watched = pool;
        Mpeg2VideoDecoder d(std::move(pool));
        for (int i = 0; i < 4; ++i) {
            for (auto& p : feed(d, cat({sequence_header(32, 16), picture_header(0, 1), intra_slice(1, 2)}))) kept = p;
        }
        ASSERT_TRUE(flush(d).ok());
        ASSERT_GT(d.pool().spare(), 0u) << "pictures wait in the pool";
    }
    ASSERT_TRUE(kept);
    EXPECT_FALSE(watched.expired()) << "a picture still held keeps its pool";
    kept.reset();
    EXPECT_TRUE(watched.expired());
}

TEST(Mpeg2VideoDecoder, ReferencesOfAnotherSizeAreShownThenDropped) {
    Mpeg2VideoDecoder d;
    std::vector<SharedPicture> shown;
    for (auto& p : feed(d, cat({sequence_header(16, 16), picture_header(0, 1), intra_slice(1, 1)}), 1)) shown.push_back(p);
    for (auto& p : feed(d, cat({sequence_header(32, 16), picture_header(0, 2), kEnd}), 2)) shown.push_back(p);
    ASSERT_EQ(shown.size(), 1u) << "the held 16×16 picture is shown when the size changes";
    EXPECT_EQ(shown[0]->width, 16u);
    auto out = flush(d);
    ASSERT_EQ(out.value().size(), 1u);
    EXPECT_EQ(out.value()[0]->width, 32u);
}

}  // namespace
