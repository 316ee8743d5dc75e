#include "engine/utils/atomic_file.h"

#include <gtest/gtest.h>

namespace lumo::utils {
namespace {

TEST(AtomicFile, TemporaryFileNames) {
    struct Case {
        std::string_view name;
        bool ours;
    };
    const Case cases[] = {
        {".lumo_global.bin.1234-0.lumo-tmp", true},
        {".a.b.c.99-18446744073.lumo-tmp", true},
        {".lumo_global.bin.lumo-tmp", true},          // an older writer's fixed name
        {".lumo_global.bin.1234-0.ndlumo-tmp", true},  // an older writer's suffix
        {"lumo_global.bin.1234-0.lumo-tmp", false},   // no leading dot
        {".lumo-tmp", false},
        {"..lumo-tmp", false},                        // no target name
        {".x.1234-0.lumo-tmp.bak", false},
        {"notes.ndlumo-tmp", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_temporary_file_name(c.name), c.ours) << c.name;
}

}  // namespace
}  // namespace lumo::utils
