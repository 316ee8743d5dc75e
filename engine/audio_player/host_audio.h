// The host pulls the engine's sound: a process-wide registry of audio renderers, mixed into the
// host's buffer on the host's audio thread. The registry is guarded by a try-lock so the audio
// thread never waits: a busy registry gives silence for that pull.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace lumo::audio_player {

// The output sample rate the audio engine renders at; set by the plug-in at start.
inline std::atomic<uint32_t> AUDIO_OUTPUT_SAMPLE_RATE{44100};

// One source of sound (the render side of a mixer).
class HostAudioRenderer {
public:
    virtual ~HostAudioRenderer() = default;
    // Takes in what the engine sent since the last pull; run once per pull, before any mixing.
    virtual void start_block() {}
    // Adds out.size() / 2 interleaved stereo frames of sound into `out`, which the registry zeroes
    // first, and advances by as many frames.
    virtual void mix_into(std::span<float> out) = 0;
};

// The scratch size of a pull that sums several renderers; the plug-in pulls at most this many
// samples at a time.
inline constexpr size_t kHostAudioChunk = 512;

void register_host_renderer(std::shared_ptr<HostAudioRenderer> renderer);
// Drops every registered renderer (waits for a pull in progress).
void clear_host_renderers();
// Zeroes `out`, then fills it with the registered renderers' sound unless the registry is busy; never
// blocks and allocates nothing. One renderer writes straight into `out`, unclamped; several are
// summed through a scratch buffer of kHostAudioChunk samples and the sum is clamped to [-1, 1].
void render_host_audio(std::span<float> out);

// A mixed sample as the host slot's 16-bit integer: clamped to [-1, 1], scaled by 32767, truncated
// toward zero (the slot's own rule; decoded sounds round: pcm16_from_float in wav.h).
int16_t host_slot_pcm16(float sample);

}  // namespace lumo::audio_player
