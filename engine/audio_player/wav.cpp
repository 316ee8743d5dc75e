/*
 * Builds a WAV file in a byte vector from 16-bit samples, appending the header field by field in
 * file order through small little-endian writers, and turns float samples into such 16-bit values.
 */
#include "engine/audio_player/wav.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::audio_player {

namespace {

void put_u16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    put_u16(out, v & 0xFFFF);
    put_u16(out, v >> 16);
}
// The bound of 5 admits four-character literals, whose closing null is not written.
void put_tag(std::vector<uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

uint32_t saturate(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max())); }

}  // namespace

int16_t pcm16_from_float(float x) {
    // Tested first, because clamp lets NaN through to lround.
    if (std::isnan(x)) return 0;
    // 0.5 gives 16383.5, so 16384; -1 gives -32767, and -32768 is never produced.
    return static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

std::vector<uint8_t> pcm_to_wav(uint32_t sample_rate, uint16_t channels, std::span<const int16_t> samples) {
    const uint64_t data_size = uint64_t{2} * samples.size();
    const uint32_t block_align = std::min<uint32_t>(uint32_t{channels} * 2, 0xFFFF);
    std::vector<uint8_t> out;
    out.reserve(44 + samples.size() * 2);
    put_tag(out, "RIFF");
    // This size leaves out the first 8 bytes of the file: 44 - 8 = 36.
    put_u32(out, saturate(36 + data_size));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, channels);
    put_u32(out, sample_rate);
    put_u32(out, saturate(uint64_t{sample_rate} * block_align));
    put_u16(out, block_align);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, saturate(data_size));
    for (int16_t s : samples) put_u16(out, static_cast<uint16_t>(s));
    return out;
}

}  // namespace lumo::audio_player
