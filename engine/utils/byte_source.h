// Bytes to read, in two shapes that fit together. A `RandomAccessSource` is a body of bytes of fixed
// length read at any offset, from any number of threads at once (a pack file shared by the VM, the
// mixer's decoder pool and the movie threads); `MemoryBytes` and `FileBytes` are the two every reader
// shares. A `ByteSource` is a stream with a position, what the decoders read; `SourceCursor` is the
// one stream over a range of a random-access source, and `MemorySource` / `FileSource` are cursors over
// a whole block of memory or a whole local file. Whoever owns the files (the game's virtual file
// system) opens them through a `ByteSourceOpener`.
#pragma once

#include "engine/utils/error.h"
#include "engine/utils/unique_fd.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::utils {

// Random-access bytes of a length fixed while the source lives. Reads never move anything shared, so
// one source serves several threads at once; implementations keep it that way.
class RandomAccessSource {
public:
    virtual ~RandomAccessSource() = default;
    virtual uint64_t size() const = 0;
    // Bytes placed at the start of `buffer`; a short count is normal, 0 means at or beyond the end.
    virtual Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const = 0;
};

// A random-access source as its users hold it: shared, never changed through the pointer.
using SharedSource = std::shared_ptr<const RandomAccessSource>;

// Bytes held in memory, possibly shared with other owners.
class MemoryBytes final : public RandomAccessSource {
public:
    MemoryBytes() = default;
    explicit MemoryBytes(std::vector<uint8_t> bytes)
        : bytes_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
    explicit MemoryBytes(std::shared_ptr<const std::vector<uint8_t>> bytes) : bytes_(std::move(bytes)) {}
    uint64_t size() const override { return bytes_ ? bytes_->size() : 0; }
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// A file of the local file system, read with positioned reads (no shared file position). Its length is
// taken once at opening.
class FileBytes final : public RandomAccessSource {
public:
    // Fails with "{path}: {reason}".
    static Result<std::shared_ptr<FileBytes>> open(const std::string& path);
    FileBytes(UniqueFd fd, uint64_t length) : fd_(std::move(fd)), length_(length) {}
    uint64_t size() const override { return length_; }
    // A failed read answers the system's text ("Is a directory").
    Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buffer) const override;

private:
    UniqueFd fd_;
    uint64_t length_ = 0;
};

// A readable, seekable stream of bytes of known length.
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

// A stream over the bytes [base, base + len) of a shared random-access source, with a position of its
// own: any number of cursors read one source, each owned by one thread at a time.
class SourceCursor : public ByteSource {
public:
    // The range must lie inside the source (its owner checks it); reads never pass `base + len`.
    SourceCursor(SharedSource source, uint64_t base, uint64_t len)
        : source_(std::move(source)), base_(base), len_(len) {}
    // The whole source.
    explicit SourceCursor(SharedSource source)
        : source_(std::move(source)), len_(source_->size()) {}

    // Up to `buffer.size()` bytes (fewer near the end, 0 at the end or for an empty buffer). A source
    // error passes through; the position is then unchanged.
    Result<size_t> read(std::span<uint8_t> buffer) final;
    uint64_t seek(uint64_t pos) final;
    uint64_t size() const final { return len_; }
    uint64_t position() const final { return pos_; }

    uint64_t base() const { return base_; }
    const SharedSource& source() const { return source_; }

    // Everything from the position to the end. Fails with "file too large: {} bytes (limit {})" when
    // the rest is longer than `limit`, before allocating.
    Result<std::vector<uint8_t>> read_to_end(uint64_t limit);

private:
    SharedSource source_;
    uint64_t base_ = 0;
    uint64_t len_ = 0;
    uint64_t pos_ = 0;
};

// A stream over bytes held in memory (each stream keeps its own position over shared bytes).
class MemorySource final : public SourceCursor {
public:
    MemorySource() : SourceCursor(std::make_shared<const MemoryBytes>()) {}
    explicit MemorySource(std::vector<uint8_t> bytes)
        : SourceCursor(std::make_shared<const MemoryBytes>(std::move(bytes))) {}
    explicit MemorySource(std::shared_ptr<const std::vector<uint8_t>> bytes)
        : SourceCursor(std::make_shared<const MemoryBytes>(std::move(bytes))) {}
};

// A stream over a whole local file.
class FileSource final : public SourceCursor {
public:
    // Fails with "{path}: {reason}".
    static Result<FileSource> open(const std::string& path);

private:
    explicit FileSource(std::shared_ptr<const FileBytes> file) : SourceCursor(std::move(file)) {}
};

}  // namespace lumo::utils
