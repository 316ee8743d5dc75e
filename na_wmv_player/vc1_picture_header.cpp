/*
 * Turns the leading bits of one coded picture into a PictureHeader, with separate routes for the
 * Simple/Main and the Advanced syntax that share the helpers for quantiser, motion modes and
 * bitplanes. Both routes pull fields from a single BitReader strictly in stream order, because the
 * presence of a field depends on sequence flags and on fields read before it. The quantiser has to
 * precede the P and B syntax, since PQUANT selects the motion-mode tables. A failed read returns
 * at once through TRY, so a half-filled header does not reach the caller.
 */
#include "na_wmv_player/vc1_picture_header.h"

#include <array>

#include <fmt/format.h>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::vc1 {

using vlc::BitReader;

namespace {

// BFRACTION by index (3-bit code, or 7 + BFRACTION_EXT); index 21 is invalid and 22 marks BI.
constexpr std::array<Fraction, 21> kBfraction = {{
    {1, 2}, {1, 3}, {2, 3}, {1, 4}, {3, 4}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {1, 6}, {5, 6},
    {1, 7}, {2, 7}, {3, 7}, {4, 7}, {5, 7}, {6, 7}, {1, 8}, {3, 8}, {5, 8}, {7, 8},
}};
// The escape code reaches 7 + 15 = 22, past the 21 table entries, so both of these values have to
// be caught before kBfraction is indexed.
constexpr uint32_t kBfractionInvalid = 21;
constexpr uint32_t kBfractionBi = 22;

// MVMODE and MVMODE2 by unary index, for PQUANT > 12 and PQUANT <= 12.
constexpr std::array<MvMode, 5> kMvModeHighQ = {MvMode::OneMvHalfPelBilinear, MvMode::OneMv, MvMode::OneMvHalfPel,
                                                MvMode::IntensityCompensation, MvMode::MixedMv};
constexpr std::array<MvMode, 5> kMvModeLowQ = {MvMode::OneMv, MvMode::MixedMv, MvMode::OneMvHalfPel,
                                               MvMode::IntensityCompensation, MvMode::OneMvHalfPelBilinear};
// Intensity compensation cannot be chosen a second time, so the MVMODE2 tables lack it. The unary
// read for them is capped at 3 and stays within their four entries.
constexpr std::array<MvMode, 4> kMvMode2HighQ = {MvMode::OneMvHalfPelBilinear, MvMode::OneMv, MvMode::OneMvHalfPel,
                                                 MvMode::MixedMv};
constexpr std::array<MvMode, 4> kMvMode2LowQ = {MvMode::OneMv, MvMode::MixedMv, MvMode::OneMvHalfPel,
                                                MvMode::OneMvHalfPelBilinear};

// TTFRM code → the block transform type code.
constexpr std::array<uint8_t, 4> kTtfrm = {0, 3, 6, 7};

// PQUANT of PQINDEX 0..31 with the implicit quantiser.
constexpr std::array<uint8_t, 32> kImplicitPquant = {0,  1,  2,  3,  4,  5,  6,  7,  8,  6,  7,
                                                     8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                     19, 20, 21, 22, 23, 24, 25, 27, 29, 31};

DecodeResult<uint32_t> bits(BitReader& r, unsigned n, std::string_view field) {
    return HeaderReader::read_bits(r, n, field);
}
DecodeResult<bool> flag(BitReader& r, std::string_view field) { return HeaderReader::read_flag(r, field); }

struct Planes {
    uint32_t width;
    uint32_t height;
};

// One header bitplane into `plane`/`raw`; a failed plane gives its own message.
VoidDecodeResult read_plane(BitReader& r, Planes size, std::optional<Bitplane>& plane, bool& raw,
                            std::string_view message) {
    auto decoded = decode_bitplane(r, size.width, size.height);
    if (!decoded) return DecoderError::invalid_data(std::string(message));
    // A raw plane has no bits in the header; its flags are coded with the macroblocks instead.
    // `plane` then stays empty, so users have to test `raw` before they touch it.
    raw = decoded->raw;
    if (!raw) plane = std::move(decoded->bits);
    return {};
}

// BFRACTION: sets B with its fraction, or BI.
VoidDecodeResult read_bfraction(BitReader& r, PictureHeader& h) {
    uint32_t index = TRY(bits(r, 3, "BFRACTION"));
    // Codes 0 to 6 are complete and 7 is an escape to four more bits. Escape plus extension 3
    // gives index 10, the fraction 5/6.
    if (index == 7) index += TRY(bits(r, 4, "BFRACTION_EXT"));
    if (index == kBfractionInvalid) return DecoderError::invalid_data("invalid VC-1 BFRACTION");
    if (index == kBfractionBi) {
        h.ptype = PictureType::BI;
        h.bfraction = {0, 1};
    } else {
        h.ptype = PictureType::B;
        h.bfraction = kBfraction[index];
    }
    return {};
}

// PQINDEX, PQUANT, HALFQP and the quantiser kind.
VoidDecodeResult read_quantizer(BitReader& r, const SequenceHeader& seq, PictureHeader& h) {
    const uint32_t pqindex = TRY(bits(r, 5, "PQINDEX"));
    if (pqindex == 0) return DecoderError::invalid_data("VC-1 PQINDEX is zero");
    h.pqindex = static_cast<uint8_t>(pqindex);
    // The implicit quantiser looks the step up, and the table falls back where the uniform kind
    // ends: PQINDEX 8 gives PQUANT 8, but 9 gives 6. The other modes take the index as it is.
    h.pquant = seq.quantizer == 0 ? kImplicitPquant[pqindex] : h.pqindex;
    // Presence hangs on PQINDEX, not PQUANT: index 9 may mean PQUANT 6, yet no HALFQP bit follows
    // it.
    h.halfqp = pqindex <= 8 ? TRY(flag(r, "HALFQP")) : false;
    switch (seq.quantizer) {
    case 0: h.pquantizer = pqindex <= 8; break;
    case 1: h.pquantizer = TRY(flag(r, "PQUANTIZER")); break;
    case 2: h.pquantizer = false; break;
    default: h.pquantizer = true; break;
    }
    return {};
}

VoidDecodeResult read_mvrange(BitReader& r, const SequenceHeader& seq, PictureHeader& h) {
    // Counts ones up to a zero, at most three: 0, 10, 110 and 111 give 0, 1, 2 and 3. Without
    // extended vectors no bit is consumed.
    h.mvrange = seq.extended_mv ? static_cast<uint8_t>(TRY(HeaderReader::read_unary(r, false, 3, "MVRANGE"))) : 0;
    return {};
}

// VOPDQUANT when DQUANT is set; a per-macroblock quantiser of every macroblock drops HALFQP.
VoidDecodeResult read_vopdquant(BitReader& r, const SequenceHeader& seq, PictureHeader& h) {
    if (seq.dquant == 0) return {};
    // Depends on read_quantizer having run: the alternative quantiser is an offset from PQUANT,
    // and a later quantiser read would overwrite the HALFQP that is dropped below.
    h.vopdquant = TRY(parse_vopdquant(r, seq.dquant, h.pquant));
    const VopDquant& q = h.vopdquant;
    if (q.dquantfrm && q.dqprofile == DqProfile::AllMacroblocks && !q.dqbilevel) h.halfqp = false;
    return {};
}

// MVTAB, CBPTAB, VOPDQUANT and TTMBF/TTFRM, shared by P and B.
VoidDecodeResult read_inter_tail(BitReader& r, const SequenceHeader& seq, PictureHeader& h) {
    h.mvtab = static_cast<uint8_t>(TRY(bits(r, 2, "MVTAB")));
    h.cbptab = static_cast<uint8_t>(TRY(bits(r, 2, "CBPTAB")));
    TRY(read_vopdquant(r, seq, h));
    if (seq.vs_transform) {
        h.ttmbf = TRY(flag(r, "TTMBF"));
        h.ttfrm = h.ttmbf ? kTtfrm[TRY(bits(r, 2, "TTFRM"))] : 0;
    } else {
        // Without variable-size transforms the header acts as if one picture-wide type, 8×8, had
        // been coded.
        h.ttmbf = true;
        h.ttfrm = 0;
    }
    return {};
}

VoidDecodeResult read_p_syntax(BitReader& r, const SequenceHeader& seq, Planes size, PictureHeader& h) {
    const bool high_q = h.pquant > 12;
    // Counts zeros up to a one, so 1, 01, 001, 0001 and 0000 give 0 to 4. The same code differs by
    // quantiser: 01 means MixedMv at PQUANT 12 and OneMv at 13.
    const uint32_t mode = TRY(HeaderReader::read_unary(r, true, 4, "MVMODE"));
    h.mvmode = high_q ? kMvModeHighQ[mode] : kMvModeLowQ[mode];
    // `mvmode` goes on saying whether intensity compensation applies, while `effective_mvmode`
    // holds the vector mode. Tests about vectors, such as the MixedMv one below, need the latter.
    h.effective_mvmode = h.mvmode;
    if (h.mvmode == MvMode::IntensityCompensation) {
        const uint32_t mode2 = TRY(HeaderReader::read_unary(r, true, 3, "MVMODE2"));
        h.effective_mvmode = high_q ? kMvMode2HighQ[mode2] : kMvMode2LowQ[mode2];
        h.lumscale = static_cast<uint8_t>(TRY(bits(r, 6, "LUMSCALE")));
        h.lumshift = static_cast<uint8_t>(TRY(bits(r, 6, "LUMSHIFT")));
    }
    if (h.effective_mvmode == MvMode::MixedMv)
        TRY(read_plane(r, size, h.mvtypemb_plane, h.mvtypemb_raw, "invalid VC-1 MVTYPE bitplane"));
    TRY(read_plane(r, size, h.skipmb_plane, h.skipmb_raw, "invalid VC-1 SKIPMB bitplane"));
    return read_inter_tail(r, seq, h);
}

VoidDecodeResult read_b_syntax(BitReader& r, const SequenceHeader& seq, Planes size, PictureHeader& h) {
    // One flag is enough because B pictures use neither four vectors per macroblock nor intensity
    // compensation here.
    h.mvmode = TRY(flag(r, "MVMODE_B")) ? MvMode::OneMv : MvMode::OneMvHalfPelBilinear;
    h.effective_mvmode = h.mvmode;
    TRY(read_plane(r, size, h.directmb_plane, h.directmb_raw, "invalid VC-1 DIRECTMB bitplane"));
    TRY(read_plane(r, size, h.skipmb_plane, h.skipmb_raw, "invalid VC-1 SKIPMB bitplane"));
    return read_inter_tail(r, seq, h);
}

bool is_intra(PictureType t) { return t == PictureType::I || t == PictureType::BI; }

// Fields such as FRMCNT, BF and RESPIC are read just to move the reader past them; their values
// are dropped. Leaving one out would shift each later field.
DecodeResult<PictureHeader> parse_simple_main(BitReader& r, const SequenceHeader& seq, Planes size, PictureHeader h) {
    if (seq.finterp_flag) TRY(flag(r, "INTERPFRM"));
    TRY(bits(r, 2, "FRMCNT"));
    if (seq.range_red) h.rangeredfrm = TRY(flag(r, "RANGEREDFRM"));
    // A set bit means P. After a clear bit, a second one is read only if the sequence allows B
    // pictures: set means I, clear leads to BFRACTION, which settles B or BI. With max_b_frames 0
    // the short circuit leaves that second bit unread.
    if (TRY(flag(r, "PTYPE"))) {
        h.ptype = PictureType::P;
    } else if (seq.max_b_frames == 0 || TRY(flag(r, "PTYPE"))) {
        h.ptype = PictureType::I;
    } else {
        TRY(read_bfraction(r, h));
    }
    if (is_intra(h.ptype)) TRY(bits(r, 7, "BF"));
    TRY(read_quantizer(r, seq, h));
    TRY(read_mvrange(r, seq, h));
    if (seq.multires && h.ptype != PictureType::B) TRY(bits(r, 2, "RESPIC"));
    if (is_intra(h.ptype) && seq.res_x8 && TRY(flag(r, "X8_TYPE")))
        return DecoderError::unsupported("VC-1 X8 intra coding");
    if (h.ptype == PictureType::P) TRY(read_p_syntax(r, seq, size, h));
    else if (h.ptype == PictureType::B) TRY(read_b_syntax(r, seq, size, h));
    h.transacfrm = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "TRANSACFRM")));
    if (is_intra(h.ptype)) h.transacfrm2 = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "TRANSACFRM2")));
    h.dctab = TRY(flag(r, "DCTAB"));
    h.header_bits = r.position();
    h.rndctrl = 2;
    return h;
}

