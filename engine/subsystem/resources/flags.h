// The 2048 script flags, eight to a byte: flag n is bit n mod 8 of byte n / 8. The World keeps the
// bytes in a map; a byte never written is absent and reads as 0, a byte once written stays (also at
// 0). The global save data stores the map; the host's engine-state export reads its summary.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lumo::subsystem::resources {

inline constexpr uint32_t kFlagCount = 2048;
inline constexpr size_t kFlagSummaryItems = 64;

using FlagBytes = std::map<uint8_t, uint8_t>;

// Digest of the flags for the host.
struct FlagSummary {
    std::string digest;              // 64-bit FNV-1a over (index, byte) pairs, 16 lower-case hex digits
    uint64_t bit_count = 0;          // stored bytes x 8
    uint64_t set_count = 0;          // set bits
    std::vector<std::string> items;  // "flag:{byte}:{bit}" per set bit in order, at most 64
    bool operator==(const FlagSummary&) const = default;
};

// Sets or clears flag n; a flag number of 2048 or more changes nothing.
void flag_set(FlagBytes& flags, uint32_t n, bool on);
// Whether flag n is set (false for 2048 or more).
bool flag_get(const FlagBytes& flags, uint32_t n);
FlagSummary flag_summary(const FlagBytes& flags);

}  // namespace lumo::subsystem::resources
