/*
 * Checks the way from outlines to 8-bit coverage from the bottom up. Hand-made edges go straight
 * into CoverageAccumulator, then raw bytes are turned into faces, and finally rasterize_glyph is
 * compared with values worked out again from the same face's outline, unit metrics and advance.
 * Tests that need an installed font skip themselves when it is absent, so a passing run on a bare
 * machine covers much less. Metrics are tested separately from pixels, because rasterize_glyph can
 * measure a glyph without drawing it.
 */
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"

#include "tests/support/font_files.h"
#include "tests/support/golden_image.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <algorithm>
#include <atomic>
#include <thread>

namespace lumo::subsystem::resources::text_manager {
namespace {

using testing::read_file_bytes;
using testing::system_test_font;

// Comes back empty in two cases: the font is not found, or its bytes do not load as a face.
std::optional<FaceHandle> system_face(std::string_view name) {
    auto path = system_test_font(name);
    if (!path) return std::nullopt;
    return load_font_from_vec(read_file_bytes(*path));
}

// Use it directly in a test body, since GTEST_SKIP returns from the enclosing function. It expands
// to several statements and declares two names, so it cannot be the body of an unbraced if. The
// face is a reference into the optional, which lives until the end of the same scope.
#define REQUIRE_FACE(var, name)                                              \
    auto var##_opt = system_face(name);                                      \
    if (!var##_opt) GTEST_SKIP() << name << " is not installed";             \
    const FaceHandle& var = *var##_opt

// The modulo joins the last point back to the first, so four points give four edges and a closed
// contour. With an open one the signed contributions along a row would not balance. An empty list
// draws nothing.
void draw_polygon(CoverageAccumulator& acc, std::vector<OutlinePoint> pts) {
    for (size_t i = 0; i < pts.size(); ++i) acc.line(pts[i], pts[(i + 1) % pts.size()]);
}

// ---- the accumulation rasteriser

TEST(CoverageAccumulator, SquaresCoverWholeAndSplitPixelsByArea) {
    struct Case {
        const char* what;
        uint32_t w, h;
        std::vector<OutlinePoint> polygon;
        std::vector<uint8_t> expected;
    };
    // Expected bytes run row by row, w to a row. The first two cases differ only in winding and
    // must give the same bytes, so the sign of the accumulated area may not show. In the
    // half-pixel case a corner covers 0.5 × 0.5 = 0.25, and 0.25 × 255 = 63.75 truncates to 63.
    const std::vector<Case> cases = {
        {"pixel-aligned square, clockwise", 4, 4, {{1, 1}, {3, 1}, {3, 3}, {1, 3}},
         {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0}},
        {"the same square, counter-clockwise", 4, 4, {{1, 1}, {1, 3}, {3, 3}, {3, 1}},
         {0, 0, 0, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 0, 0, 0}},
        // Corners a quarter, edges a half (0.5 × 255 = 127.5 truncates to 127).
        {"square off by half a pixel", 3, 3, {{0.5f, 0.5f}, {2.5f, 0.5f}, {2.5f, 2.5f}, {0.5f, 2.5f}},
         {63, 127, 63, 127, 255, 127, 63, 127, 63}},
        // A right triangle over one pixel: half of it.
        {"triangle", 1, 1, {{0, 0}, {1, 1}, {0, 1}}, {127}},
        {"whole buffer", 2, 1, {{0, 0}, {2, 0}, {2, 1}, {0, 1}}, {255, 255}},
    };
    for (const Case& c : cases) {
        CoverageAccumulator acc(c.w, c.h);
        draw_polygon(acc, c.polygon);
        EXPECT_EQ(acc.coverage(), c.expected) << c.what;
    }
}

TEST(CoverageAccumulator, OverlappingContoursSaturateAndOppositeOnesCancel) {
    CoverageAccumulator same(2, 1);
    draw_polygon(same, {{0, 0}, {2, 0}, {2, 1}, {0, 1}});
    // The second copy raises the sum to 2 in both pixels. It has to be clamped before the
    // conversion to a byte: 2 × 255 = 510 would wrap round to 254.
    draw_polygon(same, {{0, 0}, {2, 0}, {2, 1}, {0, 1}});
    EXPECT_EQ(same.coverage(), (std::vector<uint8_t>{255, 255}));

    CoverageAccumulator hole(3, 1);
    draw_polygon(hole, {{0, 0}, {3, 0}, {3, 1}, {0, 1}});
    draw_polygon(hole, {{1, 0}, {1, 1}, {2, 1}, {2, 0}});  // the other way round: a hole
    EXPECT_EQ(hole.coverage(), (std::vector<uint8_t>{255, 0, 255}));
}

TEST(CoverageAccumulator, CurvesFillTheirAreaAndPartsOutsideAreDropped) {
    // A circle of radius 8 at (10, 10) from four cubic quarter arcs, then from eight quadratic ones.
    const float r = 8, cx = 10, cy = 10, k = 0.5523f * r;
    CoverageAccumulator cubic(20, 20);
    // The handles are 0.5523 × 8 ≈ 4.42 long, the usual cubic approximation of a quarter circle.
    // Each arc starts where the one before it ended, so the four together close the contour.
    cubic.cubic({cx + r, cy}, {cx + r, cy + k}, {cx + k, cy + r}, {cx, cy + r});
    cubic.cubic({cx, cy + r}, {cx - k, cy + r}, {cx - r, cy + k}, {cx - r, cy});
    cubic.cubic({cx - r, cy}, {cx - r, cy - k}, {cx - k, cy - r}, {cx, cy - r});
    cubic.cubic({cx, cy - r}, {cx + k, cy - r}, {cx + r, cy - k}, {cx + r, cy});
    CoverageAccumulator quad(20, 20);
    for (int i = 0; i < 8; ++i) {
        const double a0 = i * std::numbers::pi / 4, a1 = (i + 1) * std::numbers::pi / 4, am = (a0 + a1) / 2;
        // The control point of a quadratic arc lies where the tangents at its ends meet. For a 45°
        // arc that is r / cos(22.5°) ≈ 8.66 from the centre, on the bisecting angle am.
        const double rc = r / std::cos(std::numbers::pi / 8);
        quad.quad({cx + r * float(std::cos(a0)), cy + r * float(std::sin(a0))},
                  {cx + float(rc * std::cos(am)), cy + float(rc * std::sin(am))},
                  {cx + r * float(std::cos(a1)), cy + r * float(std::sin(a1))});
    }
    const double area = std::numbers::pi * r * r;
    for (const auto* acc : {&cubic, &quad}) {
        auto cov = acc->coverage();
        // Dividing by 255 turns the byte sum into an area in pixels. The circle has about 201 of
        // them, so the 2% tolerance allows roughly 4.
        const double sum = std::accumulate(cov.begin(), cov.end(), 0.0) / 255.0;
        // Flattening into chords loses a little area; float sums along a row may end a hair below 1.
        EXPECT_NEAR(sum, area, area * 0.02);
        EXPECT_GE(cov[10 * 20 + 10], 254);
        EXPECT_EQ(cov[0], 0);
    }

    // A shape reaching past every edge draws only what lies inside and never writes outside.
    CoverageAccumulator clipped(4, 4);
    draw_polygon(clipped, {{-3, -3}, {7, -3}, {7, 7}, {-3, 7}});
    // Huge and NaN coordinates have no meaningful coverage to compare, so only the buffer size is
    // checked. What matters is that the calls return and leave the buffer at 4 × 4 = 16 bytes.
    draw_polygon(clipped, {{-1e30f, 2}, {1e30f, 2}, {0, std::nanf("")}});
    EXPECT_EQ(clipped.coverage().size(), 16u);
}

// ---- faces

TEST(LoadFont, DataThatIsNoFontGivesNothing) {
    EXPECT_FALSE(load_font_from_vec({}).has_value());
    EXPECT_FALSE(load_font_from_vec(std::vector<uint8_t>(64, 0)).has_value());
    // Begins like a font collection but ends after 12 bytes, so there is no face data behind the
    // header to read.
    static const uint8_t kTtcf[] = {'t', 't', 'c', 'f', 0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(load_font(kTtcf).has_value());
}

TEST(LoadFont, CollectionUsesTheFirstOfItsFirstEightFacesThatParses) {
    auto path = system_test_font("Konatu.ttf");
    if (!path) GTEST_SKIP() << "Konatu.ttf is not installed";
    const auto tables = testing::sfnt_tables(read_file_bytes(*path));
    ASSERT_FALSE(tables.empty());

    // The two empty table lists stand at positions 0 and 1 and cannot be parsed. The reported
    // index must therefore be 2, the position in the collection, and not a count of the faces that
    // worked.
    auto third = load_font_from_vec(testing::sfnt_collection({{}, {}, tables}));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(face_index(*third), 2u);
    EXPECT_TRUE(covers(*third, U'あ'));

    // Eight empty faces take positions 0 to 7, which puts the usable one at 8. That is one past
    // the last position tried, so loading fails although a good face is present.
    std::vector<std::vector<testing::SfntTable>> nine(8);
    nine.push_back(tables);
    EXPECT_FALSE(load_font_from_vec(testing::sfnt_collection(nine)).has_value());

    // The same tables as a plain font parse as face 0.
    auto plain = load_font_from_vec(testing::sfnt_font(tables));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(face_index(*plain), 0u);
}

TEST(LoadFont, SystemCollectionLoadsItsFirstFace) {
    REQUIRE_FACE(noto, "NotoSansCJK-Regular.ttc");
    EXPECT_EQ(face_index(noto), 0u);
    EXPECT_TRUE(covers(noto, U'漢'));
    // U+10FFFD is a private-use code point, which an ordinary text font leaves unmapped.
    EXPECT_FALSE(covers(noto, char32_t{0x10FFFD}));
    // CFF outlines come out with cubic curves.
    auto outline = glyph_outline(noto, glyph_index(noto, U'S'));
    ASSERT_TRUE(outline.has_value());
    EXPECT_TRUE(std::any_of(outline->curves.begin(), outline->curves.end(),
                            [](const OutlineCurve& c) { return c.kind == OutlineCurve::Kind::Cubic; }));
}

// ---- rasterising

TEST(RasterizeGlyph, MetricsFollowTheAscentToDescentScale) {
    REQUIRE_FACE(face, "Konatu.ttf");
    const FaceUnitMetrics m = face_metrics(face);
    ASSERT_GT(m.ascent - m.descent, 0);
    const float size = 28;
    // The size spans ascent to descent, not the em. With an ascent of 800 and a descent of -200,
    // for example, size 28 gives 28 / 1000 = 0.028 pixels per font unit.
    const double s = size / double(m.ascent - m.descent);
    const uint32_t gid = glyph_index(face, U'A');
    // Index 0 is the missing-glyph slot in OpenType fonts. Without this check the rest could pass
    // on the placeholder instead of the letter.
    ASSERT_NE(gid, 0u);
    auto outline = glyph_outline(face, gid);
    ASSERT_TRUE(outline.has_value());

    GlyphRaster g = rasterize_glyph(face, U'A', true, size);
    EXPECT_NEAR(g.advance_width, glyph_advance(face, gid) * s, 1e-3);
    // Floor and ceil can turn a tiny rounding difference into a whole pixel, so the precision of
    // these products matters. Doing them in double could shift an expected edge by one.
    EXPECT_EQ(g.xmin, int32_t(std::floor(float(outline->x_min) * float(s))));
    EXPECT_EQ(g.width, uint64_t(std::ceil(float(outline->x_max) * float(s)) - g.xmin));
    // Outline y grows upwards and raster rows grow downwards, so the top comes from the negated
    // y_max. If the scaled outline runs from -0.2 to 20.3, top is -21 and bottom is 1, which gives
    // height 22 and ymin -1.
    const int32_t top = int32_t(std::floor(-float(outline->y_max) * float(s)));
    const int32_t bottom = int32_t(std::ceil(-float(outline->y_min) * float(s)));
    EXPECT_EQ(g.height, uint64_t(bottom - top));
    EXPECT_EQ(g.ymin, -bottom);
    EXPECT_EQ(g.coverage.size(), g.width * g.height);
}

TEST(RasterizeGlyph, MeasuringGivesTheSameMetricsAsDrawing) {
    REQUIRE_FACE(konatu, "Konatu.ttf");
    auto noto_opt = system_face("NotoSansCJK-Regular.ttc");
    std::vector<const FaceHandle*> faces = {&konatu};
    // The second face joins only if it is installed; the test still runs on the first one alone.
    if (noto_opt) faces.push_back(&*noto_opt);
    for (const FaceHandle* face : faces) {
        for (char32_t cp : {U'A', U'g', U'漢', U'。', U' ', U'ー'}) {
            for (float size : {9.5f, 16.0f, 28.0f, 64.0f}) {
                GlyphRaster measured = rasterize_glyph(*face, cp, false, size);
                GlyphRaster drawn = rasterize_glyph(*face, cp, true, size);
                EXPECT_TRUE(measured.coverage.empty());
                EXPECT_EQ(measured.width, drawn.width);
                EXPECT_EQ(measured.height, drawn.height);
                EXPECT_EQ(measured.xmin, drawn.xmin);
                EXPECT_EQ(measured.ymin, drawn.ymin);
                // Compared exactly, float or not: text laid out from measured glyphs must land
                // where the drawn ones go.
                EXPECT_EQ(measured.advance_width, drawn.advance_width);
                EXPECT_EQ(drawn.coverage.size(), drawn.width * drawn.height);
            }
        }
    }
}

TEST(RasterizeGlyph, GlyphWithoutOutlineHasOnlyItsAdvance) {
    REQUIRE_FACE(face, "Konatu.ttf");
    GlyphRaster space = rasterize_glyph(face, U' ', true, 20);
    EXPECT_EQ(space.width, 0u);
    EXPECT_EQ(space.height, 0u);
    EXPECT_EQ(space.xmin, 0);
    EXPECT_EQ(space.ymin, 0);
    // A space has no box, yet it must still move the pen.
    EXPECT_GT(space.advance_width, 0);
    EXPECT_TRUE(space.coverage.empty());
}

TEST(RasterizeGlyph, CoverageMatchesTheOutlineArea) {
    REQUIRE_FACE(face, "Konatu.ttf");
    for (char32_t cp : {U'O', U'漢', U'あ'}) {
        const float size = 48;
        GlyphRaster g = rasterize_glyph(face, cp, true, size);
        ASSERT_FALSE(g.coverage.empty());
        // The outline's area by the shoelace rule over finely flattened curves.
        auto outline = glyph_outline(face, glyph_index(face, cp));
        ASSERT_TRUE(outline.has_value());
        const FaceUnitMetrics m = face_metrics(face);
        const double s = size / double(m.ascent - m.descent);
        double area = 0;
        // Each edge adds a signed area in font units. Inner contours run the opposite way and
        // subtract, so the total is the inked area. Overlapping contours would count twice here
        // but saturate when drawn, so keep that in mind when adding characters.
        auto edge = [&](OutlinePoint a, OutlinePoint b) { area += (double(a.x) * b.y - double(b.x) * a.y) / 2; };
        for (const OutlineCurve& c : outline->curves) {
            OutlinePoint prev = c.p0;
            for (int i = 1; i <= 64; ++i) {
                const double t = i / 64.0, u = 1 - t;
                OutlinePoint p;
                if (c.kind == OutlineCurve::Kind::Line) p = {float(u * c.p0.x + t * c.p1.x), float(u * c.p0.y + t * c.p1.y)};
                else if (c.kind == OutlineCurve::Kind::Quad)
                    p = {float(u * u * c.p0.x + 2 * u * t * c.c0.x + t * t * c.p1.x),
                         float(u * u * c.p0.y + 2 * u * t * c.c0.y + t * t * c.p1.y)};
                else
                    p = {float(u * u * u * c.p0.x + 3 * u * u * t * c.c0.x + 3 * u * t * t * c.c1.x + t * t * t * c.p1.x),
                         float(u * u * u * c.p0.y + 3 * u * u * t * c.c0.y + 3 * u * t * t * c.c1.y + t * t * t * c.p1.y)};
                edge(prev, p);
                prev = p;
            }
        }
        // Area scales with the square of the length scale. The absolute value drops the sign,
        // which depends only on the direction of the contours.
        const double expected = std::fabs(area) * s * s;
        const double drawn = std::accumulate(g.coverage.begin(), g.coverage.end(), 0.0) / 255.0;
        EXPECT_NEAR(drawn, expected, expected * 0.03) << "U+" << std::hex << uint32_t(cp);
    }
}

// A line of glyphs placed on a baseline by their metrics, coverage as grey: the picture shows the
// orientation, placement and anti-aliasing of every glyph at once.
TEST(RasterizeGlyph, LineOfGlyphsMatchesItsGoldenPicture) {
    REQUIRE_FACE(face, "Konatu.ttf");
    const float size = 28;
    const int32_t width = 160, height = 40, baseline = 30;
    testing::RgbaPicture pic{width, height, std::vector<uint8_t>(size_t{width} * height * 4, 0)};
    // Sets every alpha byte to opaque; the colour bytes stay black.
    for (size_t i = 3; i < pic.rgba.size(); i += 4) pic.rgba[i] = 255;
    float pen = 2;
    for (char32_t cp : std::u32string_view(U"あ漢Lg7.")) {
        GlyphRaster g = rasterize_glyph(face, cp, true, size);
        // The pen keeps its fraction and is floored only for placing, so rounding errors do not
        // add up along the line.
        const int32_t left = int32_t(std::floor(pen)) + g.xmin;
        // ymin is the height of the box's lower edge above the baseline. A glyph with ymin -1 and
        // height 22 starts at row 30 - 21 = 9 and ends one row below the baseline.
        const int32_t top = baseline - (g.ymin + int32_t(g.height));
        for (uint64_t y = 0; y < g.height; ++y) {
            for (uint64_t x = 0; x < g.width; ++x) {
                const int64_t px = left + int64_t(x), py = top + int64_t(y);
                if (px < 0 || py < 0 || px >= width || py >= height) continue;
                const uint8_t c = g.coverage[y * g.width + x];
                uint8_t* out = &pic.rgba[(size_t(py) * width + size_t(px)) * 4];
                // Neighbouring glyph boxes may overlap. Taking the maximum keeps an empty pixel of
                // a later glyph from erasing ink already drawn.
                out[0] = out[1] = out[2] = std::max(out[0], c);
            }
        }
        pen += g.advance_width;
    }
    EXPECT_TRUE(testing::matches_golden("glyph_line_konatu_28", pic, 1));
}

TEST(RasterizeGlyph, UnusableSizesGiveEmptyRastersAndHugeOnesAreOnlyMeasured) {
    REQUIRE_FACE(face, "Konatu.ttf");
    for (float size : {0.0f, -5.0f, std::nanf(""), INFINITY}) {
        GlyphRaster g = rasterize_glyph(face, U'A', true, size);
        EXPECT_EQ(g, GlyphRaster{}) << size;
    }
    // Drawing is requested, but a side above kMaxGlyphRasterSide yields metrics only. At this size
    // the bitmap could need on the order of 10^12 bytes.
    GlyphRaster huge = rasterize_glyph(face, U'漢', true, 1.0e6f);
    EXPECT_GT(huge.width, kMaxGlyphRasterSide);
    EXPECT_TRUE(huge.coverage.empty());
    EXPECT_EQ(rasterize_glyph(FaceHandle{}, U'A', true, 16), GlyphRaster{});
}

TEST(RasterizeGlyph, EmSizedFaceScalesByUnitsPerEm) {
    REQUIRE_FACE(face, "Konatu.ttf");
    const FaceUnitMetrics m = face_metrics(face);
    ASSERT_TRUE(m.units_per_em.has_value());
    // The flag belongs to the handle, so setting it on a copy leaves the original scaling by
    // ascent to descent.
    FaceHandle em = face;
    em.em_sized = true;
    const float size = 20;
    // Converts an em size into the equal ascent-to-descent size. With 1000 units per em, an ascent
    // of 900 and a descent of -300, size 20 becomes 20 × 1200 / 1000 = 24.
    const float px = float(size * double(m.ascent - m.descent) / *m.units_per_em);
    EXPECT_EQ(rasterize_glyph(em, U'漢', true, size), rasterize_glyph(face, U'漢', true, px));
}

TEST(RasterizeGlyph, RepeatedCallsGiveEqualResultsFromSeveralThreads) {
    REQUIRE_FACE(face, "Konatu.ttf");
    const GlyphRaster first = rasterize_glyph(face, U'語', true, 28);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        // Everything else is captured by reference.
        threads.emplace_back([&, t] {
            // Each comparison is followed by a request for another character and size, alternating
            // between drawing and measuring, so that state kept between calls would be disturbed
            // and show up as a mismatch.
            for (int i = 0; i < 50; ++i) {
                if (!(rasterize_glyph(face, U'語', true, 28) == first)) ++mismatches;
                (void)rasterize_glyph(face, char32_t(U'一' + i), i % 2 == 0, 20.0f + float(t));
            }
        });
    }
    // The joins must come before the counter is read and before face and first, which the threads
    // refer to, leave scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
