// Decoded WMA samples as the decoders hand them out: interleaved 32-bit floats, frame after frame.
#pragma once

#include <cstdint>
#include <vector>

namespace wmv_decoder::wma {

struct PcmPacket {
    std::vector<float> samples;  // all channels of one sample index together, in channel order
    uint32_t pts_ms = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

}  // namespace wmv_decoder::wma
