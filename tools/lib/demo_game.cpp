/*
 * Builds the demo game in memory and then writes it out. The drawing half paints pictures on a
 * Canvas, or for the wipe mask straight into a byte array, and returns each as a DemoImage whose
 * type decides how build_demo_graph_pack encodes it. The script half sends its syscalls through
 * DemoScript, which pads their arguments to the engine's count, while plain stack operations go to
 * the same ScriptBuilder, so the order of the C++ calls is the order of the script.
 * write_demo_game runs both halves before it writes the first file.
 */
#include "tools/lib/demo_game.h"

#include "tools/lib/demo_save.h"

#include "engine/subsystem/components/syscalls/registry.h"
#include "tools/lib/demo_audio.h"
#include "tools/lib/demo_message_window.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/nvsg_writer.h"
#include "tools/lib/script_builder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace lumo::tools {

namespace {

using Arg = ScriptBuilder::Arg;

// ---- drawing ------------------------------------------------------------------------------------

struct Rgba {
    // Channels run from 0 to 255 but stay fractional, so a mixed colour is not rounded until
    // to_byte stores it.
    double r = 0, g = 0, b = 0, a = 255;
};

// Clamping t lets callers pass an open-ended distance: star() passes d / 30, which exceeds 1
// towards the corners. Alpha is mixed like the colours.
Rgba mix(const Rgba& x, const Rgba& y, double t) {
    t = std::clamp(t, 0.0, 1.0);
    return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// Rounds to the nearest integer before clamping, so 127.5 becomes 128 and an overshoot to 256
// becomes 255 instead of wrapping to 0.
uint8_t to_byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// An RGBA picture, four bytes per pixel, row by row from the top. Colours are stored unmultiplied
// by alpha, and a new canvas is fully transparent. Drawing outside the edges is ignored, so shapes
// may overlap the border without their own checks.
class Canvas {
public:
    Canvas(uint16_t w, uint16_t h) : w_(w), h_(h), px_(size_t{w} * h * 4, 0) {}
    uint16_t width() const { return w_; }
    uint16_t height() const { return h_; }

    void set(int x, int y, const Rgba& c) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
        uint8_t* p = &px_[(size_t(y) * w_ + size_t(x)) * 4];
        p[0] = to_byte(c.r), p[1] = to_byte(c.g), p[2] = to_byte(c.b), p[3] = to_byte(c.a);
    }
    // Source-over blend of a colour with coverage `cover` (0..1).
    void blend(int x, int y, const Rgba& c, double cover) {
        if (x < 0 || y < 0 || x >= w_ || y >= h_ || cover <= 0) return;
        uint8_t* p = &px_[(size_t(y) * w_ + size_t(x)) * 4];
        // The colour's own alpha and the coverage multiply into one source opacity. Half coverage
        // of an opaque colour on an empty pixel gives sa = oa = 0.5: the colour is stored
        // unchanged and the alpha becomes 128.
        double sa = c.a / 255.0 * std::min(cover, 1.0);
        double da = p[3] / 255.0;
        double oa = sa + da * (1 - sa);
        if (oa <= 0) return;
        // Dividing by the resulting opacity undoes the weighting, because the stored colours are
        // not premultiplied. The early return above keeps oa from being zero here.
        auto ch = [&](double s, uint8_t d) { return (s * sa + d * da * (1 - sa)) / oa; };
        p[0] = to_byte(ch(c.r, p[0])), p[1] = to_byte(ch(c.g, p[1])), p[2] = to_byte(ch(c.b, p[2]));
        p[3] = to_byte(oa * 255);
    }
    // Moves the pixels out and leaves the canvas without storage while its size stays set, so this
    // has to be the last use: a later set or blend would index an empty vector.
    std::vector<uint8_t> take() { return std::move(px_); }

private:
    uint16_t w_, h_;
    std::vector<uint8_t> px_;
};

// Coverage of a shape at a pixel from 4 x 4 samples.
template <typename Inside>
double coverage(int x, int y, Inside inside) {
    // The samples sit at 1/8, 3/8, 5/8 and 7/8 of the pixel in both directions. A vertical edge
    // through the pixel's middle catches 8 of the 16 and gives 0.5.
    int n = 0;
    for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
            if (inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0)) ++n;
    return n / 16.0;
}

