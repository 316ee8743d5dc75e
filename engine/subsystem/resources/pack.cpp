#include "engine/subsystem/resources/pack.h"

#include "engine/utils/byte_reader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>

#include <sys/mman.h>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

using utils::Nls;

namespace {

constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kRecordSize = 12;

// Records read per call of the source (48 KiB).
constexpr uint64_t kRecordsPerRead = 4096;
// Bytes of the name table held at a time.
constexpr size_t kNameWindow = size_t{64} << 10;
// Name offsets collected before the first sort.
constexpr size_t kCompactAt = size_t{1} << 16;

struct Record {
    uint32_t name_offset = 0;
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
};

// The range [offset, offset + size) must lie inside a file of `file_len` bytes. When it does not, the
// error names the offset at which reading it would have come up empty.
VoidResult check_range(uint64_t offset, uint64_t size, uint64_t file_len) {
    if (offset <= file_len && size <= file_len - offset) return {};
    return Error::format("unexpected end of pack at offset {}", std::max(offset, file_len));
}

// How many times the literal "&#" occurs (an encoder's numeric references for unmappable characters).
size_t count_refs(std::string_view s) {
    size_t n = 0;
    for (size_t i = s.find("&#"); i != std::string_view::npos; i = s.find("&#", i + 2)) ++n;
    return n;
}

}  // namespace

VoidResult read_exact_at(const utils::RandomAccessSource& source, uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        uint64_t at = offset + done;
        size_t n = TRY(source.read_at(at, buffer.subspan(done)));
        if (n == 0) return Error::format("unexpected end of pack at offset {}", at);
        done += std::min(n, buffer.size() - done);
    }
    return {};
}

namespace {

// Calls `visit` with every record of the entry table in file order, reading the table a chunk at a
// time. The table's range has been checked against the file length.
template <typename Visit>
VoidResult for_each_record(const utils::RandomAccessSource& source, uint64_t count, Visit&& visit) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(count, kRecordsPerRead) * kRecordSize));
    for (uint64_t first = 0; first < count; first += kRecordsPerRead) {
        const uint64_t n = std::min(kRecordsPerRead, count - first);
        const uint64_t at = kHeaderSize + first * kRecordSize;
        auto bytes = std::span<uint8_t>(chunk).first(static_cast<size_t>(n * kRecordSize));
        TRY(read_exact_at(source, at, bytes));
        utils::ByteReader reader(bytes);
        for (uint64_t i = 0; i < n; ++i) {
            Record r;
            r.name_offset = reader.u32();
            r.data_offset = reader.u32();
            r.data_size = reader.u32();
            if (!reader.ok()) return Error::format("unexpected end of pack at offset {}", at + reader.pos());
            visit(r);
        }
    }
    return {};
}

// The name table, read through a small window. A name starts at offset 0 or right after a 0x00 byte
// and runs to the next 0x00; bytes after the last 0x00 name nothing. Names are asked for in ascending
// offset order, so the window only moves forward.
class NameTable {
public:
    NameTable(const utils::RandomAccessSource& source, uint64_t at, uint64_t size)
        : source_(source), at_(at), size_(size) {}

    // The bytes of the name that starts at `offset`, valid until the next call; nothing when no name
    // starts there.
    Result<std::optional<std::string_view>> name_at(uint64_t offset) {
        if (offset >= size_) return std::optional<std::string_view>();
        if (offset > 0) {
            auto before = TRY(bytes_from(offset - 1));
            if (before[0] != 0) return std::optional<std::string_view>();
        }
        scratch_.clear();
        for (uint64_t pos = offset; pos < size_;) {
            auto bytes = TRY(bytes_from(pos));
            const auto* end = static_cast<const uint8_t*>(std::memchr(bytes.data(), 0, bytes.size()));
            const size_t n = end ? static_cast<size_t>(end - bytes.data()) : bytes.size();
            if (scratch_.size() + n > Pack::kMaxNameBytes)
                return Error::format("pack name at offset {} of the name table is longer than {} bytes", offset,
                                     Pack::kMaxNameBytes);
            const std::string_view part(reinterpret_cast<const char*>(bytes.data()), n);
            // A name inside the window is handed out where it lies.
            if (end && pos == offset) return std::optional<std::string_view>(part);
            scratch_.append(part);
            if (end) return std::optional<std::string_view>(scratch_);
            pos += n;
        }
        return std::optional<std::string_view>();  // no terminator: the bytes name nothing
    }

private:
    // The window's bytes from `pos` (inside the table) on, moving the window there when needed.
    Result<std::span<const uint8_t>> bytes_from(uint64_t pos) {
        if (pos < window_at_ || pos >= window_at_ + window_.size()) {
            window_.resize(static_cast<size_t>(std::min<uint64_t>(kNameWindow, size_ - pos)));
            window_at_ = pos;
            TRY(read_exact_at(source_, at_ + pos, window_));
        }
        return std::span<const uint8_t>(window_).subspan(static_cast<size_t>(pos - window_at_));
    }

