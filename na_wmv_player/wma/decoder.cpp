/*
 * Decodes WMA v1 and v2 packets into interleaved float samples. Creation derives the frame size,
 * band layouts, windows, code tables and transforms from the stream record. After that, input is
 * cut into packets of block_align_ bytes, packets into frames and frames into blocks. A block's
 * bits give gains, exponents and coefficients, from which the spectrum is rebuilt, transformed and
 * overlapped into frame_out_. The bit reservoir, the overlap, the exponents and the block sizes
 * carry over from one call to the next, so packets must arrive in order.
 */
#include "na_wmv_player/wma/decoder.h"

#include "na_wmv_player/wma/float_ops.h"
#include "na_wmv_player/wma/run_level.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

namespace {

// Band edges in Hz. Creation turns them into coefficient positions for the block sizes that have
// no fixed band table.
constexpr uint16_t kCriticalFreqs[25] = {100,  200,  300,  400,  510,  630,  770,  920,  1080, 1270, 1480, 1720, 2000,
                                         2320, 2700, 3150, 3700, 4400, 5300, 6400, 7700, 9500, 12000, 15500, 24500};

// Version 2 exponent bands of the blocks of 128, 256 and 512 samples, per rate class (44,100, 32,000
// and 22,050 Hz); the first value of each row is its band count.
constexpr uint8_t kBands44k[3][25] = {
    {12, 4, 4, 4, 4, 4, 8, 8, 8, 12, 16, 20, 36},
    {15, 4, 8, 4, 8, 8, 4, 8, 8, 12, 12, 12, 24, 28, 40, 76},
    {17, 4, 8, 8, 4, 12, 12, 8, 8, 24, 16, 20, 24, 32, 40, 60, 80, 152},
};
constexpr uint8_t kBands32k[3][25] = {
    {11, 4, 4, 8, 4, 4, 12, 16, 24, 20, 28, 4},
    {15, 4, 8, 4, 4, 8, 8, 16, 20, 12, 20, 20, 28, 40, 56, 8},
    {16, 8, 4, 8, 8, 12, 16, 20, 24, 40, 32, 32, 44, 56, 80, 112, 16},
};
constexpr uint8_t kBands22k[3][25] = {
    {10, 4, 8, 4, 8, 8, 12, 20, 24, 24, 16},
    {14, 4, 8, 8, 4, 12, 12, 16, 24, 16, 20, 24, 32, 40, 36},
    {23, 4, 4, 4, 8, 4, 4, 8, 8, 8, 8, 8, 12, 12, 16, 16, 24, 24, 32, 44, 48, 60, 84, 72},
};

// Noise band gain code: (symbol, length) in canonical code order; the value is symbol - 18.
constexpr uint8_t kHgainSymbols[37] = {25, 2,  27, 0, 31, 30, 23, 7,  29, 26, 24, 10, 12, 20, 22, 8,  33, 32, 5,
                                       34, 35, 36, 3, 1,  4,  6,  28, 18, 16, 21, 9,  11, 19, 14, 15, 13, 17};
constexpr int8_t kHgainLengths[37] = {10, 10, 10, 10, 9,  9,  8,  8,  8,  8,  7, 5, 4, 5, 6, 7, 10, 13, 13,
                                      13, 13, 13, 13, 12, 9, 9, 9, 4, 4, 5, 5, 4, 4, 3, 3, 3, 3};

// Exponent value of exponent index e at entry e + 60: 10^(e / 16).
struct PowTable {
    // Covers e from -60 to 95: entry 60 is 1 and entry 76 is 10. decode_exp_vlc checks the range
    // before it indexes.
    float v[156];
    PowTable() {
        for (int i = 0; i < 156; ++i) v[i] = static_cast<float>(std::pow(10.0, (i - 60) / 16.0));
    }
};
const PowTable kPowTab;

constexpr float kPi = 3.1415927f;

DecoderError invalid(std::string m) { return DecoderError::invalid_data(std::move(m)); }

}  // namespace

