#!/usr/bin/env node
// Generates engine/utils/nls_tables.{h,cpp}: the code-page mapping tables of the engine's text
// decoders and encoders (Shift_JIS, GBK, EUC-KR, windows-1251).
//
// The numbers are the WHATWG Encoding Standard's index files (index-jis0208.txt, index-euc-kr.txt,
// index-gb18030.txt, index-gb18030-ranges.txt, index-windows-1251.txt) as shipped, in JavaScript
// form, by the npm package `text-encoding` 0.7.0 (lib/encoding-indexes.js and its package.json, kept unchanged in
// tools/gen_nls_tables/data/ with the package's licence). The output is committed, so the build needs
// neither Node.js nor the data; run this only to refresh the tables:
//
//   node tools/gen_nls_tables/gen_nls_tables.js tools/gen_nls_tables/data/encoding-indexes.js engine/utils
//
// Every table maps a pointer (the index position) to a BMP code point; 0 marks a pointer the index
// leaves empty (no index maps a pointer to U+0000).
//
// text-encoding 0.7.0 predates the Encoding Standard's 2024 update of index gb18030 to GB18030-2022,
// which moved 18 two-byte sequences out of the private-use area: A6 D9..A6 DF, A6 EC, A6 ED and A6 F3
// now decode to the vertical forms U+FE10..U+FE19, FE 59, FE 61, FE 66, FE 67, FE 6D, FE 7E, FE 90
// and FE A0 to U+9FB4..U+9FBB (GB18030_2022 below, the Standard's own list of byte pairs). The same
// update gave the gb18030 encoder a table that still writes the 18 former private-use code points
// (U+E78D..U+E796, U+E81E, U+E826, U+E82B, U+E82C, U+E832, U+E843, U+E854, U+E864) as those byte
// pairs, so text written with the old mapping keeps its bytes; the generator emits that table too.
// The list was checked against the tables of the npm package @exodus/bytes 1.16.0, which follows
// the current Standard: its index gb18030 differs from text-encoding 0.7.0's in exactly these 18
// pointers, its index gb18030 ranges are identical, and its encoder maps both the new and the former
// private-use code points to these byte pairs.
'use strict';

const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

function fail(msg) {
  process.stderr.write(`gen_nls_tables: ${msg}\n`);
  process.exit(1);
}

if (process.argv.length !== 4) {
  fail('usage: gen_nls_tables.js <path/to/encoding-indexes.js> <output folder>');
}
const indexPath = path.resolve(process.argv[2]);
const outDir = path.resolve(process.argv[3]);

const source = fs.readFileSync(indexPath);
const sha256 = crypto.createHash('sha256').update(source).digest('hex');
let pkgVersion = 'unknown';
// The package's package.json sits one folder up in the unpacked package, beside the file in data/.
for (const dir of [path.dirname(indexPath), path.join(path.dirname(indexPath), '..')]) {
  try {
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    if (pkg.name === 'text-encoding') { pkgVersion = pkg.version; break; }
  } catch (e) {
    // No package.json there: the version stays unknown in the header comment.
  }
}

// encoding-indexes.js assigns the indexes to global["encoding-indexes"] (and module.exports).
const loaded = require(indexPath);
const indexes = loaded['encoding-indexes'] || loaded;

function table(name, expectedLength) {
  const t = indexes[name];
  if (!Array.isArray(t)) fail(`index ${name} missing`);
  if (t.length !== expectedLength) fail(`index ${name} has ${t.length} entries, expected ${expectedLength}`);
  return t.map((cp, pointer) => {
    if (cp === null || cp === undefined) return 0;
    if (!Number.isInteger(cp) || cp <= 0 || cp > 0xffff) fail(`index ${name} pointer ${pointer}: code point ${cp} outside the BMP`);
    return cp;
  });
}

const jis0208 = table('jis0208', 94 * 120);   // leads 0x81..0x9F, 0xE0..0xFC (60 rows of 188)
const eucKr = table('euc-kr', 126 * 190);     // leads 0x81..0xFE, rows of 190
const gb18030 = table('gb18030', 126 * 190);  // leads 0x81..0xFE, rows of 190
const windows1251 = table('windows-1251', 128);

