/*
 * Runs emit_prim_content against a sink that only records, so the quads, texture requests and HUD
 * tiles can be checked without a GPU. The fixture owns the graph, colour and snow tables and hooks
 * them into one scene. A test edits those tables in place, describes a prim, calls draw or
 * draw_as, and reads the sink it gets back. The elements are changed after the scene was set up,
 * so the scene has to see the fixture's own storage, and the tables must not be resized. The final
 * test calls snow_depth_alpha directly.
 */
#include "engine/rendering/prim_content.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace lumo::rendering {
namespace {

using subsystem::resources::ColorManager;
using subsystem::resources::GraphBuff;
using subsystem::resources::Image;
using subsystem::resources::PrimManager;
using subsystem::resources::PrimType;
using subsystem::resources::motion_manager::SnowSystem;

struct Quad {
    utils::Mat4 m;
    std::array<float, 4> color;
    QuadKind kind;
    uint16_t graph;
    uint8_t blend;
    float w, h, u0, v0, u1, v1;

    // Canvas position of local point (x, y).
    std::array<float, 2> at(float x, float y) const {
        // Takes x and y without dividing by w, which is enough for affine matrices. The quad's far
        // corner is at(w, h), since local points are in the quad's own units and not in 0 to 1.
        utils::Vec4 p = utils::mat4_mul_vec4(m, {x, y, 0, 1});
        return {p[0], p[1]};
    }
};

// Records what the content code asks for; every graph with pixels has a "texture".
class FakeSink : public ContentSink {
public:
    bool texture_for_graph(uint16_t g, const GraphBuff& graph) override {
        asked.push_back(g);
        return graph.image.has_value();
    }
    std::pair<uint32_t, uint32_t> graph_size(uint16_t, const GraphBuff& graph) const override {
        // The size comes from the image and not from the graph's own width and height fields, so a
        // graph without pixels reports 0 by 0.
        return graph.image ? std::pair{graph.image->width, graph.image->height} : std::pair<uint32_t, uint32_t>{0, 0};
    }
    void record_hud_tile(int16_t prim, int16_t g, HudKind kind, const GraphBuff&) override { hud.push_back({prim, g, kind}); }
    void push_quad(const utils::Mat4& m, const std::array<float, 4>& c, QuadKind k, uint16_t g, uint8_t b, float w, float h, float u0,
                   float v0, float u1, float v1) override {
        quads.push_back({m, c, k, g, b, w, h, u0, v0, u1, v1});
    }
    void want_prev_frame() override { prev = true; }

    struct Hud {
        int16_t prim, graph;
        HudKind kind;
    };
    std::vector<uint16_t> asked;
    std::vector<Hud> hud;
    std::vector<Quad> quads;
    bool prev = false;
};

GraphBuff graph_of(uint32_t w, uint32_t h) {
    GraphBuff g;
    // Four bytes per pixel, all 255, give opaque white. Widening w to size_t first keeps the
    // product from wrapping in 32 bits.
    g.image = Image{subsystem::resources::PixelFormat::Rgba8, w, h, std::vector<uint8_t>(size_t{w} * h * 4, 255)};
    g.width = static_cast<uint16_t>(w);
    g.height = static_cast<uint16_t>(h);
    g.loaded = true;
    return g;
}

class PrimContent : public ::testing::Test {
protected:
    // The table has to be large enough for the movie graph and the text slots that tests write by
    // index. Its size also makes 4096 the first id past the end, which SpecialGraphs relies on.
    PrimContent() : graphs(4096) {
        scene.prims = &prims;
        scene.graphs = graphs;
        scene.colors = &colors;
        scene.snow = snow;
    }
    // Draws prim p (through itself) at parent offset (px, py).
    FakeSink draw(const Prim& p, float px = 0, float py = 0) { return draw_as(p, p, px, py); }
    // Here p supplies place and alpha while q supplies the content. Each call starts with an empty
    // sink, so one test can draw repeatedly and count quads from zero. The 640 by 480 canvas is
    // what later tests derive the centre (320, 240) and the full-frame size from.
    FakeSink draw_as(const Prim& p, const Prim& q, float px = 0, float py = 0) {
        FakeSink sink;
        emit_prim_content(scene, 640, 480, 7, p, q, px, py, sink);
        return sink;
    }

