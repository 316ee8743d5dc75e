// A readable, seekable source of bytes of known length, and what opens one by path. The decoders read
// through a byte source; whoever owns the files (the game's virtual file system) opens them.
#pragma once

#include "engine/utils/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace lumo::utils {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to buffer.size() bytes; 0 at the end.
    virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
    // Moves to `pos` (clamped to the length) and returns the new position.
    virtual uint64_t seek(uint64_t pos) = 0;
    virtual uint64_t size() const = 0;
};

// Files by path, each opened as a byte source of its own.
class ByteSourceOpener {
public:
    virtual ~ByteSourceOpener() = default;
    virtual Result<std::unique_ptr<ByteSource>> open_source(std::string_view path) const = 0;
};

}  // namespace lumo::utils
