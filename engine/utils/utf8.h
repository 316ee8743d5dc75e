// UTF-8 well-formedness, shared by every module that takes text from outside.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace lumo::utils {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
inline bool is_valid_utf8(std::span<const uint8_t> bytes) {
    return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace lumo::utils
