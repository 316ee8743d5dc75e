#include "na_mpeg2_decoder/video/vlc.h"

#include <algorithm>
#include <map>

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

Vlc::Vlc(unsigned bits, std::span<const uint8_t> lengths, std::span<const uint32_t> codes,
         std::optional<std::span<const int16_t>> symbols)
    : bits_(bits) {
    std::vector<Code> list;
    for (size_t i = 0; i < lengths.size() && i < codes.size(); ++i) {
        const unsigned len = lengths[i];
        if (len == 0 || len > 32) continue;
        if (len < 32 && (codes[i] >> len) != 0) continue;
        const int16_t sym = symbols && i < symbols->size() ? (*symbols)[i] : static_cast<int16_t>(i);
        list.push_back({static_cast<uint8_t>(len), codes[i], sym});
    }
    std::sort(list.begin(), list.end(), [](const Code& a, const Code& b) {
        // Sorted by the code's bits left-aligned, shorter first on ties.
        const uint64_t la = static_cast<uint64_t>(a.code) << (32 - a.length);
        const uint64_t lb = static_cast<uint64_t>(b.code) << (32 - b.length);
        return la != lb ? la < lb : a.length < b.length;
    });
    build(list, bits_);
}

// Fills a table of 2^width entries (appended to table_) and returns its start. Codes longer than the
// width go to sub-tables keyed by their first `width` bits, whose width is the largest remaining
// length among them, at most bits_.
size_t Vlc::build(const std::vector<Code>& codes, unsigned width) {
    const size_t start = table_.size();
    table_.resize(start + (size_t{1} << width));
    std::map<uint32_t, std::vector<Code>> longer;
    for (const Code& c : codes) {
        if (c.length <= width) {
            const size_t first = static_cast<size_t>(c.code) << (width - c.length);
            const size_t count = size_t{1} << (width - c.length);
            for (size_t i = 0; i < count; ++i) table_[start + first + i] = Entry{c.symbol, static_cast<int8_t>(c.length)};
        } else {
            const unsigned rest = c.length - width;
            const uint32_t prefix = c.code >> rest;
            const uint32_t low = rest >= 32 ? c.code : (c.code & ((1u << rest) - 1));
            longer[prefix].push_back(Code{static_cast<uint8_t>(rest), low, c.symbol});
        }
    }
    for (auto& [prefix, sub] : longer) {
        unsigned sub_width = 0;
        for (const Code& c : sub) sub_width = std::max<unsigned>(sub_width, c.length);
        sub_width = std::min(sub_width, bits_);
        const size_t sub_start = build(sub, sub_width);
        table_[start + prefix] = Entry{static_cast<int16_t>(sub_start), static_cast<int8_t>(-static_cast<int>(sub_width))};
    }
    return start;
}

}  // namespace na_mpeg2_decoder::video
