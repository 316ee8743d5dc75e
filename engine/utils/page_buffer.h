// Full-frame byte buffers (screen captures, frames, dissolve images) that give their memory back to
// the system the moment they are freed.
//
// `PageAllocator` serves requests of at least `PAGE_BUFFER_MIN_BYTES` from their own anonymous
// mapping (page-aligned, zero-filled) and unmaps it on deallocation; smaller ones go to operator new.
// The C library's allocator would serve a buffer of a frame's size from its own mapping too, but
// freeing one raises its mapping threshold, after which later buffers of that size come from the heap
// and their pages stay resident when they are freed. Buffers that bypass it leave it untouched.
//
// `PageBytes` is the vector of bytes made on it. A failed mapping throws std::bad_alloc, as operator
// new does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace lumo::utils {

inline constexpr size_t PAGE_BUFFER_MIN_BYTES = size_t{256} << 10;

// Maps `bytes` (rounded up to whole pages); null when the system refuses.
void* map_pages(size_t bytes) noexcept;
// Unmaps what map_pages(bytes) returned.
void unmap_pages(void* p, size_t bytes) noexcept;
// Mappings made by map_pages and not unmapped yet, in this process.
int64_t live_page_mappings() noexcept;

template <class T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() noexcept = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < PAGE_BUFFER_MIN_BYTES) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        void* p = map_pages(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < PAGE_BUFFER_MIN_BYTES) {
            ::operator delete(p, std::align_val_t{alignof(T)});
            return;
        }
        unmap_pages(p, bytes);
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const noexcept {
        return true;
    }
};

using PageBytes = std::vector<uint8_t, PageAllocator<uint8_t>>;

}  // namespace lumo::utils
