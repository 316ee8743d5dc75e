// Calls a syscall on a World the way a script does and expects it to succeed.
#pragma once

#include "engine/script/variant.h"
#include "engine/subsystem/world.h"

#include <string_view>
#include <vector>

namespace lumo::testing {

// The syscall's result; a failure fails the test (naming the syscall and its error) and gives nil.
script::Variant call(subsystem::World& w, std::string_view name, std::vector<script::Variant> args);

}  // namespace lumo::testing
