/*
 * Builds MPEG video elementary streams piece by piece. Each header or slice function packs its
 * fields into a BitWriter and hands the bytes to unit(), which puts a start code in front. Callers
 * join the units in stream order, sequence before picture before slice, with cat() or by appending
 * as junk_picture_stream() does.
 */
#include "tools/lib/mpeg_video_writer.h"

#include <algorithm>
#include <string>

namespace lumo::tools::mpeg_video {

// Writes the low `bits` bits, highest first; `used_` is 0 when the next bit needs a new byte. On
// an empty writer put(5, 4) gives 0x50, so unfilled low bits stay zero and pad the unit to a whole
// byte.
BitWriter& BitWriter::put(uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
        if (used_ == 0) bytes_.push_back(0);
        if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) & 7;
    }
    return *this;
}

BitWriter& BitWriter::code(const char* bits) {
    for (const char* p = bits; *p; ++p)
        if (*p == '0' || *p == '1') put(*p == '1', 1);
    return *this;
}

// The vector starts zeroed, so setting byte 2 completes the 00 00 01 prefix.
Bytes unit(uint8_t code, const Bytes& payload) {
    Bytes b(4 + payload.size());
    b[2] = 1;
    b[3] = code;
    std::copy(payload.begin(), payload.end(), b.begin() + 4);
    return b;
}

Bytes sequence_header(unsigned width, unsigned height) {
    BitWriter bw;
    bw.put(width, 12).put(height, 12).put(1, 4).put(3, 4).put(0x3FFFF, 18).put(1, 1).put(10, 10).put(0, 1).put(0, 1)
        .put(0, 1);
    return unit(0xB3, bw.bytes());
}

// `h_ext` holds the width bits above the header's 12: 5000 is h_ext 1 with 904 left there.
Bytes sequence_extension(unsigned chroma_format, bool progressive, bool low_delay, unsigned h_ext) {
    BitWriter bw;
    bw.put(1, 4).put(0x48, 8).put(progressive, 1).put(chroma_format, 2).put(h_ext, 2).put(0, 2).put(0, 12).put(1, 1)
        .put(0, 8).put(low_delay, 1).put(0, 2).put(0, 5);
    return unit(0xB5, bw.bytes());
}

Bytes picture_header(unsigned temporal_reference, unsigned type, unsigned forward_f, unsigned backward_f) {
    BitWriter bw;
    bw.put(temporal_reference, 10).put(type, 3).put(0xFFFF, 16);
    if (type >= 2) bw.put(0, 1).put(forward_f, 3);
    if (type == 3) bw.put(0, 1).put(backward_f, 3);
    bw.put(0, 1);
    return unit(0x00, bw.bytes());
}

Bytes picture_coding_extension(const char* fcodes_hex, unsigned structure, bool frame_pred_frame_dct,
                               bool q_scale_type) {
    BitWriter bw;
    bw.put(8, 4);
    // Needs four hex digits, one per 4-bit field; std::stoul throws on any other character.
    for (int i = 0; i < 4; ++i) bw.put(static_cast<uint32_t>(std::stoul(std::string(1, fcodes_hex[i]), nullptr, 16)), 4);
    bw.put(0, 2).put(structure, 2).put(1, 1).put(frame_pred_frame_dct, 1).put(0, 1).put(q_scale_type, 1).put(0, 1)
        .put(0, 1).put(0, 1).put(0, 1).put(1, 1).put(0, 1).put(0, 7);
    return unit(0xB5, bw.bytes());
}

Bytes intra_slice(uint8_t row, unsigned count, unsigned first_increment, int chroma_blocks) {
    BitWriter bw;
    bw.put(8, 5).put(0, 1);  // quantiser_scale_code 8, no extra information
    // `first_increment` counts codes, not macroblocks: 3 writes two escapes and a 1, an increment
    // of 67.
    for (unsigned i = 0; i + 1 < first_increment; ++i) bw.code("0000 0001 000");  // escapes are 33 each
    bw.code("1");
    for (unsigned m = 0; m < count; ++m) {
        if (m > 0) bw.code("1");  // increment 1
        bw.code("1");             // intra
        for (int b = 0; b < 4; ++b) bw.code("100").code("10");             // luma DC size 0, end of block
        for (int b = 0; b < chroma_blocks; ++b) bw.code("00").code("10");  // chroma DC size 0, end of block
    }
    return unit(row, bw.bytes());
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes junk_picture_stream(unsigned pictures, uint32_t seed) {
    Bytes stream = sequence_header(4095, 4095);
    for (unsigned i = 0; i < pictures; ++i) {
        Bytes junk(4);
        // The set low bit keeps junk bytes from being zero, so they can't form a start code.
        for (auto& b : junk) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24 | 0x01);
        const Bytes header = picture_header(i % 1024, 1);
        stream.insert(stream.end(), header.begin(), header.end());
        const Bytes slice = unit(1, junk);
        stream.insert(stream.end(), slice.begin(), slice.end());
    }
    return stream;
}

}  // namespace lumo::tools::mpeg_video
