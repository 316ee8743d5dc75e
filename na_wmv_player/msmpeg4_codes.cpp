/*
 * Converts the static code sources into ready lookup tables inside a function-local static, so the
 * first call of get() does all the work and later calls return the same constant object.
 */
#include "na_wmv_player/msmpeg4_codes.h"

#include <vector>

#include "na_wmv_player/msmpeg4_tables.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::msmpeg4 {

namespace tables = msmpeg4_tables;

const SharedCodes& SharedCodes::get() {
    static const SharedCodes shared = [] {
        SharedCodes t;
        t.intra_mb_table = vlc::table_of(tables::kIntraMb, tables::kIntraMbCount);
        for (int s = 0; s < 2; ++s)
            for (int k = 0; k < 2; ++k) t.dc_tables[s][k] = vlc::table_of(tables::kDc[s * 2 + k], tables::kDcCount);
        for (int i = 0; i < 6; ++i) {
            const tables::RunLevelSource& src = tables::kRunLevel[i];
            // The code list is one entry longer than the run and level lists, so n is both the
            // number of pairs to copy and the index of the last code.
            const uint32_t n = src.count - 1;
            t.run_level_tables[i] = vlc::finish_run_level_table(
                vlc::table_of(src.codes, src.count), std::vector<uint8_t>(src.runs, src.runs + n),
                std::vector<uint8_t>(src.levels, src.levels + n), n, src.last_start);
        }
        return t;
    }();
    return shared;
}

}  // namespace wmv_decoder::msmpeg4
