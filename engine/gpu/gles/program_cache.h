// Linked programs kept between runs, for drivers that hand out program binaries
// (glGetProgramBinary / glProgramBinary, GL_NUM_PROGRAM_BINARY_FORMATS > 0).
//
// One file per program in the folder "gpu_programs" of the host's cache folder, named after a hash of
// the driver's identity and the program's text. The file repeats the driver identity and the whole
// text, with a checksum over everything, so an entry serves only the driver and the program it was
// made for: whatever does not check out (short, corrupt, too large, another driver, another text) is
// ignored, the program is linked from its source again and the entry rewritten. The driver itself
// may still refuse a binary that checks out (after a driver update that kept its version text); the
// back end then links from source too. Entries are written whole to a temporary file and renamed
// into place, so a reader never sees half an entry; the folder holds at most
// `kMaxProgramCacheEntries` entries (the oldest go first) of at most `kMaxProgramBinaryBytes` each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::gpu::gles {

inline constexpr size_t kMaxProgramBinaryBytes = size_t{8} << 20;
inline constexpr size_t kMaxProgramTextBytes = size_t{1} << 20;
inline constexpr size_t kMaxDriverTextBytes = 4096;
inline constexpr size_t kMaxProgramCacheEntries = 64;
inline constexpr std::string_view kProgramCacheFolder = "gpu_programs";
inline constexpr std::string_view kProgramEntrySuffix = ".prog";

struct ProgramBinary {
    uint32_t format = 0;
    std::vector<uint8_t> bytes;

    bool operator==(const ProgramBinary&) const = default;
};

// The identity entries are kept under: the driver's vendor, renderer and version texts.
std::string driver_identity(std::string_view vendor, std::string_view renderer, std::string_view version);

// An entry's bytes: magic "LUMOPRGB", version 1, the lengths of the driver text, program text and
// binary, the binary's format, an FNV-1a checksum of what follows the header, then the three parts.
std::vector<uint8_t> encode_program_entry(std::string_view driver, std::string_view text, const ProgramBinary& binary);
// The binary of an entry made for exactly this driver and text; nothing for anything else.
std::optional<ProgramBinary> decode_program_entry(std::span<const uint8_t> entry, std::string_view driver,
                                                  std::string_view text);

class ProgramCache {
public:
    // `folder`: the cache's own folder (made on the first store); `driver`: `driver_identity`.
    ProgramCache(std::string folder, std::string driver) : folder_(std::move(folder)), driver_(std::move(driver)) {}

    // The cache in the host's cache folder (`utils::cache_dir`), or nothing when the host gave none.
    static std::optional<ProgramCache> in_host_cache(std::string driver);

    const std::string& folder() const { return folder_; }
    // The file of the program with this text.
    std::string entry_path(std::string_view text) const;
    // The kept binary of this program, when there is one that checks out.
    std::optional<ProgramBinary> load(std::string_view text) const;
    // Keeps the binary (replacing the program's entry); failures are logged and otherwise ignored.
    void store(std::string_view text, const ProgramBinary& binary) const;

private:
    std::string folder_;
    std::string driver_;
};

}  // namespace lumo::gpu::gles
