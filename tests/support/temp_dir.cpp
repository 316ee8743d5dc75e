/*
 * Gives tests a private folder that goes away with its object, and finds the source tree and
 * shared samples through environment variables with fallbacks.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace lumo::testing {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        auto candidate = base / ("lumo-test-" + std::to_string(rd()));
        std::error_code ec;
        // True only when this call made the folder, so a name that already exists leads to another
        // random try, up to 100 in all.
        if (std::filesystem::create_directory(candidate, ec)) {
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
    auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream closes as the function returns, so the bytes are flushed before the caller opens
    // the path.
    return p;
}

std::filesystem::path TempDir::write(std::string_view rel, const std::vector<uint8_t>& bytes) const {
    return write(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::filesystem::path shared_dir() {
    if (const char* d = std::getenv("LUMO_SHARED_DIR")) return d;
    return source_dir() / ".." / "shared";
}

std::filesystem::path source_dir() {
    if (const char* d = std::getenv("LUMO_SOURCE_DIR")) return d;
    // Without the variable, tests have to be started from the source root.
    return std::filesystem::current_path();
}

std::vector<uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty vector, just as an empty file does.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace lumo::testing
