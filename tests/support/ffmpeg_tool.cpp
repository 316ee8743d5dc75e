/*
 * Runs shell commands, compares sample buffers and caches generated files for tests. A command
 * goes to the shell as written, so paths in it need shell_quote first.
 */
#include "tests/support/ffmpeg_tool.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumo::testing {

bool have_tool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::optional<std::string> run_command(const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // A non-zero exit status discards the output already read.
    if (pclose(p) != 0) return std::nullopt;
    return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // Avoids dividing by zero, and also gives 99 when n is 0.
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

bool make_file_once(const std::string& recipe, const std::filesystem::path& out,
                    const std::function<bool(const std::filesystem::path&)>& make) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path dir = fs::read_symlink("/proc/self/exe", ec).parent_path() / "made_files";
    if (ec) dir = fs::temp_directory_path() / fmt::format("lumo_made_files_{}", ::getuid());
    fs::create_directories(dir, ec);
    const std::string name = fmt::format("{:016x}_{}", std::hash<std::string>{}(recipe), recipe.size());
    const std::string ext = out.extension().string();
    const fs::path kept = dir / (name + ext);
    if (!fs::exists(kept, ec)) {
        // The process id keeps concurrent makers apart, and the extension stays last for tools
        // that choose a format by it. The part file sits in the same folder as the kept one, so
        // the rename replaces it in one step and no process sees a half-written file.
        const fs::path part = dir / fmt::format("{}.{}.part{}", name, ::getpid(), ext);
        if (!make(part)) {
            fs::remove(part, ec);
            return false;
        }
        fs::rename(part, kept, ec);
        if (ec) {
            fs::remove(part, ec);
            return false;
        }
    }
    if (out.has_parent_path()) fs::create_directories(out.parent_path(), ec);
    return fs::copy_file(kept, out, fs::copy_options::overwrite_existing, ec) && !ec;
}

}  // namespace lumo::testing
