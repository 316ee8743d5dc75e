// Code pages. The decoders and encoders follow the WHATWG Encoding Standard's algorithms: Shift_JIS,
// GBK (the gb18030 decoder, which reads GBK and four-byte gb18030 alike; the gb18030 encoder with its
// GBK flag), EUC-KR, windows-1251, UTF-8 and UTF-16LE/BE; malformed input becomes U+FFFD, characters
// an encoder cannot represent become HTML decimal references. The mapping tables are generated from
// the standard's index files (engine/utils/nls_tables.cpp), index gb18030 as updated for GB18030-2022.
//
// Decoding is on the VM's hot path (every string literal push): it allocates nothing but the output
// string, sized once for the worst case, and every table lookup is direct (the four-byte gb18030
// ranges are a bisection over ~200 entries). Encoding builds its reverse maps once, on first use.
#include "engine/utils/nls.h"
#include "engine/utils/ascii.h"

#include "engine/utils/nls_tables.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::utils {
namespace {

namespace tables = nls_tables;

constexpr uint32_t kReplacementCharacter = 0xFFFD;

// Every decoder writes at most 3 UTF-8 bytes per input byte (a lone byte that becomes U+FFFD or a
// half-width katakana is the worst case), so the output is sized once and written through a pointer.
constexpr size_t kMaxOutputPerByte = 3;

class Sink {
public:
    explicit Sink(char* out) : out_(out) {}

    void byte(uint8_t b) { *out_++ = static_cast<char>(b); }

    void code_point(uint32_t cp) {
        if (cp < 0x80) {
            *out_++ = static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out_++ = static_cast<char>(0xC0 | (cp >> 6));
            *out_++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out_++ = static_cast<char>(0xE0 | (cp >> 12));
            *out_++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out_++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out_++ = static_cast<char>(0xF0 | (cp >> 18));
            *out_++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out_++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out_++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    void error() {
        replaced_ = true;
        code_point(kReplacementCharacter);
    }

    char* end() const { return out_; }
    bool replaced() const { return replaced_; }

private:
    char* out_;
    bool replaced_ = false;
};

constexpr bool in_range(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// ---- UTF-8 -------------------------------------------------------------------------------------

struct Utf8Step {
    uint32_t code_point;
    bool ok;
};

// Reads the code point at p[i] and moves i past it. A malformed sequence yields U+FFFD and i moves past
// its maximal subpart only: the byte that broke the sequence is read again as a new start.
inline Utf8Step utf8_next(const uint8_t* p, size_t n, size_t& i) {
    const uint8_t b = p[i++];
    if (b < 0x80) return {b, true};
    uint32_t cp = 0;
    int needed = 0;
    uint8_t lower = 0x80;
    uint8_t upper = 0xBF;
    if (in_range(b, 0xC2, 0xDF)) {
        needed = 1;
        cp = b & 0x1F;
    } else if (in_range(b, 0xE0, 0xEF)) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0x0F;
    } else if (in_range(b, 0xF0, 0xF4)) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x07;
    } else {
        return {kReplacementCharacter, false};
    }
    for (; needed > 0; --needed) {
        if (i >= n) return {kReplacementCharacter, false};  // truncated at the end: one U+FFFD
        const uint8_t c = p[i];
        if (c < lower || c > upper) return {kReplacementCharacter, false};
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (c & 0x3F);
        ++i;
    }
    return {cp, true};
}

void decode_utf8(const uint8_t* p, size_t n, Sink& out) {
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out.byte(p[i++]);
            continue;
        }
        const Utf8Step step = utf8_next(p, n, i);
        if (step.ok) {
            out.code_point(step.code_point);
        } else {
            out.error();
        }
    }
}

// ---- UTF-16 ------------------------------------------------------------------------------------

