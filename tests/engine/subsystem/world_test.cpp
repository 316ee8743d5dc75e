/*
 * Checks the engine's shared state object: its starting values, the audio backend it gives to both
 * players, script timers, frame timing, the ring of recent operations, the halt report, the flag
 * summary and syscall dispatch by name. Tests build their own World or FrameClock, set public
 * fields directly, call a method and read the fields back, so no state passes between them. Tests
 * that look at log output open a ScopedLogCapture before the call that logs. The last test updates
 * one World from several threads through its lock.
 */
#include "engine/subsystem/world.h"

#include "engine/utils/logger.h"
#include "tests/engine/subsystem/recording_audio_backend.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

namespace lumo::subsystem {
namespace {

using script::Variant;
using utils::LogLevel;
using utils::ScopedLogCapture;

constexpr std::string_view kWorldTarget = "lumo::subsystem::world";

TEST(World, StartsWithTheDocumentedDefaults) {
    World w;
    EXPECT_TRUE(w.requests.empty());
    for (const auto& t : w.timers) {
        EXPECT_EQ(t.value, 0u);
        EXPECT_EQ(t.limit, 0u);
        EXPECT_FALSE(t.active);
    }
    EXPECT_FALSE(w.timers_paused);
    EXPECT_TRUE(w.recent_ops.empty());
    // The sentinel means that no host delta is waiting, so a first take_frame_ms would measure the
    // clock instead.
    EXPECT_EQ(w.frame_clock.host_delta_nanos, FrameClock::kNoHostTime);
    EXPECT_FALSE(w.cursor_warp_request.has_value());
    EXPECT_FALSE(w.cursor_show_request.has_value());
    EXPECT_EQ(w.cursor_change_marker, 0xFF);
    EXPECT_EQ(w.cursor_id, 0);
    EXPECT_TRUE(w.window_flag);
    EXPECT_TRUE(w.engine_handles_quit);
    EXPECT_FALSE(w.exit_pending);
    EXPECT_FALSE(w.quit_requested);
    EXPECT_FALSE(w.exit_thread_done);
    EXPECT_FALSE(w.vm_halt);
    EXPECT_EQ(w.window_mode, 0);
    EXPECT_TRUE(w.missing_syscalls.empty());
    EXPECT_FALSE(w.custom_root_request.has_value());
    // Save service at construction.
    EXPECT_EQ(w.save_manager.thumb_width, 96u);
    EXPECT_EQ(w.save_manager.thumb_height, 72u);
    EXPECT_EQ(w.save_manager.target_slot, -1);
    EXPECT_EQ(w.save_manager.load_slot, -1);
    EXPECT_FALSE(w.save_manager.thread_next_marker.has_value());
    // Players: 4 music channels, 256 sound-effect slots, every type volume 1.0.
    EXPECT_EQ(w.bgm_player.slots.size(), 4u);
    EXPECT_EQ(w.se_player.slots.size(), 256u);
    EXPECT_EQ(w.bgm_player.label, "BGM");
    EXPECT_EQ(w.se_player.label, "SE");
    EXPECT_EQ(w.se_player.slots[7].volume, 1.0f);
    EXPECT_EQ(w.se_player.slots[7].pan, 0.5);
    EXPECT_EQ(w.motion_manager.text_manager.slots.size(), 32u);
}

TEST(World, SharesOneAudioBackendWithBothPlayers) {
    auto backend = std::make_shared<testing::RecordingAudioBackend>();
    World w(backend);
    // These compare pointers, so they prove that all three hold the same object and not equal
    // copies.
    EXPECT_EQ(w.audio_backend, backend);
    EXPECT_EQ(w.se_player.backend, backend);
    EXPECT_EQ(w.bgm_player.backend, backend);
    // Calls through either player reach the one engine, in order.
    const int32_t se7 = audio_player::SePlayer::sound_id(7);
    // Effect slot 7 becomes id 4103 while music slot 2 stays id 2, so the two players do not clash
    // on the one backend.
    ASSERT_TRUE(w.se_player.backend->load(se7, audio_player::AudioSource::from_path("se/a.ogg"), w.vfs).ok());
    ASSERT_TRUE(w.bgm_player.backend->play(audio_player::BgmPlayer::sound_id(2), {0.5f, 0.0f, true},
                                           std::chrono::milliseconds(0), w.vfs).ok());
    w.audio_backend->stop(se7, std::chrono::milliseconds(250));
    EXPECT_EQ(backend->calls, (std::vector<std::string>{"load 4103 path:se/a.ogg", "play 2 vol=0.5 pan=0 loop=1 fade=0ms",
                                                         "stop 4103 fade=250ms"}));
    // The stop above named only 4103, so the music started as id 2 still counts as playing.
    EXPECT_TRUE(w.audio_backend->is_playing(2));
    // Without an argument the World makes a backend of its own, which must be non-null and shared
    // in the same way.
    World plain;
    ASSERT_NE(plain.audio_backend, nullptr);
    EXPECT_EQ(plain.se_player.backend, plain.audio_backend);
}

// ---- script timers

TEST(WorldTimers, ValueEqualToLimitStaysActiveUntilTheNextFrame) {
    World w;
    w.timers[3] = ScriptTimer{0, 1000, true};
    w.advance_timers(400);
    w.advance_timers(400);
    // 400 + 400 + 200 lands exactly on the limit. Reaching it is not enough to end the timer; the
    // value has to go past it.
    w.advance_timers(200);
    EXPECT_EQ(w.timers[3].value, 1000u);
    EXPECT_TRUE(w.timers[3].active);
    w.advance_timers(0);  // a zero frame changes nothing
    EXPECT_TRUE(w.timers[3].active);
    // 1000 + 16 passes the limit, so the timer stops and its value is cut back to 1000 instead of
    // staying at 1016.
    w.advance_timers(16);
    EXPECT_EQ(w.timers[3].value, 1000u);
    EXPECT_FALSE(w.timers[3].active);
}

TEST(WorldTimers, PausedAndInactiveTimersKeepTheirValues) {
    World w;
    w.timers[0] = ScriptTimer{5, 100, true};
    w.timers[1] = ScriptTimer{7, 100, false};
    // Pausing holds the timers without clearing their active flags, so timer 0 goes on from 5 to
    // 55 once the pause is lifted.
    w.timers_paused = true;
    w.advance_timers(50);
    EXPECT_EQ(w.timers[0].value, 5u);
    w.timers_paused = false;
    w.advance_timers(50);
    EXPECT_EQ(w.timers[0].value, 55u);
    EXPECT_EQ(w.timers[1].value, 7u);
}

// The sum must be capped to 32 bits before it is compared. Capped, it equals the limit and the
// timer stays active; comparing the full 64-bit sum would end it. Cutting the frame time to 32
// bits would also be wrong, since 2^40 would become 0 and the value would not move.
TEST(WorldTimers, ValueSaturatesBeforeTheLimitCheck) {
    World w;
    w.timers[0] = ScriptTimer{0xFFFFFFF0u, 0xFFFFFFFFu, true};
    w.advance_timers(uint64_t{1} << 40);
    EXPECT_EQ(w.timers[0].value, 0xFFFFFFFFu);
    EXPECT_TRUE(w.timers[0].active);
}

// ---- frame clock

TEST(FrameClock, HostDeltaIsUsedOnceThenTheClockIsMeasured) {
    FrameClock clock;
    auto t0 = FrameClock::Clock::now();
    // Later readings are built from t0, so the test needs no real waiting and gives the same
    // result on a slow machine.
    clock.last_frame_instant = t0;
    clock.set_host_delta(0, 16'500'000);
    // The host's 16.5 ms wins over the 100 ms seen on the clock, yet the clock reading is still
    // stored for the next call.
    EXPECT_EQ(clock.take_frame_ms(t0 + std::chrono::milliseconds(100)), 17u);  // 16.5 ms rounds up
    EXPECT_EQ(clock.frame_counter, 1u);
    EXPECT_EQ(clock.host_delta_nanos, FrameClock::kNoHostTime);
    // The exact nanoseconds are kept here; only the returned value is rounded.
    EXPECT_EQ(clock.last_frame_nanos, 16'500'000u);
    // No host time now: the clock since the last reading (which was at t0 + 100 ms).
    EXPECT_EQ(clock.take_frame_ms(t0 + std::chrono::milliseconds(133)), 33u);
    // One microsecond rounds up to a whole millisecond, while the same instant again gives 0.
    EXPECT_EQ(clock.take_frame_ms(t0 + std::chrono::milliseconds(133) + std::chrono::microseconds(1)), 1u);
    EXPECT_EQ(clock.take_frame_ms(t0 + std::chrono::milliseconds(133) + std::chrono::microseconds(1)), 0u);
    // The counter goes up once per call, including the call that returned 0.
    EXPECT_EQ(clock.frame_counter, 4u);
}

TEST(FrameClock, ClockGoingBackwardsGivesZero) {
    FrameClock clock;
    auto t0 = FrameClock::Clock::now();
    clock.last_frame_instant = t0;
    EXPECT_EQ(clock.take_frame_ms(t0 - std::chrono::milliseconds(5)), 0u);
    // The earlier reading is stored too, so the next frame is measured from it and not from t0.
    EXPECT_EQ(clock.last_frame_instant, t0 - std::chrono::milliseconds(5));
}

// Rounding takes two steps: nanoseconds are cut down to whole microseconds, then microseconds are
// rounded up to milliseconds. Rounding up straight from nanoseconds would turn 2 s and 999 ns into
// 2001.
TEST(FrameClock, WholeSecondsAndSubMillisecondHostTimes) {
    FrameClock clock;
    auto now = FrameClock::Clock::now();
    clock.set_host_delta(2, 999);  // 2 s and 999 ns: 2,000,000 us, exactly 2000 ms
    EXPECT_EQ(clock.take_frame_ms(now), 2000u);
    clock.set_host_delta(0, 1000);  // one microsecond
    EXPECT_EQ(clock.take_frame_ms(now), 1u);
}

// ---- recent operations

TEST(RecentOps, RingKeepsTheLast64AndFormatsTheNewestEightOldestFirst) {
    World w;
    // 70 pushes into 64 places drop the six oldest, so the front is 7. The newest eight are 63 to
    // 70, printed as 0x3f to 0x46.
    for (uint32_t i = 1; i <= 70; ++i) w.push_recent_op(0, i, 0x05, std::nullopt);
    ASSERT_EQ(w.recent_ops.size(), 64u);
    EXPECT_EQ(w.recent_ops.front().cursor, 7u);
    EXPECT_EQ(w.format_recent_ops(8),
              "t0@0x3f:op0x05, t0@0x40:op0x05, t0@0x41:op0x05, t0@0x42:op0x05, t0@0x43:op0x05, "
              "t0@0x44:op0x05, t0@0x45:op0x05, t0@0x46:op0x05");
}

TEST(RecentOps, EntryText) {
    World w;
    EXPECT_EQ(w.format_recent_ops(8), "");
    w.push_recent_op(3, 0x1A2B, 0x0C, std::string("ThreadWait"));
    w.push_recent_op(31, 0, 0xFF, std::nullopt);
    w.push_recent_op(0, 0xFFFFFFFFFFFFFFFFull, 0x13, std::string("IntToText"));
    // Asking for more entries than exist gives all of them. The opcode is padded to two hex
    // digits, the cursor is not padded, and the name appears in brackets only when one was given.
    EXPECT_EQ(w.format_recent_ops(8),
              "t3@0x1a2b:op0x0c(ThreadWait), t31@0x0:op0xff, t0@0xffffffffffffffff:op0x13(IntToText)");
    EXPECT_EQ(w.format_recent_ops(1), "t0@0xffffffffffffffff:op0x13(IntToText)");
    EXPECT_EQ(w.format_recent_ops(0), "");
}

// ---- VM halt report

TEST(VmHalt, ReportIsLoggedOnceUntilTheFlagIsClearedAgain) {
    ScopedLogCapture cap;
    World w;
    w.push_recent_op(0, 0x10, 0x07, std::string("TextPrint"));
    w.set_vm_halt(true);
    // The flag is already set, so this call must not log a second report.
    w.set_vm_halt(true);
    EXPECT_TRUE(w.vm_halt);
    // No thread summaries were added, so the report has no context for thread 0 and says so
    // instead of failing.
    const std::string report =
        "lumo vm halt=true: current_thread=0 context=unavailable recent_ops=[t0@0x10:op0x07(TextPrint)]";
    EXPECT_EQ(cap->count(LogLevel::Error, kWorldTarget, report), 1u);
    // Clearing the flag allows the next halt to report again, which brings the count to 2.
    w.set_vm_halt(false);
    EXPECT_FALSE(w.vm_halt);
    w.set_vm_halt(true);
    EXPECT_EQ(cap->count(LogLevel::Error, kWorldTarget, report), 2u);
}

TEST(VmHalt, ReportShowsTheCurrentThreadsSummary) {
    ScopedLogCapture cap;
    World w;
    resources::ThreadSummary s;
    s.index = 2;
    s.cursor = 0x1234;
    s.start_addr = 0x100;
    s.state = 0x1;
    s.cur_stack_pos = 5;
    s.cur_stack_base = 3;
    w.thread_summaries.threads.push_back(s);
    // The summary with index 2 sits at position 0 of the list, so it must be found by its index
    // field and not by its position.
    w.current_thread = 2;
    w.set_vm_halt(true);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kWorldTarget,
                              "lumo vm halt=true: current_thread=2 cursor=0x1234 start_addr=0x100 state=0x1 "
                              "cur_stack_pos=5 cur_stack_base=3 recent_ops=[]"));
}

