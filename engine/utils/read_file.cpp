/*
 * Reads files into memory up to a byte limit. read_whole_file opens the path and hands the
 * descriptor to read_whole_fd, which checks type and size before read_up_to allocates and reads.
 * The size from fstat serves as a first estimate, and the count of bytes really read decides at
 * the end. System failures travel as error codes, to which ReadFileError adds the step that
 * failed.
 */
#include "engine/utils/read_file.h"

#include "engine/utils/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::string ReadFileError::message(uint64_t limit) const {
    switch (kind) {
        case Kind::NotRegular:
            // A folder carries a code and takes its text from there; other special files have
            // none.
            if (!code) return "not a regular file";
            break;
        case Kind::TooLarge:
            // A file that grew while read has size 0, which is never above the limit, so it gets
            // the second text.
            if (size > limit) return fmt::format("file too large: {} bytes (limit {})", size, limit);
            return fmt::format("file too large: more than {} bytes (limit {})", limit, limit);
        case Kind::Open:
        case Kind::Io: break;
    }
    return code.message();
}

Result<std::vector<uint8_t>, std::error_code> read_up_to(int fd, uint64_t limit, uint64_t size_hint) {
    std::vector<uint8_t> out(static_cast<size_t>(std::min(limit, size_hint)));
    size_t filled = 0;
    while (filled < limit) {
        if (filled == out.size()) {
            // Grows by at least 64 KiB, at most to the limit.
            const uint64_t more = std::max<uint64_t>(out.size(), uint64_t{64} << 10);
            // From an empty buffer the sizes run 64, 128, 256 KiB: doubling keeps the copying low
            // for a file without a useful size hint.
            out.resize(static_cast<size_t>(std::min<uint64_t>(limit, out.size() + more)));
        }
        const ssize_t n = ::read(fd, out.data() + filled, std::min<size_t>(out.size() - filled, SSIZE_MAX));
        if (n < 0) {
            // A signal arrived before any byte was read, so the same read is tried again.
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    out.resize(filled);
    return out;
}

Result<std::vector<uint8_t>, ReadFileError> read_whole_fd(int fd, uint64_t limit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return ReadFileError{ReadFileError::Kind::Io, last_error()};
    if (S_ISDIR(st.st_mode)) return ReadFileError{ReadFileError::Kind::NotRegular, std::make_error_code(std::errc::is_a_directory)};
    if (!S_ISREG(st.st_mode)) return ReadFileError{ReadFileError::Kind::NotRegular, {}};
    const uint64_t size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    if (size > limit) return ReadFileError{ReadFileError::Kind::TooLarge, {}, size};
    // One byte past the limit tells a file that grew meanwhile from one that fits; one past the size
    // sees the end in the same pass.
    const uint64_t cap = limit == std::numeric_limits<uint64_t>::max() ? limit : limit + 1;
    // With limit 64, a 64-byte file gets a 65-byte buffer: one read fills 64, the next returns 0
    // and nothing grows. Had it grown to 70, 65 bytes would arrive and fail the test below.
    auto bytes = read_up_to(fd, cap, size + 1);
    if (bytes.is_error()) return ReadFileError{ReadFileError::Kind::Io, bytes.error()};
    if (bytes.value().size() > limit) return ReadFileError{ReadFileError::Kind::TooLarge, {}, 0};  // it grew
    return bytes.release_value();
}

Result<std::vector<uint8_t>, ReadFileError> read_whole_file(const std::string& path, uint64_t limit) {
    // Without O_NONBLOCK, opening a pipe would wait for a writer before read_whole_fd could refuse
    // it by its type.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return ReadFileError{ReadFileError::Kind::Open, last_error()};
    return read_whole_fd(fd.get(), limit);
}

}  // namespace lumo::utils
