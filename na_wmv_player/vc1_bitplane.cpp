/*
 * Decodes a plane of one flag per cell, stored as bytes of 0 or 1 in raster order, from a bit
 * stream. decode_bitplane reads an invert bit and a mode code, lets the decoder of that mode fill
 * the plane, and then undoes either the differential coding or the inversion. The tiled mode
 * reuses the row-skip and column-skip decoders for the edges its tiles do not cover. Parts are
 * read strictly in stream order, and a failed read at any stage discards the whole plane.
 */
#include "na_wmv_player/vc1_bitplane.h"

#include <algorithm>
#include <array>

#include "na_wmv_player/vc1_tables.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

using vlc::BitReader;

namespace {

// Pictures above this many macroblocks (a 16384 × 16384 picture) have no bitplane.
constexpr uint64_t kMaxPlaneSize = uint64_t{1} << 20;

// The order must match the symbol numbers in kImodeCodes, because decode_bitplane casts the
// decoded symbol straight to this type.
enum class Imode : uint8_t { Raw, Norm2, Diff2, Norm6, Diff6, RowSkip, ColSkip };

// IMODE codes by symbol: raw 0000, Norm-2 10, Diff-2 001, Norm-6 11, Diff-6 0001, row-skip 010,
// col-skip 011.
constexpr std::array<Code, 7> kImodeCodes = {
    {{0b0000, 4, 0}, {0b10, 2, 1}, {0b001, 3, 2}, {0b11, 2, 3}, {0b0001, 4, 4}, {0b010, 3, 5}, {0b011, 3, 6}}};

// Norm-2 pairs by symbol: bit 0 is the earlier position, bit 1 the later one.
constexpr std::array<Code, 4> kNorm2Codes = {{{0b0, 1, 0}, {0b100, 3, 1}, {0b101, 3, 2}, {0b11, 2, 3}}};

const vlc::Vlc& imode_table() {
    static const vlc::Vlc table = vlc::table_of(kImodeCodes.data(), kImodeCodes.size());
    return table;
}

const vlc::Vlc& norm2_table() {
    static const vlc::Vlc table = vlc::table_of(kNorm2Codes.data(), kNorm2Codes.size());
    return table;
}

// The Norm-6 codes as a lookup table that keeps the list's precedence: where codes overlap (one a
// prefix of another, or two alike), the first by length and then by index is the code, the others
// are dropped.
const vlc::Vlc& norm6_table() {
    static const vlc::Vlc table = [] {
        std::vector<Code> order;
        for (uint32_t i = 0; i < kNorm6Count; ++i)
            order.push_back({kNorm6[i].code, kNorm6[i].length, static_cast<uint16_t>(i)});
        // Sorting by length puts every possible prefix before the codes it shadows, and also keeps
        // the shift in the test below from going negative. Stability preserves index order among
        // codes of equal length.
        std::stable_sort(order.begin(), order.end(),
                         [](const Code& a, const Code& b) { return a.length < b.length; });
        std::vector<Code> kept;
        for (const Code& c : order) {
            // Compares the leading bits of c with each kept code: 1011 shifted right by 4 - 2
            // gives 10, so a kept two-bit code 10 drops it.
            const bool shadowed = std::any_of(kept.begin(), kept.end(), [&](const Code& k) {
                return (c.code >> (c.length - k.length)) == k.code;
            });
            if (!shadowed) kept.push_back(c);
        }
        return vlc::table_of(kept.data(), static_cast<uint32_t>(kept.size()));
    }();
    return table;
}

bool decode_norm2(BitReader& r, Bitplane& plane) {
    size_t i = 0;
    // With an odd number of cells the first is a single raw bit, so that the rest divide into
    // pairs: 99 cells are 1 bit and 49 pairs.
    if (plane.size() % 2 == 1) {
        const auto b = r.try_read(1);
        if (!b) return false;
        plane[i++] = static_cast<uint8_t>(*b);
    }
    for (; i < plane.size(); i += 2) {
        const auto pair = vlc::read_whole_symbol(norm2_table(), r);
        if (!pair) return false;
        // Symbol 1 sets only the earlier cell, symbol 2 only the later one.
        plane[i] = *pair & 1;
        plane[i + 1] = static_cast<uint8_t>(*pair >> 1);
    }
    return true;
}

// Tiles of `tw` × `th` (3 × 2 or 2 × 3) from (x0, y0); symbol bit k goes to the k-th tile position
// in raster order.
bool decode_norm6_tiles(BitReader& r, Bitplane& plane, uint32_t width, uint32_t height, uint32_t x0, uint32_t y0,
                        uint32_t tw, uint32_t th) {
    for (uint32_t y = y0; y + th <= height; y += th) {
        for (uint32_t x = x0; x + tw <= width; x += tw) {
            const auto tile = read_norm6_code(r);
            if (!tile) return false;
            // Bit 4 lands in row 1, column 1 of a tile 3 wide, but in row 2, column 0 of a tile 2
            // wide.
            for (uint32_t k = 0; k < 6; ++k)
                plane[size_t{y + k / tw} * width + x + k % tw] = static_cast<uint8_t>((*tile >> k) & 1);
        }
    }
    return true;
}

bool decode_norm6(BitReader& r, Bitplane& plane, uint32_t width, uint32_t height) {
    // Tiles 2 wide and 3 high are used only when the height divides by 3 and the width does not.
    // An 11 × 9 plane has such tiles from column 1 on, and column 0 follows in column-skip form.
    if (height % 3 == 0 && width % 3 != 0) {
        if (!decode_norm6_tiles(r, plane, width, height, width % 2, 0, 2, 3)) return false;
        return width % 2 == 0 || decode_bitplane_colskip(r, plane, width, 1, height);
    }
    // Leftovers lie at the left and the top. For 8 × 5 the tiles start at (2, 1), then come
    // columns 0 and 1 over all five rows, then row 0 from column 2. With a width divisible by 3
    // the column call reads nothing.
    if (!decode_norm6_tiles(r, plane, width, height, width % 3, height % 2, 3, 2)) return false;
    if (!decode_bitplane_colskip(r, plane, width, width % 3, height)) return false;
    // Below a width of 3 the columns have already covered every cell, and a row call would still
    // consume its leading bit.
    if (height % 2 == 1 && width >= 3) return decode_bitplane_rowskip(r, plane, width, width % 3, width - width % 3, 1);
    return true;
}

// The fewest bits a plane coded in `mode` can take.
uint64_t min_plane_bits(Imode mode, uint32_t width, uint32_t height) {
    // A lower bound that counts one bit per pair, tile, row or column and ignores leftover edges,
    // so it never rejects a plane that could fit.
    const uint64_t cells = uint64_t{width} * height;
    switch (mode) {
    case Imode::Raw: return 0;
    case Imode::Norm2:
    case Imode::Diff2: return cells / 2;
    case Imode::Norm6:
    case Imode::Diff6:
        if (height % 3 == 0 && width % 3 != 0) return uint64_t{width / 2} * (height / 3);
        return uint64_t{width / 3} * (height / 2);
    case Imode::RowSkip: return height;
    case Imode::ColSkip: return width;
    }
    return 0;
}

// Undoes the differential coding of Diff-2 and Diff-6 in place.
void undo_differential(Bitplane& plane, uint32_t width, uint32_t height, uint8_t invert) {
    // Raster order is required, since each cell is predicted from its left and upper neighbours
    // after they have been restored.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = plane.data() + size_t{y} * width;
        const uint8_t* above = y == 0 ? nullptr : row - width;
        for (uint32_t x = 0; x < width; ++x) {
            if (y == 0) row[x] ^= x == 0 ? invert : row[x - 1];
            else if (x == 0) row[x] ^= above[0];
            else row[x] ^= row[x - 1] == above[x] ? row[x - 1] : invert;
        }
    }
}

}  // namespace

