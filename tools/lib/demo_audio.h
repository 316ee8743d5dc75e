// The demo game's sound: two short pieces of music and a click, synthesised (plucked notes with
// decaying overtones) and stored as 16-bit WAV files in the game folder, and the script's sound cues.
// The title music fades in at the start, crossfades to the night piece when the night sky appears,
// and a click marks the title settling and the wipe back to dusk.
#pragma once

#include "engine/utils/error.h"
#include "tools/lib/script_builder.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace lumo::tools {

inline constexpr std::string_view kDemoDuskMusic = "bgm/dusk.wav";
inline constexpr std::string_view kDemoNightMusic = "bgm/night.wav";
inline constexpr std::string_view kDemoClick = "se/click.wav";
inline constexpr uint32_t kDemoAudioRate = 22050;
// The title music's fade-in and the crossfade to the night piece, in ms.
inline constexpr int kDemoMusicFadeInMs = 2000;
inline constexpr int kDemoMusicCrossfadeMs = 1500;

// The WAV files (deterministic): piece 0 dusk, 1 night; each loops seamlessly.
std::vector<uint8_t> demo_music_wav(int piece);
std::vector<uint8_t> demo_click_wav();

// One syscall of a cue, with literal arguments (missing ones are Nil).
struct DemoSoundCall {
    std::string_view name;
    std::vector<ScriptBuilder::Arg> args;
};
// Loads both pieces and the click, starts the dusk piece on music channel 0 silent and fades it in.
std::vector<DemoSoundCall> demo_music_start();
// Starts the night piece on channel 1 fading in while channel 0 fades out.
std::vector<DemoSoundCall> demo_music_to_night();
std::vector<DemoSoundCall> demo_click();

// Writes the three sound files into the game folder.
VoidResult write_demo_audio(const std::filesystem::path& folder);

}  // namespace lumo::tools
