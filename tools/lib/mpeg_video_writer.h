// Writes MPEG-1/2 video elementary streams piece by piece for tests and tools: start-code units,
// sequence and picture headers and their extensions, slices of plain intra macroblocks, and the
// crafted movie of junk pictures behind a huge declared size.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace lumo::tools::mpeg_video {

using Bytes = std::vector<uint8_t>;

// Writes bit fields most significant bit first.
class BitWriter {
public:
    BitWriter& put(uint32_t value, unsigned bits);
    // A code given as a string of 0 and 1; any other character (a space between fields) is skipped.
    BitWriter& code(const char* bits);
    Bytes bytes() const { return bytes_; }

private:
    Bytes bytes_;
    unsigned used_ = 0;
};

// 00 00 01 `code` and the payload.
Bytes unit(uint8_t code, const Bytes& payload);
Bytes sequence_header(unsigned width, unsigned height);
Bytes sequence_extension(unsigned chroma_format, bool progressive, bool low_delay, unsigned h_ext = 0);
// `type`: 1 I, 2 P, 3 B, 4 D.
Bytes picture_header(unsigned temporal_reference, unsigned type, unsigned forward_f = 1, unsigned backward_f = 1);
// `fcodes_hex`: the four f_code nibbles ("1111").
Bytes picture_coding_extension(const char* fcodes_hex, unsigned structure = 3, bool frame_pred_frame_dct = true,
                               bool q_scale_type = false);
// An I-picture slice of `count` intra macroblocks whose blocks carry no DC differential and no AC
// coefficient (4 luma and `chroma_blocks` chroma blocks each).
Bytes intra_slice(uint8_t row, unsigned count, unsigned first_increment = 1, int chroma_blocks = 2);
Bytes cat(std::initializer_list<Bytes> parts);
// The sequence end code.
inline const Bytes kSequenceEnd = {0, 0, 1, 0xB7};

// A movie of 10 KB at most: a sequence of 4095 x 4095 and `pictures` I-picture headers, each followed by
// one slice of four junk bytes (the same bytes for the same seed).
Bytes junk_picture_stream(unsigned pictures = 600, uint32_t seed = 12345);

}  // namespace lumo::tools::mpeg_video
