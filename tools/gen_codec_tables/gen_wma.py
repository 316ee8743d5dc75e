#!/usr/bin/env python3
"""Generates na_wmv_player/wma/tables.{h,cpp}: the code tables of the WMA v1/v2 and WMA Pro decoders.

The numbers come from the JSON code tables kept in tools/gen_codec_tables/tables/ (wma/*.json and
wmapro/*.json, see their MANIFEST.md for where each was read and how it was checked). The
output is committed, so the build needs neither Python nor the JSON files; run this only to refresh
the tables:

    python3 tools/gen_codec_tables/gen_wma.py tools/gen_codec_tables/tables na_wmv_player/wma

WMA v1/v2 coefficient sets keep their explicit codes (code index = symbol) and the level run
counts from which the decoder derives run and level. WMA Pro tables are stored as code lengths in
code order with their raw symbols: assigning codes canonically from the lengths gives the listed
codes, which this script checks before writing anything.
"""
import json
import os
import sys


def load(root, name):
    with open(os.path.join(root, name)) as f:
        return json.load(f)


def c_array(ctype, name, values, per_line=16, fmt=str):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(fmt(v) for v in values[i:i + per_line]) + ",")
    return "const %s %s[%d] = {\n%s\n};\n" % (ctype, name, len(values), "\n".join(lines))


def float_literal(v):
    s = repr(float(v))
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


def canonical_codes(lengths):
    """Codes assigned in list order from the lengths, each following the previous in code space."""
    codes = []
    c = 0
    for n in lengths:
        if c & ((1 << (32 - n)) - 1):
            raise ValueError("lengths not in canonical order")
        codes.append(format(c >> (32 - n), "0%db" % n))
        c += 1 << (32 - n)
    if c != 1 << 32:
        raise ValueError("incomplete code")
    return codes


