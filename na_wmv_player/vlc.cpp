#include "na_wmv_player/vlc.h"

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vlc {

VlcTable::VlcTable(std::span<const VlcItem> items, unsigned bits) : entries_(size_t{1} << bits), bits_(bits) {
    for (const VlcItem& it : items) {
        if (it.length == 0 || it.length > bits) continue;
        const uint32_t first = it.code << (bits - it.length);
        const uint32_t count = 1u << (bits - it.length);
        for (uint32_t i = 0; i < count; ++i) entries_[first + i] = VlcEntry{it.symbol, static_cast<uint8_t>(it.length)};
    }
    // The two-level form of the same entries: a prefix whose entries are all alike is final.
    rest_bits_ = bits > kLevel1Bits ? bits - kLevel1Bits : 0;
    rest_mask_ = (1u << rest_bits_) - 1;
    const size_t span = size_t{1} << rest_bits_;
    level1_.resize(entries_.size() / span);
    for (size_t p = 0; p < level1_.size(); ++p) {
        const VlcEntry* under = entries_.data() + p * span;
        const bool alike = std::all_of(under, under + span, [&](const VlcEntry& e) {
            return e.symbol == under[0].symbol && e.length == under[0].length;
        });
        if (alike) {
            level1_[p].entry = under[0];
        } else {
            level1_[p].sub = static_cast<int32_t>(level2_.size());
            level2_.insert(level2_.end(), under, under + span);
        }
    }
}

}  // namespace wmv_decoder::vlc
