#include "na_mpeg2_decoder/video/vlctables.h"

#include <span>

#include "na_mpeg2_decoder/mpeg_tables.h"
#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

// The table of a code list; the shipped lists always build (the tests read back every code), anything
// else gives the empty table, in which no pattern is a code.
template <size_t N>
Vlc make_vlc(unsigned bits, const tables::VlcCode (&codes)[N]) {
    std::vector<lumo::utils::VlcCode> list;
    for (const auto& c : codes) list.push_back({c.code, c.length, c.symbol});
    auto vlc = Vlc::build(bits, list);
    return vlc.ok() ? vlc.release_value() : Vlc{};
}

}  // namespace

DctVlc::DctVlc(const Vlc& vlc) {
    const auto& src = vlc.table();
    table_.resize(src.size());
    for (size_t i = 0; i < src.size(); ++i) {
        const Vlc::Entry e = src[i];
        DctEntry& d = table_[i];
        if (e.length < 0) {
            d = DctEntry{e.symbol, static_cast<int8_t>(e.length), 0};
        } else if (e.length == 0) {
            d = DctEntry{};
        } else if (e.symbol == 111) {
            d = DctEntry{0, static_cast<int8_t>(e.length), 65};
        } else if (e.symbol == 112) {
            d = DctEntry{kDctEob, static_cast<int8_t>(e.length), 0};
        } else {
            d = DctEntry{static_cast<int16_t>(tables::kDctLevel[e.symbol]), static_cast<int8_t>(e.length),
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