    const utils::RandomAccessSource& source_;
    uint64_t at_ = 0;
    uint64_t size_ = 0;
    std::vector<uint8_t> window_;
    uint64_t window_at_ = 0;
    std::string scratch_;  // a name that crosses the window's end
};

}  // namespace

namespace {

// The tables' hash: bytes (ASCII letters folded when `Fold`) mixed eight at a time with a per-pack
// seed, so that a pack cannot be made of names that all land in one slot, then mixed once more so that
// the low bits (the slot) and the high bits (the tag) both depend on every byte.
uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

template <bool Fold>
uint64_t name_hash(std::string_view s, uint64_t seed) {
    constexpr uint64_t kOdd = 0x9E3779B97F4A7C15ull;
    uint64_t h = mix(seed ^ s.size(), kOdd);
    for (size_t i = 0; i < s.size(); i += 8) {
        uint64_t word = 0;
        const size_t n = std::min<size_t>(8, s.size() - i);
        for (size_t k = 0; k < n; ++k) {
            const char c = Fold ? utils::ascii_lower(s[i + k]) : s[i + k];
            word |= uint64_t{static_cast<uint8_t>(c)} << (8 * k);
        }
        h = mix(h ^ word, kOdd ^ seed);
    }
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

// A seed no pack file can know beforehand: the clock's nanoseconds when the pack is mounted, where this
// process was loaded, and a count of the seeds given.
uint64_t fresh_seed() {
    static std::atomic<uint64_t> counter{0};
    const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto place = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&counter));
    return mix(now ^ place, 0xD6E8FEB86659FD93ull ^ counter.fetch_add(0x632BE59BD9B4E019ull, std::memory_order_relaxed));
}

// The smallest power of two that is at least twice `n` (and at least 8).
size_t table_size_for(size_t n) {
    size_t size = 8;
    while (size < 2 * n) size *= 2;
    return size;
}

// Asks the kernel to back the whole 2 MiB pages inside a large block, not yet written, with huge pages:
// filling a few MiB of index page by page costs more than building it where every fault is slow. Only
// a hint; the block stays the allocator's.
void advise_huge_pages(const void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr uintptr_t kHuge = uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

// A vector of `n` copies of `value`, its block advised for huge pages before it is filled.
template <typename T>
std::vector<T> filled(size_t n, T value) {
    std::vector<T> out;
    out.reserve(n);
    advise_huge_pages(out.data(), n * sizeof(T));
    out.assign(n, value);
    return out;
}

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

}  // namespace

template <bool Fold>
size_t Pack::probe(const std::vector<uint32_t>& table, std::string_view name, uint64_t hash) const {
    const size_t mask = table.size() - 1;
    const uint32_t tag = tag_of(hash);
    for (size_t slot = static_cast<size_t>(hash) & mask;; slot = (slot + 1) & mask) {
        const uint32_t value = table[slot];
        if (value == kNoEntry) return slot;
        // Only a slot of the same tag (one in 2,048 of the others) costs a look at the name.
        if ((value & ~kIndexMask) != tag) continue;
        const std::string_view stored = name_of(value & kIndexMask);
        if (Fold ? utils::ascii_iequals(stored, name) : stored == name) return slot;
    }
}

