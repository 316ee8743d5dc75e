// The renderer's GPU resources: RenderTarget (an off-screen colour texture that prims are drawn into
// and that can be drawn as a quad), PresentTarget (the frame's final output, an off-screen texture in
// the host build), GpuTexture (an uploaded image bound for sampling) and ReadbackRequest (a copy of
// a render target into a mappable buffer). All are made through the GpuDevice and are used on the
// stepping thread.
//
// Every texture is Rgba8UnormSrgb unless a caller asks otherwise; images are RGBA8, 4 bytes per
// pixel, rows tight, row 0 at the top. Creation failures (a size beyond the device's limits, an
// allocation the GPU refuses) are error values, logged once here; nothing crashes.
//
// Process-wide counters keep the bytes (width × height × 4) and objects held by render targets and
// textures; the present texture and read-back buffers are not counted.
#pragma once

#include "engine/gpu/device.h"
#include "engine/lumo_render/gpu_device.h"
#include "engine/lumo_render/mesh.h"
#include "engine/utils/error.h"
#include "engine/utils/page_buffer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace lumo::lumo_render {

struct GpuMemoryCounters {
    int64_t render_target_bytes = 0;
    int64_t render_target_objects = 0;
    int64_t texture_bytes = 0;
    int64_t texture_objects = 0;
    uint64_t textures_created = 0;
    uint64_t uploaded_bytes = 0;
    bool operator==(const GpuMemoryCounters&) const = default;
};

// A snapshot of the process-wide counters.
GpuMemoryCounters gpu_memory_counters();

// An RGBA8 image: width × height pixels, 4 bytes each, rows tight, top row first.
struct RgbaImageView {
    uint32_t width = 0;
    uint32_t height = 0;
    std::span<const uint8_t> pixels;
};

// Holds one amount on a pair of counters and gives it back when destroyed (moves transfer it).
class CounterHold {
public:
    CounterHold() = default;
    CounterHold(std::atomic<int64_t>* bytes, std::atomic<int64_t>* objects, int64_t amount);
    CounterHold(CounterHold&& other) noexcept;
    CounterHold& operator=(CounterHold&& other) noexcept;
    ~CounterHold() { release(); }
    void release();

private:
    std::atomic<int64_t>* bytes_ = nullptr;
    std::atomic<int64_t>* objects_ = nullptr;
    int64_t amount_ = 0;
};

class ReadbackRequest {
public:
    const std::shared_ptr<gpu::Buffer>& buffer() const { return buffer_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t row_bytes() const { return row_bytes_; }
    uint32_t padded_row() const { return padded_row_; }

    // After the copy was submitted: maps the buffer (waiting for the GPU) and returns width × 4 ×
    // height bytes, rows packed, top row first, alpha as stored. Errors: "map_async callback dropped",
    // "buffer map failed".
    Result<std::vector<uint8_t>> read_pixels(const GpuDevice& gpu) const;

private:
    friend class RenderTarget;
    std::shared_ptr<gpu::Buffer> buffer_;
    uint32_t width_ = 0, height_ = 0, row_bytes_ = 0, padded_row_ = 0;
};

class RenderTarget {
public:
    // Label choices of the engine: "Nodwell RenderTarget", "Window RenderTarget", "lumo prev frame".
    // A physical size of 0 is raised to 1.
    static Result<RenderTarget> create(const GpuDevice& gpu, uint32_t logical_width, uint32_t logical_height,
                                       uint32_t physical_width, uint32_t physical_height, std::string_view label);

    RenderTarget(RenderTarget&&) noexcept = default;
    RenderTarget& operator=(RenderTarget&&) noexcept = default;

    const std::shared_ptr<gpu::Texture>& texture() const { return texture_; }
    const std::shared_ptr<gpu::TextureView>& view() const { return view_; }
    const std::shared_ptr<gpu::Sampler>& sampler() const { return sampler_; }
    const std::shared_ptr<gpu::BindGroup>& bind_group() const { return bind_group_; }
    const std::shared_ptr<gpu::Buffer>& quad() const { return quad_; }
    // The quad's six vertices, one instance.
    Mesh quad_mesh() const;
    uint32_t logical_width() const { return logical_width_; }
    uint32_t logical_height() const { return logical_height_; }
    uint32_t physical_width() const { return physical_width_; }
    uint32_t physical_height() const { return physical_height_; }

