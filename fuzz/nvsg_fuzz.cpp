// Feeds arbitrary bytes to the hzc1/NVSG decoder and everything built on it: the graph loaders,
// frame conversion, parts tone, eviction and restore. Any input must end in a value or an error.
#include "engine/subsystem/resources/graph_buff.h"
#include "engine/subsystem/resources/texture.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace lumo::subsystem::resources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    // A lower inflate cap keeps each run fast; the bounds logic is the same.
    constexpr uint64_t kCap = 16u << 20;

    auto t = decode_nvsg(bytes, kNvsgAnyType, kCap);
    if (t.ok()) {
        size_t n = std::min<size_t>(t->frames.size(), 4);
        for (size_t i = 0; i < n; ++i) {
            auto img = t->frame_image(i);
            if (img.ok() && !img->well_formed()) __builtin_trap();
            (void)t->apply_color_tone(i, 150, 50, 100);
        }
        (void)t->frame_image(t->frames.size());
    }

    GraphBuff g;
    if (load_graph(g, "fuzz/a", bytes).ok() || load_mask_graph(g, "fuzz/a", bytes).ok()) {
        if (!g.image || !g.image->well_formed()) __builtin_trap();
        (void)g.alpha_plane();
        (void)g.draw_rect(g.width, g.height, RectF{1, 1, 0, 0});
        g.evict_cpu_pixels();
        (void)g.hit_mask_test(0, 0);
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        auto read = [&](std::string_view) -> lumo::Result<std::vector<uint8_t>> { return copy; };
        if (g.restore_pixels(read).is_error()) __builtin_trap();
        g.set_color_tone(120, 80, 100);
    }
    GraphBuff gaiji;
    (void)load_gaiji_graph(gaiji, "fuzz/g", bytes);

    NvsgTexture parts;
    if (parts.load_parts("fuzz/p", bytes).ok() && !parts.frames.empty()) {
        auto frame = parts.frame_image(0);
        GraphBuff target;
        std::vector<uint8_t> px(16 * 16 * 4, 0);
        (void)target.load_from_buff(std::move(px), 16, 16, 16, 16, 0.0f, 0, 0);
        if (frame.ok())
            (void)copy_rect_clipped(*frame, 0, 0, frame->width, frame->height, target, parts.offset_x, parts.offset_y);
    }
    return 0;
}
