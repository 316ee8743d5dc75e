// Game code pages: the legacy encoding a game stores its text in, with decoders and encoders that
// behave as the WHATWG Encoding Standard's.
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lumo::utils {

enum class Nls : uint8_t {
    ShiftJIS = 0,
    GBK = 1,
    UTF8 = 2,
    Cp949 = 3,   // EUC-KR
    Cp1251 = 4,  // windows-1251
};

struct DecodedText {
    std::string text;       // UTF-8
    bool replaced = false;  // malformed input was replaced by U+FFFD
};

// "ShiftJIS", "GBK", "UTF8", "Cp949", "Cp1251".
std::string_view nls_display_name(Nls nls);

// Decodes bytes in the code page; a UTF-8 or UTF-16 byte-order mark overrides it and is removed
// (EF BB BF when more than 2 bytes, else FF FE: UTF-16LE, FE FF: UTF-16BE). Malformed input becomes
// U+FFFD and sets `replaced`. GBK reads as gb18030 (four-byte sequences included, 0x80 is the euro
// sign). Never fails; allocates nothing but the returned text.
DecodedText nls_decode(Nls nls, std::span<const uint8_t> bytes);
inline DecodedText nls_decode(Nls nls, std::string_view bytes) {
    return nls_decode(nls, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Encodes UTF-8 text; characters the code page lacks become "&#NNNN;" (malformed UTF-8 in the input
// reads as U+FFFD, so it becomes "&#65533;"). UTF8 copies the bytes unchanged. GBK writes no
// four-byte gb18030 sequences. Never fails.
std::string nls_encode(Nls nls, std::string_view utf8);

// Parses a configuration name ("sjis", "gbk", "utf-8", ...), ASCII case-insensitively and without
// trimming; anything else is the error "unknown NLS '<name as given>', valid values: ...".
Result<Nls> nls_from_str(std::string_view name);

}  // namespace lumo::utils

template <>
struct fmt::formatter<lumo::utils::Nls> : fmt::formatter<std::string_view> {
    auto format(lumo::utils::Nls nls, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(lumo::utils::nls_display_name(nls), ctx);
    }
};