// A small deterministic generator (the pictures must not change between builds).
struct Lcg {
    uint32_t s;
    // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus. The sequence
    // therefore depends on the seed alone.
    uint32_t next() { return s = s * 1664525u + 1013904223u; }
    // Drops the low 8 bits, the least random ones of such a generator, and divides the other 24 by
    // 2^24. The result stays below 1, so int(unit() * 640) is at most 639.
    double unit() { return (next() >> 8) / double(1u << 24); }
};

DemoImage sky(std::string name, const Rgba& top, const Rgba& mid, const Rgba& bottom, const Rgba& hills,
              bool stars) {
    Canvas c(kDemoWidth, kDemoHeight);
    const double h = kDemoHeight;
    for (int y = 0; y < c.height(); ++y) {
        double t = y / h;
        // The middle colour sits at 60 percent of the height, row 288 of 480; each part rescales t
        // to its own 0..1 range.
        Rgba row = t < 0.6 ? mix(top, mid, t / 0.6) : mix(mid, bottom, (t - 0.6) / 0.4);
        for (int x = 0; x < c.width(); ++x) c.set(x, y, row);
    }
    if (stars) {
        // The fixed seed repeats the same sky on every call. Each star takes three numbers in the
        // order x, y, brightness, so adding or reordering a draw moves all the stars after it.
        Lcg rng{12345};
        for (int i = 0; i < 160; ++i) {
            int x = int(rng.unit() * kDemoWidth), y = int(rng.unit() * h * 0.6);
            double b = 140 + rng.unit() * 115;
            c.blend(x, y, {b, b, 255, 255}, 1.0);
            // Every ninth star, 18 of the 160, gets four half-covered neighbours and looks like a
            // small cross.
            if (i % 9 == 0) {
                c.blend(x + 1, y, {b, b, 255, 255}, 0.5), c.blend(x - 1, y, {b, b, 255, 255}, 0.5);
                c.blend(x, y + 1, {b, b, 255, 255}, 0.5), c.blend(x, y - 1, {b, b, 255, 255}, 0.5);
            }
        }
        // The moon.
        for (int y = 40; y < 140; ++y)
            for (int x = 480; x < 580; ++x) {
                // A crescent: inside a disc of radius 36 but outside a second one of radius 30
                // shifted to the upper right. The loops visit only the 100 x 100 box around the
                // disc, since sampling is costly.
                double cover = coverage(x, y, [](double px, double py) {
                    double d1 = std::hypot(px - 530, py - 90), d2 = std::hypot(px - 548, py - 78);
                    return d1 < 36 && d2 > 30;
                });
                c.blend(x, y, {250, 244, 210, 255}, cover);
            }
    }
    // Two rows of rolling hills.
    for (int layer = 0; layer < 2; ++layer) {
        // The first layer is tinted 35 percent towards the sky to look farther away, and is drawn
        // first so that the nearer hills cover it.
        Rgba col = layer == 0 ? mix(hills, mid, 0.35) : hills;
        double base = layer == 0 ? 0.72 : 0.82, amp = layer == 0 ? 28 : 20, freq = layer == 0 ? 0.011 : 0.017;
        for (int x = 0; x < c.width(); ++x) {
            // Two sine waves of different length keep the outline from repeating evenly. They lift
            // it by at most 1.5 * amp: the far ridge has its base at 345.6 and never rises above
            // 303.6.
            double top_y = h * base - amp * std::sin(x * freq + layer * 1.7) - 0.5 * amp * std::sin(x * freq * 2.3);
            for (int y = std::max(0, int(top_y) - 1); y < c.height(); ++y) {
                // The part of the pixel row below the ridge line. With top_y = 300.25, row 299
                // gets 0, row 300 gets 0.75 and the rows below get 1.
                double cover = std::clamp(y + 1 - top_y, 0.0, 1.0);
                c.blend(x, y, col, cover);
            }
        }
    }
    // Stored as 24-bit: the alpha is dropped.
    std::vector<uint8_t> rgba = c.take();
    std::vector<uint8_t> rgb;
    // No transparency is lost here: the gradient is opaque, and blending onto an opaque pixel
    // leaves it opaque.
    rgb.reserve(rgba.size() / 4 * 3);
    for (size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return {std::move(name), 0, uint16_t(kDemoWidth), uint16_t(kDemoHeight), std::move(rgb)};
}

// 5 x 7 glyphs of the letters the title needs.
constexpr std::array<std::pair<char, std::array<uint8_t, 7>>, 6> kGlyphs = {{
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'D', {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
}};

// Bit 4 of a row is the leftmost of the five columns. Positions outside the glyph and characters
// missing from the table count as empty, so a new title letter needs a table entry to show up.
bool glyph_bit(char ch, int gx, int gy) {
    for (const auto& [c, rows] : kGlyphs)
        if (c == ch) return gx >= 0 && gx < 5 && gy >= 0 && gy < 7 && ((rows[gy] >> (4 - gx)) & 1);
    return false;
}

// Draws `text` with square dots of `scale` pixels, slightly rounded, with a vertical gradient.
void draw_text(Canvas& c, std::string_view text, int x0, int y0, int scale, const Rgba& top, const Rgba& bottom) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Each letter advances by six dots, five for the glyph and one as a gap. Four letters at
        // scale 10 are therefore 4 * 60 - 10 = 230 pixels wide.
        int gx0 = x0 + int(i) * 6 * scale;
        for (int y = y0; y < y0 + 7 * scale; ++y)
            for (int x = gx0; x < gx0 + 5 * scale; ++x) {
                double cover = coverage(x, y, [&](double px, double py) {
                    int gx = int((px - gx0) / scale), gy = int((py - y0) / scale);
                    if (!glyph_bit(text[i], gx, gy)) return false;
                    // Offsets from the dot's centre, from -0.5 to 0.5. The 0.47 limit trims 0.03
                    // of a dot from each side: at scale 10 that thins the edge pixels, while at
                    // scale 3 every sample still falls inside.
                    double fx = (px - gx0) / scale - gx - 0.5, fy = (py - y0) / scale - gy - 0.5;
                    return std::max(std::abs(fx), std::abs(fy)) < 0.47;
                });
                c.blend(x, y, mix(top, bottom, double(y - y0) / (7 * scale)), cover);
            }
    }
}

