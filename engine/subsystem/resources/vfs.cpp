/*
 * Turns a game path into a stream by trying loose files of the host file system first and then the
 * packs mounted by folder name. A request is normalised, matched against a cached listing of its
 * folder and, when no loose name matches, lower-cased and split into a pack key and an entry name.
 * Failures of the pack step go into a bounded ring for reports. The listing cache and the ring
 * each have a mutex; the pack map and the host pointer have none, so mounting and attaching must
 * not overlap lookups on another thread.
 */
#include "engine/subsystem/resources/vfs.h"

#include "engine/utils/logger.h"

#include <algorithm>

#include "engine/utils/utf8.h"

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources {

using host_api::HostErrorKind;
using utils::Nls;

namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::vfs";

// One code point from UTF-8 at `i`; `len` 0 for a byte that starts no valid sequence.
struct CodePoint {
    uint32_t cp = 0;
    size_t len = 0;
};

// Needs `i` inside `s`. The lead byte gives the number of continuation bytes, and each of those
// adds six bits: E3 81 8B starts with 3, becomes 0xC1, then 0x304B.
CodePoint decode_at(std::string_view s, size_t i) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n;
    uint32_t cp;
    // C0 and C1 are left out because they could only start overlong forms of ASCII, and F5 upwards
    // would pass 0x10FFFF.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return {};
    // The remaining size counts the lead byte too, so it must exceed `n` for the sequence to be
    // complete.
    if (s.size() - i <= n) return {};
    for (size_t k = 1; k <= n; ++k) {
        auto t = static_cast<uint8_t>(s[i + k]);
        if ((t & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (t & 0x3F);
    }
    // Refuses overlong three- and four-byte forms, surrogates and values past Unicode's end.
    // Two-byte forms need no check, since a lead of C2 already gives at least 0x80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
        return {};
    return {cp, n + 1};
}

// The canonical composition of a kana with U+3099 (voiced) or U+309A (semi-voiced sound mark): the
// pairs Unicode's composition (NFC) joins, from the canonical decompositions in UnicodeData.txt.
std::optional<uint32_t> compose_kana(uint32_t base, uint32_t mark) {
    // Hiragana and katakana (katakana = hiragana + 0x60 in these rows).
    auto voiced_row = [](uint32_t b) {
        // ka..ko, sa..so, ta..chi: voiced form at +1 for every other code point.
        if (b >= 0x304B && b <= 0x3061 && (b - 0x304B) % 2 == 0) return true;
        // tsu, te, to.
        if (b == 0x3064 || b == 0x3066 || b == 0x3068) return true;
        return false;
    };
    // This row runs in threes, plain, voiced, semi-voiced: 0x306F, 0x3070, 0x3071. Hence the step
    // of 3, and +1 or +2 for the composed form.
    auto ha_row = [](uint32_t b) { return b >= 0x306F && b <= 0x307B && (b - 0x306F) % 3 == 0; };
    if (mark == 0x3099) {
        for (uint32_t shift : {0u, 0x60u}) {
            // Without this guard the unsigned subtraction would wrap for a base below the shift.
            if (base < shift) continue;
            uint32_t h = base - shift;
            if (voiced_row(h) || ha_row(h)) return base + 1;
        }
        switch (base) {
            case 0x3046: return 0x3094;  // u
            case 0x309D: return 0x309E;  // hiragana iteration mark
            case 0x30A6: return 0x30F4;  // U
            case 0x30EF: return 0x30F7;  // WA
            case 0x30F0: return 0x30F8;  // WI
            case 0x30F1: return 0x30F9;  // WE
            case 0x30F2: return 0x30FA;  // WO
            case 0x30FD: return 0x30FE;  // katakana iteration mark
            default: return std::nullopt;
        }
    }
    if (mark == 0x309A) {
        for (uint32_t shift : {0u, 0x60u}) {
            if (base >= shift && ha_row(base - shift)) return base + 2;
        }
    }
    return std::nullopt;
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
void cut_at_char_boundary(std::string& s, size_t max) {
    if (s.size() <= max) return;
    // `s[cut]` is the first byte to be dropped; while it is a continuation byte the cut would fall
    // inside a character. With a limit of 256 and a three-byte character starting at 255, the cut
    // moves back to 255.
    size_t cut = max;
    while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
}

bool has_high_byte(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

// Leading "./" removed (repeatedly), '\' to '/', leading '/' removed; case kept.
std::string host_form(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    // A path of nothing but slashes has no such position and becomes empty.
    size_t lead = out.find_first_not_of('/');
    out.erase(0, lead == std::string::npos ? out.size() : lead);
    return out;
}

}  // namespace

// Kept on the heap because mutexes cannot move while a `Vfs` can. A moved-from `Vfs` has no
// `Shared`, which is why the methods test the pointer. `dir_index` maps a lower-cased folder to
// its listing, and each listing maps a `lowercase_key` to the name as the host spells it.
struct Vfs::Shared {
    std::mutex dir_mutex;
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> dir_index;
    std::mutex missing_mutex;
    std::deque<std::string> missing;
};

Result<size_t> LockedHostFile::read_at(uint64_t offset, std::span<uint8_t> buffer) const {
    std::lock_guard lock(mutex_);
    auto n = file_->read_at(offset, buffer);
    if (n.is_error()) return Error::format("pack read failed at offset {}: {}", offset, n.error());
    return n.value();
}

Vfs::Vfs() : shared_(std::make_unique<Shared>()) {}
// The destructor and the moves are defined here because `unique_ptr` needs the complete `Shared`
// to destroy it, and the header only declares it.
Vfs::~Vfs() = default;
Vfs::Vfs(Vfs&&) noexcept = default;
Vfs& Vfs::operator=(Vfs&&) noexcept = default;

Vfs Vfs::empty() { return Vfs(); }

Result<Vfs> Vfs::create(Nls nls, std::shared_ptr<host_api::HostFs> host_fs) {
    if (!host_fs) return Error("list the game directory: no file system");
    Vfs vfs;
    vfs.nls_ = nls;
    auto names = host_fs->list_dir("");
    if (names.is_error()) return Error::format("list the game directory: {}", names.error());
    // One budget spans the whole loop, so packs listed earlier leave less for the later ones.
    PackIndexBudget budget;
    for (const auto& name : names.value()) {
        // The length test also skips a file named just ".bin", which would give an empty key.
        // "BG.BIN" passes and is mounted as "bg"; if two names differ only in case, the one listed
        // later replaces the other.
        if (name.size() <= 4 || ascii_lower(std::string_view(name).substr(name.size() - 4)) != ".bin") continue;
        auto source = open_host_file(host_fs, name);
        if (source.is_error()) {
            LOG_WARN(kTarget, "skipping pack {}: {}", name, source.error().to_string());
            continue;
        }
        auto mounted = vfs.mount_pack(std::string_view(name).substr(0, name.size() - 4), source.release_value(), &budget);
        if (mounted.is_error()) LOG_WARN(kTarget, "skipping pack {}: {}", name, mounted.error().to_string());
    }
    // The pointer is moved away here, so this has to follow the loop that opens packs through it.
    vfs.attach_host_fs(std::move(host_fs));
    return vfs;
}

VoidResult Vfs::mount_pack(std::string_view base_name, utils::SharedSource source, PackIndexBudget* budget) {
    if (base_name.ends_with(".bin")) base_name.remove_suffix(4);
    std::string key = ascii_lower(base_name);
    // Parsing comes before the map is touched: when it fails, a pack already mounted under this
    // key stays in place.
    Pack pack = TRY(Pack::parse_index(key, std::move(source), nls_, budget));
    packs_.insert_or_assign(std::move(key), std::move(pack));
    return {};
}

void Vfs::attach_host_fs(std::shared_ptr<host_api::HostFs> host_fs) {
    host_fs_ = std::move(host_fs);
    if (!shared_) shared_ = std::make_unique<Shared>();
    std::lock_guard lock(shared_->dir_mutex);
    // Listings belong to the file system they were read from, so they must go when it is replaced.
    shared_->dir_index.clear();
}

// The key is compared byte for byte and must already be lower-case. The pointer is into the map
// and holds as long as the entry does.
const Pack* Vfs::find_pack(std::string_view key) const {
    auto it = packs_.find(key);
    return it == packs_.end() ? nullptr : &it->second;
}

std::optional<std::string> Vfs::resolve_host_path(std::string_view path) const {
    if (!host_fs_ || !shared_) return std::nullopt;
    size_t slash = path.rfind('/');
    std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);

    // Held across the listing as well, so two threads asking for a new folder do not both list it.
    std::lock_guard lock(shared_->dir_mutex);
    std::string folder_key = ascii_lower(folder);
    auto it = shared_->dir_index.find(folder_key);
    if (it == shared_->dir_index.end()) {
        std::unordered_map<std::string, std::string> listing;
        // The folder is listed as this caller spelled it, and later requests differing only in
        // ASCII case reuse the result. A failed listing is cached as empty, so the folder has no
        // loose files until `attach_host_fs` clears the cache.
        auto names = host_fs_->list_dir(folder);
        // `std::move` is just a cast here, so the key is built from the intact name whatever the
        // order of the arguments. Of two names with the same key the later one wins.
        if (names.ok())
            for (auto& n : names.value()) listing.insert_or_assign(lowercase_key(n), std::move(n));
        it = shared_->dir_index.emplace(std::move(folder_key), std::move(listing)).first;
    }
    auto hit = it->second.find(lowercase_key(name));
    if (hit == it->second.end()) return std::nullopt;
    if (folder.empty()) return hit->second;
    // The folder keeps the caller's spelling and the name takes the host's: "BG/title.hzc" with
    // "Title.HZC" listed gives "BG/Title.HZC".
    return fmt::format("{}/{}", folder, hit->second);
}

std::optional<std::string> Vfs::resolve_loose(std::string_view host) const {
    // The name as given comes first, so the re-read name below serves only when that one is not
    // listed.
    if (auto p = resolve_host_path(host)) return p;
    if (nls_ == Nls::GBK && has_high_byte(host)) {
        // A loose file whose GBK name was stored as its Shift_JIS reading.
        auto decoded = utils::nls_decode(Nls::ShiftJIS, utils::nls_encode(Nls::GBK, host));
        // A replaced byte means the GBK bytes have no full Shift_JIS reading, so no stored name
        // could match.
        if (!decoded.replaced) return resolve_host_path(decoded.text);
    }
    return std::nullopt;
}

Result<std::unique_ptr<utils::ByteSource>> Vfs::open_source(std::string_view path) const {
    return std::unique_ptr<utils::ByteSource>(std::make_unique<utils::SourceCursor>(TRY(open_stream(path))));
}

Result<utils::SourceCursor> Vfs::open_stream(std::string_view path) const {
    const std::string host = host_form(path);
    if (host_fs_) {
        // Once a loose file matches, its result is final: if opening it fails, the error is
        // returned without trying the packs or recording a miss.
        if (auto p = resolve_loose(host)) return open_host_stream(host_fs_, *p);
    }
    const std::string pack_form = ascii_lower(host);
    auto fail = [&](Error error) -> Result<utils::SourceCursor> {
        record_miss(pack_form);
        return error;
    };
    // Just the first slash separates the pack from the entry. `BG\title.hzc` arrives as
    // "bg/title.hzc" and asks pack "bg" for "title.hzc"; further slashes stay in the entry name.
    size_t slash = pack_form.find('/');
    if (slash == std::string::npos) return fail(Error::format("file not found: {}", path));
    std::string_view folder = std::string_view(pack_form).substr(0, slash);
    const Pack* pack = find_pack(folder);
    if (pack == nullptr) return fail(Error::format("pack not found for folder '{}' ({})", folder, path));
    auto entry = pack->open_entry(std::string_view(pack_form).substr(slash + 1));
    if (entry.is_error()) return fail(entry.release_error());
    return entry;
}

Result<std::vector<uint8_t>> Vfs::read_file(std::string_view path, uint64_t limit) const {
    utils::SourceCursor stream = TRY(open_stream(path));
    return stream.read_to_end(limit);
}

void Vfs::record_miss(std::string_view pack_form) const {
    if (!shared_) return;
    std::string_view t = lumo::utils::trim_unicode_white_space(pack_form);
    if (t.empty()) return;
    std::string_view x;
    // The patterns are lower-case because `open_stream` passes the lower-cased form. The size test
    // guards `t[1]`, and "c:/games/title.hzc" is recorded as "<game>/title.hzc".
    if (t.front() == '/' || t.find("/users/") != std::string_view::npos || t.find("/var/mobile/") != std::string_view::npos ||
        t.find("/data/user/") != std::string_view::npos || (t.size() >= 2 && t[1] == ':')) {
        // A path that may name a user's folder keeps only its file name.
        size_t last = t.rfind('/');
        x = last == std::string_view::npos ? t : t.substr(last + 1);
    } else {
        x = t;
        while (x.starts_with("./")) x.remove_prefix(2);
    }
    std::string entry = fmt::format("<game>/{}", x);
    // The limit includes the seven bytes of "<game>/", leaving 249 for the path.
    cut_at_char_boundary(entry, kMissingEntryBytes);
    std::lock_guard lock(shared_->missing_mutex);
    // Making room before the push keeps the ring at its capacity. Repeated misses are not merged,
    // so one path may fill several places.
    if (shared_->missing.size() >= kMissingCapacity) shared_->missing.pop_front();
    shared_->missing.push_back(std::move(entry));
}

std::vector<std::string> Vfs::pack_names() const {
    std::vector<std::string> out;
    out.reserve(packs_.size());
    // Names are rebuilt from the lower-cased keys, so a file "BG.BIN" is reported as "bg.bin".
    for (const auto& [key, pack] : packs_) out.push_back(key + ".bin");
    return out;
}

std::vector<std::string> Vfs::recent_missing_paths() const {
    if (!shared_) return {};
    std::lock_guard lock(shared_->missing_mutex);
    // Copied under the lock, so the caller can walk the list while new misses arrive.
    return {shared_->missing.begin(), shared_->missing.end()};
}

// `host_fs` must not be null. Only `Unsupported` leads to reading the file whole; other open
// errors are returned, so a missing file is not tried twice.
Result<utils::SharedSource> open_host_file(const std::shared_ptr<host_api::HostFs>& host_fs, std::string_view path) {
    auto file = host_fs->open(path);
    if (file.ok()) {
        auto len = file.value()->len();
        if (len.is_error()) return Error::format("open {}: {}", path, len.error());
        return utils::SharedSource(std::make_shared<LockedHostFile>(file.release_value(), len.value()));
    }
    if (file.error() == HostErrorKind::Unsupported) {
        auto bytes = host_fs->read(path, Vfs::kWholeFileLimit);
        if (bytes.is_error()) return Error::format("read {}: {}", path, bytes.error());
        return utils::SharedSource(std::make_shared<utils::MemoryBytes>(bytes.release_value()));
    }
    return Error::format("open {}: {}", path, file.error());
}

Result<utils::SourceCursor> open_host_stream(const std::shared_ptr<host_api::HostFs>& host_fs, std::string_view path) {
    return utils::SourceCursor(TRY(open_host_file(host_fs, path)));
}

// Some file systems hand names back decomposed, so both the listed and the requested name go
// through here. Ka (U+304B) followed by U+3099 becomes U+304C and equals the precomposed spelling.
std::string lowercase_key(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    // The last code point written and where it starts in `out` (for a following sound mark).
    std::optional<std::pair<uint32_t, size_t>> previous;
    size_t i = 0;
    while (i < name.size()) {
        CodePoint c = decode_at(name, i);
        if (c.len == 0) {
            // A malformed byte is copied as it is, so broken names still compare byte for byte,
            // and a following mark has nothing to join.
            out += name[i++];
            previous.reset();
            continue;
        }
        i += c.len;
        if ((c.cp == 0x3099 || c.cp == 0x309A) && previous) {
            if (auto composed = compose_kana(previous->first, c.cp)) {
                // Drops the base kana already written, so the composed one takes its place. It
                // stays as `previous`, but a second mark finds no pair and is appended by itself.
                out.resize(previous->second);
                lumo::utils::append_utf8(out, *composed);
                previous = std::pair{*composed, previous->second};
                continue;
            }
        }
        uint32_t cp = c.cp >= 'A' && c.cp <= 'Z' ? c.cp - 'A' + 'a' : c.cp;
        previous = std::pair{cp, out.size()};
        lumo::utils::append_utf8(out, cp);
    }
    return out;
}

Result<Vfs> open_game_vfs(Nls nls) {
    std::shared_ptr<host_api::HostFs> host_fs = TRY(host_api::native_host_fs());
    return Vfs::create(nls, std::move(host_fs));
}

}  // namespace lumo::subsystem::resources