    PrimManager prims;
    std::vector<GraphBuff> graphs;
    ColorManager colors;
    std::vector<SnowSystem> snow = std::vector<SnowSystem>(2);
    PrimScene scene;
};

Prim sprite(int16_t graph) {
    Prim p;
    p.type = PrimType::PrimTypeSprt;
    p.graph_id = graph;
    p.alpha = 255;
    p.draw = true;
    return p;
}

TEST_F(PrimContent, TileTakesItsColourAndIgnoresRotationScaleAndOrigin) {
    colors.set(5, subsystem::resources::pack_rgba(255, 0, 51, 128));
    Prim p;
    p.type = PrimType::PrimTypeTile;
    p.tile = 5;
    p.x = 10;
    p.y = 20;
    p.w = 30;
    p.h = 40;
    p.alpha = 51;
    p.angle = 900;
    p.factor = {2000, 3000};
    p.op = {5, 5};
    // Bits 0x01 and 0x02 turn on the source window and the rotation for sprites in the tests
    // below. Setting both shows that a tile pays no attention to them.
    p.attr = 0x03;
    auto sink = draw(p, 100, 200);
    ASSERT_EQ(sink.quads.size(), 1u);
    const Quad& q = sink.quads[0];
    EXPECT_EQ(q.kind, QuadKind::White);
    // Prim position plus parent offset: 10 + 100 and 20 + 200. With the angle, factor or origin
    // applied, the two corners would not be exactly 30 by 40 apart.
    EXPECT_EQ(q.at(0, 0), (std::array<float, 2>{110, 220}));
    EXPECT_EQ(q.at(30, 40), (std::array<float, 2>{140, 260}));
    EXPECT_FLOAT_EQ(q.color[0], 1.0f);
    EXPECT_FLOAT_EQ(q.color[2], 0.2f);
    // The colour's alpha and the prim's alpha multiply: 128/255 times 51/255, about 0.1.
    EXPECT_FLOAT_EQ(q.color[3], 128.0f / 255.0f * 0.2f);
    EXPECT_EQ(q.u0, 0.5f);
    EXPECT_EQ(q.v1, 0.5f);

    p.w = 0;
    EXPECT_TRUE(draw(p).quads.empty());
}

TEST_F(PrimContent, SpriteSourceWindowClipsAtTheGraphEdge) {
    graphs[3] = graph_of(100, 50);
    Prim p = sprite(3);
    p.attr = 0x01;
    // The window covers u from -10 to 30, of which only 0 to 30 lies on the graph. That leaves u1
    // = 30/100 = 0.3, and v1 = 20/50 = 0.4.
    p.u = -10;
    p.v = 0;
    p.w = 40;
    p.h = 20;
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 1u);
    const Quad& q = sink.quads[0];
    EXPECT_EQ(q.kind, QuadKind::Graph);
    EXPECT_EQ(q.graph, 3);
    EXPECT_EQ(q.w, 30.0f);  // narrowed by 10
    EXPECT_EQ(q.h, 20.0f);
    EXPECT_EQ(q.at(0, 0), (std::array<float, 2>{10, 0}));  // moved 10 right
    EXPECT_FLOAT_EQ(q.u0, 0.0f);
    EXPECT_FLOAT_EQ(q.u1, 0.3f);
    EXPECT_FLOAT_EQ(q.v1, 0.4f);
    ASSERT_EQ(sink.hud.size(), 1u);
    EXPECT_EQ(sink.hud[0].kind, HudKind::Sprite);

    p.u = 100;  // window starts beyond the texture
    EXPECT_TRUE(draw(p).quads.empty());
}

TEST_F(PrimContent, SpriteWindowStartInsideTheGraphOffsetsTheTexture) {
    graphs[3] = graph_of(100, 50);
    graphs[3].offset_x = 20;  // the image sits 20 units right of the prim
    Prim p = sprite(3);
    p.attr = 0x01;
    // The window is measured in the prim's space, so the image offset comes off first: 30 - 20 =
    // 10 texels into the image, u0 = 10/100. Vertically there is no offset, so v0 = 10/50.
    p.u = 30;
    p.v = 10;
    p.w = 0;  // graph's width
    p.h = 10;
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 1u);
    const Quad& q = sink.quads[0];
    EXPECT_EQ(q.w, 90.0f);  // min(100, 100 - 10)
    EXPECT_FLOAT_EQ(q.u0, 0.1f);
    EXPECT_FLOAT_EQ(q.v0, 0.2f);
    EXPECT_EQ(q.at(0, 0), (std::array<float, 2>{20, 0}));
}

TEST_F(PrimContent, RotationTurnsAboutTheOwnOrigin) {
    graphs[1] = graph_of(20, 10);
    Prim p = sprite(1);
    p.attr = 0x02;
    // The origin is the middle of the 20 by 10 graph. It must land on (100 + 10, 100 + 5) whatever
    // the angle is, because the turn happens about that point.
    p.op = {10, 5};
    // Angles are in tenths of a degree, so 900 is a quarter turn.
    p.angle = 900;
    p.x = 100;
    p.y = 100;
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 1u);
    // The centre stays, the corners turn by a quarter.
    auto c = sink.quads[0].at(10, 5);
    EXPECT_NEAR(c[0], 110, 1e-4);
    EXPECT_NEAR(c[1], 105, 1e-4);
    auto corner = sink.quads[0].at(20, 5);  // 10 right of the centre
    // The absolute values accept a turn either way: the point has to end up 10 above or 10 below
    // the centre, and the direction is left open.
    EXPECT_NEAR(std::fabs(corner[0] - 110), 0, 1e-4);
    EXPECT_NEAR(std::fabs(corner[1] - 105), 10, 1e-4);
}

