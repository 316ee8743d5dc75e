/*
 * Turns the drawn texture into tight, opaque rows in the caller's frame, one step late, and hashes
 * them on the way. In mapped mode step first delivers the pending copy through deliver, then
 * records and submits the next one into the same slot. In the other mode step only notes the
 * texture, and before_draw must run before the next drawing overwrites it. Both paths end in
 * pack_rows_opaque and record what was delivered, so a repeated content version can skip the work.
 */
#include "engine/rendering/frame_readback.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/utils/forbidden.h"

namespace lumo::rendering {

uint64_t fnv1a_row_words(uint64_t h, std::span<const uint8_t> row) {
    const size_t words = row.size() / 8;
    for (size_t i = 0; i < words; ++i) {
        uint64_t w = 0;
        // Byte 7 goes in first and byte 0 ends lowest, whatever the host's byte order: a word
        // starting 01 02 with the rest zero gives 0x0201.
        for (int b = 7; b >= 0; --b) w = (w << 8) | row[i * 8 + static_cast<size_t>(b)];
        h = utils::fnv1a64(h, w);
    }
    return h;
}

namespace {

// One 8-byte word as stored in memory, and the same bytes read as a little-endian number (the unit
// the frame hash folds).
uint64_t load_word(const uint8_t* p) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since a row may start at an address not
    // aligned to 8.
    std::memcpy(&w, p, sizeof w);
    return w;
}
uint64_t little_endian(uint64_t native) {
    if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(native);
    return native;
}

}  // namespace

uint64_t pack_rows_opaque(std::span<const uint8_t> mapped, uint32_t row_bytes, uint32_t padded_row, uint32_t height,
                          std::vector<uint8_t>& out) {
    const size_t total = size_t{row_bytes} * height;
    // A vector of the right size is left alone, which keeps its address: callers may pass its own
    // bytes as the source, and delivered_already compares that address.
    if (out.size() != total) out.resize(total);
    // Three pixels make a 12-byte row: one whole word, then bytes 8 to 11 go through the tail
    // loop, where byte 11 becomes 255.
    const size_t words = row_bytes / 8;
    uint64_t h = utils::FNV1A64_OFFSET;
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t* src = mapped.subspan(size_t{r} * padded_row, row_bytes).data();
        uint8_t* dst = out.data() + size_t{r} * row_bytes;
        // One pass over the row: the hash's serial multiply chain runs alongside the loads and
        // stores, which do not wait on it.
        for (size_t i = 0; i < words; ++i) {
            // The word is loaded before its place is written, so packing in place still hashes the
            // original alpha.
            const uint64_t w = load_word(src + i * 8);
            h = utils::fnv1a64(h, little_endian(w));
            const uint64_t opaque = w | RGBA_ALPHA_BYTES;
            std::memcpy(dst + i * 8, &opaque, sizeof opaque);
        }
        // The bytes past the last whole word (half a pixel pair) are copied but not hashed.
        for (size_t x = words * 8; x < row_bytes; ++x) dst[x] = x % 4 == 3 ? 255 : src[x];
    }
    return h;
}

uint64_t pack_rows_opaque_plain(std::span<const uint8_t> mapped, uint32_t row_bytes, uint32_t padded_row, uint32_t height,
                                std::vector<uint8_t>& out) {
    const size_t total = size_t{row_bytes} * height;
    if (out.size() != total) out.resize(total);
    uint64_t h = utils::FNV1A64_OFFSET;
    for (uint32_t r = 0; r < height; ++r) {
        std::span<const uint8_t> src = mapped.subspan(size_t{r} * padded_row, row_bytes);
        // Hashed before the alpha loop, which would change the source too when it shares the
        // output's bytes.
        h = fnv1a_row_words(h, src);
        uint8_t* dst = out.data() + size_t{r} * row_bytes;
        std::copy(src.begin(), src.end(), dst);
        for (uint32_t x = 3; x < row_bytes; x += 4) dst[x] = 255;
    }
    return h;
}

ReadbackMode readback_mode_for(const gpu::Device& device) {
    return device.adapter_info().device_type == gpu::DeviceType::Cpu ? ReadbackMode::BeforeNextDraw : ReadbackMode::MappedBuffer;
}

// An unknown version never matches. The address and size checks catch a caller that passes another
// buffer or one that was reallocated, but not pixels edited in place.
bool FrameReadback::delivered_already(std::optional<uint64_t> content, uint32_t w, uint32_t h,
                                      const std::vector<uint8_t>& frame) const {
    return content && content == delivered_content_ && delivered_.width == w && delivered_.height == h &&
           frame.data() == delivered_data_ && frame.size() == size_t{w} * 4 * h;
}

Result<std::optional<DeliveredFrame>> FrameReadback::before_draw(gpu::Queue& queue, std::vector<uint8_t>& frame) {
    if (mode_ != ReadbackMode::BeforeNextDraw || !drawn_) return std::optional<DeliveredFrame>{};
    // Taking the record out means one drawn frame is tried at most once, even if the read fails.
    const Drawn drawn = *std::exchange(drawn_, std::nullopt);
    const std::shared_ptr<gpu::Texture> texture = drawn.texture.lock();
    const uint32_t w = drawn.width, h = drawn.height;
    // A texture replaced since (a new size) took the frame with it.
    if (!texture || texture->width() != w || texture->height() != h) return std::optional<DeliveredFrame>{};
    if (delivered_already(drawn.content, w, h, frame)) return std::optional<DeliveredFrame>(delivered_);
    const uint32_t row_bytes = w * 4;
    const size_t total = size_t{row_bytes} * h;
    const gpu::ImageDataLayout layout{0, row_bytes, h};
    if (frame.size() == total) {
        TRY(queue.read_texture({texture, 0, {0, 0, 0}}, frame, layout, {w, h, 1}));
    } else {
        // Read aside first, so a failed read leaves the frame as it was.
        std::vector<uint8_t> fresh(total);
        TRY(queue.read_texture({texture, 0, {0, 0, 0}}, fresh, layout, {w, h, 1}));
        frame = std::move(fresh);
    }
    // Hashed and made opaque where it lies.
    delivered_ = DeliveredFrame{w, h, pack_rows_opaque(frame, row_bytes, row_bytes, h, frame)};
    delivered_content_ = drawn.content;
    delivered_data_ = frame.data();
    return std::optional<DeliveredFrame>(delivered_);
}

