#include "na_wmv_player/wma/vlc.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

uint32_t read_table_entry(const void* table, size_t index, int stride, int width) {
    const auto* p = static_cast<const uint8_t*>(table) + index * static_cast<size_t>(stride);
    switch (width) {
    case 1: return p[0];
    case 2: return uint32_t{p[0]} | uint32_t{p[1]} << 8;
    case 4: return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    default: return 0;
    }
}

namespace {

DecoderError length_error(const char* what) { return DecoderError::invalid_data(what); }

}  // namespace

DecodeResult<Vlc> Vlc::create(int bits, size_t count, VlcTableData lengths, VlcTableData codes, VlcTableData symbols,
                              int /*flags*/) {
    Vlc vlc;
    vlc.bits_ = bits;
    const int len_max = std::min(3 * bits, 32);
    std::vector<VlcCode> list;
    list.reserve(count);
    auto symbol_of = [&](size_t i) -> uint16_t {
        return symbols.data ? static_cast<uint16_t>(read_table_entry(symbols.data, i, symbols.stride, symbols.width))
                            : static_cast<uint16_t>(i);
    };
    auto take = [&](size_t i, bool long_codes) -> VoidDecodeResult {
        uint32_t len = read_table_entry(lengths.data, i, lengths.stride, lengths.width);
        bool is_long = static_cast<int>(len) > bits;
        if (len == 0 || is_long != long_codes) return {};
        if (static_cast<int>(len) > len_max) return DecoderError::invalid_data(fmt::format("Too long VLC ({})", len));
        uint32_t code = read_table_entry(codes.data, i, codes.stride, codes.width);
        if (len < 32 && code >= (1u << len))
            return DecoderError::invalid_data(fmt::format("Invalid code {:x} for {}", code, i));
        list.push_back({len == 32 ? code : code << (32 - len), symbol_of(i), static_cast<uint8_t>(len)});
        return {};
    };
    for (size_t i = 0; i < count; ++i) TRY(take(i, true));
    std::stable_sort(list.begin(), list.end(),
                     [](const VlcCode& a, const VlcCode& b) { return (a.code >> 1) < (b.code >> 1); });
    for (size_t i = 0; i < count; ++i) TRY(take(i, false));
    TRY(vlc.build_table(bits, list));
    return vlc;
}

DecodeResult<Vlc> Vlc::from_lengths(int bits, size_t count, const int8_t* lengths, VlcTableData symbols,
                                    int symbol_offset, int /*flags*/) {
    Vlc vlc;
    vlc.bits_ = bits;
    const int len_max = std::min(3 * bits, 32);
    std::vector<VlcCode> list;
    list.reserve(count);
    uint64_t code = 0;
    for (size_t i = 0; i < count; ++i) {
        int len = lengths[i];
        if (len == 0) continue;
        int l = len < 0 ? -len : len;
        if (l > len_max || (l < 32 && (code & ((uint64_t{1} << (32 - l)) - 1)) != 0))
            return DecoderError::invalid_data(fmt::format("Invalid VLC (length {})", l));
        if (len > 0) {
            uint32_t sym = symbols.data ? read_table_entry(symbols.data, i, symbols.stride, symbols.width)
                                        : static_cast<uint32_t>(i);
            list.push_back({static_cast<uint32_t>(code), static_cast<uint16_t>(sym + static_cast<uint32_t>(symbol_offset)),
                            static_cast<uint8_t>(l)});
        }
        code += uint64_t{1} << (32 - l);
        if (code > (uint64_t{1} << 32)) return length_error("Overdetermined VLC tree");
    }
    TRY(vlc.build_table(bits, list));
    return vlc;
}

DecodeResult<int> Vlc::build_table(int w, std::span<VlcCode> codes) {
    if (w > 30) return DecoderError::invalid_data("table_nb_bits > 30");
    const int s = table_size_;
    table_size_ += 1 << w;
    if (table_size_ > table_allocated_) {
        table_allocated_ += 1 << bits_;
        if (table_allocated_ < table_size_) table_allocated_ = table_size_;
        table_.resize(static_cast<size_t>(table_allocated_));
    }
    size_t i = 0;
    while (i < codes.size()) {
        int n = codes[i].length;
        uint32_t k = codes[i].code;
        int32_t v = static_cast<int16_t>(codes[i].symbol);
        if (n <= w) {
            uint32_t j = k >> (32 - w);
            uint32_t nb = 1u << (w - n);
            for (uint32_t m = 0; m < nb; ++m) {
                Entry& e = table_[static_cast<size_t>(s) + j + m];
                if ((e.symbol != 0 || e.length != 0) && (e.symbol != v || e.length != n))
                    return DecoderError::invalid_data("incorrect VLC codes");
                e.symbol = v;
                e.length = n;
            }
            ++i;
            continue;
        }
        uint32_t prefix = k >> (32 - w);
        size_t first = i;
        int sub_bits = 0;
        while (i < codes.size() && codes[i].length > w && (codes[i].code >> (32 - w)) == prefix) {
            codes[i].code <<= w;
            codes[i].length = static_cast<uint8_t>(codes[i].length - w);
            sub_bits = std::max<int>(sub_bits, codes[i].length);
            ++i;
        }
        sub_bits = std::min(sub_bits, w);
        size_t slot = static_cast<size_t>(s) + prefix;
        table_[slot].length = -sub_bits;
        int start = TRY(build_table(sub_bits, codes.subspan(first, i - first)));
        table_[slot].symbol = start;
    }
    for (int m = 0; m < (1 << w); ++m) {
        Entry& e = table_[static_cast<size_t>(s + m)];
        if (e.length == 0) e.symbol = -1;
    }
    return s;
}

int Vlc::read_slow(BitReader& reader, int max_depth, Entry e) const {
    reader.skip(static_cast<unsigned>(bits_));
    int n = -e.length;
    uint32_t j = reader.peek(static_cast<unsigned>(n));
    e = table_[static_cast<size_t>(e.symbol) + j];
    if (max_depth == 2 || e.length >= 0) {
        if (e.length > 0) reader.skip(static_cast<unsigned>(e.length));
        return e.symbol;
    }
    reader.skip(static_cast<unsigned>(n));
    int m = -e.length;
    j = reader.peek(static_cast<unsigned>(m));
    e = table_[static_cast<size_t>(e.symbol) + j];
    if (e.length > 0) reader.skip(static_cast<unsigned>(e.length));
    return e.symbol;
}

}  // namespace wmv_decoder::wma
