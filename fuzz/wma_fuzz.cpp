// Feeds arbitrary bytes to the WMA decoders. Input layout: byte 0 chooses the path (bit 7 set: the
// rest is an ASF file for the whole-file decode; else 0160/0161/0162 by byte 0 mod 3); then for the
// packet path channels (1 byte), sample rate and bit rate (4 bytes each), block align (2 bytes), an
// extradata length (1 byte) and the extradata, and finally media objects as (2-byte length, bytes)
// until the input ends, followed by the flush. Any input must end in values or errors.
// The kept seeds in fuzz/corpus/wma are short ffmpeg clips (wmav1, wmav2) in both layouts.
#include "na_wmv_player/asf.h"
#include "na_wmv_player/wma/audio_decoder.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace wmv_decoder;

namespace {

uint32_t le(std::span<const uint8_t> b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint32_t{b[at + i]} << (8 * i);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> in(data, size);
    if (in.empty()) return 0;
    if (in[0] & 0x80) {
        lumo::utils::MemorySource source(std::vector<uint8_t>(in.begin() + 1, in.end()));
        auto r = wma::decode_wma_file(source, size_t{1} << 22);
        if (r.ok() && r->samples.size() > (size_t{1} << 22)) __builtin_trap();
        return 0;
    }
    static constexpr uint16_t kTags[3] = {0x0160, 0x0161, 0x0162};
    asf::AsfAudioStream s;
    s.format_tag = kTags[in[0] % 3];
    s.channels = static_cast<uint16_t>(le(in, 1, 1));
    s.sample_rate = le(in, 2, 4);
    s.bit_rate = le(in, 6, 4);
    s.block_align = static_cast<uint16_t>(le(in, 10, 2));
    size_t pos = 13;
    const size_t extra = le(in, 12, 1);
    for (size_t i = 0; i < extra && pos < in.size(); ++i) s.extradata.push_back(in[pos++]);
    auto decoder = wma::WmaAudioDecoder::create(s);
    if (decoder.is_error()) return 0;
    uint32_t pts = 0;
    // Tiny packets each decode a whole frame; a sample budget keeps one run short.
    size_t budget = size_t{1} << 21;
    while (pos + 2 <= in.size()) {
        size_t n = le(in, pos, 2);
        pos += 2;
        n = std::min(n, in.size() - pos);
        auto r = decoder->decode_packet(in.subspan(pos, n), pts);
        pos += n;
        pts += 10;
        if (r.ok() && r.value()) {
            const size_t n_samples = r.value()->samples.size();
            if (n_samples % decoder->channels() != 0) __builtin_trap();
            if (n_samples >= budget) break;
            budget -= n_samples;
        }
    }
    (void)decoder->decode_packet({}, pts);
    return 0;
}
