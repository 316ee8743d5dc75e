#!/usr/bin/env python3
"""Generates na_wmv_player/msmpeg4_tables.{h,cpp}: the code tables that WMV1/WMV2 and VC-1 both took
from MS-MPEG4, kept once, and the code records every WMV and VC-1 table is written in.

The numbers come from the JSON code tables in tools/gen_codec_tables/tables/msmpeg4/ (see
tables/MANIFEST.md for where each was read and how it was checked): the six run-level coefficient
tables in MS-MPEG4 order as rl_table_map.json lists them (VC-1 AC coding sets 0-5), the two DC
differential sets (luma and chroma each) and the intra macroblock code (VC-1's CBPCY of I pictures).
gen_vc1.py and gen_wmv2.py write their own tables against these records and name the shared ones.
The output is committed; run this only to refresh it, from the repository's top folder:

    python3 tools/gen_codec_tables/gen_msmpeg4.py tools/gen_codec_tables/tables na_wmv_player
"""
import os
import sys

sys.dont_write_bytecode = True  # the check in the build runs this in the source tree: leave no cache there
from wmv_table_writer import arguments, codes_of, comment, emit_group, emit_run_level, load, set_name, write

DC_FILES = ["dc_differential_set0_low_motion_luma", "dc_differential_set0_low_motion_chroma",
            "dc_differential_set1_high_motion_luma", "dc_differential_set1_high_motion_chroma"]

ABOUT = [
    "The code tables MS-MPEG4 handed down to both WMV1/WMV2 (wmv2_tables.h) and VC-1 (vc1_tables.h),",
    "kept once: the code record every WMV and VC-1 table is written in, the run-level record, the six",
    "run-level coefficient codes (VC-1 AC coding sets 0-5), the DC differential codes and the intra",
    "macroblock code (VC-1's CBPCY of I pictures).",
]


def main():
    root, out_dir = arguments()
    h = ["// One code: its bits (most significant first), its length and its symbol.",
         "struct Code {", "    uint32_t code;", "    uint8_t length;", "    uint16_t symbol;", "};", "",
         "// A run-level coefficient code: codes with symbol = index, the last code the escape; code i",
         "// below the escape stands for runs[i] and levels[i], and codes from last_start on end the block.",
         "struct RunLevelSource {", "    const Code* codes;", "    uint32_t count;  // with the escape",
         "    const uint8_t* runs;", "    const uint8_t* levels;", "    uint32_t last_start;", "};", ""]
    cpp = []

    rl_map = load(root, "msmpeg4/rl_table_map")
    assert sorted(rl_map["values"]) == list(range(6)) and len(rl_map["files"]) == 6
    records = []
    for i, f in enumerate(rl_map["files"]):
        name = os.path.splitext(f)[0]
        assert name.startswith(f"msmpeg4/ac_coding_set_{rl_map['values'][i]}_"), f
        records.append(emit_run_level(f"kRl{i}", load(root, name), cpp))
    cpp.append("const RunLevelSource kRunLevel[6] = {")
    cpp += [f"    {r}," for r in records]
    cpp.append("};")
    names = ", ".join(f"{i} {set_name(f)}" for i, f in enumerate(rl_map["files"]))
    h += comment(f"The six run-level codes by MS-MPEG4 (and WMV2) table index: {names}.")
    h.append("extern const RunLevelSource kRunLevel[6];")

    dc = []
    for f in DC_FILES:
        t = load(root, "msmpeg4/" + f)
        assert t["escape_index"] == 119
        dc.append(codes_of(t))
    emit_group(h, cpp, "// DC differential codes: set * 2 + (0 luma, 1 chroma); symbol 119 is the escape.", "Dc", dc, 120)
    h.append("constexpr uint32_t kDcEscape = 119;")
    emit_group(h, cpp, "// The intra macroblock code (symbol: the six coded-block bits).", "IntraMb",
               [codes_of(load(root, "msmpeg4/cbpcy_i_picture"))], 64)

    write(out_dir, "msmpeg4_tables", "gen_msmpeg4.py", ABOUT, ["<cstdint>"], "wmv_decoder::msmpeg4_tables", h, cpp)


if __name__ == "__main__":
    main()
