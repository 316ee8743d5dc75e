/*
 * Keeps a folder's canonical path together with a flag telling whether this object owns it.
 * Folders from temporary() are owned and deleted with the object, while those from at() stay on
 * disk. Moving hands the ownership on, so one object at most deletes a folder. The file operations
 * take paths relative to the folder, and those that change it report failures as results.
 */
#include "tools/lib/game_folder.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace lumo::tools {

namespace fs = std::filesystem;

Result<GameFolder> GameFolder::temporary(std::string_view prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return Error::format("no temporary folder: {}", ec.message());
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return Error::format("cannot create a folder under {}", base.string());
    fs::path made = fs::canonical(pattern, ec);
    if (ec) return Error::format("cannot resolve {}: {}", pattern, ec.message());
    return GameFolder(made, true);
}

Result<GameFolder> GameFolder::at(const fs::path& path) {
    std::error_code ec;
    // An existing folder is no error here. It has to exist before canonical can resolve it.
    fs::create_directories(path, ec);
    if (ec) return Error::format("cannot create {}: {}", path.string(), ec.message());
    fs::path made = fs::canonical(path, ec);
    if (ec) return Error::format("cannot resolve {}: {}", path.string(), ec.message());
    return GameFolder(made, false);
}

GameFolder::GameFolder(GameFolder&& other) noexcept : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}

GameFolder& GameFolder::operator=(GameFolder&& other) noexcept {
    // Without this check a self-assignment would delete the object's own folder.
    if (this != &other) {
        if (owned_) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
        path_ = std::move(other.path_);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

GameFolder::~GameFolder() {
    // Errors are dropped below, since a destructor has nowhere to report them.
    if (!owned_ || path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

Result<fs::path> GameFolder::write(std::string_view rel, std::span<const uint8_t> bytes) const {
    // rel must not be absolute: joining an absolute path would discard path_.
    fs::path p = path_ / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Error::format("cannot create {}: {}", p.parent_path().string(), ec.message());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the check flushes the buffer, so a full disk shows up too. A failed open also
    // leaves the stream in the failed state tested here.
    out.close();
    if (!out) return Error::format("cannot write {}", p.string());
    return p;
}

Result<fs::path> GameFolder::write(std::string_view rel, std::string_view bytes) const {
    return write(rel, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<fs::path> GameFolder::write_pack(std::string_view file_name, const PackWriter& pack) const {
    return write(file_name, pack.build());
}

Result<fs::path> GameFolder::make_dir(std::string_view rel) const {
    fs::path p = path_ / rel;
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return Error::format("cannot create {}: {}", p.string(), ec.message());
    return p;
}

Result<fs::path> GameFolder::symlink(std::string_view rel, const fs::path& target) const {
    fs::path p = path_ / rel;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    // The target is not checked and may be missing, but an existing entry at p makes this fail.
    if (!ec) fs::create_symlink(target, p, ec);
    if (ec) return Error::format("cannot link {}: {}", p.string(), ec.message());
    return p;
}

VoidResult GameFolder::remove(std::string_view rel) const {
    std::error_code ec;
    // Removes whole trees; a path that does not exist counts as success.
    fs::remove_all(path_ / rel, ec);
    if (ec) return Error::format("cannot remove {}: {}", (path_ / rel).string(), ec.message());
    return {};
}

std::vector<uint8_t> GameFolder::read(std::string_view rel) const {
    // A missing file yields an empty vector, just like an empty file; use exists to tell them
    // apart.
    std::ifstream in(path_ / rel, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool GameFolder::exists(std::string_view rel) const {
    std::error_code ec;
    // symlink_status does not follow links, so a link with a missing target still counts as
    // existing.
    return fs::exists(fs::symlink_status(path_ / rel, ec));
}

}  // namespace lumo::tools
