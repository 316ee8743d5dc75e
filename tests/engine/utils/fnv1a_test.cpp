/*
 * Checks fnv1a64 against known hashes of byte strings, and that a hash can be carried from one
 * call to the next.
 */
#include "engine/utils/fnv1a.h"

#include "tests/support/bytes.h"

#include <gtest/gtest.h>

#include <string_view>

namespace lumo::utils {
namespace {

using lumo::testing::bytes_of;

// The published FNV-1a 64 test vectors.
TEST(Fnv1a64, PublishedVectors) {
    struct Case {
        std::string_view text;
        uint64_t hash;
    };
    const Case cases[] = {{"", 0xcbf29ce484222325ull}, {"a", 0xaf63dc4c8601ec8cull}, {"foobar", 0x85944171f73967e8ull}};
    for (const Case& c : cases) {
        EXPECT_EQ(fnv1a64(FNV1A64_OFFSET, bytes_of(c.text)), c.hash) << c.text;
    }
}

TEST(Fnv1a64, HashesContinueAcrossCallsAndWideUnitsFoldWhole) {
    EXPECT_EQ(fnv1a64(fnv1a64(FNV1A64_OFFSET, bytes_of("foo")), bytes_of("bar")),
              fnv1a64(FNV1A64_OFFSET, bytes_of("foobar")));
    // One 8-byte unit is one step, not eight.
    EXPECT_EQ(fnv1a64(FNV1A64_OFFSET, uint64_t{0x0807060504030201}), 0x1b77512cb84b502cull);
    // A wide unit holding just 'a' hashes like the one-byte text "a", since both are one step with
    // the same value; the assertion also keeps this overload usable at compile time.
    static_assert(fnv1a64(FNV1A64_OFFSET, uint64_t{'a'}) == 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace lumo::utils
