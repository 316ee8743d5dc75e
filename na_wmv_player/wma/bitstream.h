// The WMA decoders' bits: the engine's bit reader with the WMA end rule (bits at or past the end read
// as zero and the position stops 8 bits past the end, so the decoders check overruns themselves where
// the format says so), and the WMA-only reads on top of it.
#pragma once

#include "engine/utils/bit_reader.h"
#include "na_wmv_player/api.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

using BitReader = lumo::utils::BitReader;

// A reader over all of `data`.
inline BitReader reader_over(std::span<const uint8_t> data) { return BitReader(data, lumo::utils::Slack::byte); }
// A reader over the first `size_bits` bits of `data`; more bits than the bytes hold is refused.
DecodeResult<BitReader> reader_over_bits(std::span<const uint8_t> data, size_t size_bits);

// The next n bits; more than 32 is refused.
DecodeResult<uint32_t> read_bits(BitReader& reader, unsigned n);
// A width prefix (0: 8, 10: 16, 110: 24, 111: 31 bits) and then a value of that width.
uint32_t read_large_value(BitReader& reader);

struct BitReservoir {
    // The next n bits of the reader packed into ceil(n / 8) bytes from the most significant bit,
    // a final partial byte padded with zeros at the bottom.
    static std::vector<uint8_t> append_bits(BitReader& reader, size_t n);
};

}  // namespace wmv_decoder::wma
