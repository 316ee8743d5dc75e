// The WMV1/WMV2 codec object: stream settings from the codec private data, the search for the
// picture header inside a media object, and the picture decoding it hands on to the context.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/decoder.h"

#include <cstdint>
#include <optional>
#include <span>

namespace wmv_decoder::wmv2 {

using decoder::DecoderContext;
using decoder::Wmv2HeaderCandidate;

// Largest picture the decoder accepts: each side up to 4096 and at most 2^22 samples.
constexpr uint32_t kMaxSide = 4096;
constexpr uint64_t kMaxSamples = uint64_t{1} << 22;
VoidDecodeResult check_video_size(uint32_t width, uint32_t height);

// The picture start at one byte offset: no candidate, or one.
std::optional<Wmv2HeaderCandidate> probe_wmv2_picture_header(std::span<const uint8_t> data, uint32_t mb_columns,
                                                             uint32_t mb_rows);

class Wmv2Decoder {
public:
    static DecodeResult<Wmv2Decoder> create(uint32_t width, uint32_t height, std::span<const uint8_t> extradata);

    // Decodes one media object. Success with the current frame (valid until the next call), success
    // without a picture (no header found, or an empty object), or the picture's error.
    DecodeResult<const YuvFrame*> decode_frame(std::span<const uint8_t> data, bool key_frame);

    const DecoderContext& context() const { return context_; }
    std::optional<uint64_t> remembered_offset() const { return remembered_offset_; }

private:
    Wmv2Decoder(DecoderContext context, uint32_t width, uint32_t height);

    std::optional<uint64_t> remembered_offset_;
    DecoderContext context_;
    // Pictures are decoded at the macroblock grid's size, as the reference decoder keeps them: past
    // the right and bottom edges of a stream whose size is not a multiple of 16, motion vectors
    // reach decoded samples, not repeated edge samples. `frame_` is the stream-size view of it.
    YuvFrame coded_;
    YuvFrame frame_;
};

}  // namespace wmv_decoder::wmv2
