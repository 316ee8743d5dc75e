/*
 * Checks the pack writer and the folder helper that holds game files on disk. PackWriter collects
 * names and contents and build lays them out, while to_raw gives a RawPack whose fields can be
 * changed before its own build. Results are compared as bytes and, once, read back with the
 * engine's Pack parser. A temporary GameFolder lives as long as its object.
 */
#include "tools/lib/pack_writer.h"

#include "engine/subsystem/resources/pack.h"
#include "engine/utils/byte_reader.h"
#include "tools/lib/game_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace lumo::tools {
namespace {

using subsystem::resources::Pack;

TEST(PackWriter, LayoutIsHeaderRecordsNamesThenData) {
    auto bytes = PackWriter(utils::Nls::UTF8).add("a.png", "AA").add("bb.ogg", "BBB").build();
    // 8 header + 24 records + "a.png\0bb.ogg\0" (13) + 5 data bytes.
    ASSERT_EQ(bytes.size(), 8u + 24u + 13u + 5u);
    std::span<const uint8_t> b(bytes);
    EXPECT_EQ(utils::read_le<uint32_t>(b, 0), 2u);
    EXPECT_EQ(utils::read_le<uint32_t>(b, 4), 13u);
    EXPECT_EQ(utils::read_le<uint32_t>(b, 8), 0u);    // name offset of a.png
    EXPECT_EQ(utils::read_le<uint32_t>(b, 12), 45u);  // its data right behind the name table
    EXPECT_EQ(utils::read_le<uint32_t>(b, 16), 2u);
    // Name offsets count from the start of the name table, data offsets from the start of the
    // file: the name is at 6, after "a.png" and its NUL, and the data at 45 + 2.
    EXPECT_EQ(utils::read_le<uint32_t>(b, 20), 6u);   // bb.ogg
    EXPECT_EQ(utils::read_le<uint32_t>(b, 24), 47u);
    EXPECT_EQ(utils::read_le<uint32_t>(b, 28), 3u);

    auto pack = Pack::parse_index("p", std::make_shared<const utils::MemoryBytes>(bytes), utils::Nls::UTF8);
    ASSERT_TRUE(pack.ok());
    EXPECT_EQ(pack.value().find_entry("bb.ogg"), (subsystem::resources::PackEntryRange{47, 3}));
}

TEST(PackWriter, RawModeBendsFields) {
    RawPack raw = PackWriter().add("a", "x").to_raw();
    raw.entry_count = 7;
    raw.name_table_size = 1000;
    // Ten bytes keep the 8-byte header whole, so both changed fields can still be read.
    raw.truncate_to = 10;
    auto bytes = raw.build();
    ASSERT_EQ(bytes.size(), 10u);
    EXPECT_EQ(utils::read_le<uint32_t>(bytes, 0), 7u);
    EXPECT_EQ(utils::read_le<uint32_t>(bytes, 4), 1000u);

    // A raw name skips the encoding step but still gets its closing NUL.
    auto named = PackWriter().add_raw_name(std::string_view("\x82\xa0", 2), "raw").to_raw();
    EXPECT_EQ(named.name_table, (std::vector<uint8_t>{0x82, 0xa0, 0}));
}

TEST(PackWriter, NamesAreEncodedInTheChosenCodePage) {
    const std::string name = "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.ogg";  // テスト.ogg
    EXPECT_EQ(PackWriter(utils::Nls::ShiftJIS).add(name, "").to_raw().name_table,
              (std::vector<uint8_t>{0x83, 0x65, 0x83, 0x58, 0x83, 0x67, '.', 'o', 'g', 'g', 0}));
    EXPECT_EQ(PackWriter(utils::Nls::UTF8).add(name, "").to_raw().name_table.size(), name.size() + 1);
}

TEST(GameFolder, TemporaryFolderGoesAwayKeptFolderStays) {
    std::filesystem::path gone;
    {
        auto g = GameFolder::temporary().release_value();
        // Copied out because g is destroyed, and its folder with it, at the end of the block.
        gone = g.path();
        ASSERT_TRUE(g.write_pack("bgm.bin", PackWriter().add("b01.ogg", "music")).ok());
        ASSERT_TRUE(g.write("bg/title.png", "t").ok());
        // The target is relative to the link's own folder, hence no bg/ in it.
        ASSERT_TRUE(g.symlink("bg/link.png", "title.png").ok());
        EXPECT_TRUE(g.exists("bg/link.png"));
        EXPECT_EQ(g.read("bg/link.png"), (std::vector<uint8_t>{'t'}));
        ASSERT_TRUE(g.remove("bg").ok());
        EXPECT_FALSE(g.exists("bg/title.png"));
        EXPECT_TRUE(g.exists("bgm.bin"));
    }
    EXPECT_FALSE(std::filesystem::exists(gone));

    // This folder outlives kept, so the check after the block sees what kept left behind, and the
    // tree is still removed when the test ends.
    auto outer = GameFolder::temporary().release_value();
    {
        auto kept = GameFolder::at(outer.path() / "demo" / "game").release_value();
        ASSERT_TRUE(kept.write("a.txt", "a").ok());
    }
    EXPECT_TRUE(std::filesystem::exists(outer.path() / "demo" / "game" / "a.txt"));
}

}  // namespace
}  // namespace lumo::tools
