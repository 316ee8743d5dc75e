/*
 * Derives, per last flag, the highest level of each run and the highest run of each level, then
 * moves the codes and lists into the table.
 */
#include "na_wmv_player/vlc.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vlc {

RunLevelTable finish_run_level_table(Vlc codes, std::vector<uint8_t> runs, std::vector<uint8_t> levels, uint32_t n,
                                     uint32_t last_start) {
    RunLevelTable t;
    for (uint32_t i = 0; i < n && i < runs.size() && i < levels.size(); ++i) {
        const unsigned last = i >= last_start ? 1 : 0;
        const uint8_t r = runs[i], l = levels[i];
        // Each maxima row has 65 entries, so larger values are left out here but stay in the
        // lists.
        if (r > 64 || l > 64) continue;
        t.max_level[last][r] = std::max(t.max_level[last][r], l);
        t.max_run[last][l] = std::max(t.max_run[last][l], r);
    }
    t.codes = std::move(codes);
    t.runs = std::move(runs);
    t.levels = std::move(levels);
    t.n = n;
    t.last_start = last_start;
    return t;
}

}  // namespace wmv_decoder::vlc
