// The MPEG video code tables (ISO/IEC 13818-2 Annex B), built once per process on first use and
// shared read-only by every decoder.
#pragma once

#include <cstdint>
#include <vector>

#include "na_mpeg2_decoder/video/vlc.h"

namespace na_mpeg2_decoder::video {

// Symbols of the macroblock address increment table beyond the increments 0..32 (= 1..33).
inline constexpr int kMbEscape = 33;
inline constexpr int kMbStuffing = 34;
inline constexpr int kMbZeroByte = 35;

// One DCT coefficient lookup: a run/level code (level, run + 1), escape (level 0, run + 1 = 65), end
// of block (level 127, run + 1 = 0), a sub-table pointer (level = start, run + 1 = 0, length < 0) or
// an invalid position (level 0x7FFF, run + 1 = 65).
struct DctEntry {
    int16_t level = 0x7FFF;
    int8_t length = 0;
    uint8_t run1 = 65;
};

inline constexpr int16_t kDctEob = 127;
inline constexpr int16_t kDctInvalid = 0x7FFF;

class DctVlc {
public:
    explicit DctVlc(const Vlc& vlc);
    // Reads one code: (level, run + 1). An invalid code skips nothing.
    DctEntry read(BitReader& br) const {
        DctEntry e = table_[br.peek(9)];
        if (e.length > 0) {
            br.skip(static_cast<unsigned>(e.length));
            return e;
        }
        if (e.length == 0) return e;
        const unsigned width = static_cast<unsigned>(-e.length);
        DctEntry s = table_[static_cast<size_t>(e.level) + (br.peek(9 + width) & ((1u << width) - 1))];
        if (s.length <= 0) return DctEntry{};
        br.skip(9 + static_cast<unsigned>(s.length));
        return s;
    }

    // The same code and, after a run/level code, its sign bit, from one look at the bits: the fast
    // form of read followed by a read_bit for the sign. `negative` is set for run/level codes only.
    DctEntry read_signed(BitReader& br, bool& negative) const {
        // signed_ is table_ with the sign bit counted in the length of every run/level code, so the
        // bits taken do not wait on what kind of code was found; the sign is the last of them.
        const uint32_t bits = static_cast<uint32_t>(br.peek(32));
        DctEntry e = signed_[bits >> 23];
        unsigned used;
        if (e.length > 0) {
            used = static_cast<unsigned>(e.length);
        } else if (e.length == 0) {
            return e;
        } else {
            const unsigned width = static_cast<unsigned>(-e.length);
            e = signed_[static_cast<size_t>(e.level) + ((bits >> (23 - width)) & ((1u << width) - 1))];
            if (e.length <= 0) return DctEntry{};
            used = 9 + static_cast<unsigned>(e.length);
        }
        br.skip(used);
        if (e.run1 != 65 && e.level != kDctEob) negative = ((bits >> (32 - used)) & 1) != 0;
        return e;
    }

    // The common codes alone: when the code at the reader is a run/level code of the first level, it
    // is read with its sign (`sign` 0, or -1 for a negative level) and its entry returned; otherwise
    // nothing is read and the entry's run1 lies outside 1..64 (read_signed then reads the code).
    DctEntry read_short(BitReader& br, int32_t& sign) const {
        const uint32_t bits = static_cast<uint32_t>(br.peek(32));
        const DctEntry e = short_entry(bits);
        if (static_cast<unsigned>(e.run1) - 1u < 64u) [[likely]] {
            br.skip(static_cast<unsigned>(e.length));
            sign = short_sign(bits, e);
        }
        return e;
    }
    // read_short's parts for a caller that keeps the bits itself: the entry for the next 32 bits
    // (left-aligned), and, for a run/level code, its sign as 0 or -1.
    DctEntry short_entry(uint32_t bits) const { return signed_[bits >> 23]; }
    static int32_t short_sign(uint32_t bits, DctEntry e) { return static_cast<int32_t>(bits << (e.length - 1)) >> 31; }

private:
    std::vector<DctEntry> table_;
    std::vector<DctEntry> signed_;
};

struct VlcTables {
    Vlc dc_luma;
    Vlc dc_chroma;
    Vlc motion_code;
    Vlc mb_address_increment;
    Vlc coded_block_pattern;
    Vlc mb_type_p;
    Vlc mb_type_b;
    DctVlc dct_zero;
    DctVlc dct_one;
};

// The shared table set (VLC_TABLES), built by the first caller.
const VlcTables& vlc_tables();

}  // namespace na_mpeg2_decoder::video