Result<Pack> Pack::parse_index(std::string name, utils::SharedSource source, Nls nls, PackIndexBudget* budget) {
    PackIndexBudget own;
    PackIndexBudget& left = budget ? *budget : own;
    const uint64_t file_len = source->size();

    std::array<uint8_t, kHeaderSize> header{};
    TRY(check_range(0, kHeaderSize, file_len));
    TRY(read_exact_at(*source, 0, header));
    utils::ByteReader header_reader(header);
    const uint64_t entry_count = header_reader.u32();
    const uint64_t name_table_size = header_reader.u32();
    const uint64_t table_size = kRecordSize * entry_count;  // < 2^36, no overflow
    const uint64_t names_at = kHeaderSize + table_size;

    // Both tables must lie inside the file before anything is read or reserved: the name table (which
    // sits behind the entry table) first, then the entry table.
    if (name_table_size > 0) TRY(check_range(names_at, name_table_size, file_len));
    if (entry_count > 0) TRY(check_range(kHeaderSize, table_size, file_len));
    if (entry_count > kMaxEntries)
        return Error::format("pack has {} entries, more than the limit of {}", entry_count, kMaxEntries);
    if (entry_count > left.records_left)
        return Error::format("pack has {} records, more than the {} left of the game's {}", entry_count,
                             left.records_left, PackIndexBudget::kMaxRecords);

    Pack pack;
    pack.name_ = std::move(name);
    pack.source_ = std::move(source);
    pack.nls_ = nls;
    pack.seed_ = fresh_seed();
    // Without a name table no record names anything.
    if (entry_count == 0 || name_table_size == 0) {
        left.records_left -= entry_count;
        return pack;
    }

    // The distinct name offsets the records point at, inside the table, in ascending order. Sorted and
    // deduplicated whenever the list has doubled, so that it stays near the number of distinct names.
    std::vector<uint32_t> offsets;
    offsets.reserve(static_cast<size_t>(std::min<uint64_t>(entry_count, kCompactAt)));
    size_t compacted = 0;
    auto compact = [&offsets, &compacted] {
        if (!std::is_sorted(offsets.begin(), offsets.end())) std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
        compacted = offsets.size();
    };
    uint32_t previous = UINT32_MAX;
    TRY(for_each_record(*pack.source_, entry_count, [&](const Record& r) {
        if (r.name_offset >= name_table_size || r.name_offset == previous) return;
        previous = r.name_offset;
        offsets.push_back(r.name_offset);
        if (offsets.size() >= std::max<size_t>(2 * compacted, kCompactAt)) compact();
    }));
    compact();

    // Only the names that records point at are decoded, into one block. A name is at most the bytes up
    // to the next offset (and `kMaxNameBytes`); ASCII decodes as itself in every code page, so for most
    // packs that reserves the block exactly.
    {
        uint64_t expected = 0;
        for (size_t i = 0; i < offsets.size(); ++i) {
            const uint64_t next = i + 1 < offsets.size() ? offsets[i + 1] : name_table_size;
            expected += std::min<uint64_t>(next - offsets[i], kMaxNameBytes);
        }
        pack.names_.reserve(static_cast<size_t>(std::min(expected, left.name_bytes_left)));
        advise_huge_pages(pack.names_.data(), pack.names_.capacity());
        pack.entries_.reserve(offsets.size());
        advise_huge_pages(pack.entries_.data(), pack.entries_.capacity() * sizeof(Entry));
    }
    // `offsets` keeps, in place, the offset of each entry's name: entry i's name starts at offsets[i].
    size_t named = 0;
    {
        NameTable table(*pack.source_, names_at, name_table_size);
        std::string decoded;
        for (uint32_t offset : offsets) {
            auto bytes = TRY(table.name_at(offset));
            if (!bytes) continue;
            std::string_view text = *bytes;
            if (!is_ascii(text)) {
                decoded = utils::nls_decode(nls, text).text;
                text = decoded;
            }
            if (text.size() > left.name_bytes_left - pack.names_.size())
                return Error::format("pack names take more than the {} bytes left of the game's {}",
                                     left.name_bytes_left, PackIndexBudget::kMaxNameBytes);
            pack.entries_.push_back(Entry{static_cast<uint32_t>(pack.names_.size()), 0, 0});
            pack.names_ += text;
            offsets[named++] = offset;
        }
    }
    offsets.resize(named);
    // A block reserved far beyond its names (names decoded shorter than their bytes) gives the rest back.
    if (pack.names_.capacity() - pack.names_.size() > pack.names_.size() / 4) pack.names_.shrink_to_fit();

    // Each entry takes the range of the last record naming it; `last_record` keeps that record's place
    // in the file, which decides between names that decode alike.
    std::vector<uint32_t> last_record = filled(pack.entries_.size(), kNoEntry);
    if (!pack.entries_.empty()) {
        uint32_t index = 0;
        size_t hint = 0;
        TRY(for_each_record(*pack.source_, entry_count, [&](const Record& r) {
            const uint32_t record = index++;
            // Records usually follow the name table's order: try the entry after the last one first.
            size_t at = hint < offsets.size() && offsets[hint] == r.name_offset ? hint : offsets.size();
            if (at == offsets.size()) {
                auto it = std::lower_bound(offsets.begin(), offsets.end(), r.name_offset);
                if (it == offsets.end() || *it != r.name_offset) return;
                at = static_cast<size_t>(it - offsets.begin());
            }
            hint = at + 1;
            pack.entries_[at].data_offset = r.data_offset;
            pack.entries_[at].data_size = r.data_size;
            last_record[at] = record;
        }));
    }
    offsets = {};

    // The two lookup tables; of entries with one (folded) name, the later record wins. The hashes are
    // taken a few entries ahead and their slots fetched early, so that the tables' cache misses overlap.
    pack.exact_ = filled(table_size_for(pack.entries_.size()), kNoEntry);
    pack.folded_ = filled(pack.exact_.size(), kNoEntry);
    const size_t mask = pack.exact_.size() - 1;
    const auto count = static_cast<uint32_t>(pack.entries_.size());
    constexpr uint32_t kAhead = 16;
    std::array<uint64_t, kAhead> exact_hashes{}, folded_hashes{};
    auto hash_ahead = [&](uint32_t i) {
        const std::string_view text = pack.name_of(i);
        exact_hashes[i % kAhead] = name_hash<false>(text, pack.seed_);
        folded_hashes[i % kAhead] = name_hash<true>(text, pack.seed_);
        __builtin_prefetch(&pack.exact_[exact_hashes[i % kAhead] & mask], 1);
        __builtin_prefetch(&pack.folded_[folded_hashes[i % kAhead] & mask], 1);
    };
    for (uint32_t i = 0; i < std::min(count, kAhead); ++i) hash_ahead(i);
    for (uint32_t i = 0; i < count; ++i) {
        const std::string_view text = pack.name_of(i);
        const uint64_t exact_hash = exact_hashes[i % kAhead];
        const uint64_t folded_hash = folded_hashes[i % kAhead];
        if (i + kAhead < count) hash_ahead(i + kAhead);
        uint32_t& exact = pack.exact_[pack.probe<false>(pack.exact_, text, exact_hash)];
        if (exact == kNoEntry) ++pack.entry_count_;
        if (exact == kNoEntry || last_record[exact & kIndexMask] < last_record[i]) exact = tag_of(exact_hash) | i;
        uint32_t& folded = pack.folded_[pack.probe<true>(pack.folded_, text, folded_hash)];
        if (folded == kNoEntry || last_record[folded & kIndexMask] < last_record[i]) folded = tag_of(folded_hash) | i;
    }
    left.records_left -= entry_count;
    left.name_bytes_left -= pack.names_.size();
    return pack;
}