DemoImage title_panel() {
    Canvas c(400, 150);
    auto rounded = [](double x, double y, double w, double h, double r) {
        // dx and dy are zero except within r of an edge, so the circle test only bites in the
        // corners. With r = 24 the point (0, 75) gives 24 and 0 and is inside, while (0, 0) gives
        // 24 and 24 and is outside.
        double dx = std::max({r - x, x - (w - r), 0.0}), dy = std::max({r - y, y - (h - r), 0.0});
        return dx * dx + dy * dy <= r * r && x >= 0 && y >= 0 && x <= w && y <= h;
    };
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x) {
            double outer = coverage(x, y, [&](double px, double py) { return rounded(px, py, 400, 150, 24); });
            // Inset by 4 with a radius smaller by 4, so both outlines share their corner centres
            // and the gold border, drawn where outer exceeds inner, keeps its width around the
            // bends.
            double inner = coverage(x, y, [&](double px, double py) { return rounded(px - 4, py - 4, 392, 142, 20); });
            c.blend(x, y, {250, 210, 120, 255}, outer - inner);
            c.blend(x, y, mix({30, 24, 60, 200}, {70, 40, 90, 200}, y / 150.0), inner);
        }
    draw_text(c, "LUMO", 74, 18, 10, {255, 240, 170, 255}, {250, 150, 60, 255});
    draw_text(c, "DEMO", 164, 104, 3, {220, 220, 255, 255}, {170, 170, 230, 255});
    return {"title.hzc", 1, c.width(), c.height(), c.take()};
}

