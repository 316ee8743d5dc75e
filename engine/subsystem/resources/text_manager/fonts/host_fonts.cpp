/*
 * Finds the host's font files, keeps the configuration that names them, and loads the four builtin
 * faces once per process. select_host_fonts turns folders into a configuration without storing it;
 * publish_host_font_config checks one and stores it in a process-wide slot; host_builtin_fonts
 * then reads the faces from that slot and caches them in a second one. The configuration must
 * therefore be stored before the first successful load, since later changes to it do not reach
 * faces already cached. Each slot has its own mutex, and the bytes are handed out through shared
 * pointers to const data.
 */
#include "engine/subsystem/resources/text_manager/fonts/host_fonts.h"

#include "engine/subsystem/resources/text_manager/fonts/font_file.h"
#include "engine/utils/errno_text.h"
#include "engine/utils/file.h"
#include "engine/utils/logger.h"
#include "engine/utils/record_codec.h"
#include "engine/utils/unique_fd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <cerrno>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::subsystem::resources::text_manager::inline fonts::inline host_fonts {
namespace {

constexpr std::string_view kTarget = "lumo::subsystem::resources::text_manager::host_fonts";

// Holds the loaded faces; a null `fonts` means no load has succeeded yet. The mutex is held during
// the load as well as the lookup.
struct BuiltinSlot {
    std::mutex mutex;
    std::shared_ptr<const BuiltinFonts> fonts;
};

BuiltinSlot& builtin_slot() {
    static BuiltinSlot* slot = new BuiltinSlot();  // never destroyed: kept for the life of the process
    return *slot;
}

// An empty `config` means the host has set none or has cleared it, which host_builtin_fonts
// reports as an error. Readers share the lock; setting and clearing take it exclusively.
struct Slot {
    std::shared_mutex mutex;
    std::optional<HostFontConfig> config;
};

Slot& slot() {
    static Slot* s = new Slot();  // never destroyed: font loads may run while the process exits
    return *s;
}

constexpr std::string_view kTranslationFont = "NotoSansCJKsc-Regular.otf";
constexpr std::string_view kTranslationFolder = "translation";

// Candidates for each builtin kind, in order of preference: the first usable file in the fonts
// folder wins. The lists overlap, so several kinds often resolve to one file.
constexpr std::array<std::string_view, 3> kGothic = {"KonatuTohaba.ttf", "Konatu.ttf", "ume-tmo3.ttf"};
constexpr std::array<std::string_view, 3> kMincho = {"ume-tmo3.ttf", "ume-pmo3.ttf", "KonatuTohaba.ttf"};
constexpr std::array<std::string_view, 3> kPGothic = {"Konatu.ttf", "KonatuTohaba.ttf", "ume-pmo3.ttf"};
constexpr std::array<std::string_view, 3> kPMincho = {"ume-pmo3.ttf", "ume-tmo3.ttf", "Konatu.ttf"};

// Kept apart from the fallbacks below because the translation font is placed between the two
// groups in `extra_fonts`.
constexpr std::array<std::string_view, 2> kSystemCjk = {"NotoSansCJK-Regular.ttc", "NotoSerifCJK-Regular.ttc"};
constexpr std::array<std::string_view, 24> kSystemFallbacks = {
    "DroidSansFallback.ttf",          "Roboto-Regular.ttf",           "RobotoStatic-Regular.ttf",
    "NotoSans-Regular.ttf",           "NotoNaskhArabic-Regular.ttf",  "NotoSansArabic-Regular.ttf",
    "NotoSansHebrew-Regular.ttf",     "NotoSansThai-Regular.ttf",     "NotoSansDevanagari-Regular.ttf",
    "NotoSansBengali-Regular.ttf",    "NotoSansTamil-Regular.ttf",    "NotoSansTelugu-Regular.ttf",
    "NotoSansKannada-Regular.ttf",    "NotoSansMalayalam-Regular.ttf", "NotoSansGujarati-Regular.ttf",
    "NotoSansGurmukhi-Regular.ttf",   "NotoSansMyanmar-Regular.ttf",  "NotoSansKhmer-Regular.ttf",
    "NotoSansLao-Regular.ttf",        "NotoSansGeorgian-Regular.ttf", "NotoSansArmenian-Regular.ttf",
    "NotoSansEthiopic-Regular.ttf",   "NotoSansSinhala-Regular.ttf",  "NotoSansSymbols-Regular-Subsetted.ttf",
};

// An empty string marks a kind without a file; read_builtin_fonts later gives such a kind another
// kind's bytes.
std::string face_or_empty(std::string_view folder, std::span<const std::string_view> names) {
    return find_font_in_dir(folder, names).value_or(std::string());
}

// `path` without its trailing slashes; the root stays "/".
std::string_view without_trailing_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

// Gives the sibling folder by replacing the last path component: "/data/fonts/" is trimmed to
// "/data/fonts", cut to "/data/", trimmed again and joined to give "/data/translation". A bare
// "fonts" gives the relative "translation". An empty path or the root has no sibling, so the
// result is empty.
std::optional<std::string> translation_folder_beside(std::string_view fonts_folder) {
    const std::string_view folder = without_trailing_slashes(fonts_folder);
    if (folder.empty() || folder == "/") return std::nullopt;
    const size_t slash = folder.rfind('/');
    if (slash == std::string_view::npos) return std::string(kTranslationFolder);
    return utils::join_path(without_trailing_slashes(folder.substr(0, slash + 1)), kTranslationFolder);
}

// Returns a copy made under the lock, so the caller can use it while another thread replaces the
// configuration.
std::optional<HostFontConfig> host_font_config() {
    auto& s = slot();
    std::shared_lock lock(s.mutex);
    return s.config;
}

void set_host_font_config(HostFontConfig config) {
    auto& s = slot();
    std::unique_lock lock(s.mutex);
    s.config = std::move(config);
}

void clear_host_font_config() {
    auto& s = slot();
    std::unique_lock lock(s.mutex);
    s.config.reset();
}

// Returns the path unchanged when it names a regular file of at most kMaxFontFileBytes. A path
// with an embedded NUL is refused because stat would see only the part before it and check a
// different file. This looks at metadata alone: an empty file or one without read permission still
// passes.
std::optional<std::string> font_file(std::string_view path) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return std::nullopt;
    std::string p(path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFontFileBytes) return std::nullopt;
    return p;
}