// Builds everything that stays fixed for the stream. The order matters: the block sizes depend on
// the frame length, the bands on the block sizes and high_freq, and the code tables on the bits
// per sample worked out on the way.
DecodeResult<WmaDecoder> WmaDecoder::create(const asf::AsfAudioStream& stream) {
    WmaDecoder d;
    if (stream.format_tag == 0x0160) d.version_ = 1;
    else if (stream.format_tag == 0x0161) d.version_ = 2;
    else return DecoderError::unsupported(fmt::format("unsupported WMA format tag: 0x{:04x}", stream.format_tag));
    if (stream.block_align == 0) return invalid("block_align is not set");
    if (stream.channels != 1 && stream.channels != 2) return DecoderError::unsupported("only mono/stereo supported");

    const auto& extra = stream.extradata;
    // The flags stay 0 when the extradata is too short, which selects LSP exponents, no bit
    // reservoir and one fixed block size.
    unsigned flags = 0;
    if (d.version_ == 1 && extra.size() >= 4) flags = extra[2];
    if (d.version_ == 2 && extra.size() >= 6) flags = extra[4];
    d.use_exp_vlc_ = flags & 1;
    d.use_bit_reservoir_ = flags & 2;
    d.use_variable_block_len_ = flags & 4;
    // The value 0x000D has the variable-length bit set, yet such streams are decoded with fixed
    // blocks, so this has to follow the flag tests.
    if (d.version_ == 2 && extra.size() >= 8 && (extra[4] | extra[5] << 8) == 0x000D) d.use_variable_block_len_ = false;

    d.channels_ = stream.channels;
    d.sample_rate_ = stream.sample_rate;
    d.bit_rate_ = stream.bit_rate;
    d.block_align_ = stream.block_align;
    // The sizes fit the longest frame, 2048 samples. frame_out_ and output_ take twice that,
    // because a transform yields two samples for each coefficient.
    for (auto& v : d.exponents_) v.assign(2048, 0.0f);
    for (auto& v : d.coefs1_) v.assign(2048, 0.0f);
    for (auto& v : d.coefs_) v.assign(2048, 0.0f);
    for (auto& v : d.frame_out_) v.assign(4096, 0.0f);
    d.output_.assign(4096, 0.0f);
    d.noise_table_.assign(8192, 0.0f);
    d.reservoir_.assign(kMaxReservoir + 64, 0);

    const uint32_t rate = stream.sample_rate;
    // Has to come before the divisions by the rate and before the bits per sample are worked out.
    if (stream.bit_rate == 0 || rate > 50000 || rate == 0) return invalid("invalid audio params");

    // Frames are 512, 1024 or 2048 samples long. At 32,000 Hz the version decides: 1024 for
    // version 1, 2048 for version 2.
    if (rate <= 16000) d.frame_len_bits_ = 9;
    else if (rate <= 22050) d.frame_len_bits_ = 10;
    else d.frame_len_bits_ = (rate > 32000 || d.version_ == 2) ? 11 : 10;
    d.frame_len_ = 1u << d.frame_len_bits_;
    d.block_len_bits_ = d.prev_block_len_bits_ = d.next_block_len_bits_ = d.frame_len_bits_;

    if (d.use_variable_block_len_) {
        // Counts how often the frame can be halved. A flag field of 1 gives m = 2, and 32,000
        // bit/s or more per channel adds 2, making 4. A 2048 frame then has five sizes, 2048 down
        // to 128. The limit of frame_len_bits_ - 7 keeps the smallest block at 128 samples, which
        // the band table index below relies on.
        unsigned m = ((flags >> 3) & 3) + 1;
        if (stream.bit_rate / stream.channels >= 32000) m += 2;
        m = std::min(m, static_cast<unsigned>(d.frame_len_bits_ - 7));
        d.nb_block_sizes_ = m + 1;
    }

    // The frequency from which bands may be filled with noise. It starts at half the sample rate
    // and is lowered according to the rate class and the bits per sample; at higher bit rates some
    // classes turn noise coding off instead.
    float high_freq = static_cast<float>(rate) * 0.5f;
    uint32_t ref = rate;
    // Version 2 rounds the rate down to a class, so 48,000 Hz follows the 44,100 rules. Version 1
    // compares the exact rate, and 48,000 Hz ends in the last branch.
    if (d.version_ == 2) {
        if (rate >= 44100) ref = 44100;
        else if (rate >= 22050) ref = 22050;
        else if (rate >= 16000) ref = 16000;
        else if (rate >= 11025) ref = 11025;
        else if (rate >= 8000) ref = 8000;
    }
    const float bps = static_cast<float>(stream.bit_rate) / static_cast<float>(stream.channels * rate);
    // Stereo is credited with 1.6 times its bits per sample. 48,000 bit/s stereo at 44,100 Hz has
    // bps of about 0.54 and bps1 of about 0.87. Some classes test bps and others bps1, so the two
    // are not interchangeable.
    const float bps1 = stream.channels == 2 ? bps * 1.6f : bps;
    if (ref == 44100) {
        if (bps1 >= 0.61f) d.use_noise_coding_ = false;
        else high_freq = high_freq * 0.4f;
    } else if (ref == 22050) {
        if (bps1 >= 1.16f) d.use_noise_coding_ = false;
        else if (bps1 >= 0.72f) high_freq = high_freq * 0.7f;
        else high_freq = high_freq * 0.6f;
    } else if (ref == 16000) {
        high_freq = bps > 0.5f ? high_freq * 0.5f : high_freq * 0.3f;
    } else if (ref == 11025) {
        high_freq = high_freq * 0.7f;
    } else if (ref == 8000) {
        if (bps <= 0.625f) high_freq = high_freq * 0.5f;
        else if (bps > 0.75f) d.use_noise_coding_ = false;
        else high_freq = high_freq * 0.65f;
    } else {
        if (bps >= 0.8f) high_freq = high_freq * 0.75f;
        else if (bps >= 0.6f) high_freq = high_freq * 0.6f;
        else high_freq = high_freq * 0.5f;
    }

    {
        // Estimates the bytes of one channel's frame and takes the width of that number plus one.
        // 128,000 bit/s stereo at 44,100 Hz with 2048 samples gives 372 bytes, nine bits wide, so
        // byte_offset_bits_ is 10. The result sets how many bits process_packet reads for its
        // offset.
        float v = static_cast<float>(d.frame_len_) * bps * 0.125f + 0.5f;
        // Converting a float outside the integer's range is undefined in C++, so values that are
        // too large, not positive or not a number are settled first.
        uint32_t u = !(v > 0.0f) ? 0u : v >= 4294967296.0f ? UINT32_MAX : static_cast<uint32_t>(v);
        u = std::max(u, 1u);
        d.byte_offset_bits_ = std::bit_width(u) - 1 + 2;
    }

    // Version 1 codes no value for the lowest three coefficients; reconstruct_spectrum fills them
    // with noise or zeros.
    d.coefs_start_ = d.version_ == 1 ? 3 : 0;
    for (unsigned k = 0; k < d.nb_block_sizes_; ++k) {
        const unsigned L = d.frame_len_ >> k;
        auto& bands = d.exponent_bands_[k];
        unsigned count = 0;
        if (d.version_ == 1) {
            unsigned last = 0;
            for (int i = 0; i < 25; ++i) {
                // Rounds the edge to a coefficient index. For 100 Hz, L = 2048 and 44,100 Hz this
                // is (409,600 + 22,050) / 44,100 = 9. Two edges that land on the same index leave
                // a band of width 0, which is kept here and still takes an exponent code.
                uint64_t pos = (uint64_t{kCriticalFreqs[i]} * 2 * L + rate / 2) / rate;
                pos = std::min<uint64_t>(pos, L);
                bands[count++] = static_cast<uint16_t>(pos - last);
                if (pos >= L) break;
                last = static_cast<unsigned>(pos);
            }
        } else {
            // Row of the fixed tables: 0 for blocks of 128, 1 for 256, 2 for 512. Longer blocks,
            // and rates below 22,050 Hz, get computed bands instead.
            int a = d.frame_len_bits_ - 7 - static_cast<int>(k);
            const uint8_t(*fixed)[25] = nullptr;
            if (a < 3) {
                if (rate >= 44100) fixed = kBands44k;
                else if (rate >= 32000) fixed = kBands32k;
                else if (rate >= 22050) fixed = kBands22k;
            }
            if (fixed) {
                count = fixed[a][0];
                for (unsigned i = 0; i < count; ++i) bands[i] = fixed[a][i + 1];
            } else {
                unsigned last = 0;
                for (int i = 0; i < 25; ++i) {
                    // Rounds the edge to the nearest multiple of 4: 100 Hz at L = 2048 and 44,100
                    // Hz is about 9.3, which becomes 8. Unlike in version 1, a band that would be
                    // empty is dropped.
                    uint64_t pos = 4 * (((uint64_t{kCriticalFreqs[i]} * L + rate) * 2) / (uint64_t{4} * rate));
                    pos = std::min<uint64_t>(pos, L);
                    if (pos > last) bands[count++] = static_cast<uint16_t>(pos - last);
                    if (pos >= L) break;
                    last = static_cast<unsigned>(pos);
                }
            }
        }
        d.exponent_sizes_[k] = count;
        // Leaves out the top 9 percent of the spectrum. A 2048 frame codes up to coefficient 2048
        // - 184 = 1864, and the block of half that size up to 932.
        d.coefs_end_[k] = (d.frame_len_ - (d.frame_len_ * 9) / 100) >> k;
        float ns = static_cast<float>(2 * L) * high_freq / static_cast<float>(rate) + 0.5f;
        d.high_band_start_[k] = std::min(static_cast<unsigned>(ns), d.coefs_end_[k]);
        unsigned start = 0, n = 0;
        // Cuts the exponent bands to the range from high_band_start_ to coefs_end_; what is left
        // of them are the bands that noise may fill. The limit of 16 matches the power array in
        // reconstruct_spectrum.
        for (unsigned i = 0; i < count; ++i) {
            unsigned s = start, e = start + bands[i];
            start = e;
            s = std::max(s, d.high_band_start_[k]);
            e = std::min(e, d.coefs_end_[k]);
            if (e > s && n < 16) d.exponent_high_bands_[k][n++] = static_cast<uint16_t>(e - s);
        }
        d.exponent_high_sizes_[k] = n;
    }

    // The rising half of a sine window for each block size, index 0 being the full frame. The
    // falling half is the same table read backwards.
    for (unsigned k = 0; k < d.nb_block_sizes_; ++k) {
        const unsigned n = 1u << (d.frame_len_bits_ - static_cast<int>(k));
        std::vector<float> w(n);
        for (unsigned i = 0; i < n; ++i)
            w[i] = std::sin((static_cast<float>(i) + 0.5f) * kPi / static_cast<float>(2 * n));
        d.windows_.push_back(std::move(w));
    }

    if (d.use_noise_coding_) {
        d.noise_mult_ = d.use_exp_vlc_ ? 0.02f : 0.04f;
        // The seed wraps in 32 bits on purpose, so the noise sequence is the same for each
        // decoder. The signed cast spreads it around zero.
        uint32_t seed = 1;
        for (int i = 0; i < 8192; ++i) {
            seed = seed * 314159u + 1u;
            d.noise_table_[static_cast<size_t>(i)] =
                static_cast<float>(static_cast<int32_t>(seed)) * d.noise_mult_ * 8.0654899e-10f;
        }
    }

    // Fewer bits per sample pick a lower pair of coefficient tables. At 32,000 Hz and above, a
    // bps1 of 0.87 selects pair 1; lower rates keep pair 2.
    d.coef_pair_ = 2;
    if (rate >= 32000) {
        if (bps1 < 0.72f) d.coef_pair_ = 0;
        else if (bps1 < 1.16f) d.coef_pair_ = 1;
    }
    // Slot 0 serves ordinary channels and slot 1 the second channel of a mid/side block, as
    // decode_block chooses them.
    TRY(d.build_coefficient_vlc(0, tables::kCoefficientSets[2 * d.coef_pair_]));
    TRY(d.build_coefficient_vlc(1, tables::kCoefficientSets[2 * d.coef_pair_ + 1]));

    d.mdct_.reserve(d.nb_block_sizes_);
    // Transforms are indexed by the number of halvings, the same index as windows_ and the band
    // tables.
    for (unsigned k = 0; k < d.nb_block_sizes_; ++k)
        d.mdct_.emplace_back(size_t{1} << (d.frame_len_bits_ - static_cast<int>(k)), 1.0 / 32768.0);

    if (d.use_noise_coding_) {
        d.hgain_vlc_ = TRY(vlc_from_lengths(9, 37, kHgainLengths, {kHgainSymbols, 1, 1}, -18));
    }
    if (d.use_exp_vlc_) {
        d.exp_vlc_ = TRY(vlc_from_codes(8, 121, {tables::kExponentLengths, 1, 1}, {tables::kExponentCodes, 4, 4}));
    } else {
        // Tables for decode_exp_lsp, which needs v to the power -1/4 for each coefficient. They
        // split the work into a factor for the float's exponent and a straight-line fit over its
        // mantissa, so no power function runs per sample.
        d.lsp_cos_table_.resize(d.frame_len_);
        const float wdel = kPi / static_cast<float>(d.frame_len_);
        for (unsigned i = 0; i < d.frame_len_; ++i) d.lsp_cos_table_[i] = 2.0f * std::cos(static_cast<float>(i) * wdel);
        d.lsp_pow_e_table_.resize(256);
        for (int e = 0; e < 256; ++e)
            d.lsp_pow_e_table_[static_cast<size_t>(e)] = std::exp2(static_cast<float>(e - 126) * -0.25f);
        d.lsp_pow_m_table1_.resize(128);
        d.lsp_pow_m_table2_.resize(128);
        float b = 1.0f;
        // Runs from the top down so that b holds the curve at the next higher point. For a
        // fraction t from 1 to 2 the line t * (b - a) + (2a - b) gives a at t = 1 and b at t = 2,
        // so neighbouring segments meet without a jump.
        for (int i = 127; i >= 0; --i) {
            float a = 1.0f / std::sqrt(std::sqrt(static_cast<float>(128 + i) / 256.0f));
            d.lsp_pow_m_table1_[static_cast<size_t>(i)] = 2 * a - b;
            d.lsp_pow_m_table2_[static_cast<size_t>(i)] = b - a;
            b = a;
        }
    }
    return d;
}

