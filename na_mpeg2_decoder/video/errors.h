// Errors of the MPEG video decoder, and the wrapper the MPEG video and audio decoders return.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

namespace na_mpeg2_decoder::video {

// Carries a decoding failure as a kind plus a message, so callers can branch on the kind and log
// the text. Video errors are made only through the named factories, since the constructor is
// private, and can be wrapped whole in the stream error, whose own display and debug then build on
// those of the wrapped one.
class VideoDecodeError {
public:
    enum class Kind : unsigned char { InvalidData, Overread, Unsupported, Internal };

    static VideoDecodeError invalid_data(std::string text) { return {Kind::InvalidData, std::move(text)}; }
    static VideoDecodeError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
    static VideoDecodeError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
    // The one kind without a message: display and debug give fixed words for it.
    static VideoDecodeError overread() { return {Kind::Overread, {}}; }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    std::string display() const {
        switch (kind_) {
        case Kind::InvalidData: return "invalid data: " + text_;
        case Kind::Overread: return "bitstream overread";
        case Kind::Unsupported: return "unsupported: " + text_;
        case Kind::Internal: return "internal: " + text_;
        }
        // Reached only if the kind holds none of the listed values; with no default case, a
        // compiler can warn when a new kind is left out of the switch.
        return {};
    }
    std::string debug() const {
        switch (kind_) {
        // The text goes between the quotes unescaped: unsupported("x") gives Unsupported("x") here
        // and "unsupported: x" from display.
        case Kind::InvalidData: return fmt::format("InvalidData(\"{}\")", text_);
        case Kind::Overread: return "Overread";
        case Kind::Unsupported: return fmt::format("Unsupported(\"{}\")", text_);
        case Kind::Internal: return fmt::format("Internal(\"{}\")", text_);
        }
        return {};
    }
    // Equal means same kind and same text, so two errors of one kind with different messages
    // differ.
    bool operator==(const VideoDecodeError&) const = default;

private:
    VideoDecodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

class MpegStreamError {
public:
    enum class Kind : unsigned char { Video, Audio, Facility };

    // Not explicit, so a VideoDecodeError converts by itself where a stream error is expected;
    // text_ stays empty.
    MpegStreamError(VideoDecodeError e) : kind_(Kind::Video), video_(std::move(e)) {}
    static MpegStreamError audio(std::string text) { return MpegStreamError(Kind::Audio, std::move(text)); }
    // An error of the platform's audio decoding facility, with its own message.
    static MpegStreamError facility(std::string text) { return MpegStreamError(Kind::Facility, std::move(text)); }

    Kind kind() const { return kind_; }
    // Meaningful only when kind() is Video; otherwise it returns a filler.
    const VideoDecodeError& video() const { return video_; }
    const std::string& text() const { return text_; }

    std::string display() const {
        switch (kind_) {
        case Kind::Video: return "video decode error: " + video_.display();
        case Kind::Audio: return "audio decode error: " + text_;
        case Kind::Facility: return "audio decoding facility: " + text_;
        }
        return {};
    }
    std::string debug() const {
        switch (kind_) {
        case Kind::Video: return "Video(" + video_.debug() + ")";
        case Kind::Audio: return fmt::format("Audio(\"{}\")", text_);
        case Kind::Facility: return fmt::format("Facility(\"{}\")", text_);
        }
        return {};
    }

private:
    // video_ has no default constructor, so the audio and facility kinds must give it some value.
    MpegStreamError(Kind kind, std::string text)
        : kind_(kind), video_(VideoDecodeError::internal({})), text_(std::move(text)) {}
    Kind kind_;
    VideoDecodeError video_;
    std::string text_;
};

}  // namespace na_mpeg2_decoder::video
