// 16-bit PCM in a RIFF WAVE file held in memory: how decoded audio (a WMA sound, a movie's track) is
// handed to the audio engine as the bytes of an ordinary sound file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lumo::audio_player {

// The 44-byte header ("RIFF", "WAVE", a 16-byte "fmt " chunk for PCM, "data") and the samples,
// little-endian and interleaved as given. Sizes that do not fit their field are saturated: the block
// align at 0xFFFF (from 0x8000 channels on), with the byte rate computed from that value, and the
// 32-bit sizes at 0xFFFFFFFF.
std::vector<uint8_t> pcm_to_wav(uint32_t sample_rate, uint16_t channels, std::span<const int16_t> samples);

// A float sample as 16-bit PCM: round(clamp(x, -1, 1) * 32767) (the product in f32), halves away from
// zero, NaN as 0. Every decoded sound and movie track is converted by this rule (the host's audio slot
// truncates instead: host_slot_pcm16 in host_audio.h).
int16_t pcm16_from_float(float x);

}  // namespace lumo::audio_player