// Builds the code for one table set and, beside it, the run and level that each symbol stands for,
// so that decode_run_level can look both up by symbol.
VoidDecodeResult WmaDecoder::build_coefficient_vlc(int index, const tables::CoefficientTableSet& set) {
    coef_vlc_[index] = TRY(vlc_from_codes(9, set.count, {set.lengths, 1, 1}, {set.codes, 4, 4}));
    auto& run = run_table_[index];
    auto& level = level_table_[index];
    run.assign(set.count, 0);
    level.assign(set.count, 0.0f);
    // Symbols 0 and 1 carry no run and level pair and keep zeros. After them each group is one
    // level with runs counted from 0: group sizes of 3 and 2 would give symbols 2 to 4 level 1
    // with runs 0 to 2, and symbols 5 and 6 level 2 with runs 0 and 1. Both loops also stop at
    // set.count, the size of the tables.
    size_t i = 2;
    unsigned lvl = 1;
    for (size_t g = 0; i < set.count && g < set.level_groups; ++g, ++lvl) {
        for (unsigned r = 0; r < set.level_run_counts[g] && i < set.count; ++r, ++i) {
            run[i] = static_cast<uint16_t>(r);
            level[i] = static_cast<float>(lvl);
        }
    }
    return {};
}

// Empty data drains the decoder once, and a second flush gives no packet. Other data is cut into
// packets, whose frames gather in decoded_ and leave as one PcmPacket.
DecodeResult<std::optional<PcmPacket>> WmaDecoder::decode_superframe(std::span<const uint8_t> data, uint32_t pts_ms) {
    if (data.empty()) {
        if (flushed_) return std::optional<PcmPacket>{};
        flushed_ = true;
        input_.clear();
        PcmPacket p;
        p.samples.reserve(size_t{frame_len_} * channels_);
        // The front half of frame_out_ holds the overlap tail of the last frame, still waiting for
        // a following frame. The flush hands it out as a final frame.
        for (unsigned i = 0; i < frame_len_; ++i)
            for (unsigned c = 0; c < channels_; ++c) p.samples.push_back(frame_out_[c][i]);
        reservoir_len_ = 0;
        p.pts_ms = pts_ms;
        p.sample_rate = sample_rate_;
        p.channels = static_cast<uint16_t>(channels_);
        return std::optional<PcmPacket>(std::move(p));
    }
    if (flushed_) return invalid("WMAv1/2 data supplied after decoder flush");
    const uint32_t t = input_.append(data, pts_ms);
    // Starts the output over, so frames decoded before an error in an earlier call are overwritten
    // and do not leak into this packet.
    decoded_len_ = 0;
    // A packet holds at most 16 frames.
    input_.reserve_output(decoded_.samples, bit_rate_, sample_rate_, channels_,
                          input_.size() / block_align_ * 16 * frame_len_ * channels_);
    auto cut = input_.cut(block_align_, [&](std::span<const uint8_t> packet) { return process_packet(packet); });
    if (cut.is_error()) {
        // What the reservoir holds belongs to a frame the failing packet was to finish: drop it, so
        // the next packet starts clean instead of joining bits of two different frames.
        reservoir_len_ = 0;
        reservoir_skip_bits_ = 0;
        return cut.release_error();
    }
    if (decoded_len_ == 0) return std::optional<PcmPacket>{};
    PcmPacket p;
    p.samples = std::move(decoded_.samples);
    // The buffer may be longer than what was decoded, since decode_frame grows it but does not
    // shrink it; this trims it to the filled part.
    p.samples.resize(decoded_len_);
    decoded_.samples.clear();
    p.pts_ms = t;
    p.sample_rate = sample_rate_;
    p.channels = static_cast<uint16_t>(channels_);
    return std::optional<PcmPacket>(std::move(p));
}

