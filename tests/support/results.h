// The text of a result's error for comparisons in tests: "<ok>" when there is none.
#pragma once

#include "engine/utils/error.h"

#include <string>

namespace lumo::testing {

template <typename T>
std::string error_of(const Result<T>& r) {
    return r.ok() ? "<ok>" : r.error().to_string();
}

}  // namespace lumo::testing