template <bool kBigEndian>
void decode_utf16(const uint8_t* p, size_t n, Sink& out) {
    uint32_t lead_surrogate = 0;
    size_t i = 0;
    for (; i + 1 < n; i += 2) {
        const uint32_t unit = kBigEndian ? (uint32_t{p[i]} << 8) | p[i + 1] : p[i] | (uint32_t{p[i + 1]} << 8);
        if (lead_surrogate != 0) {
            const uint32_t lead = lead_surrogate;
            lead_surrogate = 0;
            if (in_range(unit, 0xDC00, 0xDFFF)) {
                out.code_point(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            out.error();  // the unit itself is read again below
        }
        if (in_range(unit, 0xD800, 0xDBFF)) {
            lead_surrogate = unit;
        } else if (in_range(unit, 0xDC00, 0xDFFF)) {
            out.error();
        } else {
            out.code_point(unit);
        }
    }
    // A pending lead surrogate and/or an odd last byte: one error for both.
    if (lead_surrogate != 0 || i < n) out.error();
}

// ---- Shift_JIS ---------------------------------------------------------------------------------

void decode_shift_jis(const uint8_t* p, size_t n, Sink& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b <= 0x80) {  // ASCII and 0x80 map to themselves
            out.code_point(b);
            ++i;
            continue;
        }
        if (in_range(b, 0xA1, 0xDF)) {  // half-width katakana
            out.code_point(0xFF61 - 0xA1 + b);
            ++i;
            continue;
        }
        if (!in_range(b, 0x81, 0x9F) && !in_range(b, 0xE0, 0xFC)) {  // 0xA0, 0xFD..0xFF
            out.error();
            ++i;
            continue;
        }
        if (i + 1 >= n) {  // lead byte at the end of the input
            out.error();
            break;
        }
        const uint8_t trail = p[i + 1];
        if (in_range(trail, 0x40, 0x7E) || in_range(trail, 0x80, 0xFC)) {
            const uint32_t offset = trail < 0x7F ? 0x40 : 0x41;
            const uint32_t lead_offset = b < 0xA0 ? 0x81 : 0xC1;
            const uint32_t pointer = (b - lead_offset) * 188 + trail - offset;  // < kJis0208Size
            if (in_range(pointer, 8836, 10715)) {  // user-defined area: private use
                out.code_point(0xE000 - 8836 + pointer);
                i += 2;
                continue;
            }
            const uint16_t cp = tables::kJis0208[pointer];
            if (cp != 0) {
                out.code_point(cp);
                i += 2;
                continue;
            }
        }
        out.error();
        i += trail < 0x80 ? 1 : 2;  // an ASCII trail byte is read again on its own
    }
}

// ---- EUC-KR ------------------------------------------------------------------------------------

void decode_euc_kr(const uint8_t* p, size_t n, Sink& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            out.byte(b);
            ++i;
            continue;
        }
        if (!in_range(b, 0x81, 0xFE)) {  // 0x80, 0xFF
            out.error();
            ++i;
            continue;
        }
        if (i + 1 >= n) {
            out.error();
            break;
        }
        const uint8_t trail = p[i + 1];
        if (in_range(trail, 0x41, 0xFE)) {
            const uint16_t cp = tables::kEucKr[(b - 0x81) * 190 + (trail - 0x41)];
            if (cp != 0) {
                out.code_point(cp);
                i += 2;
                continue;
            }
        }
        out.error();
        i += trail < 0x80 ? 1 : 2;
    }
}

// ---- gb18030 (GBK) -----------------------------------------------------------------------------

// The code point of a four-byte pointer, or 0 when there is none.
uint32_t gb18030_ranges_code_point(uint32_t pointer) {
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
    if (pointer == 7457) return 0xE7C7;
    // The last range starting at or before the pointer (the first range starts at 0).
    const auto* first = tables::kGb18030Ranges;
    const auto* last = first + tables::kGb18030RangesSize;
    const auto* it = std::upper_bound(first, last, pointer,
                                      [](uint32_t v, const tables::Gb18030Range& r) { return v < r.pointer; });
    --it;
    return it->code_point + pointer - it->pointer;
}