// Without the reservoir a packet is a single frame. With it, the header gives a frame count and a
// bit offset: the bits up to the offset finish the frame held in the reservoir, whole frames
// follow, and the rest is saved for the next packet.
VoidDecodeResult WmaDecoder::process_packet(std::span<const uint8_t> packet) {
    const size_t B = packet.size();
    const int64_t N = static_cast<int64_t>(B) * 8;
    if (!use_bit_reservoir_) {
        BitReader reader = reader_over(packet);
        TRY(decode_frame(reader));
    } else {
        BitReader gb = reader_over(packet);
        gb.skip(4);
        // The count includes the frame that the reservoir started. A field of 5 means one frame
        // from the reservoir and four from the packet; with an empty reservoir the first cannot be
        // rebuilt, and the four remain.
        int frames = static_cast<int>(gb.read(4)) - (reservoir_len_ == 0 ? 1 : 0);
        if (frames < 0 || (frames == 0 && N - 8 < 9))
            return invalid(fmt::format("nb_frames is {} bits left {}", frames, N - 8));
        // With no frame to decode, the payload after the first byte just extends the reservoir.
        // The limit is tested before the copy.
        if (frames == 0) {
            if (reservoir_len_ + (B - 1) > kMaxReservoir) return invalid("bit reservoir overflow");
            std::memcpy(reservoir_.data() + reservoir_len_, packet.data() + 1, B - 1);
            reservoir_len_ += B - 1;
            return {};
        }
        const uint32_t bit_offset = TRY(read_bits(gb, static_cast<unsigned>(byte_offset_bits_ + 3)));
        if (static_cast<int64_t>(bit_offset) > N - static_cast<int64_t>(gb.position()))
            return invalid("Invalid last frame bit offset");
        if (reservoir_len_ > 0) {
            if (reservoir_len_ + (bit_offset + 7) / 8 > kMaxReservoir) return invalid("bit reservoir overflow");
            size_t q = reservoir_len_;
            // The saved tail ran to the end of a packet, hence to a byte boundary, so the new bits
            // can be appended as bytes from reservoir_len_ on.
            for (uint32_t n = bit_offset / 8; n > 0; --n) reservoir_[q++] = static_cast<uint8_t>(gb.read(8));
            unsigned r = bit_offset % 8;
            if (r) reservoir_[q++] = static_cast<uint8_t>(gb.read(r) << (8 - r));
            const size_t bits = reservoir_len_ * 8 + bit_offset;
            // The frame only reads the reservoir; its tail is replaced after the packet's frames.
            BitReader fr = TRY(reader_over_bits(std::span<const uint8_t>(reservoir_.data(), (bits + 7) / 8), bits));
            // The first saved byte may begin with bits of a frame already decoded; this steps over
            // them.
            fr.set_position(reservoir_skip_bits_);
            TRY(decode_frame(fr));
            --frames;
        }
        // The 11 is the 8 header bits plus the 3 extra bits of the offset field. With
        // byte_offset_bits_ of 10 and an offset of 100 the frames start at bit 121, which is bit 1
        // of byte 15.
        const uint64_t pos = uint64_t{bit_offset} + static_cast<uint64_t>(byte_offset_bits_) + 11;
        if (pos >= 262144 || static_cast<int64_t>(pos) > N) return invalid("invalid superframe pos");
        const size_t start_byte = pos / 8;
        BitReader fr = reader_over(packet.subspan(start_byte));
        fr.set_position(pos % 8);
        // The first frame that starts in a packet states its previous and current block sizes
        // outright, so decoding can pick up here after a loss.
        reset_block_lengths_ = true;
        for (; frames > 0; --frames) TRY(decode_frame(fr));
        // The reader's position counts from start_byte, so the byte-aligned start is added back.
        // If the unread rest begins at bit 1003, bytes from 125 on are saved and 3 bits are
        // skipped next time.
        const uint64_t q = (pos & ~uint64_t{7}) + fr.position();
        reservoir_skip_bits_ = static_cast<unsigned>(q % 8);
        const uint64_t start = q / 8;
        // The reader can stop slightly past the end of the packet; then nothing is left to save
        // and the subtraction must not run.
        const size_t length = start > B ? 0 : B - static_cast<size_t>(start);
        if (length > kMaxReservoir) return invalid("invalid reservoir len");
        reservoir_len_ = length;
        if (length) std::memcpy(reservoir_.data(), packet.data() + start, length);
    }
    return {};
}

