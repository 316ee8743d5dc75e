#include "engine/utils/byte_source.h"

#include "engine/utils/errno_text.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace lumo::utils {

Result<size_t> MemorySource::read(std::span<uint8_t> buffer) {
    const uint64_t len = size();
    if (pos_ >= len) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), len - pos_));
    if (n > 0) std::memcpy(buffer.data(), bytes_->data() + pos_, n);
    pos_ += n;
    return n;
}

uint64_t MemorySource::seek(uint64_t pos) {
    pos_ = std::min(pos, size());
    return pos_;
}

Result<FileSource> FileSource::open(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return Error::format("{}: {}", path, errno_text(errno));
    if (fseeko(f, 0, SEEK_END) != 0) {
        std::fclose(f);
        return Error::format("{}: cannot seek", path);
    }
    const off_t end = ftello(f);
    if (fseeko(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return Error::format("{}: cannot seek", path);
    }
    return FileSource(f, end < 0 ? 0 : static_cast<uint64_t>(end));
}

FileSource::FileSource(FileSource&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), length_(other.length_), pos_(other.pos_) {}

FileSource::~FileSource() {
    if (file_) std::fclose(file_);
}

Result<size_t> FileSource::read(std::span<uint8_t> buffer) {
    if (buffer.empty()) return size_t{0};
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), file_);
    pos_ += got;
    if (got == 0 && std::ferror(file_)) return Error(errno_text(errno));
    return got;
}

uint64_t FileSource::seek(uint64_t pos) {
    const uint64_t target = std::min(pos, length_);
    if (target <= static_cast<uint64_t>(INT64_MAX) && fseeko(file_, static_cast<off_t>(target), SEEK_SET) == 0)
        pos_ = target;
    return pos_;
}

}  // namespace lumo::utils
