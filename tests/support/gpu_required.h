// Tests that need a GPU device: where none can be made, CI fails the test (the machine is meant to
// have Mesa's software rasteriser, so its absence is a broken set-up), elsewhere the test is skipped
// with the reason.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace lumo::testing {

// Whether a missing GPU fails the test: the CI variable is set and not empty.
bool gpu_required();

}  // namespace lumo::testing

// Ends the test for want of a GPU, with the reason (a std::string expression).
#define LUMO_NO_GPU(why)                                                              \
    do {                                                                              \
        const std::string lumo_no_gpu_why_ = (why);                                   \
        if (::lumo::testing::gpu_required()) FAIL() << "CI needs a GPU device: " << lumo_no_gpu_why_; \
        GTEST_SKIP() << lumo_no_gpu_why_;                                             \
    } while (0)
