/*
 * Seeds, moves and depth-sorts the flakes of a snow system. Configuring stores the parameters and
 * gives the flakes in use a depth, then a position and an image variant; updating drifts the
 * depth, applies the speed, respawns flakes that crossed an edge and rebuilds the draw order. Both
 * go through the same geometry, depth and placement helpers, so a respawn begins like a first
 * seeding. A configured system stays still until it is started. The order in which random numbers
 * are drawn is part of the result: reordering draws changes what a given seed produces.
 */
#include "engine/subsystem/resources/motion_manager/snow.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

namespace lumo::subsystem::resources::motion_manager {

namespace {

// A seed from the system's entropy source; a platform without one gets the clock and the thread.
uint32_t entropy_seed() {
    try {
        return std::random_device{}();
    } catch (...) {
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto thread = static_cast<uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
        const uint64_t mixed = now ^ (thread * 0x9E3779B97F4A7C15ull);
        // Folds the high half into the low one, so that the bits dropped by the cast still
        // influence the seed.
        return static_cast<uint32_t>(mixed ^ (mixed >> 32));
    }
}

}  // namespace

SnowRandom& thread_snow_random() {
    // Being thread_local, the generator needs no lock, but the returned reference must not outlive
    // the calling thread.
    thread_local SeededSnowRandom rng{entropy_seed()};
    return rng;
}

namespace {

struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
};

// The area (a 0 component is the logical screen's) and the derived values of one update or seeding.
struct Geometry {
    Vec2 area;
    Vec2 centre;
    float hw = 0.0f;  // half the flake size at depth 1000
    float hh = 0.0f;
};

Geometry geometry(const SnowParams& p, uint32_t screen_w, uint32_t screen_h) {
    Geometry g;
    g.area.x = p.area_w != 0 ? static_cast<float>(p.area_w) : static_cast<float>(screen_w);
    g.area.y = p.area_h != 0 ? static_cast<float>(p.area_h) : static_cast<float>(screen_h);
    g.centre = {g.area.x / 2.0f, g.area.y / 2.0f};
    g.hw = static_cast<float>(p.flake_w) / 2.0f;
    g.hh = static_cast<float>(p.flake_h) / 2.0f;
    return g;
}

// Depth of a new flake: min, or min + (rand % (max - min)) + (low byte of the next rand) / 256.
float new_depth(const SnowParams& p, SnowRandom& rng) {
    if (p.period_min == p.period_max) return static_cast<float>(p.period_min);
    uint32_t n = 0;
    if (p.period_max > p.period_min) {
        const auto span = static_cast<uint32_t>(static_cast<int64_t>(p.period_max) - p.period_min);
        n = rng.next_u32() % span;
    }
    const float f = static_cast<float>(rng.next_u32() & 0xFF) / 256.0f;
    return static_cast<float>(p.period_min) + static_cast<float>(n) + f;
}

int32_t new_variant(const SnowParams& p, SnowRandom& rng) {
    // At least 1, so that the modulo cannot divide by zero.
    const auto count = static_cast<uint32_t>(std::max(p.variants, 1));
    return static_cast<int32_t>(rng.next_u32() % count);
}

// A coordinate anywhere in [-margin, extent + margin) from a random u32.
float scatter(uint32_t r, float extent, float margin) {
    // Scales r to 0..65535 and wraps that into the extent plus both margins. With extent 800,
    // margin 50 and r = 0x80000000: 32767.5 mod 900 = 367.5, less 50 gives 317.5.
    const float unit = static_cast<float>(r) * 0x1p-32f * 65535.0f;
    return std::fmod(unit, extent + 2.0f * margin) - margin;
}

// Places a flake of known depth anywhere in the area (seeding steps after the depth).
void place(SnowFlake& flake, const SnowParams& p, const Geometry& g, SnowRandom& rng) {
    const uint32_t rx = rng.next_u32();
    const uint32_t ry = rng.next_u32();
    flake.variant = new_variant(p, rng);
    const float k = 1000.0f / flake.depth;
    flake.x = scatter(rx, g.area.x, g.hw * k);
    flake.y = scatter(ry, g.area.y, g.hh * k);
}

// Moves the flake's depth by s, moving its position toward or away from the centre with the scale.
void drift(SnowFlake& flake, const Geometry& g, float s) {
    const float d2 = flake.depth + s;
    const float k_new = 1000.0f / d2;
    const float k_old = 1000.0f / flake.depth;
    // The offset from the centre scales by old depth / new depth: going from depth 1000 to 2000,
    // an offset of 300 shrinks to 150.
    flake.x = g.centre.x + (flake.x - g.centre.x) * k_new / k_old;
    flake.y = g.centre.y + (flake.y - g.centre.y) * k_new / k_old;
    flake.depth = d2;
}

// Random speed in -jitter..jitter.
float jitter_value(int32_t jitter, SnowRandom& rng) {
    // Computed in 64 bits, as 2 * jitter + 1 can exceed the i32 range. A jitter of 3 gives span 7,
    // hence 0..6 less 3.
    const uint64_t span = 2 * static_cast<uint64_t>(jitter) + 1;
    const auto v = static_cast<int64_t>(rng.next_u32() % span) - jitter;
    return static_cast<float>(v);
}

// Stable sort of idx by ascending depth, no allocation (a comparison with NaN counts as not less).
void sort_by_depth(std::span<uint64_t> idx, const std::array<SnowFlake, kSnowFlakes>& flakes) {
    const auto less = [&flakes](uint64_t a, uint64_t b) { return flakes[a].depth < flakes[b].depth; };
    const size_t n = idx.size();
    // Short lists use insertion sort; shifting only past strictly greater depths keeps equal ones
    // in their order.
    if (n < 21) {
        for (size_t i = 1; i < n; ++i) {
            const uint64_t v = idx[i];
            size_t j = i;
            while (j > 0 && less(v, idx[j - 1])) {
                idx[j] = idx[j - 1];
                --j;
            }
            idx[j] = v;
        }
        return;
    }
    // Bottom-up merge sort through a scratch array.
    std::array<uint64_t, kSnowFlakes> scratch;
    std::span<uint64_t> src = idx;
    std::span<uint64_t> dst(scratch.data(), n);
    // Each pass merges sorted runs of `width` from src into dst, then swaps the two. On a tie the
    // left run goes first, which keeps the sort stable. The min calls cut short the last run when
    // n is not a multiple of the run length.
    for (size_t width = 1; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            const size_t mid = std::min(lo + width, n);
            const size_t hi = std::min(lo + 2 * width, n);
            size_t a = lo, b = mid, o = lo;
            while (a < mid && b < hi) dst[o++] = less(src[b], src[a]) ? src[b++] : src[a++];
            while (a < mid) dst[o++] = src[a++];
            while (b < hi) dst[o++] = src[b++];
        }
        std::swap(src, dst);
    }
    // After an odd number of passes the result lies in scratch: 30 flakes take 5 passes and need
    // the copy, 40 take 6 and do not.
    if (src.data() != idx.data()) std::copy(src.begin(), src.end(), idx.begin());
}

}  // namespace

