/*
 * Chooses the fonts a line of text may be drawn with and keeps what was loaded for them. A font
 * file passes through three layers: shared_font_file_bytes finds or reads its bytes,
 * load_font_faces parses the faces from them, and a configuration keeps the faces of its custom
 * and override files while one process-wide record keeps the rest. font_chain joins both parts
 * into one list, in order of precedence. When a setter alters the selection it ends in changed(),
 * which drops the kept faces and cached lines. The mutex of the shared file list is taken last,
 * inside either of the other two locks.
 */
#include "engine/subsystem/resources/text_manager/shaping/config.h"

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/subsystem/resources/text_manager/fonts/glyph_raster.h"
#include "engine/subsystem/resources/text_manager/fonts/table_directory.h"
#include "engine/subsystem/resources/text_manager/shaping/harfbuzz.h"
#include "engine/utils/ascii.h"
#include "engine/utils/byte_reader.h"
#include "engine/utils/utf8.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline shaping {

namespace fs = std::filesystem;

namespace {

// The faces of a collection loaded at most.
constexpr uint32_t kMaxCollectionFaces = 10;
// The cache is emptied before an insertion once it holds more lines than this.
constexpr size_t kMaxCachedLines = 256;

// Order counts, because split_font_runs takes the first face of the chain that qualifies. Files
// the device lacks are passed over by fallback_files.
const std::vector<std::string>& default_system_files() {
    static const std::vector<std::string> files = {
        "/system/fonts/NotoNaskhArabic-Regular.ttf", "/system/fonts/NotoNaskhArabicUI-Regular.ttf",
        "/system/fonts/NotoNaskhArabic-VF.ttf",      "/system/fonts/NotoSansArabic-Regular.ttf",
        "/system/fonts/NotoSansArabic-VF.ttf",       "/system/fonts/NotoSansHebrew-Regular.ttf",
        "/system/fonts/NotoSansHebrew-VF.ttf",       "/system/fonts/NotoSansDevanagari-Regular.ttf",
        "/system/fonts/NotoSansDevanagariUI-Regular.ttf", "/system/fonts/NotoSansDevanagari-VF.ttf",
        "/system/fonts/NotoSansThai-Regular.ttf",    "/system/fonts/NotoSansThaiUI-Regular.ttf",
        "/system/fonts/NotoSansThai-VF.ttf",         "/system/fonts/Roboto-Regular.ttf",
        "/system/fonts/RobotoStatic-Regular.ttf",    "/system/fonts/Roboto-VF.ttf",
        "/system/fonts/NotoSans-Regular.ttf",        "/system/fonts/NotoSans-VF.ttf",
        "/system/fonts/NotoSansCJK-Regular.ttc",     "/product/fonts/NotoSansCJK-Regular.ttc",
        "/system_ext/fonts/NotoSansCJK-Regular.ttc", "/system/fonts/DroidSansFallback.ttf",
    };
    return files;
}

// One record for the whole process; mutex guards its other fields. Setting built to false makes
// the next append_process_fonts load everything again. poisoned is set when a load throws and is
// not reset: from then on the record gives no fonts and takes no new directories.
struct FallbackFonts {
    std::mutex mutex;
    bool poisoned = false;
    std::vector<std::string> font_dirs;
    std::vector<FallbackFont> fonts;
    bool built = false;
    std::vector<std::string> system_files = default_system_files();
};

FallbackFonts& fallback_fonts() {
    static FallbackFonts record;
    return record;
}

// Purely lexical: "/a//b/./c/" gives "/", "a", "b", "c", since the trailing separator yields an
// empty part. ".." is kept and links are not resolved, so two spellings of one file that differ in
// these count as different.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(path)) {
        const std::string s = part.string();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

bool has_font_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name == ".." || name.empty()) return false;
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = name.substr(dot + 1);
    if (!utils::is_valid_utf8(std::string_view(ext))) return false;
    return utils::ascii_iequals(ext, "ttf") || utils::ascii_iequals(ext, "otf") || utils::ascii_iequals(ext, "ttc");
}

bool is_regular_file(const std::string& path) {
    // The error_code form gives false for a path that cannot be examined, where the throwing form
    // would end in the catch of append_process_fonts and poison the record.
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec);
}