// Decodes blocks until they fill the frame. The front half of frame_out_ is then finished, since
// later blocks overlap only into the back half, and is written out interleaved.
VoidDecodeResult WmaDecoder::decode_frame(BitReader& reader) {
    block_num_ = 0;
    block_pos_ = 0;
    for (;;) {
        bool done = TRY(decode_block(reader));
        if (done) break;
    }
    const size_t end = decoded_len_ + size_t{frame_len_} * channels_;
    if (decoded_.samples.size() < end) decoded_.samples.resize(end);
    float* dst = decoded_.samples.data() + decoded_len_;
    decoded_len_ = end;
    if (channels_ == 2) float_ops::interleave2(dst, frame_out_[0].data(), frame_out_[1].data(), frame_len_);
    else std::memcpy(dst, frame_out_[0].data(), frame_len_ * sizeof(float));
    // The back half becomes the overlap for the next frame. The old back half needs no clearing,
    // because synthesize_block stores a block's falling half instead of adding it.
    for (unsigned c = 0; c < channels_; ++c)
        std::memmove(frame_out_[c].data(), frame_out_[c].data() + frame_len_, frame_len_ * sizeof(float));
    return {};
}

// Reads one block and returns true when it completes the frame. The fields have no markers, so the
// reads must keep this order. A block with no coded channel goes straight to synthesis, which
// still has to advance the position and fade out the overlap.
DecodeResult<bool> WmaDecoder::decode_block(BitReader& gb) {
    if (use_variable_block_len_) {
        // Enough bits for the largest size index: five sizes need 3 bits, which can also hold 5 to
        // 7, so each value read is checked.
        const unsigned w = nb_block_sizes_ > 1 ? static_cast<unsigned>(std::bit_width(nb_block_sizes_ - 1)) : 0;
        if (reset_block_lengths_) {
            reset_block_lengths_ = false;
            uint32_t v = gb.read(w);
            if (v >= nb_block_sizes_) return invalid("prev_block_len_bits out of range");
            prev_block_len_bits_ = frame_len_bits_ - static_cast<int>(v);
            v = gb.read(w);
            if (v >= nb_block_sizes_) return invalid("block_len_bits out of range");
            block_len_bits_ = frame_len_bits_ - static_cast<int>(v);
        } else {
            // Normally the sizes move along by one block and just the next size is read. It is
            // sent ahead because the falling half of this block's window depends on it.
            prev_block_len_bits_ = block_len_bits_;
            block_len_bits_ = next_block_len_bits_;
        }
        uint32_t v = gb.read(w);
        if (v >= nb_block_sizes_) return invalid("next_block_len_bits out of range");
        next_block_len_bits_ = frame_len_bits_ - static_cast<int>(v);
    } else {
        next_block_len_bits_ = block_len_bits_ = prev_block_len_bits_ = frame_len_bits_;
    }
    const int bsize = frame_len_bits_ - block_len_bits_;
    if (bsize < 0 || static_cast<unsigned>(bsize) >= nb_block_sizes_) return invalid("block_len_bits not initialized");
    block_len_ = 1u << block_len_bits_;
    // Blocks have to fill the frame exactly; a longer one would write past the overlap buffer.
    if (block_pos_ + block_len_ > frame_len_)
        return invalid(fmt::format("frame_len overflow: block_pos={} block_len={} frame_len={} prev_bits={} block_bits={} next_bits={}",
                                   block_pos_, block_len_, frame_len_, prev_block_len_bits_, block_len_bits_,
                                   next_block_len_bits_));
    ms_stereo_ = channels_ == 2 ? gb.read_bit() : false;
    bool any = false;
    for (unsigned c = 0; c < channels_; ++c) {
        channel_coded_[c] = gb.read_bit();
        any |= channel_coded_[c];
    }
    if (any) {
        int total_gain = 1;
        // A value of 127 means that another follows: 127 and then 5 gives a gain of 1 + 127 + 5 =
        // 133. Running out of bits is an error here, since zeros read past the end would pass for
        // a gain.
        for (;;) {
            if (gb.bits_left() < 7) return invalid("total_gain overread");
            int a = static_cast<int>(gb.read(7));
            total_gain += a;
            if (a != 127) break;
        }
        const int coef_nb_bits = total_gain < 15 ? 13 : total_gain < 32 ? 12 : total_gain < 40 ? 11 : total_gain < 45 ? 10 : 9;
        std::array<unsigned, 2> nb_coefs{};
        for (unsigned c = 0; c < channels_; ++c) nb_coefs[c] = coefs_end_[bsize] - coefs_start_;
        if (use_noise_coding_) {
            const unsigned nbands = exponent_high_sizes_[bsize];
            for (unsigned c = 0; c < channels_; ++c) {
                if (!channel_coded_[c]) continue;
                // A coded band holds noise at a sent level and has no coefficients in the
                // run-level data, so its width comes off the count. The flags of both channels
                // precede the gains of either, which is why the two loops cannot be merged.
                for (unsigned j = 0; j < nbands; ++j) {
                    bool coded = gb.read_bit();
                    high_band_coded_[c][j] = coded;
                    if (coded) nb_coefs[c] -= exponent_high_bands_[bsize][j];
                }
            }
            for (unsigned c = 0; c < channels_; ++c) {
                if (!channel_coded_[c]) continue;
                bool have = false;
                int val = 0;
                for (unsigned j = 0; j < nbands; ++j) {
                    if (!high_band_coded_[c][j]) continue;
                    if (!have) {
                        // The first coded band has an absolute level and later ones a difference:
                        // a field of 40 gives 21, and a difference of -3 then gives 18. Bands that
                        // are not coded are passed over without breaking the chain.
                        val = static_cast<int>(gb.read(7)) - 19;
                        have = true;
                    } else {
                        val += hgain_vlc_->read(gb, 2);
                    }
                    high_band_values_[c][j] = val;
                }
            }
        }
        // A full-length block brings new exponents without a flag. A shorter one has a flag bit,
        // and when that is 0 the earlier exponents stay in use.
        if (block_len_bits_ == frame_len_bits_ || gb.read_bit()) {
            for (unsigned c = 0; c < channels_; ++c) {
                if (!channel_coded_[c]) continue;
                if (use_exp_vlc_) TRY(decode_exp_vlc(gb, static_cast<int>(c)));
                else decode_exp_lsp(gb, static_cast<int>(c));
                // Remembers the size at which the exponents were sent, so that later blocks of
                // another size can map their indexes onto them.
                exponents_bsize_[c] = bsize;
                exponents_initialized_[c] = true;
            }
        }
        // A first block that claims to reuse exponents has none to reuse.
        for (unsigned c = 0; c < channels_; ++c)
            if (channel_coded_[c] && !exponents_initialized_[c]) return invalid("exponents not initialized");
        for (unsigned c = 0; c < channels_; ++c) {
            if (channel_coded_[c]) {
                const int t = (c == 1 && ms_stereo_) ? 1 : 0;
                TRY(decode_run_level(gb, static_cast<int>(c), t, nb_coefs[c], coef_nb_bits));
            }
            // Version 1 stereo resumes on a byte boundary after each channel, also after one that
            // is not coded.
            if (version_ == 1 && channels_ >= 2) gb.set_position((gb.position() + 7) & ~size_t{7});
        }
        reconstruct_spectrum(bsize, total_gain, nb_coefs);
    }
    return synthesize_block(bsize);
}

