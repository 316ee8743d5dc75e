// The colour palette: 256 RGBA colours by colour id, held by the MotionManager as its colour table.
// A colour is a u32 with red in the lowest byte and alpha in the highest. Entry 1 starts opaque black
// and entry 2 opaque white; every other entry (0, 0, 0, 0). Colour id -1 is not stored: it is built
// from the script globals non_volatile + 5..8 (red, green, blue, alpha, each its low byte). Tile
// prims, the coloured dissolve and the text colour syscalls read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace lumo::script {
class GlobalTable;
}

namespace lumo::subsystem::resources {

inline constexpr uint32_t kColorCount = 256;

constexpr uint32_t pack_rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    return uint32_t{r} | (uint32_t{g} << 8) | (uint32_t{b} << 16) | (uint32_t{a} << 24);
}

struct ColorManager {
    std::array<uint32_t, kColorCount> colors = default_colors();

    static constexpr std::array<uint32_t, kColorCount> default_colors() {
        std::array<uint32_t, kColorCount> out{};
        out[1] = pack_rgba(0, 0, 0, 255);
        out[2] = pack_rgba(255, 255, 255, 255);
        return out;
    }

    // The colour of an id: -1 from the script globals (takes the script-globals mutex, so call it
    // after the World lock and never with that mutex held), any other id entry (id mod 256).
    uint32_t color(int16_t id) const;
    // The same for a caller that already holds the script-globals mutex.
    uint32_t color(int16_t id, const script::GlobalTable& globals) const;
    // Entry id (0..255).
    uint32_t entry(uint8_t id) const { return colors[id]; }
    // Replaces the given bytes of entry id; channels given as none stay (ColorSet).
    void set_channels(uint8_t id, std::optional<uint8_t> r, std::optional<uint8_t> g, std::optional<uint8_t> b,
                      std::optional<uint8_t> a);
    // Replaces entry id whole.
    void set(uint8_t id, uint32_t rgba) { colors[id] = rgba; }

    bool operator==(const ColorManager&) const = default;
};

// The colour of id -1 from the given red, green, blue and alpha globals (each its low byte).
constexpr uint32_t color_from_global_ints(int32_t r, int32_t g, int32_t b, int32_t a) {
    return pack_rgba(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
                     static_cast<uint8_t>(a));
}

}  // namespace lumo::subsystem::resources
