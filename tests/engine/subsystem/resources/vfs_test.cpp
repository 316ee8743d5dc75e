/*
 * Checks how Vfs turns a game path into bytes: a loose host file is tried first, then the pack
 * named after the folder, and a failed lookup is kept in a short list of recent misses. Tests
 * based on NativeVfsTest use real files in a temporary folder, while others use the in-memory
 * FakeHostFs to control listing order, count listings and force failures. Packs are mounted while
 * the Vfs is created, and folder listings are cached on first use, so the point at which a test
 * writes its files matters.
 */
#include "engine/subsystem/resources/vfs.h"

#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "tests/support/bytes.h"
#include "tools/lib/game_folder.h"
#include "tools/lib/pack_writer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace lumo::subsystem::resources {
namespace {

using host_api::HostErrorKind;
using host_api::HostFile;
using host_api::HostFs;
using host_api::HostResult;
using tools::GameFolder;
using tools::PackWriter;
using utils::Nls;

using lumo::testing::bytes_of;

// Folds success and failure into one string, so a single comparison can check either the content
// or the exact error text. File content that itself began with "error: " would be ambiguous, so
// the fixtures avoid it.
std::string read_text(const Vfs& vfs, std::string_view path) {
    auto bytes = vfs.read_file(path);
    if (bytes.is_error()) return "error: " + bytes.error().to_string();
    return std::string(bytes.value().begin(), bytes.value().end());
}

// An in-memory file system whose listings come in the order the files were added.
class FakeHostFs : public HostFs {
public:
    bool unsupported_open = false;       // open answers Unsupported
    bool listing_fails = false;          // list_dir answers NotFound
    std::set<std::string> broken;        // listed, but open and read answer NotFound

    // Appends without looking for an equal path. The order of calls becomes the listing order, and
    // if a path were added twice, find would return the first copy.
    void add(std::string path, std::string_view bytes) { files_.emplace_back(std::move(path), bytes_of(bytes)); }

    // The limit is inclusive: a file of exactly limit bytes is returned. A path in broken looks
    // the same as one that was never added.
    HostResult<std::vector<uint8_t>> read(std::string_view path, uint64_t limit) const override {
        const auto* f = find(path);
        if (f == nullptr) return HostErrorKind::NotFound;
        if (f->size() > limit) return HostErrorKind::CapacityExceeded;
        return *f;
    }
    HostResult<std::vector<uint8_t>> read_limited(std::string_view path, uint64_t limit) const override {
        return HostErrorKind::Unsupported;
    }
    HostResult<void> write_atomic(std::string_view, std::span<const uint8_t>) const override { return HostErrorKind::Unsupported; }
    bool is_file(std::string_view path) const override { return find(path) != nullptr; }
    HostResult<void> remove(std::string_view) const override { return HostErrorKind::Unsupported; }
    // Builds a listing from the stored paths by comparing the part before the last slash with
    // folder, case included. With "top.txt" and "Voice/v01.ogg" stored, the root lists only
    // "top.txt", since subfolders are not reported, and "voice" gives an empty list, not an error.
    // Broken files still appear because find is not used here.
    HostResult<std::vector<std::string>> list_dir(std::string_view folder) const override {
        if (listing_fails) return HostErrorKind::NotFound;
        // Counted after the failure check, so only listings that succeed are included.
        ++listings;
        std::vector<std::string> out;
        for (const auto& [path, bytes] : files_) {
            size_t slash = path.rfind('/');
            std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
            if (parent == folder) out.push_back(slash == std::string::npos ? path : path.substr(slash + 1));
        }
        return out;
    }
    // Defined further down because its body creates a FakeFile, which has to be a complete type by
    // then.
    HostResult<std::unique_ptr<HostFile>> open(std::string_view path) const override;

    // Mutable because list_dir is const in the interface but still has to count its calls.
    mutable int listings = 0;

private:
    // The pointer refers into files_, so a later add may invalidate it. Callers copy the bytes or
    // test for null at once and do not keep it.
    const std::vector<uint8_t>* find(std::string_view path) const {
        if (broken.count(std::string(path))) return nullptr;
        for (const auto& [p, bytes] : files_)
            if (p == path) return &bytes;
        return nullptr;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

// A file handle over its own copy of the bytes. With fail_reads set, len still answers but every
// read_at returns Io, which lets a test fail a read after the file was opened successfully.
class FakeFile : public HostFile {
public:
    explicit FakeFile(std::vector<uint8_t> bytes, bool fail_reads = false) : bytes_(std::move(bytes)), fail_(fail_reads) {}
    HostResult<uint64_t> len() const override { return uint64_t{bytes_.size()}; }
    HostResult<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) override {
        if (fail_) return HostErrorKind::Io;
        // This test has to come before the subtraction below, which would wrap for an offset past
        // the end. Near the end the read is short: with 10 bytes, offset 8 and a buffer of 4, it
        // returns 2.
        if (offset >= bytes_.size()) return size_t{0};
        size_t n = std::min<size_t>(buffer.size(), bytes_.size() - offset);
        std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(offset), n, buffer.begin());
        return n;
    }

private:
    std::vector<uint8_t> bytes_;
    bool fail_;
};

HostResult<std::unique_ptr<HostFile>> FakeHostFs::open(std::string_view path) const {
    // Tested before the lookup, so with this flag even an absent path answers Unsupported and not
    // NotFound.
    if (unsupported_open) return HostErrorKind::Unsupported;
    const auto* f = find(path);
    if (f == nullptr) return HostErrorKind::NotFound;
    return std::unique_ptr<HostFile>(std::make_unique<FakeFile>(*f));
}

// Gives each test a fresh temporary game folder. Packs have to be written before open() is called,
// since creating the Vfs is what finds and mounts them.
class NativeVfsTest : public ::testing::Test {
protected:
    GameFolder game = GameFolder::temporary().release_value();

    Vfs open(Nls nls = Nls::ShiftJIS) {
        // A failure is reported with EXPECT because the fatal ASSERT macros can only be used in
        // functions that return void.
        auto vfs = Vfs::create(nls, std::make_shared<host_api::NativeHostFs>(game.root()));
        EXPECT_TRUE(vfs.ok()) << (vfs.ok() ? "" : vfs.error().to_string());
        return vfs.release_value();
    }
};

// With packs alone, leading "./" and "/" are dropped, backslashes become slashes and ASCII case is
// folded, so "./BG\\Title.PNG" reaches entry title.png of pack bg. The prefix is stripped only in
// its forward-slash form: ".\\a" keeps "." as its folder and fails there.
TEST_F(NativeVfsTest, PathFormsForHostFolderAndPacks) {
    ASSERT_TRUE(game.write_pack("bg.bin", PackWriter().add("title.png", "from pack")).ok());
    ASSERT_TRUE(game.write_pack("bgm.bin", PackWriter().add("b01.ogg", "music")).ok());
    {
        Vfs vfs = open();
        EXPECT_EQ(read_text(vfs, "./BG\\Title.PNG"), "from pack");
        EXPECT_EQ(read_text(vfs, "/bgm/b01.ogg"), "music");
        EXPECT_EQ(read_text(vfs, "././bgm\\B01.ogg"), "music");
        EXPECT_EQ(read_text(vfs, ".\\a"), "error: pack not found for folder '.' (.\\a)");
    }
    ASSERT_TRUE(game.write("bg/Title.PNG", "loose").ok());
    // A new Vfs is opened after the loose file is written, so no listing cached by the earlier one
    // can hide it. The same paths now give the loose content.
    Vfs vfs = open();
    EXPECT_EQ(read_text(vfs, "./BG\\Title.PNG"), "loose");
    EXPECT_EQ(read_text(vfs, "bg/title.png"), "loose");
    auto stream = vfs.open_stream("BG/TITLE.png");
    ASSERT_TRUE(stream.ok());
    EXPECT_EQ(stream.value().size(), 5u);
}

TEST_F(NativeVfsTest, LooseFileBeatsThePack) {
    ASSERT_TRUE(game.write_pack("bgm.bin", PackWriter().add("b01.ogg", "packed")).ok());
    ASSERT_TRUE(game.write("bgm/B01.OGG", "loose").ok());
    Vfs vfs = open();
    EXPECT_EQ(read_text(vfs, "bgm/b01.ogg"), "loose");
    EXPECT_TRUE(vfs.recent_missing_paths().empty());
}

// The folder key is the lowercased file name with every trailing ".bin" removed, so "sys.bin.bin"
// serves "sys/". A file named just ".bin" leaves no key and is not mounted.
TEST_F(NativeVfsTest, PackFileNamesGiveFolderKeys) {
    ASSERT_TRUE(game.write_pack("DATA.BIN", PackWriter().add("a.txt", "A")).ok());
    ASSERT_TRUE(game.write_pack("sys.bin.bin", PackWriter().add("b.txt", "B")).ok());
    ASSERT_TRUE(game.write_pack("bgm.Bin", PackWriter().add("c.txt", "C")).ok());
    ASSERT_TRUE(game.write(".bin", "not a pack").ok());
    ASSERT_TRUE(game.write("readme.txt", "not a pack").ok());
    Vfs vfs = open();
    EXPECT_EQ(read_text(vfs, "data/a.txt"), "A");
    EXPECT_EQ(read_text(vfs, "sys/b.txt"), "B");
    EXPECT_EQ(read_text(vfs, "bgm/c.txt"), "C");
    // Names are rebuilt as key plus ".bin" and expected in alphabetical order, which is why
    // "sys.bin.bin" shows up as "sys.bin".
    EXPECT_EQ(vfs.pack_names(), (std::vector<std::string>{"bgm.bin", "data.bin", "sys.bin"}));
}

TEST_F(NativeVfsTest, BadPacksAreSkippedWithAWarning) {
    ASSERT_TRUE(game.write("bad.bin", "abc").ok());
    ASSERT_TRUE(game.write_pack("good.bin", PackWriter().add("x", "X")).ok());
    // The capture has to exist before open(), because the warning is logged while the packs are
    // being mounted. One unreadable pack must not stop the good one from loading.
    utils::ScopedLogCapture cap;
    Vfs vfs = open();
    EXPECT_TRUE(cap->contains(utils::LogLevel::Warn, "lumo::subsystem::resources::vfs",
                              "skipping pack bad.bin: unexpected end of pack at offset 3"));
    EXPECT_EQ(vfs.pack_names(), std::vector<std::string>{"good.bin"});
    EXPECT_EQ(read_text(vfs, "good/x"), "X");
}

TEST_F(NativeVfsTest, FolderListingsAreTakenOnce) {
    ASSERT_TRUE(game.write("se/a.ogg", "a").ok());
    Vfs vfs = open();
    EXPECT_EQ(read_text(vfs, "se/a.ogg"), "a");
    ASSERT_TRUE(game.write("se/b.ogg", "b").ok());
    // The listing of "se" was cached by the first read, so the new file is not seen and the lookup
    // falls through to the packs. That is why the error speaks of a pack.
    EXPECT_EQ(read_text(vfs, "se/b.ogg"), "error: pack not found for folder 'se' (se/b.ogg)");
    vfs.attach_host_fs(vfs.host_fs());  // attaching empties the cache
    EXPECT_EQ(read_text(vfs, "se/b.ogg"), "b");
}

// A limit equal to the size is accepted: 10 bytes pass with limit 10 and fail with limit 4. A game
// folder that does not exist fails creation itself, not the first read.
TEST_F(NativeVfsTest, ReadFileLimitAndMissingFolder) {
    ASSERT_TRUE(game.write("big/ten.bin", "0123456789").ok());
    Vfs vfs = open();
    auto r = vfs.read_file("big/ten.bin", 4);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "file too large: 10 bytes (limit 4)");
    EXPECT_EQ(vfs.read_file("big/ten.bin", 10).value().size(), 10u);

    auto gone = Vfs::create(Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(game.root() + "/absent"));
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().to_string(), "list the game directory: NotFound");
}

// Four threads read different entries of one pack through separate streams. Each entry is filled
// with its own letter, so a stream that picked up another stream's offset would show a wrong byte.
TEST_F(NativeVfsTest, StreamsReadConcurrentlyFromOnePack) {
    PackWriter w;
    for (int i = 0; i < 4; ++i) w.add(fmt::format("f{}.bin", i), std::string(50000, static_cast<char>('a' + i)));
    ASSERT_TRUE(game.write_pack("data.bin", w).ok());
    Vfs vfs = open();
    std::vector<std::thread> threads;
    std::vector<int> good(4, 0);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                auto stream = vfs.open_stream(fmt::format("data/f{}.bin", i));
                if (stream.is_error()) return;
                // 777 does not divide 50000: full reads give 64 chunks and a last one of 272
                // bytes, so the short read at the end of an entry is exercised as well.
                std::vector<uint8_t> chunk(777);
                size_t total = 0;
                bool same = true;
                for (;;) {
                    auto n = stream.value().read(chunk);
                    if (n.is_error() || n.value() == 0) break;
                    for (size_t k = 0; k < n.value(); ++k) same &= chunk[k] == 'a' + i;
                    total += n.value();
                }
                // Each thread writes only its own element, so no lock is needed, and the main
                // thread reads the vector after joining them all. A failed open returns early and
                // leaves the count below 5.
                good[i] += same && total == 50000;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, (std::vector<int>{5, 5, 5, 5}));
}

TEST(Vfs, OpenGameVfsUsesTheGameRoot) {
    auto game = GameFolder::temporary().release_value();
    ASSERT_TRUE(game.write_pack("bgm.bin", PackWriter().add("b01.ogg", "music")).ok());
    utils::set_base_path_override(game.root());
    auto vfs = open_game_vfs(Nls::ShiftJIS);
    // Cleared before the assertion, since a failing ASSERT returns from the test and would leave
    // the override in place for later ones. The read below also shows that the Vfs keeps the root
    // it was opened with.
    utils::clear_base_path_override();
    ASSERT_TRUE(vfs.ok());
    EXPECT_EQ(read_text(vfs.value(), "bgm/b01.ogg"), "music");
}

// "a.png" and "A.PNG" fold to the same key, so only one of them can be reached. Both listing
// orders are tried, to show that position decides and not an exact match with the requested
// spelling.
TEST(Vfs, LaterListedNameWinsTheKey) {
    for (bool upper_last : {true, false}) {
        auto fs = std::make_shared<FakeHostFs>();
        if (upper_last) { fs->add("x/a.png", "lower"); fs->add("x/A.PNG", "upper"); }
        else { fs->add("x/A.PNG", "upper"); fs->add("x/a.png", "lower"); }
        Vfs vfs = Vfs::create(Nls::ShiftJIS, fs).release_value();
        EXPECT_EQ(vfs.resolve_host_path("x/a.png"), upper_last ? "x/A.PNG" : "x/a.png");
        EXPECT_EQ(read_text(vfs, "x/a.png"), upper_last ? "upper" : "lower");
    }
}

// The fake compares folder names by case and would list nothing for "voice", so that lookup can
// succeed only through the listing already cached for "Voice".
TEST(Vfs, ResolveHostPathListsEachFolderOnce) {
    auto fs = std::make_shared<FakeHostFs>();
    fs->add("top.txt", "t");
    fs->add("Voice/v01.ogg", "v");
    Vfs vfs = Vfs::create(Nls::ShiftJIS, fs).release_value();
    // Creation lists the root to find packs, so the count starts from here. That first listing is
    // not reused: looking up "TOP.TXT" lists the root once more.
    const int after_create = fs->listings;
    EXPECT_EQ(vfs.resolve_host_path("TOP.TXT"), "top.txt");
    EXPECT_EQ(vfs.resolve_host_path("Voice/V01.OGG"), "Voice/v01.ogg");
    // The folder's listing is shared by every spelling of it; the folder keeps the caller's case (the
    // host file system resolves it).
    EXPECT_EQ(vfs.resolve_host_path("voice/v01.ogg"), "voice/v01.ogg");
    EXPECT_EQ(vfs.resolve_host_path("Voice/none.ogg"), std::nullopt);
    EXPECT_EQ(fs->listings - after_create, 2);  // the root and "Voice"
}

// A name present in the listing counts as found even when opening it fails. The error carries the
// stored spelling "bg/a.png", and the path is not added to the misses.
TEST(Vfs, LooseFileThatCannotBeOpenedIsNoMiss) {
    auto fs = std::make_shared<FakeHostFs>();
    fs->add("bg/a.png", "a");
    fs->broken.insert("bg/a.png");
    Vfs vfs = Vfs::create(Nls::ShiftJIS, fs).release_value();
    EXPECT_EQ(read_text(vfs, "bg/A.PNG"), "error: open bg/a.png: NotFound");
    EXPECT_TRUE(vfs.recent_missing_paths().empty());
}

// When the host cannot open files for random access, both packs and loose files are read whole
// instead. The final error therefore says "read" where the open route would say "open".
TEST(Vfs, UnsupportedRandomAccessReadsWholeFiles) {
    auto fs = std::make_shared<FakeHostFs>();
    fs->unsupported_open = true;
    // The pack is built twice, once for its data and once for its size. Both temporaries live
    // until the end of the full statement, so the string can copy from them, and the explicit
    // length keeps any zero bytes.
    fs->add("bgm.bin", std::string(reinterpret_cast<const char*>(PackWriter().add("b01.ogg", "music").build().data()),
                                   PackWriter().add("b01.ogg", "music").build().size()));
    fs->add("movie/op.mpg", "movie bytes");
    Vfs vfs = Vfs::create(Nls::ShiftJIS, fs).release_value();
    EXPECT_EQ(read_text(vfs, "bgm/b01.ogg"), "music");
    EXPECT_EQ(read_text(vfs, "movie/OP.MPG"), "movie bytes");
    fs->broken.insert("movie/op.mpg");
    EXPECT_EQ(read_text(vfs, "movie/op.mpg"), "error: read movie/op.mpg: NotFound");
}

TEST(Vfs, ListingFailureFailsCreate) {
    auto fs = std::make_shared<FakeHostFs>();
    fs->listing_fails = true;
    auto vfs = Vfs::create(Nls::ShiftJIS, fs);
    ASSERT_TRUE(vfs.is_error());
    EXPECT_EQ(vfs.error().to_string(), "list the game directory: NotFound");
}

TEST(Vfs, LockedHostFileReadErrorsCarryTheOffset) {
    auto source = std::make_shared<LockedHostFile>(std::make_unique<FakeFile>(bytes_of("0123456789"), true), 10);
    EXPECT_EQ(source->size(), 10u);
    // The cursor's window begins at byte 2 of the source, so seeking to 2 inside it means source
    // offset 4, the number the error reports. A failed read must leave the position at 2.
    utils::SourceCursor reader(source, 2, 8);
    reader.seek(2);
    std::vector<uint8_t> buf(4);
    auto r = reader.read(buf);
    ASSERT_TRUE(r.is_error());
    EXPECT_EQ(r.error().to_string(), "pack read failed at offset 4: Io");
    EXPECT_EQ(reader.position(), 2u);
}

// With neither host files nor packs, a path that has a folder reports a missing pack and a bare
// name reports a missing file. Moving the Vfs takes the recorded misses along, oldest first.
TEST(Vfs, EmptyVfsAnswersWithPackErrors) {
    Vfs vfs = Vfs::empty();
    EXPECT_EQ(read_text(vfs, "bg/a.png"), "error: pack not found for folder 'bg' (bg/a.png)");
    EXPECT_EQ(read_text(vfs, "a.png"), "error: file not found: a.png");
    EXPECT_EQ(vfs.nls(), Nls::ShiftJIS);
    EXPECT_TRUE(vfs.pack_names().empty());
    Vfs moved = std::move(vfs);
    EXPECT_EQ(moved.recent_missing_paths(), (std::vector<std::string>{"<game>/bg/a.png", "<game>/a.png"}));
}

