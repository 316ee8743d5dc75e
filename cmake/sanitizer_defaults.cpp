// Linked into every program of the project. With AddressSanitizer these are the program's default
// sanitizer settings (ASAN_OPTIONS given from outside still win); without it nothing calls them.
//
// intercept_tls_get_addr=0: the runtime that ships with g++ 12 guesses the extent of every dynamic
// thread-local block from what it takes for glibc's header in front of it. When a block happens to
// start 16 bytes past a page boundary, those 16 bytes are the allocator's own chunk header, and the
// guessed range is garbage (a 24-byte block of the GPU driver's LLVM read as a range from 0xfc1 of
// about 96 GiB). The leak checker then scans that range at exit and its tracer dies with SIGSEGV.
// Where a block lands depends on the heap's layout, so a test passed or failed with the length of its
// command line. Without the guess nothing is lost: the blocks are heap chunks reached through each
// thread's vector of thread-local blocks, so what they point to is still seen as reachable.
// (tests/engine/sanitizer_test.cpp reproduces the crash in a child process.)
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "intercept_tls_get_addr=0";
}
