// Font files for tests: the system fonts the tests draw with (tests skip when one is missing) and a
// small writer of sfnt fonts and collections, for fonts with chosen tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::testing {

// The path of a system test font when it is installed: "Konatu.ttf", "KonatuTohaba.ttf" (fonts-konatu),
// "ume-tmo3.ttf", "ume-pmo3.ttf" (fonts-horai-umefont), "NotoSansCJK-Regular.ttc" (fonts-noto-cjk),
// "DejaVuSans.ttf" (fonts-dejavu-core), "NotoSans-Regular.ttf", "NotoNaskhArabic-Regular.ttf"
// (fonts-noto-core).
std::optional<std::filesystem::path> system_test_font(std::string_view file_name);

// ---- sfnt writing

struct SfntTable {
    std::string tag;  // four characters
    std::vector<uint8_t> data;
};

// The tables of a plain (non-collection) font, in directory order.
std::vector<SfntTable> sfnt_tables(std::span<const uint8_t> font);
// A plain font of these tables (TrueType outlines version).
std::vector<uint8_t> sfnt_font(const std::vector<SfntTable>& tables);
// The tables with `tag` replaced (or added).
std::vector<SfntTable> with_table(std::vector<SfntTable> tables, std::string_view tag, std::vector<uint8_t> data);
// A collection ("ttcf") of faces; an empty face gets a zeroed directory that no parser accepts.
std::vector<uint8_t> sfnt_collection(const std::vector<std::vector<SfntTable>>& faces);

struct NameRecord {
    uint16_t platform = 3;
    uint16_t encoding = 1;
    uint16_t language = 0x0409;
    uint16_t name_id = 1;
    std::vector<uint8_t> text;  // encoded as stored
};

// A "name" table (format 0) of these records.
std::vector<uint8_t> name_table(const std::vector<NameRecord>& records);
// UTF-8 text as UTF-16 big-endian bytes.
std::vector<uint8_t> utf16be(std::string_view utf8);

}  // namespace lumo::testing