    // Makes the read-back buffer and records into the open encoder a copy of the whole texture into
    // it (rows padded to 256 bytes). The caller submits the encoder.
    Result<ReadbackRequest> copy_to_readback(const GpuDevice& gpu, gpu::CommandEncoder& encoder) const;

    // The quad's vertices for a logical size: (0, 0)..(max(w, 1), max(h, 1)), white, z 0.
    static std::array<SpriteVertex, 6> quad_vertices(uint32_t logical_width, uint32_t logical_height);

private:
    RenderTarget() = default;
    std::shared_ptr<gpu::Texture> texture_;
    std::shared_ptr<gpu::TextureView> view_;
    std::shared_ptr<gpu::Sampler> sampler_;
    std::shared_ptr<gpu::BindGroup> bind_group_;
    std::shared_ptr<gpu::Buffer> quad_;
    uint32_t logical_width_ = 0, logical_height_ = 0;
    uint32_t physical_width_ = 1, physical_height_ = 1;
    CounterHold counted_;  // declared last: given back before the GPU objects go
};

// Reads a whole render target straight from its texture into utils::PageBytes, with no GPU buffer
// of its own: for captures that come now and then (save thumbnails, a mask dissolve's screen on the
// CPU). The bytes are those of ReadbackRequest::read_pixels, in a buffer whose pages go back to the
// system when it is freed. Errors: the GPU layer's.
Result<utils::PageBytes> read_target_pages(const GpuDevice& gpu, const RenderTarget& target);

class PresentTarget {
public:
    // An off-screen present target (the host build) without a texture yet.
    explicit PresentTarget(gpu::TextureFormat format = gpu::TextureFormat::Rgba8UnormSrgb) : format_(format) {}

    // The host build has no window surface.
    bool has_surface() const { return false; }
    const std::shared_ptr<gpu::Texture>& offscreen() const { return offscreen_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    gpu::TextureFormat format() const { return format_; }

    // (Re)creates the off-screen texture "nodwell offscreen present" when there is none or its size
    // differs from the config's (each side at least 1), in the target's own format with usage
    // COPY_SRC | RENDER_ATTACHMENT; a same-size call changes nothing. Holders of the old texture keep
    // it alive. On failure the previous texture stays.
    VoidResult configure(const GpuDevice& gpu, const gpu::SurfaceConfiguration& config);

private:
    std::shared_ptr<gpu::Texture> offscreen_;
    uint32_t width_ = 0, height_ = 0;
    gpu::TextureFormat format_;
};

class GpuTexture {
public:
    // Creates a texture of the image's size with its pixels (usage COPY_DST | TEXTURE_BINDING), a
    // clamp-to-edge sampler (linear, or nearest when asked) and its bind group.
    static Result<GpuTexture> create(const GpuDevice& gpu, const RgbaImageView& image, std::string_view label,
                                     gpu::TextureFormat format, bool nearest);

    GpuTexture(GpuTexture&&) noexcept = default;
    GpuTexture& operator=(GpuTexture&&) noexcept = default;

    // Replaces the whole texture when the image has the texture's size and returns true; a different
    // size (or a failed write) writes nothing and returns false, and the caller makes a new texture.
    bool write_image(const GpuDevice& gpu, const RgbaImageView& image);

    const std::shared_ptr<gpu::Texture>& texture() const { return texture_; }
    const std::shared_ptr<gpu::TextureView>& view() const { return view_; }
    const std::shared_ptr<gpu::Sampler>& sampler() const { return sampler_; }
    const std::shared_ptr<gpu::BindGroup>& bind_group() const { return bind_group_; }
    // The same texture with nearest sampling (the bind group itself when the texture samples
    // nearest), for quads whose texels land one for one on target pixels: there every filter gives
    // the texel itself, and nearest sampling is the cheapest way to read it.
    const std::shared_ptr<gpu::BindGroup>& texel_bind_group() const { return texel_bind_group_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    GpuTexture() = default;
    std::shared_ptr<gpu::Texture> texture_;
    std::shared_ptr<gpu::TextureView> view_;
    std::shared_ptr<gpu::Sampler> sampler_;
    std::shared_ptr<gpu::BindGroup> bind_group_;
    std::shared_ptr<gpu::BindGroup> texel_bind_group_;
    uint32_t width_ = 0, height_ = 0;
    CounterHold counted_;
};

}  // namespace lumo::lumo_render
