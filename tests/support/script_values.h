// Short makers of script values for tests: I(1), F(1.5f), S("text"), N() (nil) and T() (true).
#pragma once

#include "engine/script/variant.h"

#include <cstdint>
#include <string_view>

namespace lumo::testing {

script::Variant I(int32_t v);
script::Variant F(float v);
script::Variant S(std::string_view s);
script::Variant N();
script::Variant T();

}  // namespace lumo::testing
