// Codec pieces shared by the saved records of the save slots and of the global save data: the script
// value `Variant` in the binary record encoding (engine/utils/record_codec.h).
//
// A value is its u32 kind tag (the `VariantKind` number) followed by its payload:
//   Nil, True      nothing
//   Int            i32
//   Float          f32
//   String         string (u64 byte length, UTF-8 bytes)
//   ConstString    string, then u32 byte-code offset of the literal
//   Table          u64 entry count; per entry an i32 key and a value; then u32 count, u32 next_index
//   SavedStackInfo u64 stack_base, stack_pos, return_addr, args
// Table entries are written in the table's own iteration order; `count` and `next_index` are stored
// as they are, never recomputed. A key that occurs twice reads back as its later value.
#pragma once

#include "engine/script/variant.h"
#include "engine/utils/record_codec.h"

#include <cstdint>
#include <span>
#include <vector>

namespace lumo::subsystem {

// Smallest encoded value (Nil and True: the tag alone).
inline constexpr uint64_t kMinEncodedVariantBytes = 4;

// Encoded size of one value: 4 for Nil and True, 8 for Int and Float, 12 + length for String,
// 16 + length for ConstString, 36 for SavedStackInfo, and for a Table 12 + (4 + entry size) per entry
// + 8. Malformed UTF-8 is measured as it will be written (repaired).
uint64_t encoded_variant_size(const script::Variant& value);

// Writes one value. Tables nested deeper than the writer's depth limit fail the writer.
void write_variant(utils::RecordWriter& out, const script::Variant& value);
// A sequence of values: u64 count, then each value.
void write_variants(utils::RecordWriter& out, std::span<const script::Variant> values);

// Reads one value; Nil once the reader has failed (a tag of 8 or more, input ending early, a string
// that is not UTF-8, tables nested past the reader's depth limit).
script::Variant read_variant(utils::RecordReader& in);
// A sequence of values written by `write_variants`.
std::vector<script::Variant> read_variants(utils::RecordReader& in);

}  // namespace lumo::subsystem
