// The lookup tables of the codes WMV1/WMV2 and VC-1 share (msmpeg4_tables.h), built once per process
// and read by both decoders: the intra macroblock code, the DC differential codes and the six
// run-level coefficient codes. Each decoder's own tables (wmv2's Wmv2Tables, VC-1's CodeTables)
// refer to these instead of building them again.
#pragma once

#include "na_wmv_player/vlc.h"

#include <array>

namespace wmv_decoder::msmpeg4 {

struct SharedCodes {
    vlc::Vlc intra_mb_table;                           // the six coded-block bits (VC-1: CBPCY of I pictures)
    std::array<std::array<vlc::Vlc, 2>, 2> dc_tables;  // [set][0 luma, 1 chroma]
    std::array<vlc::RunLevelTable, 6> run_level_tables;  // by MS-MPEG4 (WMV2) table index

    // Built on first use; lives until the process ends.
    static const SharedCodes& get();
};

}  // namespace wmv_decoder::msmpeg4
