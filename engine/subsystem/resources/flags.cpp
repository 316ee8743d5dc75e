/*
 * Stores single-bit flags in a sparse byte map and condenses the map into a digest, counts and a
 * short list. Writing may add bytes to the map, reading does not, and the summary depends on which
 * bytes are present as well as on which bits are set.
 */
#include "engine/subsystem/resources/flags.h"

#include "engine/utils/fnv1a.h"

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

void flag_set(FlagBytes& flags, uint32_t n, bool on) {
    if (n >= kFlagCount) return;
    // Indexing creates a missing byte, so even clearing an unset flag stores a 0. Flag 19 lands in
    // byte 2, bit 3.
    uint8_t& byte = flags[static_cast<uint8_t>(n / 8)];
    uint8_t bit = static_cast<uint8_t>(1u << (n % 8));
    byte = on ? static_cast<uint8_t>(byte | bit) : static_cast<uint8_t>(byte & ~bit);
}

bool flag_get(const FlagBytes& flags, uint32_t n) {
    if (n >= kFlagCount) return false;
    auto it = flags.find(static_cast<uint8_t>(n / 8));
    return it != flags.end() && (it->second & (1u << (n % 8))) != 0;
}

FlagSummary flag_summary(const FlagBytes& flags) {
    FlagSummary out;
    uint64_t hash = utils::FNV1A64_OFFSET;
    // The map is ordered by byte index already.
    for (const auto& [index, byte] : flags) {
        // Hashed before zero bytes are skipped, so a stored 0 and an absent byte give different
        // digests.
        hash = utils::fnv1a64(hash, index);
        hash = utils::fnv1a64(hash, byte);
        if (byte == 0) continue;
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if ((byte & (1u << bit)) == 0) continue;
            // Only the list is capped; set_count goes on counting.
            if (out.items.size() < kFlagSummaryItems) out.items.push_back(fmt::format("flag:{}:{}", index, bit));
            ++out.set_count;
        }
    }
    out.bit_count = static_cast<uint64_t>(flags.size()) * 8;  // at most 256 bytes: cannot saturate
    out.digest = fmt::format("{:016x}", hash);
    return out;
}

}  // namespace lumo::subsystem::resources
