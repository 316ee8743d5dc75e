// The sound and music syscalls against a World whose audio engine records its calls: argument
// checks, the volume, pan and fade conversions, sound-type volumes, reloads after an unload, and the
// messages of failed loads and plays. One test plays real sound through the engine's mixer.
#include "engine/subsystem/components/syscalls/sound.h"

#include "engine/audio_player/audio_player.h"
#include "engine/audio_player/host_audio.h"
#include "engine/audio_player/wav.h"
#include "engine/host_api/fs.h"
#include "engine/subsystem/world.h"
#include "engine/utils/logger.h"
#include "tests/engine/subsystem/recording_audio_backend.h"
#include "tests/support/script_values.h"
#include "tests/support/temp_dir.h"
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

namespace lumo::subsystem::components::syscalls {
namespace {

using lumo::testing::call;
using lumo::testing::I;
using lumo::testing::N;
using lumo::testing::S;
using script::Variant;
using utils::LogLevel;
using utils::ScopedLogCapture;
using Calls = std::vector<std::string>;

// Two layers write log messages. The player reports what a channel does or lacks, and the syscalls
// report loads and plays that failed.
constexpr std::string_view kPlayerTarget = "lumo::audio_player::channels";
constexpr std::string_view kSyscallTarget = "lumo::subsystem::components::syscalls::sound";

// The test keeps its own pointer to the backend it hands to the World, so it can read the recorded
// calls and switch failures on. audio is declared first because w is built from it.
struct Rig {
    std::shared_ptr<lumo::testing::RecordingAudioBackend> audio = std::make_shared<lumo::testing::RecordingAudioBackend>();
    World w{audio};
    // The calls made by one syscall.
    Calls run(std::string_view name, std::vector<Variant> args) {
        // Clearing first limits the result to this one syscall. Messages and return values are not
        // part of it, so tests that need those use call() directly.
        audio->calls.clear();
        (void)call(w, name, std::move(args));
        return audio->calls;
    }
};

TEST(SoundSyscalls, ArgumentChecksAndConversions) {
    struct Case {
        const char* name;
        std::vector<Variant> args;
        Calls calls;
    };
    // Bad input is handled in two ways. A slot, volume, pan or type out of range drops the call,
    // so no backend call is expected. A bad fade time in SoundStop, such as 300001, -1 or a
    // string, is replaced by 0 and the stop still happens.
    const std::vector<Case> cases = {
        {"SoundVol", {I(40), I(50)}, {}},  // two arguments reach slots 0..31 only
        {"SoundVol", {I(40), I(50), I(0)}, {"set_volume_pan 4136 vol=0.5 pan=0 tween=0ms"}},
        {"SoundVol", {I(3), I(50)}, {"set_volume_pan 4099 vol=0.5 pan=0 tween=0ms"}},
        {"SoundVol", {I(3), I(101), I(0)}, {}},
        {"SoundVol", {I(3), I(25), I(1500)}, {"set_volume_pan 4099 vol=0.25 pan=0 tween=1500ms"}},
        {"SoundVol", {I(256), I(25), I(0)}, {}},
        {"SoundPan", {I(40), I(0)}, {}},
        {"SoundPan", {I(3), I(100)}, {"set_volume_pan 4099 vol=1 pan=1 tween=0ms"}},
        {"SoundPan", {I(3), I(-100)}, {"set_volume_pan 4099 vol=1 pan=-1 tween=0ms"}},
        {"SoundPan", {I(3), I(101)}, {}},
        {"SoundStop", {I(5), I(300001)}, {"stop 4101 fade=0ms"}},
        {"SoundStop", {I(5), I(-1)}, {"stop 4101 fade=0ms"}},
        {"SoundStop", {I(5), I(300000)}, {"stop 4101 fade=300000ms"}},
        {"SoundStop", {I(5), S("x")}, {"stop 4101 fade=0ms"}},
        {"SoundStop", {I(-1), I(0)}, {}},
        {"SoundMasterVol", {I(50)}, {"master 0.5"}},
        {"SoundMasterVol", {I(101)}, {}},
        {"SoundType", {I(7), I(10)}, {}},
        {"AudioStop", {I(2), I(250)}, {"stop 2 fade=250ms"}},
        {"AudioStop", {I(4), I(250)}, {}},
        {"AudioVol", {I(1), I(50)}, {"set_volume_pan 1 vol=0.5 pan=0 tween=0ms"}},
        {"AudioVol", {I(1), I(50), I(100)}, {"set_volume_pan 1 vol=0.5 pan=0 tween=100ms"}},
        {"AudioVol", {I(4), I(50), I(0)}, {}},
        {"AudioLoad", {I(1), N()}, {"stop 1 fade=0ms"}},  // stops without unloading
        {"AudioPlay", {I(0), I(0)}, {}},                 // nothing loaded: the player logs, nothing plays
    };
    for (const Case& c : cases) {
        // A new Rig for each case, so a volume or pan set by one row cannot colour the next.
        Rig rig;
        EXPECT_EQ(rig.run(c.name, c.args), c.calls) << c.name << " " << c.args.size();
    }
}

TEST(SoundSyscalls, PlayLoadsStoresAndSendsTheSlotsLevels) {
    Rig rig;
    EXPECT_EQ(rig.run("SoundLoad", {I(7), S("se/a.ogg")}), Calls{"load 4103 path:se/a.ogg"});
    // The path is kept in the slot because a play after an unload has to load the file again.
    EXPECT_EQ(rig.w.se_player.slots[7].path, "se/a.ogg");
    // A volume set before the play does not survive it: play stores volume 1 and the centre pan.
    (void)rig.run("SoundVol", {I(7), I(20)});
    EXPECT_EQ(rig.run("SoundPlay", {I(7), N(), I(500)}), Calls{"play 4103 vol=1 pan=0 loop=0 fade=500ms"});
    // The loop flag depends on being given, not on its value: Int 0 loops, while the Nil in the
    // line above does not.
    EXPECT_EQ(rig.run("SoundPlay", {I(7), I(0)}), Calls{"play 4103 vol=1 pan=0 loop=1 fade=0ms"});

    // Type volumes: SoundType(2, 3) after SoundTypeVol(3, 50) plays slot 2 at half its volume.
    (void)rig.run("SoundLoad", {I(2), S("se/b.ogg")});
    (void)rig.run("SoundTypeVol", {I(3), I(50)});
    // Assigning a type sends the slot's level at once: slot volume 1 times type volume 0.5.
    EXPECT_EQ(rig.run("SoundType", {I(2), I(3)}), Calls{"set_volume_pan 4098 vol=0.5 pan=0 tween=0ms"});
    EXPECT_EQ(rig.run("SoundPlay", {I(2), N()}), Calls{"play 4098 vol=0.5 pan=0 loop=0 fade=0ms"});
    // Changing a type's volume updates the slots of that type. Slot 7 is loaded too but does not
    // have type 3, so one call is expected.
    EXPECT_EQ(rig.run("SoundTypeVol", {I(3), I(40)}), Calls{"set_volume_pan 4098 vol=0.4 pan=0 tween=0ms"});
    // Type 10 is out of range and changes nothing.
    EXPECT_EQ(rig.run("SoundTypeVol", {I(10), I(40)}), Calls{});
    // Music keeps its own type volumes.
    (void)rig.run("AudioLoad", {I(0), S("bgm/a.ogg")});
    (void)rig.run("AudioType", {I(0), I(3)});
    // Sound type 3 stands at 0.4 by now, yet music of type 3 plays at volume 1.
    EXPECT_EQ(rig.run("AudioPlay", {I(0), N()}), Calls{"play 0 vol=1 pan=0 loop=0 fade=0ms"});
    EXPECT_EQ(call(rig.w, "AudioState", {I(0)}).is_true(), true);
    // Music has four channels, 0 to 3, so channel 4 answers Nil.
    EXPECT_TRUE(call(rig.w, "AudioState", {I(4)}).is_nil());
    (void)rig.run("AudioStop", {I(0), I(0)});
    EXPECT_TRUE(call(rig.w, "AudioState", {I(0)}).is_nil());
    // A stopped channel keeps its data: AudioPlay starts it again; without a second argument it does not loop.
    EXPECT_EQ(rig.run("AudioPlay", {I(0)}), Calls{"play 0 vol=1 pan=0 loop=0 fade=0ms"});
}

TEST(SoundSyscalls, UnloadKeepsThePathAndTheNextPlayReloads) {
    Rig rig;
    (void)rig.run("SoundLoad", {I(9), S("se/a.ogg")});
    // A Nil path unloads the slot. The stop has to reach the backend before the unload.
    EXPECT_EQ(rig.run("SoundLoad", {I(9), N()}), (Calls{"stop 4105 fade=0ms", "unload 4105"}));
    EXPECT_TRUE(rig.w.se_player.slots[9].reload);
    EXPECT_EQ(rig.w.se_player.slots[9].path, "se/a.ogg");
    EXPECT_EQ(rig.run("SoundLoad", {I(9), N()}), Calls{"stop 4105 fade=0ms"}) << "a second unload only stops";
    // The reload mark makes the play load the stored path first.
    EXPECT_EQ(rig.run("SoundPlay", {I(9), N()}),
              (Calls{"load 4105 path:se/a.ogg", "play 4105 vol=1 pan=0 loop=0 fade=0ms"}));
    // Cleared by the reload, so a further play does not load the file again.
    EXPECT_FALSE(rig.w.se_player.slots[9].reload);
}

TEST(SoundSyscalls, FailedLoadsAndPlaysAreLoggedAndReturnNil) {
    Rig rig;
    ScopedLogCapture cap;
    rig.audio->fail_load = true;
    EXPECT_TRUE(call(rig.w, "SoundLoad", {I(4), S("se/bad.ogg")}).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSyscallTarget, "sound_load: load failed"));
    // The path is stored after a load succeeds, so a failed load leaves nothing behind for a later
    // reload.
    EXPECT_FALSE(rig.w.se_player.slots[4].path.has_value()) << "the slot is unchanged";
    EXPECT_TRUE(call(rig.w, "SoundPlay", {I(4), N()}).is_nil());
    EXPECT_TRUE(cap->contains(LogLevel::Error, kPlayerTarget, "Tried to play SE slot 4, but nothing was loaded"));
    (void)call(rig.w, "AudioLoad2", {I(2), S("bgm/bad.ogg")});
    // AudioLoad2 shares its handler with AudioLoad, which is why the message says audio_load.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSyscallTarget, "audio_load: load failed"));

