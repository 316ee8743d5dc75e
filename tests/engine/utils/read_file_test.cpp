// Whole files read with a bound: what fits comes back whole, everything else is refused with what
// went wrong, before a byte is allocated for a file known to be too large.
#include "engine/utils/read_file.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

namespace lumo::utils {
namespace {

using Kind = ReadFileError::Kind;

TEST(ReadWholeFile, GivesWhatFitsAndRefusesTheRest) {
    testing::TempDir dir;
    const std::string ten = dir.write("ten.bin", std::string(10, 'x')).string();
    const std::string empty = dir.write("empty.bin", std::string()).string();
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        uint64_t limit;
        std::optional<Kind> refused;  // none: read whole
        const char* message;
    };
    const Case cases[] = {
        {ten, 10, std::nullopt, ""},
        {ten, 1000, std::nullopt, ""},
        {empty, 0, std::nullopt, ""},
        {ten, 9, Kind::TooLarge, "file too large: 10 bytes (limit 9)"},
        {(dir / "missing").string(), 10, Kind::Open, "No such file or directory"},
        {dir.path().string(), 10, Kind::NotRegular, "Is a directory"},
        {fifo, 10, Kind::NotRegular, "not a regular file"},  // opened without blocking
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
        auto got = read_whole_file(c.path, c.limit);
        if (!c.refused) {
            ASSERT_FALSE(got.is_error()) << got.error().message(c.limit);
            EXPECT_EQ(got.value().size(), std::filesystem::file_size(c.path));
            continue;
        }
        ASSERT_TRUE(got.is_error());
        EXPECT_EQ(got.error().kind, *c.refused);
        EXPECT_EQ(got.error().message(c.limit), c.message);
    }
}

// A file whose size the file system does not know ahead (size 0 in stat) is read to its end.
TEST(ReadWholeFile, ReadsFilesOfUnknownSizeToTheirEnd) {
    auto status = read_whole_file("/proc/self/status", 1 << 20);
    ASSERT_FALSE(status.is_error()) << status.error().message(1 << 20);
    const std::string text(status.value().begin(), status.value().end());
    EXPECT_NE(text.find("VmRSS"), std::string::npos);
    auto capped = read_whole_file("/proc/self/status", 16);
    ASSERT_TRUE(capped.is_error());
    EXPECT_EQ(capped.error().kind, Kind::TooLarge);
    EXPECT_EQ(capped.error().message(16), "file too large: more than 16 bytes (limit 16)");
}

TEST(ReadUpTo, StopsAtTheLimitOrTheEnd) {
    testing::TempDir dir;
    const std::string bytes(200000, 'q');
    const std::string path = dir.write("big.bin", bytes).string();
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{65536}, uint64_t{199999}, uint64_t{200000}, uint64_t{1} << 30}) {
        for (uint64_t hint : {uint64_t{0}, uint64_t{200000}}) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            auto got = read_up_to(fd, limit, hint);
            ::close(fd);
            ASSERT_FALSE(got.is_error());
            EXPECT_EQ(got.value().size(), std::min<uint64_t>(limit, bytes.size())) << limit << " " << hint;
        }
    }
}

}  // namespace
}  // namespace lumo::utils
