/*
 * Wraps plain C++ values as script Variants; the string maker first copies its view into a
 * std::string, and nil is the default-constructed Variant.
 */
#include "tests/support/script_values.h"

#include <string>

namespace lumo::testing {

script::Variant I(int32_t v) { return script::Variant::from_int(v); }
script::Variant F(float v) { return script::Variant::from_float(v); }
script::Variant S(std::string_view s) { return script::Variant::from_string(std::string(s)); }
script::Variant N() { return script::Variant(); }
script::Variant T() { return script::Variant::make_true(); }

}  // namespace lumo::testing
