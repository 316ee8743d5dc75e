// Whole files read into memory with a bound: the one way the engine does it. A file larger than the
// bound is refused before anything is allocated for it (by the size the file system gives) and while
// it is read (a file that grows meanwhile); one that shrinks meanwhile gives what it held.
#pragma once

#include "engine/utils/error.h"

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace lumo::utils {

struct ReadFileError {
    enum class Kind : uint8_t {
        Open,        // the file could not be opened (`code` says why; a missing file among them)
        NotRegular,  // a folder (`code` is EISDIR), a device, a pipe...
        TooLarge,    // more than the bound (`size`: the size the file system gave, 0 when it grew while read)
        Io,          // reading failed (`code`)
    };
    Kind kind;
    std::error_code code;
    uint64_t size = 0;

    // "No such file or directory", "Is a directory", "not a regular file",
    // "file too large: 70 bytes (limit 64)", "file too large: more than 64 bytes (limit 64)", ...
    std::string message(uint64_t limit) const;
};

// Reads from the descriptor's position to the end, or `limit` bytes when it holds more; `size_hint`
// (the size expected) only sizes the first allocation.
Result<std::vector<uint8_t>, std::error_code> read_up_to(int fd, uint64_t limit, uint64_t size_hint);

// The whole open file, when it is a regular file of at most `limit` bytes.
Result<std::vector<uint8_t>, ReadFileError> read_whole_fd(int fd, uint64_t limit);

// The same, opening `path` (not blocking on a special file, closed on exec).
Result<std::vector<uint8_t>, ReadFileError> read_whole_file(const std::string& path, uint64_t limit);

}  // namespace lumo::utils
