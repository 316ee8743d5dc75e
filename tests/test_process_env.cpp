// Linked into every test program: settings of the test process itself, made before main.
#include <cstdlib>

namespace {

// The software rasteriser draws on the calling thread instead of a pool of its own: tests stay
// deterministic and light on small machines running many test programs at once. A value set from
// outside wins.
const bool kSingleThreadedRasteriser = [] {
    ::setenv("LP_NUM_THREADS", "0", 0);
    return true;
}();

}  // namespace
