/*
 * Turns the byte stream of a WMA Pro track into interleaved float samples. Whole packets are cut
 * from the buffered input, frames that cross a packet border are gathered bit by bit in a
 * reservoir, and each frame is split into subframes that end in an inverse MDCT and an overlap
 * with the block before. The link between frames is each channel's output buffer, whose first half
 * frame holds the tail that the next frame must still overlap, so packets have to arrive in order.
 * A decoder is set up once from the stream header, then fed data, and an empty input at the end
 * releases the last tail.
 */
#include "na_wmv_player/wma/pro.h"

#include "na_wmv_player/wma/float_ops.h"
#include "na_wmv_player/wma/pro_coefficients.h"
#include "na_wmv_player/wma/tables.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/utils/forbidden.h"

namespace wmv_decoder::wma {

namespace {

// Upper band edges in Hz. The create step scales them to coefficient indices of each block size,
// where one coefficient spans rate / (2 × len) Hz.
constexpr uint32_t kCriticalFreqs[28] = {100,  200,  300,  400,  510,  630,  770,  920,  1080,  1270,
                                         1480, 1720, 2000, 2320, 2700, 3150, 3700, 4400, 5300,  6400,
                                         7700, 9500, 12000, 15500, 20675, 28575, 41375, 63875};

// Default decorrelation matrices of 3 to 6 channel groups, row-major.
constexpr float kDefault3[9] = {0.578125f, 0.707031f, 0.410156f, 0.578125f, -0.707031f, 0.410156f, 0.578125f, 0.0f, -0.816406f};
constexpr float kDefault4[16] = {0.5f, 0.652344f, 0.5f,  0.269531f,  0.5f, 0.269531f,  -0.5f, -0.652344f,
                                 0.5f, -0.269531f, -0.5f, 0.652344f, 0.5f, -0.652344f, 0.5f,  -0.269531f};
constexpr float kDefault5[25] = {0.445312f, 0.601562f,  0.511719f,  0.371094f,  0.195312f,
                                 0.445312f, 0.371094f,  -0.195312f, -0.601562f, -0.511719f,
                                 0.445312f, 0.0f,       -0.632812f, 0.0f,       0.632812f,
                                 0.445312f, -0.371094f, -0.195312f, 0.601562f,  -0.511719f,
                                 0.445312f, -0.601562f, 0.511719f,  -0.371094f, 0.195312f};
constexpr float kDefault6[36] = {0.410156f, 0.558594f,  0.5f,  0.410156f,  0.289062f,  0.148438f,
                                 0.410156f, 0.410156f,  0.0f,  -0.410156f, -0.578125f, -0.410156f,
                                 0.410156f, 0.148438f,  -0.5f, -0.410156f, 0.289062f,  0.558594f,
                                 0.410156f, -0.148438f, -0.5f, 0.410156f,  0.289062f,  -0.558594f,
                                 0.410156f, -0.410156f, 0.0f,  0.410156f,  -0.578125f, 0.410156f,
                                 0.410156f, -0.558594f, 0.5f,  -0.410156f, 0.289062f,  -0.148438f};
// Indexed by the number of channels in the group. The first three entries stay null because pairs
// get their matrix in decode_channel_groups, which also refuses groups above 6 before it looks
// here.
const float* const kDefaultMatrices[7] = {nullptr, nullptr, nullptr, kDefault3, kDefault4, kDefault5, kDefault6};

// Equal to 32 KiB. It bounds what a run of packets that never completes a frame can collect.
constexpr uint64_t kMaxReservoirBits = 262144;

// The order must match the push_back calls in create, since these values index vlcs_ and
// kVlcDepth.
enum VlcIndex { kScaleDelta, kScaleRunLevel, kCoef0, kCoef1, kVec4, kVec2, kVec1 };
constexpr int kVlcDepth[7] = {3, 3, 3, 3, 2, 2, 2};

DecoderError invalid(std::string m) { return DecoderError::invalid_data(std::move(m)); }

// Gives 0 for 0 as well as for 1. As an index of block sizes it is applied to a ratio: 2048 / 256
// = 8 gives 3.
size_t floor_log2(uint64_t v) { return v ? static_cast<size_t>(std::bit_width(v) - 1) : 0; }

// The sine windows of the transform sizes 2^6 to 2^13, built once for the process.
const std::vector<std::vector<float>>& sine_windows() {
    static const std::vector<std::vector<float>> windows = [] {
        std::vector<std::vector<float>> all;
        for (int g = 6; g <= 13; ++g) {
            const size_t wn = size_t{1} << g;
            std::vector<float> w(wn);
            // Only the rising quarter wave is stored. Read backwards the same table is the falling
            // half, and w[i]² + w[wn-1-i]² = 1, which the overlap needs to restore the signal at
            // its old level. The table of 2^g values sits at index g - 6.
            for (size_t i = 0; i < wn; ++i)
                w[i] = static_cast<float>(std::sin((static_cast<double>(i) + 0.5) * std::numbers::pi / (2.0 * static_cast<double>(wn))));
            all.push_back(std::move(w));
        }
        return all;
    }();
    return windows;
}

DecodeResult<Vlc> build_vlc(const int8_t* lengths, const uint16_t* symbols, size_t count, int bits, int offset) {
    return vlc_from_lengths(bits, count, lengths, {symbols, 2, 2}, offset);
}

}  // namespace

std::vector<ChannelState> ChannelState::make(size_t samples_per_frame, size_t channels) {
    std::vector<ChannelState> v(channels);
    // The first block is overlapped as if a full-length block of the same channel had come before
    // it.
    for (auto& c : v) c.prev_block_len = samples_per_frame;
    return v;
}

// Checks the stream header and derives everything that stays fixed while decoding: frame and block
// sizes, band layout, transforms and code tables. The later methods lean on the limits set here: 1
// to 8 channels, blocks of 64 to 8192 samples, and at most six block sizes. The multi-byte fields
// of the extradata are read low byte first.
DecodeResult<WmaProDecoder> WmaProDecoder::create(const asf::AsfAudioStream& stream) {
    if (stream.format_tag != 0x0162)
        return DecoderError::unsupported(fmt::format("WMA Pro decoder requires format tag 0x0162, got 0x{:04x}", stream.format_tag));
    if (stream.block_align == 0) return invalid("WMA Pro block_align is zero");
    const auto& ex = stream.extradata;
    if (ex.size() < 18) return invalid(fmt::format("WMA Pro extradata too short: {} < 18", ex.size()));
    WmaProDecoder d;
    d.bits_per_sample_ = uint64_t{ex[0]} | uint64_t{ex[1]} << 8;
    if (d.bits_per_sample_ == 0 || d.bits_per_sample_ > 32)
        return DecoderError::unsupported(fmt::format("WMA Pro bits per sample {}", d.bits_per_sample_));
    const uint32_t mask = uint32_t{ex[2]} | uint32_t{ex[3]} << 8 | uint32_t{ex[4]} << 16 | uint32_t{ex[5]} << 24;
    const unsigned flags = ex[14] | ex[15] << 8;
    // Without a mask the stream's own channel count is taken. A mask may name fewer channels than
    // the stream has, but not more.
    size_t n = mask ? static_cast<size_t>(std::popcount(mask)) : stream.channels;
    if (n < 1 || n > 8 || n > stream.channels)
        return DecoderError::unsupported(fmt::format("WMA Pro channel layout: stream={}, mask=0x{:08x}", stream.channels, mask));
    d.channels_ = n;
    d.block_align_ = stream.block_align;
    d.sample_rate_ = stream.sample_rate;
    d.bit_rate_ = stream.bit_rate;
    if (d.sample_rate_ == 0) return invalid("WMA Pro sample rate is zero");
    // The width of the bit-length fields in packets and frames, wide enough for the bits of a
    // whole packet. A block align of 2048 bytes gives 11 + 4 = 15 bits, which hold up to 32767,
    // while the packet has 16384 bits.
    d.log2_frame_size_ = floor_log2(d.block_align_) + 4;
    d.len_prefix_ = flags & 0x40;
    d.dynamic_range_compression_ = flags & 0x80;

    const uint32_t rate = d.sample_rate_;
    // The base-2 logarithm of the frame size, chosen by rate and then adjusted by two flag bits.
    // At 44100 Hz it is 11, so 2048 samples, and the adjustment can make that 4096, 1024 or 512.
    // The result never exceeds 13, the largest transform and the size of tmp_.
    int bits = rate <= 16000 ? 9 : rate <= 22050 ? 10 : rate <= 48000 ? 11 : rate <= 96000 ? 12 : 13;
    switch (flags & 6) {
    case 2:
        if (bits >= 13) return DecoderError::unsupported(fmt::format("WMA Pro {}-bit frame size", bits + 1));
        ++bits;
        break;
    case 4: --bits; break;
    case 6: bits -= 2; break;
    default: break;
    }
    d.samples_per_frame_ = size_t{1} << bits;
    const size_t h = (flags >> 3) & 7;
    if (h > 5) return invalid("WMA Pro too many subframes");
    d.max_num_subframes_ = size_t{1} << h;
    // With 2 or 4 halvings the length code begins with a flag for the full frame, and the
    // remaining bits hold the shift minus one. For h = 4 that is 3 bits in all: a flag, then 2
    // bits for shifts 1 to 4. For other values the shift is read directly.
    d.max_subframe_len_bit_ = h == 2 || h == 4;
    d.subframe_len_bits_ = floor_log2(std::max<size_t>(h, 1)) + 1;
    d.min_samples_per_subframe_ = d.samples_per_frame_ >> h;
    // The smallest transform and window have 64 points, and their tables are indexed by log2(len)
    // - 6, so a shorter block would index below zero.
    if (d.min_samples_per_subframe_ < 64) return invalid("WMA Pro subframe too small");
    d.num_block_sizes_ = h + 1;

    for (size_t k = 0; k < d.num_block_sizes_; ++k) {
        const uint64_t len = d.samples_per_frame_ >> k;
        auto& edge = d.sfb_offsets_[k];
        size_t b = 1;
        for (size_t x = 0; x < 28 && b <= 28 && edge[b - 1] < len; ++x) {
            // Rounds the edge to a multiple of 4 and drops edges that don't advance, so short
            // blocks get fewer bands. At 44100 Hz and len 2048, 100 Hz gives 9, then (9 + 2) & ~3
            // = 8. At len 128 the entries up to 300 Hz all round to 0 and the first kept edge is
            // 4, from 400 Hz.
            uint64_t e = ((uint64_t{kCriticalFreqs[x]} * 2 * len) / rate + 2) & ~uint64_t{3};
            if (e > edge[b - 1]) edge[b++] = static_cast<size_t>(e);
            if (e >= len) break;
        }
        // The last edge is moved to the block length, so the bands cover the block exactly,
        // whether the loop overshot it or ran out of frequencies below it.
        edge[b - 1] = static_cast<size_t>(len);
        d.num_sfb_[k] = b - 1;
        if (d.num_sfb_[k] == 0) return invalid("WMA Pro scale-factor bands invalid");
    }
    for (size_t i = 0; i < d.num_block_sizes_; ++i) {
        for (size_t j = 0; j < d.num_sfb_[i]; ++j) {
            // The middle of band j, scaled up to full-frame coefficients so that block sizes can
            // be compared. The map then names, for block size x, the first band whose upper edge
            // reaches that point. With a first band of 0 to 8 in the full frame, the middle is (0
            // + 8 - 1) >> 1 = 3, which falls into band 0. decode_scale_factors uses the map to
            // carry factors from one block size to another.
            const uint64_t m = ((uint64_t{d.sfb_offsets_[i][j]} + d.sfb_offsets_[i][j + 1] - 1) << i) >> 1;
            for (size_t x = 0; x < d.num_block_sizes_; ++x) {
                uint8_t v = 28;
                for (size_t c = 0; c < 28; ++c) {
                    if ((uint64_t{d.sfb_offsets_[x][c + 1]} << x) >= m) {
                        v = static_cast<uint8_t>(c);
                        break;
                    }
                }
                d.sf_offsets_[i][x][j] = v;
            }
        }
    }
    for (size_t k = 0; k < d.num_block_sizes_; ++k) {
        const uint64_t size = d.samples_per_frame_ >> k;
        // The first coefficient that the low-frequency channel loses, at least 4. At 44100 Hz and
        // 2048 coefficients: (901120 + 66150 - 1) / 44100 = 21.
        uint64_t cutoff = (440 * size + 3 * (rate >> 1) - 1) / rate;
        d.subwoofer_cutoffs_[k] = static_cast<size_t>(std::clamp<uint64_t>(cutoff, 4, size));
    }
    for (int g = 6; g <= 13; ++g) {
        // Takes out the gain of the transform size and brings samples of the stream's bit depth to
        // about ±1. For g = 11 and 16 bits this is 2^-10 / 2^15 = 2^-25.
        double scale = std::ldexp(1.0, -(g - 1)) / std::ldexp(1.0, static_cast<int>(d.bits_per_sample_) - 1);
        d.mdcts_.emplace_back(size_t{1} << g, scale);
    }
    d.windows_ = &sine_windows();
    using namespace tables;
    d.vlcs_.push_back(TRY(build_vlc(kProScaleDeltaLengths, kProScaleDeltaSymbols, 121, 8, -60)));
    d.vlcs_.push_back(TRY(build_vlc(kProScaleRunLevelLengths, kProScaleRunLevelSymbols, 120, 9, 0)));
    d.vlcs_.push_back(TRY(build_vlc(kProCoef0Lengths, kProCoef0Symbols, 272, 9, 0)));
    d.vlcs_.push_back(TRY(build_vlc(kProCoef1Lengths, kProCoef1Symbols, 244, 9, 0)));
    d.vlcs_.push_back(TRY(build_vlc(kProVec4Lengths, kProVec4Symbols, 127, 9, -1)));
    d.vlcs_.push_back(TRY(build_vlc(kProVec2Lengths, kProVec2Symbols, 137, 9, -1)));
    d.vlcs_.push_back(TRY(build_vlc(kProVec1Lengths, kProVec1Symbols, 101, 9, 0)));
    // Channels follow the order of the mask bits, so the index is the number of lower bits set. A
    // mask of 0x3F gives channel 3.
    if (mask & 8) d.lfe_channel_ = static_cast<size_t>(std::popcount(mask & 7u));
    d.channel_ = ChannelState::make(d.samples_per_frame_, d.channels_);
    d.tmp_.assign(8192, 0.0f);
    return d;
}

// Appends samples first to last - 1 of each channel to the pending output. decoded_len_, not the
// vector's size, tells how much is valid: the vector only grows here, and after a call that ended
// in an error it can still hold old samples.
void WmaProDecoder::emit(size_t first, size_t last) {
    // Set before the empty range is turned away, so a frame trimmed to nothing still yields a
    // packet without samples instead of no packet.
    emitted_ = true;
    if (first >= last) return;
    const size_t n = last - first;
    const size_t end = decoded_len_ + n * channels_;
    if (decoded_.samples.size() < end) decoded_.samples.resize(end);
    float* dst = decoded_.samples.data() + decoded_len_;
    decoded_len_ = end;
    if (channels_ == 1) {
        std::memcpy(dst, channel_[0].out.data() + first, n * sizeof(float));
    } else if (channels_ == 2) {
        float_ops::interleave2(dst, channel_[0].out.data() + first, channel_[1].out.data() + first, n);
    } else {
        for (size_t c = 0; c < channels_; ++c) {
            const float* src = channel_[c].out.data() + first;
            for (size_t i = 0; i < n; ++i) dst[i * channels_ + c] = src[i];
        }
    }
}

// Takes a media object of any length and returns what its completed packets decode to, or nothing
// if no frame came out. Empty data marks the end of the stream: the first such call drops
// undecoded bits and returns the overlap tail unless the last frame trimmed its end, and further
// ones return nothing.
DecodeResult<std::optional<PcmPacket>> WmaProDecoder::decode_packet(std::span<const uint8_t> data, uint32_t pts_ms) {
    if (data.empty()) {
        if (flushed_) return std::optional<PcmPacket>{};
        flushed_ = true;
        reservoir_.clear();
        reservoir_bits_ = 0;
        input_.clear();
        if (end_trimmed_) return std::optional<PcmPacket>{};
        // The last half frame of overlap, then as many zeros.
        PcmPacket p;
        // decode_frame has already moved the tail to the front of each channel's buffer, so it is
        // read from index 0. No later block exists to overlap it with.
        p.samples.assign(samples_per_frame_ * channels_, 0.0f);
        for (size_t c = 0; c < channels_; ++c)
            for (size_t i = 0; i < samples_per_frame_ / 2; ++i) p.samples[i * channels_ + c] = channel_[c].out[i];
        p.pts_ms = pts_ms;
        p.sample_rate = sample_rate_;
        p.channels = static_cast<uint16_t>(channels_);
        return std::optional<PcmPacket>(std::move(p));
    }
    const uint32_t t = input_.append(data, pts_ms);
    decoded_len_ = 0;
    // The limit allows 16 frames for each whole packet and no more than 2^22 samples. Less than
    // one packet gives a limit of 0, so nothing is reserved.
    input_.reserve_output(decoded_.samples, bit_rate_, sample_rate_, channels_,
                          std::min(input_.size() / block_align_ * 16 * samples_per_frame_ * channels_, size_t{1} << 22));
    emitted_ = false;
    TRY(input_.cut(static_cast<size_t>(block_align_), [&](std::span<const uint8_t> packet) { return process_packet(packet); }));
    if (!emitted_) return std::optional<PcmPacket>{};
    PcmPacket p;
    p.samples = std::move(decoded_.samples);
    p.samples.resize(decoded_len_);
    decoded_.samples.clear();
    p.pts_ms = t;
    p.sample_rate = sample_rate_;
    p.channels = static_cast<uint16_t>(channels_);
    return std::optional<PcmPacket>(std::move(p));
}

VoidDecodeResult WmaProDecoder::reservoir_overflow() {
    // The frame being collected is lost: as after a lost packet, the next packet starts over.
    reservoir_.clear();
    reservoir_bits_ = 0;
    packet_loss_ = true;
    return invalid("WMA Pro frame reservoir overflow");
}

// Packs bits from the high end of each byte, first filling the byte left open by the last call.
// With 13 bits held and 10 to add, 3 go into the low end of byte 1 and 7 into the high end of byte
// 2. New bytes have to start at zero because the bits are only OR-ed in.
VoidDecodeResult WmaProDecoder::append_to_reservoir(BitReader& reader, uint64_t nbits) {
    if (reservoir_bits_ + nbits > kMaxReservoirBits) return reservoir_overflow();
    reservoir_.resize(static_cast<size_t>((reservoir_bits_ + nbits + 7) / 8), 0);
    while (nbits > 0) {
        const unsigned used = static_cast<unsigned>(reservoir_bits_ & 7);
        const unsigned take = static_cast<unsigned>(std::min<uint64_t>(nbits, 8 - used));
        const uint32_t v = reader.read(take);
        reservoir_[static_cast<size_t>(reservoir_bits_ >> 3)] |= static_cast<uint8_t>(v << (8 - used - take));
        reservoir_bits_ += take;
        nbits -= take;
    }
    return {};
}

// A packet starts with a 4-bit sequence number and the count of bits that finish a frame begun
// earlier. These complete the reservoir and are decoded first, then the frames that lie wholly
// inside the packet, and what is left starts the next reservoir.
VoidDecodeResult WmaProDecoder::process_packet(std::span<const uint8_t> packet) {
    BitReader gb = reader_over(packet);
    const uint64_t total = uint64_t{packet.size()} * 8;
    auto remaining = [&]() -> uint64_t { return gb.position() < total ? total - gb.position() : 0; };
    if (log2_frame_size_ > 32) return invalid("get_bits > 32");
    const uint8_t seq = static_cast<uint8_t>(gb.read(4));
    gb.skip(2);
    const uint64_t p = gb.read(static_cast<unsigned>(log2_frame_size_));
    const uint64_t r = remaining();
    const uint64_t t = std::min(p, r);
    // The sequence number counts modulo 16, so 15 is followed by 0. A gap means the reservoir's
    // frame lacks a middle part and can't be completed.
    if (sequence_known_ && !packet_loss_ && seq != ((prev_sequence_ + 1) & 15)) packet_loss_ = true;
    sequence_known_ = true;
    prev_sequence_ = seq;

    // The start of this frame is missing, so its remaining bits are of no use and are stepped over
    // to reach the next frame start.
    if (t > 0 && (reservoir_bits_ == 0 || packet_loss_)) {
        gb.skip(t);
    } else if (t > 0) {
        TRY(append_to_reservoir(gb, t));
        // The frame needs more bits than this packet had and goes on in the next one. The
        // reservoir stays as it is.
        if (r < p) return {};
        // The bits are moved out and the reservoir is emptied before decoding, so a frame that
        // fails leaves nothing behind for the next packet to append to.
        std::vector<uint8_t> buf = std::move(reservoir_);
        const uint64_t nbits = reservoir_bits_;
        reservoir_.clear();
        reservoir_bits_ = 0;
        BitReader fr = TRY(reader_over_bits(buf, static_cast<size_t>(nbits)));
        while (nbits >= fr.position() + 2) {
            const size_t before = fr.position();
            auto res = TRY(decode_frame(fr, nbits));
            // The check on the position ends the loop if a frame consumed no bits.
            if (!res.more_frames || fr.position() <= before) break;
        }
    } else if (reservoir_bits_ > 0) {
        reservoir_.clear();
        reservoir_bits_ = 0;
    }
    // The loss is settled once the broken frame is gone. Decoding resumes with the frames that
    // begin in this packet.
    if (packet_loss_) {
        reservoir_.clear();
        reservoir_bits_ = 0;
        packet_loss_ = false;
    }
    if (r < p) return {};
    // Only a length prefix tells whether a frame ends inside this packet. Without one the whole
    // rest goes to the reservoir and is decoded when the next packet says how many bits belong to
    // it.
    if (len_prefix_) {
        while (remaining() > log2_frame_size_) {
            // Peeked, not read, since decode_frame reads the prefix again and counts it as part of
            // the frame. A length beyond the remaining bits marks a frame that continues in the
            // next packet.
            const uint64_t L = gb.peek(static_cast<unsigned>(log2_frame_size_));
            if (L == 0 || L > remaining()) break;
            std::vector<uint8_t> buf = BitReservoir::append_bits(gb, static_cast<size_t>(L));
            BitReader fr = TRY(reader_over_bits(buf, static_cast<size_t>(L)));
            auto res = TRY(decode_frame(fr, L));
            if (fr.position() != L)
                return invalid(fmt::format("WMA Pro frame did not consume declared length: {} != {}", fr.position(), L));
            if (!res.more_frames) break;
        }
    }
    const uint64_t rest = remaining();
    reservoir_.clear();
    reservoir_bits_ = 0;
    if (rest > 0) {
        TRY(append_to_reservoir(gb, rest));
    }
    return {};
}

// Splits the frame of each channel into subframes. Each round gives one length to chosen channels
// among those that are least far along, until each channel covers the frame. Example with 2048
// samples and two channels: round 1 gives channel 0 a 1024, so the minimum falls back to 0; round
// 2 gives channel 1 its 2048 without a choice bit, as it is alone at the minimum; round 3 gives
// channel 0 its second 1024.
VoidDecodeResult WmaProDecoder::decode_tiling(BitReader& gb) {
    for (auto& ch : channel_) ch.num_subframes = 0;
    const bool fixed = max_num_subframes_ == 1 ? true : gb.read_bit();
    const size_t spf = samples_per_frame_;
    std::array<size_t, 8> tiled{};
    std::array<bool, 8> take{};
    size_t min_len = 0;
    size_t n_min = channels_;
    while (min_len < spf) {
        for (size_t c = 0; c < channels_; ++c) {
            // A channel further along than the minimum has to wait. No bit is spent where there is
            // no choice: with a shared tiling, with a single channel at the minimum, or when just
            // the smallest block still fits.
            if (tiled[c] != min_len) take[c] = false;
            else if (fixed || n_min == 1 || min_len == spf - min_samples_per_subframe_) take[c] = true;
            else take[c] = gb.read_bit();
        }
        // A round that no channel joins would only repeat itself (the minimum falls back to where it
        // was), so it marks a damaged tiling, as do bits read past the end of the data.
        if (std::none_of(take.begin(), take.begin() + static_cast<std::ptrdiff_t>(channels_), [](bool t) { return t; }))
            return invalid("WMA Pro tiling round without channels");
        size_t len;
        if (min_len == spf - min_samples_per_subframe_) {
            len = min_samples_per_subframe_;
        } else {
            size_t shift = 0;
            if (max_subframe_len_bit_) {
                if (gb.read_bit()) shift = 1 + gb.read(static_cast<unsigned>(subframe_len_bits_ - 1));
            } else {
                shift = gb.read(static_cast<unsigned>(subframe_len_bits_));
            }
            len = shift >= 32 ? 0 : spf >> shift;
            if (len < min_samples_per_subframe_) return invalid("broken WMA Pro subframe length");
        }
        min_len += len;
        for (size_t c = 0; c < channels_; ++c) {
            auto& ch = channel_[c];
            if (take[c]) {
                if (ch.num_subframes >= 32) return invalid("WMA Pro num_subframes > 31");
                ch.subframe_len[ch.num_subframes++] = len;
                tiled[c] += len;
                if (tiled[c] > spf) return invalid("WMA Pro channel tiling overflow");
            } else if (tiled[c] <= min_len) {
                if (tiled[c] < min_len) {
                    n_min = 1;
                    min_len = tiled[c];
                } else {
                    ++n_min;
                }
            }
        }
    }
    for (size_t c = 0; c < channels_; ++c)
        if (tiled[c] != spf) return invalid("WMA Pro incomplete channel tiling");
    return {};
}

// Decodes one frame and emits its samples. frame_bits is the end position within gb, not a length
// counted from this frame's start, so several frames can share one reader.
DecodeResult<WmaProDecoder::FrameResult> WmaProDecoder::decode_frame(BitReader& gb, uint64_t frame_bits) {
    const uint64_t frame_start = gb.position();
    uint64_t declared = 0;
    if (len_prefix_) declared = gb.read(static_cast<unsigned>(log2_frame_size_));
    TRY(decode_tiling(gb));
    if (channels_ >= 2 && gb.read_bit()) {
        if (gb.read_bit()) gb.skip(4 * channels_ * channels_);
    }
    if (dynamic_range_compression_) gb.skip(8);
    uint32_t start_skip = 0, end_skip = 0;
    if (gb.read_bit()) {
        // Wide enough to trim more than a frame: 12 bits for 2048 samples. Values of a frame or
        // more are cut to a full trim below.
        const unsigned w = static_cast<unsigned>(floor_log2(2 * samples_per_frame_));
        if (gb.read_bit()) start_skip = gb.read(w);
        if (gb.read_bit()) end_skip = gb.read(w);
    }
    // A frame that trims its end leaves nothing for the flush to return, unless more frames follow.
    end_trimmed_ = end_skip != 0;
    for (auto& ch : channel_) {
        ch.cur_subframe = 0;
        // Scale factors are not carried over from the frame before: the first subframe of each
        // channel codes them from scratch.
        ch.decoded_samples = 0;
        ch.reuse_sf = false;
    }
    size_t total_left = samples_per_frame_ * channels_;
    while (total_left > 0) TRY(decode_subframe(gb, frame_bits, total_left));

    const size_t spf = samples_per_frame_;
    // The first frame has no earlier tail to overlap with, so its output is dropped, along with
    // its trim values, and only its tail is kept.
    if (first_frame_) {
        first_frame_ = false;
    } else {
        const size_t s = std::min<size_t>(start_skip, spf);
        const size_t e = end_skip >= spf ? 0 : spf - end_skip;
        emit(s, e);
    }
    // Carries the last half frame over. Subframes are written half a frame late, so samples before
    // spf are final, while those from spf on can still be changed by the next frame's first
    // overlap, which reaches back at most spf / 2.
    for (auto& ch : channel_) std::memmove(ch.out.data(), ch.out.data() + spf, (spf / 2) * sizeof(float));
    FrameResult result;
    if (len_prefix_) {
        const uint64_t consumed = gb.position() - frame_start;
        // The two bits not yet consumed are the one skipped below and the flag for more frames. A
        // declared length of 1000 has to find 998 bits used here.
        if (declared != consumed + 2)
            return invalid(fmt::format("WMA Pro frame length mismatch: declared={}, consumed={}", declared, consumed));
        gb.skip(1);
    } else {
        while (gb.position() < frame_bits && gb.peek(1) == 0) gb.skip(1);
    }
    result.more_frames = gb.position() < frame_bits ? gb.read_bit() : false;
    return result;
}

// Decodes the next block in time order for the channels that share its start and length. With
// channel 0 split into 1024 + 1024 and channel 1 left whole, the calls take channel 0, then
// channel 1, then channel 0 again, and total_left goes from 4096 to 3072, 1024 and 0.
VoidDecodeResult WmaProDecoder::decode_subframe(BitReader& gb, uint64_t frame_bits, size_t& total_left) {
    const size_t spf = samples_per_frame_;
    size_t offset = spf, len = spf;
    for (size_t c = 0; c < channels_; ++c) {
        auto& ch = channel_[c];
        ch.grouped = false;
        // The strict comparison lets the first of several equally early channels set the length.
        // Channels at the same offset with another length wait for a later call.
        if (ch.decoded_samples < offset) {
            if (ch.cur_subframe >= ch.num_subframes) return invalid("WMA Pro broken subframe index");
            offset = ch.decoded_samples;
            len = ch.subframe_len[ch.cur_subframe];
        }
    }
    std::vector<size_t>& subframe_channels = subframe_channels_;
    subframe_channels.clear();
    size_t left = spf * channels_;
    for (size_t c = 0; c < channels_; ++c) {
        auto& ch = channel_[c];
        left = left > ch.decoded_samples ? left - ch.decoded_samples : 0;
        if (ch.decoded_samples == offset && ch.cur_subframe < ch.num_subframes && ch.subframe_len[ch.cur_subframe] == len) {
            left = left > len ? left - len : 0;
            ch.decoded_samples = offset + len;
            subframe_channels.push_back(c);
        }
    }
    total_left = left;
    if (subframe_channels.empty()) return invalid("WMA Pro subframe has no channels");
    const size_t table_idx = floor_log2(spf / len);
    if (table_idx >= num_block_sizes_) return invalid("WMA Pro invalid block-size index");
    const size_t num_bands = num_sfb_[table_idx];
    const size_t* edges = sfb_offsets_[table_idx].data();
    const size_t cutoff = subwoofer_cutoffs_[table_idx];
    // Half a frame later than the block's place in time, which leaves room in front for the tail
    // of the block before it.
    const size_t coef_offset = offset + spf / 2;
    if (coef_offset + len > ChannelState::kOutputSize) return invalid("WMA Pro coefficient buffer overflow");

    if (gb.read_bit()) {
        // Counts of 1 to 3 are given directly, and 0 announces a longer form. There a width of 3
        // and a value of 5 mean 6 bits to skip.
        uint64_t count = gb.read(2);
        if (count == 0) {
            const unsigned w = gb.read(4);
            count = w == 0 ? 1 : uint64_t{gb.read(w)} + 1;
        }
        if (gb.position() + count > frame_bits) return invalid("WMA Pro fill bits overflow");
        gb.skip(count);
    }
    if (gb.read_bit()) return DecoderError::unsupported("WMA Pro reserved subframe bit");
    num_groups_ = 0;
    if (channels_ >= 2) TRY(decode_channel_groups(gb, subframe_channels, num_bands));
    bool any = false;
    for (size_t c : subframe_channels) {
        channel_[c].transmit_coefs = gb.read_bit();
        any |= channel_[c].transmit_coefs;
    }
    bool transmit_num_vec = false;
    if (any) {
        transmit_num_vec = gb.read_bit();
        if (transmit_num_vec) {
            // The count is coded in groups of four coefficients. For 2048 coefficients that takes
            // 10 bits, which can also express more than the block holds, hence the check.
            const unsigned w = static_cast<unsigned>(floor_log2((len + 3) / 4) + 1);
            for (size_t c : subframe_channels) {
                const size_t n = size_t{gb.read(w)} * 4;
                if (n > len) return invalid("WMA Pro num_vec_coeffs too large");
                channel_[c].num_vec_coeffs = n;
            }
        } else {
            for (size_t c : subframe_channels) channel_[c].num_vec_coeffs = len;
        }
        int32_t step = gb.read_signed(6);
        // Starts from a base set by the bit depth, 90 for 16 bits. The end values 31 and -32 are
        // continued in 5-bit pieces, where 31 means another piece follows. After 31, the pieces 31
        // and 4 add 35 more: 90 + 31 + 35 = 156. After -32 the same pieces subtract: (35 ^ -1) + 1
        // = -35, so 90 - 32 - 35 = 23.
        int64_t q = static_cast<int64_t>((bits_per_sample_ * 90) >> 4) + step;
        if (step == 31 || step == -32) {
            const int64_t sign = step == 31 ? 0 : -1;
            int64_t extra = 0;
            int64_t v = step;
            while (gb.position() + 5 < frame_bits) {
                v = gb.read(5);
                if (v != 31) break;
                extra += 31;
            }
            q += ((extra + v) ^ sign) - sign;
        }
        // Keeps the value far enough from the int32 limits that the channel's own increase of at
        // most 128 can't overflow.
        q = std::clamp<int64_t>(q, INT32_MIN / 2, INT32_MAX / 2);
        if (subframe_channels.size() == 1) {
            channel_[subframe_channels[0]].quant_step = static_cast<int32_t>(q);
        } else {
            const unsigned mw = gb.read(3);
            for (size_t c : subframe_channels) {
                channel_[c].quant_step = static_cast<int32_t>(q);
                if (gb.read_bit()) channel_[c].quant_step += mw ? static_cast<int32_t>(gb.read(mw)) + 1 : 1;
            }
        }
        TRY(decode_scale_factors(gb, subframe_channels, table_idx, num_bands));
    }
    for (size_t c : subframe_channels) {
        auto& ch = channel_[c];
        // The range may still hold samples of the frame before. Channels without coefficients need
        // the zeros too, because the channel transform reads them and may give them a signal.
        std::fill_n(ch.out.begin() + static_cast<std::ptrdiff_t>(coef_offset), len, 0.0f);
        if (ch.transmit_coefs && gb.position() < frame_bits) TRY(decode_coeffs(gb, c, coef_offset, len, transmit_num_vec));
    }
    if (any) {
        // Has to come before the scaling, as the matrices mix the unscaled coefficients and each
        // resulting channel then has its own scale factors.
        inverse_channel_transform(coef_offset, len, num_bands, edges);
        const Mdct& mdct = mdcts_[floor_log2(len) - 6];
        for (size_t c : subframe_channels) {
            auto& ch = channel_[c];
            float* coeffs = ch.out.data() + coef_offset;
            std::fill_n(tmp_.begin(), len, 0.0f);
            for (size_t b = 0; b < num_bands; ++b) {
                const size_t start = edges[b];
                const size_t end = std::min(edges[b + 1], len);
                // An exponent in decibels: the band with the largest scale factor gets the full
                // quantizer step, the others less. With step 90, largest factor 40, band factor 38
                // and factor step 1, the exponent is 88 and the multiplier is 10^4.4, about 25119.
                const int32_t e = ch.quant_step - (ch.max_scale_factor - ch.scale_factors[b]) * ch.scale_factor_step;
                const float factor = std::pow(10.0f, static_cast<float>(e) / 20.0f);
                for (size_t i = start; i < end; ++i) tmp_[i] = coeffs[i] * factor;
            }
            if (lfe_channel_ && c == *lfe_channel_ && len > cutoff) std::fill(tmp_.begin() + static_cast<std::ptrdiff_t>(cutoff), tmp_.begin() + static_cast<std::ptrdiff_t>(len), 0.0f);
            mdct.imdct_half(coeffs, tmp_.data());
        }
    }
    // Needed even when no channel sent coefficients: the block before must still fade out into the
    // zeros, and the block length has to be noted for the next overlap.
    TRY(window_and_overlap(subframe_channels, coef_offset, len));
    for (size_t c : subframe_channels) {
        auto& ch = channel_[c];
        if (ch.cur_subframe >= ch.num_subframes) return invalid("WMA Pro broken subframe");
        ++ch.cur_subframe;
    }
    return {};
}

// Sorts the channels of the subframe into groups that are mixed together and reads each group's
// matrix and the bands it applies to. The entries of groups_ are kept between subframes and only
// num_groups_ is reset by the caller, so each field is cleared here before use.
VoidDecodeResult WmaProDecoder::decode_channel_groups(BitReader& gb, const std::vector<size_t>& subframe_channels,
                                                      size_t num_bands) {
    if (gb.read_bit()) return DecoderError::unsupported("WMA Pro channel-transform extension");
    size_t remaining = subframe_channels.size();
    for (;;) {
        if (groups_.size() <= num_groups_) groups_.emplace_back();
        ChannelGroup& g = groups_[num_groups_++];
        g.channels.clear();
        g.transform = false;
        g.band_flags = {};
        // Membership is coded bit by bit only while more than two channels are left. The last one
        // or two form a group without any bits.
        if (remaining > 2) {
            for (size_t c : subframe_channels) {
                if (channel_[c].grouped) continue;
                if (gb.read_bit()) {
                    channel_[c].grouped = true;
                    g.channels.push_back(c);
                }
            }
        } else {
            for (size_t c : subframe_channels) {
                if (channel_[c].grouped) continue;
                channel_[c].grouped = true;
                g.channels.push_back(c);
            }
        }
        const size_t n = g.channels.size();
        if (n == 0) return invalid("WMA Pro empty channel group");
        g.matrix.assign(n * n, 0.0f);
        if (n == 2) {
            if (!gb.read_bit()) {
                g.transform = true;
                // In a two-channel stream mixed bands use a factor of 1, and
                // inverse_channel_transform raises the unmixed ones by 181/128, about √2. This
                // keeps nearly the same ratio between them as the factor of about 1/√2 used with
                // more channels.
                const float v = channels_ == 2 ? 1.0f : 0.70703125f;
                // Row by row this gives v × (a - b) and v × (a + b): with v = 1, the pair 3 and 1
                // becomes 2 and 4.
                g.matrix[0] = v, g.matrix[1] = -v, g.matrix[2] = v, g.matrix[3] = v;
            } else if (gb.read_bit()) {
                return DecoderError::unsupported("WMA Pro unknown stereo transform");
            }
        } else if (n > 2) {
            if (gb.read_bit()) {
                g.transform = true;
                if (gb.read_bit()) {
                    decode_channel_transform(gb, g);
                } else {
                    if (n > 6) return DecoderError::unsupported("WMA Pro default coupling > 6 channels");
                    std::copy_n(kDefaultMatrices[n], n * n, g.matrix.begin());
                }
            }
        }
        if (g.transform) {
            if (gb.read_bit()) {
                for (size_t b = 0; b < num_bands; ++b) g.band_flags[b] = true;
            } else {
                for (size_t b = 0; b < num_bands; ++b) g.band_flags[b] = gb.read_bit();
            }
        }
        remaining = remaining > n ? remaining - n : 0;
        if (remaining == 0) break;
        if (num_groups_ >= subframe_channels.size()) return invalid("WMA Pro incomplete channel grouping");
    }
    return {};
}

// Builds the matrix from a diagonal of signs by rotating pairs of rows. n channels take n(n - 1)/2
// angles of 6 bits in steps of π/64, so 32 is π/2 and leaves both rows unchanged. Angles are read
// before signs, and the rotations have to run in this order as each works on the result of the
// last.
void WmaProDecoder::decode_channel_transform(BitReader& gb, ChannelGroup& g) {
    const size_t n = g.channels.size();
    if (g.matrix.size() != n * n) g.matrix.assign(n * n, 0.0f);
    std::vector<uint8_t> angles(n * (n - 1) / 2);
    for (auto& a : angles) a = static_cast<uint8_t>(gb.read(6));
    for (size_t i = 0; i < n; ++i) g.matrix[i * n + i] = gb.read_bit() ? 1.0f : -1.0f;
    size_t a = 0;
    for (size_t i = 1; i < n; ++i) {
        for (size_t x = 0; x < i; ++x) {
            const float theta = static_cast<float>(angles[a + x]) * 3.1415927f * 0.015625f;
            const float s = std::sin(theta), c = std::cos(theta);
            // Columns past i are still zero in both rows at this stage and need no work.
            for (size_t y = 0; y <= i; ++y) {
                const float p = g.matrix[x * n + y], q = g.matrix[i * n + y];
                g.matrix[x * n + y] = s * p - c * q;
                g.matrix[i * n + y] = c * p + s * q;
            }
        }
        // Step i uses i angles. With three channels, i = 1 takes angle 0 and i = 2 takes angles 1
        // and 2.
        a += i;
    }
}

void WmaProDecoder::inverse_channel_transform(size_t coef_offset, size_t len, size_t num_bands, const size_t* edges) {
    float d[8];
    float* data[8];
    for (size_t gi = 0; gi < num_groups_; ++gi) {
        const ChannelGroup& g = groups_[gi];
        if (!g.transform) continue;
        const size_t n = g.channels.size();
        for (size_t m = 0; m < n; ++m) data[m] = channel_[g.channels[m]].out.data() + coef_offset;
        const float* mat = g.matrix.data();
        for (size_t b = 0; b < num_bands; ++b) {
            const size_t start = edges[b];
            const size_t end = std::min(edges[b + 1], len);
            if (g.band_flags[b] && n == 2) {
                // The loop below for two channels, each sum formed in the same order.
                float* x0 = data[0];
                float* x1 = data[1];
                const float m00 = mat[0], m01 = mat[1], m10 = mat[2], m11 = mat[3];
                for (size_t y = start; y < end; ++y) {
                    const float a = x0[y], b1 = x1[y];
                    // The leading 0.0f repeats the start value of the general sum. It is not idle:
                    // it turns a product of -0 into +0, so leaving it out could change the sign
                    // bit of a zero.
                    x0[y] = (0.0f + m00 * a) + m01 * b1;
                    x1[y] = (0.0f + m10 * a) + m11 * b1;
                }
            } else if (g.band_flags[b]) {
                for (size_t y = start; y < end; ++y) {
                    // The inputs are copied first because the outputs overwrite the same places,
                    // and the later rows still need the old values.
                    for (size_t m = 0; m < n; ++m) d[m] = data[m][y];
                    for (size_t k = 0; k < n; ++k) {
                        float sum = 0;
                        for (size_t m = 0; m < n; ++m) sum += mat[k * n + m] * d[m];
                        data[k][y] = sum;
                    }
                }
            } else if (channels_ == 2) {
                for (size_t m = 0; m < n; ++m)
                    for (size_t y = start; y < end; ++y) data[m][y] *= 181.0f / 128.0f;
            }
        }
    }
}

// Sets the scale factors of each channel in the subframe, and their maximum, by one of three ways:
// coded anew from band to band, taken from the last coded set of this frame with corrections, or
// taken from it unchanged. A set from another block size goes through the band map first.
VoidDecodeResult WmaProDecoder::decode_scale_factors(BitReader& gb, const std::vector<size_t>& subframe_channels,
                                                     size_t table_idx, size_t num_bands) {
    for (size_t c : subframe_channels) {
        auto& ch = channel_[c];
        auto& sf = ch.scale_factors;
        if (ch.reuse_sf && num_bands > 0) {
            const auto& map = sf_offsets_[table_idx][ch.table_idx];
            const auto& saved = ch.saved_scale_factors[ch.scale_factor_idx];
            for (size_t b = 0; b < num_bands; ++b) sf[b] = saved[map[b]];
        }
        // The first subframe of a channel sends its factors without a flag. If a later one sends
        // none, the saved set and its block size stay untouched, so further subframes map from the
        // coded set and not from an already mapped one.
        if (ch.cur_subframe == 0 || gb.read_bit()) {
            if (!ch.reuse_sf) {
                ch.scale_factor_step = static_cast<int32_t>(gb.read(2)) + 1;
                // The running value starts at 45 divided by the step, 22 for a step of 2, and each
                // band adds its coded difference to it.
                int32_t v = 45 / ch.scale_factor_step;
                for (size_t b = 0; b < num_bands; ++b) {
                    v += vlcs_[kScaleDelta].read(gb, kVlcDepth[kScaleDelta]);
                    sf[b] = v;
                }
            } else {
                size_t i = 0;
                while (i < num_bands) {
                    const int sym = vlcs_[kScaleRunLevel].read(gb, kVlcDepth[kScaleRunLevel]);
                    if (sym < 0) return invalid("WMA Pro scale-factor VLC");
                    if (sym == 1) break;
                    int32_t level;
                    size_t skip;
                    bool positive;
                    if (sym == 0) {
                        // The escape form packs an 8-bit level, a 5-bit run and a sign bit. The
                        // value 197 = 3 × 64 + 2 × 2 + 1 skips two bands and adds 3 to the next.
                        const uint32_t e = gb.read(14);
                        level = static_cast<int32_t>(e >> 6);
                        skip = (e >> 1) & 31;
                        positive = e & 1;
                    } else {
                        if (sym > 119) return invalid("WMA Pro scale-factor VLC index");
                        skip = tables::kProScaleRun[sym];
                        level = tables::kProScaleLevel[sym];
                        positive = gb.read_bit();
                    }
                    i += skip;
                    if (i >= num_bands) return invalid("WMA Pro scale-factor run overflow");
                    sf[i] += positive ? level : -level;
                    ++i;
                }
            }
            const size_t next = 1 - ch.scale_factor_idx;
            std::copy_n(sf.begin(), num_bands, ch.saved_scale_factors[next].begin());
            ch.scale_factor_idx = next;
            ch.table_idx = table_idx;
            ch.reuse_sf = true;
        }
        int32_t mx = num_bands ? sf[0] : 0;
        for (size_t b = 1; b < num_bands; ++b) mx = std::max(mx, sf[b]);
        ch.max_scale_factor = mx;
    }
    return {};
}

VoidDecodeResult WmaProDecoder::decode_coeffs(BitReader& gb, size_t c, size_t coef_offset, size_t len, bool transmit_num_vec) {
    const bool table1 = gb.read_bit();
    // The last number is the highest symbol of the chosen run and level tables, which have 272 and
    // 244 codes. It must change together with the table it belongs to.
    const ProCoefficientCodes codes{&vlcs_[kVec4],
                                    &vlcs_[kVec2],
                                    &vlcs_[kVec1],
                                    &vlcs_[table1 ? kCoef1 : kCoef0],
                                    table1 ? tables::kProCoef1Run : tables::kProCoef0Run,
                                    table1 ? tables::kProCoef1Level : tables::kProCoef0Level,
                                    table1 ? 243 : 271};
    return decode_pro_coefficients(gb, codes, channel_[c].out.data() + coef_offset, len, channel_[c].num_vec_coeffs,
                                   transmit_num_vec);
}

// Joins each new block to the one before it in place, over a window as long as the shorter of the
// two and centred on their border. With 2048 before 256 and the border at 1024, the start is 1024
// - 1024 + 896 = 896, so samples 896 to 1151 are blended. The rest of the longer block stays as
// the transform left it.
VoidDecodeResult WmaProDecoder::window_and_overlap(const std::vector<size_t>& subframe_channels, size_t coef_offset, size_t len) {
    for (size_t c : subframe_channels) {
        auto& ch = channel_[c];
        const size_t prev = ch.prev_block_len;
        size_t start = coef_offset >= prev / 2 ? coef_offset - prev / 2 : 0;
        const size_t w = std::min(prev, len);
        if (prev > len) start += (prev - len) / 2;
        if (w < 64 || (w & (w - 1)) != 0) return invalid("WMA Pro invalid overlap window");
        const size_t wi = floor_log2(w) - 6;
        const auto& windows = *windows_;
        if (wi >= windows.size() || start + w > ch.out.size() || windows[wi].size() < w)
            return invalid("WMA Pro overlap buffer overflow");
        const float* win = windows[wi].data();
        float* out = ch.out.data() + start;
        const size_t h = w / 2;
        for (size_t i = 0; i < h; ++i) {
            // The transform delivers just the middle half of its output, so the samples mirrored
            // around the border are combined to cancel their aliasing. Both are read before either
            // is written, as each result needs the two old values.
            const float s0 = out[i], s1 = out[w - 1 - i];
            out[i] = s0 * win[w - 1 - i] - s1 * win[i];
            out[w - 1 - i] = s0 * win[i] + s1 * win[w - 1 - i];
        }
        // Remembered across frames as well, so the first block of the next frame is matched to the
        // last block of this one.
        ch.prev_block_len = len;
    }
    return {};
}

}  // namespace wmv_decoder::wma
