#include "tests/support/ffmpeg_tool.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace lumo::testing {

bool have_tool(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shell_quote(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

std::optional<std::string> run_command(const std::string& command) {
    std::FILE* p = popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) return std::nullopt;
    return out;
}

double psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

}  // namespace lumo::testing
