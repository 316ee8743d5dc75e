/*
 * Decodes one WMA file, reports its format on the output stream and, on request, writes the
 * samples to a raw file. The whole sound is decoded into memory under a sample cap before anything
 * is printed, and the summary comes before the raw file is opened. Failures are described on the
 * error stream and select the exit code.
 */
#include "tools/lumo_media/wma_media.h"

#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <ostream>
#include <vector>

namespace lumo::tools::media {

namespace {

// A whole sound of this many samples (all channels) is far beyond any game's WMA file.
constexpr size_t kMaxSamples = size_t{1} << 28;

const char* codec_name(uint16_t tag) {
    switch (tag) {
    case 0x0160: return "wmav1";
    case 0x0161: return "wmav2";
    default: return "wmapro";
    }
}

}  // namespace

int run_wma(const std::string& input, const std::optional<std::string>& raw_path, std::ostream& out, std::ostream& err) {
    using namespace wmv_decoder;
    auto source = lumo::utils::FileSource::open(input);
    if (source.is_error()) {
        err << input << ": " << DecoderError::io(source.error()).to_string() << "\n";
        return 2;
    }
    auto decoded = wma::decode_wma_file(source.value(), kMaxSamples);
    if (decoded.is_error()) {
        err << input << ": " << decoded.error().to_string() << "\n";
        return 1;
    }
    const auto& a = decoded.value();
    // Samples of all channels share one array, so 96000 samples in 2 channels are 48000 per
    // channel; zero channels gives 0 instead of a division by zero.
    const size_t frames = a.channels ? a.samples.size() / a.channels : 0;
    out << input << ": " << codec_name(a.format_tag) << ", " << a.sample_rate << " Hz, " << a.channels << " channels, " << frames
        << " samples per channel";
    if (a.report.refused_objects)
        out << ", " << a.report.refused_objects << " media objects refused (silence in their place)";
    out << "\n";
    if (raw_path) {
        std::ofstream file(*raw_path, std::ios::binary | std::ios::trunc);
        std::vector<char> bytes(a.samples.size() * 4);
        for (size_t i = 0; i < a.samples.size(); ++i) {
            uint32_t v = std::bit_cast<uint32_t>(a.samples[i]);
            // Shifting puts the low byte first on any host: 1.0f, bits 0x3F800000, becomes 00 00
            // 80 3F.
            for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<size_t>(b)] = static_cast<char>(v >> (8 * b));
        }
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed open also leaves the stream in a failed state, so it is caught here.
        if (!file) {
            err << *raw_path << ": cannot write the samples\n";
            return 1;
        }
    }
    return 0;
}

}  // namespace lumo::tools::media