// Reads one exponent per band as a difference from the last one and spreads its value over the
// band's coefficients. Version 1 sends the first exponent outright in 5 bits; version 2 starts
// from 36 and sends a difference for the first band too.
VoidDecodeResult WmaDecoder::decode_exp_vlc(BitReader& gb, int ch) {
    const int bsize = frame_len_bits_ - block_len_bits_;
    const auto& bands = exponent_bands_[bsize];
    const unsigned nbands = exponent_sizes_[bsize];
    float* exps = exponents_[ch].data();
    const unsigned L = block_len_;
    unsigned q = 0, j = 0;
    int e;
    float max_scale;
    if (version_ == 1) {
        e = static_cast<int>(gb.read(5)) + 10;
        float v = kPowTab.v[e + 60];
        unsigned w = std::min<unsigned>(bands[0], L);
        std::fill(exps, exps + w, v);
        max_scale = v;
        q = w;
        j = 1;
    } else {
        e = 36;
        max_scale = 0;
    }
    while (q < L) {
        int code = exp_vlc_->read(gb, 3);
        // Code 60 means no change, 63 raises the exponent by 3. The sum is checked before it
        // serves as an index into the 156 table entries.
        e += code - 60;
        if (e + 60 < 0 || e + 60 > 155) return invalid(fmt::format("Exponent out of range: {}", e));
        float v = kPowTab.v[e + 60];
        if (j >= nbands)
            return invalid(fmt::format("exponent band table exhausted: bsize={} block_len={} q={} bands={}", bsize, L, q, nbands));
        // The band widths have to add up to the block length exactly. Running out of bands or
        // passing the end is refused, so the fill stays inside the block.
        unsigned w = bands[j];
        if (q + w > L)
            return invalid(fmt::format("exponent band table overrun: bsize={} block_len={} q={} band={}", bsize, L, q, w));
        std::fill(exps + q, exps + q + w, v);
        q += w;
        max_scale = std::max(max_scale, v);
        ++j;
    }
    // reconstruct_spectrum divides by this peak, so the gain applies to the loudest band.
    max_exponent_[ch] = max_scale;
    return {};
}