// ---- flag summary

TEST(FlagSummary, WorldSummarisesItsFlags) {
    World w;
    // With no flags nothing is hashed, so the digest is the FNV-1a-64 starting value.
    EXPECT_EQ(w.flag_summary().digest, "cbf29ce484222325");
    // Index 1 is written first, so the digest shows that the order comes from the index. Its zero
    // byte adds no item but still counts for 8 of the 16 bits and is hashed.
    w.flags[1] = 0;
    w.flags[0] = 0x81;  // flags 0 and 7
    resources::FlagSummary s = w.flag_summary();
    EXPECT_EQ(s.bit_count, 16u);
    EXPECT_EQ(s.set_count, 2u);
    EXPECT_EQ(s.items, (std::vector<std::string>{"flag:0:0", "flag:0:7"}));
    // FNV-1a-64 over 00 81 01 00 (index, byte of each pair in index order).
    EXPECT_EQ(s.digest, "efc1e17d24e9a2f3");
}

// ---- dispatch

TEST(Dispatch, UnknownNamesAreCountedLoggedAndGiveNil) {
    ScopedLogCapture cap;
    World w;
    for (int i = 0; i < 3; ++i) {
        // An unknown name is not an error: the result is ok and holds nil. Each repeat is both
        // counted and logged.
        auto r = w.call_syscall("NoSuchCall", {Variant::from_int(1)});
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.value().is_nil());
    }
    EXPECT_EQ(w.missing_syscalls.at("NoSuchCall"), 3u);
    EXPECT_EQ(cap->count(LogLevel::Error, kWorldTarget, "Syscall NoSuchCall not found"), 3u);
}

