// Decodes a WVC1 (VC-1 Advanced) stream access unit by access unit. Input layout: the ASF picture
// width and height (little-endian u16 each, 0 for the coded size), the length of the codec private
// data (u16) and its bytes (sequence header and entry point), then media objects as
// fuzz/vc1_objects.h lays them out. Coded pictures larger than 640 x 480 are skipped to keep runs
// fast. Every outcome must be a value, and every picture handed out has the stream's display size.
#include "fuzz/vc1_objects.h"
#include "na_wmv_player/vc1_decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

using namespace wmv_decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const std::span<const uint8_t> in(data, size);
    const uint32_t width = lumo_fuzz::vc1_u16(in, 0), height = lumo_fuzz::vc1_u16(in, 2);
    const size_t private_size = std::min<size_t>(lumo_fuzz::vc1_u16(in, 4), size - 6);
    auto decoder = vc1::Wvc1Decoder::open(width, height, in.subspan(6, private_size));
    if (decoder.is_error()) return 0;
    const vc1::SequenceHeader& seq = decoder.value().sequence();
    if (seq.coded_width > 1024 || seq.coded_height > 1024 || seq.coded_width * seq.coded_height > 640 * 480)
        return 0;
    uint32_t time = 0;
    lumo_fuzz::for_each_vc1_object(in, 6 + private_size, [&](std::span<const uint8_t> object, bool key) {
        auto frame = decoder.value().decode_access_unit(object, key, time += 40);
        if (frame.ok() && frame.value()) {
            const YuvFrame& f = *frame.value();
            const uint32_t w = std::min(seq.coded_width, seq.display_width);
            const uint32_t h = std::min(seq.coded_height, seq.display_height);
            if (f.width != w || f.height != h || f.y.size() != size_t{w} * h) __builtin_trap();
        }
    });
    return 0;
}
