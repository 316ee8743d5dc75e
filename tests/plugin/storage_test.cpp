/*
 * Runs PluginStorage against real temporary folders and checks both its answers and what is left
 * on disk. The fixture's tests share the shape of one storage, one save folder and one counter
 * object; many take a snapshot of the counters, make a call, then compare the error kind, the
 * stored bytes, the counters and any temporary files left. The last test instead forks a child
 * that is killed in the middle of a write, and then opens a new storage over the same folder to
 * see which files its start removes and which it keeps.
 */
#include "plugin/storage.h"

#include "engine/utils/atomic_file.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ndlumo::storage {
namespace {

namespace fs = std::filesystem;
using lumo::host_api::HostErrorKind;

using lumo::testing::bytes_of;

// Names of the temporary files left anywhere under the folder.
std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    // The iterator's constructor throws on a missing path, and the failed-write test asks about a
    // save folder it has just removed.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (lumo::utils::is_temporary_file_name(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// The order of the fields matters: save is built from dir, and storage from save and counters, so
// moving storage up would hand it members that are not yet constructed.
class PluginStorageTest : public ::testing::Test {
protected:
    lumo::testing::TempDir dir;
    // The fixture creates neither of these two levels; a test that needs them without a write
    // first makes them itself.
    fs::path save = dir / "saves/game1";
    // Shared with the storage, so a test reads the very counters the storage updates.
    std::shared_ptr<StorageCounters> counters = std::make_shared<StorageCounters>();
    PluginStorage storage{save.string(), counters};

