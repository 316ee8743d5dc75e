// Decodes a WMV3 (VC-1 Simple/Main) stream picture by picture. Input layout: the picture width and
// height (little-endian u16 each; pictures larger than 640 x 480 are skipped to keep runs fast), the
// 4 bytes of STRUCT_C, then media objects as fuzz/vc1_objects.h lays them out. Every outcome must be
// a value, and every picture handed out has the stream's size (chroma planes a quarter of luma).
#include "fuzz/vc1_objects.h"
#include "na_wmv_player/vc1_decoder.h"

#include <cstddef>
#include <cstdint>
#include <span>

using namespace wmv_decoder;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    const std::span<const uint8_t> in(data, size);
    const uint32_t width = lumo_fuzz::vc1_u16(in, 0), height = lumo_fuzz::vc1_u16(in, 2);
    if (width > 1024 || height > 1024 || width * height > 640 * 480) return 0;
    auto decoder = vc1::Wmv3Decoder::open(width, height, in.subspan(4, 4));
    if (decoder.is_error()) return 0;
    uint32_t time = 0;
    lumo_fuzz::for_each_vc1_object(in, 8, [&](std::span<const uint8_t> object, bool key) {
        auto frame = decoder.value().decode_frame(object, key, time += 40);
        if (frame.ok() && frame.value()) {
            const YuvFrame& f = *frame.value();
            if (f.width != width || f.height != height || f.y.size() != size_t{width} * height) __builtin_trap();
            if (f.u.size() != f.y.size() / 4 || f.v.size() != f.u.size()) __builtin_trap();
        }
    });
    return 0;
}
