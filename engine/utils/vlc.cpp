#include "engine/utils/vlc.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

// The code's bits left-aligned in 64 bits, so that codes sort in the order of the bits they start.
uint64_t left_aligned(const VlcCode& c) { return uint64_t{c.code} << (64 - c.length); }

}  // namespace

Result<Vlc> Vlc::build(unsigned bits, std::span<const VlcCode> codes) {
    if (bits < 1 || bits > 16) return Error::format("VLC first level of {} bits", bits);
    std::vector<VlcCode> list;
    list.reserve(codes.size());
    for (const VlcCode& c : codes) {
        if (c.length == 0) continue;
        if (c.length > 32 || c.length > 3 * bits) return Error::format("VLC code of {} bits", c.length);
        if (c.length < 32 && (c.code >> c.length) != 0)
            return Error::format("VLC code {:x} wider than its {} bits", c.code, c.length);
        list.push_back(c);
    }
    const auto before = [](const VlcCode& a, const VlcCode& b) {
        const uint64_t la = left_aligned(a), lb = left_aligned(b);
        return la != lb ? la < lb : a.length < b.length;
    };
    if (!std::is_sorted(list.begin(), list.end(), before)) std::sort(list.begin(), list.end(), before);
    // Sorted so, a code that starts another lies right before it (codes nest or are disjoint). The
    // end of the last code of the whole space wraps to 0.
    for (size_t i = 1; i < list.size(); ++i) {
        const VlcCode& a = list[i - 1];
        const uint64_t end = left_aligned(a) + (uint64_t{1} << (64 - a.length));
        if (end == 0 || left_aligned(list[i]) < end)
            return Error::format("overlapping VLC codes {:x}/{} and {:x}/{}", a.code, a.length, list[i].code,
                                 list[i].length);
    }
    Vlc vlc;
    vlc.table_.clear();
    // Room for the sub-tables of most lists up front (the levels are appended one by one), none kept.
    vlc.table_.reserve((size_t{1} << bits) + 16 * list.size());
    vlc.bits_ = bits;
    vlc.shift_ = 64 - bits;
    TRY(vlc.build_level(list, bits, 0));
    vlc.table_.shrink_to_fit();
    return vlc;
}

// Appends a level of 2^width entries for `codes` (sorted, of which `consumed` bits are taken by the
// levels above) and returns where it starts.
Result<int> Vlc::build_level(std::span<const VlcCode> codes, unsigned width, unsigned consumed) {
    const size_t start = table_.size();
    if (start + (size_t{1} << width) > 32768) return Error("VLC table too large");
    table_.resize(start + (size_t{1} << width));
    // The `width` bits of a code after the consumed ones.
    const auto index_of = [&](const VlcCode& c) {
        return static_cast<size_t>((left_aligned(c) << consumed) >> (64 - width));
    };
    size_t i = 0;
    while (i < codes.size()) {
        const VlcCode& c = codes[i];
        const unsigned rest = c.length - consumed;
        if (rest <= width) {
            const size_t first = index_of(c);
            const size_t count = size_t{1} << (width - rest);
            for (size_t k = 0; k < count; ++k)
                table_[start + first + k] = Entry{c.symbol, static_cast<int16_t>(rest)};
            ++i;
            continue;
        }
        // The codes under the same first bits, all longer than this level.
        const size_t prefix = index_of(c);
        size_t j = i;
        unsigned longest = 0;
        while (j < codes.size() && codes[j].length - consumed > width && index_of(codes[j]) == prefix) {
            longest = std::max(longest, codes[j].length - consumed - width);
            ++j;
        }
        const unsigned sub_width = std::min(longest, width);
        const int sub = TRY(build_level(codes.subspan(i, j - i), sub_width, consumed + width));
        table_[start + prefix] = Entry{static_cast<int16_t>(sub), static_cast<int16_t>(-static_cast<int>(sub_width))};
        i = j;
    }
    return static_cast<int>(start);
}

Vlc::Entry Vlc::lookup_levels(uint64_t w, Entry e, unsigned& used, int max_depth) const {
    used = bits_;
    for (int depth = 2;; ++depth) {
        const unsigned width = static_cast<unsigned>(-e.length);
        e = table_[static_cast<size_t>(e.symbol) + static_cast<size_t>((w << used) >> (64 - width))];
        if (e.length >= 0) {
            used += static_cast<unsigned>(e.length);
            return e;
        }
        if (depth >= max_depth) return e;  // a code needing more levels: its last sub-table's start
        used += width;
    }
}

int Vlc::read_levels_before_end(BitReader& r, uint64_t w, Entry e) const {
    unsigned used = static_cast<unsigned>(e.length);
    if (e.length < 0) e = lookup_levels(w, e, used, kMaxDepth);
    const bool whole = e.length > 0 && used <= r.bits_left();
    r.skip(used);
    return whole ? e.symbol : -1;
}

int Vlc::read_levels(BitReader& r, uint64_t w, Entry e, int max_depth) const {
    unsigned used = 0;
    e = lookup_levels(w, e, used, max_depth);
    r.skip(used);
    return e.symbol;
}

}  // namespace lumo::utils
