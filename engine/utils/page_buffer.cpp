/*
 * Takes private anonymous mappings from the system and keeps a process-wide count of those still
 * mapped.
 */
#include "engine/utils/page_buffer.h"

#include <atomic>

#include <sys/mman.h>

namespace lumo::utils {

namespace {
std::atomic<int64_t> g_live_mappings{0};
}  // namespace

void* map_pages(size_t bytes) noexcept {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    g_live_mappings.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void unmap_pages(void* p, size_t bytes) noexcept {
    if (p == nullptr) return;
    // The count drops only when the system accepts the unmap, so a refused one still reads as
    // live.
    if (::munmap(p, bytes) == 0) g_live_mappings.fetch_sub(1, std::memory_order_relaxed);
}

int64_t live_page_mappings() noexcept { return g_live_mappings.load(std::memory_order_relaxed); }

}  // namespace lumo::utils
