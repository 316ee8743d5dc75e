#!/usr/bin/env python3
"""Generates na_wmv_player/vc1_tables.{h,cpp}: the code tables of the VC-1 (WMV3/WVC1) decoder.

The numbers come from the JSON code tables in tools/gen_codec_tables/tables/vc1/ (see
tables/MANIFEST.md for where each was read and how it was checked): AC coding sets 6 and 7, the P
CBPCY codes, the motion vector differential codes, the TTMB, TTBLK and SUBBLKPAT codes and the
Norm-6 bitplane tile code. AC coding sets 0-5, the DC differential codes and the I CBPCY code are
MS-MPEG4's, written once by gen_msmpeg4.py into msmpeg4_tables.{h,cpp}; this header names them as
VC-1 calls them, and takes the order of sets 0-5 from tables/msmpeg4/rl_table_map.json. The output is
committed; run this only to refresh it, from the repository's top folder:

    python3 tools/gen_codec_tables/gen_vc1.py tools/gen_codec_tables/tables na_wmv_player
"""
import sys

sys.dont_write_bytecode = True  # the check in the build runs this in the source tree: leave no cache there
from wmv_table_writer import arguments, codes_of, comment, emit_group, emit_run_level, load, set_name, write

OWN_AC_FILES = {6: "vc1/ac_coding_set_6_high_rate_intra", 7: "vc1/ac_coding_set_7_high_rate_inter"}

ABOUT = [
    "The code tables of the VC-1 decoder. AC coding sets 0-5, the DC differential codes and the CBPCY",
    "code of I pictures are MS-MPEG4's, kept once in msmpeg4_tables.h and named here as VC-1 calls",
    "them; the rest are VC-1's own.",
]


def main():
    root, out_dir = arguments()
    h = ["using msmpeg4_tables::Code;", "using msmpeg4_tables::RunLevelSource;", ""]
    cpp = []

    # AC coding sets: 0-5 point into MS-MPEG4's run-level codes, 6-7 are written here.
    rl_map = load(root, "msmpeg4/rl_table_map")
    assert sorted(rl_map["values"]) == list(range(6))
    entries, names = [], []
    for s in range(8):
        if s < 6:
            i = rl_map["values"].index(s)
            entries.append(f"&msmpeg4_tables::kRunLevel[{i}]")
            names.append(f"{s} {set_name(rl_map['files'][i])}")
        else:
            record = emit_run_level(f"kAc{s}", load(root, OWN_AC_FILES[s]), cpp)
            cpp.append(f"const RunLevelSource kAc{s} = {record};")
            entries.append(f"&kAc{s}")
            names.append(f"{s} {set_name(OWN_AC_FILES[s])}")
    cpp.append("const RunLevelSource* const kAcCodingSets[8] = {")
    cpp.append("    " + ", ".join(entries[:4]) + ",")
    cpp.append("    " + ", ".join(entries[4:]) + ",")
    cpp.append("};")
    h += comment(f"The eight AC coding sets by index: {', '.join(names)}. Sets 0-5 are MS-MPEG4's run-level codes.")
    h.append("extern const RunLevelSource* const kAcCodingSets[8];")

    h += ["// DC differential codes: set * 2 + (0 luma, 1 chroma); symbol kDcEscape is the escape.",
          "using msmpeg4_tables::kDc;", "using msmpeg4_tables::kDcCount;", "using msmpeg4_tables::kDcEscape;",
          "// CBPCY of I pictures (symbol: the six coded-block bits): MS-MPEG4's intra macroblock code.",
          "inline constexpr const Code (&kCbpcyI)[msmpeg4_tables::kIntraMbCount] = msmpeg4_tables::kIntraMb;",
          "constexpr uint32_t kCbpcyICount = msmpeg4_tables::kIntraMbCount;"]

    emit_group(h, cpp, "// CBPCY of P pictures by CBPTAB.", "CbpcyP",
               [codes_of(load(root, f"vc1/cbpcy_p_picture_{i}")) for i in range(4)], 64)
    emit_group(h, cpp, "// Motion vector differential codes by MVTAB (symbol: index 0..72).", "MvData",
               [codes_of(load(root, f"vc1/mvdata_{i}")) for i in range(4)], 73)
    emit_group(h, cpp, "// Macroblock transform type codes by quantizer class (0: PQUANT < 5, 1: 5..12, 2: >= 13).",
               "Ttmb", [codes_of(load(root, f"vc1/ttmb_{i}")) for i in range(3)], 16)
    emit_group(h, cpp, "// Block transform type codes by quantizer class.", "Ttblk",
               [codes_of(load(root, f"vc1/ttblk_{i}")) for i in range(3)], 8)
    emit_group(h, cpp, "// Sub-block pattern codes by quantizer class (symbol: pattern - 1).", "Subblkpat",
               [codes_of(load(root, f"vc1/subblkpat_{i}")) for i in range(3)], 15)
    norm6 = load(root, "vc1/bitplane_norm6")
    assert norm6["complete_prefix_code"] is False
    emit_group(h, cpp, "// Norm-6 bitplane tile codes (symbol: the six tile bits, bit 0 first in raster order).\n"
               "// The code is incomplete: some bit strings are no tile.", "Norm6", [codes_of(norm6)], 64)

    write(out_dir, "vc1_tables", "gen_vc1.py", ABOUT, ["<cstdint>", "", '"na_wmv_player/msmpeg4_tables.h"'],
          "wmv_decoder::vc1", h, cpp)


if __name__ == "__main__":
    main()
