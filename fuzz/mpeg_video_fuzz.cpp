// Feeds arbitrary bytes to the MPEG-1/2 video decoder in uneven pieces, then ends the data, and
// converts every picture to RGBA. Any input must end in pictures or an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "na_mpeg2_decoder/convert.h"
#include "na_mpeg2_decoder/video/decoder.h"

using namespace na_mpeg2_decoder;

namespace {

void check(const video::SharedPicture& p) {
    if (!p || p->width == 0 || p->height == 0 || p->width > video::kMaxPictureSize || p->height > video::kMaxPictureSize)
        __builtin_trap();
    std::vector<uint8_t> rgba(p->width * p->height * 4);
    if (!convert::picture_to_rgba(*p, rgba)) __builtin_trap();
}

// Every picture the decoder shows until it needs more data; false once it has failed.
bool drain(video::Mpeg2VideoDecoder& decoder) {
    for (;;) {
        auto r = decoder.next();
        if (!r.ok()) return false;
        if (!r.value()) return true;
        check(r.value());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    video::Mpeg2VideoDecoder decoder;
    const size_t block = size > 0 ? 1 + data[size - 1] % 211 : 1;
    for (size_t at = 0; at < size; at += block) {
        decoder.push(bytes.subspan(at, std::min(block, size - at)), at == 0 ? std::optional<int64_t>(0) : std::nullopt);
        if (!drain(decoder)) return 0;
    }
    decoder.end_of_stream();
    drain(decoder);
    return 0;
}
