// Writes `.bin` packs for tests, benchmarks and the demo-game maker. Names are encoded in a chosen
// code page (or given as raw bytes); the data of each entry follows the name table in the order the
// entries were added. A raw mode (RawPack) states every field itself, to make malformed packs: wrong
// counts and name-table sizes, name offsets into the middle of a name, out-of-range data, truncation.
#pragma once

#include "engine/utils/nls.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::tools {

// One 12-byte entry record as stored.
struct RawPackRecord {
    uint32_t name_offset = 0;
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
};

// A pack spelled out field by field. `build` writes: header, records, name table, `data`; a header
// field left unset is computed from the parts, and `truncate_to` cuts the finished bytes.
struct RawPack {
    std::optional<uint32_t> entry_count;      // default: records.size()
    std::optional<uint32_t> name_table_size;  // default: name_table.size()
    std::vector<RawPackRecord> records;
    std::vector<uint8_t> name_table;
    std::vector<uint8_t> data;                // bytes after the name table (entry data)
    std::optional<size_t> truncate_to;

    // Offset of the first byte after the name table (where `data` begins).
    uint64_t data_start() const { return 8 + 12 * uint64_t(records.size()) + name_table.size(); }
    std::vector<uint8_t> build() const;
};

class PackWriter {
public:
    explicit PackWriter(utils::Nls nls = utils::Nls::ShiftJIS) : nls_(nls) {}

    // Adds an entry whose name (UTF-8) is encoded in the writer's code page.
    PackWriter& add(std::string_view name, std::span<const uint8_t> data);
    PackWriter& add(std::string_view name, std::string_view data);
    // Adds an entry whose stored name bytes are given as they are.
    PackWriter& add_raw_name(std::span<const uint8_t> name_bytes, std::span<const uint8_t> data);
    PackWriter& add_raw_name(std::string_view name_bytes, std::string_view data);

    // The well-formed pack, as a RawPack to bend before building.
    RawPack to_raw() const;
    std::vector<uint8_t> build() const { return to_raw().build(); }

    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<uint8_t> name;
        std::vector<uint8_t> data;
    };
    utils::Nls nls_;
    std::vector<Entry> entries_;
};

// A pack of `count` entries named "{prefix}{number:07}.ogg" (number 0, 1, ...), each of the same
// `data_size` bytes of zeros at the end of the file (all entries share them): a large index, as
// benchmarks and the hostile games need, at little more than the index's own size.
std::vector<uint8_t> numbered_pack(uint32_t count, std::string_view prefix, uint32_t data_size = 16);

}  // namespace lumo::tools
