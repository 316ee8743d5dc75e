/*
 * Reads bytes by offset from memory or an open file, and in sequence through a cursor that maps
 * its position onto a range of a source. A cursor read goes down to the source's read_at and moves
 * on by the count that comes back, which may be short and is zero at the end.
 */
#include "engine/utils/byte_source.h"

#include "engine/utils/errno_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

namespace lumo::utils {

Result<size_t> MemoryBytes::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    const uint64_t len = size();
    if (offset >= len) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), len - offset));
    if (n > 0) std::memcpy(buffer.data(), bytes_->data() + offset, n);
    return n;
}

Result<std::shared_ptr<FileBytes>> FileBytes::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error::format("{}: {}", path, errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::format("{}: {}", path, errno_text(errno));
    const uint64_t length = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return std::make_shared<FileBytes>(std::move(fd), length);
}

Result<size_t> FileBytes::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    if (offset >= length_ || buffer.empty()) return size_t{0};
    // Never past the length taken at opening: the file is read as it was then.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({buffer.size(), length_ - offset, SSIZE_MAX}));
    for (;;) {
        // pread leaves the descriptor's own offset alone, so reads do not depend on each other's
        // order.
        const ssize_t n = ::pread(fd_.get(), buffer.data(), want, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) return Error(errno_text(errno));
    }
}

Result<size_t> SourceCursor::read(std::span<uint8_t> buffer) {
    if (pos_ >= len_ || buffer.empty()) return size_t{0};
    const size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, buffer.size()));
    // Capping the count at n keeps pos_ from passing len_, which the unsigned subtractions here
    // and in read_to_end rely on.
    const size_t got = std::min(TRY(source_->read_at(base_ + pos_, buffer.first(n))), n);
    pos_ += got;
    return got;
}

uint64_t SourceCursor::seek(uint64_t pos) {
    pos_ = std::min(pos, len_);
    return pos_;
}

Result<std::vector<uint8_t>> SourceCursor::read_to_end(uint64_t limit) {
    const uint64_t rest = len_ - pos_;
    // Checked before the allocation, so an oversized remainder costs no memory; one equal to the
    // limit passes.
    if (rest > limit) return Error::format("file too large: {} bytes (limit {})", rest, limit);
    std::vector<uint8_t> out(static_cast<size_t>(rest));
    size_t done = 0;
    while (done < out.size()) {
        const size_t n = TRY(read(std::span(out).subspan(done)));
        // The source ended before len_, as when a file shrank after opening; the result is then
        // cut to the bytes read.
        if (n == 0) break;
        done += n;
    }
    out.resize(done);
    return out;
}

Result<FileSource> FileSource::open(const std::string& path) {
    std::shared_ptr<const FileBytes> file = TRY(FileBytes::open(path));
    return FileSource(std::move(file));
}

}  // namespace lumo::utils
