/*
 * Finds installed fonts and reads and writes sfnt data, whose integers are big-endian. A typical
 * path takes a font apart with sfnt_tables, changes a table through with_table and reassembles it
 * with sfnt_font or sfnt_collection. Both writers use write_directory, which puts directory
 * records in one buffer and table bytes in another, to be joined once the directories are
 * complete.
 */
#include "tests/support/font_files.h"

#include "engine/utils/utf8.h"

#include <algorithm>
#include <array>

namespace lumo::testing {
namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// Does no bounds check; the caller must ensure that four bytes exist at pos.
uint32_t get32(std::span<const uint8_t> d, size_t pos) {
    return (uint32_t{d[pos]} << 24) | (uint32_t{d[pos + 1]} << 16) | (uint32_t{d[pos + 2]} << 8) | d[pos + 3];
}

void pad4(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) out.push_back(0);
}

// Appends a face's directory at the end of `out` (its table data placed after `data_base`, appended
// to `data`).
void write_directory(std::vector<uint8_t>& out, const std::vector<SfntTable>& tables, std::vector<uint8_t>& data,
                     uint32_t data_base) {
    put32(out, 0x00010000);
    put16(out, static_cast<uint32_t>(tables.size()));
    put16(out, 16);
    put16(out, 0);
    put16(out, 0);
    for (const SfntTable& t : tables) {
        // A short tag is filled with spaces and a long one is cut, since a record has room for
        // exactly four characters.
        for (size_t i = 0; i < 4; ++i) out.push_back(i < t.tag.size() ? static_cast<uint8_t>(t.tag[i]) : ' ');
        put32(out, 0);
        // Offsets count from the start of the file, and data may already hold tables of earlier
        // faces. With two tables the base is 44; if the first has 5 bytes it is padded to 8, and
        // the second starts at 52.
        put32(out, data_base + static_cast<uint32_t>(data.size()));
        // The length excludes the padding, which only keeps the next table on a 4-byte boundary.
        put32(out, static_cast<uint32_t>(t.data.size()));
        data.insert(data.end(), t.data.begin(), t.data.end());
        pad4(data);
    }
}

}  // namespace

std::optional<std::filesystem::path> system_test_font(std::string_view file_name) {
    static constexpr std::array<std::string_view, 5> kFolders = {
        "/usr/share/fonts/truetype/konatu", "/usr/share/fonts/truetype/horai-umefont",
        "/usr/share/fonts/opentype/noto", "/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/noto"};
    for (std::string_view folder : kFolders) {
        std::filesystem::path p = std::filesystem::path(folder) / file_name;
        // The error code makes a missing folder count as not found instead of throwing.
        std::error_code ec;
        if (std::filesystem::is_regular_file(p, ec)) return p;
    }
    return std::nullopt;
}

std::vector<SfntTable> sfnt_tables(std::span<const uint8_t> font) {
    std::vector<SfntTable> out;
    if (font.size() < 12) return out;
    const size_t count = (size_t{font[4]} << 8) | font[5];
    // A directory cut short ends the loop at its last whole record.
    for (size_t i = 0; i < count && 12 + 16 * i + 16 <= font.size(); ++i) {
        const size_t rec = 12 + 16 * i;
        const uint32_t offset = get32(font, rec + 8);
        const uint32_t length = get32(font, rec + 12);
        // The sum is taken in 64 bits so that a large offset plus length cannot wrap round and
        // pass. Such a table is left out and the rest are still read.
        if (uint64_t{offset} + length > font.size()) continue;
        out.push_back({std::string(reinterpret_cast<const char*>(font.data() + rec), 4),
                       std::vector<uint8_t>(font.begin() + offset, font.begin() + offset + length)});
    }
    return out;
}

std::vector<uint8_t> sfnt_font(const std::vector<SfntTable>& tables) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> data;
    write_directory(out, tables, data, static_cast<uint32_t>(12 + 16 * tables.size()));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<SfntTable> with_table(std::vector<SfntTable> tables, std::string_view tag, std::vector<uint8_t> data) {
    for (SfntTable& t : tables) {
        // The comparison is exact, so a tag must include its trailing spaces, as in "cvt ". Only
        // the first match is replaced, and it keeps its place.
        if (t.tag == tag) {
            t.data = std::move(data);
            return tables;
        }
    }
    tables.push_back({std::string(tag), std::move(data)});
    // Directory records are expected in tag order, so an added table is sorted into place.
    std::sort(tables.begin(), tables.end(), [](const SfntTable& a, const SfntTable& b) { return a.tag < b.tag; });
    return tables;
}

std::vector<uint8_t> sfnt_collection(const std::vector<std::vector<SfntTable>>& faces) {
    std::vector<uint8_t> out = {'t', 't', 'c', 'f'};
    put32(out, 0x00010000);
    put32(out, static_cast<uint32_t>(faces.size()));
    // Face offsets come before the directories in the file, so directory sizes are worked out
    // first. With an empty face and one of three tables, the directories start at 20 and 48, and
    // at ends at 108, where the table data begins.
    uint32_t at = static_cast<uint32_t>(12 + 4 * faces.size());
    std::vector<uint32_t> offsets;
    for (const auto& face : faces) {
        offsets.push_back(at);
        at += static_cast<uint32_t>(12 + 16 * std::max<size_t>(face.size(), 1));
    }
    for (uint32_t o : offsets) put32(out, o);
    std::vector<uint8_t> data;
    for (const auto& face : faces) {
        if (face.empty()) {
            // Must take the same 28 bytes that the offset loop reserved for an empty face, or
            // later faces would shift.
            out.resize(out.size() + 12 + 16, 0);
            continue;
        }
        write_directory(out, face, data, at);
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<uint8_t> name_table(const std::vector<NameRecord>& records) {
    std::vector<uint8_t> out;
    put16(out, 0);
    put16(out, static_cast<uint32_t>(records.size()));
    // Strings start after the 6-byte header and 12 bytes per record, at 30 for two records.
    put16(out, static_cast<uint32_t>(6 + 12 * records.size()));
    std::vector<uint8_t> strings;
    for (const NameRecord& r : records) {
        put16(out, r.platform);
        put16(out, r.encoding);
        put16(out, r.language);
        put16(out, r.name_id);
        put16(out, static_cast<uint32_t>(r.text.size()));
        // This offset counts from the start of the string area, and 16 bits limit how far it
        // reaches.
        put16(out, static_cast<uint32_t>(strings.size()));
        strings.insert(strings.end(), r.text.begin(), r.text.end());
    }
    out.insert(out.end(), strings.begin(), strings.end());
    return out;
}

std::vector<uint8_t> utf16be(std::string_view utf8) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < utf8.size()) {
        char32_t c = utils::next_code_point(utf8, i);
        if (c >= 0x10000) {
            // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600,
            // giving D83D and DE00.
            c -= 0x10000;
            put16(out, 0xD800 + (c >> 10));
            put16(out, 0xDC00 + (c & 0x3FF));
        } else {
            put16(out, c);
        }
    }
    return out;
}

}  // namespace lumo::testing
