/*
 * Resizes an RGBA picture by copying, for each target pixel, the one source pixel its position
 * maps to, without blending.
 */
#include "engine/subsystem/resources/videoplayer/threaded/rgba_scale.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::videoplayer::threaded {

bool scale_rgba_nearest(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th,
                        std::vector<uint8_t>& out) {
    sw = std::max(sw, 1u);
    sh = std::max(sh, 1u);
    tw = std::max(tw, 1u);
    th = std::max(th, 1u);
    // Dividing avoids the overflow that sw * sh * 4 could cause; a source too short returns before
    // `out` is touched.
    if (src.size() / 4 / sw < sh) return false;
    out.assign(size_t{tw} * th * 4, 0);
    for (uint32_t y = 0; y < th; ++y) {
        // Shrinking 4 rows to 2, y = 0 and 1 read source rows 0 and 2.
        const uint64_t sy = std::min<uint64_t>(uint64_t{y} * sh / th, sh - 1);
        for (uint32_t x = 0; x < tw; ++x) {
            const uint64_t sx = std::min<uint64_t>(uint64_t{x} * sw / tw, sw - 1);
            std::copy_n(src.data() + (sy * sw + sx) * 4, 4, out.data() + (size_t{y} * tw + x) * 4);
        }
    }
    return true;
}

}  // namespace lumo::subsystem::resources::videoplayer::threaded