DemoImage star() {
    Canvas c(64, 64);
    std::array<std::pair<double, double>, 10> pts{};
    for (int i = 0; i < 10; ++i) {
        // Starts at the top, since y grows downwards, and steps by 36 degrees. Even points are the
        // tips at radius 30, odd ones the notches at radius 12.
        double a = -M_PI / 2 + i * M_PI / 5, r = i % 2 == 0 ? 30 : 12;
        pts[i] = {32 + r * std::cos(a), 32 + r * std::sin(a)};
    }
    auto inside = [&](double x, double y) {
        bool in = false;
        // Even-odd test: each edge crossed by a ray going right from the point flips the answer.
        // Horizontal edges fail the first condition, so the division by yj - yi never sees zero.
        for (size_t i = 0, j = pts.size() - 1; i < pts.size(); j = i++) {
            auto [xi, yi] = pts[i];
            auto [xj, yj] = pts[j];
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
        }
        return in;
    };
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            double d = std::hypot(x + 0.5 - 32, y + 0.5 - 32);
            // The glow fades to nothing at distance 31.5, just short of the 32 pixels to the
            // border, so the picture's square edge does not show.
            c.blend(x, y, {255, 250, 200, 255}, std::max(0.0, 0.35 - d / 90.0));  // glow
            c.blend(x, y, mix({255, 250, 190, 255}, {255, 180, 40, 255}, d / 30.0), coverage(x, y, inside));
        }
    return {"star.hzc", 1, 64, 64, c.take()};
}

DemoImage orb(std::string name, const Rgba& inner, const Rgba& outer) {
    Canvas c(96, 96);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 96; ++x) {
            double cover = coverage(x, y, [](double px, double py) { return std::hypot(px - 48, py - 48) < 44; });
            // The shading is centred at (36, 34), up and left of the disc's centre at (48, 48),
            // which makes the flat disc look like a lit ball.
            double d = std::hypot(x + 0.5 - 36, y + 0.5 - 34) / 70.0;
            c.blend(x, y, mix(inner, outer, d), cover);
            double hl = std::max(0.0, 1 - std::hypot(x + 0.5 - 34, y + 0.5 - 30) / 14.0);
            c.blend(x, y, {255, 255, 255, 255}, hl * 0.8 * cover);
        }
    return {std::move(name), 1, 96, 96, c.take()};
}

// A diagonal wipe: the value grows from the top-left corner to the bottom-right one, with a wavy edge.
DemoImage wipe_mask() {
    std::vector<uint8_t> v(size_t{kDemoWidth} * kDemoHeight);
    for (uint32_t y = 0; y < kDemoHeight; ++y)
        for (uint32_t x = 0; x < kDemoWidth; ++x) {
            // The divisor exceeds the largest sum, so t stays below 1. At x = 0, y = 240 it is 288
            // / 1234, stored as 60. The wave's slope, 18 * 0.05 = 0.9, is less than 1, so values
            // never fall along a row and the edge does not fold back.
            double t = (x + y * 1.2 + 18 * std::sin(x * 0.05)) / (kDemoWidth + kDemoHeight * 1.2 + 18);
            v[size_t(y) * kDemoWidth + x] = to_byte(t * 255);
        }
    return {"wipe.hzc", 3, uint16_t(kDemoWidth), uint16_t(kDemoHeight), std::move(v)};
}

// ---- script -------------------------------------------------------------------------------------

// Argument counts of the engine's syscalls: every call pushes exactly that many values (missing
// ones as Nil), since a script imports each name with one count.
uint8_t engine_argc(std::string_view name) {
    // A misspelt name stops the build of the script with an exception, which write_demo_game turns
    // into an error result.
    for (const auto& d : subsystem::components::syscalls::syscall_descriptors())
        if (d.name == name) return static_cast<uint8_t>(d.arg_count);
    throw std::invalid_argument("demo_game: unknown syscall " + std::string(name));
}

// Wraps the ScriptBuilder so that calls to one syscall always carry the same count. Code that
// pushes computed values uses b() and then sys_pushed.
class DemoScript {
public:
    DemoScript() : b_(utils::Nls::ShiftJIS) {}
    ScriptBuilder& b() { return b_; }

    // A syscall with literal arguments, padded with Nil to the engine's count.
    DemoScript& sys(std::string_view name, std::initializer_list<Arg> args = {}) {
        uint8_t argc = engine_argc(name);
        if (args.size() > argc) throw std::invalid_argument("demo_game: too many arguments for " + std::string(name));
        b_.push(args);
        return pad_call(name, args.size(), argc);
    }
    // The syscalls of a sound cue.
    DemoScript& cue(const std::vector<DemoSoundCall>& calls) {
        for (const DemoSoundCall& c : calls) {
            for (const Arg& a : c.args) b_.push(a);
            pad_call(c.name, c.args.size(), engine_argc(c.name));
        }
        return *this;
    }
    // A syscall whose first `pushed` arguments are already on the stack.
    DemoScript& sys_pushed(std::string_view name, size_t pushed) { return pad_call(name, pushed, engine_argc(name)); }

