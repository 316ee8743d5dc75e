// A temporary folder removed with the object; tests lay out game folders and save folders in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }
    // Writes a file (creating folders) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view bytes) const;
    std::filesystem::path write(std::string_view rel, const std::vector<uint8_t>& bytes) const;

private:
    std::filesystem::path path_;
};

// The folder of the shared media samples and code tables (beside the checkout), from LUMO_SHARED_DIR.
std::filesystem::path shared_dir();
// The source tree root, from LUMO_SOURCE_DIR.
std::filesystem::path source_dir();
std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path);

}  // namespace lumo::testing
