/*
 * Each builder checks the pixel byte count against width times height and fills an NvsgImage,
 * exchanging red and blue where the pixels are in colour. write_nvsg then turns that struct into a
 * file: 12 bytes of hzc1 prefix, the 32-byte NVSG header and a zlib stream of the payload. Options
 * take effect at the point where each field is written, so an override changes what the file
 * states and leaves the image untouched.
 */
#include "tools/lib/nvsg_writer.h"

#include "engine/utils/byte_reader.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace lumo::tools {

namespace {

// Exchanges the first and third byte of each pixel in a copy; a fourth byte (alpha) keeps its
// place. With bpp 4, 10 20 30 FF becomes 30 20 10 FF. bpp must be at least 3, since byte i + 2 has
// to belong to the same pixel.
std::vector<uint8_t> swap_rb(std::span<const uint8_t> px, size_t bpp, size_t count) {
    if (px.size() != count * bpp) throw std::invalid_argument("nvsg_writer: pixel byte count does not match the size");
    std::vector<uint8_t> out(px.begin(), px.end());
    for (size_t i = 0; i + bpp <= out.size(); i += bpp) std::swap(out[i], out[i + 2]);
    return out;
}

NvsgImage base(uint16_t type, uint16_t w, uint16_t h) {
    NvsgImage img;
    img.type = type;
    img.width = w;
    img.height = h;
    return img;
}

}  // namespace

NvsgImage NvsgImage::from_rgba(uint16_t w, uint16_t h, std::span<const uint8_t> rgba) {
    NvsgImage img = base(1, w, h);
    // Widening w first makes the product a size_t; two uint16_t would multiply as int, which 65535
    // x 65535 overflows.
    img.payload = swap_rb(rgba, 4, size_t{w} * h);
    return img;
}

NvsgImage NvsgImage::from_rgb(uint16_t w, uint16_t h, std::span<const uint8_t> rgb) {
    NvsgImage img = base(0, w, h);
    img.payload = swap_rb(rgb, 3, size_t{w} * h);
    return img;
}

NvsgImage NvsgImage::parts_from_rgba(uint16_t w, uint16_t h, std::span<const std::vector<uint8_t>> frames) {
    NvsgImage img = base(2, w, h);
    // An empty span gives an entry count of 0 and an empty payload.
    img.entry_count = static_cast<uint32_t>(frames.size());
    for (const auto& f : frames) {
        // The size check runs per frame, so one frame of another size throws even if the total
        // would fit.
        auto bgra = swap_rb(f, 4, size_t{w} * h);
        img.payload.insert(img.payload.end(), bgra.begin(), bgra.end());
    }
    return img;
}

NvsgImage NvsgImage::mask(uint16_t w, uint16_t h, std::span<const uint8_t> values) {
    NvsgImage img = base(3, w, h);
    if (values.size() != size_t{w} * h) throw std::invalid_argument("nvsg_writer: mask size mismatch");
    img.payload.assign(values.begin(), values.end());
    return img;
}

NvsgImage NvsgImage::gaiji(uint16_t w, uint16_t h, std::span<const uint8_t> bits) {
    NvsgImage img = base(4, w, h);
    // One byte per pixel, not packed bits; the values themselves are not checked.
    if (bits.size() != size_t{w} * h) throw std::invalid_argument("nvsg_writer: gaiji size mismatch");
    img.payload.assign(bits.begin(), bits.end());
    return img;
}

std::vector<uint8_t> zlib_compress(std::span<const uint8_t> bytes, int level) {
    // compressBound gives the worst case, so the buffer cannot be too small. len goes in as the
    // capacity and comes back as the bytes used, hence the resize below.
    uLongf len = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<uint8_t> out(len);
    if (compress2(out.data(), &len, bytes.data(), static_cast<uLong>(bytes.size()), level) != Z_OK)
        throw std::runtime_error("nvsg_writer: compress2 failed");
    out.resize(len);
    return out;
}

std::vector<uint8_t> write_nvsg(const NvsgImage& image, const NvsgWriteOptions& options) {
    std::vector<uint8_t> out;
    utils::ByteWriterT w(out);
    const uint32_t header_size = options.header_size.value_or(32);
    w.bytes(options.hzc1_magic);
    // Stays the payload's size even when options.stream replaces the compressed data.
    w.u32(options.unpacked_size.value_or(static_cast<uint32_t>(image.payload.size())));
    w.u32(header_size);
    w.bytes(options.nvsg_magic);
    w.u16(image.aux_a);
    w.u16(image.type);
    w.u16(image.width);
    w.u16(image.height);
    w.u16(image.offset_x);
    w.u16(image.offset_y);
    w.u16(image.aux_b);
    w.u16(image.aux_c);
    w.u32(image.entry_count);
    w.u32(image.aux_d);
    w.u32(image.aux_e);
    // The payload starts at 12 + header size: a longer header is padded with zeros (up to 1 MiB);
    // a shorter or absurd one leaves the 44 header bytes as they are, so a reader that honours it
    // starts inside the header or past the end.
    if (header_size > 32 && header_size <= (1u << 20)) out.resize(12 + size_t{header_size}, 0);
    std::vector<uint8_t> stream = options.stream ? *options.stream : zlib_compress(image.payload, options.level);
    // A zlib stream ends with its Adler-32, so flipping the last byte spoils the checksum and
    // leaves the deflate data intact. A stream supplied by the caller is not touched.
    if (!options.stream && options.corrupt_checksum && !stream.empty()) stream.back() ^= 0xFF;
    out.insert(out.end(), stream.begin(), stream.end());
    // Runs last, so the cut may fall inside the header; a length past the end changes nothing.
    if (options.truncate_to && *options.truncate_to < out.size()) out.resize(*options.truncate_to);
    return out;
}

}  // namespace lumo::tools