    // Label names that stay unique.
    std::string fresh(std::string_view stem) { return std::string(stem) + "_" + std::to_string(++labels_); }

    // Runs `body` once per frame until a script timer started at `ms` has run out (`frac` then holds
    // 0..`scale` of it in local 0) or `max_frames` frames have passed (local 1 counts them).
    template <typename Body>
    void timed_loop(int timer, int ms, int scale, int max_frames, Body body) {
        // fresh counts across all stems, so the first loop gets loop_1 and done_2 and the second
        // loop_3 and done_4.
        std::string top = fresh("loop"), done = fresh("done");
        sys("TimerSet", {timer, ms});
        // Local 1 is reset here because every timed loop shares it, as it does local 0. The
        // function being built needs at least these two locals.
        b_.push_i8(0).pop_stack(1);
        b_.label(top);
        sys("TimerGet", {timer, scale});
        b_.push_return().pop_stack(0);
        // Called once while the script is built; the loop itself runs in the script. The body must
        // leave the stack as it found it, and it comes before the exit tests so that the final
        // value is applied too.
        body();
        // Leave when the value reached the scale ...
        b_.push_stack(0).push(scale).set_l().jz(done);
        // ... or after max_frames frames.
        b_.push_stack(1).push_i8(1).add().pop_stack(1);
        // With a timer that stands still, the body runs exactly max_frames times. A longer ms
        // needs a larger bound, or fast frames end the loop before the timer does.
        b_.push_stack(1).push(max_frames).set_l().jz(done);
        sys("ThreadNext");
        b_.jmp(top);
        b_.label(done);
    }

private:
    DemoScript& pad_call(std::string_view name, size_t pushed, uint8_t argc) {
        // Fills the missing trailing arguments. No more than argc values may have been pushed; sys
        // checks that itself, while the users of cue and sys_pushed have to keep to it.
        for (size_t i = pushed; i < argc; ++i) b_.push_nil();
        b_.syscall_argc(name, argc);
        return *this;
    }

    ScriptBuilder b_;
    int labels_ = 0;
};

// Graph ids and prim ids of the demo.
constexpr int kGraphDusk = 1, kGraphNight = 2, kGraphTitle = 3, kGraphStar = 4, kGraphOrbWarm = 5, kGraphOrbCool = 6;
// Stars use 10 to 12 and orbs 20 and 21, counting up from their base ids, so more than ten stars
// would run into the orbs. The message window takes 40 and 41.
constexpr int kPrimBg = 1, kPrimTitle = 2, kPrimStar0 = 10, kPrimOrb0 = 20, kPrimBar = 30, kPrimBarBack = 31;
constexpr int kStars = 3;
constexpr int kOrbs = 2;
// Palette entries 1 to 3; the message window sets 10 to 12.
constexpr int kColourBlack = 1;
constexpr int kColourBar = 2;
constexpr int kColourBarBack = 3;

}  // namespace

// The names have to match the script's paths without the "graph/" prefix, including wipe.hzc,
// which is named only in a Dissolve call.
std::vector<DemoImage> demo_images() {
    std::vector<DemoImage> out;
    out.push_back(sky("bg_dusk.hzc", {40, 50, 120, 255}, {220, 120, 110, 255}, {250, 190, 120, 255}, {60, 40, 70, 255}, false));
    out.push_back(sky("bg_night.hzc", {4, 6, 24, 255}, {20, 30, 80, 255}, {40, 50, 100, 255}, {10, 14, 30, 255}, true));
    out.push_back(title_panel());
    out.push_back(star());
    out.push_back(orb("orb_warm.hzc", {255, 230, 160, 255}, {230, 80, 60, 255}));
    out.push_back(orb("orb_cool.hzc", {200, 240, 255, 255}, {50, 90, 220, 255}));
    out.push_back(wipe_mask());
    return out;
}

