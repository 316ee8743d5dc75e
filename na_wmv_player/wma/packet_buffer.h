// The byte stream of a WMA track as both decoders take it: media objects of any length are appended
// and cut into packets of the stream's block align; the time of the output is that of the data that
// began the bytes still buffered.
#pragma once

#include "na_wmv_player/api.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wmv_decoder::wma {

class PacketBuffer {
public:
    // Appends one media object and returns the time of this call's output.
    uint32_t append(std::span<const uint8_t> data, uint32_t pts_ms) {
        if (bytes_.empty()) pending_time_ = pts_ms;
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return pending_time_.value_or(pts_ms);
    }

    // Hands each whole packet of `size` bytes to `process` in order. The first error ends the run:
    // the failing packet has left the buffer, the bytes after it stay for the next call.
    template <typename Process>
    VoidDecodeResult cut(size_t size, Process&& process) {
        size_t consumed = 0;
        VoidDecodeResult result;
        while (size > 0 && bytes_.size() - consumed >= size) {
            std::span<const uint8_t> packet(bytes_.data() + consumed, size);
            consumed += size;
            result = process(packet);
            if (consumed == bytes_.size()) pending_time_.reset();
            if (result.is_error()) break;
        }
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(consumed));
        return result;
    }

    // Bytes buffered, whole packets and the start of the next one.
    size_t size() const { return bytes_.size(); }

    // Room for the interleaved samples the buffered bytes stand for at `bit_rate` (their play time),
    // reserved in the empty `out` with a quarter to spare, so that its growth frame by frame moves
    // nothing and the next calls keep the buffer; at most `limit` samples, so a damaged bit rate
    // cannot ask for more.
    void reserve_output(std::vector<float>& out, uint32_t bit_rate, uint32_t sample_rate, size_t channels,
                        size_t limit) const {
        if (bit_rate == 0) return;
        const uint64_t frames = uint64_t{bytes_.size()} * 8 * sample_rate / bit_rate;
        const uint64_t want = std::min<uint64_t>((frames + 8192) * channels, limit);
        if (out.capacity() >= want) return;
        out.clear();
        out.reserve(static_cast<size_t>(std::min<uint64_t>(want + want / 4, limit)));
    }

    void clear() {
        bytes_.clear();
        pending_time_.reset();
    }

private:
    std::vector<uint8_t> bytes_;
    std::optional<uint32_t> pending_time_;
};

}  // namespace wmv_decoder::wma
