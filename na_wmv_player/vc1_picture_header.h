// The picture layer header of one progressive VC-1 picture: the Simple/Main syntax of WMV3 and the
// Advanced syntax of WVC1 frames, with the header's bitplanes and VOPDQUANT.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "na_wmv_player/api.h"
#include "na_wmv_player/vc1_bitplane.h"
#include "na_wmv_player/vc1_sequence.h"
#include "na_wmv_player/vlc.h"

namespace wmv_decoder::vc1 {

enum class PictureType : uint8_t { I, P, B, BI, Skipped };
std::string_view picture_type_name(PictureType t);

enum class MvMode : uint8_t { OneMvHalfPelBilinear, OneMv, OneMvHalfPel, IntensityCompensation, MixedMv };

// DQPROFILE codes 00, 01, 10, 11.
enum class DqProfile : uint8_t { FourEdges, DoubleEdges, SingleEdge, AllMacroblocks };

struct VopDquant {
    bool dquantfrm = false;
    DqProfile dqprofile = DqProfile::FourEdges;
    uint8_t dq_edge = 0;  // DQSBEDGE or DQDBEDGE
    bool dqbilevel = false;
    uint8_t altpquant = 0;
};

struct Fraction {
    uint32_t num = 1;
    uint32_t den = 2;
    bool operator==(const Fraction&) const = default;
};

struct PictureHeader {
    PictureType ptype = PictureType::I;
    uint32_t pts = 0;
    uint64_t header_bits = 0;       // where the macroblock layer starts
    Fraction bfraction;             // 1/2 unless B; 0/1 for BI
    bool rangeredfrm = false;
    uint8_t pqindex = 0;
    uint8_t pquant = 0;
    bool halfqp = false;
    bool pquantizer = false;        // 1: uniform quantiser
    uint8_t mvrange = 0;
    MvMode mvmode = MvMode::OneMv;  // as coded
    MvMode effective_mvmode = MvMode::OneMv;
    uint8_t lumscale = 32;
    uint8_t lumshift = 0;
    uint8_t mvtab = 0;
    uint8_t cbptab = 0;
    bool ttmbf = false;
    uint8_t ttfrm = 0;              // 0 (8×8), 3 (8×4), 6 (4×8) or 7 (4×4)
    uint8_t transacfrm = 0;
    uint8_t transacfrm2 = 0;
    bool dctab = false;
    VopDquant vopdquant;
    uint8_t rndctrl = 2;            // 2: not coded (Simple/Main)
    uint8_t rptfrm = 0;
    uint8_t condover = 0;
    std::optional<Bitplane> acpred_plane;
    std::optional<Bitplane> overflags_plane;
    std::optional<Bitplane> skipmb_plane;
    std::optional<Bitplane> directmb_plane;
    std::optional<Bitplane> mvtypemb_plane;
    bool acpred_raw = false;
    bool overflags_raw = false;
    bool skipmb_raw = false;
    bool directmb_raw = false;
    bool mvtypemb_raw = false;
};

// Parses the header of one frame (without its start code, emulation prevention removed). The
// bitplanes are mb_width × mb_height.
DecodeResult<PictureHeader> parse_picture_header(std::span<const uint8_t> data, const SequenceHeader& seq,
                                                 uint32_t pts, uint32_t mb_width, uint32_t mb_height);

// VOPDQUANT for DQUANT 1 or 2 and the picture's PQUANT.
DecodeResult<VopDquant> parse_vopdquant(vlc::BitReader& r, uint8_t dquant, uint8_t pquant);

}  // namespace wmv_decoder::vc1
