/*
 * Forwards a syscall to the World; a failure is recorded with EXPECT_TRUE, so the calling test
 * carries on with nil.
 */
#include "tests/support/world_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumo::testing {

script::Variant call(subsystem::World& w, std::string_view name, std::vector<script::Variant> args) {
    auto r = w.call_syscall(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? std::string() : r.error().to_string());
    return r.ok() ? r.release_value() : script::Variant();
}

}  // namespace lumo::testing
