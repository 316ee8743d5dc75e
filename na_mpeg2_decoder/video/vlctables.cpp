#include "na_mpeg2_decoder/video/vlctables.h"

#include <span>

#include "na_mpeg2_decoder/mpeg_tables.h"
#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

template <size_t N>
Vlc make_vlc(unsigned bits, const tables::VlcCode (&codes)[N]) {
    std::vector<uint8_t> lengths;
    std::vector<uint32_t> values;
    std::vector<int16_t> symbols;
    for (const auto& c : codes) {
        lengths.push_back(c.length);
        values.push_back(c.code);
        symbols.push_back(c.symbol);
    }
    return Vlc(bits, lengths, values, std::span<const int16_t>(symbols));
}

}  // namespace

DctVlc::DctVlc(const Vlc& vlc) {
    const auto& src = vlc.table();
    table_.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        const Vlc::Entry e = src[i];
        DctEntry& d = table_[i];
        if (e.length < 0) {
            d = DctEntry{e.symbol, e.length, 0};
        } else if (e.length == 0) {
            d = DctEntry{};
        } else if (e.symbol == 111) {
            d = DctEntry{0, e.length, 65};
        } else if (e.symbol == 112) {
            d = DctEntry{kDctEob, e.length, 0};
        } else {
            d = DctEntry{static_cast<int16_t>(tables::kDctLevel[e.symbol]), e.length,
                         static_cast<uint8_t>(tables::kDctRun[e.symbol] + 1)};
        }
    }
    signed_ = table_;
    for (DctEntry& d : signed_)
        if (d.length > 0 && d.run1 != 65 && d.level != kDctEob) ++d.length;
}

const VlcTables& vlc_tables() {
    // A function-local static is initialised once, thread-safely, and read-only afterwards.
    static const VlcTables tables{
        make_vlc(9, tables::kDcSizeLuma),
        make_vlc(9, tables::kDcSizeChroma),
        make_vlc(8, tables::kMotionCode),
        make_vlc(9, tables::kMbAddressIncrement),
        make_vlc(9, tables::kCodedBlockPattern),
        make_vlc(6, tables::kMbTypeP),
        make_vlc(6, tables::kMbTypeB),
        DctVlc(make_vlc(9, tables::kDctTableZero)),
        DctVlc(make_vlc(9, tables::kDctTableOne)),
    };
    return tables;
}

}  // namespace na_mpeg2_decoder::video
