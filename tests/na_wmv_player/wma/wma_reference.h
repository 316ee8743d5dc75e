// Reference decoding for the WMA tests: clips made with the ffmpeg tool, its f32 decode, and the
// signal-to-noise ratio between two sample lists. Tests that need the tool skip when it is absent.
#pragma once

#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"
#include "tests/support/ffmpeg_tool.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace wma_test {

inline bool have_ffmpeg() {
    static const bool have = std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    return have;
}

inline std::filesystem::path media_samples() { return lumo::testing::shared_dir() / "media-samples"; }

// Encodes a test signal (a chirp and a tone, the second channel a different tone) of `seconds`.
inline bool make_clip(const std::filesystem::path& out, const std::string& codec, int rate, int channels, int bit_rate,
                      double seconds) {
    std::string expr = "0.3*sin(2*PI*(200+900*t)*t)+0.08*sin(2*PI*3100*t)+0.02*random(0)";
    if (channels == 2) expr += "|0.25*sin(2*PI*550*t)*cos(2*PI*3*t)+0.05*sin(2*PI*7000*t)";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i \"aevalsrc=" + expr + ":s=" + std::to_string(rate) +
                            ":d=" + std::to_string(seconds) + "\" -c:a " + codec + " -b:a " + std::to_string(bit_rate);
    return lumo::testing::make_file_once(cmd, out, [&](const std::filesystem::path& to) {
        return std::system((cmd + " '" + to.string() + "' >/dev/null 2>&1").c_str()) == 0;
    });
}

// ffmpeg's decode of one audio stream (by its index among the audio streams) as interleaved f32, without its own sample trimming.
inline std::vector<float> reference_pcm(const std::filesystem::path& in, const std::filesystem::path& raw, int audio_index = 0) {
    std::string cmd = "ffmpeg -v error -y -flags2 +skip_manual -i '" + in.string() + "' -map 0:a:" + std::to_string(audio_index) + " -c:a pcm_f32le -f f32le '" +
                      raw.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return {};
    auto bytes = lumo::testing::read_file_bytes(raw);
    std::vector<float> out(bytes.size() / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

inline double snr_db(const std::vector<float>& ref, const std::vector<float>& got) {
    double sig = 0, err = 0;
    const size_t n = std::min(ref.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        sig += double(ref[i]) * ref[i];
        double d = double(ref[i]) - got[i];
        err += d * d;
    }
    if (err == 0) return 999.0;
    if (sig == 0) return -999.0;
    return 10.0 * std::log10(sig / err);
}

// `file` with the bytes of a media object of its first WMA stream, at or after the `from`-th one,
// set to 0xFF: superframes whose last-frame offset points past their end, which the v1/v2 decoder
// refuses. Its index and length, or nothing when no such object is stored in one piece.
struct DamagedObject {
    size_t index = 0;
    size_t length = 0;
};
// `lose` true: the object is lost instead: the stream number of the payload carrying it (the ffmpeg
// tool's packets: stream, object number, 4-byte offset, 8 bytes of replicated data and a 2-byte length
// before the data) is set to an unused stream, so the demuxer drops it.
inline std::optional<DamagedObject> damage_object(std::vector<uint8_t>& file, size_t from, bool lose = false) {
    lumo::utils::MemorySource source(file);
    auto demuxer = wmv_decoder::asf::AsfDemuxer::open(source);
    if (demuxer.is_error()) return std::nullopt;
    auto stream = wmv_decoder::wma::WmaAudioDecoder::choose_stream(demuxer.value());
    if (stream.is_error()) return std::nullopt;
    const uint8_t number = stream.value()->stream_number;
    for (size_t index = 0;; ++index) {
        auto object = demuxer.value().next_object(source, number);
        if (object.is_error() || !object.value()) return std::nullopt;
        const std::vector<uint8_t>& data = object.value()->data;
        if (index < from) continue;
        auto at = std::search(file.begin(), file.end(), data.begin(), data.end());
        if (at == file.end()) continue;
        if (lose) {
            const size_t data_at = static_cast<size_t>(at - file.begin());
            if (data_at < 17 || (file[data_at - 17] & 0x7f) != number) continue;
            file[data_at - 17] = static_cast<uint8_t>((file[data_at - 17] & 0x80) | 0x7e);
            return DamagedObject{index, data.size()};
        }
        std::fill(at, at + static_cast<std::ptrdiff_t>(data.size()), 0xFF);
        return DamagedObject{index, data.size()};
    }
}

// The longest run of exact zeros among the samples.
inline size_t longest_zero_run(const std::vector<float>& samples) {
    size_t best = 0, run = 0;
    for (float s : samples) {
        run = s == 0.0f ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

inline wmv_decoder::DecodeResult<wmv_decoder::wma::DecodedAudio> decode_file(const std::filesystem::path& path) {
    auto source = lumo::utils::FileSource::open(path.string());
    if (source.is_error()) return wmv_decoder::DecoderError::io(source.error());
    return wmv_decoder::wma::decode_wma_file(source.value(), size_t{64} << 20);
}

}  // namespace wma_test