// Component-wise path order.
bool path_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(fs::path(a).begin(), fs::path(a).end(), fs::path(b).begin(), fs::path(b).end(),
                                        [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// The files of the process-wide fonts, in loading order, each once.
std::vector<std::string> fallback_files(const FallbackFonts& record) {
    std::vector<std::string> files;
    // The first occurrence keeps its place: a platform file that also lies in a registered
    // directory is loaded at the directory's position and skipped later.
    auto take = [&](const std::string& path) {
        for (const auto& f : files)
            if (font_paths_equal(f, path)) return;
        files.push_back(path);
    };
    for (const auto& dir : record.font_dirs) {
        std::vector<std::string> entries = list_font_dir(dir);
        std::sort(entries.begin(), entries.end(), path_less);
        for (const auto& e : entries)
            if (has_font_extension(fs::path(e))) take(e);
    }
    for (const auto& f : record.system_files)
        if (is_regular_file(f)) take(f);
    return files;
}

}  // namespace

bool font_paths_equal(std::string_view a, std::string_view b) { return components(a) == components(b); }

namespace {

// The bytes of font files that someone holds, by path and identity: loading a file that has not changed
// again takes them instead of reading the file anew.
struct SharedFontFiles {
    struct Entry {
        std::string path;
        FontFileIdentity identity;
        // Weak, so this list does not keep a file's bytes in memory once their last user lets go.
        std::weak_ptr<const std::vector<uint8_t>> bytes;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::atomic<uint64_t> reads{0};

    // The caller must hold mutex.
    void forget_released() {
        std::erase_if(entries, [](const Entry& e) { return e.bytes.expired(); });
    }
};

SharedFontFiles& shared_font_files() {
    static SharedFontFiles* files = new SharedFontFiles();  // never destroyed: loads may run while the process exits
    return *files;
}

}  // namespace

// The lock is not held during the read, so two threads may read the same file at once; each gets
// its own bytes, and the entry of the one that finishes later stays.
std::shared_ptr<const std::vector<uint8_t>> shared_font_file_bytes(const std::string& path) {
    // Taken before the read: if the file changes in between, the entry carries the old identity,
    // so the next call finds a mismatch and reads again.
    const auto identity = font_file_identity(path);
    if (!identity) return nullptr;
    SharedFontFiles& files = shared_font_files();
    {
        std::lock_guard lock(files.mutex);
        files.forget_released();
        for (const auto& e : files.entries) {
            if (e.path != path || !(e.identity == *identity)) continue;
            if (auto held = e.bytes.lock()) return held;
        }
    }
    files.reads.fetch_add(1, std::memory_order_relaxed);
    auto bytes = read_font_file(path);
    if (!bytes) return nullptr;
    auto data = std::make_shared<const std::vector<uint8_t>>(bytes.release_value());
    std::lock_guard lock(files.mutex);
    std::erase_if(files.entries, [&](const SharedFontFiles::Entry& e) { return e.path == path; });
    files.entries.push_back({path, *identity, data});
    return data;
}

uint64_t shared_font_file_reads() { return shared_font_files().reads.load(std::memory_order_relaxed); }

size_t shared_font_files_alive() {
    SharedFontFiles& files = shared_font_files();
    std::lock_guard lock(files.mutex);
    files.forget_released();
    return files.entries.size();
}

void load_font_faces(const std::string& path, bool preferred, std::vector<FallbackFont>& out) {
    auto data = shared_font_file_bytes(path);
    if (!data) return;
    const bool layout = font_has_layout_tables(*data);
    uint32_t faces = 1;
    // Faces by their index in the collection (a face that does not load is passed over).
    if (is_font_collection(*data)) {
        // The face count is the big-endian number at byte 8 of the collection header. A count that
        // is zero or cannot be read leaves one face to try; a count of 72 is cut to 10.
        if (const auto n = utils::read_be<uint32_t>(*data, 8); n && *n != 0) faces = std::min(*n, kMaxCollectionFaces);
    }
    for (uint32_t i = 0; i < faces; ++i) {
        auto face = load_font_face(data, i);
        if (!face) continue;
        // i stays the index within the file even when an earlier face failed to load, as
        // split_font_runs compares it with cjk_face_number. Storing data with the face keeps the
        // bytes alive.
        out.push_back(FallbackFont{std::move(*face), data, i, layout, preferred});
    }
}

// Gives entries of every kind, subdirectories included, without descending into them; the filter
// for font files is in fallback_files. An error while advancing ends the list with what was found
// so far.
std::vector<std::string> list_font_dir(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(fs::path(dir), ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back((fs::path(dir) / it->path().filename()).string());
    }
    return out;
}

void register_font_dir(const std::string& dir) {
    FallbackFonts& r = fallback_fonts();
    std::lock_guard lock(r.mutex);
    if (r.poisoned) return;
    for (const auto& d : r.font_dirs)
        if (font_paths_equal(d, dir)) return;
    r.font_dirs.push_back(dir);
    r.built = false;
}

void set_fallback_system_font_files(std::vector<std::string> files) {
    FallbackFonts& r = fallback_fonts();
    std::lock_guard lock(r.mutex);
    r.system_files = std::move(files);
    r.built = false;
}

namespace {

// Appends the process-wide fonts (loaded on first use and after a new directory was registered).
void append_process_fonts(std::vector<FallbackFont>& chain) {
    FallbackFonts& r = fallback_fonts();
    // Held through loading, so callers arriving meanwhile wait and then copy the finished list
    // instead of loading it too.
    std::lock_guard lock(r.mutex);
    if (r.poisoned) return;
    try {
        if (!r.built) {
            // load_font_faces appends, so without this a reload would list the old faces a second
            // time.
            r.fonts.clear();
            for (const auto& file : fallback_files(r)) load_font_faces(file, false, r.fonts);
            r.built = true;
        }
    } catch (...) {
        // fonts may be half filled here; the flag keeps later calls from using it or trying again.
        r.poisoned = true;
        return;
    }
    chain.insert(chain.end(), r.fonts.begin(), r.fonts.end());
}

bool override_is_custom(const std::optional<std::string>& custom_font, const std::optional<std::string>& override_font) {
    return custom_font && override_font && font_paths_equal(*custom_font, *override_font);
}

}  // namespace

std::vector<FallbackFont> find_fallback_fonts(const std::optional<std::string>& custom_font,
                                              const std::optional<std::string>& override_font) {
    std::vector<FallbackFont> chain;
    if (custom_font) load_font_faces(*custom_font, true, chain);
    if (override_font && !override_is_custom(custom_font, override_font)) load_font_faces(*override_font, false, chain);
    append_process_fonts(chain);
    return chain;
}

// ---- the configuration

ShapingFontConfig::ShapingFontConfig(const ShapingFontConfig& other)
    : font_dirs_(other.font_dirs_),
      custom_font_(other.custom_font_),
      custom_font_has_layout_(other.custom_font_has_layout_),
      custom_font_identity_(other.custom_font_identity_),
      override_font_(other.override_font_),
      generation_(other.generation_),
      override_face_index_(other.override_face_index_) {}

ShapingFontConfig& ShapingFontConfig::operator=(const ShapingFontConfig& other) {
    if (this == &other) return *this;
    font_dirs_ = other.font_dirs_;
    custom_font_ = other.custom_font_;
    custom_font_has_layout_ = other.custom_font_has_layout_;
    custom_font_identity_ = other.custom_font_identity_;
    custom_font_bytes_.reset();
    override_font_ = other.override_font_;
    generation_ = other.generation_;
    override_face_index_ = other.override_face_index_;
    std::lock_guard lock(cache_mutex_);
    cache_.clear();
    kept_files_.clear();
    return *this;
}

ShapingFontConfig::~ShapingFontConfig() {
    {
        std::lock_guard lock(cache_mutex_);
        cache_.clear();
        kept_files_.clear();
    }
    custom_font_bytes_.reset();
    // The shaping faces of fonts that were only ours go with them.
    release_unused_shaping_faces();
}

// Called after the setter has stored the new value. Kept faces go first, so that this
// configuration no longer holds them when release_unused_shaping_faces runs. cache_mutex_ guards
// only cache_ and kept_files_; the selection fields have no lock, so a setter must not run at the
// same time as font_chain or another setter.
void ShapingFontConfig::changed() {
    ++generation_;
    {
        std::lock_guard lock(cache_mutex_);
        cache_.clear();
        kept_files_.clear();
    }
    release_unused_shaping_faces();
}

std::vector<FallbackFont> ShapingFontConfig::font_chain() const {
    std::vector<FallbackFont> chain;
    if (custom_font_) append_kept_faces(*custom_font_, true, chain);
    if (override_font_ && !override_is_custom(custom_font_, override_font_)) append_kept_faces(*override_font_, false, chain);
    append_process_fonts(chain);
    return chain;
}

// Three cases: a file not seen before gets a new entry, one whose identity changed has its faces
// dropped, and an unchanged one is served from its entry without parsing. The lock is held while
// parsing, so the entry found stays valid and a second caller waits for the result.
void ShapingFontConfig::append_kept_faces(const std::string& path, bool preferred, std::vector<FallbackFont>& out) const {
    const auto identity = font_file_identity(path);
    if (!identity) return;  // no such file (now): nothing to draw with, nothing kept
    std::lock_guard lock(cache_mutex_);
    // preferred is part of the key because it is stored in each face: faces kept for the override
    // font must not be handed out as those of the custom font.
    auto kept = std::find_if(kept_files_.begin(), kept_files_.end(),
                             [&](const KeptFontFile& k) { return k.path == path && k.preferred == preferred; });
    if (kept == kept_files_.end()) {
        kept = kept_files_.insert(kept_files_.end(), KeptFontFile{path, preferred, *identity, {}});
    } else if (!(kept->identity == *identity)) {
        kept->identity = *identity;
        kept->faces.clear();
    } else {
        out.insert(out.end(), kept->faces.begin(), kept->faces.end());
        return;
    }
    // Parsed once for this identity; a file that gives no face is not read again either.
    load_font_faces(path, preferred, kept->faces);
    out.insert(out.end(), kept->faces.begin(), kept->faces.end());
}

void ShapingFontConfig::add_font_dir(std::string dir) {
    if (dir.empty()) return;
    for (const auto& d : font_dirs_)
        if (font_paths_equal(d, dir)) return;
    font_dirs_.push_back(dir);
    register_font_dir(dir);
    changed();
}

void ShapingFontConfig::set_override_font(std::optional<std::string> path, uint32_t face_index) {
    // Paths absent on both sides count as the same. Spellings such as "/f//a.ttf" and "/f/a.ttf"
    // do too, and then nothing changes unless the face index differs.
    const bool same_path = (!path && !override_font_) ||
                           (path && override_font_ && font_paths_equal(*path, *override_font_));
    if (same_path && face_index == override_face_index_) return;
    override_font_ = std::move(path);
    override_face_index_ = face_index;
    changed();
}

void ShapingFontConfig::set_custom_font(std::optional<std::string> path) {
    if (path && path->empty()) path.reset();
    if (!path && !custom_font_) return;
    const bool same_path = path && custom_font_ && font_paths_equal(*path, *custom_font_);
    const std::optional<FontFileIdentity> identity = path ? font_file_identity(*path) : std::nullopt;
    // The same file, unchanged: nothing to read.
    if (same_path && identity && custom_font_identity_ == identity) return;
    // Read once: the bytes stay shared (kept here), so the first shaping with them reads nothing.
    std::shared_ptr<const std::vector<uint8_t>> bytes = path ? shared_font_file_bytes(*path) : nullptr;
    const bool layout = bytes && font_has_layout_tables(*bytes);
    custom_font_identity_ = identity;
    custom_font_bytes_ = std::move(bytes);
    // The identity and bytes are already updated at this point. With the same path and flag the
    // generation stays, and append_kept_faces notices new contents by its own identity check.
    if (same_path && layout == custom_font_has_layout_) return;
    custom_font_ = std::move(path);
    custom_font_has_layout_ = layout;
    changed();
}

std::optional<ShapedLine> ShapingFontConfig::cached(uint64_t key) const {
    std::lock_guard lock(cache_mutex_);
    auto it = cache_.find(key);
    if (it == cache_.end()) return std::nullopt;
    // Copies the record, but the coverage image stays shared with the cache.
    return it->second;
}

void ShapingFontConfig::insert(uint64_t key, ShapedLine line) const {
    std::lock_guard lock(cache_mutex_);
    // The test comes before the insertion, so the map can reach 257 lines: at 256 one more is
    // added, and the next insertion clears them all and leaves 1.
    if (cache_.size() > kMaxCachedLines) cache_.clear();
    cache_[key] = std::move(line);
}

size_t ShapingFontConfig::cache_size() const {
    std::lock_guard lock(cache_mutex_);
    return cache_.size();
}

}  // namespace lumo::subsystem::resources::text_manager::inline shaping
