// Places a dynamic thread-local block 16 bytes past a page boundary, then runs the leak checker while
// the thread that owns it is alive. Exit 0: the check ran; 3: no block landed there; 4: the library
// did not load; 5: not an AddressSanitizer build. A leak checker that misreads the block dies instead.
#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
#if !defined(__SANITIZE_ADDRESS__)
    (void)argc;
    (void)argv;
    return 5;
#else
    if (argc < 2) return 4;
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (lib == nullptr) return 4;
    auto touch = reinterpret_cast<uintptr_t (*)()>(dlsym(lib, "lumo_tls_probe_touch"));
    if (touch == nullptr) return 4;
    // Each new thread gets its own block; heap allocations of varying count and size made just before
    // move where it lands.
    for (int attempt = 0; attempt < 20000; ++attempt) {
        std::atomic<int> phase{0};
        uintptr_t block = 0;
        std::thread owner([&] {
            std::vector<void*> pads;
            for (int k = 0; k < attempt % 64; ++k) pads.push_back(std::malloc(16 + 16 * (attempt % 7)));
            block = touch();
            phase = 1;
            while (phase.load() != 2) std::this_thread::yield();
            for (void* p : pads) std::free(p);
        });
        while (phase.load() != 1) std::this_thread::yield();
        const bool placed = block % 4096 == 16;
        if (placed) __lsan_do_recoverable_leak_check();
        phase = 2;
        owner.join();
        if (placed) {
            std::fprintf(stderr, "leak check done with a block at %#llx\n", static_cast<unsigned long long>(block));
            return 0;
        }
    }
    return 3;
#endif
}
