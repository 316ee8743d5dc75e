// The WMA version 1 and 2 decoder (format tags 0x0160 and 0x0161): set-up from the ASF stream record,
// the superframe layer with its bit reservoir, block decoding (exponents by Huffman code or line
// spectral pairs, run-level coefficients, noise substitution) and the windowed inverse MDCT.
#pragma once

#include "na_wmv_player/api.h"
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/bitstream.h"
#include "na_wmv_player/wma/mdct.h"
#include "na_wmv_player/wma/packet_buffer.h"
#include "na_wmv_player/wma/pcm_packet.h"
#include "na_wmv_player/wma/sample_buffer.h"
#include "na_wmv_player/wma/tables.h"
#include "na_wmv_player/wma/vlc.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

class WmaDecoder {
public:
    static constexpr size_t kMaxReservoir = 32768;

    static DecodeResult<WmaDecoder> create(const asf::AsfAudioStream& stream);

    // One ASF media object (any length; bytes are cut into packets of block_align); empty data
    // flushes the last frame once.
    DecodeResult<std::optional<PcmPacket>> decode_superframe(std::span<const uint8_t> data, uint32_t pts_ms);
    // Takes back the sample buffer of a packet the caller is done with, to decode the next packets
    // into (a long stream then allocates no new buffers).
    void recycle(std::vector<float>&& samples) {
        if (samples.capacity() > decoded_.samples.capacity()) decoded_.samples = std::move(samples);
    }

    // Set-up values, for tests and callers.
    int version() const { return version_; }
    unsigned channels() const { return channels_; }
    uint32_t sample_rate() const { return sample_rate_; }
    unsigned frame_length() const { return frame_len_; }
    int frame_length_bits() const { return frame_len_bits_; }
    unsigned block_size_count() const { return nb_block_sizes_; }
    int offset_bits() const { return byte_offset_bits_; }
    bool exponents_by_vlc() const { return use_exp_vlc_; }
    bool bit_reservoir() const { return use_bit_reservoir_; }
    bool variable_block_length() const { return use_variable_block_len_; }
    bool noise_coding() const { return use_noise_coding_; }
    int coefficient_pair() const { return coef_pair_; }
    unsigned noise_start(size_t k) const { return high_band_start_[k]; }
    unsigned coded_end(size_t k) const { return coefs_end_[k]; }
    std::span<const uint16_t> band_table(size_t k) const { return {exponent_bands_[k].data(), exponent_sizes_[k]}; }
    std::span<const uint16_t> noise_band_table(size_t k) const {
        return {exponent_high_bands_[k].data(), exponent_high_sizes_[k]};
    }
    float noise_value(size_t i) const { return noise_table_[i]; }

private:
    WmaDecoder() = default;

    VoidDecodeResult build_coefficient_vlc(int index, const tables::CoefficientTableSet& set);
    VoidDecodeResult process_packet(std::span<const uint8_t> packet);
    // Decodes one frame and appends its F samples per channel, interleaved, to `out`.
    VoidDecodeResult decode_frame(BitReader& reader);
    // Reads one block and synthesises it; returns whether the frame is complete.
    DecodeResult<bool> decode_block(BitReader& reader);
    VoidDecodeResult decode_exp_vlc(BitReader& reader, int ch);
    void decode_exp_lsp(BitReader& reader, int ch);
    VoidDecodeResult decode_run_level(BitReader& reader, int ch, int table, unsigned count, int coef_bits);
    void reconstruct_spectrum(int bsize, int total_gain, const std::array<unsigned, 2>& coded_count);
    bool synthesize_block(int bsize);
    float next_noise() {
        float v = noise_table_[noise_index_];
        noise_index_ = (noise_index_ + 1) & 8191;
        return v;
    }

    int version_ = 2;
    unsigned channels_ = 0;
    uint32_t sample_rate_ = 0;
    uint32_t bit_rate_ = 0;
    uint16_t block_align_ = 0;
    bool use_exp_vlc_ = false;
    bool use_bit_reservoir_ = false;
    bool use_variable_block_len_ = false;
    bool use_noise_coding_ = true;
    int frame_len_bits_ = 0;
    unsigned frame_len_ = 0;
    unsigned nb_block_sizes_ = 1;
    int byte_offset_bits_ = 0;
    unsigned coefs_start_ = 0;
    int coef_pair_ = 2;
    std::array<std::array<uint16_t, 25>, 5> exponent_bands_{};
    std::array<unsigned, 5> exponent_sizes_{};
    std::array<unsigned, 5> high_band_start_{};
    std::array<unsigned, 5> coefs_end_{};
    std::array<std::array<uint16_t, 16>, 5> exponent_high_bands_{};
    std::array<unsigned, 5> exponent_high_sizes_{};
    float noise_mult_ = 0;
    std::vector<float> noise_table_;
    unsigned noise_index_ = 0;

    std::array<std::vector<float>, 2> exponents_;
    std::array<float, 2> max_exponent_{1.0f, 1.0f};
    std::array<int, 2> exponents_bsize_{};
    std::array<bool, 2> exponents_initialized_{};
    std::array<std::array<bool, 16>, 2> high_band_coded_{};
    std::array<std::array<int, 16>, 2> high_band_values_{};
    std::array<std::vector<float>, 2> coefs1_;
    std::array<std::vector<float>, 2> coefs_;
    std::array<bool, 2> channel_coded_{};
    bool ms_stereo_ = false;
    int block_len_bits_ = 0;
    int prev_block_len_bits_ = 0;
    int next_block_len_bits_ = 0;
    unsigned block_len_ = 0;
    unsigned block_pos_ = 0;
    int block_num_ = 0;
    bool reset_block_lengths_ = true;

    std::optional<Vlc> exp_vlc_;
    std::optional<Vlc> hgain_vlc_;
    std::array<std::optional<Vlc>, 2> coef_vlc_;
    std::array<std::vector<uint16_t>, 2> run_table_;
    std::array<std::vector<float>, 2> level_table_;
    std::vector<float> lsp_cos_table_;
    std::vector<float> lsp_pow_e_table_;
    std::vector<float> lsp_pow_m_table1_;
    std::vector<float> lsp_pow_m_table2_;
    std::vector<Mdct> mdct_;
    std::vector<std::vector<float>> windows_;
    std::vector<float> output_;
    std::array<std::vector<float>, 2> frame_out_;
    // The interleaved samples of the current call's frames, the first `decoded_len_` of them: the
    // buffer only grows, so decoding a stream allocates once for its largest object.
    SampleBuffer decoded_;
    size_t decoded_len_ = 0;

    PacketBuffer input_;
    std::vector<uint8_t> reservoir_;
    size_t reservoir_len_ = 0;
    unsigned reservoir_skip_bits_ = 0;
    bool flushed_ = false;
};

}  // namespace wmv_decoder::wma
