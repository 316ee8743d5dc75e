// Placeholder until the code-page tables land: UTF-8 only.
#include "engine/utils/nls.h"
namespace lumo::utils {
std::string_view nls_display_name(Nls nls) {
    switch (nls) { case Nls::ShiftJIS: return "ShiftJIS"; case Nls::GBK: return "GBK"; case Nls::UTF8: return "UTF8"; case Nls::Cp949: return "Cp949"; case Nls::Cp1251: return "Cp1251"; }
    return "?";
}
DecodedText nls_decode(Nls, std::span<const uint8_t> bytes) { return {std::string(bytes.begin(), bytes.end()), false}; }
std::string nls_encode(Nls, std::string_view utf8) { return std::string(utf8); }
Result<Nls> nls_from_str(std::string_view name) { return Error::format("unknown NLS '{}', valid values: sjis, gbk, utf8, cp949, cp1251", name); }
}