    rig.audio->fail_load = false;
    rig.audio->fail_play = true;
    (void)call(rig.w, "AudioLoad", {I(2), S("bgm/a.ogg")});
    (void)call(rig.w, "AudioPlay", {I(2), N()});
    // The player writes its message before the backend refuses, so a failed play leaves both an
    // Info and an Error entry.
    EXPECT_TRUE(cap->contains(LogLevel::Info, kPlayerTarget, "Playing BGM slot 2"));
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSyscallTarget, "audio_play: play failed"));
    (void)call(rig.w, "SoundLoad", {I(1), S("se/a.ogg")});
    (void)call(rig.w, "SoundPlay", {I(1), N()});
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSyscallTarget, "sound_play: play failed"));

    // A reload that fails is logged and the play goes on (to the player's own message).
    (void)call(rig.w, "SoundLoad", {I(1), N()});
    // Switched on after the unload, so the load that fails is the one SoundPlay makes to restore
    // slot 1.
    rig.audio->fail_load = true;
    (void)call(rig.w, "SoundPlay", {I(1), N()});
    EXPECT_TRUE(cap->contains(LogLevel::Error, kSyscallTarget, "sound_play: reload load failed"));
    // The failed reload leaves the channel empty, so the play ends with the same message as a slot
    // that was not loaded.
    EXPECT_TRUE(cap->contains(LogLevel::Error, kPlayerTarget, "Tried to play SE slot 1, but nothing was loaded"));
}

