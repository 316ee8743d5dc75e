// Snow: a field of up to 1024 flakes drifting across a rectangle, each with a depth (nearer flakes,
// with a smaller depth, are larger and faster: a flake at depth D is drawn and moved with the factor
// k = 1000 / D). The MotionManager holds two systems (ids 0 and 1); Snow configures one and scatters
// its flakes, SnowStart/SnowStop switch it, the per-frame scene update moves the flakes of running
// systems and the renderer draws them in `order`. Everything here runs under the World lock.
//
// Random numbers come from a `SnowRandom`: production code uses the per-thread generator, tests pass a
// seeded or scripted one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>

namespace lumo::subsystem::resources::motion_manager {

inline constexpr size_t kSnowFlakes = 1024;
inline constexpr size_t kSnowSystems = 2;

// Source of u32 random numbers.
class SnowRandom {
public:
    virtual ~SnowRandom() = default;
    virtual uint32_t next_u32() = 0;
};

// A seeded generator (Mersenne twister), for tests and for the per-thread generator.
class SeededSnowRandom final : public SnowRandom {
public:
    explicit SeededSnowRandom(uint32_t seed) : gen_(seed) {}
    uint32_t next_u32() override { return static_cast<uint32_t>(gen_()); }

private:
    std::mt19937 gen_;
};

// The calling thread's generator, seeded from the system's entropy source on first use.
SnowRandom& thread_snow_random();

struct SnowFlake {
    int32_t variant = 0;  // image index, 0 .. variants - 1
    float depth = 0.0f;
    float x = 0.0f;       // position inside the area, logical pixels
    float y = 0.0f;
    bool operator==(const SnowFlake&) const = default;
};

// The 17 parameters of Snow, in this order (ranges are checked by the syscall).
struct SnowParams {
    int32_t area_w = 0;       // 0 = the logical screen width
    int32_t area_h = 0;       // 0 = the logical screen height
    int32_t graph_id = 0;     // first flake image
    int32_t flake_w = 0;      // flake size at depth 1000
    int32_t flake_h = 0;
    int32_t variants = 1;     // images graph_id .. graph_id + variants - 1
    int32_t period_min = 1;   // smallest depth
    int32_t period_max = 1;   // largest depth
    int32_t period_mid = 0;   // middle depth for the renderer's shading
    int32_t flake_count = 0;  // flakes in use (at most 1024 are)
    int32_t speed_y = 0;      // pixels per second at depth 1000
    int32_t speed_x = 0;
    int32_t depth_speed = 0;  // depth change per second
    int32_t jitter = 0;       // random speed -jitter..jitter added per frame on each axis
    std::array<int32_t, 3> color{255, 255, 255};  // renderer shades at depths min, max and mid
    bool operator==(const SnowParams&) const = default;
};

struct SnowSystem {
    std::array<SnowFlake, kSnowFlakes> flakes{};
    std::array<uint64_t, kSnowFlakes> order{};  // draw order: ascending depth after each update
    SnowParams params;
    bool running = false;

    // Flakes in use: flake_count clamped to 0..1024.
    size_t active_flakes() const;

    // The body of Snow: stores the parameters, resets the order to 0..1023, seeds the flakes in use
    // (anywhere in the area, including a margin of half a flake outside each edge) and stops the
    // system. `screen_w`/`screen_h` are the logical screen size.
    void configure(const SnowParams& p, uint32_t screen_w, uint32_t screen_h, SnowRandom& rng);
    void configure(const SnowParams& p, uint32_t screen_w, uint32_t screen_h);  // thread generator

    void start() { running = true; }
    void stop() { running = false; }

    // One frame of a running system with at least one flake: depth drift, jitter, move by |delta_ms|
    // (skipping does not speed snow up), respawn of flakes that left the area, then the draw order.
    void update(int64_t delta_ms, uint32_t screen_w, uint32_t screen_h, SnowRandom& rng);
};

// The per-frame step for every system.
void update_snow(std::span<SnowSystem> systems, int64_t delta_ms, uint32_t screen_w, uint32_t screen_h,
                 SnowRandom& rng);
void update_snow(std::span<SnowSystem> systems, int64_t delta_ms, uint32_t screen_w, uint32_t screen_h);

}  // namespace lumo::subsystem::resources::motion_manager
