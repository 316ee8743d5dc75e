// A readable, seekable source of bytes of known length, what opens one by path, and the two sources
// every reader shares: bytes held in memory and a file of the local file system. The decoders read
// through a byte source; whoever owns the files (the game's virtual file system) opens them.
#pragma once

#include "engine/utils/error.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::utils {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Up to buffer.size() bytes; 0 at the end.
    virtual Result<size_t> read(std::span<uint8_t> buffer) = 0;
    // Moves to `pos` (clamped to the length) and returns the new position.
    virtual uint64_t seek(uint64_t pos) = 0;
    virtual uint64_t size() const = 0;
    // Where the next read starts.
    virtual uint64_t position() const = 0;
};

// Files by path, each opened as a byte source of its own.
class ByteSourceOpener {
public:
    virtual ~ByteSourceOpener() = default;
    virtual Result<std::unique_ptr<ByteSource>> open_source(std::string_view path) const = 0;
};

// Bytes held in memory, possibly shared with other readers (each source keeps its own position).
class MemorySource final : public ByteSource {
public:
    MemorySource() = default;
    explicit MemorySource(std::vector<uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
    explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    Result<size_t> read(std::span<uint8_t> buffer) override;
    uint64_t seek(uint64_t pos) override;
    uint64_t size() const override { return bytes_ ? bytes_->size() : 0; }
    uint64_t position() const override { return pos_; }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
    uint64_t pos_ = 0;
};

// A file of the local file system, read through the C library's buffered streams. Its length is taken
// once at opening.
class FileSource final : public ByteSource {
public:
    // Fails with "{path}: {reason}".
    static Result<FileSource> open(const std::string& path);
    FileSource(FileSource&& other) noexcept;
    FileSource& operator=(FileSource&&) = delete;
    ~FileSource() override;
    Result<size_t> read(std::span<uint8_t> buffer) override;
    uint64_t seek(uint64_t pos) override;
    uint64_t size() const override { return length_; }
    uint64_t position() const override { return pos_; }

private:
    FileSource(std::FILE* file, uint64_t length) : file_(file), length_(length) {}
    std::FILE* file_ = nullptr;
    uint64_t length_ = 0;
    uint64_t pos_ = 0;
};

}  // namespace lumo::utils