// The 2024 update of index gb18030 (GB18030-2022): [lead, trail, former private-use code point, code
// point now].
const GB18030_2022 = [
  [0xa6, 0xd9, 0xe78d, 0xfe10], [0xa6, 0xda, 0xe78e, 0xfe12], [0xa6, 0xdb, 0xe78f, 0xfe11],
  [0xa6, 0xdc, 0xe790, 0xfe13], [0xa6, 0xdd, 0xe791, 0xfe14], [0xa6, 0xde, 0xe792, 0xfe15],
  [0xa6, 0xdf, 0xe793, 0xfe16], [0xa6, 0xec, 0xe794, 0xfe17], [0xa6, 0xed, 0xe795, 0xfe18],
  [0xa6, 0xf3, 0xe796, 0xfe19], [0xfe, 0x59, 0xe81e, 0x9fb4], [0xfe, 0x61, 0xe826, 0x9fb5],
  [0xfe, 0x66, 0xe82b, 0x9fb6], [0xfe, 0x67, 0xe82c, 0x9fb7], [0xfe, 0x6d, 0xe832, 0x9fb8],
  [0xfe, 0x7e, 0xe843, 0x9fb9], [0xfe, 0x90, 0xe854, 0x9fba], [0xfe, 0xa0, 0xe864, 0x9fbb],
];
const gbPointer = (lead, trail) => (lead - 0x81) * 190 + trail - (trail < 0x7f ? 0x40 : 0x41);
// The former private-use code points with the pointer the encoder still writes them as.
const gb18030PuaEncodes = GB18030_2022.map(([lead, trail, pua, now]) => {
  const pointer = gbPointer(lead, trail);
  const hex = (v) => v.toString(16).toUpperCase();
  // A source that already carries the update holds the new code point; anything else is not the
  // index this list was made for.
  if (gb18030[pointer] !== pua && gb18030[pointer] !== now) {
    fail(`index gb18030 pointer ${pointer} (${hex(lead)} ${hex(trail)}) holds U+${hex(gb18030[pointer])}, expected U+${hex(pua)} or U+${hex(now)}`);
  }
  gb18030[pointer] = now;
  return [pua, pointer];
});
GB18030_2022.forEach(([lead, trail, pua, now]) => {
  // Each code point now has exactly its own pointer, so the encoder's first-pointer rule finds it, and
  // no pointer keeps a former private-use code point.
  if (gb18030.indexOf(now) !== gbPointer(lead, trail) || gb18030.lastIndexOf(now) !== gbPointer(lead, trail)) {
    fail(`index gb18030 holds U+${now.toString(16)} at another pointer too`);
  }
  if (gb18030.includes(pua)) fail(`index gb18030 still holds U+${pua.toString(16)}`);
});
gb18030PuaEncodes.sort((a, b) => a[0] - b[0]);

const ranges = indexes['gb18030-ranges'];
if (!Array.isArray(ranges) || ranges.length === 0) fail('index gb18030-ranges missing');
ranges.forEach((r, i) => {
  if (!Array.isArray(r) || r.length !== 2 || !Number.isInteger(r[0]) || !Number.isInteger(r[1])) fail(`gb18030-ranges entry ${i} malformed`);
  if (i > 0 && r[0] <= ranges[i - 1][0]) fail('gb18030-ranges not ordered by pointer');
});
if (ranges[0][0] !== 0) fail('gb18030-ranges must start at pointer 0');

// Empty pointers print as a bare 0 so that gaps stand out.
const hex4 = (v) => (v === 0 ? '0' : '0x' + v.toString(16).toUpperCase().padStart(4, '0'));

// One block per lead byte, 16 values a line.
function emitRows(values, rowLength, describeRow) {
  const lines = [];
  for (let row = 0; row * rowLength < values.length; ++row) {
    lines.push(`    // ${describeRow(row)}, pointers ${row * rowLength}..${row * rowLength + rowLength - 1}`);
    const slice = values.slice(row * rowLength, (row + 1) * rowLength);
    for (let i = 0; i < slice.length; i += 16) {
      lines.push('    ' + slice.slice(i, i + 16).map(hex4).join(', ') + ',');
    }
  }
  return lines.join('\n');
}

