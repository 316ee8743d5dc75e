// Parses the input as a pack index, then opens and reads every entry it names, through the pack and
// through a Vfs that mounts it. Every outcome must be a value: no crash, no read outside the input.
#include "engine/subsystem/resources/pack.h"
#include "engine/subsystem/resources/vfs.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

using namespace lumo::subsystem::resources;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto source = std::make_shared<const lumo::utils::MemoryBytes>(std::vector<uint8_t>(data, data + size));
    for (auto nls : {lumo::utils::Nls::ShiftJIS, lumo::utils::Nls::GBK}) {
        auto pack = Pack::parse_index("p", source, nls);
        if (pack.is_error()) continue;
        size_t opened = 0;
        for (const auto& [name, range] : pack.value().entries()) {
            if (++opened > 64) break;
            auto entry = pack.value().open_entry(name);
            if (entry.is_error()) continue;
            std::array<uint8_t, 256> buf{};
            lumo::utils::SourceCursor& r = entry.value();
            (void)r.read(buf);
            r.seek(r.size() - std::min<uint64_t>(r.size(), 16));
            (void)r.read(buf);
            (void)pack.value().find_entry_ignore_case(name);
        }
    }
    lumo::subsystem::resources::Vfs vfs;
    if (vfs.mount_pack("p", source).ok()) {
        const Pack* pack = vfs.find_pack("p");
        size_t opened = 0;
        for (const auto& [name, range] : pack->entries()) {
            if (++opened > 16) break;
            (void)vfs.read_file("p/" + name, 1 << 20);
        }
    }
    return 0;
}
