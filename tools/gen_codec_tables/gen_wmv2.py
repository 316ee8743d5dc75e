#!/usr/bin/env python3
"""Generates na_wmv_player/wmv2_tables.{h,cpp}: the code tables of the WMV1/WMV2 video decoder.

The numbers come from the JSON code tables in tools/gen_codec_tables/tables/wmv2/ (see
tables/MANIFEST.md for where each was read and how it was checked): the four inter macroblock codes
and the two motion vector codes. The intra macroblock code, the DC differential codes and the six
run-level tables are MS-MPEG4's, written once by gen_msmpeg4.py into msmpeg4_tables.{h,cpp}; this
header names them. The output is committed; run this only to refresh it, from the repository's top
folder:

    python3 tools/gen_codec_tables/gen_wmv2.py tools/gen_codec_tables/tables na_wmv_player
"""
import sys

sys.dont_write_bytecode = True  # the check in the build runs this in the source tree: leave no cache there
from wmv_table_writer import arguments, codes_of, emit_group, load, write

ABOUT = [
    "The code tables of the WMV1/WMV2 decoder. The intra macroblock code, the DC differential codes",
    "and the six run-level codes are MS-MPEG4's, kept once in msmpeg4_tables.h and named here; the",
    "inter macroblock and motion vector codes are WMV2's own.",
]


def main():
    root, out_dir = arguments()
    h = ["using msmpeg4_tables::Code;", "using msmpeg4_tables::RunLevelSource;", "",
         "// The intra macroblock code (symbol: the six coded-block bits).",
         "using msmpeg4_tables::kIntraMb;", "using msmpeg4_tables::kIntraMbCount;",
         "// DC differential codes: set * 2 + (0 luma, 1 chroma); symbol 119 is the escape.",
         "using msmpeg4_tables::kDc;", "using msmpeg4_tables::kDcCount;",
         "// The six coefficient tables by WMV2 table index (0-2 intra, 3-5 inter).",
         "using msmpeg4_tables::kRunLevel;"]
    cpp = []
    emit_group(h, cpp, "// Inter macroblock codes (symbol bit 0x40: inter; low six bits: coded blocks).", "InterMb",
               [codes_of(load(root, f"wmv2/inter_mb_{t}")) for t in range(4)], 128)
    emit_group(h, cpp, "// Motion vector codes (symbol x * 256 + y, 32 = zero; symbol 0: escape).", "Mv",
               [codes_of(load(root, f"wmv2/mv_table_{t}"), by_symbol=False) for t in range(2)], 1100)
    write(out_dir, "wmv2_tables", "gen_wmv2.py", ABOUT, ["<cstdint>", "", '"na_wmv_player/msmpeg4_tables.h"'],
          "wmv_decoder::wmv2_tables", h, cpp)


if __name__ == "__main__":
    main()
