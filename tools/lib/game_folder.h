// Lays out a game folder on disk for tests and the demo-game maker: loose files, packs, folders and
// symbolic links. A temporary folder is removed with the object; a folder at a chosen place is kept.
#pragma once

#include "engine/utils/error.h"
#include "tools/lib/pack_writer.h"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::tools {

class GameFolder {
public:
    // A fresh folder under the system's temporary folder, removed with the object.
    static Result<GameFolder> temporary(std::string_view prefix = "lumo-game");
    // The folder at `path` (created with its parents when missing); kept afterwards.
    static Result<GameFolder> at(const std::filesystem::path& path);

    GameFolder(GameFolder&& other) noexcept;
    GameFolder& operator=(GameFolder&& other) noexcept;
    GameFolder(const GameFolder&) = delete;
    GameFolder& operator=(const GameFolder&) = delete;
    ~GameFolder();

    const std::filesystem::path& path() const { return path_; }
    std::string root() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (creating its folders) and returns its path.
    Result<std::filesystem::path> write(std::string_view rel, std::span<const uint8_t> bytes) const;
    Result<std::filesystem::path> write(std::string_view rel, std::string_view bytes) const;
    // Writes `pack` as the file `file_name` ("bgm.bin").
    Result<std::filesystem::path> write_pack(std::string_view file_name, const PackWriter& pack) const;
    Result<std::filesystem::path> make_dir(std::string_view rel) const;
    // A symbolic link at `rel` pointing to `target` (stored as given: relative targets resolve from the
    // link's folder).
    Result<std::filesystem::path> symlink(std::string_view rel, const std::filesystem::path& target) const;
    // Removes a file, link or folder tree.
    VoidResult remove(std::string_view rel) const;
    std::vector<uint8_t> read(std::string_view rel) const;
    bool exists(std::string_view rel) const;

    // Keeps the folder when the object goes away.
    void keep() { owned_ = false; }

private:
    GameFolder(std::filesystem::path path, bool owned) : path_(std::move(path)), owned_(owned) {}
    std::filesystem::path path_;
    bool owned_ = false;
};

}  // namespace lumo::tools
