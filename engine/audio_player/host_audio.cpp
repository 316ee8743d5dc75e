/*
 * Keeps one process-wide list of renderers behind a mutex and turns it into the host's sound.
 * Registering and clearing wait for the lock; the render call only tries it, so its silence-first
 * fill is what the host hears when the list is busy. It then holds the lock to its end, which
 * keeps a renderer alive while it mixes. A separate conversion turns a mixed float into a 16-bit
 * sample.
 */
#include "engine/audio_player/host_audio.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

std::vector<std::shared_ptr<HostAudioRenderer>>& registry() {
    static std::vector<std::shared_ptr<HostAudioRenderer>> renderers;
    return renderers;
}

}  // namespace

void register_host_renderer(std::shared_ptr<HostAudioRenderer> renderer) {
    if (!renderer) return;
    std::lock_guard lock(registry_mutex());
    registry().push_back(std::move(renderer));
}

void clear_host_renderers() {
    // Declared outside the locked block, so the dropped renderers are released after the mutex is
    // free and a pull is kept out only for the swap.
    std::vector<std::shared_ptr<HostAudioRenderer>> dropped;
    {
        std::lock_guard lock(registry_mutex());
        dropped.swap(registry());
    }
}

void render_host_audio(std::span<float> out) {
    std::fill(out.begin(), out.end(), 0.0f);
    std::unique_lock lock(registry_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    const auto& renderers = registry();
    if (renderers.empty()) return;
    if (renderers.size() == 1) {
        renderers.front()->start_block();
        renderers.front()->mix_into(out);
        return;
    }
    std::array<float, kHostAudioChunk> scratch;
    for (const auto& renderer : renderers) {
        renderer->start_block();
        for (size_t done = 0; done < out.size();) {
            // A pull of 1200 samples goes through in pieces of 512, 512 and 176.
            const size_t n = std::min(out.size() - done, kHostAudioChunk);
            std::fill_n(scratch.begin(), n, 0.0f);
            renderer->mix_into(std::span<float>(scratch.data(), n));
            for (size_t i = 0; i < n; ++i) out[done + i] += scratch[i];
            done += n;
        }
    }
    for (float& s : out) s = std::clamp(s, -1.0f, 1.0f);
}

int16_t host_slot_pcm16(float sample) {
    // NaN counts as silence; the outer clamp keeps the result inside the 16-bit range.
    const double f = std::isnan(sample) ? 0.0 : std::clamp(static_cast<double>(sample), -1.0, 1.0);
    // 0.5 gives 16383.5, which becomes 16383; -1 gives -32767.
    return static_cast<int16_t>(std::trunc(std::clamp(f * 32767.0, -32768.0, 32767.0)));
}

}  // namespace lumo::audio_player
