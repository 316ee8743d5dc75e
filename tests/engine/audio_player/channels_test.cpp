// The music and sound-effect players: the levels they send (slot volume times type volume, pan mapped
// to -1..+1), loads that fail leave the slot alone, and unloads remember the path.
#include "engine/audio_player/channels.h"

#include "engine/subsystem/resources/vfs.h"
#include "tests/engine/subsystem/recording_audio_backend.h"

#include <gtest/gtest.h>

namespace lumo::audio_player {
namespace {

using Calls = std::vector<std::string>;

TEST(SoundChannels, SentGainAndPan) {
    struct Case {
        std::optional<uint32_t> type;
        float volume;
        float type_volume;
        double pan;
        SoundParams sent;
    };
    const Case cases[] = {
        {3, 0.5f, 0.4f, 0.5, {0.2f, 0.0f, false}},
        {std::nullopt, 0.5f, 0.4f, 0.0, {0.5f, -1.0f, false}},
        {3, 1.0f, 1.0f, 1.0, {1.0f, 1.0f, false}},
        {12, 0.75f, 0.4f, 0.25, {0.75f, -0.5f, false}},  // a type above 9 selects no type volume
    };
    for (const Case& c : cases) {
        SePlayer se(std::make_shared<lumo::testing::RecordingAudioBackend>());
        se.type_volumes[3] = c.type_volume;
        se.slots[1].sound_type = c.type;
        se.slots[1].volume = c.volume;
        se.slots[1].pan = c.pan;
        const SoundParams p = se.params(1);
        EXPECT_FLOAT_EQ(p.volume, c.sent.volume);
        EXPECT_FLOAT_EQ(p.pan, c.sent.pan);
    }
}

TEST(SoundChannels, TypeVolumeReachesOnlyItsSlotsAndLoadsKeepSlotsOnFailure) {
    auto backend = std::make_shared<lumo::testing::RecordingAudioBackend>();
    SePlayer se(backend);
    BgmPlayer bgm(backend);
    subsystem::resources::Vfs vfs;
    se.slots[0].sound_type = 2;
    se.slots[5].sound_type = 2;
    se.slots[6].sound_type = 1;
    bgm.slots[0].sound_type = 2;
    se.set_type_volume(2, 0.0f, {});
    EXPECT_EQ(backend->calls, (Calls{"set_volume_pan 4096 vol=0 pan=0 tween=0ms", "set_volume_pan 4101 vol=0 pan=0 tween=0ms"}));
    EXPECT_EQ(bgm.type_volumes[2], 1.0f);

    ASSERT_TRUE(se.load(8, AudioSource::from_path("se/a.ogg"), vfs).ok());
    backend->fail_load = true;
    EXPECT_TRUE(se.load(8, AudioSource::from_path("se/b.ogg"), vfs).is_error());
    EXPECT_EQ(se.slots[8].path, "se/a.ogg");
    EXPECT_EQ(*se.slots[8].source, AudioSource::from_path("se/a.ogg"));

    // Bytes leave no path behind; an unload of bytes does not ask for a reload.
    backend->fail_load = false;
    auto bytes = std::make_shared<const std::vector<uint8_t>>(4, 0);
    ASSERT_TRUE(se.load(9, AudioSource::from_bytes(bytes), vfs).ok());
    EXPECT_FALSE(se.slots[9].path.has_value());
    se.unload(9, {});
    EXPECT_FALSE(se.slots[9].reload);
    backend->calls.clear();
    se.unload(256, {});
    EXPECT_TRUE(backend->calls.empty());
}

}  // namespace
}  // namespace lumo::audio_player
