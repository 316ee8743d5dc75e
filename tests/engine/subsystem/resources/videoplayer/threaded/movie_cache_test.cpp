/*
 * Checks how a movie's path becomes a real file: the path is normalised, a loose file is used
 * where it lies, and a packed one is copied into a per-game cache and reused. The Game fixture
 * gives a test its own game folder and cache, and the tests put their files in the folder before
 * calling mount. Eviction is tested apart from this, on files written straight into a cache
 * directory with set ages.
 */
#include "engine/subsystem/resources/videoplayer/threaded/movie_cache.h"

#include "engine/host_api/fs.h"
#include "engine/subsystem/resources/vfs.h"
#include "engine/utils/atomic_file.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace lumo::subsystem::resources::videoplayer::threaded {
namespace {

namespace fs = std::filesystem;

TEST(MovieCache, PathsAreNormalisedAndEscapesRefused) {
    struct Case {
        std::string_view in;
        std::string_view out;  // or the error text
        bool ok;
    };
    // Single dots and doubled or trailing slashes disappear, while absolute paths and paths that
    // climb out are refused. A path with nothing left, such as "./", has its own error. The errors
    // quote the input as it was given, not a normalised form.
    for (const Case& c : {Case{"./movie//op.wmv", "movie/op.wmv", true}, Case{"movie/op.mp4/", "movie/op.mp4", true},
                          Case{"a/./b", "a/b", true}, Case{"../op.wmv", "invalid vfs path for cache: ../op.wmv", false},
                          Case{"movie/../../x", "invalid vfs path for cache: movie/../../x", false},
                          Case{"/op.wmv", "invalid vfs path for cache: /op.wmv", false},
                          Case{"./", "empty vfs path for cache: ./", false}, Case{"", "empty vfs path for cache: ", false}}) {
        auto got = normalize_movie_path(c.in);
        ASSERT_EQ(got.ok(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? *got : got.error().to_string(), c.out) << c.in;
    }
}

TEST(MovieCache, CacheFileNamesHashGameAndPathAndKeepTheExtension) {
    const std::string a = movie_cache_file("/c", "/games/one", "movie/op.MPG");
    EXPECT_EQ(fs::path(a).extension(), ".mpg");
    // Copies lie one directory below the cache root, so two steps up lead back to it.
    EXPECT_EQ(fs::path(a).parent_path().parent_path(), fs::path("/c"));
    EXPECT_NE(a, movie_cache_file("/c", "/games/two", "movie/op.MPG")) << "per game";
    EXPECT_NE(a, movie_cache_file("/c", "/games/one", "movie/ed.MPG")) << "per path";
    EXPECT_EQ(fs::path(movie_cache_file("/c", "g", "movie/op")).extension(), "");
    EXPECT_EQ(fs::path(movie_cache_file("/c", "g", "movie/op.m$v")).extension(), "") << "odd extensions are dropped";
}

// vfs is not usable until mount has been called.
struct Game {
    tools::GameFolder folder = tools::GameFolder::temporary("lumo-movie").release_value();
    testing::TempDir cache;
    Vfs vfs;

    void mount() {
        vfs = Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(folder.root())).release_value();
    }
};

TEST(MovieCache, ALooseFileIsUsedInPlaceWhateverTheCaseOfItsName) {
    Game g;
    ASSERT_TRUE(g.folder.write("Movie/OP.mp4", "loose").ok());
    g.mount();
    // The request is in lower case, but the result must carry the spelling on disk, since a
    // case-sensitive file system would not find the other one.
    auto got = find_movie_file("movie/op.mp4", g.vfs, g.folder.root(), g.cache.path().string());
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(fs::path(*got), g.folder / "Movie/OP.mp4");
    EXPECT_TRUE(fs::is_empty(g.cache.path())) << "nothing copied";
}

TEST(MovieCache, APackedMovieIsCopiedOnceWithPrivatePermissionsAndReused) {
    Game g;
    tools::PackWriter pack;
    pack.add("op.mp4", "packed movie bytes");
    // The pack's name without its extension acts as a directory, so op.mp4 in movie.bin is found
    // as movie/op.mp4.
    ASSERT_TRUE(g.folder.write_pack("movie.bin", pack).ok());
    g.mount();
    const std::string root = g.cache.path().string();
    auto first = find_movie_file("movie/op.mp4", g.vfs, g.folder.root(), root);
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    // The -1 leaves out the literal's terminating zero, which is not part of the packed data.
    EXPECT_EQ(testing::read_file_bytes(*first), std::vector<uint8_t>(std::begin("packed movie bytes"),
                                                                     std::end("packed movie bytes") - 1));
    EXPECT_EQ(fs::path(*first).extension(), ".mp4");
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fs::path(*first).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The inode tells reuse from replacement: a new file renamed over the old one would have the
    // same path and bytes but another inode.
    const ino_t inode = [&] { struct stat s {}; ::stat(first->c_str(), &s); return s.st_ino; }();

    // Another spelling of the same path normalises to the same cache name, so it must not cause a
    // second copy.
    auto second = find_movie_file("./movie//op.mp4", g.vfs, g.folder.root(), root);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*second, *first);
    ASSERT_EQ(::stat(second->c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << "reused, not copied again";

    // A copy of another size (a changed pack, or a torn file) is replaced, and what a copier killed
    // mid-copy left beside it goes.
    { std::ofstream(*first, std::ios::trunc) << "short"; }
    // The name has the form of a temporary file belonging to this copy: a leading dot, the copy's
    // file name, then a suffix ending in .lumo-tmp.
    const fs::path stale = fs::path(*first).parent_path() / ("." + fs::path(*first).filename().string() + ".99-1.lumo-tmp");
    { std::ofstream(stale) << "half a copy"; }
    // The cached file now has 5 bytes against 18 in the pack, and that difference in size is what
    // triggers the new copy.
    auto third = find_movie_file("movie/op.mp4", g.vfs, g.folder.root(), root);
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(fs::file_size(*third), std::string_view("packed movie bytes").size());
    for (const auto& e : fs::recursive_directory_iterator(g.cache.path()))
        EXPECT_FALSE(utils::is_temporary_file_name(e.path().filename().string())) << "temporary file left: " << e.path();
}

TEST(MovieCache, MissingAndEscapingPathsFailWithoutWriting) {
    Game g;
    g.mount();
    const std::string root = g.cache.path().string();
    auto missing = find_movie_file("movie/none.mp4", g.vfs, g.folder.root(), root);
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(missing.error().to_string().rfind("vfs.open_stream(movie/none.mp4): ", 0), 0u)
        << missing.error().to_string();
    // /etc/passwd normally exists on the host, so its refusal comes from the path's form and not
    // from a missing file.
    for (std::string_view bad : {"../op.wmv", "/etc/passwd"}) {
        auto got = find_movie_file(bad, g.vfs, g.folder.root(), root);
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error().to_string(), fmt::format("invalid vfs path for cache: {}", bad));
    }
    // Even the per-game directory must not appear when a lookup fails.
    EXPECT_TRUE(fs::is_empty(g.cache.path()));
}

TEST(MovieCache, AMovieLargerThanTheBoundIsRefusedBeforeCopying) {
    Game g;
    tools::PackWriter pack;
    pack.add("big.mp4", std::string(100, 'x'));
    ASSERT_TRUE(g.folder.write_pack("movie.bin", pack).ok());
    g.mount();
    // The limit is one byte below the movie's 100, the smallest excess that must be refused.
    auto got = find_movie_file("movie/big.mp4", g.vfs, g.folder.root(), g.cache.path().string(), 99);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().to_string(), "movie movie/big.mp4 too large for the cache: 100 bytes (limit 99)");
    EXPECT_TRUE(fs::is_empty(g.cache.path()));
}

