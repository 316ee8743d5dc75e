/*
 * Opens WMV3 and WVC1 streams from their codec private data and turns each media object into at
 * most one cropped YuvFrame. open() checks the headers and the size before the private
 * constructors allocate the DecoderContext and the working picture at whole-macroblock size. Each
 * decode call ends in decode_picture, which parses the picture header, has the context decode the
 * picture and crops the frame it returns. A WVC1 object is first split into start-code units, and
 * its entry points update the stored sequence header before the frame is decoded. The context and
 * the working picture live on between calls, so objects must arrive in stream order.
 */
#include "na_wmv_player/vc1_decoder.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "engine/utils/forbidden.h"
#include "engine/utils/logger.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "na_wmv_player/wmv2.h"

namespace wmv_decoder::vc1 {

namespace {

constexpr std::string_view kTarget = "wmv_decoder::api";
// The largest size round16 can take: 0xFFFFFFF0 + 15 is 0xFFFFFFFF and still fits, while
// 0xFFFFFFF1 would wrap to 0.
constexpr uint32_t kMaxDimension = 0xFFFFFFF0u;

uint32_t round16(uint32_t v) { return (v + 15) & ~15u; }
// A partial macroblock counts as a whole one: 1080 gives 1095 / 16 = 68. The 64-bit sum cannot
// wrap, unlike the one in round16.
uint32_t mb_count(uint32_t v) { return static_cast<uint32_t>((uint64_t{v} + 15) / 16); }

// Takes the first dst_stride samples of each source row, so src_stride must be at least
// dst_stride. Both vectors must already be large enough, as std::copy_n checks no bounds.
void copy_rows(const std::vector<uint8_t>& src, uint64_t src_stride, std::vector<uint8_t>& dst, uint64_t dst_stride,
               uint64_t rows) {
    for (uint64_t y = 0; y < rows; ++y)
        std::copy_n(src.begin() + static_cast<ptrdiff_t>(y * src_stride), dst_stride,
                    dst.begin() + static_cast<ptrdiff_t>(y * dst_stride));
}

DecoderError interlaced() {
    return DecoderError::unsupported("VC-1 Advanced interlaced pictures are not implemented by the native decoder");
}
DecoderError range_mapping() {
    return DecoderError::unsupported("VC-1 Advanced range mapping is not implemented by the native decoder");
}

// Parses and decodes one picture into `picture`; the cropped result.
DecodeResult<YuvFrame> decode_picture(std::span<const uint8_t> data, const SequenceHeader& seq,
                                      DecoderContext& context, YuvFrame& picture, std::optional<PictureType>& type,
                                      bool key_frame,
                                      uint32_t presentation_time, const char* stream, uint32_t width,
                                      uint32_t height) {
    const PictureHeader header = TRY(parse_picture_header(data, seq, presentation_time, mb_count(seq.coded_width),
                                                          mb_count(seq.coded_height)));
    // The container's flag goes no further than this log line; decoding follows PTYPE.
    if (key_frame && header.ptype != PictureType::I && header.ptype != PictureType::BI)
        LOG_DEBUG(kTarget, "ASF key-frame flag disagrees with {} PTYPE: {}", stream, picture_type_name(header.ptype));
    // Stored once the header parses, so a picture that then fails to decode still sets the type.
    type = header.ptype;
    // The frame to hand out is the one the context points to. crop_frame copies it, so the
    // caller's frame does not share samples with buffers that later pictures overwrite.
    const YuvFrame* decoded = TRY(context.decode_vc1_picture(data, header, seq, picture));
    return crop_frame(*decoded, width, height);
}

// A unit's bytes without emulation prevention and trailing zero stuffing.
std::vector<uint8_t> unit_content(std::span<const uint8_t> payload) {
    // The zeros to drop include the first byte of a 00 00 00 01 prefix: the search reports the 00
    // 00 01 in it, which leaves one zero at the end of the unit before. Without this, two copies
    // of a header could differ only by what follows them.
    std::vector<uint8_t> unit = remove_emulation_prevention(payload);
    while (!unit.empty() && unit.back() == 0) unit.pop_back();
    return unit;
}

// The content of the sequence header unit among the start-code units of `data`; empty when none.
std::vector<uint8_t> sequence_header_unit(std::span<const uint8_t> data) {
    for (std::optional<size_t> at = find_start_code(data, 0); at;) {
        // The search resumes behind the suffix byte. With a prefix at 0 and the next at 20, the
        // payload has 20 - 0 - 4 = 16 bytes.
        const std::optional<size_t> next = find_start_code(data, *at + 4);
        if (data[*at + 3] == 0x0F) return unit_content(data.subspan(*at + 4, next.value_or(data.size()) - *at - 4));
        at = next;
    }
    return {};
}

}  // namespace

YuvFrame crop_frame(const YuvFrame& picture, uint32_t width, uint32_t height) {
    // A picture of the stream's own size (a multiple of 16) is handed out as a plain copy.
    if (width == picture.width && height == picture.height) return picture.clone();
    // The size must not exceed the picture's, since the copies below read that many samples from
    // each source row. An odd width rounds down for chroma: 5 columns keep 2.
    YuvFrame out = YuvFrame::make(width, height);
    copy_rows(picture.y, picture.width, out.y, width, height);
    // An odd height keeps its last chroma row.
    copy_rows(picture.u, picture.width / 2, out.u, width / 2, (uint64_t{height} + 1) / 2);
    copy_rows(picture.v, picture.width / 2, out.v, width / 2, (uint64_t{height} + 1) / 2);
    return out;
}

std::optional<size_t> find_start_code_from(std::span<const uint8_t> data, size_t start) {
    return find_start_code(data, start);
}

// Needs a size that open() has checked, or round16 could wrap. The buffers get the aligned size,
// 1080 becoming 1088, while sequence_ keeps the real size for cropping.
Wmv3Decoder::Wmv3Decoder(SequenceHeader seq, uint32_t width, uint32_t height)
    : sequence_(seq),
      context_(std::make_unique<DecoderContext>(round16(width), round16(height))),
      picture_(YuvFrame::make(round16(width), round16(height))) {}

DecodeResult<Wmv3Decoder> Wmv3Decoder::open(uint32_t width, uint32_t height, std::span<const uint8_t> private_data) {
    SequenceHeader seq = TRY(parse_struct_c(private_data));
    // A stream without pictures has no macroblocks to decode into.
    if (width == 0 || height == 0)
        return DecoderError::invalid_data(fmt::format("WMV3 picture size {}x{} is empty", width, height));
    // These limits come before check_video_size because its arguments go through round16.
    if (width > kMaxDimension) return DecoderError::wmv3_width_overflow();
    if (height > kMaxDimension) return DecoderError::wmv3_height_overflow();
    TRY(wmv2::check_video_size(round16(width), round16(height)));
    // For WMV3 the size comes from the arguments, so coded and display size are the same.
    seq.coded_width = seq.display_width = width;
    seq.coded_height = seq.display_height = height;
    return Wmv3Decoder(seq, width, height);
}

DecodeResult<std::optional<YuvFrame>> Wmv3Decoder::decode_frame(std::span<const uint8_t> data, bool key_frame,
                                                                 uint32_t presentation_time) {
    if (data.empty()) return std::optional<YuvFrame>();
    YuvFrame out = TRY(decode_picture(data, sequence_, *context_, picture_, last_type_, key_frame, presentation_time, "WMV3",
                                      sequence_.coded_width, sequence_.coded_height));
    return std::optional<YuvFrame>(std::move(out));
}

Wvc1Decoder::Wvc1Decoder(SequenceHeader seq)
    : sequence_(seq),
      context_(std::make_unique<DecoderContext>(round16(seq.coded_width), round16(seq.coded_height))),
      picture_(YuvFrame::make(round16(seq.coded_width), round16(seq.coded_height))) {}

// The coded size comes from the sequence header in the private data. The container's size may only
// narrow what is shown, as cropping cannot enlarge a picture; 0 means not given and keeps the
// header's display size.
DecodeResult<Wvc1Decoder> Wvc1Decoder::open(uint32_t width, uint32_t height, std::span<const uint8_t> private_data) {
    SequenceHeader seq = TRY(parse_advanced_extradata(private_data));
    if (seq.interlace) return interlaced();
    if (seq.range_mapy_flag || seq.range_mapuv_flag) return range_mapping();
    if (width != 0 && width > seq.coded_width)
        return DecoderError::invalid_data(
            fmt::format("WVC1 ASF width {} exceeds coded width {}", width, seq.coded_width));
    if (height != 0 && height > seq.coded_height)
        return DecoderError::invalid_data(
            fmt::format("WVC1 ASF height {} exceeds coded height {}", height, seq.coded_height));
    if (width != 0) seq.display_width = width;
    if (height != 0) seq.display_height = height;
    if (seq.coded_width > kMaxDimension) return DecoderError::wvc1_width_overflow();
    if (seq.coded_height > kMaxDimension) return DecoderError::wvc1_height_overflow();
    TRY(wmv2::check_video_size(round16(seq.coded_width), round16(seq.coded_height)));
    Wvc1Decoder d(seq);
    // Kept to recognise the same header when it is repeated in-band. If the private data has no
    // 0x0F unit, this stays empty and decode_access_unit refuses in-band sequence headers.
    d.sequence_unit_ = sequence_header_unit(private_data);
    return d;
}

DecodeResult<std::optional<YuvFrame>> Wvc1Decoder::decode_access_unit(std::span<const uint8_t> data, bool key_frame,
                                                                       uint32_t presentation_time) {
    if (data.empty()) return std::optional<YuvFrame>();
    std::optional<std::vector<uint8_t>> frame_data;
    // An end-of-sequence unit followed by nothing but zero stuffing.
    bool end_of_sequence = false;
    // Units are walked first and the frame is decoded after the loop, so an entry point takes
    // effect even when it stands behind the frame unit.
    std::optional<size_t> at = find_start_code_from(data, 0);
    if (!at) frame_data = remove_emulation_prevention(data);
    // Bytes before the first start code: a frame stored without its start code when no frame unit
    // follows (a stream's last object can be such a frame followed by the end of the sequence).
    const std::span<const uint8_t> leading = data.first(at.value_or(0));
    while (at) {
        const size_t suffix_pos = *at + 3;
        const uint8_t suffix = data[suffix_pos];
        const std::optional<size_t> next = find_start_code_from(data, suffix_pos + 1);
        const std::span<const uint8_t> payload = data.subspan(suffix_pos + 1, next.value_or(data.size()) - suffix_pos - 1);
        switch (suffix) {
            case 0x0B:
                return DecoderError::unsupported(
                    "VC-1 Advanced slice start codes are not implemented by the native decoder");
            case 0x0C:
                return DecoderError::unsupported("VC-1 Advanced field start codes require interlaced decoding");
            // A later frame unit replaces an earlier one. An empty payload still sets frame_data,
            // which ends in no picture instead of an error.
            case 0x0D: frame_data = remove_emulation_prevention(payload); break;
            case 0x0E: {
                const std::vector<uint8_t> unit = remove_emulation_prevention(payload);
                // parse_entry_point writes into sequence_, so the old size has to be saved first.
                // The context and picture_ were allocated for that size.
                const uint32_t old_w = sequence_.coded_width, old_h = sequence_.coded_height;
                TRY(parse_entry_point(sequence_, unit));
                if (sequence_.coded_width != old_w || sequence_.coded_height != old_h)
                    return DecoderError::unsupported(
                        fmt::format("in-band WVC1 coded-size change {}x{} -> {}x{} requires decoder reinitialization",
                                    old_w, old_h, sequence_.coded_width, sequence_.coded_height));
                if (sequence_.interlace) return interlaced();
                if (sequence_.range_mapy_flag || sequence_.range_mapuv_flag) return range_mapping();
                break;
            }
            case 0x0F: {
                // The codec data's own header repeated (encoders do at key pictures) changes nothing.
                const std::vector<uint8_t> unit = unit_content(payload);
                if (unit.empty() || unit != sequence_unit_)
                    return DecoderError::unsupported("in-band VC-1 Advanced sequence changes are not supported");
                break;
            }
            case 0x0A:
                // An empty payload passes too, as std::all_of is true for no elements.
                end_of_sequence = std::all_of(payload.begin(), payload.end(), [](uint8_t b) { return b == 0; });
                break;
            default: break;
        }
        at = next;
    }
    if (!frame_data && !leading.empty()) frame_data = remove_emulation_prevention(leading);
    // An object holding only the end of the sequence: no picture, and no error.
    if (!frame_data && end_of_sequence) return std::optional<YuvFrame>();
    // Reached, for example, by an object that holds only an entry point.
    if (!frame_data) return DecoderError::invalid_data("WVC1 access unit has no VC-1 frame start code");
    if (frame_data->empty()) return std::optional<YuvFrame>();
    // Taking the smaller of coded and display size keeps the crop inside the decoded picture, as
    // crop_frame requires.
    YuvFrame out = TRY(decode_picture(*frame_data, sequence_, *context_, picture_, last_type_, key_frame, presentation_time,
                                      "WVC1", std::min(sequence_.coded_width, sequence_.display_width),
                                      std::min(sequence_.coded_height, sequence_.display_height)));
    return std::optional<YuvFrame>(std::move(out));
}

}  // namespace wmv_decoder::vc1