// Rebuilds the exponent curve from ten codebook values, 3 bits for the first and the last two and
// 4 for the others, 37 bits in all. Two products over alternate values give v at each coefficient,
// and the curve is v to the power -1/4.
void WmaDecoder::decode_exp_lsp(BitReader& gb, int ch) {
    float lsp[10];
    for (int i = 0; i < 10; ++i) {
        unsigned x = (i == 0 || i >= 8) ? gb.read(3) : gb.read(4);
        lsp[i] = tables::kLspCodebook[i][x];
    }
    float* exps = exponents_[ch].data();
    float val_max = 0;
    for (unsigned k = 0; k < block_len_; ++k) {
        const float w = lsp_cos_table_[k];
        float q = (w - lsp[8]) * (w - lsp[6]) * (w - lsp[4]) * (w - lsp[2]) * (w - lsp[0]) * 0.5f;
        float p = (w - lsp[9]) * (w - lsp[7]) * (w - lsp[5]) * (w - lsp[3]) * (w - lsp[1]) * 0.5f;
        float v = (w + 2.0f) * q * q + (2.0f - w) * p * p;
        // Splits v into its exponent e, the top 7 mantissa bits m and the other 16 bits, which
        // become a fraction t from 1 to 2. For v = 1 that is e = 127, m = 0 and t = 1; the
        // mantissa part gives 2^0.25, the exponent part 2^-0.25, and the result is 1.
        uint32_t b = std::bit_cast<uint32_t>(v);
        uint32_t e = (b >> 23) & 255;
        uint32_t m = (b >> 16) & 127;
        float t = std::bit_cast<float>(((b & 0xFFFFu) << 7) | 0x3F800000u);
        float r = (t * lsp_pow_m_table2_[m] + lsp_pow_m_table1_[m]) * lsp_pow_e_table_[e];
        exps[k] = r;
        val_max = std::max(val_max, r);
    }
    max_exponent_[ch] = val_max;
}

VoidDecodeResult WmaDecoder::decode_run_level(BitReader& gb, int ch, int t, unsigned n, int coef_bits) {
    float* ptr = coefs1_[ch].data();
    const unsigned L = block_len_;
    // Cleared first, because positions that the run-level data skips would otherwise keep values
    // of the block before.
    std::fill(ptr, ptr + L, 0.0f);
    const RunLevelTable table{&*coef_vlc_[t], run_table_[t].data(), level_table_[t].data()};
    const uint64_t i = wma::decode_run_level(gb, table, ptr, L, n, static_cast<unsigned>(coef_bits),
                                             static_cast<unsigned>(frame_len_bits_));
    // The end position may equal n but not pass it; beyond n the runs have left the coded range.
    if (i > n) return invalid("overflow in spectral RLE");
    return {};
}

// Turns the decoded levels into a spectrum by scaling them with the exponent curve, the gain and
// the block's norm. With noise coding it also adds noise to the coefficients and fills the coded
// high bands and both uncoded ends. Mid/side is undone last, on finished spectra.
void WmaDecoder::reconstruct_spectrum(int bsize, int total_gain, const std::array<unsigned, 2>& nb_coefs) {
    const unsigned L = block_len_;
    const int half = static_cast<int>(L / 2);
    // For L = 2048 the norm is 1/1024; version 1 multiplies it by the square root of 1024, giving
    // 1/32.
    float norm = 1.0f / static_cast<float>(half);
    if (version_ == 1) norm *= std::sqrt(static_cast<float>(half));
    // Equals 10 to the power total_gain / 20, so a gain of 20 multiplies by 10.
    const float gain = std::exp2(static_cast<float>(total_gain) * 0.05f * 3.321928f);
    const unsigned s = static_cast<unsigned>(bsize);
    for (unsigned c = 0; c < channels_; ++c) {
        if (!channel_coded_[c]) continue;
        const float* exps = exponents_[c].data();
        const unsigned e = static_cast<unsigned>(exponents_bsize_[c]);
        const float mult = (gain / max_exponent_[c]) * norm;
        const float* rl = coefs1_[c].data();
        float* out = coefs_[c].data();
        size_t o = 0;
        if (use_noise_coding_) {
            // The shifts map an index of this block size to the size the exponents were sent at.
            // With s = 2 and e = 0, coefficient 3 uses exponent 12; with s = 0 and e = 2,
            // coefficient 12 uses exponent 3.
            for (unsigned k = 0; k < coefs_start_; ++k) out[o++] = next_noise() * exps[(k << s) >> e] * mult;
            const unsigned nbands = exponent_high_sizes_[s];
            const auto& hb = exponent_high_bands_[s];
            // Mean square of the exponents in each coded band. The last coded band serves as the
            // reference that the others are measured against below, so this pass has to finish
            // first.
            float power[16] = {};
            int last = 0;
            unsigned p = (high_band_start_[s] << s) >> e;
            for (unsigned j = 0; j < nbands; ++j) {
                const unsigned n = hb[j];
                if (high_band_coded_[c][j]) {
                    float e2 = 0;
                    for (unsigned i = 0; i < n; ++i) {
                        float v = exps[p + ((i << s) >> e)];
                        e2 += v * v;
                    }
                    power[j] = e2 / static_cast<float>(n);
                    last = static_cast<int>(j);
                }
                p += (n << s) >> e;
            }
            p = (coefs_start_ << s) >> e;
            size_t r = 0;
            // Round -1 covers the ordinary coefficients below the high bands. The index o advances
            // with each output value but r only where a decoded level is used, so coded bands take
            // nothing from rl.
            for (int j = -1; j < static_cast<int>(nbands); ++j) {
                unsigned n;
                if (j < 0) n = high_band_start_[s] > coefs_start_ ? high_band_start_[s] - coefs_start_ : 0;
                else n = hb[static_cast<unsigned>(j)];
                if (j >= 0 && high_band_coded_[c][static_cast<unsigned>(j)]) {
                    // The band's own level replaces total_gain here, which is why mult is not
                    // used. Dividing by noise_mult_ takes out the scale built into the noise
                    // table.
                    const float a = (std::sqrt(power[j] / power[last]) *
                                     std::exp2(static_cast<float>(high_band_values_[c][static_cast<unsigned>(j)]) * 0.05f * 3.321928f)) /
                                    (max_exponent_[c] * noise_mult_);
                    for (unsigned i = 0; i < n; ++i) out[o++] = next_noise() * exps[p + ((i << s) >> e)] * a * norm;
                } else {
                    for (unsigned i = 0; i < n; ++i) {
                        float nz = next_noise();
                        out[o++] = (rl[r++] + nz) * exps[p + ((i << s) >> e)] * mult;
                    }
                }
                p += (n << s) >> e;
            }
            // Steps back to the exponent of the last coefficient, whose value then holds to the
            // end of the block. The shift rounds toward minus infinity, so the step is at least
            // one even when the exponents come from a shorter block.
            const int back = -(1 << s) >> static_cast<int>(e);
            const float m2 = mult * exps[static_cast<int>(p) + back];
            for (unsigned i = coefs_end_[s]; i < L; ++i) out[o++] = next_noise() * m2;
        } else {
            std::fill_n(out, coefs_start_, 0.0f);
            o = coefs_start_;
            // Exponents of this block's own size line up with the coefficients one to one.
            if (s == e) float_ops::scale(out + o, rl, exps, mult, nb_coefs[c]);
            else
                for (unsigned i = 0; i < nb_coefs[c]; ++i) out[o + i] = rl[i] * exps[(i << s) >> e] * mult;
            o += nb_coefs[c];
            for (unsigned i = coefs_end_[s]; i < L; ++i) out[o++] = 0.0f;
        }
    }
    // Needed only when the second channel is coded. Without it both outputs equal the first
    // channel, and synthesize_block reuses that transform. An uncoded first channel is zeroed and
    // marked as coded, since after the sum it carries signal and must be transformed.
    if (channels_ == 2 && ms_stereo_ && channel_coded_[1]) {
        if (!channel_coded_[0]) {
            std::fill(coefs_[0].begin(), coefs_[0].begin() + L, 0.0f);
            channel_coded_[0] = true;
        }
        float_ops::sum_difference(coefs_[0].data(), coefs_[1].data(), L);
    }
}

