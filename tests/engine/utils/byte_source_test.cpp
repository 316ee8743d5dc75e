// The shared byte sources: bytes in memory and a local file read alike (partial reads near the end,
// seeks clamped to the length, the position after each step), a cursor over a range never leaves it,
// one source serves several threads at once, and a file that cannot be opened is refused with its
// path and reason.
#include "engine/utils/byte_source.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <thread>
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

// A cursor over a range reads only that range, whatever lies around it, and clamps every seek to it.
TEST(ByteSources, CursorsStayInsideTheirRange) {
    const std::vector<uint8_t> bytes = {'.', '.', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, '.'};
    auto source = std::make_shared<const MemoryBytes>(bytes);
    SourceCursor range(source, 2, 10);
    expect_reads_like_ten_bytes(range);
    EXPECT_EQ(range.seek(8), 8u);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(range.read(buf).value(), 2u);  // never past the range into the trailing byte
    EXPECT_EQ(range.seek(UINT64_MAX), 10u);

    SourceCursor empty(source, 5, 0);
    EXPECT_EQ(empty.read(buf).value(), 0u);
    EXPECT_EQ(empty.seek(3), 0u);

    SourceCursor whole(source);
    EXPECT_EQ(whole.size(), 13u);
    EXPECT_EQ(whole.read_to_end(12).error().to_string(), "file too large: 13 bytes (limit 12)");
    EXPECT_EQ(whole.position(), 0u);
    EXPECT_EQ(whole.seek(2), 2u);
    EXPECT_EQ(whole.read_to_end(11).value().size(), 11u);
}

// One file and one block of memory, each read by several threads at once through cursors of their own
// over different ranges: every thread gets exactly its range's bytes.
TEST(ByteSources, CursorsOnOneSourceReadFromSeveralThreads) {
    std::vector<uint8_t> bytes(64 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    testing::TempDir dir;
    auto file = FileBytes::open(dir.write("shared.bin", std::string(bytes.begin(), bytes.end())).string());
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    const SharedSource sources[] = {file.value(), std::make_shared<const MemoryBytes>(bytes)};
    for (const auto& source : sources) {
        constexpr int kThreads = 4;
        std::vector<int> good(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const uint64_t base = static_cast<uint64_t>(t) * 1000;
                for (int round = 0; round < 5; ++round) {
                    SourceCursor cursor(source, base, bytes.size() - base);
                    auto all = cursor.read_to_end(bytes.size());
                    good[t] += all.ok() && std::equal(all.value().begin(), all.value().end(), bytes.begin() + base,
                                                      bytes.end());
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(good, std::vector<int>(kThreads, 5));
    }
}

TEST(ByteSources, MissingFileIsRefusedWithPathAndReason) {
    testing::TempDir dir;
    const std::string path = (dir / "missing.wmv").string();
    auto file = FileSource::open(path);
    ASSERT_TRUE(file.is_error());
    EXPECT_EQ(file.error().to_string(), path + ": No such file or directory");
    auto bytes = FileBytes::open(path);
    ASSERT_TRUE(bytes.is_error());
    EXPECT_EQ(bytes.error().to_string(), path + ": No such file or directory");
}

}  // namespace
}  // namespace lumo::utils