std::vector<std::pair<std::string, PackEntryRange>> Pack::entries() const {
    std::vector<std::pair<std::string, PackEntryRange>> out;
    out.reserve(entry_count_);
    for (uint32_t value : exact_)
        if (value != kNoEntry) out.emplace_back(std::string(name_of(value & kIndexMask)), range_of(value & kIndexMask));
    return out;
}

std::optional<PackEntryRange> Pack::find_entry(std::string_view name) const {
    if (exact_.empty()) return std::nullopt;
    const uint32_t value = exact_[probe<false>(exact_, name, name_hash<false>(name, seed_))];
    if (value == kNoEntry) return std::nullopt;
    return range_of(value & kIndexMask);
}

std::optional<PackEntryRange> Pack::find_entry_ignore_case(std::string_view name) const {
    if (folded_.empty()) return std::nullopt;
    const uint32_t value = folded_[probe<true>(folded_, name, name_hash<true>(name, seed_))];
    if (value == kNoEntry) return std::nullopt;
    // The latest record of every name folding alike, so also the latest of those spelled as it is.
    return range_of(value & kIndexMask);
}

std::optional<PackEntryRange> Pack::find_exact_or_folded(std::string_view name) const {
    if (auto r = find_entry(name)) return r;
    return find_entry_ignore_case(name);
}

Result<utils::SourceCursor> Pack::open_entry(std::string_view name) const {
    std::optional<PackEntryRange> found = find_exact_or_folded(name);
    if (!found && nls_ == Nls::GBK && std::any_of(name.begin(), name.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) {
        // The caller's name may be the pack's GBK name bytes read as Shift_JIS: turn it back into those
        // bytes and decode them as GBK. A character without a Shift_JIS form, or bytes that are no
        // valid GBK, end the lookup.
        std::string sjis = utils::nls_encode(Nls::ShiftJIS, name);
        if (count_refs(sjis) == count_refs(name)) {
            auto decoded = utils::nls_decode(Nls::GBK, sjis);
            if (!decoded.replaced) found = find_exact_or_folded(decoded.text);
        }
    }
    if (!found) return Error::format("file not found in host pack {}: {}", name_, name);
    const uint64_t pack_size = source_->size();
    if (found->data_offset > pack_size || found->data_size > pack_size - found->data_offset)
        return Error::format("pack entry out of range: {}/{} offset={} size={} pack_size={}", name_, name,
                             found->data_offset, found->data_size, pack_size);
    return utils::SourceCursor(source_, found->data_offset, found->data_size);
}

}  // namespace lumo::subsystem::resources
