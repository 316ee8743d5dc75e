/*
 * Checks back-end sets, the limit check and copy row padding against fixed values, without a GPU
 * device. Back-end names go from text, given directly or through the environment, into a set that
 * is compared by value or debug text. A limit request starts from defaults, takes its resolution
 * from an adapter and is then checked against that adapter.
 */
#include "engine/gpu/types.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lumo::gpu {
namespace {

TEST(Backends, DebugFormNamesEachBackEnd) {
    EXPECT_EQ(Backends::primary().debug_string(), "Backends(VULKAN | GL)");
    EXPECT_EQ(Backends::gl().debug_string(), "Backends(GL)");
    EXPECT_EQ(Backends::vulkan().debug_string(), "Backends(VULKAN)");
    EXPECT_EQ(Backends::none().debug_string(), "Backends(0x0)");
}

TEST(Backends, ParsesCommaSeparatedNamesInAnyCase) {
    struct Case {
        const char* text;
        Backends expected;
        size_t unknown;
    };
    // Blanks around a name are dropped and empty items between commas are skipped. An unrecognised
    // name is only reported: "metal,gl" still gives GL, with one unknown.
    const Case cases[] = {
        {"gl", Backends::gl(), 0},
        {" GLES ", Backends::gl(), 0},
        {"OpenGL,vulkan", Backends::primary(), 0},
        {"vk", Backends::vulkan(), 0},
        {"metal,gl", Backends::gl(), 1},
        {"", Backends::none(), 0},
        {",,", Backends::none(), 0},
        {"dx12", Backends::none(), 1},
    };
    for (const Case& c : cases) {
        ParsedBackends p = parse_backends(c.text);
        EXPECT_EQ(p.backends, c.expected) << c.text;
        EXPECT_EQ(p.unknown.size(), c.unknown) << c.text;
    }
}

TEST(Backends, EnvironmentVariableRestrictsTheSet) {
    ::unsetenv(BACKENDS_ENV);
    EXPECT_FALSE(backends_from_env().has_value());
    ::setenv(BACKENDS_ENV, "gl", 1);
    EXPECT_EQ(backends_from_env(), Backends::gl());
    ::unsetenv(BACKENDS_ENV);
}

TEST(Limits, RequestedLimitsAreCheckedAgainstTheAdapter) {
    Limits adapter;
    adapter.max_texture_dimension_2d = 8192;
    adapter.min_uniform_buffer_offset_alignment = 64;
    Limits wanted = Limits::downlevel_webgl2_defaults().using_resolution(adapter);
    EXPECT_EQ(wanted.max_texture_dimension_2d, 8192u);
    // Unlike the texture size, the alignment stays at 256. A power-of-two alignment is supported
    // when it is no finer than the adapter's, so 256 passes against 64.
    EXPECT_EQ(wanted.min_uniform_buffer_offset_alignment, 256u);
    EXPECT_FALSE(first_unsupported_limit(wanted, adapter));

    Limits too_big = wanted;
    too_big.max_texture_dimension_2d = 8193;
    EXPECT_EQ(first_unsupported_limit(too_big, adapter), "max_texture_dimension_2d (8193, supported 8192)");

    Limits fine_align = wanted;
    fine_align.min_uniform_buffer_offset_alignment = 32;  // finer than the adapter's 64
    EXPECT_TRUE(first_unsupported_limit(fine_align, adapter));
    fine_align.min_uniform_buffer_offset_alignment = 384;  // not a power of two
    EXPECT_TRUE(first_unsupported_limit(fine_align, adapter));
}

TEST(CopyLayout, RowsArePaddedTo256Bytes) {
    EXPECT_EQ(padded_bytes_per_row(100 * 4), 512u);
    EXPECT_EQ(padded_bytes_per_row(64 * 4), 256u);
    EXPECT_EQ(padded_bytes_per_row(4), 256u);
    EXPECT_EQ(padded_bytes_per_row(0), 0u);
    // The product 0x3fffffffc rounds up to 0x400000000, which needs more than 32 bits.
    EXPECT_EQ(padded_bytes_per_row(uint64_t{0xffffffff} * 4), 0x400000000ull);
}

}  // namespace
}  // namespace lumo::gpu
