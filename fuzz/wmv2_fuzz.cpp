// Feeds media objects to the WMV2 decoder. Input layout: 4 bytes of codec data, the picture width
// and height in macroblocks (one byte each, 1 to 16), then objects, each a little-endian u16 length
// whose top bit is the key-frame flag, followed by that many bytes. Every outcome must be a value.
#include "na_wmv_player/wmv2.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace wmv_decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const std::span<const uint8_t> in(data, size);
    const uint32_t w = 16u * (1 + in[4] % 16) - (in[4] & 0x80 ? 6 : 0);
    const uint32_t h = 16u * (1 + in[5] % 16) - (in[5] & 0x80 ? 10 : 0);
    auto decoder = wmv2::Wmv2Decoder::create(w, h, in.first(4));
    if (decoder.is_error()) return 0;
    size_t pos = 6;
    while (pos + 2 <= size) {
        const uint16_t word = static_cast<uint16_t>(in[pos] | in[pos + 1] << 8);
        pos += 2;
        const size_t len = std::min<size_t>(word & 0x7fff, size - pos);
        auto frame = decoder.value().decode_frame(in.subspan(pos, len), word & 0x8000);
        if (frame.ok() && frame.value() && frame.value()->y.size() != size_t{w} * h) __builtin_trap();
        pos += len;
    }
    return 0;
}
