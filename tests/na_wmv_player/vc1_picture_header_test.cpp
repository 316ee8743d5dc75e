/*
 * Spells picture headers out as bit strings, parses them, and checks the decoded fields together
 * with the number of bits consumed or the error message. The sequence header decides which fields
 * are present, so a test first sets its flags and then writes the bits in the order those flags
 * require. Comparing the consumed bits with the bits written catches a field that was skipped or
 * read twice even when the decoded values look right. Error cases usually carry zero padding, so
 * that the intended error is reached before the data runs out. The last test runs the same parser
 * over real media files and compares picture counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "na_wmv_player/asf.h"
#include "na_wmv_player/vc1_picture_header.h"
#include "na_wmv_player/vc1_tables.h"
#include "tests/support/msb_bits.h"
#include "tests/support/temp_dir.h"

using namespace wmv_decoder;
using namespace wmv_decoder::vc1;
using lumo::testing::MsbBits;

namespace {

// The defaults matter to the bit strings: optional fields are off, PTYPE is a single bit because
// there are no B frames, and the quantiser is implicit, so PQINDEX 9 means PQUANT 6.
SequenceHeader main_profile() {
    SequenceHeader s;
    s.profile = Profile::Main;
    return s;
}

SequenceHeader advanced() {
    SequenceHeader s;
    s.profile = Profile::Advanced;
    s.max_b_frames = 7;
    return s;
}

// The default 3 × 2 size gives six macroblocks, just enough for one Norm-6 tile or two row-skip
// rows. The pts of 1234 is only passed through to the result.
DecodeResult<PictureHeader> parse(const MsbBits& b, const SequenceHeader& seq, uint32_t mbw = 3, uint32_t mbh = 2) {
    return parse_picture_header(b.bytes, seq, 1234, mbw, mbh);
}

// Spells the Norm-6 code of a tile as digits, highest bit first. Counting down from the length
// keeps leading zeros: code 5 with length 4 becomes 0101.
std::string norm6(uint32_t tile) {
    std::string s;
    for (int b = kNorm6[tile].length - 1; b >= 0; --b) s += ((kNorm6[tile].code >> b) & 1) ? '1' : '0';
    return s;
}

// A header written field by field, remembering the message a parse gives when the data ends in
// each field.
struct Fields {
    MsbBits bits;
    // Ends are exclusive and rise with each call, as fields are appended in stream order.
    // message_at depends on that order.
    std::vector<std::pair<unsigned, std::string>> ends;  // (end bit, message)
    Fields& add(const std::string& field, std::string_view digits) {
        return add_msg("truncated VC-1 " + field, digits);
    }
    // For fields whose failure is not reported as a plain truncation. A bitplane is one entry
    // here, because running out anywhere inside it gives the same message.
    Fields& add_msg(std::string message, std::string_view digits) {
        bits.put(digits);
        ends.emplace_back(bits.used, std::move(message));
        return *this;
    }
    // The message when the data holds only `bytes` bytes.
    std::string message_at(size_t bytes) const {
        // The first field that ends past the cut is the one the parser cannot finish. The
        // comparison is strict because a field ending exactly at the cut is complete: in
        // TruncationNamesTheField MVRANGE ends at bit 24, so three bytes give the message of
        // MVMODE.
        for (const auto& [end, msg] : ends)
            if (end > bytes * 8) return msg;
        // Reached only when the data holds all the fields, which the truncation loop avoids by
        // stopping before the last byte.
        return {};
    }
};

}  // namespace

TEST(Vc1PictureHeader, SimpleMainPictureWithEveryPSyntaxField) {
    SequenceHeader seq = main_profile();
    seq.dquant = 1;
    seq.vs_transform = true;
    MsbBits b;
    b.put("00 1");            // FRMCNT, PTYPE P
    // HALFQP is present because PQINDEX is at most 8. With PQINDEX 9 the next bit would already
    // belong to MVMODE.
    b.put("00101 1");         // PQINDEX 5, HALFQP
    b.put("01");              // MVMODE index 1: MixedMv at PQUANT <= 12
    // Each plane is an INVERT bit and a mode code, 0000 being raw. SKIPMB has INVERT set and must
    // still come out as raw. The flags themselves are then carried by the macroblocks, so no plane
    // is stored.
    b.put("0 0000 1 0000");   // MVTYPEMB and SKIPMB raw
    b.put("10 01");           // MVTAB, CBPTAB
    // DQBILEVEL 0 lets the macroblocks choose their own quantiser, so no PQDIFF follows and the
    // next bit is TTMBF.
    b.put("1 11 0");          // DQUANTFRM, DQPROFILE all macroblocks, DQBILEVEL 0
    b.put("1 10");            // TTMBF, TTFRM 2
    b.put("10 1");            // TRANSACFRM 1, DCTAB
    auto h = parse(b, seq);
    ASSERT_TRUE(h.ok()) << h.error().message();
    const PictureHeader& p = h.value();
    EXPECT_EQ(p.ptype, PictureType::P);
    EXPECT_EQ(p.pts, 1234u);
    EXPECT_EQ(p.pqindex, 5);
    EXPECT_EQ(p.pquant, 5);
    EXPECT_FALSE(p.halfqp);  // cleared: every macroblock carries its own quantiser
    EXPECT_TRUE(p.pquantizer);
    EXPECT_EQ(p.mvmode, MvMode::MixedMv);
    EXPECT_EQ(p.effective_mvmode, MvMode::MixedMv);
    EXPECT_TRUE(p.mvtypemb_raw);
    EXPECT_TRUE(p.skipmb_raw);
    EXPECT_FALSE(p.mvtypemb_plane.has_value());
    EXPECT_FALSE(p.skipmb_plane.has_value());
    EXPECT_FALSE(p.directmb_raw);
    EXPECT_EQ(p.mvtab, 2);
    EXPECT_EQ(p.cbptab, 1);
    EXPECT_TRUE(p.vopdquant.dquantfrm);
    EXPECT_EQ(p.vopdquant.dqprofile, DqProfile::AllMacroblocks);
    EXPECT_FALSE(p.vopdquant.dqbilevel);
    EXPECT_TRUE(p.ttmbf);
    // The stored value is not the coded one: code 2 becomes 6, and code 3 becomes 7 in
    // TruncationNamesTheField.
    EXPECT_EQ(p.ttfrm, 6);
    // TRANSACFRM is a short prefix code: 0 is 0, 10 is 1 and 11 is 2.
    EXPECT_EQ(p.transacfrm, 1);
    EXPECT_TRUE(p.dctab);
    // RNDCTRL is not coded in this profile, nor BFRACTION and LUMSCALE in this picture, so these
    // three checks pin the values the parser fills in.
    EXPECT_EQ(p.rndctrl, 2);
    EXPECT_EQ(p.bfraction, (Fraction{1, 2}));
    EXPECT_EQ(p.lumscale, 32);
    EXPECT_EQ(p.header_bits, b.used);
}

// PTYPE with and without B frames, BFRACTION with its extension, BI and the invalid index.
TEST(Vc1PictureHeader, SimpleMainPictureTypes) {
    // The rest of the header after PTYPE/BFRACTION, by type: PQINDEX 9 (PQUANT 6, no HALFQP).
    const std::map<PictureType, std::string> tail = {
        {PictureType::I, "0000000 01001 0 0 0"},           // BF, PQINDEX, TRANSACFRM, TRANSACFRM2, DCTAB
        {PictureType::BI, "0000000 01001 0 0 0"},
        {PictureType::P, "01001 1 00000 00 00 0 0"},       // PQINDEX, MVMODE, SKIPMB raw, tabs, TRANSACFRM, DCTAB
        {PictureType::B, "01001 1 00000 00000 00 00 0 0"},  // PQINDEX, MVMODE_B, DIRECTMB, SKIPMB, ...
    };
    const struct {
        uint8_t max_b;
        const char* head;
        PictureType type;
        Fraction bfraction;
    } cases[] = {
        {0, "00 1", PictureType::P, {1, 2}},
        {0, "00 0", PictureType::I, {1, 2}},
        {1, "00 1", PictureType::P, {1, 2}},
        {1, "00 01", PictureType::I, {1, 2}},
        {1, "00 00 000", PictureType::B, {1, 2}},
        {1, "00 00 110", PictureType::B, {2, 5}},
        {1, "00 00 111 0000", PictureType::B, {3, 5}},
        {1, "00 00 111 1101", PictureType::B, {7, 8}},
        {1, "00 00 111 1111", PictureType::BI, {0, 1}},
    };
    for (const auto& c : cases) {
        SequenceHeader seq = main_profile();
        seq.max_b_frames = c.max_b;
        MsbBits b;
        // The tail is picked by the final type, so the BI case, which starts with the PTYPE code
        // of a B picture, continues with intra syntax. Reading B syntax there would put the fields
        // and the bit count off.
        b.put(c.head).put(tail.at(c.type));
        auto h = parse(b, seq);
        ASSERT_TRUE(h.ok()) << c.head << ": " << h.error().message();
        EXPECT_EQ(h.value().ptype, c.type) << c.head;
        EXPECT_EQ(h.value().bfraction, c.bfraction) << c.head;
        EXPECT_EQ(h.value().pquant, 6) << c.head;
        EXPECT_EQ(h.value().header_bits, b.used) << c.head;
    }
    SequenceHeader seq = main_profile();
    seq.max_b_frames = 1;
    MsbBits bad;
    // The 32 zero bits make sure the invalid index is what fails, not the end of the data.
    bad.put("00 00 111 1110").put(0, 32);
    auto h = parse(bad, seq);
    ASSERT_TRUE(h.is_error());
    EXPECT_EQ(h.error().kind(), DecoderError::Kind::InvalidData);
    EXPECT_EQ(h.error().message(), "invalid VC-1 BFRACTION");
}

// PQINDEX → PQUANT, HALFQP and the quantiser kind for each QUANTIZER (I pictures).
TEST(Vc1PictureHeader, QuantizerModes) {
    // Mode 0 takes PQINDEX up to 8 as it stands with the uniform quantiser, and maps larger ones
    // through a table, such as 28 to 25. Mode 1 codes the quantiser kind in an extra bit after
    // HALFQP: index 12 has only that bit, index 7 has both. Modes 2 and 3 fix the kind to
    // non-uniform and uniform.
    const struct {
        uint8_t quantizer;
        uint32_t pqindex;
        const char* after;  // HALFQP and PQUANTIZER bits as coded
        uint8_t pquant;
        bool halfqp, pquantizer;
    } cases[] = {
        {0, 9, "", 6, false, false},     {0, 8, "1", 8, true, true},     {0, 1, "0", 1, false, true},
        {0, 28, "", 25, false, false},   {0, 29, "", 27, false, false},  {0, 30, "", 29, false, false},
        {0, 31, "", 31, false, false},   {1, 12, "1", 12, false, true},  {1, 7, "1 0", 7, true, false},
        {2, 5, "1", 5, true, false},     {3, 20, "", 20, false, true},
    };
    for (const auto& c : cases) {
        SequenceHeader seq = main_profile();
        seq.quantizer = c.quantizer;
        MsbBits b;
        b.put("00 0 0000000").put(c.pqindex, 5).put(c.after).put("0 0 0");
        auto h = parse(b, seq);
        ASSERT_TRUE(h.ok()) << c.pqindex << ": " << h.error().message();
        EXPECT_EQ(h.value().pquant, c.pquant) << int(c.quantizer) << "/" << c.pqindex;
        EXPECT_EQ(h.value().halfqp, c.halfqp) << int(c.quantizer) << "/" << c.pqindex;
        EXPECT_EQ(h.value().pquantizer, c.pquantizer) << int(c.quantizer) << "/" << c.pqindex;
        EXPECT_EQ(h.value().header_bits, b.used) << int(c.quantizer) << "/" << c.pqindex;
    }
    MsbBits zero;
    zero.put("00 0 0000000 00000").put(0, 16);
    auto h = parse(zero, main_profile());
    ASSERT_TRUE(h.is_error());
    EXPECT_EQ(h.error().message(), "VC-1 PQINDEX is zero");
}

// MVMODE and MVMODE2 depend on PQUANT; intensity compensation carries LUMSCALE and LUMSHIFT, and a
// mixed effective mode reads the MVTYPEMB plane.
TEST(Vc1PictureHeader, MotionVectorModes) {
    // The same code means different modes on the two sides of PQUANT 12: a single 1 is OneMv at 12
    // but OneMvHalfPelBilinear at 13. MVMODE2 needs at most three bits, since it cannot select
    // intensity compensation again, so 000 is its longest run of zeros against 0000 for MVMODE.
    // LUMSCALE and LUMSHIFT are kept as coded, so 111111 is 63 and not a negative shift.
    const struct {
        uint32_t pquant;
        const char* modes;
        MvMode mvmode, effective;
        uint8_t lumscale, lumshift;
    } cases[] = {
        {13, "0000", MvMode::MixedMv, MvMode::MixedMv, 32, 0},
        {12, "0000", MvMode::OneMvHalfPelBilinear, MvMode::OneMvHalfPelBilinear, 32, 0},
        {13, "1", MvMode::OneMvHalfPelBilinear, MvMode::OneMvHalfPelBilinear, 32, 0},
        {12, "1", MvMode::OneMv, MvMode::OneMv, 32, 0},
        {12, "01", MvMode::MixedMv, MvMode::MixedMv, 32, 0},
        {13, "001", MvMode::OneMvHalfPel, MvMode::OneMvHalfPel, 32, 0},
        {12, "0001 1 101010 000011", MvMode::IntensityCompensation, MvMode::OneMv, 42, 3},
        {13, "0001 1 000001 111111", MvMode::IntensityCompensation, MvMode::OneMvHalfPelBilinear, 1, 63},
        {13, "0001 000 000000 000000", MvMode::IntensityCompensation, MvMode::MixedMv, 0, 0},
        {12, "0001 000 000000 000000", MvMode::IntensityCompensation, MvMode::OneMvHalfPelBilinear, 0, 0},
    };
    for (const auto& c : cases) {
        SequenceHeader seq = main_profile();
        // Mode 3 makes PQUANT equal to PQINDEX, so the cases sit exactly at the threshold. In mode
        // 0 index 12 would give PQUANT 9. Both indices are above 8, so no HALFQP bit comes before
        // MVMODE.
        seq.quantizer = 3;
        MsbBits b;
        b.put("00 1").put(c.pquant, 5).put(c.modes);
        // INVERT 0 and mode 010, then a flag for each row: 1 brings the three bits 111, and 0
        // leaves the second row zero. The effective mode decides, so an intensity-compensated
        // picture whose MVMODE2 is mixed has this plane too.
        if (c.effective == MvMode::MixedMv) b.put("0 010 1 111 0");  // MVTYPEMB row-skip, 3 × 2
        b.put("0 0000 00 00 0 0");                                     // SKIPMB raw, tabs, TRANSACFRM, DCTAB
        auto h = parse(b, seq);
        ASSERT_TRUE(h.ok()) << c.modes << ": " << h.error().message();
        const PictureHeader& p = h.value();
        EXPECT_EQ(p.mvmode, c.mvmode) << c.pquant << " " << c.modes;
        EXPECT_EQ(p.effective_mvmode, c.effective) << c.pquant << " " << c.modes;
        EXPECT_EQ(p.lumscale, c.lumscale) << c.modes;
        EXPECT_EQ(p.lumshift, c.lumshift) << c.modes;
        EXPECT_EQ(p.mvtypemb_plane.has_value(), c.effective == MvMode::MixedMv) << c.modes;
        if (p.mvtypemb_plane) {
            EXPECT_EQ(*p.mvtypemb_plane, (Bitplane{1, 1, 1, 0, 0, 0}));
        }
        EXPECT_EQ(p.header_bits, b.used) << c.modes;
    }
}

TEST(Vc1PictureHeader, SimpleMainOptionalFields) {
    SequenceHeader seq = main_profile();
    seq.finterp_flag = true;
    seq.range_red = true;
    seq.extended_mv = true;
    seq.multires = true;
    seq.res_x8 = true;
    MsbBits b;
    // INTERPFRM, FRMCNT, RANGEREDFRM, PTYPE I, BF, PQINDEX 9, MVRANGE 110, RESPIC, X8_TYPE 0, ...
    b.put("1 00 1 0 0000000 01001 110 11 0 0 10 1");
    // After the two RESPIC bits and X8_TYPE 0 come TRANSACFRM 0, TRANSACFRM2 10 and DCTAB 1. The
    // two TRANSAC codes differ so that swapping them would show.
    auto h = parse(b, seq);
    ASSERT_TRUE(h.ok()) << h.error().message();
    EXPECT_TRUE(h.value().rangeredfrm);
    // MVRANGE counts leading ones, so 110 is 2.
    EXPECT_EQ(h.value().mvrange, 2);
    EXPECT_EQ(h.value().transacfrm, 0);
    EXPECT_EQ(h.value().transacfrm2, 1);
    EXPECT_TRUE(h.value().dctab);
    EXPECT_EQ(h.value().header_bits, b.used);

    MsbBits x8;
    // The same header up to X8_TYPE, which is now 1. The padding leaves data to read, so the error
    // must come from the refusal itself.
    x8.put("1 00 1 0 0000000 01001 110 11 1").put(0, 16);
    auto e = parse(x8, seq);
    ASSERT_TRUE(e.is_error());
    EXPECT_EQ(e.error().kind(), DecoderError::Kind::Unsupported);
    EXPECT_EQ(e.error().message(), "VC-1 X8 intra coding");
}

TEST(Vc1PictureHeader, EmptyDataNamesTheFirstField) {
    SequenceHeader seq = main_profile();
    // Empty input shows which field is read first: FRMCNT in Simple and Main, INTERPFRM when the
    // sequence enables it, and PTYPE in Advanced.
    auto a = parse_picture_header({}, seq, 0, 1, 1);
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error().message(), "truncated VC-1 FRMCNT");
    seq.finterp_flag = true;
    auto b = parse_picture_header({}, seq, 0, 1, 1);
    ASSERT_TRUE(b.is_error());
    EXPECT_EQ(b.error().message(), "truncated VC-1 INTERPFRM");
    auto c = parse_picture_header({}, advanced(), 0, 1, 1);
    ASSERT_TRUE(c.is_error());
    EXPECT_EQ(c.error().message(), "truncated VC-1 PTYPE");
}

// A header cut at every byte boundary fails with the name of the field the data ends in (or the
// message of the plane it ends in).
TEST(Vc1PictureHeader, TruncationNamesTheField) {
    // Turns on many optional fields at once so that the cuts can land in as many of them as
    // possible. Quantizer 1 is what brings in PQUANTIZER.
    SequenceHeader seq = advanced();
    seq.tfcntr_flag = seq.pulldown = seq.finterp_flag = seq.postproc_flag = true;
    seq.extended_mv = seq.vs_transform = true;
    seq.dquant = 1;
    seq.quantizer = 1;
    Fields p;
    p.add("PTYPE", "0").add("TFCNTR", "10101010").add("RPTFRM", "01").add("RNDCTRL", "1").add("INTERPFRM", "0");
    // PQINDEX 10110 is 22. Being above 8 it has no HALFQP, and being above 12 it selects the
    // high-PQUANT mode table, where MVMODE2 01 means OneMv.
    p.add("PQINDEX", "10110").add("PQUANTIZER", "1").add("POSTPROC", "00").add("MVRANGE", "110");
    p.add("MVMODE", "0001").add("MVMODE2", "01").add("LUMSCALE", "100000").add("LUMSHIFT", "000001");
    // INVERT 0, then 11 for Norm-6, then one tile code that covers the whole 3 × 2 picture.
    p.add_msg("invalid VC-1 SKIPMB bitplane", "0 11" + norm6(0b110011));
    p.add("MVTAB", "11").add("CBPTAB", "10").add("DQUANTFRM", "1").add("DQPROFILE", "10").add("DQSBEDGE", "01");
    // PQDIFF 111 is an escape: the quantiser comes from the five ABSPQ bits, here 7, instead of
    // being derived from PQUANT.
    p.add("PQDIFF", "111").add("ABSPQ", "00111").add("TTMBF", "1").add("TTFRM", "11");
    p.add("TRANSACFRM", "10").add("DCTAB", "1");

    // The uncut header must parse first. Otherwise a wrong field list could make the cuts below
    // fail for an unrelated reason.
    auto whole = parse(p.bits, seq);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const PictureHeader& h = whole.value();
    EXPECT_EQ(h.ptype, PictureType::P);
    EXPECT_EQ(h.rptfrm, 1);
    EXPECT_EQ(h.rndctrl, 1);
    EXPECT_EQ(h.pquant, 22);
    EXPECT_EQ(h.mvrange, 2);
    EXPECT_EQ(h.mvmode, MvMode::IntensityCompensation);
    EXPECT_EQ(h.effective_mvmode, MvMode::OneMv);
    EXPECT_EQ(h.lumscale, 32);
    EXPECT_EQ(h.lumshift, 1);
    EXPECT_EQ(h.skipmb_plane, (Bitplane{1, 1, 0, 0, 1, 1}));
    EXPECT_EQ(h.vopdquant.dqprofile, DqProfile::SingleEdge);
    EXPECT_EQ(h.vopdquant.dq_edge, 1);
    EXPECT_EQ(h.vopdquant.altpquant, 7);
    EXPECT_EQ(h.ttfrm, 7);
    EXPECT_EQ(h.header_bits, p.bits.used);

    // Starts at zero bytes and stops while at least one bit of the header is still cut off, so
    // each length has to fail. One byte, for instance, ends inside TFCNTR, which covers bits 1 to
    // 8.
    for (size_t bytes = 0; bytes * 8 < p.bits.used; ++bytes) {
        const std::vector<uint8_t> cut(p.bits.bytes.begin(), p.bits.bytes.begin() + static_cast<long>(bytes));
        auto r = parse_picture_header(cut, seq, 0, 3, 2);
        ASSERT_TRUE(r.is_error()) << bytes;
        EXPECT_EQ(r.error().kind(), DecoderError::Kind::InvalidData);
        EXPECT_EQ(r.error().message(), p.message_at(bytes)) << "cut to " << bytes << " bytes";
    }
}

TEST(Vc1PictureHeader, AdvancedPictureTypesAndSkipped) {
    SequenceHeader seq = advanced();
    // In Advanced PTYPE is a run of ones ended by a zero, and four ones with no closing zero mean
    // a skipped picture, as tested below.
    const struct {
        const char* ptype;
        PictureType type;
    } cases[] = {
        {"0", PictureType::P}, {"10", PictureType::B}, {"110", PictureType::I}, {"1110", PictureType::BI}};
    for (const auto& c : cases) {
        MsbBits b;
        b.put(c.ptype).put("1");  // RNDCTRL
        if (c.type == PictureType::B) b.put("001");                        // BFRACTION 1/3
        b.put("01001");                                                    // PQINDEX 9
        // ACPRED takes five bits here, INVERT and the raw mode 0000. No CONDOVER follows because
        // OVERLAP is off in this sequence.
        if (c.type == PictureType::I || c.type == PictureType::BI) b.put("0 0000 0 0 0");  // ACPRED raw, ...
        else if (c.type == PictureType::P) b.put("1 00000 00 00 0 0");
        else b.put("1 00000 00000 00 00 0 0");
        auto h = parse(b, seq);
        ASSERT_TRUE(h.ok()) << c.ptype << ": " << h.error().message();
        EXPECT_EQ(h.value().ptype, c.type) << c.ptype;
        EXPECT_EQ(h.value().rndctrl, 1) << c.ptype;
        // BI coded directly as 1110 has no BFRACTION field, yet it must report 0/1, the same value
        // as a B picture that turns into BI.
        EXPECT_EQ(h.value().bfraction, c.type == PictureType::B    ? (Fraction{1, 3})
                                       : c.type == PictureType::BI ? (Fraction{0, 1})
                                                                   : (Fraction{1, 2}))
            << c.ptype;
        EXPECT_EQ(h.value().header_bits, b.used) << c.ptype;
    }

    // 0xF0: skipped; the header ends after TFCNTR and RPTFRM.
    seq.tfcntr_flag = seq.pulldown = true;
    // The first four ones are PTYPE, the next eight bits 00001010 are TFCNTR, and 10 is RPTFRM 2,
    // which makes 14 bits. The remaining bits must stay unread.
    const std::vector<uint8_t> skipped = {0xF0, 0xAB, 0xC0};
    auto h = parse_picture_header(skipped, seq, 7, 2, 2);
    ASSERT_TRUE(h.ok()) << h.error().message();
    const PictureHeader& s = h.value();
    EXPECT_EQ(s.ptype, PictureType::Skipped);
    EXPECT_EQ(s.header_bits, 14u);
    EXPECT_EQ(s.rptfrm, 2);
    // A skipped picture codes no quantiser and no vector mode, so the checks from here on pin the
    // values the parser supplies for them.
    EXPECT_EQ(s.pqindex, 1);
    EXPECT_EQ(s.pquant, 1);
    EXPECT_TRUE(s.pquantizer);
    EXPECT_TRUE(s.ttmbf);
    EXPECT_EQ(s.mvmode, MvMode::OneMv);
    EXPECT_EQ(s.effective_mvmode, MvMode::OneMv);
    EXPECT_EQ(s.lumscale, 32);
    EXPECT_EQ(s.rndctrl, 2);
    EXPECT_EQ(s.bfraction, (Fraction{1, 2}));

    // A B picture whose BFRACTION is 1111111 becomes BI and reads the I syntax.
    MsbBits bi;
    // Uses a fresh sequence, as the one above now has TFCNTR and RPTFRM switched on, which would
    // shift these bits.
    bi.put("10 0 111 1111 01001 0 0000 0 0 0");
    auto b = parse(bi, advanced());
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b.value().ptype, PictureType::BI);
    EXPECT_EQ(b.value().bfraction, (Fraction{0, 1}));
    EXPECT_TRUE(b.value().acpred_raw);
    EXPECT_EQ(b.value().header_bits, bi.used);
}

// CONDOVER is read only with OVERLAP and PQUANT <= 8; CONDOVER 2 carries the OVERFLAGS plane.
TEST(Vc1PictureHeader, AdvancedIntraPlanesAndCondover) {
    SequenceHeader seq = advanced();
    seq.overlap = true;
    // With DQUANT 2 no DQUANTFRM bit is coded. The flag is implied, and PQDIFF follows DCTAB
    // directly.
    seq.dquant = 2;
    MsbBits high;
    // I, RNDCTRL, PQINDEX 12 (PQUANT 9), ACPRED row-skip, TRANSACFRM, TRANSACFRM2, DCTAB, PQDIFF 0.
    high.put("110 0 01100 0 010 1 111 0 0 0 0 000");
    auto a = parse(high, seq);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a.value().pquant, 9);
    EXPECT_EQ(a.value().condover, 0);
    EXPECT_EQ(a.value().acpred_plane, (Bitplane{1, 1, 1, 0, 0, 0}));
    EXPECT_FALSE(a.value().acpred_raw);
    EXPECT_TRUE(a.value().vopdquant.dquantfrm);
    // PQDIFF 0 still moves the quantiser by one: 9 + 0 + 1 = 10.
    EXPECT_EQ(a.value().vopdquant.altpquant, 10);
    EXPECT_EQ(a.value().header_bits, high.used);

    MsbBits low;
    // PQINDEX 5, HALFQP 1, ACPRED raw, CONDOVER 11, OVERFLAGS Norm-2, TRANSACFRM 11, TRANSACFRM2 0,
    // DCTAB 1, PQDIFF 111 ABSPQ 3.
    low.put("110 1 00101 1 0 0000 11 1 10 11 0 100 11 0 1 111 00011");
    auto b = parse(low, seq);
    ASSERT_TRUE(b.ok()) << b.error().message();
    const PictureHeader& p = b.value();
    EXPECT_TRUE(p.acpred_raw);
    EXPECT_EQ(p.condover, 2);
    // Norm-2 codes the six flags as three pairs: 11 is 1,1, then 0 is 0,0, then 100 is 1,0. INVERT
    // is 1, so 1,1,0,0,1,0 becomes 0,0,1,1,0,1.
    EXPECT_EQ(p.overflags_plane, (Bitplane{0, 0, 1, 1, 0, 1}));
    EXPECT_EQ(p.transacfrm, 2);
    EXPECT_EQ(p.transacfrm2, 0);
    EXPECT_TRUE(p.dctab);
    EXPECT_TRUE(p.halfqp);
    EXPECT_EQ(p.vopdquant.altpquant, 3);
    EXPECT_EQ(p.header_bits, low.used);

    // CONDOVER 2 and an OVERFLAGS plane in row-skip that runs out in its first row.
    MsbBits bad;
    // These are 23 bits, so the third byte adds one padding bit. The first row announces three
    // flags and only two bits are left.
    bad.put("110 1 00101 1 0 0000 11 0 010 1 1");
    auto c = parse(bad, seq);
    ASSERT_TRUE(c.is_error());
    EXPECT_EQ(c.error().message(), "invalid VC-1 Advanced OVERFLAGS bitplane");
}

TEST(Vc1PictureHeader, RefusedAdvancedSyntax) {
    SequenceHeader interlaced = advanced();
    interlaced.interlace = true;
    const std::vector<uint8_t> data = {0xC0, 0, 0, 0};
    auto a = parse_picture_header(data, interlaced, 0, 2, 2);
    ASSERT_TRUE(a.is_error());
    EXPECT_EQ(a.error().kind(), DecoderError::Kind::Unsupported);
    EXPECT_EQ(a.error().message(), "VC-1 Advanced interlaced pictures are not yet supported by the native decoder");
    // Even empty data gives Unsupported and not a truncation, so the refusal has to come before
    // any bit is read.
    auto empty = parse_picture_header({}, interlaced, 0, 2, 2);
    ASSERT_TRUE(empty.is_error());
    EXPECT_EQ(empty.error().kind(), DecoderError::Kind::Unsupported);

    SequenceHeader panscan = advanced();
    panscan.panscan_flag = true;
    auto b = parse_picture_header(data, panscan, 0, 2, 2);
    ASSERT_TRUE(b.is_error());
    EXPECT_EQ(b.error().kind(), DecoderError::Kind::Unsupported);
    EXPECT_EQ(b.error().message(), "VC-1 Advanced pan-scan picture syntax is unsupported");
}

// PQUANT is 10 in these cases, so PQDIFF 011 gives 10 + 3 + 1 = 14, while 111 takes ABSPQ as it
// stands. With all macroblocks and DQBILEVEL 0 no quantiser is coded, and altpquant stays 0.
TEST(Vc1PictureHeader, Vopdquant) {
    const struct {
        uint8_t dquant;
        const char* bits;
        VopDquant want;
    } cases[] = {
        {2, "011", {true, DqProfile::FourEdges, 0, false, 14}},
        {2, "111 10101", {true, DqProfile::FourEdges, 0, false, 21}},
        {1, "0", {false, DqProfile::FourEdges, 0, false, 0}},
        {1, "1 00 010", {true, DqProfile::FourEdges, 0, false, 13}},
        {1, "1 01 10 000", {true, DqProfile::DoubleEdges, 2, false, 11}},
        {1, "1 10 11 110", {true, DqProfile::SingleEdge, 3, false, 17}},
        {1, "1 11 0", {true, DqProfile::AllMacroblocks, 0, false, 0}},
        {1, "1 11 1 111 00011", {true, DqProfile::AllMacroblocks, 0, true, 3}},
    };
    for (const auto& c : cases) {
        MsbBits b;
        b.put(c.bits);
        vlc::BitReader r(b.bytes);
        auto q = parse_vopdquant(r, c.dquant, 10);
        ASSERT_TRUE(q.ok()) << c.bits;
        EXPECT_EQ(q.value().dquantfrm, c.want.dquantfrm) << c.bits;
        EXPECT_EQ(q.value().dqprofile, c.want.dqprofile) << c.bits;
        EXPECT_EQ(q.value().dq_edge, c.want.dq_edge) << c.bits;
        EXPECT_EQ(q.value().dqbilevel, c.want.dqbilevel) << c.bits;
        EXPECT_EQ(q.value().altpquant, c.want.altpquant) << c.bits;
        EXPECT_EQ(r.position(), b.used) << c.bits;
    }
    // The double-edge field is named DQSBEDGE when it runs out.
    const std::vector<uint8_t> cut = {0b00001011};
    vlc::BitReader r = vlc::reader_at(cut, 4);
    auto e = parse_vopdquant(r, 1, 10);
    ASSERT_TRUE(e.is_error());
    EXPECT_EQ(e.error().message(), "truncated VC-1 DQSBEDGE");
}

namespace {

// The frame data of one media object: WMV3 objects are the frame; WVC1 objects hold start-code
// units, of which the frame unit (suffix 0x0D) is the picture. Without a frame unit the bytes
// before the first start code are the frame (the last object of the ladybug sample is a frame
// followed by an end-of-sequence code).
std::vector<uint8_t> frame_data(const std::vector<uint8_t>& object, bool advanced) {
    if (!advanced) return object;
    auto at = find_start_code(object, 0);
    // Without a start code the whole object is one escaped frame.
    if (!at) return remove_emulation_prevention(object);
    std::vector<uint8_t> frame;
    while (at) {
        // A start code is four bytes here, three of prefix and one suffix, so the payload begins
        // at offset 4 and the suffix sits at offset 3.
        const size_t begin = *at + 4;
        const auto next = find_start_code(object, begin);
        // Units are split before the escape bytes are removed. Removing them first could turn 00
        // 00 03 01 in the payload into 00 00 01, a false start code. If an object held several
        // frame units, the last one would be returned.
        if (object[*at + 3] == 0x0D)
            frame = remove_emulation_prevention(
                std::span<const uint8_t>(object).subspan(begin, (next ? *next : object.size()) - begin));
        at = next;
    }
    // By now the loop has run `at` to its end, so the first start code is searched again. It
    // exists, since the early return above handled an object without one.
    if (frame.empty())
        frame = remove_emulation_prevention(std::span<const uint8_t>(object).first(*find_start_code(object, 0)));
    return frame;
}

}  // namespace

// Every picture header of the real WMV3 and WVC1 samples parses, and the picture types add up to
// the counts the reference decoder reports (its B count includes BI pictures, its P count skipped
// pictures).
TEST(Vc1PictureHeader, RealSamplesParse) {
    const struct {
        const char* file;
        int i, p, b, skipped;
    } cases[] = {
        {"wmv3_main_160x120_wmav2-8k_sampledriver.wmv", 23, 73, 0, 0},
        {"wmv3_main_320x240_wmav2-32k_ball_1s.wmv", 1, 27, 0, 0},
        {"wmv3_main_320x240_wmav2-16k_numbers_sparse-frames.wmv", 6, 247, 0, 0},
        {"wvc1_ap_512x288_bframes_wmapro_ladybug.wmv", 3, 149, 149, 0},
        {"wvc1_ap_512x288_bframes_wmapro_fishes.wmv", 3, 153, 154, 0},
        {"wvc1_ap_480x480_wmav2_silverlightsplash.wmv", 1, 51, 0, 0},
    };
    for (const auto& c : cases) {
        const auto path = lumo::testing::shared_dir() / "media-samples" / c.file;
        // The skip leaves the whole test, so the samples after an absent one are not checked
        // either.
        if (!std::filesystem::exists(path)) GTEST_SKIP() << "missing sample " << path;
        auto source = lumo::utils::FileSource::open(path.string());
        ASSERT_TRUE(source.ok()) << c.file;
        auto demuxer = asf::AsfDemuxer::open(source.value());
        ASSERT_TRUE(demuxer.ok()) << c.file;
        const auto& stream = demuxer.value().video_streams.at(0);
        const bool advanced = stream.fourcc == std::array<uint8_t, 4>{'W', 'V', 'C', '1'};
        auto seq = advanced ? parse_advanced_extradata(stream.codec_private_data)
                            : parse_struct_c(stream.codec_private_data);
        ASSERT_TRUE(seq.ok()) << c.file;
        // Advanced carries the coded size in its sequence header. Simple and Main take it from the
        // container's stream entry.
        const uint32_t width = advanced ? seq.value().coded_width : static_cast<uint32_t>(stream.width);
        const uint32_t height = advanced ? seq.value().coded_height : static_cast<uint32_t>(stream.height);
        std::map<PictureType, int> counts;
        int pictures = 0, skipped = 0;
        while (true) {
            auto next = demuxer.value().next_object(source.value(), stream.stream_number);
            ASSERT_TRUE(next.ok()) << c.file << ": " << next.error().to_string();
            // An empty result without an error marks the end of the stream.
            if (!next.value()) break;
            {
                const MediaObject* object = &*next.value();
                const auto frame = frame_data(object->data, advanced);
                ASSERT_FALSE(frame.empty()) << c.file << " object " << pictures;
                // Macroblock counts round up, since a partly covered macroblock is coded as well:
                // a height of 120 gives (120 + 15) / 16 = 8 rows.
                auto h = parse_picture_header(frame, seq.value(), object->presentation_time, (width + 15) / 16,
                                              (height + 15) / 16);
                ASSERT_TRUE(h.ok()) << c.file << " picture " << pictures << ": " << h.error().message();
                const PictureHeader& ph = h.value();
                // Decoding can only start at a picture that needs no reference, so the first one
                // has to be I.
                if (pictures == 0) {
                    EXPECT_EQ(ph.ptype, PictureType::I) << c.file;
                }
                EXPECT_GE(ph.pquant, 1) << c.file;
                EXPECT_LE(ph.pquant, 31) << c.file;
                EXPECT_LE(ph.header_bits, uint64_t{frame.size()} * 8) << c.file;
                // Folds the types the way the expected table counts them. A skipped picture
                // therefore counts as P here and again in `skipped` below.
                ++counts[ph.ptype == PictureType::BI        ? PictureType::B
                        : ph.ptype == PictureType::Skipped ? PictureType::P
                                                           : ph.ptype];
                skipped += ph.ptype == PictureType::Skipped;
                ++pictures;
            }
        }
        EXPECT_EQ(counts[PictureType::I], c.i) << c.file;
        EXPECT_EQ(counts[PictureType::P], c.p) << c.file;
        EXPECT_EQ(counts[PictureType::B], c.b) << c.file;
        EXPECT_EQ(skipped, c.skipped) << c.file;
    }
}