TEST(Dispatch, NamesMatchExactly) {
    ScopedLogCapture cap;
    World w;
    // Neither case nor surrounding white space is normalised, so each spelling gets its own entry,
    // six in all.
    for (std::string_view name : {"textprint", "TextPrint ", " TextPrint", "THREADWAIT", "ThreadWait\t", ""}) {
        EXPECT_TRUE(w.call_syscall(name, {}).value().is_nil());
        EXPECT_EQ(w.missing_syscalls.count(name), 1u) << "'" << name << "'";
    }
    EXPECT_EQ(w.missing_syscalls.size(), 6u);
    EXPECT_TRUE(cap->contains(LogLevel::Error, kWorldTarget, "Syscall textprint not found"));
}

TEST(Dispatch, MissingCountSaturates) {
    World w;
    // Starting one below the maximum, the first call reaches it and the second must stay there; a
    // wrapping counter would return to 0.
    w.missing_syscalls["X"] = std::numeric_limits<uint64_t>::max() - 1;
    w.count_missing_syscall("X");
    w.count_missing_syscall("X");
    EXPECT_EQ(w.missing_syscalls.at("X"), std::numeric_limits<uint64_t>::max());
}

TEST(Dispatch, FoundHandlerGivesItsResult) {
    World w;
    // The second argument sets the width: 7 in three places becomes 007.
    auto r = w.call_syscall("IntToText", {Variant::from_int(7), Variant::from_int(3)});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().as_text().value_or(""), "007");
    EXPECT_TRUE(w.missing_syscalls.empty());
}

// ---- shared lock

TEST(LockedWorld, WritersExcludeEachOther) {
    SharedWorld shared = make_shared_world(std::make_unique<World>());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([shared] {
            for (int i = 0; i < 1000; ++i) {
                // The guard lives until the end of the loop body, so the whole read, add and store
                // runs under the lock. Without that, updates could be lost and the total fall
                // short of 4 x 1000.
                auto w = shared->write();
                w->frame_clock.frame_counter += 1;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared->read()->frame_clock.frame_counter, 4000u);
}

}  // namespace
}  // namespace lumo::subsystem