TEST(SoundSyscalls, PlayMusicThroughTheMixer) {
    lumo::testing::TempDir dir;
    // One second of stereo at 48000 Hz with a constant sample of 16384, half of full scale (16384
    // / 32768 = 0.5). A constant signal makes the mixed value easy to predict.
    std::vector<int16_t> pcm(2 * 48000, 16384);
    dir.write("bgm/tone.wav", audio_player::pcm_to_wav(48000, 2, pcm));
    auto player = std::make_shared<audio_player::AudioPlayer>(audio_player::AudioPlayerOptions{48000, 0, false});
    World w(player);
    // The file system is rooted at the temporary folder, so the relative path given to AudioLoad
    // finds the file written above.
    auto vfs = resources::Vfs::create(utils::Nls::ShiftJIS, std::make_shared<host_api::NativeHostFs>(dir.path().string()));
    ASSERT_TRUE(vfs.ok());
    w.vfs = vfs.release_value();
    (void)call(w, "AudioLoad", {I(0), S("bgm/tone.wav")});
    (void)call(w, "AudioPlay", {I(0), I(1)});
    (void)call(w, "AudioVol", {I(0), I(50)});
    EXPECT_TRUE(call(w, "AudioState", {I(0)}).is_true());
    std::vector<float> out(512);
    // The test drives the rendering by hand, in this order: decode, open a block, then mix into
    // the buffer.
    player->decode_ahead();
    player->renderer()->start_block();
    player->renderer()->mix_into(out);
    // The sample level 0.5 times the volume 0.5 set by AudioVol gives 0.25. The new volume has to
    // be in effect by this point in the first block.
    EXPECT_NEAR(out[300], 0.25f, 1e-3);
    (void)call(w, "AudioStop", {I(0), I(0)});
    EXPECT_TRUE(call(w, "AudioState", {I(0)}).is_nil());
}

}  // namespace
}  // namespace lumo::subsystem::components::syscalls
