// B pictures after a P picture with intensity compensation: the P picture's LUMSCALE and LUMSHIFT
// remap the forward reference of the B pictures that follow it (the anchor the P picture itself
// predicted from), never the backward one, and no longer once a later anchor comes without them. A
// small WMV3 Main stream written bit by bit, decoded through the front end, against the samples
// worked out here from the reference pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "na_wmv_player/vc1_decoder.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::MsbBits;

namespace {

constexpr uint32_t kWidth = 48, kHeight = 32, kMbWidth = 3, kMbCount = 6;

void put_code(MsbBits& w, const Code& c) { w.put(c.code, c.length); }

// STRUCT_C: Main profile, no loop filter, no overlap smoothing, no range reduction, one B picture at
// most, explicit uniform quantiser (PQUANT = PQINDEX), RES_FASTTX and RES_RTM_FLAG set.
std::vector<uint8_t> main_struct_c() {
    MsbBits w;
    w.put("0100 111 00000 0 0 0 1 0 0 00 0 0 0 0 0 001 11 0 1");
    return w.bytes;
}

// An I picture (PQUANT 9) of DC-only blocks with differentials that vary from block to block, so the
// picture has many levels.
std::vector<uint8_t> i_picture() {
    MsbBits w;
    w.put("00 01 0000000 01001 0 0 0");  // FRMCNT, PTYPE I, BF, PQINDEX, TRANSACFRM, TRANSACFRM2, DCTAB
    for (uint32_t m = 0; m < kMbCount; ++m) {
        put_code(w, kCbpcyI[0]);
        w.put(0, 1);  // ACPRED
        for (uint32_t n = 0; n < 6; ++n) {
            const uint32_t symbol = n < 4 ? (m * 5 + n * 3) % 9 : (m + n) % 4;
            put_code(w, kDc[n < 4 ? 0 : 1][symbol]);
            if (symbol != 0) w.put((m + n) & 1, 1);
        }
    }
    return w.bytes;
}

// A P picture (PQUANT 9, 1MV) with its SKIPMB plane coded raw: every macroblock skipped, except the
// last, which moves 16 rows up (MVDATA index 30: no x bits, y group 5 with value 67 = -64 quarter
// samples) and codes no residual. With intensity compensation MVMODE is 0001 and MVMODE2 1MV.
std::vector<uint8_t> p_picture(std::optional<std::pair<uint8_t, uint8_t>> intensity) {
    MsbBits w;
    w.put("00 1 01001");
    if (intensity)
        w.put("0001 1").put(intensity->first, 6).put(intensity->second, 6);
    else
        w.put("1");
    w.put("0 0000 00 00 0 0");  // SKIPMB raw, MVTAB, CBPTAB, TRANSACFRM, DCTAB
    for (uint32_t m = 0; m + 1 < kMbCount; ++m) w.put("1");
    w.put("0");
    put_code(w, kMvData[0][29]);
    w.put(67, 8);
    return w.bytes;
}

enum class Kind { Forward, Backward, Interpolated, Direct };

// A B picture (BFRACTION 1/2, PQUANT 9, 1MV) with DIRECTMB and SKIPMB coded raw: every macroblock
// skipped, of the given kinds (BMVTYPE 0 backward, 10 forward, 11 interpolated at BFRACTION 1/2).
std::vector<uint8_t> b_picture(const std::array<Kind, kMbCount>& kinds) {
    MsbBits w;
    w.put("00 00 000 01001 1 0 0000 0 0000 00 00 0 0");
    for (Kind k : kinds) {
        switch (k) {
        case Kind::Direct: w.put("1 1"); break;
        case Kind::Backward: w.put("0 1 0"); break;
        case Kind::Forward: w.put("0 1 10"); break;
        case Kind::Interpolated: w.put("0 1 11"); break;
        }
    }
    return w.bytes;
}

uint8_t clamp_u8(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// The remapping of a reference sample as the picture layer defines intensity compensation.
YuvFrame compensated(const YuvFrame& f, int lumscale, int lumshift) {
    YuvFrame out = f;
    const int shift = lumshift < 32 ? lumshift : lumshift - 64;
    for (uint8_t& y : out.y)
        y = lumscale ? clamp_u8((y * (lumscale + 32) + 64 * shift + 32) >> 6)
                     : clamp_u8(255 - y - 2 * lumshift + (lumshift >= 32 ? 128 : 0));
    for (auto* plane : {&out.u, &out.v})
        for (uint8_t& c : *plane) c = clamp_u8(((c - 128) * (lumscale ? lumscale + 32 : -64) + 8224) >> 6);
    return out;
}

// The P picture: its reference everywhere, the last macroblock taken from 16 rows (8 chroma rows) up.
YuvFrame moved_last_mb(const YuvFrame& ref) {
    YuvFrame out = ref;
    for (uint32_t y = 16; y < 32; ++y)
        for (uint32_t x = 32; x < 48; ++x) out.y[y * kWidth + x] = ref.y[(y - 16) * kWidth + x];
    for (auto [dst, src] : {std::pair{&out.u, &ref.u}, std::pair{&out.v, &ref.v}})
        for (uint32_t y = 8; y < 16; ++y)
            for (uint32_t x = 16; x < 24; ++x) (*dst)[y * (kWidth / 2) + x] = (*src)[(y - 8) * (kWidth / 2) + x];
    return out;
}

// A B picture of skipped macroblocks with zero vectors: per macroblock the forward picture, the
// backward one, or their rounded mean.
YuvFrame b_expected(const YuvFrame& forward, const YuvFrame& backward, const std::array<Kind, kMbCount>& kinds) {
    YuvFrame out = forward;
    auto fill = [&](std::vector<uint8_t>& o, const std::vector<uint8_t>& f, const std::vector<uint8_t>& b,
                    uint32_t stride, uint32_t n) {
        for (uint32_t m = 0; m < kMbCount; ++m)
            for (uint32_t y = 0; y < n; ++y)
                for (uint32_t x = 0; x < n; ++x) {
                    const size_t i = (m / kMbWidth * n + y) * stride + m % kMbWidth * n + x;
                    const Kind k = kinds[m];
                    o[i] = k == Kind::Forward ? f[i] : k == Kind::Backward ? b[i] : uint8_t((f[i] + b[i] + 1) >> 1);
                }
    };
    fill(out.y, forward.y, backward.y, kWidth, 16);
    fill(out.u, forward.u, backward.u, kWidth / 2, 8);
    fill(out.v, forward.v, backward.v, kWidth / 2, 8);
    return out;
}

size_t levels(const std::vector<uint8_t>& plane) {
    std::vector<uint8_t> s = plane;
    std::sort(s.begin(), s.end());
    return static_cast<size_t>(std::unique(s.begin(), s.end()) - s.begin());
}

}  // namespace

TEST(Vc1IntensityCompensation, BPicturesRemapTheirForwardReferenceOnly) {
    const struct {
        uint8_t lumscale, lumshift;
    } cases[] = {{40, 10}, {20, 60}, {0, 5}, {63, 31}};
    const std::array<Kind, kMbCount> first = {Kind::Forward,  Kind::Backward, Kind::Interpolated,
                                              Kind::Direct,   Kind::Backward, Kind::Forward};
    const std::array<Kind, kMbCount> second = {Kind::Backward, Kind::Forward,      Kind::Direct,
                                               Kind::Interpolated, Kind::Forward, Kind::Interpolated};
    for (const auto& c : cases) {
        SCOPED_TRACE("LUMSCALE " + std::to_string(c.lumscale) + " LUMSHIFT " + std::to_string(c.lumshift));
        auto dec = Wmv3Decoder::open(kWidth, kHeight, main_struct_c());
        ASSERT_TRUE(dec.ok()) << dec.error().to_string();
        ASSERT_EQ(dec.value().sequence().max_b_frames, 1);
        uint32_t time = 0;
        auto decode = [&](const std::vector<uint8_t>& data, PictureType type) -> YuvFrame {
            auto f = dec.value().decode_frame(data, type == PictureType::I, time += 40);
            EXPECT_TRUE(f.ok()) << picture_type_name(type) << ": " << f.error().to_string();
            EXPECT_EQ(dec.value().last_picture_type(), type);
            return f.ok() && f.value() ? *f.value() : YuvFrame{};
        };
        const YuvFrame i = decode(i_picture(), PictureType::I);
        ASSERT_EQ(i.y.size(), kWidth * kHeight);
        ASSERT_GE(levels(i.y), 6u) << "the I picture should have many levels";

        // The P picture predicts from the remapped I picture; the stored anchors stay as decoded.
        const YuvFrame remapped = compensated(i, c.lumscale, c.lumshift);
        ASSERT_NE(remapped.y, i.y);
        const YuvFrame p = decode(p_picture(std::pair{c.lumscale, c.lumshift}), PictureType::P);
        EXPECT_EQ(p.y, moved_last_mb(remapped).y);
        EXPECT_EQ(p.u, moved_last_mb(remapped).u);
        EXPECT_EQ(p.v, moved_last_mb(remapped).v);
        ASSERT_NE(p.y, remapped.y) << "the P picture should differ from its remapped reference";

        // Both B pictures between the I and the P picture: forward from the remapped I picture,
        // backward from the P picture as decoded.
        for (const auto& kinds : {first, second}) {
            const YuvFrame b = decode(b_picture(kinds), PictureType::B);
            const YuvFrame expected = b_expected(remapped, p, kinds);
            EXPECT_EQ(b.y, expected.y);
            EXPECT_EQ(b.u, expected.u);
            EXPECT_EQ(b.v, expected.v);
        }

        // A P picture without intensity compensation (its moved macroblock copies the one above,
        // which is unchanged, so it equals the old anchor): the next B picture predicts from both
        // anchors as they are, nothing remapped any more.
        const YuvFrame q = decode(p_picture(std::nullopt), PictureType::P);
        EXPECT_EQ(q.y, p.y);
        const YuvFrame b = decode(b_picture(first), PictureType::B);
        const YuvFrame expected = b_expected(p, q, first);
        EXPECT_EQ(b.y, expected.y);
        EXPECT_EQ(b.u, expected.u);
        EXPECT_EQ(b.v, expected.v);
    }
}