TEST_F(PrimContent, ThreeDPrimAtCameraDepthIsScaledAsIfOneAway) {
    graphs[1] = graph_of(10, 10);
    scene.camera_z = 500;
    Prim p = sprite(1);
    p.attr = 0x04;
    // Equal to camera_z, so the depth difference is 0 and dividing by it would give no usable
    // scale. With 1 in its place and a factor of 1 the sprite keeps its size, and its position is
    // taken from the canvas centre.
    p.z = 500;
    p.factor = {1, 1};  // 1 / dz with dz taken as 1
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 1u);
    EXPECT_EQ(sink.quads[0].at(0, 0), (std::array<float, 2>{320, 240}));
    EXPECT_EQ(sink.quads[0].at(10, 10), (std::array<float, 2>{330, 250}));
}

TEST_F(PrimContent, SpecialGraphs) {
    graphs[MOVIE_GRAPH_ID] = graph_of(8, 8);
    // Negative ids are selectors and not indices: -2 stands for the movie graph and -1 for the
    // previous frame, while -3 draws nothing.
    auto movie = draw(sprite(-2));
    ASSERT_EQ(movie.quads.size(), 1u);
    EXPECT_EQ(movie.quads[0].graph, MOVIE_GRAPH_ID);
    EXPECT_TRUE(draw(sprite(-3)).quads.empty());
    EXPECT_TRUE(draw(sprite(4096)).quads.empty());
    EXPECT_TRUE(draw(sprite(5)).quads.empty());  // no pixels

    Prim prev = sprite(-1);
    auto whole = draw(prev);
    ASSERT_EQ(whole.quads.size(), 1u);
    EXPECT_TRUE(whole.prev);
    EXPECT_EQ(whole.quads[0].kind, QuadKind::PrevFrame);
    EXPECT_EQ(whole.quads[0].w, 640.0f);
    EXPECT_EQ(whole.quads[0].h, 480.0f);
    // An invisible prim must not ask for the previous frame either, so the request has to depend
    // on alpha as well as on the graph id.
    prev.alpha = 0;
    auto none = draw(prev);
    EXPECT_TRUE(none.quads.empty());
    EXPECT_FALSE(none.prev);
}

TEST_F(PrimContent, DrawPrimGivesContentAndPositionPrimGivesPlaceAndAlpha) {
    graphs[2] = graph_of(4, 4);
    Prim p;
    p.x = 50;
    p.y = 60;
    p.alpha = 51;
    // The group type of p has no effect here, because what is drawn is decided by q. The place is
    // p's alone, 50 + 5 and 60 + 6, and so is the alpha, 51/255 = 0.2.
    p.type = PrimType::PrimTypeGroup;
    Prim q = sprite(2);
    q.x = 1000;  // ignored
    q.alpha = 255;
    q.blend = true;
    auto sink = draw_as(p, q, 5, 6);
    ASSERT_EQ(sink.quads.size(), 1u);
    EXPECT_EQ(sink.quads[0].at(0, 0), (std::array<float, 2>{55, 66}));
    EXPECT_FLOAT_EQ(sink.quads[0].color[3], 0.2f);
    EXPECT_EQ(sink.quads[0].blend, 1);
}

TEST_F(PrimContent, TextPrimsDrawTheirSlotGraph) {
    GraphBuff& g = graphs[kTextGraphBase + 3];
    g = graph_of(64, 32);
    g.kind = subsystem::resources::GraphSourceKind::Buffer;
    Prim p;
    p.type = PrimType::PrimTypeText;
    p.text_index = 3;
    p.alpha = 255;
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 1u);
    EXPECT_EQ(sink.quads[0].graph, kTextGraphBase + 3);
    EXPECT_EQ(sink.quads[0].w, 64.0f);
    ASSERT_EQ(sink.hud.size(), 1u);
    EXPECT_EQ(sink.hud[0].kind, HudKind::Text);

    // The window spans 16 to 32 of a slot 64 wide, hence u from 0.25 to 0.5. Text follows the same
    // window rule as sprites.
    p.attr = 0x01;  // a window of the slot
    p.u = 16;
    p.v = 0;
    p.w = 16;
    p.h = 32;
    auto window = draw(p);
    ASSERT_EQ(window.quads.size(), 1u);
    EXPECT_EQ(window.quads[0].w, 16.0f);
    EXPECT_FLOAT_EQ(window.quads[0].u0, 0.25f);
    EXPECT_FLOAT_EQ(window.quads[0].u1, 0.5f);

    p.text_index = 32;
    EXPECT_TRUE(draw(p).quads.empty());
    p.text_index = -1;
    EXPECT_TRUE(draw(p).quads.empty());
}

