// MD5 (RFC 1321) for the frame lines; only checksums for comparison, nothing security related.
#include "tools/lumo_media/media.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstring>

namespace lumo_media {

namespace {

// Computes the MD5 digest of a buffer held whole in memory and formats the per-frame output line.
// The digest code runs the block function over the full 64-byte chunks, then over one or two
// padded chunks built from the leftover bytes, carrying the four-word state from call to call.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Entry i is the integer part of |sin(i + 1)| * 2^32, with the angle in radians; entry 0 is
// 0xd76aa478.
std::array<uint32_t, 64> make_k() {
    std::array<uint32_t, 64> k{};
    for (int i = 0; i < 64; ++i) k[i] = static_cast<uint32_t>(std::floor(std::fabs(std::sin(i + 1.0)) * 4294967296.0));
    return k;
}

// Needs c from 1 to 31, since a shift by 32 is undefined; the table holds 4 to 23.
inline uint32_t rotl(uint32_t x, uint32_t c) { return (x << c) | (x >> (32 - c)); }

void block(uint32_t h[4], const uint8_t* p, const std::array<uint32_t, 64>& k) {
    uint32_t m[16];
    // Assembling words byte by byte gives little-endian order on any host and needs no alignment
    // of p.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t{p[4 * i]} | uint32_t{p[4 * i + 1]} << 8 | uint32_t{p[4 * i + 2]} << 16 | uint32_t{p[4 * i + 3]} << 24;
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) % 16; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) % 16; }
        else { f = c ^ (b | ~d); g = (7 * i) % 16; }
        const uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + k[i] + m[g], kShift[i]);
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
}

}  // namespace

std::string md5_hex(std::span<const uint8_t> data) {
    static const std::array<uint32_t, 64> k = make_k();
    uint32_t h[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    size_t i = 0;
    for (; i + 64 <= data.size(); i += 64) block(h, data.data() + i, k);
    uint8_t tail[128] = {};
    const size_t rest = data.size() - i;
    // An empty span may have a null pointer, which memcpy must not get.
    if (rest) std::memcpy(tail, data.data() + i, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8-byte length need 9 bytes: 55 leftover bytes still fit one chunk,
    // 56 need two.
    const size_t total = rest < 56 ? 64 : 128;
    const uint64_t bits = uint64_t{data.size()} * 8;
    for (int b = 0; b < 8; ++b) tail[total - 8 + b] = static_cast<uint8_t>(bits >> (8 * b));
    for (size_t off = 0; off < total; off += 64) block(h, tail + off, k);
    std::string out;
    char buf[3];
    // Digest bytes go out lowest first, so a word 0x67452301 prints as 01234567.
    for (uint32_t v : h)
        for (int b = 0; b < 4; ++b) {
            std::snprintf(buf, sizeof buf, "%02x", (v >> (8 * b)) & 0xff);
            out += buf;
        }
    return out;
}

void print_frame_line(std::FILE* out, int stream, int64_t dts, int64_t pts, int64_t duration, size_t size,
                      const std::string& md5) {
    std::fprintf(out, "%d, %10" PRId64 ", %10" PRId64 ", %8" PRId64 ", %8zu, %s\n", stream, dts, pts, duration, size,
                 md5.c_str());
}

}  // namespace lumo_media
