/*
 * Keeps linked program binaries on disk, one file for each pair of driver identity and program
 * text. Storing makes room in the folder, encodes the entry and replaces the file atomically;
 * loading derives the same path, reads the file and accepts it only if every check in the decoder
 * passes. The file name is just a hash, so the entry also carries the full driver and text for
 * comparison. A failure here costs no more than a rebuild: load returns nothing and store at most
 * logs a warning.
 */
#include "engine/gpu/gles/program_cache.h"

#include "engine/utils/atomic_file.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/file.h"
#include "engine/utils/fnv1a.h"
#include "engine/utils/logger.h"
#include "engine/utils/read_file.h"
#include "engine/utils/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu::gles::program_cache";
constexpr char kMagic[8] = {'L', 'U', 'M', 'O', 'P', 'R', 'G', 'B'};
// Must change whenever the entry layout does, since decoding rejects any other number and the
// program is then rebuilt.
constexpr uint32_t kVersion = 1;
// magic, version, driver length, text length, binary format, binary length, checksum
constexpr size_t kHeaderBytes = 8 + 4 * 5 + 8;
// The header takes 8 + 20 + 8 = 36 bytes. store applies the same three limits, so what it writes
// stays within the size load asks for.
constexpr uint64_t kMaxEntryBytes = kHeaderBytes + kMaxDriverTextBytes + kMaxProgramTextBytes + kMaxProgramBinaryBytes;

std::span<const uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    // Low byte first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t checksum(std::string_view driver, std::string_view text, std::span<const uint8_t> binary) {
    uint64_t h = utils::fnv1a64(utils::FNV1A64_OFFSET, as_bytes(driver));
    h = utils::fnv1a64(h, as_bytes(text));
    return utils::fnv1a64(h, binary);
}

using utils::errno_text;

// Removes the oldest entries until fewer than the limit remain, so one more fits.
void make_room(const std::string& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::pair<fs::file_time_type, fs::path>> entries;
    // Uses the non-throwing forms throughout; a folder that cannot be listed simply gives no
    // entries.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != kProgramEntrySuffix) continue;
        // Its own error code, so an entry that vanishes during the walk is skipped without ending
        // the loop.
        std::error_code time_ec;
        const auto time = fs::last_write_time(p, time_ec);
        if (!time_ec) entries.emplace_back(time, p);
    }
    if (entries.size() < kMaxProgramCacheEntries) return;
    // Pairs sort by time first, which puts the oldest in front; equal times fall back to the path.
    std::sort(entries.begin(), entries.end());
    // One more than the excess: at exactly the limit one entry goes, at three over it four go,
    // leaving a free place either way.
    const size_t remove = entries.size() - kMaxProgramCacheEntries + 1;
    for (size_t i = 0; i < remove; ++i) fs::remove(entries[i].second, ec);
}
}  // namespace

std::string driver_identity(std::string_view vendor, std::string_view renderer, std::string_view version) {
    std::string id;
    // The newlines keep the parts apart: "ab", "c" and "a", "bc" would otherwise join to the same
    // text.
    id.append(vendor).append("\n").append(renderer).append("\n").append(version);
    return id;
}

// Field order and widths must match decode_program_entry. Lengths are narrowed to 32 bits, so
// callers keep the parts within the limits that store checks.
std::vector<uint8_t> encode_program_entry(std::string_view driver, std::string_view text, const ProgramBinary& binary) {
    std::vector<uint8_t> out;
    out.reserve(kHeaderBytes + driver.size() + text.size() + binary.bytes.size());
    for (char c : kMagic) out.push_back(static_cast<uint8_t>(c));
    put_u32(out, kVersion);
    put_u32(out, static_cast<uint32_t>(driver.size()));
    put_u32(out, static_cast<uint32_t>(text.size()));
    put_u32(out, binary.format);
    put_u32(out, static_cast<uint32_t>(binary.bytes.size()));
    put_u64(out, checksum(driver, text, binary.bytes));
    const auto d = as_bytes(driver), t = as_bytes(text);
    out.insert(out.end(), d.begin(), d.end());
    out.insert(out.end(), t.begin(), t.end());
    out.insert(out.end(), binary.bytes.begin(), binary.bytes.end());
    return out;
}

