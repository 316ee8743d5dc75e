// A deliberate data race between two of our own threads, for ThreadSanitizer builds: run with the
// driver suppressions of tools/tsan.supp, TSan must still report it (the test expects the report), so
// a suppression that grew to cover our own code would be noticed.
#include <cstdio>
#include <thread>

namespace {

int g_shared = 0;

[[gnu::noinline]] void probe_write(int value) { g_shared = value; }

}  // namespace

int main() {
    std::thread a([] { probe_write(1); });
    std::thread b([] { probe_write(2); });
    a.join();
    b.join();
    std::printf("tsan race probe ran: %d\n", g_shared);
    return 0;
}