Result<std::optional<DeliveredFrame>> FrameReadback::step(gpu::Device& device, gpu::Queue& queue,
                                                          const std::shared_ptr<gpu::Texture>& texture, std::vector<uint8_t>& frame,
                                                          std::optional<uint64_t> content) {
    if (!texture) return Error("not an offscreen App");
    if (mode_ == ReadbackMode::BeforeNextDraw) {
        drawn_ = Drawn{texture, texture->width(), texture->height(), content};
        return std::optional<DeliveredFrame>{};
    }
    auto scope = device.enter_scope();
    const uint32_t w = texture->width(), h = texture->height();
    if (!slot_ || slot_->width != w || slot_->height != h) {
        // The old buffer goes with its pending map unanswered.
        slot_.reset();
        copy_error_.reset();
        // Texture-to-buffer copies need aligned rows: at 256 bytes, a width of 100 has 400 bytes
        // of pixels and takes 512.
        const uint32_t padded = static_cast<uint32_t>(gpu::padded_bytes_per_row(uint64_t{w} * 4));
        Slot slot;
        slot.width = w;
        slot.height = h;
        slot.padded_row = padded;
        // If creation fails, TRY returns while slot_ is still empty, so the next step tries again.
        slot.buffer = TRY(device.create_buffer({"nodwell present readback", uint64_t{padded} * h,
                                                gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST, false}));
        slot_ = std::move(slot);
        // Forgetting the version makes the new buffer's first frame be packed in full.
        delivered_content_.reset();
    }
    Slot& slot = *slot_;
    // The copy the previous step made, delivered before the buffer takes this step's.
    Result<std::optional<DeliveredFrame>> delivered = std::optional<DeliveredFrame>{};
    if (std::optional<Pending> pending = std::exchange(slot.pending, std::nullopt)) {
        // An error is kept in delivered rather than returned at once, so this step's copy is still
        // made.
        delivered = deliver(device, slot, *pending, frame);
    } else if (std::optional<Error> failed = std::exchange(copy_error_, std::nullopt)) {
        delivered = std::move(*failed);
    }
    // A buffer left mapped by a failed delivery is released before it is reused.
    if (slot.buffer->map_state() != gpu::MapState::Unmapped) slot.buffer->unmap();

    auto encoder = device.create_command_encoder("nodwell present readback");
    encoder.copy_texture_to_buffer({texture, 0, {0, 0, 0}}, {slot.buffer, {0, slot.padded_row, h}}, {w, h, 1});
    Result<gpu::SubmissionIndex> index = queue.submit(std::move(encoder).finish());
    if (index.is_error()) {
        // Only one result can be returned. With no frame to hand over, the submit error goes out
        // now, replacing any delivery error; otherwise it waits in copy_error_, and the next step
        // finds it because pending is already empty.
        if (delivered.is_error() || !delivered.value()) return index.release_error();
        copy_error_ = index.release_error();
        return delivered;
    }
    // Shared with the callback, so the callback can still write its result after the slot has been
    // dropped.
    auto outcome = std::make_shared<MapOutcome>();
    slot.buffer->map_async(gpu::MapMode::Read, 0, 0, [outcome](VoidResult r) {
        outcome->called = true;
        outcome->result = std::move(r);
    });
    slot.pending = Pending{index.value(), outcome};
    slot.content = content;
    return delivered;
}

Result<std::optional<DeliveredFrame>> FrameReadback::deliver(gpu::Device& device, Slot& slot, const Pending& pending,
                                                             std::vector<uint8_t>& frame) {
    const uint32_t w = slot.width, h = slot.height;
    auto polled = device.poll(gpu::Maintain::wait_for(pending.index));
    // The callback's own result decides, not the poll's: a failed wait matters only if the
    // callback has not run.
    if (!pending.outcome->called) {
        if (polled.is_error()) LOG_WARN("lumo::rendering::frame_readback", "read-back wait failed: {}", polled.error().to_string());
        return Error("map callback dropped");
    }
    if (pending.outcome->result.is_error()) {
        return Error::format("buffer map failed: {}", pending.outcome->result.error().to_string());
    }
    std::span<const uint8_t> mapped = slot.buffer->mapped_range();
    // The last row needs no padding: width 100, height 2 and 512-byte rows need 512 + 400 = 912
    // bytes. The height test keeps h - 1 from wrapping.
    if (h > 0 && mapped.size() < uint64_t{slot.padded_row} * (h - 1) + uint64_t{w} * 4) {
        slot.buffer->unmap();
        return Error::format("buffer map failed: {} bytes mapped", mapped.size());
    }
    if (!delivered_already(slot.content, w, h, frame)) {
        delivered_ = DeliveredFrame{w, h, pack_rows_opaque(mapped, w * 4, slot.padded_row, h, frame)};
        delivered_content_ = slot.content;
        // Taken after packing, because a resize may have moved the frame's storage.
        delivered_data_ = frame.data();
    }
    // Must follow the packing, which reads the mapped bytes, and come before step copies into this
    // buffer again.
    slot.buffer->unmap();
    return std::optional<DeliveredFrame>(delivered_);
}

}  // namespace lumo::rendering