std::optional<std::string> find_font_in_dir(std::string_view folder, std::span<const std::string_view> names) {
    if (folder.empty()) return std::nullopt;
    for (std::string_view name : names)
        if (auto path = font_file(utils::join_path(folder, name))) return path;
    return std::nullopt;
}

// Returns an empty selection, with no `config`, unless at least one of the four kinds has a file.
// Nothing is stored here; the caller has to publish the result.
HostFontSelection select_host_fonts(const HostFontSources& src) {
    HostFontSelection out;
    if (src.fonts_folder.empty() || src.fonts_folder.find('\0') != std::string::npos) return out;

    HostFontConfig config;
    config.ms_gothic = face_or_empty(src.fonts_folder, kGothic);
    config.ms_mincho = face_or_empty(src.fonts_folder, kMincho);
    config.ms_pgothic = face_or_empty(src.fonts_folder, kPGothic);
    config.ms_pmincho = face_or_empty(src.fonts_folder, kPMincho);
    if (config.ms_gothic.empty() && config.ms_mincho.empty() && config.ms_pgothic.empty() && config.ms_pmincho.empty())
        return out;

    // The translation font is looked for in four places, each tried only if those before it gave
    // nothing: the explicit path, the translation folder, the fonts folder, and the folder beside
    // the fonts folder.
    const std::string_view translation_name[] = {kTranslationFont};
    std::optional<std::string> translation;
    if (src.translation_font_path) translation = font_file(*src.translation_font_path);
    if (!translation && src.translation_fonts_dir)
        translation = find_font_in_dir(*src.translation_fonts_dir, translation_name);
    if (!translation) translation = find_font_in_dir(src.fonts_folder, translation_name);
    if (!translation) {
        if (auto beside = translation_folder_beside(src.fonts_folder)) translation = find_font_in_dir(*beside, translation_name);
    }

    // Takes its argument by value, so `add(translation)` works on a copy and `translation` can
    // still be moved into the result below. Paths that are not valid UTF-8 are left out of
    // `extra_fonts`, though such a translation font is still returned in `translation_font`.
    auto add = [&](std::optional<std::string> path) {
        if (path && utils::is_valid_utf8(*path)) config.extra_fonts.push_back(std::move(*path));
    };
    for (std::string_view name : kSystemCjk) add(font_file(utils::join_path(src.system_fonts_folder, name)));
    add(translation);
    for (std::string_view name : kSystemFallbacks) add(font_file(utils::join_path(src.system_fonts_folder, name)));

    out.translation_font = std::move(translation);
    out.config = std::move(config);
    return out;
}

