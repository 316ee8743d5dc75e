// The WMA Pro decoder (format tag 0x0162): set-up from the ASF stream record and its 18-byte set-up
// block, the packet layer that cuts the byte stream into packets and frames (with a bit reservoir for
// frames that straddle packets), frame tiling into subframes, scale factors, vector and run-level
// coefficients, channel transforms, the half inverse MDCT and the windowed overlap.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/bitstream.h"
#include "na_wmv_player/wma/mdct.h"
#include "na_wmv_player/wma/packet_buffer.h"
#include "na_wmv_player/wma/pcm_packet.h"
#include "na_wmv_player/wma/sample_buffer.h"
#include "na_wmv_player/wma/vlc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

struct ChannelState {
    static constexpr size_t kOutputSize = 12288;

    std::vector<float> out = std::vector<float>(kOutputSize, 0.0f);
    size_t prev_block_len = 0;
    std::array<size_t, 32> subframe_len{};
    size_t num_subframes = 0;
    size_t cur_subframe = 0;
    size_t decoded_samples = 0;
    std::array<std::array<int32_t, 29>, 2> saved_scale_factors{};
    size_t scale_factor_idx = 0;
    size_t table_idx = 0;
    size_t num_vec_coeffs = 0;
    int32_t quant_step = 0;
    int32_t scale_factor_step = 1;
    int32_t max_scale_factor = 0;
    std::array<int32_t, 29> scale_factors{};
    bool transmit_coefs = false;
    bool grouped = false;
    bool reuse_sf = false;

    static std::vector<ChannelState> make(size_t samples_per_frame, size_t channels);
};

struct ChannelGroup {
    std::vector<size_t> channels;
    std::vector<float> matrix;
    bool transform = false;
    std::array<bool, 29> band_flags{};
};

class WmaProDecoder {
public:
    struct FrameResult {
        bool more_frames = false;
    };

    static DecodeResult<WmaProDecoder> create(const asf::AsfAudioStream& stream);

    // One ASF media object; empty data flushes the last half frame once.
    DecodeResult<std::optional<PcmPacket>> decode_packet(std::span<const uint8_t> data, uint32_t pts_ms);
    // Takes back the sample buffer of a packet the caller is done with, to decode the next packets
    // into (a long stream then allocates no new buffers).
    void recycle(std::vector<float>&& samples) {
        if (samples.capacity() > decoded_.samples.capacity()) decoded_.samples = std::move(samples);
    }
    // One frame from the reader's position; `frame_bits` bounds what the frame may use. Its samples
    // (all but the first frame's, which only primes the overlap) join the current packet's output.
    DecodeResult<FrameResult> decode_frame(BitReader& reader, uint64_t frame_bits);
    // Fills an explicit n × n matrix from rotation angles and signs.
    static void decode_channel_transform(BitReader& reader, ChannelGroup& group);

    size_t channels() const { return channels_; }
    uint32_t sample_rate() const { return sample_rate_; }
    size_t samples_per_frame() const { return samples_per_frame_; }
    size_t block_sizes() const { return num_block_sizes_; }
    size_t subframe_len_bits() const { return subframe_len_bits_; }
    bool max_subframe_len_bit() const { return max_subframe_len_bit_; }
    size_t min_subframe_size() const { return min_samples_per_subframe_; }
    std::optional<size_t> lfe_channel() const { return lfe_channel_; }
    size_t num_sfb(size_t k) const { return num_sfb_[k]; }
    std::span<const size_t> sfb_offsets(size_t k) const { return {sfb_offsets_[k].data(), num_sfb_[k] + 1}; }
    size_t subwoofer_cutoff(size_t k) const { return subwoofer_cutoffs_[k]; }
    double mdct_scale(size_t g) const { return mdcts_[g - 6].scale(); }
    const ChannelState& channel(size_t c) const { return channel_[c]; }

private:
    WmaProDecoder() = default;

    VoidDecodeResult process_packet(std::span<const uint8_t> packet);
    // Appends samples [first, last) of every channel's output, interleaved, to the packet's output.
    void emit(size_t first, size_t last);
    VoidDecodeResult decode_tiling(BitReader& gb);
    VoidDecodeResult decode_subframe(BitReader& gb, uint64_t frame_bits, size_t& total_left);
    VoidDecodeResult decode_channel_groups(BitReader& gb, const std::vector<size_t>& subframe_channels, size_t num_bands);
    VoidDecodeResult decode_scale_factors(BitReader& gb, const std::vector<size_t>& subframe_channels, size_t table_idx,
                                          size_t num_bands);
    VoidDecodeResult decode_coeffs(BitReader& gb, size_t c, size_t coef_offset, size_t len, bool transmit_num_vec);
    void inverse_channel_transform(size_t coef_offset, size_t len, size_t num_bands, const size_t* edges);
    VoidDecodeResult window_and_overlap(const std::vector<size_t>& subframe_channels, size_t coef_offset, size_t len);
    VoidDecodeResult append_to_reservoir(BitReader& reader, uint64_t nbits);
    VoidDecodeResult reservoir_overflow();

    std::optional<size_t> lfe_channel_;
    std::vector<Mdct> mdcts_;
    const std::vector<std::vector<float>>* windows_ = nullptr;  // shared by all decoders
    std::vector<Vlc> vlcs_;  // scale delta, scale run-level, coef 0, coef 1, vec4, vec2, vec1
    std::vector<ChannelState> channel_;
    std::vector<float> tmp_;
    // The current subframe's channels and channel groups; the groups' storage is kept from subframe
    // to subframe, the first `num_groups_` are in use.
    std::vector<size_t> subframe_channels_;
    std::vector<ChannelGroup> groups_;
    size_t num_groups_ = 0;
    // The interleaved samples of the current packet's frames, the first `decoded_len_` of them; the
    // buffer only grows. `emitted_`: a frame was output (possibly with every sample trimmed away).
    SampleBuffer decoded_;
    size_t decoded_len_ = 0;
    bool emitted_ = false;

    PacketBuffer input_;
    std::vector<uint8_t> reservoir_;
    uint64_t reservoir_bits_ = 0;
    bool sequence_known_ = false;
    uint8_t prev_sequence_ = 0;
    bool packet_loss_ = true;
    bool flushed_ = false;
    bool end_trimmed_ = false;  // the last frame decoded carried an end skip

    size_t channels_ = 0;
    uint64_t block_align_ = 0;
    uint64_t bits_per_sample_ = 0;
    uint64_t log2_frame_size_ = 0;
    size_t samples_per_frame_ = 0;
    size_t max_num_subframes_ = 1;
    size_t subframe_len_bits_ = 0;
    size_t min_samples_per_subframe_ = 0;
    size_t num_block_sizes_ = 0;
    std::array<size_t, 8> num_sfb_{};
    std::array<std::array<size_t, 30>, 8> sfb_offsets_{};
    std::array<std::array<std::array<uint8_t, 29>, 8>, 8> sf_offsets_{};
    std::array<size_t, 8> subwoofer_cutoffs_{};
    uint32_t sample_rate_ = 0;
    uint32_t bit_rate_ = 0;
    bool len_prefix_ = false;
    bool dynamic_range_compression_ = false;
    bool max_subframe_len_bit_ = false;
    bool first_frame_ = true;
};

}  // namespace wmv_decoder::wma
