#include "engine/subsystem/resources/pack.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

using utils::Nls;

namespace {

constexpr uint64_t kHeaderSize = 8;
constexpr uint64_t kRecordSize = 12;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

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

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<size_t> MemorySource::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    if (offset >= bytes_.size()) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(bytes_.size() - offset, buffer.size()));
    std::memcpy(buffer.data(), bytes_.data() + offset, n);
    return n;
}

VoidResult read_exact_at(const PackSource& source, uint64_t offset, std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        uint64_t at = offset + done;
        size_t n = TRY(source.read_at(at, buffer.subspan(done)));
        if (n == 0) return Error::format("unexpected end of pack at offset {}", at);
        done += std::min(n, buffer.size() - done);
    }
    return {};
}

Result<size_t> RangeReader::read(std::span<uint8_t> buffer) {
    if (pos_ >= len_ || buffer.empty()) return size_t{0};
    size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, buffer.size()));
    size_t got = TRY(source_->read_at(base_ + pos_, buffer.first(n)));
    got = std::min(got, n);
    pos_ += got;
    return got;
}

uint64_t RangeReader::seek(SeekFrom target) {
    auto relative = [](uint64_t from, int64_t delta, uint64_t len) -> uint64_t {
        if (delta < 0) {
            // Magnitude of a negative i64 without overflow (INT64_MIN included).
            uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
            return back >= from ? 0 : from - back;
        }
        uint64_t fwd = static_cast<uint64_t>(delta);
        return fwd >= len - std::min(from, len) ? len : from + fwd;
    };
    switch (target.whence) {
        case SeekFrom::Whence::Start: pos_ = std::min(target.offset, len_); break;
        case SeekFrom::Whence::End: pos_ = relative(len_, target.delta, len_); break;
        case SeekFrom::Whence::Current: pos_ = relative(pos_, target.delta, len_); break;
    }
    return pos_;
}

Result<Pack> Pack::parse_index(std::string name, std::shared_ptr<PackSource> source, Nls nls) {
    const uint64_t file_len = source->len();

    std::array<uint8_t, kHeaderSize> header{};
    TRY(check_range(0, kHeaderSize, file_len));
    TRY(read_exact_at(*source, 0, header));
    const uint64_t entry_count = le32(header.data());
    const uint64_t name_table_size = le32(header.data() + 4);
    const uint64_t table_size = kRecordSize * entry_count;  // < 2^36, no overflow
    const uint64_t names_at = kHeaderSize + table_size;

    // Name table first (it sits behind the entry table, which is read afterwards), each range checked
    // against the real length before its buffer is allocated.
    std::vector<uint8_t> names;
    if (name_table_size > 0) {
        TRY(check_range(names_at, name_table_size, file_len));
        names.resize(static_cast<size_t>(name_table_size));
        TRY(read_exact_at(*source, names_at, names));
    }

    // Name starts and their decoded names, in ascending offset order.
    std::vector<std::pair<uint32_t, std::string>> starts;
    size_t s = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != 0) continue;
        auto bytes = std::span<const uint8_t>(names).subspan(s, i - s);
        starts.emplace_back(static_cast<uint32_t>(s), utils::nls_decode(nls, bytes).text);
        s = i + 1;
    }

    std::vector<uint8_t> table;
    if (entry_count > 0) {
        TRY(check_range(kHeaderSize, table_size, file_len));
        table.resize(static_cast<size_t>(table_size));
        TRY(read_exact_at(*source, kHeaderSize, table));
    }

    Pack pack;
    pack.name_ = std::move(name);
    pack.source_ = std::move(source);
    pack.nls_ = nls;
    if (!starts.empty()) {
        for (uint64_t r = 0; r < entry_count; ++r) {
            const uint8_t* rec = table.data() + r * kRecordSize;
            uint32_t name_offset = le32(rec);
            auto it = std::lower_bound(starts.begin(), starts.end(), name_offset,
                                       [](const auto& st, uint32_t off) { return st.first < off; });
            if (it == starts.end() || it->first != name_offset) continue;
            pack.entries_[it->second] = PackEntryRange{le32(rec + 4), le32(rec + 8)};
            // The later record in file order owns the folded key.
            pack.folded_names_[ascii_lower(it->second)] = it->second;
        }
    }
    return pack;
}

std::optional<PackEntryRange> Pack::find_entry(std::string_view name) const {
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<PackEntryRange> Pack::find_entry_ignore_case(std::string_view name) const {
    auto folded = folded_names_.find(ascii_lower(name));
    if (folded == folded_names_.end()) return std::nullopt;
    return find_entry(folded->second);
}

std::optional<PackEntryRange> Pack::find_exact_or_folded(std::string_view name) const {
    if (auto r = find_entry(name)) return r;
    return find_entry_ignore_case(name);
}

Result<OpenedEntry> Pack::open_entry(std::string_view name) const {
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
    const uint64_t pack_size = source_->len();
    if (found->data_offset > pack_size || found->data_size > pack_size - found->data_offset)
        return Error::format("pack entry out of range: {}/{} offset={} size={} pack_size={}", name_, name,
                             found->data_offset, found->data_size, pack_size);
    return OpenedEntry{RangeReader(source_, found->data_offset, found->data_size), found->data_size};
}

}  // namespace lumo::subsystem::resources
