// The shared vocabulary of the WMV/WMA decoder library: its one error type, the decoded picture every
// video codec hands out and keeps as reference, the whole media object a codec receives (put together
// by the ASF reader), and the video entry over an ASF file.
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wmv_decoder {

// A failing read or seek of a byte source. `end_of_file` marks a read that ran out of data, which the
// packet reader turns into the end of the stream.
struct IoError {
    std::string message;
    bool end_of_file = false;
};

class DecoderError {
public:
    enum class Kind : uint8_t { Io, InvalidData, Unsupported, EndOfStream };

    static DecoderError io(IoError e) { return DecoderError(Kind::Io, std::move(e.message), e.end_of_file); }
    static DecoderError io(const lumo::Error& e) { return io(IoError{e.to_string()}); }
    static DecoderError invalid_data(std::string message) { return DecoderError(Kind::InvalidData, std::move(message)); }
    static DecoderError unsupported(std::string message) { return DecoderError(Kind::Unsupported, std::move(message)); }
    static DecoderError end_of_stream() { return DecoderError(Kind::EndOfStream, {}); }

    // The fixed messages of the VC-1 front ends' size checks.
    static DecoderError wmv3_width_overflow();
    static DecoderError wmv3_height_overflow();
    static DecoderError wvc1_width_overflow();
    static DecoderError wvc1_height_overflow();

    Kind kind() const { return kind_; }
    // The message of InvalidData/Unsupported, or the I/O error's own text; empty for EndOfStream.
    const std::string& message() const { return message_; }
    bool is_end_of_file() const { return kind_ == Kind::Io && eof_; }

    // "I/O error: {}", "Invalid data: {}", "Unsupported feature: {}" or "End of stream".
    std::string to_string() const;
    // The variant name with its payload in parentheses (messages quoted and escaped); `alternate`
    // puts the payload on its own line, indented by four spaces and followed by a comma.
    std::string debug_string(bool alternate = false) const;

    bool operator==(const DecoderError& o) const { return kind_ == o.kind_ && message_ == o.message_; }

private:
    DecoderError(Kind kind, std::string message, bool eof = false)
        : kind_(kind), message_(std::move(message)), eof_(eof) {}

    Kind kind_;
    std::string message_;
    bool eof_ = false;
};

template <typename T>
using DecodeResult = lumo::Result<T, DecoderError>;
using VoidDecodeResult = lumo::Result<void, DecoderError>;

// A planar YUV 4:2:0 picture with 8-bit samples; every plane's stride is its width.
struct YuvFrame {
    std::vector<uint8_t> y;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;
    uint32_t width = 0;
    uint32_t height = 0;

    // A black frame (Y 16, U and V 128). The luma size is width × height in 32 bits and each chroma
    // plane a quarter of it, in rows of width / 2 samples; an odd height adds room for its last chroma
    // row. Callers check sizes against their limits before making frames.
    static YuvFrame make(uint32_t width, uint32_t height);
    YuvFrame clone() const { return *this; }
};

// A whole media object as a codec receives it.
struct MediaObject {
    uint32_t presentation_time = 0;  // milliseconds, preroll already removed
    bool key_frame = false;
    std::vector<uint8_t> data;
};

}  // namespace wmv_decoder

namespace lumo::utils {
class ByteSource;
}  // namespace lumo::utils

namespace wmv_decoder {

namespace asf {
using ByteSource = lumo::utils::ByteSource;
class AsfDemuxer;
}  // namespace asf

// A decoded picture of an ASF movie with the time and key flag of its media object.
struct AsfVideoFrame {
    YuvFrame frame;
    uint32_t presentation_time = 0;  // milliseconds
    bool key_frame = false;
    // False for VC-1 B and BI pictures: they are shown before the anchor picture decoded ahead of
    // them.
    bool reference = true;
};

// The video entry of the library: an opened ASF file, its first supported video stream and the
// codec for it, handing out decoded pictures in decoding order.
class AsfWmv2Decoder {
public:
    // Opens the file at `path` (read through a buffered file reader).
    static DecodeResult<AsfWmv2Decoder> open(const std::string& path);
    // Opens the movie in `source`, which must be positioned at byte 0.
    static DecodeResult<AsfWmv2Decoder> open(std::unique_ptr<asf::ByteSource> source);

    AsfWmv2Decoder(AsfWmv2Decoder&&) noexcept;
    AsfWmv2Decoder& operator=(AsfWmv2Decoder&&) noexcept;
    ~AsfWmv2Decoder();

    // The next picture, nothing at the end of the file, or an error. After an error of a picture's
    // decoding (`picture_damaged`), the next call goes on with the next key picture: the pictures in
    // between, which predict from the damaged one, are passed over undecoded.
    DecodeResult<std::optional<AsfVideoFrame>> next_frame();
    // The last error of next_frame came from a picture the codec could not decode, not from reading
    // the file: decoding may go on.
    bool picture_damaged() const;

    const asf::AsfDemuxer& demuxer() const;
    uint8_t stream_number() const;

private:
    struct State;
    explicit AsfWmv2Decoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace wmv_decoder
