// Rescaling an RGBA picture to a movie's target size by nearest sample (MPEG pictures come at their
// own size).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumo::subsystem::resources::videoplayer::threaded {

// Copies `src` (sw x sh RGBA pixels) to `out` at tw x th by nearest sample: output row y takes source
// row min(y*sh/th, sh-1), column x likewise; sizes of 0 count as 1. False (out untouched) when `src`
// is shorter than sw x sh pixels.
bool scale_rgba_nearest(std::span<const uint8_t> src, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th,
                        std::vector<uint8_t>& out);

}  // namespace lumo::subsystem::resources::videoplayer::threaded
