#include "engine/subsystem/resources/text_manager/fonts/table_directory.h"

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/subsystem/resources/text_manager/shaping/fonts.h"
#include "tests/support/font_files.h"

#include <gtest/gtest.h>

#include <functional>

namespace lumo::subsystem::resources::text_manager {
namespace {

using testing::sfnt_collection;
using testing::sfnt_font;
using testing::SfntTable;

std::vector<SfntTable> tables(std::initializer_list<const char*> tags) {
    std::vector<SfntTable> out;
    for (const char* tag : tags) out.push_back({tag, std::vector<uint8_t>(8, 1)});
    return out;
}

// Overwrites the collection header's offset of `face` with `offset`.
void set_face_offset(std::vector<uint8_t>& ttc, size_t face, uint32_t offset) {
    for (size_t i = 0; i < 4; ++i) ttc[12 + 4 * face + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
}

TEST(TableDirectory, FindsTheRecordsOfAPlainFontAndChecksThemAgainstTheData) {
    const auto font = sfnt_font(tables({"head", "glyf", "name"}));
    EXPECT_FALSE(is_font_collection(font));
    EXPECT_EQ(face_directories(font, 16), std::vector<uint64_t>{0});
    const auto dir = TableDirectory::at(font, 0);
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->count(), 3);
    EXPECT_TRUE(dir->records_fit());
    const auto glyf = dir->find("glyf");
    ASSERT_TRUE(glyf);
    EXPECT_EQ(glyf->length, 8u);
    EXPECT_TRUE(glyf->fits(font));
    EXPECT_FALSE(dir->find("glyf", 1)) << "only the first record is examined";
    EXPECT_FALSE(dir->find("CFF "));
    EXPECT_TRUE(dir->has_any({"GSUB", "name"}));
    EXPECT_FALSE(dir->has_any({"GSUB", "GPOS"}));

    // Cut inside the records: what lies past the end is not read.
    const std::span<const uint8_t> cut(font.data(), 12 + 16 + 8);
    const auto short_dir = TableDirectory::at(cut, 0);
    ASSERT_TRUE(short_dir);
    EXPECT_FALSE(short_dir->records_fit());
    EXPECT_TRUE(short_dir->find("head"));
    EXPECT_FALSE(short_dir->find("glyf"));
    EXPECT_FALSE(short_dir->has_any({"name"}));
    EXPECT_FALSE(TableDirectory::at(std::span<const uint8_t>(font.data(), 5), 0)) << "no table count";
}

// The collection rule both readers share: the faces the header lists, in order, as far as the header
// and the data hold them; a face whose offset leaves no room for a directory is passed over.
TEST(TableDirectory, ListsTheFacesOfACollectionThatHaveADirectory) {
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint32_t max_faces;
        std::vector<size_t> faces;  // indexes into the faces as written
    };
    const std::vector<Case> cases = {
        {"all three", [](auto&) {}, 16, {0, 1, 2}},
        {"the first only", [](auto&) {}, 1, {0}},
        {"first face past the end", [](auto& d) { set_face_offset(d, 0, static_cast<uint32_t>(d.size())); }, 16, {1, 2}},
        {"first face past the end, one face asked", [](auto& d) { set_face_offset(d, 0, 0xFFFFFFF0u); }, 1, {}},
        {"no faces counted", [](auto& d) { d[8] = d[9] = d[10] = d[11] = 0; }, 16, {}},
        // Two billion faces counted, the file cut after the first face's table count: the offsets stop
        // where the data does.
        {"more faces counted than the data holds", [](auto& d) { d[8] = 0x7F; d.resize(12 + 4 * 3 + 6); }, 0xFFFFFFFFu, {0}},
    };
    const auto ttc = sfnt_collection({tables({"head", "glyf"}), tables({"GSUB"}), tables({"head", "CFF "})});
    ASSERT_TRUE(is_font_collection(ttc));
    std::vector<uint64_t> written;
    for (size_t face = 0; face < 3; ++face) written.push_back(face_directories(ttc, 16).at(face));
    for (const Case& c : cases) {
        auto data = ttc;
        c.damage(data);
        std::vector<uint64_t> want;
        for (size_t face : c.faces) want.push_back(written[face]);
        EXPECT_EQ(face_directories(data, c.max_faces), want) << c.name;
    }
}

// The font check looks at the first face only (the face that is loaded); the layout-table check at up to
// 16 faces: a collection whose second face alone has GSUB has layout tables, and one whose first face
// lies past the end is skipped by the font check's directory.
TEST(TableDirectory, TheFontCheckAndTheLayoutCheckReadTheirFacesThroughIt) {
    const auto ttc = sfnt_collection({tables({"head", "glyf"}), tables({"GSUB"})});
    EXPECT_TRUE(font_has_layout_tables(ttc));
    EXPECT_TRUE(has_drawable_outlines(ttc));
    auto no_first = ttc;
    set_face_offset(no_first, 0, 0xFFFFFFF0u);
    EXPECT_TRUE(font_has_layout_tables(no_first)) << "the second face still counts";
    EXPECT_TRUE(has_drawable_outlines(no_first)) << "no first directory: left to the parser";
    const auto plain = sfnt_font(tables({"head", "morx"}));
    EXPECT_TRUE(font_has_layout_tables(plain));
    EXPECT_FALSE(has_drawable_outlines(plain));
    EXPECT_EQ(outline_damage(plain), std::optional<std::string>("it has no glyf/CFF outlines to draw"));
}

}  // namespace
}  // namespace lumo::subsystem::resources::text_manager
