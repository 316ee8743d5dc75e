#include "engine/utils/path.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace lumo::utils {
namespace {

namespace fs = std::filesystem;
using lumo::testing::TempDir;

// A folder reached through a link and "..", a missing path and a path holding 0x00.
TEST(Path, CanonicalPathResolvesLinksAndDotsOrAnswersNothing) {
    TempDir temp;
    fs::create_directories(temp / "real/sub");
    fs::create_symlink(temp / "real", temp / "link");
    const std::string real = fs::canonical(temp.path() / "real").string();
    EXPECT_EQ(canonical_path((temp / "link/sub/..").string()), real);
    EXPECT_EQ(canonical_path((temp / "link/./sub").string()), real + "/sub");
    EXPECT_EQ(canonical_path((temp / "missing").string()), std::nullopt);
    EXPECT_EQ(canonical_path(std::string((temp / "real").string()) + std::string("\0/x", 3)), std::nullopt);
}

// The root holds every path; a folder holds itself.
TEST(Path, TheRootHoldsEveryPath) {
    EXPECT_TRUE(path_inside("/", "/"));
    EXPECT_TRUE(path_inside("/a/b", "/"));
    EXPECT_TRUE(path_inside("/a", "/a/"));
    EXPECT_FALSE(path_inside("/", "/a"));
}

}  // namespace
}  // namespace lumo::utils