def main():
    if len(sys.argv) != 3:
        sys.stderr.write("usage: gen_wma.py <tables folder> <output folder>\n")
        return 2
    root, out = sys.argv[1], sys.argv[2]
    cpp = []
    hdr = []

    # WMA v1/v2 coefficient sets.
    expected = [(666, 60), (555, 40), (1336, 340), (1072, 180), (476, 70), (435, 40)]
    for i, (n, groups) in enumerate(expected):
        d = load(root, "wma/coef_vlc_set_%d.json" % i)
        codes = d["codes"]
        if len(codes) != n or len(d["level_run_counts"]) != groups:
            raise ValueError("coefficient set %d has the wrong size" % i)
        if [s for _, s in codes] != list(range(n)):
            raise ValueError("coefficient set %d is not in symbol order" % i)
        if sum(d["level_run_counts"]) != n - 2:
            raise ValueError("coefficient set %d: level run counts do not add up" % i)
        cpp.append(c_array("uint32_t", "kCoefCodes%d" % i, [int(c, 2) for c, _ in codes], 12, lambda v: "0x%X" % v))
        cpp.append(c_array("uint8_t", "kCoefLengths%d" % i, [len(c) for c, _ in codes], 24))
        cpp.append(c_array("uint16_t", "kCoefLevelRuns%d" % i, d["level_run_counts"], 16))
    cpp.append("const CoefficientTableSet kCoefficientSets[6] = {\n" + "".join(
        "    {kCoefCodes%d, kCoefLengths%d, kCoefLevelRuns%d, %d, %d},\n" % (i, i, i, n, g)
        for i, (n, g) in enumerate(expected)) + "};\n")

    d = load(root, "wma/exponent_vlc_aac_scalefactor.json")
    codes = d["codes"]
    if len(codes) != 121 or [s for _, s in codes] != list(range(121)) or codes[60][0] != "0":
        raise ValueError("exponent table is not the expected one")
    cpp.append(c_array("uint32_t", "kExponentCodes", [int(c, 2) for c, _ in codes], 12, lambda v: "0x%X" % v))
    cpp.append(c_array("uint8_t", "kExponentLengths", [len(c) for c, _ in codes], 24))

    d = load(root, "wma/lsp_codebook.json")
    rows = d["values"]
    if len(rows) != 10 or any(len(r) != 16 for r in rows):
        raise ValueError("LSP codebook is not 10 x 16")
    cpp.append("const float kLspCodebook[10][16] = {\n" + "".join(
        "    {" + ", ".join(float_literal(v) for v in r) + "},\n" for r in rows) + "};\n")

    # WMA Pro tables: lengths in code order and raw symbols.
    pro = [("kProScaleDelta", "scale_factor_delta", 121, -60),
           ("kProScaleRunLevel", "scale_factor_run_level", 120, 0),
           ("kProCoef0", "coef_run_level_0", 272, 0),
           ("kProCoef1", "coef_run_level_1", 244, 0),
           ("kProVec4", "vec4", 127, -1),
           ("kProVec2", "vec2", 137, -1),
           ("kProVec1", "vec1", 101, 0)]
    for cname, fname, n, offset in pro:
        d = load(root, "wmapro/%s.json" % fname)
        codes = d["codes"]
        if len(codes) != n or d["symbol_offset"] != offset:
            raise ValueError("%s has the wrong size or offset" % fname)
        lengths = [len(c) for c, _ in codes]
        if canonical_codes(lengths) != [c for c, _ in codes]:
            raise ValueError("%s is not in canonical code order" % fname)
        cpp.append(c_array("int8_t", cname + "Lengths", lengths, 24))
        cpp.append(c_array("uint16_t", cname + "Symbols", [s for _, s in codes], 16))
        if fname == "scale_factor_run_level":
            cpp.append(c_array("uint8_t", "kProScaleRun", d["run"], 24))
            cpp.append(c_array("uint8_t", "kProScaleLevel", d["level"], 24))
        if fname.startswith("coef_run_level"):
            k = fname[-1]
            cpp.append(c_array("uint16_t", "kProCoef%sRun" % k, d["run"], 16))
            cpp.append(c_array("float", "kProCoef%sLevel" % k, d["level"], 12, float_literal))

    hdr.append("""// GENERATED by tools/gen_codec_tables/gen_wma.py; do not edit by hand.
// The code tables of the WMA v1/v2 and WMA Pro decoders. The numbers are the codecs' published code
// tables (the v1/v2 exponent code is the MPEG-4 AAC scalefactor codebook of ISO/IEC 14496-3).
#pragma once

#include <cstddef>
#include <cstdint>

namespace wmv_decoder::wma::tables {

// One WMA v1/v2 coefficient code: code i is the Huffman code of coefficient symbol i (0 escape,
// 1 end of block, 2 onward a level and run pair derived from the level run counts).
struct CoefficientTableSet {
    const uint32_t* codes;
    const uint8_t* lengths;
    const uint16_t* level_run_counts;
    size_t count;
    size_t level_groups;
};

extern const CoefficientTableSet kCoefficientSets[6];
extern const uint32_t kExponentCodes[121];
extern const uint8_t kExponentLengths[121];
extern const float kLspCodebook[10][16];
""")
    for cname, fname, n, offset in pro:
        hdr.append("extern const int8_t %sLengths[%d];\nextern const uint16_t %sSymbols[%d];\n" % (cname, n, cname, n))
    hdr.append("""extern const uint8_t kProScaleRun[120];
extern const uint8_t kProScaleLevel[120];
extern const uint16_t kProCoef0Run[272];
extern const float kProCoef0Level[272];
extern const uint16_t kProCoef1Run[244];
extern const float kProCoef1Level[244];

}  // namespace wmv_decoder::wma::tables
""")
    with open(os.path.join(out, "tables.h"), "w") as f:
        f.write("".join(hdr))
    with open(os.path.join(out, "tables.cpp"), "w") as f:
        f.write("// GENERATED by tools/gen_codec_tables/gen_wma.py; do not edit by hand.\n"
                "#include \"na_wmv_player/wma/tables.h\"\n\nnamespace wmv_decoder::wma::tables {\n\n")
        # The per-set arrays must precede the set list that points at them.
        f.write("namespace {\n")
        body = "\n".join(cpp)
        f.write(body.replace("const CoefficientTableSet kCoefficientSets", "}  // namespace\n\nconst CoefficientTableSet kCoefficientSets", 1))
        f.write("\n}  // namespace wmv_decoder::wma::tables\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
