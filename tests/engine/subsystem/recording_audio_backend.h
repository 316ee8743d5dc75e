// A test double of the audio engine: records every call in order and plays nothing. `playing` decides
// what is_playing answers and `stopping` what is_stopping answers; `fail_load` and `fail_play` make
// those calls return an error, `missing` fails the loads of the paths it names.
#pragma once

#include "engine/audio_player/audio_player.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <vector>

namespace lumo::testing {

class RecordingAudioBackend final : public audio_player::AudioBackend {
public:
    // One line per call: "load 4097 path:se/a.ogg", "play 3 vol=0.5 pan=0 loop=1 fade=0ms", ...
    std::vector<std::string> calls;
    std::set<int32_t> playing;
    std::set<int32_t> stopping;
    std::set<std::string> missing;
    bool fail_load = false;
    bool fail_play = false;

    VoidResult load(int32_t id, const audio_player::AudioSource& source, const utils::ByteSourceOpener&) override {
        const std::string* path = source.path();
        calls.push_back(fmt::format("load {} {}", id, path ? "path:" + *path : std::string("bytes")));
        if (fail_load || (path && missing.count(*path) != 0)) return Error("load failed");
        return {};
    }
    void unload(int32_t id) override {
        calls.push_back(fmt::format("unload {}", id));
        playing.erase(id);
    }
    VoidResult play(int32_t id, const audio_player::SoundParams& p, audio_player::AudioDuration fade_in,
                    const utils::ByteSourceOpener&) override {
        calls.push_back(fmt::format("play {} vol={} pan={} loop={} fade={}ms", id, p.volume, p.pan, p.looping ? 1 : 0,
                                    ms(fade_in)));
        if (fail_play) return Error("play failed");
        playing.insert(id);
        return {};
    }
    void set_volume_pan(int32_t id, const audio_player::SoundParams& p, audio_player::AudioDuration tween) override {
        calls.push_back(fmt::format("set_volume_pan {} vol={} pan={} tween={}ms", id, p.volume, p.pan, ms(tween)));
    }
    void stop(int32_t id, audio_player::AudioDuration fade_out) override {
        calls.push_back(fmt::format("stop {} fade={}ms", id, ms(fade_out)));
        playing.erase(id);
    }
    bool is_playing(int32_t id) const override { return playing.count(id) != 0; }
    bool is_stopping(int32_t id) const override { return stopping.count(id) != 0; }
    void set_master_volume(float volume) override { calls.push_back(fmt::format("master {}", volume)); }

private:
    static long long ms(audio_player::AudioDuration d) {
        return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
};

}  // namespace lumo::testing