void decode_gb18030(const uint8_t* p, size_t n, Sink& out) {
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            out.byte(b);
            ++i;
            continue;
        }
        if (b == 0x80) {
            out.code_point(0x20AC);
            ++i;
            continue;
        }
        if (b == 0xFF) {
            out.error();
            ++i;
            continue;
        }
        // b is a first byte 0x81..0xFE.
        if (i + 1 >= n) {
            out.error();
            break;
        }
        const uint8_t second = p[i + 1];
        if (in_range(second, 0x30, 0x39)) {
            // Four-byte sequence: first, digit, 0x81..0xFE, digit.
            if (i + 2 >= n) {
                out.error();
                break;
            }
            const uint8_t third = p[i + 2];
            if (!in_range(third, 0x81, 0xFE)) {
                out.error();
                i += 1;  // the digit and this byte are read again
                continue;
            }
            if (i + 3 >= n) {
                out.error();
                break;
            }
            const uint8_t fourth = p[i + 3];
            if (!in_range(fourth, 0x30, 0x39)) {
                out.error();
                i += 1;  // second, third and fourth are read again
                continue;
            }
            const uint32_t pointer = (b - 0x81) * (10 * 126 * 10) + (second - 0x30) * (10 * 126) + (third - 0x81) * 10 +
                                     (fourth - 0x30);
            const uint32_t cp = gb18030_ranges_code_point(pointer);
            if (cp != 0) {
                out.code_point(cp);
            } else {
                out.error();
            }
            i += 4;
            continue;
        }
        if (in_range(second, 0x40, 0x7E) || in_range(second, 0x80, 0xFE)) {
            const uint32_t offset = second < 0x7F ? 0x40 : 0x41;
            const uint16_t cp = tables::kGb18030[(b - 0x81) * 190 + (second - offset)];
            if (cp != 0) {
                out.code_point(cp);
                i += 2;
                continue;
            }
        }
        out.error();
        i += second < 0x80 ? 1 : 2;
    }
}

// ---- windows-1251 ------------------------------------------------------------------------------

void decode_windows_1251(const uint8_t* p, size_t n, Sink& out) {
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            out.byte(b);
            continue;
        }
        const uint16_t cp = tables::kWindows1251[b - 0x80];
        if (cp != 0) {
            out.code_point(cp);
        } else {
            out.error();
        }
    }
}

// ---- Encoders ----------------------------------------------------------------------------------

// Code point -> first pointer + 1 (0: not in the index) for the BMP, built once on first use.
class ReverseIndex {
public:
    // Pointers in [skip_first, skip_last] are left out of the reverse map.
    ReverseIndex(const uint16_t* table, size_t size, size_t skip_first = 1, size_t skip_last = 0) {
        for (size_t pointer = 0; pointer < size; ++pointer) {
            if (pointer >= skip_first && pointer <= skip_last) continue;
            const uint16_t cp = table[pointer];
            if (cp != 0 && map_[cp] == 0) map_[cp] = static_cast<uint16_t>(pointer + 1);
        }
    }

    // The table, then encoder-only mappings of code points the table does not hold.
    ReverseIndex(const uint16_t* table, size_t size, std::span<const tables::Gb18030PuaEncode> encode_only)
        : ReverseIndex(table, size) {
        for (const tables::Gb18030PuaEncode& e : encode_only) {
            if (map_[e.code_point] == 0) map_[e.code_point] = static_cast<uint16_t>(e.pointer + 1);
        }
    }

    // The first pointer of the code point, or -1.
    int32_t pointer(uint32_t cp) const { return cp < map_.size() ? int32_t{map_[cp]} - 1 : -1; }

private:
    std::array<uint16_t, 0x10000> map_{};
};

static_assert(tables::kJis0208Size < 0xFFFF && tables::kEucKrSize < 0xFFFF && tables::kGb18030Size < 0xFFFF);

const ReverseIndex& shift_jis_reverse() {
    // The Shift_JIS encoder ignores pointers 8272..8835 (duplicates of the NEC and IBM rows).
    static const ReverseIndex index(tables::kJis0208, tables::kJis0208Size, 8272, 8835);
    return index;
}

const ReverseIndex& euc_kr_reverse() {
    static const ReverseIndex index(tables::kEucKr, tables::kEucKrSize);
    return index;
}

const ReverseIndex& gb18030_reverse() {
    // The private-use code points that the index held before its GB18030-2022 update still encode as
    // their former byte pairs, which now decode to the standard code points.
    static const ReverseIndex index(tables::kGb18030, tables::kGb18030Size, tables::kGb18030PuaEncodes);
    return index;
}

