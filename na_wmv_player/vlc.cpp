#include "na_wmv_player/vlc.h"

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vlc {

VlcTable::VlcTable(std::span<const VlcItem> items, unsigned bits) : entries_(size_t{1} << bits), bits_(bits) {
    for (const VlcItem& it : items) {
        if (it.length == 0 || it.length > bits) continue;
        const uint32_t first = it.code << (bits - it.length);
        const uint32_t count = 1u << (bits - it.length);
        for (uint32_t i = 0; i < count; ++i) entries_[first + i] = VlcEntry{it.symbol, static_cast<uint8_t>(it.length)};
    }
}

}  // namespace wmv_decoder::vlc
