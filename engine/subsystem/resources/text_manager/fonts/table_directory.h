// The table directory of an OpenType or TrueType font file: where each face's directory starts (0 for
// a single font, the offsets listed in a "ttcf" collection's header) and the table records in it. The
// file is untrusted: every read is checked against the data, and a record or offset that cannot be read
// ends the search instead of reading past the end.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::subsystem::resources::text_manager::inline fonts {

// Whether the data starts with the tag of a font collection, "ttcf".
bool is_font_collection(std::span<const uint8_t> data);

// The offsets of the faces' table directories among the first `max_faces` faces: {0} for a single
// font; for a collection, the offsets its header lists (as many as the header counts and the data
// holds) that leave room for a directory's table count (offset + 6 <= size), in header order.
std::vector<uint64_t> face_directories(std::span<const uint8_t> data, uint32_t max_faces);

// Where a table lies in the file, as its record says (not checked against the data: see `fits`).
struct TableSpan {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool fits(std::span<const uint8_t> data) const { return offset + length <= data.size(); }
};

// One face's table directory at `offset`: a table count (16 bits at offset + 4) and 16-byte records
// from offset + 12, each starting with its 4-byte tag.
class TableDirectory {
public:
    // Nothing when the table count cannot be read.
    static std::optional<TableDirectory> at(std::span<const uint8_t> data, uint64_t offset);

    uint64_t offset() const { return offset_; }
    uint16_t count() const { return count_; }
    // Whether all `count()` records lie inside the data.
    bool records_fit() const { return offset_ + 12 + 16 * uint64_t{count_} <= data_.size(); }
    // The first record carrying `tag` among the first `limit` records (at most `count()`); nothing when
    // there is none, or when a tag or the found record cannot be read.
    std::optional<TableSpan> find(std::string_view tag, uint64_t limit) const;
    std::optional<TableSpan> find(std::string_view tag) const { return find(tag, count_); }
    // Whether a record among the readable ones carries one of the tags.
    bool has_any(std::initializer_list<std::string_view> tags) const;

private:
    TableDirectory(std::span<const uint8_t> data, uint64_t offset, uint16_t count)
        : data_(data), offset_(offset), count_(count) {}
    std::span<const uint8_t> data_;
    uint64_t offset_;
    uint16_t count_;
};

}  // namespace lumo::subsystem::resources::text_manager::inline fonts