void append_reference(std::string& out, uint32_t cp) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + cp % 10);
        cp /= 10;
    } while (cp != 0);
    out += "&#";
    while (count > 0) out += digits[--count];
    out += ';';
}

void append_pair(std::string& out, uint32_t lead, uint32_t trail) {
    out += static_cast<char>(lead);
    out += static_cast<char>(trail);
}

void encode_shift_jis(std::string& out, uint32_t cp) {
    if (cp <= 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    if (cp == 0xA5) {
        out += '\x5C';
        return;
    }
    if (cp == 0x203E) {
        out += '\x7E';
        return;
    }
    if (in_range(cp, 0xFF61, 0xFF9F)) {
        out += static_cast<char>(cp - 0xFF61 + 0xA1);
        return;
    }
    if (cp == 0x2212) cp = 0xFF0D;
    const int32_t pointer = shift_jis_reverse().pointer(cp);
    if (pointer < 0) {
        append_reference(out, cp);
        return;
    }
    const uint32_t lead = static_cast<uint32_t>(pointer) / 188;
    const uint32_t lead_offset = lead < 0x1F ? 0x81 : 0xC1;
    const uint32_t trail = static_cast<uint32_t>(pointer) % 188;
    const uint32_t offset = trail < 0x3F ? 0x40 : 0x41;
    append_pair(out, lead + lead_offset, trail + offset);
}

void encode_euc_kr(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    const int32_t pointer = euc_kr_reverse().pointer(cp);
    if (pointer < 0) {
        append_reference(out, cp);
        return;
    }
    append_pair(out, static_cast<uint32_t>(pointer) / 190 + 0x81, static_cast<uint32_t>(pointer) % 190 + 0x41);
}

// The gb18030 encoder with its GBK flag set: no four-byte output.
void encode_gbk(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    if (cp == 0xE5E5) {
        append_reference(out, cp);
        return;
    }
    if (cp == 0x20AC) {
        out += '\x80';
        return;
    }
    const int32_t pointer = gb18030_reverse().pointer(cp);
    if (pointer < 0) {
        append_reference(out, cp);
        return;
    }
    const uint32_t lead = static_cast<uint32_t>(pointer) / 190 + 0x81;
    const uint32_t trail = static_cast<uint32_t>(pointer) % 190;
    const uint32_t offset = trail < 0x3F ? 0x40 : 0x41;
    append_pair(out, lead, trail + offset);
}

void encode_windows_1251(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
        return;
    }
    // 128 entries: a scan is cheaper than any map.
    for (size_t pointer = 0; pointer < tables::kWindows1251Size; ++pointer) {
        if (tables::kWindows1251[pointer] == cp) {
            out += static_cast<char>(0x80 + pointer);
            return;
        }
    }
    append_reference(out, cp);
}

template <typename EncodeOne>
std::string encode_with(std::string_view utf8, EncodeOne encode_one) {
    std::string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            out += static_cast<char>(p[i++]);
            continue;
        }
        // Malformed UTF-8 in the input reads as U+FFFD, which no legacy code page holds.
        encode_one(out, utf8_next(p, n, i).code_point);
    }
    return out;
}

enum class Decoder : uint8_t { ShiftJis, Gb18030, Utf8, EucKr, Windows1251, Utf16Le, Utf16Be };

Decoder decoder_for(Nls nls) {
    switch (nls) {
        case Nls::ShiftJIS: return Decoder::ShiftJis;
        case Nls::GBK: return Decoder::Gb18030;
        case Nls::UTF8: return Decoder::Utf8;
        case Nls::Cp949: return Decoder::EucKr;
        case Nls::Cp1251: return Decoder::Windows1251;
    }
    return Decoder::Utf8;  // a value outside the enum (a corrupt byte) reads as UTF-8
}

}  // namespace

std::string_view nls_display_name(Nls nls) {
    switch (nls) {
        case Nls::ShiftJIS: return "ShiftJIS";
        case Nls::GBK: return "GBK";
        case Nls::UTF8: return "UTF8";
        case Nls::Cp949: return "Cp949";
        case Nls::Cp1251: return "Cp1251";
    }
    return "?";
}

