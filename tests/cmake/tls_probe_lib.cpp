// A library with a 24-byte thread-local block, loaded at run time as the GPU driver's LLVM is.
#include <cstdint>

namespace {
thread_local char block[24];
}

extern "C" __attribute__((visibility("default"))) uintptr_t lumo_tls_probe_touch() {
    block[0] = 1;
    return reinterpret_cast<uintptr_t>(&block[0]);
}