std::optional<ProgramBinary> decode_program_entry(std::span<const uint8_t> entry, std::string_view driver,
                                                  std::string_view text) {
    utils::ByteReader r(entry);
    const auto magic = r.bytes(sizeof kMagic);
    const uint32_t version = r.u32();
    const uint32_t driver_len = r.u32();
    const uint32_t text_len = r.u32();
    const uint32_t format = r.u32();
    const uint32_t binary_len = r.u32();
    const uint64_t sum = r.u64();
    // The reader is checked before the magic is compared, so a short entry never reaches memcmp.
    if (!r.ok() || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0 || version != kVersion) return std::nullopt;
    if (driver_len != driver.size() || text_len != text.size() || binary_len > kMaxProgramBinaryBytes) return std::nullopt;
    // Widened to 64 bits so that the sum of three 32-bit lengths cannot wrap. Demanding equality
    // rejects both cut-off entries and ones with extra bytes.
    if (r.remaining() != uint64_t{driver_len} + text_len + binary_len) return std::nullopt;
    const auto d = r.bytes(driver_len);
    const auto t = r.bytes(text_len);
    const auto b = r.bytes(binary_len);
    // Two programs can share a 64-bit file name hash, so the full driver and text decide. Their
    // lengths were found equal above, which keeps std::equal in range.
    if (!r.ok() || !std::equal(d.begin(), d.end(), as_bytes(driver).begin()) ||
        !std::equal(t.begin(), t.end(), as_bytes(text).begin()))
        return std::nullopt;
    // Last, as it reads the whole binary. An empty binary is refused here just as store refuses to
    // write one.
    if (checksum(driver, text, b) != sum || b.empty()) return std::nullopt;
    return ProgramBinary{format, std::vector<uint8_t>(b.begin(), b.end())};
}

std::optional<ProgramCache> ProgramCache::in_host_cache(std::string driver) {
    auto host = utils::cache_dir();
    // Without a host cache folder there is no cache object, and the caller must work without one.
    if (!host || host->empty()) return std::nullopt;
    return ProgramCache(utils::join_path(*host, kProgramCacheFolder), std::move(driver));
}

std::string ProgramCache::entry_path(std::string_view text) const {
    uint64_t h = utils::fnv1a64(utils::FNV1A64_OFFSET, as_bytes(driver_));
    // Separates the two parts, so moving characters from the end of the driver to the start of the
    // text changes the hashed bytes.
    h = utils::fnv1a64(h, uint64_t{0});
    h = utils::fnv1a64(h, as_bytes(text));
    // Padded to 16 digits, so names have a fixed length: a hash of 0x1f starts with fourteen
    // zeros.
    return utils::join_path(folder_, fmt::format("{:016x}{}", h, kProgramEntrySuffix));
}

std::optional<ProgramBinary> ProgramCache::load(std::string_view text) const {
    const std::string path = entry_path(text);
    // A missing entry is the usual case and not worth a line; neither is one that cannot be read.
    auto read = utils::read_whole_file(path, kMaxEntryBytes);
    if (read.is_error()) return std::nullopt;
    const std::vector<uint8_t> bytes = read.release_value();
    auto binary = decode_program_entry(bytes, driver_, text);
    // Reached for a hash collision, a damaged file or another entry version alike; the next store
    // for this text overwrites the file.
    if (!binary) LOG_INFO(LOG_TARGET, "program cache entry {} is not for this program and driver; it is rebuilt", path);
    return binary;
}

void ProgramCache::store(std::string_view text, const ProgramBinary& binary) const {
    if (binary.bytes.empty() || binary.bytes.size() > kMaxProgramBinaryBytes || text.size() > kMaxProgramTextBytes ||
        driver_.size() > kMaxDriverTextBytes)
        return;
    std::error_code ec;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(folder_, ec);
    if (ec) {
        LOG_WARN(LOG_TARGET, "program cache folder {} could not be made: {}", folder_, ec.message());
        return;
    }
    make_room(folder_);
    const std::string path = entry_path(text);
    // A cache entry need not survive a power loss (a torn one fails its checksum and is made again), so
    // nothing is flushed.
    const utils::UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The file is written relative to the open folder, hence the bare file name. If the folder
    // could not be opened, errno becomes the error and both cases share the warning below.
    auto written = dir.get() < 0 ? Result<void, std::error_code>(std::error_code(errno, std::system_category()))
                                 : utils::write_file_atomic(dir.get(), std::filesystem::path(path).filename().string(),
                                                            encode_program_entry(driver_, text, binary),
                                                            utils::Durability::Unsynced, 0644);
    if (written.is_error())
        LOG_WARN(LOG_TARGET, "program cache entry {} could not be written: {}", path, written.error().message());
}

}  // namespace lumo::gpu::gles