DecodedText nls_decode(Nls nls, std::span<const uint8_t> bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    Decoder decoder = decoder_for(nls);

    // A byte-order mark overrides the code page and is removed.
    if (n > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        decoder = Decoder::Utf8;
        p += 3;
        n -= 3;
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        decoder = Decoder::Utf16Le;
        p += 2;
        n -= 2;
    } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        decoder = Decoder::Utf16Be;
        p += 2;
        n -= 2;
    }

    DecodedText result;
    if (n == 0) return result;

    // Every byte-oriented decoder maps a leading run of ASCII bytes to itself: copy it as is and size
    // the rest for the worst case.
    size_t ascii = 0;
    if (decoder != Decoder::Utf16Le && decoder != Decoder::Utf16Be) {
        while (ascii < n && p[ascii] < 0x80) ++ascii;
    }
    result.text.resize(ascii + (n - ascii) * kMaxOutputPerByte);
    char* base = result.text.data();
    std::memcpy(base, p, ascii);
    Sink sink(base + ascii);
    const uint8_t* rest = p + ascii;
    const size_t rest_size = n - ascii;
    switch (decoder) {
        case Decoder::ShiftJis: decode_shift_jis(rest, rest_size, sink); break;
        case Decoder::Gb18030: decode_gb18030(rest, rest_size, sink); break;
        case Decoder::Utf8: decode_utf8(rest, rest_size, sink); break;
        case Decoder::EucKr: decode_euc_kr(rest, rest_size, sink); break;
        case Decoder::Windows1251: decode_windows_1251(rest, rest_size, sink); break;
        case Decoder::Utf16Le: decode_utf16<false>(rest, rest_size, sink); break;
        case Decoder::Utf16Be: decode_utf16<true>(rest, rest_size, sink); break;
    }
    result.text.resize(static_cast<size_t>(sink.end() - base));
    result.replaced = sink.replaced();
    return result;
}

std::string nls_encode(Nls nls, std::string_view utf8) {
    switch (nls) {
        case Nls::ShiftJIS: return encode_with(utf8, encode_shift_jis);
        case Nls::GBK: return encode_with(utf8, encode_gbk);
        case Nls::Cp949: return encode_with(utf8, encode_euc_kr);
        case Nls::Cp1251: return encode_with(utf8, encode_windows_1251);
        case Nls::UTF8: break;
    }
    return std::string(utf8);  // UTF8 (and a value outside the enum): the bytes unchanged
}

Result<Nls> nls_from_str(std::string_view name) {
    struct Entry {
        std::string_view name;
        Nls nls;
    };
    static constexpr std::array<Entry, 21> kNames{{
        {"sjis", Nls::ShiftJIS},     {"shiftjis", Nls::ShiftJIS},    {"shift_jis", Nls::ShiftJIS},
        {"shift-jis", Nls::ShiftJIS}, {"cp932", Nls::ShiftJIS},       {"gbk", Nls::GBK},
        {"cp936", Nls::GBK},          {"gb2312", Nls::GBK},           {"gb18030", Nls::GBK},
        {"utf8", Nls::UTF8},          {"utf-8", Nls::UTF8},           {"cp949", Nls::Cp949},
        {"uhc", Nls::Cp949},          {"euc-kr", Nls::Cp949},         {"euc_kr", Nls::Cp949},
        {"korean", Nls::Cp949},       {"cp1251", Nls::Cp1251},        {"windows1251", Nls::Cp1251},
        {"windows-1251", Nls::Cp1251}, {"cyrillic", Nls::Cp1251},     {"russian", Nls::Cp1251},
    }};
    // Lower-case ASCII letters only; no trimming. Longer names cannot match any entry.
    char lowered[16];
    if (name.size() <= sizeof(lowered)) {
        for (size_t i = 0; i < name.size(); ++i) {
            lowered[i] = ascii_lower(name[i]);
        }
        const std::string_view key(lowered, name.size());
        for (const Entry& e : kNames) {
            if (e.name == key) return e.nls;
        }
    }
    return Error::format("unknown NLS '{}', valid values: sjis, gbk, utf8, cp949, cp1251", name);
}

}  // namespace lumo::utils