std::optional<uint32_t> read_norm6_code(BitReader& r) {
    return vlc::read_whole_symbol(norm6_table(), r);
}

bool decode_bitplane_rowskip(BitReader& r, std::span<uint8_t> plane, uint32_t stride, uint32_t x0, uint32_t width,
                             uint32_t rows) {
    // Each row starts with a bit telling whether its cells are coded; if it is 0 the cells are set
    // to 0 and take no further bits.
    for (uint32_t y = 0; y < rows; ++y) {
        const auto coded = r.try_read(1);
        if (!coded) return false;
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t v = 0;
            if (*coded) {
                const auto b = r.try_read(1);
                if (!b) return false;
                v = static_cast<uint8_t>(*b);
            }
            plane[size_t{y} * stride + x0 + x] = v;
        }
    }
    return true;
}

bool decode_bitplane_colskip(BitReader& r, std::span<uint8_t> plane, uint32_t stride, uint32_t columns,
                             uint32_t rows) {
    for (uint32_t x = 0; x < columns; ++x) {
        const auto coded = r.try_read(1);
        if (!coded) return false;
        for (uint32_t y = 0; y < rows; ++y) {
            uint8_t v = 0;
            if (*coded) {
                const auto b = r.try_read(1);
                if (!b) return false;
                v = static_cast<uint8_t>(*b);
            }
            plane[size_t{y} * stride + x] = v;
        }
    }
    return true;
}

std::optional<DecodedBitplane> decode_bitplane(BitReader& r, uint32_t width, uint32_t height) {
    const auto invert_bit = r.try_read(1);
    if (!invert_bit) return std::nullopt;
    const uint8_t invert = static_cast<uint8_t>(*invert_bit);
    const auto symbol = vlc::read_whole_symbol(imode_table(), r);
    if (!symbol) return std::nullopt;
    const Imode mode = static_cast<Imode>(*symbol);
    // The invert bit has been consumed by now but has no effect in this mode, which returns an
    // empty plane.
    if (mode == Imode::Raw) return DecodedBitplane{{}, true};

    const uint64_t cells = uint64_t{width} * height;
    // Both limits are tested before the allocation, so a huge size or a stream too short for the
    // mode costs no memory. The 64-bit product cannot overflow.
    if (cells > kMaxPlaneSize || min_plane_bits(mode, width, height) > r.bits_left()) return std::nullopt;
    DecodedBitplane out;
    out.bits.assign(static_cast<size_t>(cells), 0);
    Bitplane& plane = out.bits;
    bool ok = true;
    switch (mode) {
    case Imode::Norm2:
    case Imode::Diff2: ok = decode_norm2(r, plane); break;
    case Imode::Norm6:
    case Imode::Diff6: ok = decode_norm6(r, plane, width, height); break;
    case Imode::RowSkip: ok = decode_bitplane_rowskip(r, plane, width, 0, width, height); break;
    case Imode::ColSkip: ok = decode_bitplane_colskip(r, plane, width, width, height); break;
    case Imode::Raw: break;
    }
    if (!ok) return std::nullopt;
    // In the differential modes the invert bit serves as a predictor, so the plain inversion must
    // not be applied as well.
    if (mode == Imode::Diff2 || mode == Imode::Diff6) {
        undo_differential(plane, width, height, invert);
    } else if (invert) {
        for (uint8_t& b : plane) b ^= 1;
    }
    return out;
}

}  // namespace wmv_decoder::vc1
