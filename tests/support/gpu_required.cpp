/*
 * Looks only for a non-empty CI variable, so CI=false counts as well.
 */
#include "tests/support/gpu_required.h"

#include <cstdlib>

namespace lumo::testing {

bool gpu_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace lumo::testing