DecodeResult<PictureHeader> parse_advanced(BitReader& r, const SequenceHeader& seq, Planes size, PictureHeader h) {
    // An interlaced sequence puts a frame coding mode in front of PTYPE, so reading on from here
    // would misplace the fields.
    if (seq.interlace)
        return DecoderError::unsupported(
            "VC-1 Advanced interlaced pictures are not yet supported by the native decoder");
    // 0, 10, 110, 1110 and 1111 give P, B, I, BI and Skipped; the cap of 4 matches the five table
    // entries.
    const uint32_t ptype = TRY(HeaderReader::read_unary(r, false, 4, "PTYPE"));
    static constexpr PictureType kPtype[5] = {PictureType::P, PictureType::B, PictureType::I, PictureType::BI,
                                              PictureType::Skipped};
    h.ptype = kPtype[ptype];
    if (h.ptype == PictureType::BI) h.bfraction = {0, 1};
    if (seq.tfcntr_flag) TRY(bits(r, 8, "TFCNTR"));
    if (seq.pulldown) h.rptfrm = static_cast<uint8_t>(TRY(bits(r, 2, "RPTFRM")));
    if (seq.panscan_flag) return DecoderError::unsupported("VC-1 Advanced pan-scan picture syntax is unsupported");
    // A skipped picture codes nothing further, so usable quantiser values are filled in and
    // `rndctrl` stays at 2, not coded.
    if (h.ptype == PictureType::Skipped) {
        h.pqindex = h.pquant = 1;
        h.pquantizer = true;
        h.ttmbf = true;
        h.header_bits = r.position();
        return h;
    }
    const bool rndctrl = TRY(flag(r, "RNDCTRL"));
    if (seq.finterp_flag) TRY(flag(r, "INTERPFRM"));
    // This call can turn B into BI, so it has to come before the intra test that picks the rest of
    // the syntax.
    if (h.ptype == PictureType::B) TRY(read_bfraction(r, h));
    TRY(read_quantizer(r, seq, h));
    if (seq.postproc_flag) TRY(bits(r, 2, "POSTPROC"));
    if (is_intra(h.ptype)) {
        TRY(read_plane(r, size, h.acpred_plane, h.acpred_raw, "invalid VC-1 Advanced ACPRED bitplane"));
        // CONDOVER exists only at PQUANT 8 or below. Its values 0 and 1 settle the whole picture,
        // and 2 brings a plane with a flag per macroblock.
        if (seq.overlap && h.pquant <= 8) {
            h.condover = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "CONDOVER")));
            if (h.condover == 2)
                TRY(read_plane(r, size, h.overflags_plane, h.overflags_raw,
                               "invalid VC-1 Advanced OVERFLAGS bitplane"));
        }
        h.transacfrm = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "TRANSACFRM")));
        h.transacfrm2 = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "TRANSACFRM2")));
        h.dctab = TRY(flag(r, "DCTAB"));
        // Intra pictures carry VOPDQUANT after DCTAB, whereas P and B read it in read_inter_tail,
        // ahead of TRANSACFRM.
        TRY(read_vopdquant(r, seq, h));
    } else {
        TRY(read_mvrange(r, seq, h));
        if (h.ptype == PictureType::P) TRY(read_p_syntax(r, seq, size, h));
        else TRY(read_b_syntax(r, seq, size, h));
        h.transacfrm = static_cast<uint8_t>(TRY(HeaderReader::read_012(r, "TRANSACFRM")));
        h.dctab = TRY(flag(r, "DCTAB"));
    }
    h.header_bits = r.position();
    h.rndctrl = rndctrl ? 1 : 0;
    return h;
}

}  // namespace