PackWriter build_demo_graph_pack() {
    PackWriter pack(utils::Nls::ShiftJIS);
    for (const DemoImage& img : demo_images()) {
        NvsgImage nvsg;
        // The type fixes the bytes expected per pixel: three for type 0, one for type 3 and four
        // for everything else.
        switch (img.type) {
            case 0: {
                nvsg = NvsgImage::from_rgb(img.width, img.height, img.pixels);
                break;
            }
            case 3: nvsg = NvsgImage::mask(img.width, img.height, img.pixels); break;
            default: nvsg = NvsgImage::from_rgba(img.width, img.height, img.pixels); break;
        }
        pack.add(img.name, write_nvsg(nvsg));
    }
    return pack;
}

std::vector<uint8_t> build_demo_script() {
    DemoScript s;
    ScriptBuilder& b = s.b();
    b.title(kDemoTitle).resolution(0).globals(16, 16).entry("main");
    b.func("main", 0, 4);  // locals: 0 timer value, 1 frame count, 2 scratch
    const DemoSyscall demo_sys = [&](std::string_view name, std::initializer_list<Arg> args) { s.sys(name, args); };
    // Comes before anything is loaded or shown, so a run that finds a save goes straight to
    // loading it.
    emit_demo_load_or_start_saver(b, demo_sys);

    // Pictures and colours.
    const std::array<std::pair<int, const char*>, 6> graphs{{{kGraphDusk, "graph/bg_dusk.hzc"},
                                                             {kGraphNight, "graph/bg_night.hzc"},
                                                             {kGraphTitle, "graph/title.hzc"},
                                                             {kGraphStar, "graph/star.hzc"},
                                                             {kGraphOrbWarm, "graph/orb_warm.hzc"},
                                                             {kGraphOrbCool, "graph/orb_cool.hzc"}}};
    for (auto [id, path] : graphs) s.sys("GraphLoad", {id, path});
    s.sys("ColorSet", {kColourBlack, 0, 0, 0, 255});
    s.sys("ColorSet", {kColourBar, 255, 214, 120, 255});
    s.sys("ColorSet", {kColourBarBack, 30, 20, 40, 255});
    s.cue(demo_music_start());

    // 1. Background and the title panel, faded in by a timer.
    s.sys("PrimSetSprt", {kPrimBg, kGraphDusk, 0, 0});
    s.sys("PrimGroupIn", {kPrimBg, 0});
    s.sys("PrimSetSprt", {kPrimTitle, kGraphTitle, 120, 110});
    s.sys("PrimSetAlpha", {kPrimTitle, 0});
    s.sys("PrimGroupIn", {kPrimTitle, 0});
    // The scale of 255 lets the timer value serve directly as the alpha.
    s.timed_loop(0, 1200, 255, 200, [&] {
        b.push_i8(kPrimTitle).push_stack(0);
        s.sys_pushed("PrimSetAlpha", 2);
        // The panel rises by 40 pixels while it appears: y = 110 - value * 40 / 255.
        b.push_i8(kPrimTitle).push_i8(120).push_i8(110).push_stack(0).push_i8(40).mul().push_i16(255).div().sub();
        s.sys_pushed("PrimSetXY", 3);
    });
    s.cue(demo_click());
    // Stars start about 1200 + 400 = 1600 ms into the game and the saver thread saves at 2600 ms,
    // so changing these times shifts the save within the star scene.
    s.sys("ThreadWait", {400});

    // 2. Stars that move and turn, orbs that fade, a progress bar driven by a timer.
    for (int i = 0; i < kStars; ++i) {
        int prim = kPrimStar0 + i, y = 200 + 70 * i;
        s.sys("PrimSetSprt", {prim, kGraphStar, -64, y});
        // The centre of the 64 x 64 picture, around which star() draws its points.
        s.sys("PrimSetOP", {prim, 32, 32});
        s.sys("PrimGroupIn", {prim, 0});
        // From -64, one star width left of the screen, to 640, just past its right edge. The end
        // heights are 140, 250 and 360, so the paths spread apart.
        s.sys("MotionMove", {prim, -64, y, 640, y - 60 + 40 * i, 2600 + 300 * i, 2});
        s.sys("MotionMoveR", {prim, 0, 3600 * (i % 2 == 0 ? 1 : -1), 2000 + 400 * i, 2});
    }
    for (int i = 0; i < kOrbs; ++i) {
        int prim = kPrimOrb0 + i;
        s.sys("PrimSetSprt", {prim, i == 0 ? kGraphOrbWarm : kGraphOrbCool, 90 + 360 * i, 250 - 40 * i});
        s.sys("PrimSetAlpha", {prim, 0});
        s.sys("PrimGroupIn", {prim, 0});
        s.sys("MotionAlpha", {prim, 0, 255, 1200 + 600 * i, 2});
        s.sys("MotionMoveS2", {prim, 600, 1000, 600, 1000, 1500, 2});
    }
    s.sys("PrimSetTile", {kPrimBarBack, kColourBarBack, 20, 452, 600, 12});
    s.sys("PrimGroupIn", {kPrimBarBack, 0});
    s.sys("PrimSetTile", {kPrimBar, kColourBar, 22, 454, 0, 8});
    s.sys("PrimGroupIn", {kPrimBar, 0});
    // The scale of 596 is the bar's full width in pixels, so the timer value is the width. That is
    // 600 less a 2-pixel rim on both sides, as the height of 8 is 12 less the same rim.
    s.timed_loop(1, 3000, 596, 400, [&] {
        b.push_i8(kPrimBar).push_stack(0).push_i8(8);
        s.sys_pushed("PrimSetWH", 3);
    });

    // 3. Dissolve to black, switch to the night sky, dissolve back in.
    s.sys("Dissolve", {600, kColourBlack});
    s.sys("DissolveWait", {1});
    // The switch waits until the dissolve to black is over, so that the change of scene is hidden.
    s.sys("PrimSetSprt", {kPrimBg, kGraphNight, 0, 0});
    s.sys("PrimSetDraw", {kPrimTitle, 0});
    s.cue(demo_music_to_night());
    s.sys("Dissolve", {600});
    s.sys("DissolveWait", {1});
    s.sys("ThreadWait", {500});

    // 4. A masked wipe back to dusk.
    s.sys("Dissolve", {900, "graph/wipe.hzc"});
    s.cue(demo_click());
    // No black in between this time: the pictures change between the start of the dissolve and the
    // wait for it, so the mask uncovers dusk directly over night.
    s.sys("PrimSetSprt", {kPrimBg, kGraphDusk, 0, 0});
    s.sys("PrimSetDraw", {kPrimTitle, 1});
    s.sys("DissolveWait", {1});

    // 5. The message window: two pages that type out and wait for a click.
    add_demo_message_window(b, [&](std::string_view name, std::initializer_list<Arg> args) { s.sys(name, args); }, 2);

    // 6. Pause, then end the game.
    s.sys("ThreadWait", {800});
    s.sys("ExitMode", {3});
    s.sys("ThreadExit");
    b.ret();
    // Starts a new function, so it has to follow main's ret. main already refers to it by name
    // when it starts the saver thread.
    emit_demo_saver(b, demo_sys);
    return b.build();
}

// Takes the script name from the constant used for writing the file, and "sjis" matches the code
// page given to the ScriptBuilder.
std::string demo_config_toml() {
    return fmt::format("# The lumo demo game (generated by make_demo_game).\n[game]\nhcb = \"{}\"\nnls = \"sjis\"\n",
                       kDemoScriptName);
}

VoidResult write_demo_game(const std::filesystem::path& folder) {
    auto game = GameFolder::at(folder);
    if (!game) return game.release_error();
    std::vector<uint8_t> script;
    PackWriter pack;
    // The builders report bad calls by exceptions, while callers here expect a result. A failure
    // at this point leaves the folder without new files; a failed write further down leaves the
    // earlier ones in place.
    try {
        script = build_demo_script();
        pack = build_demo_graph_pack();
    } catch (const std::exception& e) {
        return Error::format("building the demo game: {}", e.what());
    }
    TRY(game->write(kDemoScriptName, script));
    TRY(game->write_pack(kDemoGraphPack, pack));
    TRY(game->write("config.toml", demo_config_toml()));
    TRY(write_demo_audio(folder));
    return {};
}

}  // namespace lumo::tools