size_t SnowSystem::active_flakes() const {
    // Clamping before the cast keeps a negative count from turning into a huge size.
    return static_cast<size_t>(std::clamp<int64_t>(params.flake_count, 0, static_cast<int64_t>(kSnowFlakes)));
}

void SnowSystem::configure(const SnowParams& p, uint32_t screen_w, uint32_t screen_h) {
    configure(p, screen_w, screen_h, thread_snow_random());
}

void SnowSystem::configure(const SnowParams& p, uint32_t screen_w, uint32_t screen_h, SnowRandom& rng) {
    // Stored first, because active_flakes() reads the count from params.
    params = p;
    for (size_t i = 0; i < kSnowFlakes; ++i) order[i] = i;
    const Geometry g = geometry(params, screen_w, screen_h);
    const size_t n = active_flakes();
    for (size_t i = 0; i < n; ++i) {
        SnowFlake& flake = flakes[i];
        flake.depth = new_depth(params, rng);
        place(flake, params, g, rng);
    }
    running = false;
}

void SnowSystem::update(int64_t delta_ms, uint32_t screen_w, uint32_t screen_h, SnowRandom& rng) {
    const size_t n = active_flakes();
    if (!running || n == 0) return;
    const SnowParams& p = params;
    const Geometry g = geometry(p, screen_w, screen_h);
    // Negated as a double, since the smallest int64 has no positive counterpart.
    const float t = static_cast<float>(delta_ms < 0 ? -static_cast<double>(delta_ms) : static_cast<double>(delta_ms));
    const float s = static_cast<float>(p.depth_speed) * t / 1000.0f;
    const bool moves = p.speed_x != 0 || p.speed_y != 0 || p.depth_speed != 0;

    for (size_t i = 0; i < n; ++i) {
        SnowFlake& flake = flakes[i];
        if (s != 0.0f) drift(flake, g, s);

        Vec2 v{static_cast<float>(p.speed_x), static_cast<float>(p.speed_y)};
        if (p.jitter > 0) {
            v.x += jitter_value(p.jitter, rng);
            v.y += jitter_value(p.jitter, rng);
        }
        const float k = 1000.0f / flake.depth;
        const float old_x = flake.x;
        const float old_y = flake.y;
        // At speed 100 and depth 500, k is 2, so a 16 ms frame moves the flake 100 * 2 * 16 / 1000
        // = 3.2 pixels.
        flake.x = flake.x + v.x * k * t / 1000.0f;
        flake.y = flake.y + v.y * k * t / 1000.0f;

        bool left = false;
        // Only the edge a flake is heading for counts, so one still outside the opposite edge may
        // come in. The old position is taken after the drift, so the speed step alone sets the
        // heading.
        if (flake.x > old_x) left = left || flake.x > g.area.x + g.hw * k;
        if (flake.x < old_x) left = left || flake.x < -g.hw * k;
        if (flake.y < old_y) left = left || flake.y < -g.hh * k;
        if (flake.y > old_y) left = left || flake.y > g.area.y + g.hh * k;
        if (!left) continue;

        // Respawn anywhere in the area, then step back 13 ms so that it enters moving.
        flake.depth = new_depth(p, rng);
        place(flake, p, g, rng);
        if (!moves) continue;
        // Depth change of the 13 ms back-step: a depth_speed of 1000 gives -13. The position step
        // below uses the plain speed without jitter, at the depth reached here.
        const float r = static_cast<float>(p.depth_speed) * -13.0f / 1000.0f;
        if (r != 0.0f) drift(flake, g, r);
        const float k2 = 1000.0f / flake.depth;
        flake.x = flake.x + static_cast<float>(p.speed_x) * k2 * 13.0f / -1000.0f;
        flake.y = flake.y + static_cast<float>(p.speed_y) * k2 * 13.0f / -1000.0f;
        if (r != 0.0f) {
            const bool inside = flake.x >= -g.hw * k2 && flake.x <= g.area.x + g.hw * k2 && flake.y >= -g.hh * k2 &&
                                flake.y <= g.area.y + g.hh * k2;
            const bool in_range = flake.depth >= static_cast<float>(p.period_min) &&
                                  flake.depth <= static_cast<float>(p.period_max);
            // A flake still visible and within the depth range after the back-step is drifted back
            // once more.
            if (inside && in_range) drift(flake, g, r);
        }
    }

    // Restarting from index order lets the stable sort settle equal depths by flake index,
    // whatever the previous frame's order was.
    for (size_t i = 0; i < n; ++i) order[i] = i;
    sort_by_depth(std::span<uint64_t>(order.data(), n), flakes);
}

void update_snow(std::span<SnowSystem> systems, int64_t delta_ms, uint32_t screen_w, uint32_t screen_h,
                 SnowRandom& rng) {
    for (auto& system : systems) system.update(delta_ms, screen_w, screen_h, rng);
}

void update_snow(std::span<SnowSystem> systems, int64_t delta_ms, uint32_t screen_w, uint32_t screen_h) {
    update_snow(systems, delta_ms, screen_w, screen_h, thread_snow_random());
}

}  // namespace lumo::subsystem::resources::motion_manager
