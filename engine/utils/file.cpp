/*
 * Resolves the game root and holds three optional folders, each a SharedPath with its own lock.
 * app_base_path tries its sources in order, returns at the first that yields a folder and reports
 * it through note_root. The cache and game folders are stored and read back on their own and play
 * no part in that choice.
 */
#include "engine/utils/file.h"
#include "engine/utils/utf8.h"

#include "engine/utils/logger.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "engine/utils/forbidden.h"

namespace lumo::utils {
namespace {

constexpr std::string_view kTarget = "lumo::utils::file";

// A process-wide optional text behind its own reader-writer lock.
class SharedPath {
public:
    void set(std::string_view path) {
        std::unique_lock lock(mutex_);
        // Empty text is stored as unset, so get() never yields an empty path and app_base_path can
        // fall through to its next source.
        if (path.empty()) value_.reset();
        else value_ = std::string(path);
    }
    void clear() {
        std::unique_lock lock(mutex_);
        value_.reset();
    }
    // Returns a copy made under the shared lock, so the caller's text stays valid when another
    // thread calls set or clear.
    std::optional<std::string> get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }

private:
    mutable std::shared_mutex mutex_;
    std::optional<std::string> value_;
};

SharedPath& base_path_override() {
    static SharedPath p;
    return p;
}
SharedPath& cache_dir_path() {
    static SharedPath p;
    return p;
}
SharedPath& game_dir_path() {
    static SharedPath p;
    return p;
}

// An environment variable that is set, not empty and valid UTF-8 (an empty value would make every
// lookup relative to the working folder).
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0' || !utils::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// Logs the root when it differs from the one logged last.
void note_root(const std::string& root, std::string_view source) {
    // One lock covers the comparison, the update and the log call, so threads resolving the same
    // root at once log it once. Only the last root is remembered: A, B, A logs three lines.
    static std::mutex mutex;
    static std::string last;
    std::lock_guard lock(mutex);
    if (root == last) return;
    last = root;
    LOG_INFO(kTarget, "game root: {} (from {})", root, source);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view part) {
    if (!part.empty() && part.front() == '/') return std::string(part);
    std::string out(base);
    // An empty base also gets the slash: "" and "x" give "/x".
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
    return out;
}

Result<std::string> app_base_path() {
    if (auto p = base_path_override().get()) {
        note_root(*p, "the host");
        return std::move(*p);
    }
    // Only presence counts here, so an empty ORVO_TEST qualifies. Without a usable LUMO_SOURCE_DIR
    // the search goes on to ORVO_BASE_PATH.
    if (std::getenv("ORVO_TEST") != nullptr) {
        std::string testcase = env_text("ORVO_TESTCASE").value_or("testcase");
        if (auto project = env_text("LUMO_SOURCE_DIR")) {
            // The dots stay in the text: "/src/engine" with no test case named gives
            // "/src/engine/../../testcase".
            std::string root = join_path(join_path(*project, "../.."), testcase);
            note_root(root, "ORVO_TEST");
            return root;
        }
    }
    if (auto p = env_text("ORVO_BASE_PATH")) {
        note_root(*p, "ORVO_BASE_PATH");
        return std::move(*p);
    }
    std::error_code ec;
    // The error_code overload reports a failed read through ec instead of throwing, so it can
    // become an Error below.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::string dir = ec ? std::string() : exe.parent_path().string();
    if (ec || dir.empty()) {
        std::string cause = ec ? ec.message() : std::string("the executable has no folder");
        LOG_ERROR(kTarget, "Error while creating the app base_path {}, will use default.", cause);
        return Error::format("no game folder: the host gave none and the executable's folder is unknown ({})", cause);
    }
    note_root(dir, "the executable's folder");
    return dir;
}

void set_base_path_override(std::string_view path) { base_path_override().set(path); }
void clear_base_path_override() { base_path_override().clear(); }

void set_cache_dir(std::string_view path) { cache_dir_path().set(path); }
void clear_cache_dir() { cache_dir_path().clear(); }
std::optional<std::string> cache_dir() { return cache_dir_path().get(); }

void set_game_dir(std::string_view path) { game_dir_path().set(path); }
void clear_game_dir() { game_dir_path().clear(); }
std::optional<std::string> game_dir() { return game_dir_path().get(); }

}  // namespace lumo::utils
