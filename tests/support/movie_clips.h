// Tiny movie clips made at test time with the ffmpeg tool (H.264 + AAC in MP4), the tool's own RGBA
// decode of a clip as the reference picture, and an audio backend that records the calls it gets.
// Tests that need the tool skip when it is absent.
#pragma once

#include "engine/audio_player/audio_player.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumo::testing {

struct ClipSpec {
    int width = 64;
    int height = 48;
    int rate = 25;          // pictures per second
    double seconds = 1.0;
    bool audio = true;      // an AAC track (a sine tone)
    int sample_rate = 44100;
    int channels = 2;
};

bool ffmpeg_tool_available();

// Writes the clip to `out`; false when the tool failed.
bool make_clip(const std::filesystem::path& out, const ClipSpec& spec = {});

// Every picture of the clip as RGBA bytes decoded by the ffmpeg tool; none when the tool failed.
std::optional<std::vector<std::vector<uint8_t>>> reference_rgba_frames(const std::filesystem::path& clip, int width,
                                                                       int height);

// Peak signal-to-noise ratio of two equal-sized byte buffers over the colour channels (alpha skipped);
// 99 for identical buffers.
double rgba_psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Records every call as text ("load 8192 bytes=1234", "play 8192 vol=1 pan=0 loop=0 fade=0",
// "stop 8192 fade=0", "unload 8192") and keeps the last loaded byte source; load or play can be made
// to fail, and the sound's played time is what the test sets.
class MovieAudioRecorder final : public audio_player::AudioBackend {
public:
    VoidResult load(int32_t id, const audio_player::AudioSource& source,
                    const utils::ByteSourceOpener& vfs) override;
    void unload(int32_t id) override;
    VoidResult play(int32_t id, const audio_player::SoundParams& params, audio_player::AudioDuration fade_in,
                    const utils::ByteSourceOpener& vfs) override;
    void set_volume_pan(int32_t, const audio_player::SoundParams&, audio_player::AudioDuration) override {}
    void stop(int32_t id, audio_player::AudioDuration fade_out) override;
    bool is_playing(int32_t) const override { return false; }
    void set_master_volume(float) override {}
    std::optional<audio_player::AudioDuration> played_time(int32_t) const override;

    std::vector<std::string> calls() const;
    std::shared_ptr<const std::vector<uint8_t>> last_bytes() const;
    bool fail_load = false;
    bool fail_play = false;
    // What played_time answers (none: the backend cannot tell).
    void set_played(std::optional<audio_player::AudioDuration> played);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::shared_ptr<const std::vector<uint8_t>> last_bytes_;
    std::optional<audio_player::AudioDuration> played_;
};

}  // namespace lumo::testing