// Transforms the block and overlaps it into frame_out_, shaping each side of the window to the
// smaller of the two blocks that meet there. Returns whether the frame is full.
bool WmaDecoder::synthesize_block(int bsize) {
    const unsigned L = block_len_;
    for (unsigned c = 0; c < channels_; ++c) {
        // The 2L output samples are centred on the block. In a 2048 frame the first block of 512
        // starts at 1024 - 256 = 768 and ends at 1792.
        float* out = frame_out_[c].data() + frame_len_ / 2 + block_pos_ - L / 2;
        if (channel_coded_[c]) {
            // Channel 0 has to come first: an uncoded second channel of a mid/side block reads
            // what is still in output_.
            mdct_[static_cast<size_t>(bsize)].imdct(output_.data(), coefs_[c].data());
        } else if (!(c == 1 && ms_stereo_ && channel_coded_[0])) {
            // A silent block (the second channel of a mid/side pair repeats the first one's output,
            // silent too when the first is not coded): the windowed overlap adds nothing to the first half (only a −0 there
            // would become +0) but for the part a shorter previous block leaves to be copied, and the
            // second half starts as zeros.
            if (block_len_bits_ > prev_block_len_bits_) std::fill(out + (L + (1u << prev_block_len_bits_)) / 2, out + L, 0.0f);
            std::fill(out + L, out + 2 * L, 0.0f);
            continue;
        }
        const float* in = output_.data();
        // The rising half is added to the tail the previous block left behind.
        if (block_len_bits_ <= prev_block_len_bits_) {
            float_ops::multiply_add(out, in, windows_[static_cast<size_t>(bsize)].data(), L);
        } else {
            // After a shorter block only the middle P samples overlap. For L = 2048 and P = 512, n
            // is 768: the first 768 samples are left as they are, 512 are windowed and added, and
            // the last 768 are copied, since the previous block did not reach them.
            const unsigned P = 1u << prev_block_len_bits_;
            const unsigned n = (L - P) / 2;
            const float* w = windows_[static_cast<size_t>(frame_len_bits_ - prev_block_len_bits_)].data();
            float_ops::multiply_add(out + n, in + n, w, P);
            std::memcpy(out + n + P, in + n + P, n * sizeof(float));
        }
        out += L;
        in += L;
        // The falling half is stored, not added, and so replaces whatever the buffer held there.
        if (block_len_bits_ <= next_block_len_bits_) {
            float_ops::multiply_reversed(out, in, windows_[static_cast<size_t>(bsize)].data(), L);
        } else {
            // Mirror of the rising case: before a shorter block the signal runs on unwindowed for
            // n samples, fades over Q and is zero for the last n, where the next block copies its
            // own samples in.
            const unsigned Q = 1u << next_block_len_bits_;
            const unsigned n = (L - Q) / 2;
            const float* w = windows_[static_cast<size_t>(frame_len_bits_ - next_block_len_bits_)].data();
            std::memcpy(out, in, n * sizeof(float));
            float_ops::multiply_reversed(out + n, in + n, w, Q);
            std::fill(out + n + Q, out + L, 0.0f);
        }
    }
    ++block_num_;
    // Advances for silent blocks too, so decode_frame's loop ends once the block lengths add up to
    // the frame.
    block_pos_ += L;
    return block_pos_ >= frame_len_;
}

}  // namespace wmv_decoder::wma
