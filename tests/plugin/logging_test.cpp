/*
 * Checks the path of a log line from the target filter to its destination. A line that passes the
 * filter reaches the session's ring and the host callback, or standard error when there is no
 * callback, unless the calling thread has a ThreadLogScope that drops or captures it. The sink is
 * shared by the whole process, so the fixture installs one before each of its tests and removes it
 * afterwards. Calls to record_line go straight to the sink and skip the filter, while emit and the
 * LOG_ macros pass through it. The fault tests also share one process-wide fault slot and reset it
 * first.
 */
#include "plugin/logging.h"

#include "engine/app/process.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace ndlumo::logging {
namespace {

using lumo::utils::LogLevel;

// Holds its own copies of the callback's C strings, so a test can read them after the logging call
// has returned.
struct HostLine {
    int32_t level;
    std::string tag;
    std::string message;
};

// The host's log callback: keeps what it receives.
struct HostRecorder {
    std::mutex mutex;
    std::vector<HostLine> lines;

    // The user pointer must be the HostRecorder given in host(). The lock is needed because
    // several tests log from other threads.
    static void callback(void* user, int32_t level, const char* tag, const char* message) {
        auto* self = static_cast<HostRecorder*>(user);
        std::lock_guard lock(self->mutex);
        self->lines.push_back({level, tag, message});
    }
    // The result carries a raw pointer to this recorder, so the recorder must stay alive for as
    // long as the sink is installed.
    HostLog host() { return HostLog{&HostRecorder::callback, this}; }
    std::vector<HostLine> take() {
        std::lock_guard lock(mutex);
        // Leaves the list empty, so the next take() returns just the lines logged since this one
        // and a size check covers one step of a test.
        return std::exchange(lines, {});
    }
};

class SessionSinkTest : public ::testing::Test {
protected:
    void SetUp() override { set_session_sink(log, host.host()); }
    // Runs before the fixture's members are destroyed, so the sink is gone before the recorder it
    // points to.
    void TearDown() override { clear_session_sink(log.get()); }

    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    HostRecorder host;
    PluginLogger logger;

    void emit(LogLevel level, std::string_view target, std::string_view message) {
        // Asks the filter first and writes after, so a filtered line shows up as nothing at all at
        // the host.
        if (logger.enabled(level, target)) logger.write({level, target, message});
    }
};

TEST(PluginLoggerFilter, TargetsAndLevels) {
    struct Case {
        std::string_view target;
        LogLevel highest_passing;  // Error means: nothing passes (checked separately)
        bool dropped;
    };
    // "ndlum" is one letter short of the "ndlumo" prefix, so it counts as foreign and stops at
    // Warn. The GPU targets share the "lumo" prefix but are dropped even at Error, so the drop
    // rule must win over the prefix rule.
    const Case cases[] = {
        {"lumo::app", LogLevel::Info, false},
        {"lumo", LogLevel::Info, false},
        {"lumox", LogLevel::Info, false},  // a raw prefix
        {"ndlumo::inspect", LogLevel::Info, false},
        {"ndlumo", LogLevel::Info, false},
        {"ndlum", LogLevel::Warn, false},
        {"nd", LogLevel::Warn, false},  // shorter than four bytes
        {"Lumo::app", LogLevel::Warn, false},  // case-sensitive
        {"other::crate", LogLevel::Warn, false},
        {"lumo::gpu", LogLevel::Error, true},
        {"lumo::gpu::gles", LogLevel::Error, true},
        {"wgpu_core::device", LogLevel::Error, true},
        {"naga::front", LogLevel::Error, true},
    };
    const LogLevel levels[] = {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace};
    for (const auto& c : cases) {
        for (LogLevel level : levels) {
            // Relies on LogLevel growing with verbosity: with Info as the limit, Error, Warn and
            // Info pass while Debug and Trace fail.
            bool expected = !c.dropped && level <= c.highest_passing;
            EXPECT_EQ(target_enabled(level, c.target), expected) << c.target << " " << lumo::utils::log_level_name(level);
        }
    }
    EXPECT_TRUE(target_enabled(LogLevel::Info, "lumo::gpux"));  // another module, not the GPU layer
}

TEST_F(SessionSinkTest, LinesReachTheHostAndTheRingByKind) {
    emit(LogLevel::Info, "lumo::app", "hello");
    auto lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 0);
    EXPECT_EQ(lines[0].tag, "lumo");
    EXPECT_EQ(lines[0].message, "hello");
    EXPECT_EQ(log->warnings(), 0u);
    EXPECT_EQ(log->errors(), 0u);
    // An info line reaches the host but takes no place in the ring and moves neither counter.
    EXPECT_TRUE(log->lines().empty());

