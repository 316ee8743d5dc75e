// Byte buffers written inline in tests: bytes_of("text") and bytes_of({0x01, 0xff}).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lumo::testing {

// The characters of `s` as bytes.
std::vector<uint8_t> bytes_of(std::string_view s);
// Each value's low 8 bits.
std::vector<uint8_t> bytes_of(std::initializer_list<int> values);

}  // namespace lumo::testing
