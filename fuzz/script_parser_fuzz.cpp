// Fuzz target for the script parser: parses the input with every code page and, when it parses,
// reads literals, words and the screen size at a few positions derived from the input.
#include "engine/script/parser.h"
#include "engine/utils/logger.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using lumo::script::Parser;
    using lumo::utils::Nls;
    // Keep the decode error lines from flooding the output.
    static const bool quiet = [] {
        lumo::utils::Logger::instance().set_max_level(lumo::utils::LogLevel::Error);
        lumo::utils::Logger::instance().clear_sinks();
        return true;
    }();
    (void)quiet;

    auto bytes = std::make_shared<const std::vector<uint8_t>>(data, data + size);
    for (Nls nls : {Nls::ShiftJIS, Nls::GBK, Nls::UTF8, Nls::Cp949, Nls::Cp1251}) {
        auto parsed = Parser::create(bytes, nls);
        if (!parsed.ok()) continue;
        const Parser& p = parsed.value();
        (void)p.get_screen_size();
        (void)p.get_title();
        const uint64_t len = p.size();
        const uint64_t positions[] = {0, 4, p.code_end(), p.entry_point(), len / 2, len - 1, len};
        for (uint64_t pos : positions) {
            for (uint64_t max : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(255)}) (void)p.read_cstring(pos, max);
            (void)p.read_u32(pos);
            (void)p.read_i32(pos);
            (void)p.read_f32(pos);
        }
        for (const auto& entry : p.syscalls()) (void)entry.name.size();
        if (p.japanese_ranges()) {
            for (const auto& r : *p.japanese_ranges()) (void)p.read_cstring(r.start, 1);
        }
    }
    return 0;
}
