// The shared byte sources: bytes in memory and a local file read alike (partial reads near the end,
// seeks clamped to the length, the position after each step), and a file that cannot be opened is
// refused with its path and reason.
#include "engine/utils/byte_source.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace lumo::utils {
namespace {

std::vector<uint8_t> ten_bytes() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }

// Reads, seeks and checks every step on one source holding ten_bytes().
void expect_reads_like_ten_bytes(ByteSource& source) {
    EXPECT_EQ(source.size(), 10u);
    EXPECT_EQ(source.position(), 0u);
    std::array<uint8_t, 4> buf{};
    ASSERT_EQ(source.read(buf).value(), 4u);
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(source.position(), 4u);

    EXPECT_EQ(source.seek(8), 8u);
    ASSERT_EQ(source.read(buf).value(), 2u);  // only two left
    EXPECT_EQ(buf[0], 8);
    EXPECT_EQ(buf[1], 9);
    EXPECT_EQ(source.position(), 10u);
    EXPECT_EQ(source.read(buf).value(), 0u);  // at the end

    EXPECT_EQ(source.seek(1000), 10u);  // clamped
    EXPECT_EQ(source.read(buf).value(), 0u);
    EXPECT_EQ(source.seek(3), 3u);
    EXPECT_EQ(source.read(std::span<uint8_t>()).value(), 0u);
    ASSERT_EQ(source.read(std::span(buf).first(1)).value(), 1u);
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(source.position(), 4u);
}

TEST(ByteSources, MemoryAndFileReadAlike) {
    MemorySource memory(ten_bytes());
    expect_reads_like_ten_bytes(memory);

    auto shared = std::make_shared<const std::vector<uint8_t>>(ten_bytes());
    MemorySource first(shared), second(shared);  // each keeps its own position
    std::array<uint8_t, 3> buf{};
    ASSERT_EQ(first.read(buf).value(), 3u);
    expect_reads_like_ten_bytes(second);
    EXPECT_EQ(first.position(), 3u);

    testing::TempDir dir;
    const std::vector<uint8_t> bytes = ten_bytes();
    const std::string path = dir.write("ten.bin", std::string(bytes.begin(), bytes.end())).string();
    auto file = FileSource::open(path);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    expect_reads_like_ten_bytes(file.value());
    FileSource moved(std::move(file.value()));  // keeps the open file and its position
    EXPECT_EQ(moved.position(), 4u);
    ASSERT_EQ(moved.read(buf).value(), 3u);
    EXPECT_EQ(buf, (std::array<uint8_t, 3>{4, 5, 6}));
}

TEST(ByteSources, EmptySourcesReadNothing) {
    MemorySource none;
    MemorySource empty(std::vector<uint8_t>{});
    testing::TempDir dir;
    auto file = FileSource::open(dir.write("empty.bin", std::string()).string());
    ASSERT_TRUE(file.ok());
    for (ByteSource* source : {static_cast<ByteSource*>(&none), static_cast<ByteSource*>(&empty),
                               static_cast<ByteSource*>(&file.value())}) {
        std::array<uint8_t, 4> buf{};
        EXPECT_EQ(source->size(), 0u);
        EXPECT_EQ(source->read(buf).value(), 0u);
        EXPECT_EQ(source->seek(5), 0u);
    }
}

TEST(ByteSources, MissingFileIsRefusedWithPathAndReason) {
    testing::TempDir dir;
    const std::string path = (dir / "missing.wmv").string();
    auto file = FileSource::open(path);
    ASSERT_TRUE(file.is_error());
    EXPECT_EQ(file.error().to_string(), path + ": No such file or directory");
}

}  // namespace
}  // namespace lumo::utils