    emit(LogLevel::Warn, "ndlumo::inspect", "careful");
    lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].message, "careful");
    EXPECT_EQ(log->warnings(), 1u);

    emit(LogLevel::Error, "ndlumo", "broken");
    lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    // Warnings and errors share host level 2, so the prefix is what tells them apart there. The
    // ring keeps the bare text, as the check of its lines shows.
    EXPECT_EQ(lines[0].message, "ERROR: broken");
    EXPECT_EQ(log->errors(), 1u);
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"careful", "broken"}));

    emit(LogLevel::Info, "other::crate", "dropped");
    emit(LogLevel::Error, "lumo::gpu::gles", "dropped");
    EXPECT_TRUE(host.take().empty());
    emit(LogLevel::Warn, "other::crate", "passes");
    EXPECT_EQ(host.take().size(), 1u);

    // The plug-in's own errors use host level 3, which already marks them, and still add to the
    // error counter.
    record_line(kPluginError, true, "the game could not start: x");
    lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].message, "the game could not start: x");  // no "ERROR: " for the plug-in's own
    EXPECT_EQ(log->errors(), 2u);
}

TEST_F(SessionSinkTest, RingKeepsTheLast64LinesCutOnCharacterBoundaries) {
    // Writes w0 to w64, one line more than the ring holds, so w0 falls out. The warning counter
    // still reads 65 because it counts lines written, not lines kept.
    for (int i = 0; i < 65; ++i) record_line(kWarnOrErrorLine, false, "w" + std::to_string(i));
    auto kept = log->lines();
    ASSERT_EQ(kept.size(), 64u);
    EXPECT_EQ(kept.front(), "w1");
    EXPECT_EQ(kept.back(), "w64");
    EXPECT_EQ(log->warnings(), 65u);
    host.take();

    std::string long_line;
    for (int i = 0; i < 200; ++i) long_line += "あ";  // 600 bytes of 3-byte characters
    record_line(kWarnOrErrorLine, false, long_line);
    // 510 bytes are 170 whole characters; a 171st would end at byte 513.
    EXPECT_EQ(log->lines().back().size(), 510u);
    auto lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, long_line);  // the host gets it whole
}

TEST_F(SessionSinkTest, NulBytesBecomeSpacesForTheHostOnly) {
    // The explicit length keeps the zero byte; without it the string would end after "a".
    const std::string text("a\0b", 3);
    record_line(kWarnOrErrorLine, false, text);
    auto lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "a b");
    EXPECT_EQ(log->lines().back(), text);
}

TEST_F(SessionSinkTest, WithoutAHostCallbackLinesGoToStandardError) {
    // Swaps in an empty callback but keeps the same log, so TearDown still recognises the sink as
    // its own.
    set_session_sink(log, HostLog{});
    ::testing::internal::CaptureStderr();
    record_line(kInfoLine, false, "info line");
    record_line(kWarnOrErrorLine, true, "bad");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[lumo] info line\n[lumo] ERROR: bad\n");
}

TEST(SessionSink, WithoutASessionInfoVanishesAndOthersGoToStandardError) {
    // A sink left behind by an earlier test would send these lines elsewhere, so the test stops
    // here if one is installed.
    ASSERT_EQ(current_session_log(), nullptr);
    ::testing::internal::CaptureStderr();
    record_line(kInfoLine, false, "gone");
    record_line(kWarnOrErrorLine, true, "kept");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[lumo] kept\n");
}

TEST(SessionSink, DestroyClearsOnlyItsOwnLog) {
    auto first = std::make_shared<SessionLog>();
    auto second = std::make_shared<SessionLog>();
    set_session_sink(first, HostLog{});
    set_session_sink(second, HostLog{});
    // The second call to set_session_sink replaced the first log, so clearing with the first one
    // must report false and leave the newer session in place.
    EXPECT_FALSE(clear_session_sink(first.get()));
    EXPECT_EQ(current_session_log(), second);
    EXPECT_TRUE(clear_session_sink(second.get()));
    EXPECT_EQ(current_session_log(), nullptr);
}

