/*
 * Turns named blobs of bytes into a pack in two stages: PackWriter collects names and data, to_raw
 * computes the offsets, and RawPack::build writes the result. Between the stages the pack is a
 * plain struct, so a caller can alter a field after the offsets are set, and build does not
 * compute them again. numbered_pack fills a RawPack directly, because its records share one block
 * of data.
 */
#include "tools/lib/pack_writer.h"

#include "engine/utils/byte_reader.h"

#include <fmt/format.h>

namespace lumo::tools {

std::vector<uint8_t> RawPack::build() const {
    std::vector<uint8_t> out;
    utils::ByteWriterT w(out);
    // An override changes only the stated count; the loop below still writes each record there is.
    w.u32(entry_count.value_or(static_cast<uint32_t>(records.size())));
    w.u32(name_table_size.value_or(static_cast<uint32_t>(name_table.size())));
    for (const auto& r : records) {
        w.u32(r.name_offset);
        w.u32(r.data_offset);
        w.u32(r.data_size);
    }
    w.bytes(name_table);
    w.bytes(data);
    if (truncate_to && *truncate_to < out.size()) out.resize(*truncate_to);
    return out;
}

PackWriter& PackWriter::add(std::string_view name, std::span<const uint8_t> data) {
    // The name is stored without a terminator, which to_raw adds. Equal names are not merged: each
    // call makes its own entry.
    std::string encoded = utils::nls_encode(nls_, name);
    entries_.push_back({std::vector<uint8_t>(encoded.begin(), encoded.end()), {data.begin(), data.end()}});
    return *this;
}

PackWriter& PackWriter::add(std::string_view name, std::string_view data) {
    return add(name, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

PackWriter& PackWriter::add_raw_name(std::span<const uint8_t> name_bytes, std::span<const uint8_t> data) {
    entries_.push_back({{name_bytes.begin(), name_bytes.end()}, {data.begin(), data.end()}});
    return *this;
}

PackWriter& PackWriter::add_raw_name(std::string_view name_bytes, std::string_view data) {
    return add_raw_name(std::span(reinterpret_cast<const uint8_t*>(name_bytes.data()), name_bytes.size()),
                        std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Takes two passes because data offsets count from the start of the file and so depend on the
// finished name table. Entries "a" (3 bytes) and "bc" (5 bytes) get name offsets 0 and 2 and a
// 5-byte table; data starts at 8 + 24 + 5 = 37, giving data offsets 37 and 40.
RawPack PackWriter::to_raw() const {
    RawPack raw;
    for (const auto& e : entries_) {
        raw.records.push_back({static_cast<uint32_t>(raw.name_table.size()), 0, static_cast<uint32_t>(e.data.size())});
        raw.name_table.insert(raw.name_table.end(), e.name.begin(), e.name.end());
        raw.name_table.push_back(0);
    }
    const uint64_t start = raw.data_start();
    for (size_t i = 0; i < entries_.size(); ++i) {
        raw.records[i].data_offset = static_cast<uint32_t>(start + raw.data.size());
        raw.data.insert(raw.data.end(), entries_[i].data.begin(), entries_[i].data.end());
    }
    return raw;
}

std::vector<uint8_t> numbered_pack(uint32_t count, std::string_view prefix, uint32_t data_size) {
    RawPack raw;
    raw.records.reserve(count);
    // 12 is seven digits, ".ogg" and the terminating zero.
    raw.name_table.reserve(size_t{count} * (prefix.size() + 12));
    for (uint32_t i = 0; i < count; ++i) {
        // The data offset stays 0 until the name table is complete, as its length decides where
        // the data begins.
        raw.records.push_back({static_cast<uint32_t>(raw.name_table.size()), 0, data_size});
        const std::string name = fmt::format("{}{:07}.ogg", prefix, i);
        raw.name_table.insert(raw.name_table.end(), name.begin(), name.end());
        raw.name_table.push_back(0);
    }
    const auto data_at = static_cast<uint32_t>(raw.data_start());
    for (auto& r : raw.records) r.data_offset = data_at;
    raw.data.assign(data_size, 0);
    return raw.build();
}

}  // namespace lumo::tools