TEST(MovieCache, EvictionRemovesTheLeastRecentlyUsedCopiesDownToTheBound) {
    testing::TempDir cache;
    const auto now = fs::file_time_type::clock::now();
    std::vector<fs::path> files;
    for (int i = 0; i < 4; ++i) {
        // The files alternate between two game directories, so the bound has to hold for the whole
        // cache and not for each game.
        files.push_back(cache.write(fmt::format("g{}/m{}.mp4", i % 2, i), std::string(10, 'x')));
        // Times are set by hand, from 10 hours old for m0 to 7 for m3, because files written in
        // quick succession might not differ enough to order.
        fs::last_write_time(files.back(), now - std::chrono::hours(10 - i));  // m0 oldest
    }
    cache.write("g0/.m9.mp4.1-2.lumo-tmp", std::string(50, 'x'));  // a copy in progress is not counted or touched
    // The four copies hold 40 bytes against a bound of 25. m0 is the oldest but protected, so m1
    // goes (30 left), then m2 (20 left), and m3 stays. Counting the 50-byte temporary file would
    // have cost m3 as well.
    evict_movie_cache(cache.path().string(), 25, files[0].string());
    EXPECT_TRUE(fs::exists(files[0])) << "the file just placed is kept";
    EXPECT_FALSE(fs::exists(files[1]));
    EXPECT_FALSE(fs::exists(files[2]));
    EXPECT_TRUE(fs::exists(files[3]));
    EXPECT_TRUE(fs::exists(cache / "g0/.m9.mp4.1-2.lumo-tmp"));
}

}  // namespace
}  // namespace lumo::subsystem::resources::videoplayer::threaded
