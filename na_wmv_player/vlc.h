// The macroblock layer's bits and code tables: the engine's bit reader (stopping at the end of the
// picture) and its VLC tables, the reads the VC-1 and WMV2 decoders make of them, and the run-level
// coefficient tables built on them.
#pragma once

#include "engine/utils/bit_reader.h"
#include "engine/utils/vlc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::vlc {

using BitReader = lumo::utils::BitReader;
using Vlc = lumo::utils::Vlc;

// A reader over `data` from bit `bit_offset` (at most its end).
inline BitReader reader_at(std::span<const uint8_t> data, uint64_t bit_offset) {
    BitReader r(data);
    r.set_position(bit_offset);
    return r;
}

// The first-level width of the decoders' tables: most codes are found in one look.
inline constexpr unsigned kFirstLevelBits = 9;

// The table of `count` codes (with `code`, `length` and `symbol` fields, symbols below 2^15), its
// first level at most kFirstLevelBits wide. The decoders' own tables always build (their tests say
// so); a list that does not gives the empty table, in which no pattern is a code.
template <typename Code>
Vlc table_of(const Code* codes, uint32_t count) {
    std::vector<lumo::utils::VlcCode> list;
    list.reserve(count);
    unsigned longest = 1;
    for (uint32_t i = 0; i < count; ++i) {
        list.push_back({codes[i].code, static_cast<uint8_t>(codes[i].length), static_cast<int16_t>(codes[i].symbol)});
        longest = std::max<unsigned>(longest, codes[i].length);
    }
    auto built = Vlc::build(std::min(longest, kFirstLevelBits), list);
    return built.ok() ? built.release_value() : Vlc{};
}

// The symbol of the next code; none for a pattern without a code. Zeros past the end of the data
// complete a code.
inline std::optional<uint32_t> read_symbol(const Vlc& table, BitReader& r) {
    const int s = table.read(r);
    if (s < 0) return std::nullopt;
    return static_cast<uint32_t>(s);
}
// The same, none also for a code that the data ends inside (its bits taken to the end).
inline std::optional<uint32_t> read_whole_symbol(const Vlc& table, BitReader& r) {
    const int s = table.read_before_end(r);
    if (s < 0) return std::nullopt;
    return static_cast<uint32_t>(s);
}

// A run/level/last coefficient code: symbol i < n has runs[i], levels[i] and last = i >= last_start;
// symbol n is the escape. The maxima (by last flag, then run or level up to 64) serve escape modes.
struct RunLevelTable {
    Vlc codes;
    std::vector<uint8_t> runs;
    std::vector<uint8_t> levels;
    uint32_t n = 0;
    uint32_t last_start = 0;
    std::array<std::array<uint8_t, 65>, 2> max_level{};
    std::array<std::array<uint8_t, 65>, 2> max_run{};
};

// Computes the maxima and assembles the table.
RunLevelTable finish_run_level_table(Vlc codes, std::vector<uint8_t> runs, std::vector<uint8_t> levels, uint32_t n,
                                     uint32_t last_start);

}  // namespace wmv_decoder::vlc