namespace {

// A font file (`font_file`) that opens for reading and holds bytes: what the engine can draw from.
bool readable_font_file(const std::string& path) {
    const auto file = font_file(path);
    if (!file) return false;
    // Opening proves read permission, which stat does not. The fstat then checks the file actually
    // opened, in case the path changed in between.
    const utils::UniqueFd fd(::open(file->c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// One readable face is enough, because read_builtin_fonts fills the other kinds from it.
VoidResult validate_host_font_config(const HostFontConfig& config) {
    for (const std::string* face : {&config.ms_gothic, &config.ms_mincho, &config.ms_pgothic, &config.ms_pmincho})
        if (readable_font_file(*face)) return {};
    return Error("none of the builtin fonts is readable");
}

// Validation comes first, so a rejected configuration leaves the stored one untouched.
VoidResult publish_host_font_config(HostFontConfig config) {
    TRY(validate_host_font_config(config));
    set_host_font_config(std::move(config));
    return {};
}

// Maps the file when asked to and possible, otherwise reads it into `read_`. Either way `data_`
// and `size_` describe the bytes, and they stay valid as long as the returned object lives.
Result<std::shared_ptr<const FontBytes>> FontBytes::open(std::string_view path, FontFileAccess access) {
    if (path.empty() || path.find('\0') != std::string_view::npos) return Error("not a file path");
    std::shared_ptr<FontBytes> out(new FontBytes());
    if (access == FontFileAccess::Map) {
        const std::string p(path);
        utils::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) return Error(utils::errno_text(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return Error(utils::errno_text(errno));
        if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kMaxFontFileBytes)
            return Error::format("larger than {} bytes", kMaxFontFileBytes);
        // mmap rejects a length of zero, so an empty file yields an object without a mapping.
        // Callers have to test empty(), as read_builtin_fonts does.
        if (S_ISREG(st.st_mode) && st.st_size == 0) return std::shared_ptr<const FontBytes>(std::move(out));
        void* map = S_ISREG(st.st_mode)
                        ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0)
                        : MAP_FAILED;
        // A mapping outlives its descriptor, so the descriptor need not stay open with the font.
        fd.reset();
        if (map != MAP_FAILED) {
            out->mapping_ = map;
            out->data_ = static_cast<const uint8_t*>(map);
            out->size_ = static_cast<size_t>(st.st_size);
            return std::shared_ptr<const FontBytes>(std::move(out));
        }
        // Not mappable (another kind of file, or a file system that refuses): read it instead.
    }
    // `data_` points into the object's own `read_` buffer, so `read_` must not change after this.
    out->read_ = TRY(read_font_file(path));
    out->data_ = out->read_.data();
    out->size_ = out->read_.size();
    return std::shared_ptr<const FontBytes>(std::move(out));
}

// `size_` must still be the mapped length here. Bytes that were read instead are freed with
// `read_`.
FontBytes::~FontBytes() {
    if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

// Succeeds when at least one kind can be read. If the folder held only Konatu.ttf, three kinds
// would name it and MS Mincho would have an empty path: the file is opened once, shared by the
// three, and lent to the fourth at the end.
Result<BuiltinFonts> read_builtin_fonts(const HostFontConfig& config, FontFileAccess access) {
    BuiltinFonts out;
    const std::array<const std::string*, 4> paths = {&config.ms_gothic, &config.ms_mincho, &config.ms_pgothic,
                                                     &config.ms_pmincho};
    // The file behind each kind read so far, to read a file named by several kinds once.
    struct Seen {
        dev_t device = 0;
        ino_t inode = 0;
        std::shared_ptr<const FontBytes> bytes;
    };
    std::vector<Seen> seen;
    std::shared_ptr<const FontBytes> first;
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string& path = *paths[k];
        out.kinds[k].first = path;
        struct stat st {};
        // stat follows links, so device and inode match even when two kinds reach one file by
        // different paths. When stat fails the zeroed fields mean nothing, and `known` keeps them
        // out of the comparison.
        const bool known = !path.empty() && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
        std::shared_ptr<const FontBytes> bytes;
        for (const Seen& s : seen)
            if (known && s.device == st.st_dev && s.inode == st.st_ino) bytes = s.bytes;
        if (!bytes) {
            auto opened = FontBytes::open(path, access);
            if (opened && !(*opened)->empty()) {
                bytes = opened.release_value();
                // Only successful reads are remembered, so a file that fails is tried and logged
                // again for each kind naming it.
                if (known) seen.push_back({st.st_dev, st.st_ino, bytes});
            }
        }
        if (!bytes) {
            // A kind the host has no file for is not a file that failed.
            if (!path.empty()) LOG_ERROR(kTarget, "lumo: builtin font {} could not be read", path);
            continue;
        }
        out.kinds[k].second = bytes;
        if (!first) first = bytes;
    }
    if (!first) return Error("lumo: none of the host's builtin fonts could be read");
    // Kinds without bytes borrow those of the first readable kind in the order of `paths`. Their
    // recorded path stays as configured, so it may be empty or differ from the file the bytes came
    // from.
    for (auto& kind : out.kinds)
        if (!kind.second) kind.second = first;
    return out;
}

// The lock is held through the read, so simultaneous first callers wait and share one result. The
// configuration's lock is taken inside this one; the functions that store a configuration never
// take this one, so the two cannot deadlock.
Result<std::shared_ptr<const BuiltinFonts>> host_builtin_fonts() {
    auto& slot = builtin_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.fonts) return slot.fonts;
    auto config = host_font_config();
    if (!config) return Error("lumo: the host did not configure its builtin fonts");
    // On failure TRY returns before the slot is assigned, so a later call tries again with
    // whatever configuration is then set.
    slot.fonts = std::make_shared<const BuiltinFonts>(TRY(read_builtin_fonts(*config)));
    return slot.fonts;
}

}  // namespace lumo::subsystem::resources::text_manager::inline fonts::inline host_fonts
