/*
 * Exercises file access below a root folder (reading, opening, listing, removing and atomic
 * writing) against real temporary folders. A relative path is first resolved into components under
 * the root, by exact name or else by a unique name that differs in case, and is then opened
 * beneath that root without following links. The fixture owns the folder for the common case,
 * while tests that need an absent, empty or overridden root build their own. Files are laid out
 * and read back through the folder helper, so a result is compared with what is really on disk.
 */
#include "engine/host_api/fs.h"

#include "engine/utils/file.h"
#include "tests/support/bytes.h"
#include "tools/lib/game_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace lumo::host_api {
namespace {

using tools::GameFolder;

using lumo::testing::bytes_of;

class NativeHostFsTest : public ::testing::Test {
protected:
    // The folder must be declared before the file system: members are initialised in this order,
    // and the second one takes its root from the first.
    GameFolder dir = GameFolder::temporary().release_value();
    NativeHostFs fs{dir.root()};
};

TEST_F(NativeHostFsTest, RefusedPathsAreInvalidArgumentEverywhere) {
    ASSERT_TRUE(dir.write("x", "x").ok());
    ASSERT_TRUE(dir.write("a/b", "ab").ok());
    // The length of 3 keeps the zero byte inside the string. Without it the constructor would stop
    // at the zero and give the valid path "a".
    const std::string nul("a\0b", 3);
    for (std::string_view p : {std::string_view("../x"), std::string_view("/etc/x"), std::string_view("\\x"),
                               std::string_view("a/../b"), std::string_view("c:x"), std::string_view(nul),
                               std::string_view("")}) {
        SCOPED_TRACE(std::string(p));
        EXPECT_EQ(resolve_path(dir.root(), p, false).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.read(p, kHostReadLimit).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.read_limited(p, 10).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.open(p).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.remove(p).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.write_atomic(p, bytes_of("no")).error(), HostErrorKind::InvalidArgument);
        EXPECT_FALSE(fs.is_file(p));
        // An empty path names no file, so the file calls above refuse it, but for list_dir it
        // means the root itself, which is listed below.
        if (!p.empty()) {
            EXPECT_EQ(fs.list_dir(p).error(), HostErrorKind::InvalidArgument);
        }
    }
    auto root = fs.list_dir("");
    ASSERT_TRUE(root.ok());
    // The folder "a" is absent from the list because listing returns files, not folders.
    EXPECT_EQ(root.value(), std::vector<std::string>{"x"});
    EXPECT_EQ(dir.read("x"), bytes_of("x"));  // nothing was written or removed
}

TEST_F(NativeHostFsTest, DotAndBackslashComponentsResolveLikeSlashes) {
    const std::string expected = dir.root() + "/a/b";
    EXPECT_EQ(resolve_path(dir.root(), "a/./b", false).value(), expected);
    EXPECT_EQ(resolve_path(dir.root(), "a\\b", false).value(), expected);
    EXPECT_EQ(resolve_path(dir.root(), "a//b/", false).value(), expected);
    EXPECT_EQ(resolve_path(dir.root(), "", true).value(), dir.root());
    // An empty root is refused even for a valid path. Joined as plain text it would give a path
    // relative to the process's working folder.
    EXPECT_EQ(resolve_path("", "a", false).error(), HostErrorKind::InvalidArgument);  // never the working folder
}

TEST_F(NativeHostFsTest, MissingComponentsMatchAUniqueEntryIgnoringCase) {
    ASSERT_TRUE(dir.write("save/Global.bin", "global").ok());
    ASSERT_TRUE(dir.write("two/a.bin", "lower").ok());
    ASSERT_TRUE(dir.write("two/A.bin", "upper").ok());
    EXPECT_EQ(fs.read("SAVE/global.bin", kHostReadLimit).value(), bytes_of("global"));
    EXPECT_EQ(resolve_path(dir.root(), "SAVE/global.bin", false).value(), dir.root() + "/save/Global.bin");
    // "A.BIN" has no exact entry and matches both a.bin and A.bin when case is ignored, so neither
    // is picked. The next line shows that an exact name wins over this ambiguity.
    EXPECT_EQ(fs.read("two/A.BIN", kHostReadLimit).error(), HostErrorKind::NotFound);
    EXPECT_EQ(fs.read("two/A.bin", kHostReadLimit).value(), bytes_of("upper"));
    // Components that do not exist stay as given, so a new file can be named.
    EXPECT_EQ(resolve_path(dir.root(), "new/file.bin", false).value(), dir.root() + "/new/file.bin");
}

TEST_F(NativeHostFsTest, SymbolicLinksAreRefused) {
    ASSERT_TRUE(dir.write("real/f.bin", "data").ok());
    ASSERT_TRUE(dir.symlink("link.bin", "real/f.bin").ok());
    ASSERT_TRUE(dir.symlink("linkdir", "real").ok());
    // The three paths put the link last, in the middle, and behind a match that ignores case, so
    // the link check has to apply to the entry found and not just to the name given.
    for (std::string_view p : {"link.bin", "linkdir/f.bin", "LINK.BIN"}) {
        SCOPED_TRACE(std::string(p));
        EXPECT_EQ(resolve_path(dir.root(), p, false).error(), HostErrorKind::InvalidArgument);
        EXPECT_EQ(fs.read(p, kHostReadLimit).error(), HostErrorKind::InvalidArgument);
        EXPECT_FALSE(fs.is_file(p));
    }
    EXPECT_TRUE(fs.is_file("real/f.bin"));
    EXPECT_FALSE(fs.is_file("real"));
    EXPECT_FALSE(fs.is_file("missing.bin"));
}

TEST_F(NativeHostFsTest, ALinkSwappedInAfterTheCheckCannotEscapeTheRoot) {
    auto outside = GameFolder::temporary().release_value();
    ASSERT_TRUE(outside.write("f.bin", "secret").ok());
    ASSERT_TRUE(dir.write("a/f.bin", "inside").ok());
    // The components are resolved while "a" is still a real folder and are kept for both opens
    // below. Resolving again would notice the link, and the test would no longer show that
    // open_beneath itself refuses it.
    auto parts = resolve_components(dir.root(), "a/f.bin", false);
    ASSERT_TRUE(parts.ok());
    // The folder is replaced by a link to another folder between the check and the open.
    ASSERT_TRUE(dir.remove("a").ok());
    ASSERT_TRUE(dir.symlink("a", outside.path()).ok());
    auto fd = open_beneath(dir.root(), parts.value(), O_RDONLY);
    EXPECT_TRUE(fd.is_error());
    if (fd.ok()) ::close(fd.value());
    // The same holds for the last component.
    ASSERT_TRUE(dir.remove("a").ok());
    ASSERT_TRUE(dir.make_dir("a").ok());
    ASSERT_TRUE(dir.symlink("a/f.bin", outside.path() / "f.bin").ok());
    // Here "a" is a real folder again and just the file is a link, so the open gets past the
    // folder and has to refuse the link at the last step.
    fd = open_beneath(dir.root(), parts.value(), O_RDONLY);
    EXPECT_TRUE(fd.is_error());
    if (fd.ok()) ::close(fd.value());
}

TEST_F(NativeHostFsTest, ReadLimits) {
    ASSERT_TRUE(dir.write("ten.bin", "0123456789").ok());
    // The two reads treat their limit differently: read_limited cuts the data at the limit, while
    // read fails if the file is larger. With ten bytes, a limit of 10 still passes and 9 is too
    // small.
    EXPECT_EQ(fs.read_limited("ten.bin", 4).value(), bytes_of("0123"));
    EXPECT_EQ(fs.read_limited("ten.bin", 20).value(), bytes_of("0123456789"));
    EXPECT_EQ(fs.read("ten.bin", 10).value(), bytes_of("0123456789"));
    EXPECT_EQ(fs.read("ten.bin", 9).error(), HostErrorKind::CapacityExceeded);
    EXPECT_EQ(fs.read("none.bin", 9).error(), HostErrorKind::NotFound);
    EXPECT_EQ(fs.read_limited("none.bin", 9).error(), HostErrorKind::NotFound);
    ASSERT_TRUE(dir.make_dir("folder").ok());
    EXPECT_EQ(fs.read("folder", 9).error(), HostErrorKind::NotFound);
}

TEST_F(NativeHostFsTest, AFifoIsNoFileAndNeverBlocks) {
    ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits until some process opens it for writing. Nobody
    // does here, so a plain blocking open would hang the test instead of failing it.
    EXPECT_EQ(fs.read("pipe", 10).error(), HostErrorKind::NotFound);
    EXPECT_EQ(fs.open("pipe").error(), HostErrorKind::NotFound);
    EXPECT_FALSE(fs.is_file("pipe"));
}

TEST_F(NativeHostFsTest, HostFileReads) {
    ASSERT_TRUE(dir.write("ten.bin", "0123456789").ok());
    auto file = fs.open("ten.bin").release_value();
    EXPECT_EQ(file->len().value(), 10u);
    std::vector<uint8_t> buf(4);
    // Just two bytes remain from offset 8, so the read is short and reports 2. At the end of the
    // file or past it the result is 0, not an error.
    EXPECT_EQ(file->read_at(8, buf).value(), 2u);
    EXPECT_EQ(buf[0], '8');
    EXPECT_EQ(file->read_at(10, buf).value(), 0u);
    EXPECT_EQ(file->read_at(1000, buf).value(), 0u);
    // Offset 6 plus four bytes ends exactly at 10. From offset 7 the read would need byte 11, so
    // it fails instead of returning a short count.
    EXPECT_TRUE(file->read_exact_at(6, buf).ok());
    EXPECT_EQ(buf, bytes_of("6789"));
    EXPECT_EQ(file->read_exact_at(7, buf).error(), HostErrorKind::EndOfFile);
    // Reading nothing succeeds even at the end of the file, since no byte is missing.
    EXPECT_TRUE(file->read_exact_at(10, std::span<uint8_t>()).ok());
    EXPECT_EQ(file->read_to_end_limited(9).error(), HostErrorKind::CapacityExceeded);
    EXPECT_EQ(file->read_to_end_limited(10).value(), bytes_of("0123456789"));
    EXPECT_EQ(fs.open("none.bin").error(), HostErrorKind::NotFound);
}

TEST(NativeHostFsWrite, WriteAtomicCreatesRootAndFoldersAndLeavesOnlyTheTarget) {
    auto base = GameFolder::temporary().release_value();
    // Neither "saves" nor "game" exists yet. The first write has to create both, as well as the
    // "save" folder inside them.
    NativeHostFs fs((base.path() / "saves" / "game").string());
    ASSERT_TRUE(fs.write_atomic("save/s001.bin", bytes_of("first")).ok());
    ASSERT_TRUE(fs.write_atomic("SAVE/s001.bin", bytes_of("second")).ok());  // the folder's case is resolved
    EXPECT_EQ(base.read("saves/game/save/s001.bin"), bytes_of("second"));
    std::vector<std::string> left;
    for (auto& e : std::filesystem::recursive_directory_iterator(base.path() / "saves" / "game"))
        left.push_back(std::filesystem::relative(e.path(), base.path() / "saves" / "game").string());
    std::sort(left.begin(), left.end());
    // Both writes went to one file, and no temporary file or second folder "SAVE" remains beside
    // it.
    EXPECT_EQ(left, (std::vector<std::string>{"save", "save/s001.bin"}));
}

// A write first removes what killed writes of the same file left: temporary files of its name that
// no writer holds, whatever process id the name carries. A held one (a write in progress) and those
// of other files stay.
TEST_F(NativeHostFsTest, WriteAtomicRemovesTheTargetsUnheldTemporaryFiles) {
    const std::string pid = std::to_string(::getpid());
    const std::vector<std::string> stale = {"save/.lumo_s001.bin." + pid + "-1.lumo-tmp", "save/.lumo_s001.bin.lumo-tmp",
                                            "save/.lumo_s001.bin.1-2.ndlumo-tmp"};
    const std::string held = "save/.lumo_s001.bin." + pid + "-3.lumo-tmp";
    const std::string other = "save/.lumo_s002.bin." + pid + "-4.lumo-tmp";
    for (const auto& name : stale) ASSERT_TRUE(dir.write(name, "stale").ok());
    ASSERT_TRUE(dir.write(held, "held").ok());
    ASSERT_TRUE(dir.write(other, "other").ok());
    // An flock lock belongs to the open file description, not to the process. This descriptor
    // therefore counts as another writer for write_atomic, although both run in the same process.
    const int held_fd = ::open((dir.path() / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);

    ASSERT_TRUE(fs.write_atomic("save/lumo_s001.bin", bytes_of("new")).ok());
    EXPECT_EQ(dir.read("save/lumo_s001.bin"), bytes_of("new"));
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / held));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / other));
    ::close(held_fd);
    // Closing the descriptor released the lock, so the file that was spared before now counts as
    // left over, and the next write of the same target removes it.
    ASSERT_TRUE(fs.write_atomic("save/lumo_s001.bin", bytes_of("again")).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / held));
}

