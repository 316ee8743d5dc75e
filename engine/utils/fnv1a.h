// The 64-bit FNV-1a hash: h = (h ^ unit) × prime for each unit, starting from the offset basis. The
// units are bytes, except where a format folds wider words (the frame hash takes 8-byte words).
#pragma once

#include <cstdint>
#include <span>

namespace lumo::utils {

inline constexpr uint64_t FNV1A64_OFFSET = 0xcbf29ce484222325ull;
inline constexpr uint64_t FNV1A64_PRIME = 0x100000001b3ull;

// Folds one unit into h.
constexpr uint64_t fnv1a64(uint64_t h, uint64_t unit) { return (h ^ unit) * FNV1A64_PRIME; }

// Folds each byte into h.
constexpr uint64_t fnv1a64(uint64_t h, std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) h = fnv1a64(h, uint64_t{b});
    return h;
}

}  // namespace lumo::utils
