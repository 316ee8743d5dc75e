// Where the benchmarks find the shared media samples: LUMO_SHARED_DIR/media-samples, else the
// shared folder beside the checkout. A bench skips a sample that is not there.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace lumo::bench {

inline std::filesystem::path samples_dir() {
    if (const char* d = std::getenv("LUMO_SHARED_DIR")) return std::filesystem::path(d) / "media-samples";
    return std::filesystem::path(__FILE__).parent_path().parent_path() / ".." / "shared" / "media-samples";
}

}  // namespace lumo::bench