TEST_F(SessionSinkTest, AThreadScopeDivertsOnlyThatThreadsLines) {
    // A probe's trial parse on another thread drops its own lines, while the game's thread keeps
    // logging to the session.
    std::atomic<int> stage{0};
    // The stage counter fixes the order: probe line, game line, probe line. The probe's scope is
    // therefore open while the game's thread logs, which would expose a scope that acts on the
    // whole process.
    std::thread probe([&] {
        ThreadLogScope quiet;
        EXPECT_TRUE(thread_log_diverted());
        record_line(kWarnOrErrorLine, false, "probe warning");
        stage = 1;
        while (stage.load() != 2) std::this_thread::yield();
        record_line(kWarnOrErrorLine, false, "probe warning 2");
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_FALSE(thread_log_diverted());
    record_line(kWarnOrErrorLine, false, "game warning");
    stage = 2;
    probe.join();
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"game warning"}));
    ASSERT_EQ(host.take().size(), 1u);

    // A capturing scope keeps the lines for its owner, counted, and forwards nothing.
    auto capture = std::make_shared<SessionLog>();
    {
        ThreadLogScope scope(capture);
        record_line(kWarnOrErrorLine, true, "captured");
        record_line(kInfoLine, false, "info");
        {
            // The inner scope hides the capturing one until it ends; "captured again" shows that
            // the outer scope is then restored.
            ThreadLogScope inner;  // nested: dropped
            record_line(kWarnOrErrorLine, false, "dropped");
        }
        record_line(kWarnOrErrorLine, false, "captured again");
    }
    EXPECT_FALSE(thread_log_diverted());
    EXPECT_EQ(capture->lines(), (std::vector<std::string>{"captured", "captured again"}));
    EXPECT_EQ(capture->errors(), 1u);
    EXPECT_EQ(capture->warnings(), 1u);
    EXPECT_TRUE(host.take().empty());
    EXPECT_EQ(log->lines().size(), 1u);
}

TEST_F(SessionSinkTest, InitJoinsTheProcessLogger) {
    init();
    EXPECT_TRUE(initialized());
    // If this call joined the logger a second time, the engine line below could arrive twice and
    // break the count of one.
    init();  // once per process
    LOG_INFO("lumo::app", "from the engine {}", 1);
    LOG_INFO("other::crate", "filtered");
    LOG_ERROR("lumo::gpu::gles", "filtered");
    LOG_DEBUG("lumo::app", "below the level");
    auto lines = host.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "from the engine 1");
}

// ---- faults

TEST_F(SessionSinkTest, TheFirstPanicIsKeptAndEveryPanicIsLogged) {
    // The slot keeps the first fault it gets, so one left by an earlier test would hide "first".
    lumo::app::process::reset_fault();
    std::thread a([] { report_panic("first", "src/a.cpp:10"); });
    // Joining before the second thread starts makes it certain which panic comes first.
    a.join();
    std::thread b([] { report_panic("second"); });
    b.join();
    // Neither thread sets a name, which reads as '?'. The " at ..." part appears just for the
    // report that gave a location.
    EXPECT_EQ(lumo::app::process::first_fault(), "engine panic on thread '?': first at src/a.cpp:10");
    EXPECT_EQ(log->errors(), 2u);
    auto lines = host.take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[1].message, "engine panic on thread '?': second");

    EXPECT_EQ(lumo::app::process::take_first_fault(), "engine panic on thread '?': first at src/a.cpp:10");
    EXPECT_FALSE(lumo::app::process::take_first_fault().has_value());
}

TEST_F(SessionSinkTest, CatchPanicsReportsExceptionsWithTheThreadName) {
    lumo::app::process::reset_fault();
    EXPECT_TRUE(catch_panics([] {}));
    EXPECT_FALSE(lumo::app::process::first_fault().has_value());

    std::thread named([] {
        pthread_setname_np(pthread_self(), "lumo-vm");
        EXPECT_FALSE(catch_panics([] { throw std::runtime_error("slice failed"); }));
    });
    named.join();
    EXPECT_EQ(lumo::app::process::take_first_fault(), "engine panic on thread 'lumo-vm': slice failed");

    // An int has no what() text, so the report falls back to the word "panic".
    EXPECT_FALSE(catch_panics([] { throw 42; }));  // on the test's main thread; not a std::exception
    EXPECT_EQ(lumo::app::process::take_first_fault(), "engine panic on thread 'main': panic");
}

}  // namespace
}  // namespace ndlumo::logging
