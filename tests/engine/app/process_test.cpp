// The process-wide state and its one reset.
#include "engine/app/process.h"

#include "engine/audio_player/host_audio.h"
#include "engine/subsystem/components/syscalls/utils.h"
#include "engine/utils/file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

namespace lumo::app::process {
namespace {

TEST(Process, OneClaimAtATime) {
    // The claim is shared by the whole process, so it must be free on entry, and the test releases
    // it before it ends.
    ASSERT_FALSE(claimed());
    EXPECT_TRUE(try_claim());
    EXPECT_TRUE(claimed());
    EXPECT_FALSE(try_claim());
    release_claim();
    EXPECT_FALSE(claimed());
    EXPECT_TRUE(try_claim());
    release_claim();
}

TEST(Process, OutputSampleRateIsClampedToItsRangeNegativeRatesToTheLowest) {
    struct Case {
        int32_t rate;
        uint32_t clamped;
    };
    // The range is 8000 to 192000. The sign has to be handled before any unsigned conversion: -1
    // would become 4294967295 and clamp to the highest rate instead of the lowest.
    const Case cases[] = {{48000, 48000}, {7999, 8000}, {0, 8000}, {192001, 192000}, {-1, 8000}, {INT32_MIN, 8000}, {INT32_MAX, 192000}, {8000, 8000}};
    for (const Case& c : cases) EXPECT_EQ(clamp_output_sample_rate(c.rate), c.clamped) << c.rate;
}

TEST(Process, TheFirstFaultWinsUntilTakenOrReset) {
    reset_fault();
    // Recording on another thread shows that the fault is shared, not kept per thread. The join
    // fixes the order, so "first" is certain to come before "second".
    std::thread a([] { record_fault("first"); });
    a.join();
    record_fault("second");
    // Reading leaves the fault in place for the take on the next line, which empties it.
    EXPECT_EQ(first_fault(), "first");
    EXPECT_EQ(take_first_fault(), "first");
    EXPECT_FALSE(first_fault().has_value());
    record_fault("third");
    reset_fault();
    EXPECT_FALSE(take_first_fault().has_value());
}

TEST(Process, PublishedSettingsAndEverythingAGameLeftAreClearedByTheReset) {
    publish_settings(Settings{"/games/one", std::string("/cache/one"), 1000});
    EXPECT_EQ(utils::game_dir(), "/games/one");
    EXPECT_EQ(utils::cache_dir(), "/cache/one");
    EXPECT_EQ(utils::app_base_path().value_or(""), "/games/one");
    // The published rate of 1000 is below the range, so publishing stores the clamped 8000.
    EXPECT_EQ(audio_player::AUDIO_OUTPUT_SAMPLE_RATE.load(), 8000u);

    // Everything the reset must clear is set first; otherwise the checks after it could pass on
    // values that were never changed.
    SCRIPT_USES_TEXT_HISTORY.store(true);
    SCRIPT_USES_HISTORY_SET.store(true);
    subsystem::components::syscalls::request_exit_dialog();
    record_fault("left over");
    ASSERT_TRUE(try_claim());

    reset();
    EXPECT_FALSE(utils::game_dir().has_value());
    EXPECT_FALSE(utils::cache_dir().has_value());
    EXPECT_FALSE(SCRIPT_USES_TEXT_HISTORY.load());
    EXPECT_FALSE(SCRIPT_USES_HISTORY_SET.load());
    EXPECT_FALSE(subsystem::components::syscalls::take_exit_dialog_request());
    EXPECT_FALSE(first_fault().has_value());
    // The claim belongs to the instance, not to the game: the reset keeps it.
    EXPECT_TRUE(claimed());
    release_claim();
}

TEST(Process, SettingsWithoutACacheFolderClearTheOldOne) {
    publish_settings(Settings{"/games/one", std::string("/cache/one"), 44100});
    // The missing cache folder has to overwrite the old value rather than be skipped, or the
    // second game would go on using /cache/one.
    publish_settings(Settings{"/games/two", std::nullopt, 44100});
    EXPECT_EQ(utils::game_dir(), "/games/two");
    EXPECT_FALSE(utils::cache_dir().has_value());
    EXPECT_EQ(audio_player::AUDIO_OUTPUT_SAMPLE_RATE.load(), 44100u);
    // Settings outlive the test, so they are cleared for whichever test runs next.
    reset();
}

}  // namespace
}  // namespace lumo::app::process
