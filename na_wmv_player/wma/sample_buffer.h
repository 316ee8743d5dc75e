// The interleaved output buffer of a WMA decoder. Decoders come and go (a sound per effect, a movie
// per scene) while their buffers are alike, so a buffer a decoder leaves behind is kept as the
// process's one spare and the next decoder starts with it: its pages are then already mapped, which
// on a virtual machine saves a page fault every 4 KiB of the first media object's samples.
#pragma once

#include <cstddef>
#include <vector>

namespace wmv_decoder::wma {

class SampleBuffer {
public:
    // The spare is kept only up to this many samples (16 MiB).
    static constexpr size_t kMaxSpare = size_t{1} << 22;

    SampleBuffer();
    ~SampleBuffer();
    SampleBuffer(SampleBuffer&&) = default;
    SampleBuffer& operator=(SampleBuffer&&) = default;
    SampleBuffer(const SampleBuffer&) = delete;
    SampleBuffer& operator=(const SampleBuffer&) = delete;

    std::vector<float> samples;
};

}  // namespace wmv_decoder::wma