TEST_F(NativeHostFsTest, WriteAtomicRefusesALinkTarget) {
    auto outside = GameFolder::temporary().release_value();
    ASSERT_TRUE(outside.write("victim.bin", "keep").ok());
    ASSERT_TRUE(dir.symlink("save.bin", outside.path() / "victim.bin").ok());
    // The link is refused as the target itself and, further down, as a folder on the way to it.
    // Both tries would otherwise reach victim.bin, whose content is compared at the end.
    EXPECT_EQ(fs.write_atomic("save.bin", bytes_of("evil")).error(), HostErrorKind::InvalidArgument);
    ASSERT_TRUE(dir.symlink("dir", outside.path()).ok());
    EXPECT_EQ(fs.write_atomic("dir/victim.bin", bytes_of("evil")).error(), HostErrorKind::InvalidArgument);
    EXPECT_EQ(outside.read("victim.bin"), bytes_of("keep"));
}

TEST_F(NativeHostFsTest, ListDirReturnsRegularFilesOnly) {
    ASSERT_TRUE(dir.write("g/file.bin", "f").ok());
    ASSERT_TRUE(dir.make_dir("g/sub").ok());
    ASSERT_TRUE(dir.symlink("g/link.bin", "file.bin").ok());
    // link.bin points to a regular file in the same folder and is still left out: the entry itself
    // counts, not what it points to.
    EXPECT_EQ(fs.list_dir("g").value(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(fs.list_dir("G").value(), std::vector<std::string>{"file.bin"});
    EXPECT_EQ(fs.list_dir("missing").error(), HostErrorKind::NotFound);
    // A path that exists but is not a folder gives the same error as a missing one.
    EXPECT_EQ(fs.list_dir("g/file.bin").error(), HostErrorKind::NotFound);
}

TEST_F(NativeHostFsTest, RemoveDeletesAndAMissingFileIsIo) {
    ASSERT_TRUE(dir.write("s.bin", "s").ok());
    EXPECT_TRUE(fs.remove("s.bin").ok());
    EXPECT_FALSE(dir.exists("s.bin"));
    EXPECT_EQ(fs.remove("s.bin").error(), HostErrorKind::Io);
    ASSERT_TRUE(dir.make_dir("d").ok());
    // remove works on files. A folder is left to fail with the same error as a missing file, even
    // when it is empty.
    EXPECT_EQ(fs.remove("d").error(), HostErrorKind::Io);
}

TEST(NativeHostFsRoot, MissingRootFindsNothing) {
    auto base = GameFolder::temporary().release_value();
    NativeHostFs fs((base.path() / "absent").string());
    EXPECT_EQ(fs.read("a.bin", 10).error(), HostErrorKind::NotFound);
    EXPECT_EQ(fs.list_dir("").error(), HostErrorKind::NotFound);
    // An absent root and an empty one differ: the first is a valid place with nothing in it yet,
    // so reads give NotFound, while the second names no place and is refused even for writing.
    NativeHostFs empty("");
    EXPECT_EQ(empty.read("a.bin", 10).error(), HostErrorKind::InvalidArgument);
    EXPECT_EQ(empty.list_dir("").error(), HostErrorKind::InvalidArgument);
    EXPECT_EQ(empty.write_atomic("a.bin", bytes_of("x")).error(), HostErrorKind::InvalidArgument);
}

TEST(NativeHostFsRoot, NativeHostFsIsRootedAtTheGameRoot) {
    auto base = GameFolder::temporary().release_value();
    ASSERT_TRUE(base.write("hello.txt", "hi").ok());
    utils::set_base_path_override(base.root());
    auto fs = native_host_fs();
    // The override is cleared before the read to show that the root is taken when the object is
    // made. It also keeps the override from reaching later tests in this process.
    utils::clear_base_path_override();
    ASSERT_TRUE(fs.ok());
    EXPECT_EQ(fs.value()->read("hello.txt", 10).value(), bytes_of("hi"));
}

TEST(WriteFileSynced, WritesAndTruncates) {
    auto base = GameFolder::temporary().release_value();
    const std::string p = (base.path() / "f.bin").string();
    ASSERT_TRUE(write_file_synced(p, bytes_of("longer text")).ok());
    // The second text is shorter on purpose. Without truncation the tail of the first would stay,
    // giving "shortr text".
    ASSERT_TRUE(write_file_synced(p, bytes_of("short")).ok());
    EXPECT_EQ(base.read("f.bin"), bytes_of("short"));
    // Unlike write_atomic, this function does not create missing parent folders.
    EXPECT_TRUE(write_file_synced((base.path() / "no/such/f.bin").string(), bytes_of("x")).is_error());
}

TEST(HostErrorKind, TextIsTheName) {
    EXPECT_EQ(fmt::format("{}", HostErrorKind::Io), "Io");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::NotFound), "NotFound");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::InvalidArgument), "InvalidArgument");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::Unsupported), "Unsupported");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::CapacityExceeded), "CapacityExceeded");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::EndOfFile), "EndOfFile");
    EXPECT_EQ(fmt::format("{}", HostErrorKind::Backend), "Backend");
}

}  // namespace
}  // namespace lumo::host_api
