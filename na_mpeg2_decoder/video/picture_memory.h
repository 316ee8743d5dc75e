// Memory for decoded pictures: one block per picture (its three planes), whose pages are made
// present in one call when the block is new rather than faulted in one by one as the decoder first
// writes them, and which, when its picture goes, waits in a small process-wide store for the next
// picture of the same size: a decoder made for the next movie finds its pictures' memory there.
#pragma once

#include <cstddef>
#include <cstdint>

namespace na_mpeg2_decoder::video {

class PictureBlock {
public:
    // At most this many blocks, and this many bytes, wait in the store; more are freed.
    static constexpr size_t kMaxSpareBlocks = 8;
    static constexpr size_t kMaxSpareBytes = size_t{32} << 20;

    PictureBlock() = default;
    // A waiting block of exactly `size` bytes (its bytes as its last picture left them), else a new
    // one with unwritten bytes. Throws std::bad_alloc as operator new does.
    static PictureBlock take(size_t size);

    PictureBlock(PictureBlock&& other) noexcept;
    PictureBlock& operator=(PictureBlock&& other) noexcept;
    PictureBlock(const PictureBlock&) = delete;
    PictureBlock& operator=(const PictureBlock&) = delete;
    // Gives the block to the store (or frees it when the store is full).
    ~PictureBlock();

    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Bytes waiting in the store, and freeing them all.
    static size_t spare_bytes();
    static void release_spare();

private:
    PictureBlock(uint8_t* data, size_t size, bool mapped) : data_(data), size_(size), mapped_(mapped) {}
    void reset() noexcept;

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    bool mapped_ = false;  // from mmap (whole pages), else from operator new
};

}  // namespace na_mpeg2_decoder::video
