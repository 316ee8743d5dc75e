// Packs: the `.bin` files of a game folder, each holding the files of one folder (bgm.bin serves
// bgm/...). Format, all integers u32 little-endian, no magic:
//
//   0                 entry_count
//   4                 name_table_size
//   8                 entry_count × { name_offset, data_offset, data_size }  (12 bytes each)
//   8 + 12×count      name table: names in the game code page, each ended by 0x00
//   anywhere          entry data (raw bytes, any order, may overlap)
//
// `Pack` is the index built when a pack is mounted (only the header, name table and entry table are
// read); an opened entry is a `utils::SourceCursor` over its range of the pack's shared source (read
// from several threads at once: the VM, the mixer's decoder pool and the movie threads).
#pragma once

#include "engine/utils/ascii.h"
#include "engine/utils/byte_source.h"
#include "engine/utils/error.h"
#include "engine/utils/nls.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumo::subsystem::resources {

// Reads exactly `buffer.size()` bytes at `offset`, calling `read_at` until they are in; an empty read
// fails with "unexpected end of pack at offset {}" (the offset of that read). Source errors pass
// through unchanged.
VoidResult read_exact_at(const utils::RandomAccessSource& source, uint64_t offset, std::span<uint8_t> buffer);

// Where an entry's bytes lie in the pack file.
struct PackEntryRange {
    uint64_t data_offset = 0;
    uint64_t data_size = 0;
    bool operator==(const PackEntryRange&) const = default;
};

// What the indexes of all packs of one game may hold together, counted as packs are mounted: the
// records their headers declare and the bytes of the names indexed. Far above what real games ship
// (a few packs of at most tens of thousands of files each), low enough that indexing every pack of a
// folder stays within a second and a few hundred MiB whatever the folder holds.
struct PackIndexBudget {
    static constexpr uint64_t kMaxRecords = uint64_t{2} << 20;
    static constexpr uint64_t kMaxNameBytes = uint64_t{128} << 20;
    uint64_t records_left = kMaxRecords;
    uint64_t name_bytes_left = kMaxNameBytes;
};

// One mounted pack; immutable once built, so lookups need no lock.
class Pack {
public:
    // At most this many records are indexed in one pack: far above the largest game packs (tens of
    // thousands of files); a pack of this many records indexes in well under a second and about 50 MiB.
    static constexpr uint64_t kMaxEntries = uint64_t{1} << 20;
    // The longest name a record may point at (pack names are file names inside one folder).
    static constexpr uint64_t kMaxNameBytes = 4096;

    // Reads the index (never entry data). Both tables are checked against the source's length before
    // anything is read or reserved; a short file fails with "unexpected end of pack at offset {}", a
    // header of more than `kMaxEntries` records with "pack has {} entries, more than the limit of {}".
    // With a `budget`, the header's records and the bytes of the decoded names are taken from it and a
    // pack that would pass it fails with "pack has {} records, more than the {} left of the game's
    // {}" (before anything else is read) or "pack names take more than the {} bytes left of the
    // game's {}"; a pack that fails takes nothing. The entry table is read in chunks and only the
    // names that records point at are read and decoded (a name longer than `kMaxNameBytes` fails the
    // pack), so the work follows the records, not the size of the file. Records naming no name start
    // are skipped; of two records with one name the later wins; of names that fold to one lower-case
    // key the later record in file order is the folded one.
    static Result<Pack> parse_index(std::string name, utils::SharedSource source, utils::Nls nls,
                                    PackIndexBudget* budget = nullptr);

    // Exact name, then ASCII-case-folded name, then (GBK packs only) the name read back from its Shift_JIS
    // bytes. Fails with "file not found in host pack {}: {}" or, for a range past the end of the file,
    // "pack entry out of range: {}/{} offset={} size={} pack_size={}".
    // The entry opens as a cursor over its range of the pack.
    Result<utils::SourceCursor> open_entry(std::string_view name) const;

    std::optional<PackEntryRange> find_entry(std::string_view name) const;
    std::optional<PackEntryRange> find_entry_ignore_case(std::string_view name) const;

    // The folder key the pack was mounted under (lower case).
    const std::string& name() const { return name_; }
    utils::Nls nls() const { return nls_; }
    // Distinct stored names.
    size_t entry_count() const { return entry_count_; }
    // Every stored name with its range, in no particular order (a copy, for tests and tools).
    std::vector<std::pair<std::string, PackEntryRange>> entries() const;
    const utils::SharedSource& source() const { return source_; }

private:
    // One distinct decoded name: where its bytes start in `names_` (they run to the next entry's) and
    // the range of its last record.
    struct Entry {
        uint32_t name_at = 0;
        uint32_t data_offset = 0;
        uint32_t data_size = 0;
    };
    // A table slot holds an entry's index (the low 20 bits: `kMaxEntries` fit) and 11 bits of its name's
    // hash above them; the top bit is set only in an empty slot.
    static constexpr uint32_t kNoEntry = UINT32_MAX;
    static constexpr uint32_t kIndexMask = (uint32_t{1} << 20) - 1;
    static_assert(kMaxEntries <= uint64_t{kIndexMask} + 1, "every entry index fits a table slot");
    static constexpr uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 53) << 20; }

    Pack() = default;
    std::optional<PackEntryRange> find_exact_or_folded(std::string_view name) const;
    std::string_view name_of(uint32_t i) const {
        const size_t end = i + 1 < entries_.size() ? entries_[i + 1].name_at : names_.size();
        return std::string_view(names_).substr(entries_[i].name_at, end - entries_[i].name_at);
    }
    PackEntryRange range_of(uint32_t i) const { return {entries_[i].data_offset, entries_[i].data_size}; }
    // The slot of `name` in a table (open addressing, linear probing), or of the empty slot it would
    // take.
    template <bool Fold>
    size_t probe(const std::vector<uint32_t>& table, std::string_view name, uint64_t hash) const;

    std::string name_;
    std::string names_;                 // every decoded name, back to back
    std::vector<Entry> entries_;        // by name offset in the name table, names back to back
    std::vector<uint32_t> exact_;       // tagged entry index by name, or kNoEntry (a power of two of slots)
    std::vector<uint32_t> folded_;      // tagged entry index by ASCII-lower-cased name
    size_t entry_count_ = 0;
    uint64_t seed_ = 0;                 // of the tables' hash, chosen per pack
    utils::SharedSource source_;
    utils::Nls nls_ = utils::Nls::ShiftJIS;
};

using utils::ascii_lower;

}  // namespace lumo::subsystem::resources