    // In the tables below the values stand in this order: {1, 0, 1} is one change, no save and one
    // global save.
    struct Counts {
        uint64_t changes, saves, global_saves;
        bool operator==(const Counts&) const = default;
    };
    // Three separate loads, not one atomic snapshot. The numbers agree with each other because no
    // test calls this while a writer thread is running.
    Counts counts() const { return {counters->changes.load(), counters->saves.load(), counters->global_saves.load()}; }
};

TEST(SaveFileName, Table) {
    struct Case {
        std::string_view name;
        bool save;
    };
    // The last path component decides, in any letter case: "save/x/s7.bin" counts,
    // "lumo_s1.bin/other" does not. After a bare "s" at least one digit and nothing but digits may
    // follow, so "s.bin" and "s1a.bin" fail, while "lumo_s.bin" passes without a digit.
    const Case cases[] = {
        {"save/lumo_s001.bin", true}, {"save/LUMO_S999.BIN", true}, {"lumo_s.bin", true},
        {"save/s1.bin", true},        {"S12.Bin", true},            {"save/s.bin", false},
        {"save/s1a.bin", false},      {"save/lumo_global.bin", false}, {"save/s001.dat", false},
        {"save/x/s7.bin", true},      {"lumo_s1.bin/other", false},  {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_save_file_name(c.name), c.save) << c.name;
}

TEST_F(PluginStorageTest, WritesAreCountedByKind) {
    struct Case {
        std::string_view name;
        Counts delta;
    };
    // Each write is one change; the global file adds a global save but no save, and a name of
    // neither kind adds nothing more.
    const Case cases[] = {
        {"save/lumo_global.bin", {1, 0, 1}},
        {"save/lumo_s007.bin", {1, 1, 0}},
        {"save/LUMO_S008.BIN", {1, 1, 0}},
        {"save/s12.bin", {1, 1, 0}},
        {"save/s.bin", {1, 0, 0}},
        {"save/LUMO_GLOBAL.BIN", {1, 0, 0}},  // the global file's test is case-sensitive
        {"notes.txt", {1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // The counters run on through the whole table, so each row is judged by the difference its
        // own write makes.
        Counts before = counts();
        ASSERT_TRUE(storage.write_atomic(c.name, bytes_of("data")).ok());
        Counts after = counts();
        EXPECT_EQ((Counts{after.changes - before.changes, after.saves - before.saves,
                          after.global_saves - before.global_saves}),
                  c.delta);
        auto back = storage.read(c.name, 100);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), bytes_of("data"));
    }
    EXPECT_TRUE(leftovers(save).empty());
}

TEST_F(PluginStorageTest, NewFoldersAndFilesAreForTheOwnerOnly) {
    ASSERT_TRUE(storage.write_atomic("save/deep/lumo_s001.bin", bytes_of("x")).ok());
    // "saves" is in the list because the storage also has to create the parents of its save folder
    // with the narrow mode.
    for (const fs::path& p : {dir / "saves", save, save / "save", save / "save/deep"}) {
        // The word struct is needed: the function stat hides the type of the same name.
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    struct stat st {};
    ASSERT_EQ(::stat((save / "save/deep/lumo_s001.bin").c_str(), &st), 0);
    // Just the group and other bits are tested, so the owner's bits may be anything.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(PluginStorageTest, ASymbolicLinkTargetIsRefusedAndNotWritten) {
    ASSERT_TRUE(storage.write_atomic("save/real.bin", bytes_of("old")).ok());
    fs::create_symlink(save / "save/real.bin", save / "save/link.bin");  // even one pointing inside
    Counts before = counts();
    EXPECT_EQ(storage.write_atomic("save/link.bin", bytes_of("new")).error(), HostErrorKind::InvalidArgument);
    // The old bytes show that the write did not pass through the link to its target.
    EXPECT_EQ(lumo::testing::read_file_bytes(save / "save/real.bin"), bytes_of("old"));
    EXPECT_EQ(counts(), before);
    // Reads refuse it the same way.
    EXPECT_TRUE(storage.read("save/link.bin", 100).is_error());
    EXPECT_TRUE(storage.read_limited("save/link.bin", 100).is_error());
    EXPECT_TRUE(storage.open("save/link.bin").is_error());
    EXPECT_FALSE(storage.is_file("save/link.bin"));
    EXPECT_TRUE(leftovers(save).empty());
}

TEST_F(PluginStorageTest, AParentLinkingOutsideTheSaveFolderIsRefused) {
    fs::create_directories(save);
    fs::create_directories(dir / "outside");
    dir.write("outside/secret.bin", "secret");
    // The name "save/lumo_s001.bin" looks harmless as text; it is the folder on disk that leads
    // outside, so a check of the name alone would let it pass.
    fs::create_directory_symlink(dir / "outside", save / "save");
    EXPECT_EQ(storage.write_atomic("save/lumo_s001.bin", bytes_of("x")).error(), HostErrorKind::InvalidArgument);
    EXPECT_FALSE(fs::exists(dir / "outside/lumo_s001.bin"));
    // This file does exist behind the link, so the error cannot come from a missing file.
    EXPECT_TRUE(storage.read("save/secret.bin", 100).is_error());
    EXPECT_TRUE(storage.list_dir("save").is_error());
}

TEST_F(PluginStorageTest, RefusedNamesGiveTheResolversKind) {
    // "a/../b.bin" would still end inside the save folder, yet it is refused: a parent step is not
    // allowed even when it cancels out.
    for (std::string_view name : {"../x.bin", "/abs.bin", "a/../b.bin", ""})
        EXPECT_EQ(storage.write_atomic(name, bytes_of("x")).error(), HostErrorKind::InvalidArgument) << name;
    EXPECT_EQ(counts(), (Counts{0, 0, 0}));
}

TEST_F(PluginStorageTest, ADeletedSaveFolderIsCreatedAgain) {
    ASSERT_TRUE(storage.write_atomic("save/lumo_global.bin", bytes_of("1")).ok());
    // Removes the parent too, so the second write has to make both levels again; creating the
    // folder once per storage would not be enough.
    fs::remove_all(dir / "saves");
    ASSERT_TRUE(storage.write_atomic("save/lumo_global.bin", bytes_of("2")).ok());
    EXPECT_EQ(lumo::testing::read_file_bytes(save / "save/lumo_global.bin"), bytes_of("2"));
}

TEST_F(PluginStorageTest, AFailedRenameLeavesNoTemporaryFileAndTheOldTarget) {
    // A non-empty folder where the file should go: the rename fails.
    fs::create_directories(save / "save/lumo_s001.bin/inner");
    Counts before = counts();
    // The name itself is acceptable, so the kind is Io and not InvalidArgument.
    EXPECT_EQ(storage.write_atomic("save/lumo_s001.bin", bytes_of("x")).error(), HostErrorKind::Io);
    EXPECT_TRUE(leftovers(save).empty());
    EXPECT_TRUE(fs::is_directory(save / "save/lumo_s001.bin/inner"));
    EXPECT_EQ(counts(), before);
}

// A failed write names the operating system's reason: a full device and a read-only file system
// (injected: the file system cannot be made full or read-only for a test run as root), and a file
// where the save folder's "save" belongs (real). The kind the interface answers stays as it was,
// nothing is counted and no temporary file is left.
TEST_F(PluginStorageTest, AFailedWriteKeepsTheSystemsReason) {
    // injected is an errno value, with 0 for none; blocked puts a plain file where the folder
    // "save" should go.
    struct Case {
        const char* what;
        int injected;
        bool blocked;
        std::string_view name;
        const char* message;
        HostErrorKind kind;
    };
    // The numbers in the messages are Linux errno values. The refused name fails before any system
    // call could give a reason, so its message ends with the kind instead.
    const Case cases[] = {
        {"full device", ENOSPC, false, "save/lumo_s001.bin",
         "write save/lumo_s001.bin: No space left on device (os error 28)", HostErrorKind::Io},
        {"read-only file system", EROFS, false, "save/lumo_global.bin",
         "write save/lumo_global.bin: Read-only file system (os error 30)", HostErrorKind::Io},
        {"a file where the folder belongs", 0, true, "save/lumo_s001.bin",
         "write save/lumo_s001.bin: Not a directory (os error 20)", HostErrorKind::Io},
        {"a refused name", 0, false, "../x.bin", "write ../x.bin: InvalidArgument", HostErrorKind::InvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous row left; the blocking file of the third row would otherwise
        // still be there for the fourth.
        fs::remove_all(save);
        if (c.blocked) {
            fs::create_directories(save);
            // The unnamed stream is closed at the end of this statement, so the file is complete
            // before the write below meets it.
            std::ofstream(save / "save") << "not a folder";
        }
        // Set in every row, so the 0 of the later rows also switches off the error injected
        // before.
        storage.inject_write_error(c.injected);
        auto written = storage.write_file(c.name, bytes_of("x"));
        ASSERT_TRUE(written.is_error());
        EXPECT_EQ(written.error().to_string(), c.message);
        // The injected error holds for more than one call, so this second write fails the same
        // way; it answers with the bare kind where write_file gives the full message.
        EXPECT_EQ(storage.write_atomic(c.name, bytes_of("x")).error(), c.kind);
        EXPECT_EQ(counts(), (Counts{0, 0, 0}));
        EXPECT_TRUE(leftovers(save).empty());
    }
    // The same storage must work again after the failures, and the {1, 1, 0} below shows that none
    // of them was counted late.
    storage.inject_write_error(0);
    fs::remove_all(save);
    EXPECT_TRUE(storage.write_file("save/lumo_s001.bin", bytes_of("x")).ok());
    EXPECT_EQ(counts(), (Counts{1, 1, 0}));
}

TEST_F(PluginStorageTest, RemoveIsCountedOnlyWhenItSucceeds) {
    EXPECT_TRUE(storage.remove("save/missing.bin").is_error());
    EXPECT_EQ(counts().changes, 0u);
    ASSERT_TRUE(storage.write_atomic("save/lumo_s002.bin", bytes_of("x")).ok());
    ASSERT_TRUE(storage.remove("save/lumo_s002.bin").ok());
    // The write and the removal are one change each; removing a save file does not add to saves,
    // which stays at 1.
    EXPECT_EQ(counts(), (Counts{2, 1, 0}));
    EXPECT_FALSE(storage.is_file("save/lumo_s002.bin"));
}

TEST_F(PluginStorageTest, ConcurrentWritersOfOneNameNeverMixTheirBytes) {
    // The two contents differ in letter and in length, so mixed bytes, a cut file or a tail of the
    // longer one would equal neither.
    const std::vector<uint8_t> a(64 * 1024, 'a');
    const std::vector<uint8_t> b(96 * 1024, 'b');
    auto writer = [&](const std::vector<uint8_t>& data) {
        // ASSERT_TRUE returns from the lambda alone, so a failed write ends that thread's loop and
        // not the test.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(storage.write_atomic("save/lumo_global.bin", data).ok());
    };
    std::thread ta(writer, std::cref(a));
    std::thread tb(writer, std::cref(b));
    ta.join();
    tb.join();
    auto final_bytes = lumo::testing::read_file_bytes(save / "save/lumo_global.bin");
    EXPECT_TRUE(final_bytes == a || final_bytes == b);
    EXPECT_TRUE(leftovers(save).empty());
    // Two threads with 20 writes each give 40; a lost update would show as a smaller number.
    EXPECT_EQ(counts(), (Counts{40, 0, 40}));
}

TEST_F(PluginStorageTest, ListingAndOpeningGoThroughTheNativeFileSystem) {
    ASSERT_TRUE(storage.write_atomic("save/lumo_s001.bin", bytes_of("hello")).ok());
    ASSERT_TRUE(storage.write_atomic("save/lumo_s002.bin", bytes_of("x")).ok());
    auto names = storage.list_dir("save");
    ASSERT_TRUE(names.ok());
    // A directory gives its entries in no fixed order.
    std::sort(names.value().begin(), names.value().end());
    EXPECT_EQ(names.value(), (std::vector<std::string>{"lumo_s001.bin", "lumo_s002.bin"}));
    auto file = storage.open("save/lumo_s001.bin");
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.value()->len().value(), 5u);
    // The two reads treat the limit differently: read_limited cuts "hello" to its first 2 bytes,
    // while read fails because 5 bytes do not fit in 4.
    EXPECT_EQ(storage.read_limited("save/lumo_s001.bin", 2).value(), bytes_of("he"));
    EXPECT_EQ(storage.read("save/lumo_s001.bin", 4).error(), HostErrorKind::CapacityExceeded);
}

// Global because a signal handler receives no argument of ours; the child sets it before it
// installs the handler.
int g_ready_fd = -1;

// The child's file-size limit stopped its write: tell the parent, then wait for its SIGKILL.
extern "C" void on_file_size_limit(int) {
    // The value is not looked at; the parent checks just that one byte arrived. The handler keeps
    // to write and pause, which are both async-signal-safe.
    const char c = 'w';
    (void)!::write(g_ready_fd, &c, 1);
    // Must not return: the interrupted write would then fail with EFBIG, and the writer could tidy
    // up its temporary file before the kill.
    for (;;) ::pause();
}

// A writer killed mid-write leaves its temporary file beside the global save; the next storage over
// the folder removes it, and keeps a live writer's temporary file and every other file.
TEST(StaleTemporaryFiles, AWriterKilledMidWriteLeavesNoFileForTheNextStart) {
    lumo::testing::TempDir dir;
    const fs::path save = dir / "saves/game1";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The write stops after 64 KiB of its 1 MiB: the file-size limit raises SIGXFSZ.
        ::close(ready[0]);
        g_ready_fd = ready[1];
        struct sigaction action {};
        // Without a handler SIGXFSZ ends the process by default, and the parent would never get
        // its byte.
        action.sa_handler = on_file_size_limit;
        ::sigaction(SIGXFSZ, &action, nullptr);
        const struct rlimit limit {65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        PluginStorage storage(save.string(), nullptr);
        (void)storage.write_atomic("save/lumo_global.bin", std::vector<uint8_t>(1 << 20, 'x'));
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 at
    // end of file instead of blocking forever.
    const bool mid_write = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting also makes sure the child's descriptors, and any locks on them, are gone before the
    // folder is examined.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Checked after the kill and the wait, so a failure here leaves no child behind.
    ASSERT_TRUE(mid_write) << "the child never reached the middle of its write";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    const auto left = leftovers(save);
    ASSERT_EQ(left.size(), 1u);
    const fs::path stale = left.front();
    EXPECT_EQ(stale.parent_path(), save / "save");
    EXPECT_TRUE(stale.filename().string().starts_with(".lumo_global.bin.")) << stale;
    // Exactly the child's limit of 64 KiB, which proves that the write was cut off part way.
    EXPECT_EQ(fs::file_size(stale), 65536u);

    // Stale too: files of our names that nobody holds, whatever process id their name carries (a
    // killed writer's id is soon given to another process, here this one), and an older writer's.
    const std::vector<std::string> also_stale = {
        fmt::format("save/.lumo_s003.bin.{}-7.lumo-tmp", ::getpid()),
        fmt::format(".lumo_s002.bin.{}-3.ndlumo-tmp", child),
        "save/.lumo_global.bin.lumo-tmp",
    };
    // These paths are relative to the temporary folder, not to the save folder, hence the prefix.
    for (const auto& name : also_stale) dir.write((fs::path("saves/game1") / name).string(), "stale");
    // Kept: a temporary file whose writer holds it (a write in progress), names of other patterns, a
    // symbolic link of our pattern, and the old target.
    const std::string held = fmt::format("save/.lumo_s001.bin.{}-8.lumo-tmp", ::getpid());
    const std::vector<std::string> kept = {
        held,
        "save/notes.ndlumo-tmp",
        "save/lumo_global.bin",
        fmt::format(".lumo_s001.bin.{}-1.ndlumo-tmp.keep", child),
    };
    for (const auto& name : kept) dir.write((fs::path("saves/game1") / name).string(), "keep");
    const int held_fd = ::open((save / held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    // An flock lock belongs to the open file, not to the process, so another open of the same file
    // finds it taken even within this process.
    ASSERT_EQ(::flock(held_fd, LOCK_EX | LOCK_NB), 0);
    const fs::path link = save / fmt::format("save/.x.bin.{}-2.lumo-tmp", child);
    fs::create_symlink(save / "save/lumo_global.bin", link);

    // The constructor alone does the clean-up; no other call comes before the checks.
    PluginStorage reopened(save.string(), nullptr);
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& name : also_stale) EXPECT_FALSE(fs::exists(save / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(save / name)) << name;
    // is_symlink looks at the link itself, whereas exists would follow it to the target.
    EXPECT_TRUE(fs::is_symlink(link));

    // Once its writer lets go, the held file is stale as well.
    ::close(held_fd);
    // A count of 1 also shows that the link and the other kept files are still not taken for stale
    // ones.
    EXPECT_EQ(remove_stale_temporary_files(save.string()), 1u);
    EXPECT_FALSE(fs::exists(save / held));
}

}  // namespace
}  // namespace ndlumo::storage
