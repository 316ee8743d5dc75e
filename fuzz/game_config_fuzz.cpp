// The game folder's configuration files, parsed from text as folder inspection reads them. The first
// byte picks what the rest is: config.toml, uif_config.json, or both (config.toml up to the first NUL,
// uif_config.json after it, applied in that order as inspection does). Checks: parsing never fails
// hard, the same text gives the same settings, a script name is never empty, every replacement pair
// holds Unicode scalar values, and a replacement rule implies a code page.
#include "plugin/inspect.h"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using ndlumo::inspect::GameConfig;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool scalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

GameConfig parse(uint8_t mode, std::string_view text) {
    GameConfig config;
    switch (mode % 3) {
        case 0: ndlumo::inspect::apply_config_toml(text, config); break;
        case 1: ndlumo::inspect::apply_uif_config(text, config); break;
        default: {
            const size_t nul = text.find('\0');
            ndlumo::inspect::apply_config_toml(text.substr(0, nul), config);
            if (nul != std::string_view::npos) ndlumo::inspect::apply_uif_config(text.substr(nul + 1), config);
        }
    }
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const GameConfig config = parse(data[0], text);
    check(parse(data[0], text) == config);
    check(!config.hcb || !config.hcb->empty());
    for (const auto& [from, to] : config.replace_chars) check(scalar(from) && scalar(to));
    check(config.replace_chars.empty() || config.nls.has_value());
    return 0;
}
