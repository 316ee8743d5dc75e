// The script byte-code file (.hcb) and its parser.
//
// File layout (all integers little-endian, addresses are byte offsets from the start of the file):
//   0          u32   off: trailer offset, also the end of the code area
//   4          ...   code area (byte code of every function)
//   off        u32   entry point (first instruction of script thread 0)
//   off+4      u16   non-volatile global count
//   off+6      u16   volatile global count
//   off+8      u8    resolution index
//   off+9      u8    second mode byte (kept, not interpreted)
//   off+10     u8    T, title field length
//   off+11     T     title: bytes up to the first NUL, in the game code page
//   off+11+T   u16   N, syscall import count
//   ...              N entries: u8 argc, u8 L, L bytes of name (up to the first NUL)
//   ...        u16   custom syscall count
//
// A `Parser` is immutable once created. Literals are decoded from the shared script bytes on every
// read (the interpreter keeps the values it pushed for them); GBK games may carry functions of Japanese (Shift_JIS) text, which a scan at creation finds
// and records as byte ranges that are then always decoded as Shift_JIS.
#pragma once

#include "engine/utils/error.h"
#include "engine/utils/logger.h"
#include "engine/utils/nls.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::script {

using utils::Nls;

// The whole script file, shared read-only between the parser and the VM.
using ScriptBytes = std::shared_ptr<const std::vector<uint8_t>>;

// One imported syscall; its id is its position in the import table.
struct SyscallEntry {
    std::string name;  // decoded name, looked up in the syscall registry
    uint8_t argc = 0;  // values the syscall instruction pops
    bool operator==(const SyscallEntry&) const = default;
};

// A half-open byte range [start, end) of the file.
struct ByteRange {
    uint32_t start = 0;
    uint32_t end = 0;
    bool operator==(const ByteRange&) const = default;
};
using ByteRanges = std::shared_ptr<const std::vector<ByteRange>>;

struct ScreenSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ScreenSize&) const = default;
};

// The one error text of every structural fault and out-of-file read.
inline constexpr std::string_view kOffsetOutOfBounds = "offset out of bounds";

// Canvas size for a resolution index (indices 16 and above are not in the table: nullopt).
std::optional<ScreenSize> resolution_size(uint8_t index);

// Whether bytes look like Japanese Shift_JIS text: they decode as Shift_JIS without errors, hold no
// half-width katakana or private-use characters, hold two different characters of the CJK symbol,
// hiragana and katakana blocks, and the charset detector (given the two-letter domain hint, "jp" or
// empty, UTF-8 excluded) guesses Shift_JIS. The host's code-page detection uses it as well.
bool looks_japanese(std::span<const uint8_t> bytes, std::string_view tld_hint = {});

class Parser {
public:
    // Parses a whole script file with the game's code page. Every structural fault is the error
    // "offset out of bounds"; undecodable text is not an error (it is logged on decode).
    static Result<Parser> create(ScriptBytes bytes, Nls nls);
    static Result<Parser> create(std::vector<uint8_t> bytes, Nls nls);

    // The warning and error lines the parse logged ("custom syscall count: N", decode errors of the
    // title and the syscall names), in order. The host's code-page detection drops the lines of its
    // trial parses and logs these once for the parse it keeps.
    struct ParseNote {
        utils::LogLevel level;
        std::string message;
    };
    const std::vector<ParseNote>& parse_notes() const { return *notes_; }
    // Logs the parse's notes again, with the parser's log target.
    void log_parse_notes() const;

    // Decodes the literal at `pos`: the bytes up to the first NUL within `max_len` bytes, as Shift_JIS
    // inside a Japanese range and in the game code page elsewhere (a malformed literal logs
    // "failed to decode string as {}" and keeps U+FFFD). [pos, pos + max_len) must lie in the file.
    Result<std::string> read_cstring(uint64_t pos, uint64_t max_len) const;

    // The 4 bytes at `pos` as little-endian values; pos + 3 must be inside the file.
    Result<uint32_t> read_u32(uint64_t pos) const;
    Result<int32_t> read_i32(uint64_t pos) const;
    Result<float> read_f32(uint64_t pos) const;

    // Canvas size from the resolution index; an unknown index logs an error (on every call) and
    // gives 640 x 480.
    ScreenSize get_screen_size() const;
    std::string get_title() const { return title_; }
    const std::string& title() const { return title_; }

    uint32_t code_end() const { return code_end_; }
    uint32_t entry_point() const { return entry_point_; }
    uint16_t non_volatile_global_count() const { return non_volatile_global_count_; }
    uint16_t volatile_global_count() const { return volatile_global_count_; }
    uint8_t resolution_index() const { return resolution_index_; }
    uint8_t mode_byte() const { return mode_byte_; }
    Nls nls() const { return nls_; }

    const ScriptBytes& script_bytes() const { return bytes_; }
    // The interpreter's dispatch map (engine/script/fusion.h): one step number per byte of the file.
    std::span<const uint8_t> dispatch_map() const { return *dispatch_; }
    std::span<const uint8_t> bytes() const { return *bytes_; }
    size_t size() const { return bytes_->size(); }

    // Syscall import table: entry by id (nullptr when the id is not in the table) and all entries
    // in id order (the entry at index i has id i).
    const SyscallEntry* syscall(uint16_t id) const { return id < syscalls_.size() ? &syscalls_[id] : nullptr; }
    const std::vector<SyscallEntry>& syscalls() const { return syscalls_; }
    uint16_t syscall_count() const { return static_cast<uint16_t>(syscalls_.size()); }
    uint16_t custom_syscall_count() const { return custom_syscall_count_; }

    // Byte ranges whose literals decode as Shift_JIS whatever the code page, ordered by start
    // (empty unless the code page is GBK and the scan found Japanese functions).
    const ByteRanges& japanese_ranges() const { return japanese_ranges_; }
    bool in_japanese_range(uint64_t pos) const;

private:
    Parser(ScriptBytes bytes, Nls nls);
    VoidResult parse();
    void scan_japanese();
    // Logs a line of the parse and keeps it as a note.
    void note(std::vector<ParseNote>& notes, utils::LogLevel level, std::string message) const;
    Result<std::string> read_cstring(uint64_t pos, uint64_t max_len, std::vector<ParseNote>* notes) const;

    ScriptBytes bytes_;
    ScriptBytes dispatch_;
    Nls nls_;
    std::string title_;
    ByteRanges japanese_ranges_;
    std::shared_ptr<const std::vector<ParseNote>> notes_ = std::make_shared<const std::vector<ParseNote>>();
    std::vector<SyscallEntry> syscalls_;
    uint32_t code_end_ = 0;
    uint32_t entry_point_ = 0;
    uint16_t non_volatile_global_count_ = 0;
    uint16_t volatile_global_count_ = 0;
    uint8_t resolution_index_ = 0;
    uint8_t mode_byte_ = 0;
    uint16_t custom_syscall_count_ = 0;
};

}  // namespace lumo::script