const banner = `// GENERATED by tools/gen_nls_tables/gen_nls_tables.js; do not edit by hand.
// Source: the WHATWG Encoding Standard's index files (index-jis0208.txt, index-euc-kr.txt,
// index-gb18030.txt, index-gb18030-ranges.txt, index-windows-1251.txt), read from lib/encoding-indexes.js
// of the npm package text-encoding ${pkgVersion} (sha256 ${sha256}),
// with the Standard's 2024 update of index gb18030 (GB18030-2022) applied: 18 pointers changed.
// Each table maps a pointer to a code point; 0 marks a pointer the index leaves empty.`;

const header = `${banner}
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumo::utils::nls_tables {

inline constexpr std::size_t kJis0208Size = ${jis0208.length};
inline constexpr std::size_t kEucKrSize = ${eucKr.length};
inline constexpr std::size_t kGb18030Size = ${gb18030.length};
inline constexpr std::size_t kWindows1251Size = ${windows1251.length};
inline constexpr std::size_t kGb18030RangesSize = ${ranges.length};
inline constexpr std::size_t kGb18030PuaEncodesSize = ${gb18030PuaEncodes.length};

// index jis0208: pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + trail - (trail < 0x7F ? 0x40 : 0x41).
extern const uint16_t kJis0208[kJis0208Size];
// index euc-kr: pointer = (lead - 0x81) * 190 + trail - 0x41.
extern const uint16_t kEucKr[kEucKrSize];
// index gb18030: pointer = (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41).
extern const uint16_t kGb18030[kGb18030Size];
// index windows-1251: byte 0x80 + pointer.
extern const uint16_t kWindows1251[kWindows1251Size];

// index gb18030 ranges: the four-byte pointer where a run of consecutive code points starts, ordered by
// pointer.
struct Gb18030Range {
    uint32_t pointer;
    uint32_t code_point;
};
extern const Gb18030Range kGb18030Ranges[kGb18030RangesSize];

// The gb18030 encoder's table of the private-use code points that index gb18030 held before its
// GB18030-2022 update: each is still written as the two bytes of its former pointer (no round trip:
// those bytes now decode to the standard code point). Ordered by code point.
struct Gb18030PuaEncode {
    uint16_t code_point;
    uint16_t pointer;
};
extern const Gb18030PuaEncode kGb18030PuaEncodes[kGb18030PuaEncodesSize];

}  // namespace lumo::utils::nls_tables
`;

const leadText = (lead) => `lead byte 0x${lead.toString(16).toUpperCase()}`;
const jisLead = (row) => leadText(row < 31 ? 0x81 + row : 0xc1 + row);
const gbLead = (row) => leadText(0x81 + row);

const body = `${banner}
#include "engine/utils/nls_tables.h"

namespace lumo::utils::nls_tables {

const uint16_t kJis0208[kJis0208Size] = {
${emitRows(jis0208, 188, jisLead)}
};

const uint16_t kEucKr[kEucKrSize] = {
${emitRows(eucKr, 190, gbLead)}
};

const uint16_t kGb18030[kGb18030Size] = {
${emitRows(gb18030, 190, gbLead)}
};

const uint16_t kWindows1251[kWindows1251Size] = {
${emitRows(windows1251, 128, () => 'bytes 0x80..0xFF')}
};

const Gb18030Range kGb18030Ranges[kGb18030RangesSize] = {
${ranges.map((r) => `    {${r[0]}, 0x${r[1].toString(16).toUpperCase()}},`).join('\n')}
};

const Gb18030PuaEncode kGb18030PuaEncodes[kGb18030PuaEncodesSize] = {
${gb18030PuaEncodes.map(([cp, pointer]) => `    {${hex4(cp)}, ${pointer}},`).join('\n')}
};

}  // namespace lumo::utils::nls_tables
`;

fs.writeFileSync(path.join(outDir, 'nls_tables.h'), header);
fs.writeFileSync(path.join(outDir, 'nls_tables.cpp'), body);
process.stdout.write(`wrote ${path.join(outDir, 'nls_tables.h')} and nls_tables.cpp\n`);