TEST_F(PrimContent, SnowFlakesScaleWithDepthAndFadeThroughTheBreakpoints) {
    graphs[10] = graph_of(16, 16);
    graphs[11] = graph_of(16, 16);
    SnowSystem& s = snow[1];
    s.running = true;
    s.params.graph_id = 10;
    s.params.variants = 2;
    // Flakes are drawn one unit smaller than these sizes each way, so 8 by 6 becomes 7 by 5. A
    // width of 1 therefore leaves nothing to draw, as the end of the test checks.
    s.params.flake_w = 8;
    s.params.flake_h = 6;
    s.params.flake_count = 3;
    s.params.period_min = 100;
    s.params.period_max = 300;
    s.params.period_mid = 0;
    s.params.color = {255, 51, 0};
    // Each flake is its variant, depth, x and y.
    s.flakes[0] = {0, 500.0f, 100.0f, 50.0f};
    s.flakes[1] = {3, 0.0f, 10.0f, 20.0f};
    s.flakes[2] = {0, 200.0f, 0.0f, 0.0f};
    s.order[0] = 1;
    s.order[1] = 0;
    s.order[2] = 2;
    Prim p;
    p.type = PrimType::PrimTypeSnow;
    // For a snow prim this is an index into the snow systems. The graphs come from that system's
    // own graph_id plus the flake's variant.
    p.graph_id = 1;
    p.alpha = 255;
    p.x = 5;
    auto sink = draw(p);
    ASSERT_EQ(sink.quads.size(), 3u);
    // Flake 1 first (draw order): depth 0 draws at its capped size (7 × 5), variant 3 → graph 11.
    EXPECT_EQ(sink.quads[0].graph, 11);
    EXPECT_EQ(sink.quads[0].w, 7.0f);
    EXPECT_EQ(sink.quads[0].h, 5.0f);
    // A flake's position is its centre, so half the drawn size is taken off: x = 5 + 10 - 3.5 =
    // 11.5 and y = 20 - 2.5 = 17.5.
    EXPECT_EQ(sink.quads[0].at(0, 0), (std::array<float, 2>{5 + 10 - 3.5f, 20 - 2.5f}));
    EXPECT_FLOAT_EQ(sink.quads[0].u1, 7.0f / 16.0f);
    EXPECT_FLOAT_EQ(sink.quads[0].color[3], 1.0f);  // depth below the first breakpoint
    // Depth 500: twice the capped size; beyond period max (and mid not above it): the third value.
    EXPECT_EQ(sink.quads[1].w, 14.0f);
    EXPECT_EQ(sink.quads[1].h, 10.0f);
    // A fully faded flake still yields a quad, which is why three are counted above.
    EXPECT_FLOAT_EQ(sink.quads[1].color[3], 0.0f);
    // Depth 200: half way from 255 to 51.
    EXPECT_FLOAT_EQ(sink.quads[2].color[3], 153.0f / 255.0f);
    // One HUD entry stands for the whole system, however many flakes it draws.
    ASSERT_EQ(sink.hud.size(), 1u);
    EXPECT_EQ(sink.hud[0].kind, HudKind::SnowFlake);

    s.running = false;
    EXPECT_TRUE(draw(p).quads.empty());
    s.running = true;
    s.params.flake_w = 1;
    EXPECT_TRUE(draw(p).quads.empty());
}

TEST(SnowDepthAlpha, PiecewiseThroughTheStoredPairs) {
    subsystem::resources::motion_manager::SnowParams params;
    params.period_min = 100;
    params.period_max = 200;
    // Despite its name this is the last breakpoint, paired with the third value. The order is min,
    // max, mid: depth 150 is half way from 0 to 100, giving 50, and depth 300 is half way from 100
    // to 200, giving 150. Outside the breakpoints the end values hold, and results stay on the 0
    // to 255 scale.
    params.period_mid = 400;
    params.color = {0, 100, 200};
    EXPECT_FLOAT_EQ(snow_depth_alpha(params, 50), 0);
    EXPECT_FLOAT_EQ(snow_depth_alpha(params, 150), 50);
    EXPECT_FLOAT_EQ(snow_depth_alpha(params, 300), 150);
    EXPECT_FLOAT_EQ(snow_depth_alpha(params, 500), 200);
    params.period_max = 100;  // d1 ≤ d0: the first value everywhere
    EXPECT_FLOAT_EQ(snow_depth_alpha(params, 300), 0);
}

}  // namespace
}  // namespace lumo::rendering
