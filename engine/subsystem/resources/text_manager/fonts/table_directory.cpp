/*
 * Locates face directories and table records in font bytes using bounds-checked big-endian reads.
 * A caller takes an offset from the face list, opens a directory there, then searches its records
 * by tag; positions are 64-bit so that sums of 32-bit file values do not wrap.
 */
#include "engine/subsystem/resources/text_manager/fonts/table_directory.h"

#include "engine/utils/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace lumo::subsystem::resources::text_manager::inline fonts {
namespace {

bool tag_at(std::span<const uint8_t> d, uint64_t pos, std::string_view tag) {
    // The position is compared first because the unsigned subtraction would wrap for one past the
    // end.
    return pos <= d.size() && d.size() - pos >= 4 && std::memcmp(d.data() + pos, tag.data(), 4) == 0;
}

}  // namespace

bool is_font_collection(std::span<const uint8_t> data) { return tag_at(data, 0, "ttcf"); }

std::vector<uint64_t> face_directories(std::span<const uint8_t> data, uint32_t max_faces) {
    if (!is_font_collection(data)) return {0};
    std::vector<uint64_t> out;
    const auto count = utils::read_be<uint32_t>(data, 8);
    // A collection with an unreadable face count yields no faces, not the {0} of a single font.
    if (!count) return out;
    const uint32_t faces = std::min(*count, max_faces);
    for (uint32_t face = 0; face < faces; ++face) {
        const auto offset = utils::read_be<uint32_t>(data, 12 + 4 * uint64_t{face});
        if (!offset) break;
        // An offset too near the end drops only its own face, whereas an unreadable list entry
        // ends the loop. Result indexes can therefore differ from header indexes.
        if (uint64_t{*offset} + 6 <= data.size()) out.push_back(*offset);
    }
    return out;
}

std::optional<TableDirectory> TableDirectory::at(std::span<const uint8_t> data, uint64_t offset) {
    const auto count = utils::read_be<uint16_t>(data, offset + 4);
    if (!count) return std::nullopt;
    return TableDirectory(data, offset, *count);
}

std::optional<TableSpan> TableDirectory::find(std::string_view tag, uint64_t limit) const {
    limit = std::min<uint64_t>(limit, count_);
    for (uint64_t i = 0; i < limit; ++i) {
        // The third record (i = 2) of a directory at 0 starts at 12 + 32 = 44.
        const uint64_t rec = offset_ + 12 + 16 * i;
        if (!tag_at(data_, rec, tag)) {
            if (rec + 4 > data_.size()) return std::nullopt;  // tags no longer within the file
            continue;
        }
        const auto offset = utils::read_be<uint32_t>(data_, rec + 8);
        const auto length = utils::read_be<uint32_t>(data_, rec + 12);
        if (!offset || !length) return std::nullopt;
        return TableSpan{*offset, *length};
    }
    return std::nullopt;
}

bool TableDirectory::has_any(std::initializer_list<std::string_view> tags) const {
    for (uint64_t i = 0; i < count_; ++i) {
        const uint64_t rec = offset_ + 12 + 16 * i;
        if (rec + 4 > data_.size()) return false;
        for (std::string_view tag : tags)
            if (tag_at(data_, rec, tag)) return true;
    }
    return false;
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts
