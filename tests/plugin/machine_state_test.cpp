// The engine-state snapshot: float printing, redaction, the size cap, the phase table, the sections
// read from a World after a scripted run, and the snapshot slot's buffer protocol.
#include "plugin/machine_state.h"

#include "engine/script/global.h"
#include "engine/subsystem/world.h"
#include "engine/vm_runner.h"
#include "tests/support/temp_dir.h"
#include "tools/lib/script_builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace ndlumo::machine_state {
namespace {

using json = nlohmann::json;
using lumo::subsystem::World;
using lumo::subsystem::resources::ThreadSummary;
using lumo::tools::ScriptBuilder;
using Arg = ScriptBuilder::Arg;

// Whether the text is compact with every object's keys in byte order: parsing re-sorts the keys, so
// writing the parsed value again must give the same text.
bool sorted_and_compact(const std::string& text) {
    // With exceptions turned off, a syntax error gives a discarded value, so malformed text fails
    // the check instead of throwing.
    const json parsed = json::parse(text, nullptr, false);
    return !parsed.is_discarded() && to_json_text(parsed) == text;
}

// The script globals belong to the process, not to a World. Sizing both banks to zero keeps values
// set by an earlier test out of this test's counts and samples.
void reset_globals() { lumo::script::lock_globals()->init(0, 0); }

// The document of a World, through the host bridge's copy of it as the plug-in gets it.
json build_from_world(const SnapshotInputs& in, const World& world) {
    // The facts are a local copy and the builder gets their address, so the document has to be
    // finished before this function returns.
    const WorldFacts facts = lumo::app::nodwell_host::world_facts(world);
    return build_engine_state(in, &facts);
}

// An audio engine that reports chosen sound ids as playing.
class PlayingBackend final : public lumo::audio_player::AudioBackend {
public:
    // The set is fixed at construction; play and stop do not change it. A test can thus make a
    // slot play that has no source loaded.
    explicit PlayingBackend(std::set<int32_t> playing) : playing_(std::move(playing)) {}
    lumo::VoidResult load(int32_t, const lumo::audio_player::AudioSource&,
                          const lumo::utils::ByteSourceOpener&) override {
        return {};
    }
    void unload(int32_t) override {}
    lumo::VoidResult play(int32_t, const lumo::audio_player::SoundParams&, lumo::audio_player::AudioDuration,
                          const lumo::utils::ByteSourceOpener&) override {
        return {};
    }
    void set_volume_pan(int32_t, const lumo::audio_player::SoundParams&, lumo::audio_player::AudioDuration) override {}
    void stop(int32_t, lumo::audio_player::AudioDuration) override {}
    bool is_playing(int32_t id) const override { return playing_.count(id) != 0; }
    void set_master_volume(float) override {}

private:
    std::set<int32_t> playing_;
};

// ---- floats

TEST(SnapshotJson, FloatsPrintInTheShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    // Plain notation covers 0.00001 up to 1e15, and the exponent form starts at 1e-6 and 1e16.
    // Whole numbers keep ".0" so that they still read as floats. 0.8f shows its float error once
    // widened to double. 12345678901234567 has no exact double, as neighbours are 2 apart at that
    // size, so it prints as ...568.
    const Case cases[] = {
        {3.0, "3.0"},       {0.25, "0.25"},          {7.0, "7.0"},           {-1.5, "-1.5"},
        {0.0, "0.0"},       {-0.0, "-0.0"},          {1e16, "1e16"},         {1e15, "1000000000000000.0"},
        {2.5e-7, "2.5e-7"}, {0.00001, "0.00001"},    {0.000001, "1e-6"},     {123.456, "123.456"},
        {0.1, "0.1"},       {1.0 / 3.0, "0.3333333333333333"}, {1.5e300, "1.5e300"}, {-2.5e-10, "-2.5e-10"},
        {static_cast<double>(0.8f), "0.800000011920929"},     {1234567890123456.0, "1234567890123456.0"},
        {12345678901234567.0, "1.2345678901234568e16"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_float(c.value), c.text) << c.text;
        if (std::isfinite(c.value)) {
            // Shortest must not mean lossy: reading the text back has to give the very same
            // double.
            EXPECT_EQ(std::stod(format_float(c.value)), c.value) << c.text;
        }
    }
    // JSON has no form for NaN or infinity, so both become null, and the document stays parseable.
    EXPECT_EQ(format_float(std::nan("")), "null");
    EXPECT_EQ(format_float(HUGE_VAL), "null");
    // Covers the whole writer at once: keys come out sorted, integers stay without ".0", a nested
    // NaN turns into null and the line break is escaped.
    EXPECT_EQ(to_json_text(json{{"b", 1}, {"a", std::nan("")}, {"c", {1.0, -2, "x\ny"}}}),
              R"({"a":null,"b":1,"c":[1.0,-2,"x\ny"]})");
}

// ---- redaction

TEST(SnapshotRedaction, PathAndValueTable) {
    struct Case {
        const char* game;
        const char* text;
        bool value;  // redact_value instead of redact_path
        const char* expected;
    };
    // The game folder is replaced as plain text, so "/sdcard/A" also matches inside "/sdcard/AB/x"
    // and leaves "B/x". In the home folder rows the user name disappears with the prefix.
    // redact_value takes the whole text as one path: it trims spaces and leading "./" parts, then
    // puts what matches no root under <game>, even an absolute path such as "/system/fonts/x.ttf".
    // Slashes and backslashes match each other, and an empty game folder replaces nothing.
    const Case cases[] = {
        {"/storage/emulated/0/Games/A/", "load /storage/emulated/0/Games/A/data.bin failed", false,
         "load <game>/data.bin failed"},
        {"/sdcard/A", "/sdcard/AB/x", false, "<game>B/x"},
        {"/nowhere/g", "(/home/u/x.txt)", false, "(<path>/x.txt)"},
        {"/nowhere/g", "/data/user/0/app/files/a.bin: not found", false, "<path>/a.bin: not found"},
        {"/nowhere/g", "/home/u/ next", false, "<path> next"},
        {"/nowhere/g", "/private/var/mobile/Containers/a.dat", false, "<path>/a.dat"},
        {"/nowhere/g", "a /Users/me/x,/var/mobile/y;z", false, "a <path>/x,<path>/y;z"},
        {"/nowhere/g", "script.hcb", true, "<game>/script.hcb"},
        {"/nowhere/g", " ./././data/x.png ", true, "<game>/data/x.png"},
        {"/nowhere/g", "/system/fonts/x.ttf", true, "<game>/system/fonts/x.ttf"},
        {"/nowhere/g", "./", true, ""},
        {"/nowhere/g", "/nowhere/g/bgm/a.ogg", true, "<game>/bgm/a.ogg"},
        {"/nowhere/g", "/saves/s001.bin", true, "<save>/s001.bin"},
        {"C:\\games\\g", "C:/games/g/x.png", false, "<game>/x.png"},
        {"C:/games/g", "C:\\games\\g\\x.png", false, "<game>/x.png"},
        {"", "/anything/x", false, "/anything/x"},
    };
    for (const Case& c : cases) {
        // The save folder is the same in each row and there is no cache folder, so the rows differ
        // just in game folder, text and function.
        const RedactionRoots roots{c.game, "/saves", std::nullopt};
        EXPECT_EQ(c.value ? redact_value(c.text, roots) : redact_path(c.text, roots), c.expected) << c.text;
    }
}

TEST(SnapshotRedaction, LongerRootsFirstAndLinkedFolders) {
    lumo::testing::TempDir dir;
    const std::filesystem::path game = dir.path() / "game";
    std::filesystem::create_directories(game / "cache");
    std::filesystem::create_symlink(game, dir.path() / "link");
    // Taken from canonical() because the temporary folder may itself be reached through a link,
    // and the second root must be the fully resolved path.
    const std::string real = std::filesystem::canonical(game).string();

    // The cache inside the game folder wins over the game folder.
    const RedactionRoots roots{game.string(), "/saves", (game / "cache").string()};
    // The cache path begins with the game path. Replacing the game folder first would give
    // "<game>/cache/m.bin" and the cache root would no longer match.
    EXPECT_EQ(redact_path("miss " + (game / "cache" / "m.bin").string(), roots), "miss <cache>/m.bin");
    EXPECT_EQ(redact_path("miss " + (game / "x.bin").string(), roots), "miss <game>/x.bin");

    // A game folder given through a link: both the link and the resolved path are replaced.
    const RedactionRoots linked{(dir.path() / "link").string(), "/saves", std::nullopt};
    EXPECT_EQ(redact_path((dir.path() / "link" / "a").string() + " " + real + "/b", linked), "<game>/a <game>/b");
}

TEST(SnapshotRedaction, TextCutKeepsWholeCharacters) {
    // The limit is 512 bytes, and a text of exactly that length is kept whole.
    EXPECT_EQ(cut_text(std::string(512, 'a')).size(), 512u);
    // 511 ASCII bytes then one 3-byte character (bytes 511..513): cut to 511.
    const std::string text = std::string(511, 'a') + "\xE3\x81\x82";
    EXPECT_EQ(cut_text(text).size(), 511u);
    EXPECT_EQ(cut_text(std::string(600, 'b')).size(), 512u);
}

// ---- the size cap

json document_with(size_t top_prims, size_t ops, size_t op_bytes) {
    // Starts from a document made by the real builder, so the lists sit where cap_snapshot_size
    // looks for them. The two sizes decide which stage is reached: large top prims alone need the
    // first, large operations also the second.
    json doc = build_engine_state(SnapshotInputs{}, nullptr);
    json& top = doc["engineSpecific"]["motionSummary"]["topPrims"];
    // Ids count up from 0, so a test can tell from the ids which end of the list was kept. With
    // 1000 entries this list alone takes more than 300,000 bytes.
    for (size_t i = 0; i < top_prims; ++i) top.push_back({{"id", i}, {"pad", std::string(300, 'p')}});
    json& recent = doc["execution"]["recentOps"];
    for (size_t i = 0; i < ops; ++i) recent.push_back({{"pc", i}, {"pad", std::string(op_bytes, 'o')}});
    for (size_t i = 0; i < 64; ++i) doc["faultContext"]["recentLogs"].push_back(fmt::format("log {}", i));
    // One number and one switch are enough to show whether the second stage emptied the samples.
    doc["data"]["sampleNumbers"]["g1"] = 1.0;
    doc["data"]["sampleSwitches"]["g2"] = true;
    return doc;
}

TEST(SnapshotCap, FirstStageMarksTruncatedAndKeepsSixteenTopPrims) {
    reset_globals();
    // The 64 operations carry 10 bytes of padding each, so nearly all the size is in the top prims
    // and cutting those is enough.
    json doc = document_with(1000, 64, 10);
    ASSERT_GT(to_json_text(doc).size(), kSnapshotMaxBytes);
    cap_snapshot_size(doc);
    EXPECT_TRUE(doc["capture"]["truncated"].get<bool>());
    const json& top = doc["engineSpecific"]["motionSummary"]["topPrims"];
    // The top prims are cut from the back: ids 0 to 15 stay.
    ASSERT_EQ(top.size(), 16u);
    EXPECT_EQ(top[0]["id"], 0);
    EXPECT_EQ(top[15]["id"], 15);
    // Short enough now: the second stage does not run.
    EXPECT_EQ(doc["execution"]["recentOps"].size(), 64u);
    EXPECT_EQ(doc["faultContext"]["recentLogs"].size(), 64u);
    EXPECT_EQ(doc["data"]["sampleNumbers"].size(), 1u);
}

TEST(SnapshotCap, SecondStageKeepsTheLastSixteenAndDropsSamples) {
    reset_globals();
    // The operations hold 64 * 8000 = 512,000 bytes of padding, so the document is still too long
    // after the top prims are cut and the second stage has to run.
    json doc = document_with(1000, 64, 8000);
    cap_snapshot_size(doc);
    EXPECT_TRUE(doc["capture"]["truncated"].get<bool>());
    EXPECT_EQ(doc["engineSpecific"]["motionSummary"]["topPrims"].size(), 16u);
    const json& ops = doc["execution"]["recentOps"];
    ASSERT_EQ(ops.size(), 16u);
    // Operations and log lines are cut from the front, unlike the top prims: of 64 entries the
    // last 16 stay, so the first one kept is 64 - 16 = 48.
    EXPECT_EQ(ops[0]["pc"], 48);
    EXPECT_EQ(ops[15]["pc"], 63);
    const json& logs = doc["faultContext"]["recentLogs"];
    ASSERT_EQ(logs.size(), 16u);
    EXPECT_EQ(logs[0], "log 48");
    EXPECT_TRUE(doc["data"]["sampleNumbers"].empty());
    EXPECT_TRUE(doc["data"]["sampleSwitches"].empty());
    // The result may still be over the limit: 16 operations of 8000 bytes stay.
    EXPECT_GT(to_json_text(doc).size(), 100000u);
}

TEST(SnapshotCap, ExactlyAtTheLimitIsUnchanged) {
    reset_globals();
    json doc = build_engine_state(SnapshotInputs{}, nullptr);
    // The empty string is added before measuring, so its quotes are already part of the base size.
    // Each 'x' put in later then adds exactly one byte.
    doc["faultContext"]["recentLogs"].push_back("");
    const size_t base = to_json_text(doc).size();
    doc["faultContext"]["recentLogs"][0] = std::string(kSnapshotMaxBytes - base, 'x');
    ASSERT_EQ(to_json_text(doc).size(), kSnapshotMaxBytes);
    // A full copy, so the comparison would also notice a change outside the truncated flag.
    const json before = doc;
    cap_snapshot_size(doc);
    EXPECT_EQ(doc, before);
    EXPECT_FALSE(doc["capture"]["truncated"].get<bool>());

    // One byte more trims.
    doc["faultContext"]["recentLogs"][0] = std::string(kSnapshotMaxBytes - base + 1, 'x');
    cap_snapshot_size(doc);
    EXPECT_TRUE(doc["capture"]["truncated"].get<bool>());
}

TEST(SnapshotCap, LeavesOtherDocumentsAlone) {
    // An array has no "capture" member to mark, so the function must return without touching it,
    // however long it is.
    json array = json::array({std::string(kSnapshotMaxBytes + 10, 'a')});
    const json before = array;
    cap_snapshot_size(array);
    EXPECT_EQ(array, before);
    // Here "capture" is a number. Writing a "truncated" key into it would throw in the JSON
    // library, so the function has to check the type before it marks anything.
    json object = {{"capture", 1}, {"big", std::string(kSnapshotMaxBytes + 10, 'a')}};
    cap_snapshot_size(object);
    EXPECT_EQ(object["capture"], 1);
}

// ---- the document without a world

TEST(SnapshotDocument, BeforeStartReadsBootingAndKeepsKeysSorted) {
    // Four non-volatile and two volatile globals, of which one gets an int. The counts 4, 2 and 1
    // are checked below, although there is no world.
    lumo::script::lock_globals()->init(4, 2);
    lumo::script::lock_globals()->set(1, lumo::script::Variant::from_int(5));
    SnapshotInputs in;
    in.encoding_name = "sjis";
    in.log_lines = {"warn one", "error /nowhere/g/x.bin"};
    in.roots.game_folder = "/nowhere/g";
    in.warnings = 1;
    in.errors = 1;
    in.saves = 3;
    const std::string text = to_json_text(build_engine_state(in, nullptr));
    ASSERT_TRUE(sorted_and_compact(text)) << text;
    // Checks the start of the raw text because a parsed document no longer shows the order in
    // which the keys were written. The status is "offline" since the inputs name no host.
    EXPECT_TRUE(text.starts_with(R"({"abiVersion":1,"capture":{"safepoint":"frame_boundary","status":"offline",)"))
        << text;
    const json doc = json::parse(text);
    EXPECT_EQ(doc["schema"], "nodwell.engine_state.v1");
    EXPECT_EQ(doc["engineId"], "lumo");
    EXPECT_EQ(doc["engineVariant"], "orvo");
    EXPECT_EQ(doc["engineVersion"], "ndlumo 0.1.0 (lumo 9f07ade)");
    EXPECT_FALSE(doc["capture"]["truncated"].get<bool>());
    // The bound tells milliseconds from seconds: a time in seconds would be about a thousand times
    // smaller and fail.
    EXPECT_GT(doc["capture"]["timestampMs"].get<uint64_t>(), 1600000000000u);
    const json& ex = doc["execution"];
    EXPECT_EQ(ex["phase"], "booting");
    // Without a world the current thread reads 0, and the label is built from that number.
    EXPECT_EQ(ex["activeLabel"], "thread_0");
    EXPECT_EQ(ex["programCounter"], 0);
    EXPECT_TRUE(ex["waitState"].is_null());
    EXPECT_TRUE(ex["activeScript"].is_null());
    EXPECT_TRUE(ex["callStack"].empty());
    EXPECT_TRUE(ex["recentOps"].empty());
    EXPECT_EQ(doc["media"]["logicalWidth"], 0);
    EXPECT_EQ(doc["media"]["renderer"], "gl");
    EXPECT_EQ(doc["data"]["bankDigests"]["flags"], "");
    EXPECT_EQ(doc["data"]["numericVarCount"], 1);
    EXPECT_EQ(doc["io"]["encoding"], "sjis");
    EXPECT_TRUE(doc["io"]["compatibilityProfile"].is_null());
    // The second line holds the game folder, which shows that log lines are redacted on their way
    // into the document.
    EXPECT_EQ(doc["faultContext"]["recentLogs"], json({"warn one", "error <game>/x.bin"}));
    EXPECT_TRUE(doc["faultContext"]["lastErrorCode"].is_null());
    const json& es = doc["engineSpecific"];
    EXPECT_EQ(es["currentThread"], 0);
    EXPECT_TRUE(es["fibers"].empty());
    // The digest is empty here because there are no flags to digest; with a world it has 16
    // characters.
    EXPECT_EQ(es["flagSummary"], json({{"activeCount", 0}, {"digest", ""}, {"slotCount", 0}}));
    // The globals are described with or without a world.
    EXPECT_EQ(es["globalSummary"]["noneVolatileCount"], 4);
    EXPECT_EQ(es["globalSummary"]["volatileCount"], 2);
    EXPECT_EQ(es["globalSummary"]["intCount"], 1);
    EXPECT_EQ(es["globalSummary"]["numericBoolDigest"].get<std::string>().size(), 16u);
    EXPECT_TRUE(es["motionSummary"]["rootPrim"].is_null());
    EXPECT_EQ(es["motionSummary"]["customRootPrimId"], 65535);
    EXPECT_EQ(es["video"], json({{"frameReady", false}, {"loaded", false}, {"modal", false}, {"playing", false}}));
    EXPECT_EQ(es["save"], 3);
    EXPECT_EQ(es["warnings"], 1);
    EXPECT_FALSE(es["engineDialogOpen"].get<bool>());
}

TEST(SnapshotDocument, PhaseTable) {
    reset_globals();
    struct Case {
        std::optional<std::string> fault;
        bool paused, host, exited, vm_halt, main_exited;
        uint32_t current_state;
        const char* phase;
        const char* status;
        const char* safepoint;
        const char* wait;  // nullptr: null
    };
    // The rows fix the precedence. A fault beats all else; then come the three ways to end (game
    // exited, VM halted, main thread exited), then paused, booting without a host, waiting and
    // running. The status is chosen separately, so an exited game can read "halted" and "paused"
    // at once. In the state bits, 0x18 is text plus dissolve and reads as dissolve, 0x06 is wait
    // plus sleep and reads as wait, and 0x05 sleeps although its running bit is set.
    const Case cases[] = {
        {"boom", true, true, true, true, false, 0x08, "faulted", "fault_cached", "fault_handler", "text_wait"},
        {{}, true, true, true, false, false, 0, "halted", "paused", "frame_boundary", nullptr},
        {{}, false, true, false, true, false, 0, "halted", "ok", "frame_boundary", nullptr},
        {{}, false, false, true, false, false, 0, "halted", "offline", "frame_boundary", nullptr},
        {{}, false, true, false, false, true, 0x01, "halted", "ok", "frame_boundary", nullptr},
        {{}, true, true, false, false, false, 0x08, "paused", "paused", "frame_boundary", "text_wait"},
        {{}, false, true, false, false, false, 0x08, "waiting", "ok", "frame_boundary", "text_wait"},
        {{}, false, true, false, false, false, 0x18, "waiting", "ok", "frame_boundary", "dissolve_wait"},
        {{}, false, true, false, false, false, 0x06, "waiting", "ok", "frame_boundary", "thread_wait"},
        {{}, false, true, false, false, false, 0x05, "waiting", "ok", "frame_boundary", "thread_sleep"},
        {{}, false, true, false, false, false, 0x01, "running", "ok", "frame_boundary", nullptr},
        {{}, false, false, false, false, false, 0x08, "booting", "offline", "frame_boundary", "text_wait"},
    };
    for (const Case& c : cases) {
        World world;
        ThreadSummary t;
        t.index = 2;
        t.state = c.current_state;
        t.cursor = 0x1234;
        t.return_addrs = {0x40, 0x80};
        // The thread with index 2 stands at position 1, so a lookup by position instead of by
        // index would miss its cursor and call stack.
        world.thread_summaries.threads = {ThreadSummary{}, t};
        world.current_thread = 2;
        world.vm_halt = c.vm_halt;
        world.exit_thread_done = c.main_exited;
        SnapshotInputs in;
        in.fault = c.fault;
        in.paused = c.paused;
        in.host_present = c.host;
        in.game_exited = c.exited;
        const json doc = build_from_world(in, world);
        SCOPED_TRACE(c.phase);
        EXPECT_EQ(doc["execution"]["phase"], c.phase);
        EXPECT_EQ(doc["capture"]["status"], c.status);
        EXPECT_EQ(doc["capture"]["safepoint"], c.safepoint);
        // The wait state comes from the thread's bits whatever the phase is: the faulted, paused
        // and booting rows still report "text_wait".
        EXPECT_EQ(doc["execution"]["waitState"], c.wait ? json(c.wait) : json(nullptr));
        EXPECT_EQ(doc["execution"]["programCounter"], 0x1234);
        EXPECT_EQ(doc["execution"]["activeLabel"], "thread_2");
        EXPECT_EQ(doc["execution"]["callStack"].size(), 2u);
        // The fault is tested before the halt, as the first row sets both and expects
        // "runtime_fault". A game that ended without either one leaves the code null.
        EXPECT_EQ(doc["faultContext"]["lastErrorCode"],
                  c.fault ? json("runtime_fault") : c.vm_halt ? json("vm_halted") : json(nullptr));
    }
}

TEST(SnapshotDocument, FaultMessageIsRedactedAndCut) {
    reset_globals();
    SnapshotInputs in;
    in.roots.game_folder = "/g";
    // Gives the optional a value, so that the loop below may append to it through the dereference.
    in.fault = "";
    // "/g" replaced by "<game>" 200 times grows the text past 512 bytes; each "<game>あ" is 9 bytes,
    // so byte 512 falls inside the 57th "あ" (bytes 510..512): the cut keeps 510 bytes.
    for (int i = 0; i < 200; ++i) *in.fault += "/g\xE3\x81\x82";
    // The same text goes in as a log line, to show that both places redact and cut alike.
    in.log_lines = {*in.fault};
    const json doc = build_engine_state(in, nullptr);
    const std::string message = doc["faultContext"]["lastErrorMessage"];
    // Also shows that redaction comes before the cut. Cutting the raw text to 512 bytes first
    // would keep 102 whole pairs and one "/g", which redaction would then grow to 102 * 9 + 6 =
    // 924 bytes.
    EXPECT_EQ(message.size(), 510u);
    EXPECT_TRUE(message.starts_with("<game>\xE3\x81\x82<game>"));
    EXPECT_EQ(doc["faultContext"]["recentLogs"][0], message);
}

TEST(SnapshotDocument, CurrentThreadWithoutSummary) {
    reset_globals();
    World world;
    ThreadSummary t;
    t.index = 0;
    t.state = 0x08;
    world.thread_summaries.threads = {t};
    // No summary has index 7. The text wait of thread 0 must not be taken for the current
    // thread's, so the phase is "running", the program counter 0 and the call stack empty.
    world.current_thread = 7;
    SnapshotInputs in;
    in.host_present = true;
    const json doc = build_from_world(in, world);
    EXPECT_EQ(doc["execution"]["phase"], "running");
    EXPECT_TRUE(doc["execution"]["waitState"].is_null());
    EXPECT_EQ(doc["execution"]["programCounter"], 0);
    EXPECT_TRUE(doc["execution"]["callStack"].empty());
    EXPECT_EQ(doc["engineSpecific"]["currentThread"], 7);
}

// ---- element builders

TEST(SnapshotElements, FibersListThreadsWithStateBits) {
    std::vector<ThreadSummary> threads(32);
    for (uint32_t i = 0; i < 32; ++i) threads[i].index = i;
    // 0x0b is 1 + 2 + 8, which gives the flags running, wait and text in the expected output.
    threads[0].state = 0x0b;
    threads[0].cursor = 255;
    threads[0].start_addr = 4;
    for (uint64_t a = 0; a < 32; ++a) threads[0].return_addrs.push_back(0x100 + a);
    // A bit without a flag name. The thread is still listed, because its state is not zero, but
    // its list of flags is empty.
    threads[5].state = 0x20;
    // The two variables carry the walk from call to call: next is where the search resumes and
    // remaining is how many elements may still be given out. Both must be set again before another
    // list is walked.
    size_t next = 0;
    uint32_t remaining = kMaxListElements;
    const auto first = thread_state_json(threads, next, remaining);
    // Skips threads 1 to 4, whose state is zero, and stops at thread 5. The third call finds
    // nothing more and returns an empty optional.
    const auto second = thread_state_json(threads, next, remaining);
    EXPECT_FALSE(thread_state_json(threads, next, remaining).has_value());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(to_json_text(*first),
              R"({"callStack":["0x100","0x101","0x102","0x103","0x104","0x105","0x106","0x107","0x108","0x109",)"
              R"("0x10a","0x10b","0x10c","0x10d","0x10e","0x10f","0x110","0x111","0x112","0x113","0x114","0x115",)"
              R"("0x116","0x117","0x118","0x119","0x11a","0x11b","0x11c","0x11d","0x11e","0x11f"],"curStackBase":0,)"
              R"("curStackPos":0,"cursor":255,"cursorHex":"0xff","id":0,"sleepMs":0,"startAddr":4,)"
              R"("startAddrHex":"0x4","stateBits":11,"stateFlags":["running","wait","text"],"waitMs":0})");
    EXPECT_EQ((*second)["id"], 5);
    EXPECT_TRUE((*second)["stateFlags"].empty());
    EXPECT_EQ((*second)["cursorHex"], "0x0");
    EXPECT_TRUE((*second)["callStack"].empty());

    // At most 32 elements.
    std::vector<ThreadSummary> many(40);
    for (auto& t : many) t.state = 1;
    next = 0;
    remaining = kMaxListElements;
    size_t count = 0;
    while (thread_state_json(many, next, remaining)) ++count;
    // All 40 threads qualify, so it is the remaining count that ends the walk, not the end of the
    // list.
    EXPECT_EQ(count, 32u);
}

TEST(SnapshotElements, AudioTracksAndVoices) {
    reset_globals();
    // A BGM slot is asked about under its own number and an SE slot under SE_ID_BASE plus its
    // number, so these two ids make BGM slot 2 and SE slot 9 play.
    auto backend = std::make_shared<PlayingBackend>(std::set<int32_t>{2, lumo::audio_player::SE_ID_BASE + 9});
    World world(backend);
    auto& bgm = world.bgm_player.slots;
    bgm[0].path = "/nowhere/g/bgm/a.ogg";
    bgm[0].source = lumo::audio_player::AudioSource::from_path("bgm/a.ogg");
    bgm[0].sound_type = 3;
    // A NaN volume has to come out as null, or the whole document would stop being valid JSON.
    bgm[0].volume = std::nanf("");
    bgm[2].volume = 0.5f;  // playing without a source
    bgm[3].path = "bgm/old.ogg";  // a remembered path only: counted nowhere, listed nowhere
    auto& se = world.se_player.slots;
    se[4].path = "se/loaded.wav";
    se[4].source = lumo::audio_player::AudioSource::from_path("se/loaded.wav");
    se[9].path = "se/play.wav";
    se[9].source = lumo::audio_player::AudioSource::from_path("se/play.wav");
    SnapshotInputs in;
    in.roots.game_folder = "/nowhere/g";
    const json doc = build_from_world(in, world);
    const json& audio = doc["engineSpecific"]["audio"];
    // Loaded means the slot has a source, and playing is what the backend answers. A BGM slot is
    // listed if either holds, so slot 0 appears as loaded and slot 2 as playing.
    EXPECT_EQ(to_json_text(audio["bgm"]),
              R"({"activeTracks":[{"kind":3,"loaded":true,"name":"<game>/bgm/a.ogg","playing":false,"slot":0,"volume":null},)"
              R"({"kind":null,"loaded":false,"name":null,"playing":true,"slot":2,"volume":0.5}],"loaded":1,"playing":1})");
    // An SE slot is listed just while it plays: slot 4 adds to the loaded count of 2 but is
    // missing from the list. Slot 9 had no sound type set, so its kind is null.
    EXPECT_EQ(to_json_text(audio["se"]),
              R"({"activeTracks":[{"kind":null,"name":"<game>/se/play.wav","playing":true,"slot":9,"volume":1.0}],)"
              R"("loaded":2,"playing":1})");
    // Sums over both players: 1 + 2 sources loaded and 1 + 1 slots playing.
    EXPECT_EQ(doc["media"]["audioVoicesLoaded"], 3);
    EXPECT_EQ(doc["media"]["audioVoicesPlaying"], 2);
}

TEST(SnapshotElements, TopPrimsKindsTexturesAndVisibility) {
    reset_globals();
    World world;
    auto& mm = world.motion_manager;
    auto& prims = mm.prims;
    // Each prim gets its own id as x while the other position and size values are the same, so an
    // entry built from the wrong prim shows in the text.
    const auto make = [&](int16_t id, lumo::subsystem::resources::PrimType type, int16_t graph, uint8_t alpha, bool draw) {
        auto& p = prims.get_mut(id);
        p.type = type;
        p.graph_id = graph;
        p.alpha = alpha;
        p.draw = draw;
        p.x = static_cast<int16_t>(id);
        p.y = -3;
        p.z = 1000;
        p.w = 64;
        p.h = 32;
    };
    using lumo::subsystem::resources::PrimType;
    // The graph ids cover the ways to name a texture: -2 is shown as "<movie>", while 4095 and -1
    // give null. Graph 7 has a path and gives its redacted name.
    make(1, lumo::subsystem::resources::PrimTypeSprt, -2, 255, true);
    make(2, lumo::subsystem::resources::PrimTypeSprt, 4095, 128, true);
    make(3, lumo::subsystem::resources::PrimTypeSprt, -1, 255, true);
    // Type value 3 has no name in the output. The prim is still counted and listed, with an empty
    // kind.
    make(4, static_cast<PrimType>(3), 0, 255, true);
    make(5, lumo::subsystem::resources::PrimTypeSprt, 7, 0, true);    // alpha 0
    make(6, lumo::subsystem::resources::PrimTypeTile, 7, 255, false);  // not drawn
    make(8, lumo::subsystem::resources::PrimTypeSprt, 7, 255, true);
    mm.graphs[7].path = "/nowhere/g/image/bg01.png";
    mm.graphs[7].loaded = true;
    // The failed open is needed for its side effect: the file system remembers the name, and the
    // document later lists it under missingResources.
    EXPECT_FALSE(world.vfs.open_stream("image/not_there.png").ok());
    SnapshotInputs in;
    in.roots.game_folder = "/nowhere/g";
    const json doc = build_from_world(in, world);
    const json& motion = doc["engineSpecific"]["motionSummary"];
    EXPECT_EQ(motion["activeVisiblePrimCount"], 6);  // the root group, 1, 2, 3, 4 and 8
    const json& top = motion["topPrims"];
    ASSERT_EQ(top.size(), 6u);
    // Entries come in id order with the root group first, so top[1] to top[4] are prims 1 to 4 and
    // top[5] is prim 8.
    EXPECT_EQ(top[0]["kind"], "group");
    EXPECT_EQ(to_json_text(top[1]),
              R"({"alpha":255,"draw":true,"h":32,"id":1,"kind":"sprt","textureId":-2,"textureName":"<movie>",)"
              R"("w":64,"x":1,"y":-3,"z":1000})");
    EXPECT_TRUE(top[2]["textureName"].is_null());
    EXPECT_EQ(top[2]["alpha"], 128);
    EXPECT_TRUE(top[3]["textureName"].is_null());
    EXPECT_EQ(top[4]["kind"], "");
    EXPECT_EQ(top[5]["id"], 8);
    EXPECT_EQ(top[5]["textureName"], "<game>/image/bg01.png");
    EXPECT_EQ(doc["media"]["activeLayers"], 6);
    EXPECT_EQ(doc["media"]["loadedTextures"], 1);
    EXPECT_EQ(doc["io"]["missingResources"], json({"<game>/image/not_there.png"}));
    EXPECT_TRUE(doc["io"]["mountedArchives"].empty());
    // No custom root yet.
    EXPECT_EQ(motion["customRootPrimId"], 65535);
    EXPECT_TRUE(motion["rootPrim"].is_null());
}

// ---- a World after a scripted run

struct ScriptedRun {
    // Loads the script, sizes the globals by the counts the parser read from it and starts thread
    // 0 at the entry point. release_value() needs a script that parsed, so a builder mistake shows
    // up here. The fault slot is cleared before the run and again in the destructor, so no fault
    // passes from one test to another.
    explicit ScriptedRun(const ScriptBuilder& b)
        : world(std::make_unique<World>()), parser(lumo::script::Parser::create(b.build(), b.nls()).release_value()) {
        lumo::script::lock_globals()->init(parser.non_volatile_global_count(), parser.volatile_global_count());
        threads.thread_start(0, parser.entry_point());
        lumo::app::process::reset_fault();
    }
    ~ScriptedRun() { lumo::app::process::reset_fault(); }
    // One step is enough for the scripts used here: it carries thread 0 through its setup calls
    // until it has to wait.
    lumo::VoidResult run() { return lumo::vm_runner::step(threads, *world, parser, 16); }

    std::unique_ptr<World> world;
    lumo::script::Parser parser;
    lumo::subsystem::resources::ThreadManager threads;
};

TEST(SnapshotDocument, WorldAfterAScriptedRun) {
    ScriptBuilder b;
    b.globals(8, 0).entry("main");
    b.label("main");
    // Four globals of different kinds: the int, the bool and the float make up the numeric count
    // of 3, and the string is counted apart. The bool is sampled as switch "g1", the other two as
    // numbers "g0" and "g3".
    b.push(7).pop_global(0);
    b.push(Arg::true_()).pop_global(1);
    b.push("text").pop_global(2);
    b.push(2.5).pop_global(3);
    // The sample names split a flag number into byte and bit: 10 = 1 * 8 + 2 is "flag:1:2" and 17
    // = 2 * 8 + 1 is "flag:2:1".
    b.syscall("FlagSet", {10, 1});
    b.syscall("FlagSet", {17, 1});
    b.syscall("PrimSetTile", {1, 2, 10, 20, 30, 40});
    b.syscall("PrimGroupIn", {1, 0});
    // Graph -2 makes this a movie sprite, which the top prims later show as "<movie>".
    b.syscall("PrimSetSprt", {2, -2, 5, 6});
    b.syscall("PrimExitGroup", {3});
    // An unknown call does not stop the script. It is called twice to show that the document
    // counts calls per name.
    b.syscall("NoSuchCall", {});
    b.syscall("NoSuchCall", {});
    // The endless wait keeps the thread alive and waiting, so the snapshot finds one fiber and the
    // phase "waiting".
    b.label("wait").syscall("ThreadWait", {1000}).jmp("wait");
    ScriptedRun run(b);
    ASSERT_TRUE(run.run().ok());

    // The world moves out of the run here, so run.world is empty from this line on and is read
    // through the lock instead.
    auto locked = lumo::subsystem::make_shared_world(std::move(run.world));
    EngineStateInputs session;
    logging::SessionLog log;
    log.push_line("cannot open /games/demo/image/x.png");
    log.add_warning();
    // The session holds a plain pointer to the log, so the log has to outlive both calls that
    // build the document.
    session.session_log = &log;
    session.script = "main.hcb";
    session.roots = {"/games/demo", "/saves/demo", std::nullopt};
    session.detected_encoding = lumo::utils::Nls::GBK;
    session.saves = 2;
    session.global_saves = 1;
    session.engine = EngineFacts{"Demo", "", 1280, 720, 3, 2, false, false, false, lumo::gpu::Backend::Gl};
    // The read lock lasts until the end of this statement. That is enough, because the facts are a
    // copy and the document is built from them without the world.
    session.world = lumo::app::nodwell_host::world_facts(*locked->read());

    uint64_t needed = 0;
    // The first call passes no buffer and just asks for the size; -2 means the buffer is too small
    // and needed then holds the size to allocate.
    ASSERT_EQ(engine_state_json(&session, nullptr, 0, needed), -2);
    std::vector<char> buffer(needed);
    const int32_t len = engine_state_json(&session, buffer.data(), buffer.size(), needed);
    // The returned length leaves out the closing zero byte, while needed counts it.
    ASSERT_EQ(static_cast<uint64_t>(len) + 1, needed);
    const std::string text(buffer.data());
    ASSERT_TRUE(sorted_and_compact(text)) << text;
    const json doc = json::parse(text);

    const json& ex = doc["execution"];
    EXPECT_EQ(ex["phase"], "waiting");
    EXPECT_EQ(ex["waitState"], "thread_wait");
    EXPECT_EQ(ex["activeScript"], "<game>/main.hcb");
    EXPECT_EQ(ex["stepCount"], 3);
    EXPECT_EQ(ex["frameCount"], 2);
    EXPECT_GT(ex["programCounter"].get<uint64_t>(), 4u);
    // Other operations surround the two FlagSet calls, so the loop looks for at least one match
    // instead of expecting it at a fixed position.
    bool saw_flag_set = false;
    for (const json& op : ex["recentOps"]) {
        EXPECT_EQ(op["script"], "<game>/main.hcb");
        if (op["op"] == "syscall:FlagSet") {
            saw_flag_set = true;
            EXPECT_EQ(op["syscall"], "FlagSet");
            EXPECT_EQ(op["threadId"], 0);
        }
    }
    EXPECT_TRUE(saw_flag_set) << ex["recentOps"].dump();

    const json& data = doc["data"];
    EXPECT_EQ(data["flagCount"], 16);
    EXPECT_EQ(data["nonZeroFlagCount"], 2);
    EXPECT_EQ(data["numericVarCount"], 3);
    EXPECT_EQ(data["stringVarCount"], 1);
    EXPECT_EQ(data["sampleSwitches"], json({{"flag:1:2", true}, {"flag:2:1", true}, {"g1", true}}));
    // Searches the text because the JSON library treats 7 and 7.0 as equal. Only the text shows
    // that an int global is written in float form.
    EXPECT_NE(text.find(R"("sampleNumbers":{"g0":7.0,"g3":2.5})"), std::string::npos) << text;
    EXPECT_EQ(data["bankDigests"]["flags"].get<std::string>().size(), 16u);

    EXPECT_EQ(doc["media"]["logicalWidth"], 1280);
    EXPECT_EQ(doc["media"]["renderer"], "gl");
    EXPECT_EQ(doc["media"]["activeLayers"], 3);  // root, tile 1 and movie sprite 2
    EXPECT_EQ(doc["io"]["encoding"], "gbk");
    EXPECT_EQ(doc["faultContext"]["unimplementedOps"], json({{"NoSuchCall", 2}}));
    EXPECT_EQ(doc["faultContext"]["recentLogs"], json({"cannot open <game>/image/x.png"}));
    // Searches the whole text, so a real folder left in any section would be found, not just in
    // the fields checked above.
    EXPECT_EQ(text.find("/games/demo"), std::string::npos);

    const json& es = doc["engineSpecific"];
    ASSERT_EQ(es["fibers"].size(), 1u);
    EXPECT_EQ(es["fibers"][0]["id"], 0);
    // PrimExitGroup was called with 3, and both root fields report that prim.
    EXPECT_EQ(es["motionSummary"]["rootPrim"], 3);
    EXPECT_EQ(es["motionSummary"]["customRootPrimId"], 3);
    EXPECT_EQ(es["motionSummary"]["topPrims"][2]["textureName"], "<movie>");
    EXPECT_EQ(es["flagSummary"]["activeCount"], 2);
    EXPECT_EQ(es["save"], 2);
    EXPECT_EQ(es["globalSaves"], 1);
    EXPECT_EQ(es["warnings"], 1);
}

// A thread that prints a message which types out stands in a text wait, and the document says so.
TEST(SnapshotDocument, ThreadWaitingForItsTextIsInATextWait) {
    ScriptBuilder b;
    b.globals(1, 0).entry("main");
    b.label("main");
    b.syscall("TextBuff", {0, 320, 96});
    // With a speed set, the text is still typing out when the step ends, and that is what the
    // thread waits for.
    b.syscall("TextSpeed", {0, 5});
    b.syscall("TextPrint", {0, "typing"});
    b.label("wait").syscall("ThreadWait", {1000}).jmp("wait");
    ScriptedRun run(b);
    ASSERT_TRUE(run.run().ok());
    // Has to be checked before the world is moved out below. The pending notification shows that
    // the text has not finished, so the wait is a real one.
    ASSERT_TRUE(run.world->motion_manager.text_manager.slots[0].notify_pending);

    auto locked = lumo::subsystem::make_shared_world(std::move(run.world));
    EngineStateInputs session;
    session.engine = EngineFacts{"Demo", "", 640, 480, 1, 1, false, false, false, lumo::gpu::Backend::Gl};
    session.world = lumo::app::nodwell_host::world_facts(*locked->read());
    uint64_t needed = 0;
    ASSERT_EQ(engine_state_json(&session, nullptr, 0, needed), -2);
    std::vector<char> buffer(needed);
    ASSERT_GE(engine_state_json(&session, buffer.data(), buffer.size(), needed), 0);
    const json doc = json::parse(buffer.data());

    EXPECT_EQ(doc["execution"]["phase"], "waiting");
    EXPECT_EQ(doc["execution"]["waitState"], "text_wait");
    const json& fibers = doc["engineSpecific"]["fibers"];
    ASSERT_EQ(fibers.size(), 1u);
    // The text bit stands alone: the thread stopped at TextPrint and has not reached ThreadWait,
    // which would have given the wait state "thread_wait" as in the run above.
    EXPECT_EQ(fibers[0]["stateBits"], 0x08);
    EXPECT_EQ(fibers[0]["stateFlags"], json({"text"}));
}

// ---- the slot

TEST(SnapshotSlot, BufferProtocol) {
    reset_globals();
    // Starts at a value other than 0, so the check below proves that the function writes needed
    // even when it fails.
    uint64_t needed = 99;
    EXPECT_EQ(engine_state_json(nullptr, nullptr, 0, needed), -1);
    EXPECT_EQ(needed, 0u);

    EngineStateInputs session;
    // A session with nothing filled in still gives a document. The steps below count on its length
    // staying equal between calls: the timestamp may change, but it keeps its number of digits.
    ASSERT_EQ(engine_state_json(&session, nullptr, 0, needed), -2);
    const uint64_t len = needed - 1;
    // The four extra bytes are a guard, filled with '#' so that a write past the reported size can
    // be seen.
    std::vector<char> buffer(needed + 4, '#');
    // Room for the text but not for its closing zero byte counts as too small. The first byte is
    // still '#', so no partial text is written.
    EXPECT_EQ(engine_state_json(&session, buffer.data(), len, needed), -2);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(engine_state_json(&session, buffer.data(), len + 1, needed), static_cast<int32_t>(len));
    EXPECT_EQ(buffer[len], '\0');
    // The byte after the terminator is untouched, so exactly len + 1 bytes were written, the same
    // number that needed reports.
    EXPECT_EQ(buffer[len + 1], '#');
    EXPECT_EQ(needed, len + 1);
}

}  // namespace
}  // namespace ndlumo::machine_state
