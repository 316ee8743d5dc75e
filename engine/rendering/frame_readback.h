// The read-back of the present texture into the host's frame buffer. The frame handed over in a step
// is the one drawn in the step before, read in one of two ways (ReadbackMode):
//
// - Through one kept mappable buffer (a GPU of its own): each step first delivers the copy the previous
//   step made (waiting for it, mapping the buffer, packing its rows, unmapping it), then copies the
//   present texture into the same buffer and requests its map: the copy has a whole step to finish
//   before it is waited for, so one buffer hides the read-back's latency as well as two would, at half
//   their memory (a full frame at the backing scale).
// - Before the next step draws (a device that renders in this process's memory, such as a software
//   rasteriser): the texture still holds the previous step's frame until the step draws again, so it
//   is read then, straight into the frame buffer. Nothing is waited for that a mapped buffer would
//   hide, and no second full frame is kept.
//
// Rows are delivered packed to width × 4 bytes, top row first, alpha forced to 255, with a 64-bit FNV-1a
// hash of the rows taken before alpha is forced. The first step after start, and after the texture was
// replaced by one of another size, delivers nothing.
#pragma once

#include "engine/gpu/device.h"
#include "engine/utils/error.h"
#include "engine/utils/fnv1a.h"

#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace lumo::rendering {

// Byte 3 of each of the two RGBA pixels in an 8-byte word, in memory order: the alpha bytes.
inline constexpr uint64_t RGBA_ALPHA_BYTES = std::bit_cast<uint64_t>(std::array<uint8_t, 8>{0, 0, 0, 255, 0, 0, 0, 255});

// Folds the whole 8-byte little-endian words of one row into h (a trailing 4 bytes are left out).
uint64_t fnv1a_row_words(uint64_t h, std::span<const uint8_t> row);

// Copies `height` rows of `row_bytes` from rows `padded_row` apart into `out` (resized to
// row_bytes × height only when its size differs), hashing each row before forcing byte 3 of every
// pixel to 255. Returns the hash. `mapped` may be `out`'s own bytes when `out` has that size already
// and the rows are not padded: the rows are then packed where they lie.
uint64_t pack_rows_opaque(std::span<const uint8_t> mapped, uint32_t row_bytes, uint32_t padded_row, uint32_t height,
                          std::vector<uint8_t>& out);

// The same, byte by byte: the plain form the word-wise pack_rows_opaque is tested and measured against.
uint64_t pack_rows_opaque_plain(std::span<const uint8_t> mapped, uint32_t row_bytes, uint32_t padded_row, uint32_t height,
                                std::vector<uint8_t>& out);

struct DeliveredFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t hash = utils::FNV1A64_OFFSET;
};

enum class ReadbackMode : uint8_t {
    MappedBuffer,    // a copy into a kept buffer each step, delivered by the next step
    BeforeNextDraw,  // the texture itself, read when the next step is about to draw
};

// The mode for a device: before the next draw where the device renders in host memory (a CPU
// device), where a kept buffer would only be a second copy of the frame.
ReadbackMode readback_mode_for(const gpu::Device& device);

class FrameReadback {
public:
    explicit FrameReadback(ReadbackMode mode = ReadbackMode::MappedBuffer) : mode_(mode) {}
    ReadbackMode mode() const { return mode_; }

    // To be called in each step once it is known to draw, before anything is drawn. Before the next
    // draw: delivers the frame the previous step drew into `texture` (as named to `step`), when that
    // texture is still alive and of the same size; errors as `step`'s. With a mapped buffer: nothing.
    Result<std::optional<DeliveredFrame>> before_draw(gpu::Queue& queue, std::vector<uint8_t>& frame);

    // To be called in each step after it drew. `texture` is the present texture (null: "not an
    // offscreen App"). With a mapped buffer: returns the frame copied in the previous step, or
    // nothing when there is none yet. Errors: "map callback dropped", "buffer map failed: {}", or the
    // GPU layer's when the copy cannot be made; `frame` is then left as it was. A copy that fails
    // after the previous frame was delivered is reported by the next step, which then has nothing to
    // deliver. Before the next draw: notes the texture and its content for the next step's
    // `before_draw` and returns nothing.
    //
    // `content`, when given, names the texture's content: equal versions stand for equal pixels.
    // A frame of the same version as the frame delivered last is delivered without reading or
    // packing it again: `frame` (which must still hold that frame, as a caller passing its own buffer
    // every step does) and the hash stay as they are.
    Result<std::optional<DeliveredFrame>> step(gpu::Device& device, gpu::Queue& queue, const std::shared_ptr<gpu::Texture>& texture,
                                               std::vector<uint8_t>& frame, std::optional<uint64_t> content = std::nullopt);

    // Number of read-back buffers held (0 before the first step and before the next draw, else 1).
    size_t buffer_count() const { return slot_ ? 1 : 0; }

private:
    struct MapOutcome {
        bool called = false;
        VoidResult result;
    };
    struct Pending {
        gpu::SubmissionIndex index = 0;
        std::shared_ptr<MapOutcome> outcome;
    };
    struct Slot {
        uint32_t width = 0, height = 0, padded_row = 0;
        std::shared_ptr<gpu::Buffer> buffer;
        std::optional<Pending> pending;
        std::optional<uint64_t> content;  // the version copied into the buffer
    };
    // Waits for `pending` (the previous step's copy into `slot`) and delivers it into `frame`.
    Result<std::optional<DeliveredFrame>> deliver(gpu::Device& device, Slot& slot, const Pending& pending,
                                                  std::vector<uint8_t>& frame);

    // Whether the frame of `content` at w × h is the one delivered last and still in `frame`.
    bool delivered_already(std::optional<uint64_t> content, uint32_t w, uint32_t h, const std::vector<uint8_t>& frame) const;

    ReadbackMode mode_;
    std::optional<Slot> slot_;
    // Before the next draw: the texture the last step drew, its size and content.
    struct Drawn {
        std::weak_ptr<gpu::Texture> texture;
        uint32_t width = 0, height = 0;
        std::optional<uint64_t> content;
    };
    std::optional<Drawn> drawn_;
    // The error of a copy that failed after its step had delivered a frame.
    std::optional<Error> copy_error_;
    // The frame delivered last: its content version (when known), its buffer and its hash.
    std::optional<uint64_t> delivered_content_;
    const uint8_t* delivered_data_ = nullptr;
    DeliveredFrame delivered_;
};

}  // namespace lumo::rendering
