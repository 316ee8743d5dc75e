// The byte stream of a WMA track as both decoders take it: media objects of any length are appended
// and cut into packets of the stream's block align; the time of the output is that of the data that
// began the bytes still buffered.
#pragma once

#include "na_wmv_player/api.h"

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

    void clear() {
        bytes_.clear();
        pending_time_.reset();
    }

private:
    std::vector<uint8_t> bytes_;
    std::optional<uint32_t> pending_time_;
};

}  // namespace wmv_decoder::wma