std::string_view picture_type_name(PictureType t) {
    switch (t) {
    case PictureType::I: return "I";
    case PictureType::P: return "P";
    case PictureType::B: return "B";
    case PictureType::BI: return "BI";
    case PictureType::Skipped: return "Skipped";
    }
    return "?";
}

DecodeResult<VopDquant> parse_vopdquant(BitReader& r, uint8_t dquant, uint8_t pquant) {
    VopDquant q;
    // DQUANT 2 codes neither DQUANTFRM nor a profile, so `dqprofile` keeps its default, FourEdges,
    // and reading goes straight to PQDIFF.
    if (dquant == 2) {
        q.dquantfrm = true;
    } else {
        q.dquantfrm = TRY(flag(r, "DQUANTFRM"));
        if (!q.dquantfrm) return q;
        q.dqprofile = static_cast<DqProfile>(TRY(bits(r, 2, "DQPROFILE")));
        switch (q.dqprofile) {
        case DqProfile::DoubleEdges:
        case DqProfile::SingleEdge: q.dq_edge = static_cast<uint8_t>(TRY(bits(r, 2, "DQSBEDGE"))); break;
        case DqProfile::AllMacroblocks:
            q.dqbilevel = TRY(flag(r, "DQBILEVEL"));
            // Each macroblock codes its own quantiser in this case, so no PQDIFF follows and
            // `altpquant` stays 0.
            if (!q.dqbilevel) return q;
            break;
        case DqProfile::FourEdges: break;
        }
    }
    const uint32_t pqdiff = TRY(bits(r, 3, "PQDIFF"));
    // PQDIFF 0 to 6 is an offset less one: PQUANT 5 with PQDIFF 2 gives 8. The value 7 is an
    // escape to a quantiser coded outright in five bits.
    q.altpquant = static_cast<uint8_t>(pqdiff == 7 ? TRY(bits(r, 5, "ABSPQ")) : pquant + pqdiff + 1);
    return q;
}

DecodeResult<PictureHeader> parse_picture_header(std::span<const uint8_t> data, const SequenceHeader& seq,
                                                 uint32_t pts, uint32_t mb_width, uint32_t mb_height) {
    BitReader r(data);
    PictureHeader h;
    h.pts = pts;
    const Planes size{mb_width, mb_height};
    if (seq.profile == Profile::Advanced) return parse_advanced(r, seq, size, std::move(h));
    return parse_simple_main(r, seq, size, std::move(h));
}

}  // namespace wmv_decoder::vc1
