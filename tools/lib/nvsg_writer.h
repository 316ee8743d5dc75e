// Writes hzc1/NVSG image files for tests, benchmarks and tools: every image type, with the payload
// compressed by zlib's deflate. A raw mode (NvsgWriteOptions) bends any field to make malformed
// files: wrong sizes and magics, bogus counts, truncated or corrupt payloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumo::tools {

// NVSG type numbers as stored in the file.
enum class NvsgFileType : uint16_t {
    Single24Bit = 0,
    Single32Bit = 1,
    Multi32Bit = 2,
    Single8Bit = 3,
    Single1Bit = 4,
};

// The header fields and the uncompressed payload (frames back to back, in file pixel order).
struct NvsgImage {
    uint16_t type = 1;
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t offset_x = 0;
    uint16_t offset_y = 0;
    uint16_t aux_a = 0;
    uint16_t aux_b = 0;
    uint16_t aux_c = 0;
    uint32_t entry_count = 1;
    uint32_t aux_d = 0;
    uint32_t aux_e = 0;
    std::vector<uint8_t> payload;

    // Builders from engine-order pixels (they swap to the file's B, G, R order).
    static NvsgImage from_rgba(uint16_t width, uint16_t height, std::span<const uint8_t> rgba);  // type 1
    static NvsgImage from_rgb(uint16_t width, uint16_t height, std::span<const uint8_t> rgb);    // type 0
    // Type 2: frames of width * height RGBA pixels each.
    static NvsgImage parts_from_rgba(uint16_t width, uint16_t height, std::span<const std::vector<uint8_t>> frames);
    static NvsgImage mask(uint16_t width, uint16_t height, std::span<const uint8_t> values);  // type 3
    static NvsgImage gaiji(uint16_t width, uint16_t height, std::span<const uint8_t> bits);   // type 4 (0/1 bytes)
};

// Raw mode: each set field replaces what the writer would compute.
struct NvsgWriteOptions {
    std::array<uint8_t, 4> hzc1_magic{'h', 'z', 'c', '1'};
    std::array<uint8_t, 4> nvsg_magic{'N', 'V', 'S', 'G'};
    std::optional<uint32_t> unpacked_size;       // default: payload size
    std::optional<uint32_t> header_size;         // default: 32 (the NVSG header, 12..43); see write_nvsg
    std::optional<std::vector<uint8_t>> stream;  // bytes after the header instead of the zlib stream
    int level = 6;                               // zlib level (0 = stored blocks)
    bool corrupt_checksum = false;               // flip the Adler-32
    std::optional<size_t> truncate_to;           // cut the finished file to this length
};

// The whole file.
std::vector<uint8_t> write_nvsg(const NvsgImage& image, const NvsgWriteOptions& options = {});

// zlib (RFC 1950) compression of bytes at a level.
std::vector<uint8_t> zlib_compress(std::span<const uint8_t> bytes, int level = 6);

}  // namespace lumo::tools