// A path that contains a user-folder marker, such as "users", "data/user" or "var/mobile", is
// recorded by file name alone, so personal folder names stay out of the list. Other paths keep
// their folder in lowercase. Surrounding whitespace is trimmed first, and a path with nothing left
// is not recorded.
TEST(Vfs, MissesAreRecordedInPackFormWithUserFoldersRedacted) {
    struct Case {
        std::string path;
        std::optional<std::string> recorded;
    };
    const Case cases[] = {
        {"c:/users/me/a.png", "<game>/a.png"},
        {"C:\\Users\\me\\a.png", "<game>/a.png"},
        {"storage/data/user/0/x/b.png", "<game>/b.png"},
        {"x/var/mobile/y/c.png", "<game>/c.png"},
        {"home/users/d.png", "<game>/d.png"},
        {"BGM/None.ogg", "<game>/bgm/none.ogg"},
        {"  ./se/e.ogg\t", "<game>/se/e.ogg"},
        {"\xE3\x80\x80/f.png", "<game>/f.png"},  // an ideographic space is trimmed, leaving "/f.png"
        {"Readme", "<game>/readme"},
        {" \n ", std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh Vfs for each case keeps one case's miss out of the next comparison.
        Vfs vfs;
        EXPECT_TRUE(vfs.open_stream(c.path).is_error()) << c.path;
        auto recorded = vfs.recent_missing_paths();
        if (c.recorded) EXPECT_EQ(recorded, std::vector<std::string>{*c.recorded}) << c.path;
        else EXPECT_TRUE(recorded.empty()) << c.path;
    }
}

TEST(Vfs, MissRingKeepsTheLast32CutAtCharacterBoundaries) {
    Vfs vfs;
    // 33 misses go into a list that holds 32, so "m/0.png" is pushed out and "m/1.png" becomes the
    // oldest.
    for (int i = 0; i < 33; ++i) (void)vfs.open_stream(fmt::format("m/{}.png", i));
    auto misses = vfs.recent_missing_paths();
    ASSERT_EQ(misses.size(), 32u);
    EXPECT_EQ(misses.front(), "<game>/m/1.png");
    EXPECT_EQ(misses.back(), "<game>/m/32.png");

    // "<game>/" (7 bytes) + "d/" + 3-byte characters: a cut at 256 bytes would split one.
    std::string path = "d/";
    while (path.size() < 300) path += "\xE3\x81\x82";
    (void)vfs.open_stream(path);
    std::string last = vfs.recent_missing_paths().back();
    // The prefix and "d/" take 9 bytes, and 82 characters of 3 bytes bring that to 255. One more
    // would make 258, past the limit of 256, so the cut falls back to the last whole character.
    EXPECT_EQ(last.size(), 255u);
    EXPECT_EQ(last.substr(0, 9), "<game>/d/");
    EXPECT_EQ((last.size() - 9) % 3, 0u);
}

// A voiced or semi-voiced mark is merged into the kana before it only when a precomposed form
// exists. Otherwise the bytes stay as they are, so the key never drops part of a name.
TEST(Vfs, LowercaseKeyFoldsAsciiAndComposesKana) {
    struct Case {
        const char* name;
        const char* key;
    };
    const Case cases[] = {
        {"ABC.Png", "abc.png"},
        {"\xEF\xBC\xA1.png", "\xEF\xBC\xA1.png"},                  // full-width A: only ASCII folds
        {"\xE3\x81\x8B\xE3\x82\x99", "\xE3\x81\x8C"},              // ka + voiced mark = ga
        {"\xE3\x81\xAF\xE3\x82\x9A", "\xE3\x81\xB1"},              // ha + semi-voiced mark = pa
        {"\xE3\x83\x8F\xE3\x82\x9A", "\xE3\x83\x91"},              // HA + semi-voiced mark = PA
        {"\xE3\x82\xA6\xE3\x82\x99", "\xE3\x83\xB4"},              // U + voiced mark = VU
        {"\xE3\x83\xAF\xE3\x82\x99", "\xE3\x83\xB7"},              // WA + voiced mark = VA
        {"\xE3\x83\xBD\xE3\x82\x99", "\xE3\x83\xBE"},              // iteration mark
        {"\xE3\x81\xA4\xE3\x82\x99", "\xE3\x81\xA5"},              // tsu + voiced mark = du
        {"\xE3\x81\xA3\xE3\x82\x99", "\xE3\x81\xA3\xE3\x82\x99"},  // small tsu has no voiced form
        {"\xE3\x81\x8B\xE3\x82\x9A", "\xE3\x81\x8B\xE3\x82\x9A"},  // ka has no semi-voiced form
        {"A\xE3\x82\x99", "a\xE3\x82\x99"},                        // mark after a letter stays
        {"\xE3\x82\x99x", "\xE3\x82\x99x"},                        // mark at the start stays
        {"bad\xFF\xE3\x82\x99", "bad\xFF\xE3\x82\x99"},            // invalid bytes pass through
    };
    for (const auto& c : cases) EXPECT_EQ(lowercase_key(c.name), c.key) << c.name;
}

// The listing holds two code points where the request has one. They match because the stored and
// requested names are both reduced to the same composed key.
TEST(Vfs, DecomposedListingMatchesPrecomposedName) {
    auto fs = std::make_shared<FakeHostFs>();
    fs->add("voice/\xE3\x81\x8B\xE3\x82\x99.ogg", "ga");  // stored decomposed
    Vfs vfs = Vfs::create(Nls::ShiftJIS, fs).release_value();
    EXPECT_EQ(read_text(vfs, "voice/\xE3\x81\x8C.ogg"), "ga");
}

// The GBK bytes D6 D0 CE C4, read as Shift-JIS, are four half-width katakana, which is how such a
// file can end up named on disk. A GBK Vfs accepts that spelling for loose files and pack entries,
// while a Shift-JIS one does not try it.
TEST(Vfs, GbkGameFindsLooseFilesNamedByTheirShiftJisReading) {
    const std::string chinese = "\xE4\xB8\xAD\xE6\x96\x87.png";  // GBK D6 D0 CE C4
    const std::string as_sjis = "\xEF\xBE\x96\xEF\xBE\x90\xEF\xBE\x8E\xEF\xBE\x84.png";
    auto game = GameFolder::temporary().release_value();
    ASSERT_TRUE(game.write("bg/" + as_sjis, "loose").ok());
    ASSERT_TRUE(game.write_pack("ev.bin", PackWriter(Nls::GBK).add(chinese, "packed")).ok());
    auto fs = std::make_shared<host_api::NativeHostFs>(game.root());
    Vfs gbk = Vfs::create(Nls::GBK, fs).release_value();
    EXPECT_EQ(read_text(gbk, "bg/" + chinese), "loose");
    EXPECT_EQ(read_text(gbk, "ev/" + chinese), "packed");
    EXPECT_EQ(read_text(gbk, "ev/" + as_sjis), "packed");
    Vfs sjis = Vfs::create(Nls::ShiftJIS, fs).release_value();
    EXPECT_EQ(read_text(sjis, "bg/" + chinese), "error: pack not found for folder 'bg' (bg/" + chinese + ")");
}

// "Data" and "data.bin" reduce to the same key, so the second mount replaces the first. A pack
// that fails to parse is not added and leaves the mounted one untouched.
TEST(Vfs, MountPackReplacesAndNamesFolders) {
    Vfs vfs;
    auto pack = [](std::string_view text) {
        return std::make_shared<const utils::MemoryBytes>(PackWriter().add("a.txt", text).build());
    };
    ASSERT_TRUE(vfs.mount_pack("Data", pack("one")).ok());
    ASSERT_TRUE(vfs.mount_pack("data.bin", pack("two")).ok());
    EXPECT_EQ(read_text(vfs, "DATA/A.TXT"), "two");
    auto bad = vfs.mount_pack("x", std::make_shared<const utils::MemoryBytes>(bytes_of("1234")));
    ASSERT_TRUE(bad.is_error());
    EXPECT_EQ(bad.error().to_string(), "unexpected end of pack at offset 4");
    EXPECT_EQ(vfs.pack_names(), std::vector<std::string>{"data.bin"});
    EXPECT_NE(vfs.find_pack("data"), nullptr);
    // The pack exists but the entry does not, so the message differs from the one for a missing
    // pack, yet the path is still recorded as a miss.
    EXPECT_EQ(read_text(vfs, "data/none.txt"), "error: file not found in host pack data: none.txt");
    EXPECT_EQ(vfs.recent_missing_paths(), std::vector<std::string>{"<game>/data/none.txt"});
}

}  // namespace
}  // namespace lumo::subsystem::resources
