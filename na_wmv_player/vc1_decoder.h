// The VC-1 front ends: WMV3 (Simple and Main profiles, STRUCT_C in the codec private data) and WVC1
// (Advanced profile, progressive pictures, sequence header and entry point as start-code units).
// Each turns one media object into one picture, decoded into its own buffer of the macroblock
// grid's size and handed out cropped to the stream's size.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "na_wmv_player/api.h"
#include "na_wmv_player/vc1_picture.h"
#include "na_wmv_player/vc1_sequence.h"

namespace wmv_decoder::vc1 {

class Wmv3Decoder {
public:
    static DecodeResult<Wmv3Decoder> open(uint32_t width, uint32_t height, std::span<const uint8_t> private_data);
    // One media object: a picture, nothing for an empty object, or the picture's error.
    DecodeResult<std::optional<YuvFrame>> decode_frame(std::span<const uint8_t> data, bool key_frame,
                                                       uint32_t presentation_time);

    const SequenceHeader& sequence() const { return sequence_; }
    const DecoderContext& context() const { return *context_; }
    // The type of the last picture decoded.
    std::optional<PictureType> last_picture_type() const { return last_type_; }

private:
    Wmv3Decoder(SequenceHeader seq, uint32_t width, uint32_t height);
    SequenceHeader sequence_;
    std::unique_ptr<DecoderContext> context_;
    YuvFrame picture_;
    std::optional<PictureType> last_type_;
};

class Wvc1Decoder {
public:
    static DecodeResult<Wvc1Decoder> open(uint32_t width, uint32_t height, std::span<const uint8_t> private_data);
    DecodeResult<std::optional<YuvFrame>> decode_access_unit(std::span<const uint8_t> data, bool key_frame,
                                                             uint32_t presentation_time);

    const SequenceHeader& sequence() const { return sequence_; }
    const DecoderContext& context() const { return *context_; }
    std::optional<PictureType> last_picture_type() const { return last_type_; }

private:
    explicit Wvc1Decoder(SequenceHeader seq);
    SequenceHeader sequence_;
    std::unique_ptr<DecoderContext> context_;
    YuvFrame picture_;
    std::optional<PictureType> last_type_;
    std::vector<uint8_t> sequence_unit_;  // the codec data's sequence header, unescaped, without zero stuffing
};

// The position of the next 00 00 01 prefix at or after `start`.
std::optional<size_t> find_start_code_from(std::span<const uint8_t> data, size_t start);

// The top-left width x height part of `picture` (chroma rows and columns halved).
YuvFrame crop_frame(const YuvFrame& picture, uint32_t width, uint32_t height);

}  // namespace wmv_decoder::vc1
