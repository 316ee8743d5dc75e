#include "na_mpeg2_decoder/video/picture_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "engine/utils/forbidden.h"

namespace na_mpeg2_decoder::video {

namespace {

// Blocks from this size on are mapped whole; smaller ones (tests' tiny pictures) come from the heap.
// Under AddressSanitizer every block comes from the heap, where it guards the block's edges, and a
// waiting block is poisoned, so a picture's memory used after its picture went is reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kMapFrom = SIZE_MAX;
void poison(const uint8_t* data, size_t size) { ASAN_POISON_MEMORY_REGION(data, size); }
void unpoison(const uint8_t* data, size_t size) { ASAN_UNPOISON_MEMORY_REGION(data, size); }
#else
constexpr size_t kMapFrom = size_t{64} << 10;
void poison(const uint8_t*, size_t) {}
void unpoison(const uint8_t*, size_t) {}
#endif

struct Spare {
    uint8_t* data;
    size_t size;
    bool mapped;
};

struct Store {
    Store() { blocks.reserve(PictureBlock::kMaxSpareBlocks); }
    std::mutex mutex;
    std::vector<Spare> blocks;
    size_t bytes = 0;
};

// Never destroyed: pictures may go back to it while the process ends.
Store& store() {
    static Store* s = new Store;
    return *s;
}

size_t page_size() {
    static const size_t size = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return size;
}

size_t mapped_length(size_t size) { return (size + page_size() - 1) / page_size() * page_size(); }

void free_block(uint8_t* data, size_t size, bool mapped) {
    unpoison(data, size);
    if (mapped)
        ::munmap(data, mapped_length(size));
    else
        ::operator delete(data);
}

}  // namespace

PictureBlock PictureBlock::take(size_t size) {
    if (size == 0) return {};
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        for (size_t i = 0; i < s.blocks.size(); ++i) {
            if (s.blocks[i].size != size) continue;
            const Spare found = s.blocks[i];
            s.blocks.erase(s.blocks.begin() + static_cast<std::ptrdiff_t>(i));
            s.bytes -= found.size;
            unpoison(found.data, found.size);
            return PictureBlock(found.data, found.size, found.mapped);
        }
    }
    if (size >= kMapFrom) {
        // MAP_POPULATE makes every page present in the one call.
        void* p = ::mmap(nullptr, mapped_length(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                         -1, 0);
        if (p != MAP_FAILED) return PictureBlock(static_cast<uint8_t*>(p), size, true);
    }
    return PictureBlock(static_cast<uint8_t*>(::operator new(size)), size, false);
}

PictureBlock::PictureBlock(PictureBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)), mapped_(other.mapped_) {}

PictureBlock& PictureBlock::operator=(PictureBlock&& other) noexcept {
    if (this != &other) {
        reset();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = other.mapped_;
    }
    return *this;
}

PictureBlock::~PictureBlock() { reset(); }

void PictureBlock::reset() noexcept {
    if (!data_) return;
    uint8_t* data = std::exchange(data_, nullptr);
    const size_t size = std::exchange(size_, 0);
    if (size > kMaxSpareBytes) {
        free_block(data, size, mapped_);
        return;
    }
    // The newest block stays; the oldest make room for it (a stream of another size replaces them).
    Spare evicted[kMaxSpareBlocks];
    size_t count = 0;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        while (!s.blocks.empty() && (s.blocks.size() >= kMaxSpareBlocks || s.bytes + size > kMaxSpareBytes)) {
            evicted[count++] = s.blocks.front();
            s.bytes -= s.blocks.front().size;
            s.blocks.erase(s.blocks.begin());
        }
        s.blocks.push_back(Spare{data, size, mapped_});  // within the reserved capacity
        s.bytes += size;
        poison(data, size);
    }
    for (size_t i = 0; i < count; ++i) free_block(evicted[i].data, evicted[i].size, evicted[i].mapped);
}

size_t PictureBlock::spare_bytes() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.bytes;
}

void PictureBlock::release_spare() {
    std::vector<Spare> blocks;
    {
        Store& s = store();
        std::lock_guard lock(s.mutex);
        blocks.assign(s.blocks.begin(), s.blocks.end());
        s.blocks.clear();  // keeps its capacity: a block given back never allocates under the lock
        s.bytes = 0;
    }
    for (const Spare& b : blocks) free_block(b.data, b.size, b.mapped);
}

}  // namespace na_mpeg2_decoder::video
