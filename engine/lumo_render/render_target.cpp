/*
 * Creates the renderer's textures and render targets, fills textures from CPU images and copies
 * rendered pixels back to the CPU. Pixels can come back in two ways: copy_to_readback records a
 * copy into a buffer that read_pixels maps once the encoder's commands have been submitted, while
 * read_target_pages asks the queue directly. The create functions build their GPU objects inside a
 * lambda, so any failing step ends in one logged error. Memory totals live in process-wide
 * atomics, and a CounterHold in each finished object carries its share of them.
 */
#include "engine/lumo_render/render_target.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::lumo_render {

namespace {
constexpr const char* LOG_TARGET = "lumo::lumo_render::render_target";

// The byte and object counts rise and fall with the objects that hold them. The last two, textures
// created and bytes uploaded, only grow. They are atomic so that threads can update them without a
// lock.
std::atomic<int64_t> g_render_target_bytes{0};
std::atomic<int64_t> g_render_target_objects{0};
std::atomic<int64_t> g_texture_bytes{0};
std::atomic<int64_t> g_texture_objects{0};
std::atomic<uint64_t> g_textures_created{0};
std::atomic<uint64_t> g_uploaded_bytes{0};

// Widening to 64 bits comes before the multiplication; 65536 × 65536 × 4 would wrap to zero in 32
// bits. A 1920 × 1080 image counts as 8,294,400 bytes.
int64_t rgba_bytes(uint32_t width, uint32_t height) { return static_cast<int64_t>(uint64_t{width} * height * 4); }

// The image's pixels when they cover width × height × 4 bytes.
Result<std::span<const uint8_t>> image_bytes(const RgbaImageView& image) {
    // A 2 × 2 image needs 16 bytes: with 15 it is refused, with 20 the first 16 are used. The
    // returned span still points into the caller's pixels, so these must outlive its use.
    uint64_t needed = uint64_t{image.width} * image.height * 4;
    if (image.pixels.size() < needed) {
        return Error::format("image of {}x{} holds {} bytes, {} needed", image.width, image.height, image.pixels.size(), needed);
    }
    return image.pixels.first(static_cast<size_t>(needed));
}

gpu::SamplerDescriptor clamp_sampler(const char* label, gpu::FilterMode filter) {
    gpu::SamplerDescriptor s;
    s.label = label;
    // Clamping keeps samples at the border from picking up colour from the opposite edge.
    s.address_mode_u = s.address_mode_v = s.address_mode_w = gpu::AddressMode::ClampToEdge;
    s.mag_filter = s.min_filter = filter;
    s.mipmap_filter = gpu::FilterMode::Nearest;
    s.lod_min_clamp = 0.0f;
    s.lod_max_clamp = 32.0f;
    s.anisotropy_clamp = 1;
    return s;
}

Result<std::shared_ptr<gpu::BindGroup>> texture_bind_group(const GpuDevice& gpu, const char* label,
                                                           const std::shared_ptr<gpu::TextureView>& view,
                                                           const std::shared_ptr<gpu::Sampler>& sampler) {
    // Slot 0 is the view and slot 1 the sampler. This must match texture_layout, which is shared
    // by the bind groups of render targets and textures.
    return gpu.device->create_bind_group({label, gpu.texture_layout, {{0, view}, {1, sampler}}});
}
}  // namespace

// Each counter is loaded on its own, so while other threads create or release objects the values
// need not belong to one moment.
GpuMemoryCounters gpu_memory_counters() {
    return {g_render_target_bytes.load(), g_render_target_objects.load(), g_texture_bytes.load(),
            g_texture_objects.load(),     g_textures_created.load(),      g_uploaded_bytes.load()};
}

// ---------------------------------------------------------------------------------------------

CounterHold::CounterHold(std::atomic<int64_t>* bytes, std::atomic<int64_t>* objects, int64_t amount)
    : bytes_(bytes), objects_(objects), amount_(amount) {
    // The amount is remembered and later subtracted unchanged, so the totals balance whatever
    // happens to the object in between.
    bytes_->fetch_add(amount_);
    objects_->fetch_add(1);
}

// The source is left with null pointers, which release treats as nothing held. An object moved
// several times, for example out of create, is thus still counted once.
CounterHold::CounterHold(CounterHold&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)), objects_(std::exchange(other.objects_, nullptr)), amount_(other.amount_) {}

CounterHold& CounterHold::operator=(CounterHold&& other) noexcept {
    if (this != &other) {
        // The share held so far has to be given back before it is overwritten, or it would stay in
        // the totals for good. The self-assignment test keeps an object from releasing its own
        // live share.
        release();
        bytes_ = std::exchange(other.bytes_, nullptr);
        objects_ = std::exchange(other.objects_, nullptr);
        amount_ = other.amount_;
    }
    return *this;
}

void CounterHold::release() {
    // Makes a second release, or one after a move, do nothing.
    if (bytes_ == nullptr) return;
    bytes_->fetch_sub(amount_);
    objects_->fetch_sub(1);
    bytes_ = nullptr;
    objects_ = nullptr;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Maps the whole of a buffer whose copy was submitted, waiting for the GPU, and checks that the
// mapping holds `needed` bytes (left unmapped when it does not).
Result<std::span<const uint8_t>> map_for_reading(const GpuDevice& gpu, gpu::Buffer& buffer, uint64_t needed) {
    struct Outcome {
        bool called = false;
        VoidResult result;
    };
    // Shared with the callback, so that a callback running after this function has returned still
    // writes to live memory.
    auto outcome = std::make_shared<Outcome>();
    buffer.map_async(gpu::MapMode::Read, 0, 0, [outcome](VoidResult r) {
        outcome->called = true;
        outcome->result = std::move(r);
    });
    // Mapping is asynchronous; waiting here gives the callback its chance to run before the
    // outcome is read.
    auto polled = gpu.device->poll(gpu::Maintain::wait());
    // A failed wait is only logged. Whether the mapping worked is decided by the callback's
    // outcome below.
    if (polled.is_error()) LOG_WARN(LOG_TARGET, "read-back wait failed: {}", polled.error().to_string());
    if (!outcome->called) return Error("map_async callback dropped");
    if (outcome->result.is_error()) {
        LOG_WARN(LOG_TARGET, "read-back map failed: {}", outcome->result.error().to_string());
        return Error("buffer map failed");
    }
    std::span<const uint8_t> mapped = buffer.mapped_range();
    if (mapped.size() < needed) {
        buffer.unmap();
        return Error("buffer map failed");
    }
    return mapped;
}

// Copies `rows` rows of `row_bytes` from rows `padded_row` apart into `out`.
void unpad_rows(std::span<const uint8_t> mapped, uint32_t row_bytes, uint32_t padded_row, uint32_t rows, uint8_t* out) {
    // With 400-byte rows kept 512 bytes apart, row 2 is read from byte 1024 and written to byte
    // 800. The padding at the end of a row is skipped.
    for (uint32_t r = 0; r < rows; ++r) std::memcpy(out + size_t{r} * row_bytes, mapped.data() + size_t{r} * padded_row, row_bytes);
}
}  // namespace

// Call this only after the encoder used in copy_to_readback has been finished and submitted; the
// wait inside covers submitted work only. The result is tightly packed, four bytes per pixel.
Result<std::vector<uint8_t>> ReadbackRequest::read_pixels(const GpuDevice& gpu) const {
    // Returning early also protects the height_ - 1 below, which would wrap around for a height of
    // zero.
    if (width_ == 0 || height_ == 0) return std::vector<uint8_t>{};
    // The last row needs no padding behind it. Three rows of 400 bytes, 512 apart, need 2 × 512 +
    // 400 = 1424 mapped bytes and give 1200 bytes of output.
    std::span<const uint8_t> mapped = TRY(map_for_reading(gpu, *buffer_, uint64_t{padded_row_} * (height_ - 1) + row_bytes_));
    std::vector<uint8_t> out(size_t{row_bytes_} * height_);
    unpad_rows(mapped, row_bytes_, padded_row_, height_, out.data());
    // The mapped span is invalid after this, so the rows have to be copied out first.
    buffer_->unmap();
    return out;
}

Result<utils::PageBytes> read_target_pages(const GpuDevice& gpu, const RenderTarget& target) {
    auto scope = gpu.device->enter_scope();
    const uint32_t w = target.physical_width(), h = target.physical_height();
    utils::PageBytes out(size_t{w} * h * 4);
    // Rows are requested at w × 4 bytes, without padding, so the pixels land in their final place
    // and no unpadding step follows.
    TRY(gpu.queue->read_texture({target.texture(), 0, {0, 0, 0}}, out, {0, w * 4, h}, {w, h, 1}));
    return out;
}

// ---------------------------------------------------------------------------------------------

std::array<SpriteVertex, 6> RenderTarget::quad_vertices(uint32_t logical_width, uint32_t logical_height) {
    // A size of zero becomes 1, so the quad never collapses to nothing.
    const float l = static_cast<float>(std::max<uint32_t>(logical_width, 1));
    const float k = static_cast<float>(std::max<uint32_t>(logical_height, 1));
    auto v = [](float x, float y, float u, float vv) { return SpriteVertex{x, y, 0, 1, 1, 1, 1, u, vv}; };
    // Texture row 0 (v = 0) is drawn at y = 0.
    return {v(0, k, 0, 1), v(0, 0, 0, 0), v(l, k, 1, 1), v(l, k, 1, 1), v(0, 0, 0, 0), v(l, 0, 1, 0)};
}

// The logical size sets the quad's extent and the physical size the texture's pixels. A target of
// 1280 × 720 logical units can so hold 1920 × 1080 pixels and still be placed in logical
// coordinates.
Result<RenderTarget> RenderTarget::create(const GpuDevice& gpu, uint32_t logical_width, uint32_t logical_height,
                                          uint32_t physical_width, uint32_t physical_height, std::string_view label) {
    RenderTarget rt;
    rt.logical_width_ = logical_width;
    rt.logical_height_ = logical_height;
    // Textures may not have a zero dimension, so a minimised window, for instance, still gets a 1
    // × 1 target.
    rt.physical_width_ = std::max<uint32_t>(physical_width, 1);
    rt.physical_height_ = std::max<uint32_t>(physical_height, 1);
    // TRY returns from the lambda, not from create, which brings all failures to the single log
    // statement below. The half-built target is then dropped with whatever it already owned.
    auto build = [&]() -> VoidResult {
        auto scope = gpu.device->enter_scope();
        gpu::TextureDescriptor desc;
        desc.label = std::string(label);
        desc.size = {rt.physical_width_, rt.physical_height_, 1};
        desc.format = gpu::TextureFormat::Rgba8UnormSrgb;
        // A target is drawn into, sampled by later draws, and copied from for read-back, so it
        // needs these uses declared up front; they cannot be added to an existing texture.
        desc.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::COPY_DST | gpu::TextureUsage::TEXTURE_BINDING |
                     gpu::TextureUsage::RENDER_ATTACHMENT;
        rt.texture_ = TRY(gpu.device->create_texture(desc));
        rt.view_ = rt.texture_->create_view();
        rt.sampler_ = TRY(gpu.device->create_sampler(clamp_sampler("lumo_render.rendertarget_sampler", gpu::FilterMode::Nearest)));
        rt.bind_group_ = TRY(texture_bind_group(gpu, "lumo_render.rendertarget_bind_group", rt.view_, rt.sampler_));
        auto vertices = quad_vertices(logical_width, logical_height);
        rt.quad_ = TRY(gpu.device->create_buffer_init(
            "lumo_render.rendertarget_quad_vb", gpu::BufferUsage::VERTEX,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(vertices.data()), sizeof(vertices))));
        return {};
    };
    if (auto built = build(); built.is_error()) {
        LOG_ERROR(LOG_TARGET, "render target \"{}\" ({}x{}) could not be created: {}", label, rt.physical_width_,
                  rt.physical_height_, built.error().to_string());
        return built.release_error();
    }
    // Counted only once everything exists, so a failed attempt never shows in the totals.
    rt.counted_ = CounterHold(&g_render_target_bytes, &g_render_target_objects, rgba_bytes(rt.physical_width_, rt.physical_height_));
    return rt;
}

// The mesh shares ownership of the vertex buffer. Its byte range is left at 0, meaning the whole
// buffer, and without indices first and end count vertices.
Mesh RenderTarget::quad_mesh() const {
    Mesh mesh;
    mesh.vertex_buffer = quad_;
    mesh.first = 0;
    mesh.end = 6;
    return mesh;
}

// Only records the copy; no pixels are available until the encoder's commands have been submitted
// and read_pixels is called on the returned request.
Result<ReadbackRequest> RenderTarget::copy_to_readback(const GpuDevice& gpu, gpu::CommandEncoder& encoder) const {
    ReadbackRequest req;
    req.width_ = physical_width_;
    req.height_ = physical_height_;
    req.row_bytes_ = physical_width_ * 4;
    // Texture-to-buffer copies require aligned row lengths, so rows may be further apart in the
    // buffer than they are long. Both lengths are kept because read_pixels needs them to remove
    // the padding.
    req.padded_row_ = static_cast<uint32_t>(gpu::padded_bytes_per_row(req.row_bytes_));
    auto buffer = gpu.device->create_buffer({"lumo_render.render_target.readback", uint64_t{req.padded_row_} * req.height_,
                                             gpu::BufferUsage::MAP_READ | gpu::BufferUsage::COPY_DST, false});
    if (buffer.is_error()) {
        LOG_ERROR(LOG_TARGET, "read-back buffer for \"{}\" could not be created: {}", texture_->label(), buffer.error().to_string());
        return buffer.release_error();
    }
    req.buffer_ = buffer.release_value();
    encoder.copy_texture_to_buffer({texture_, 0, {0, 0, 0}}, {req.buffer_, {0, req.padded_row_, req.height_}},
                                   {req.width_, req.height_, 1});
    return req;
}

// ---------------------------------------------------------------------------------------------

VoidResult PresentTarget::configure(const GpuDevice& gpu, const gpu::SurfaceConfiguration& config) {
    const uint32_t w = std::max<uint32_t>(config.width, 1);
    const uint32_t h = std::max<uint32_t>(config.height, 1);
    // Comparing with the raised sizes lets a repeated 0 × 0 configuration reuse the 1 × 1 texture.
    // Only width and height are taken from config; the format is the target's own.
    if (offscreen_ && width_ == w && height_ == h) return {};
    gpu::TextureDescriptor desc;
    desc.label = "nodwell offscreen present";
    desc.size = {w, h, 1};
    desc.format = format_;
    desc.usage = gpu::TextureUsage::COPY_SRC | gpu::TextureUsage::RENDER_ATTACHMENT;
    auto texture = gpu.device->create_texture(desc);
    if (texture.is_error()) {
        LOG_ERROR(LOG_TARGET, "present texture ({}x{}) could not be created: {}", w, h, texture.error().to_string());
        return texture.release_error();
    }
    // The members change only after creation has succeeded, so a failure leaves the previous
    // texture and size in place.
    offscreen_ = texture.release_value();
    width_ = w;
    height_ = h;
    return {};
}

// ---------------------------------------------------------------------------------------------

Result<GpuTexture> GpuTexture::create(const GpuDevice& gpu, const RgbaImageView& image, std::string_view label,
                                      gpu::TextureFormat format, bool nearest) {
    GpuTexture t;
    t.width_ = image.width;
    t.height_ = image.height;
    auto build = [&]() -> VoidResult {
        // Checked before any GPU object is made, so an image with too few pixels costs nothing but
        // the error.
        auto bytes = TRY(image_bytes(image));
        auto scope = gpu.device->enter_scope();
        gpu::TextureDescriptor desc;
        desc.label = std::string(label);
        desc.size = {image.width, image.height, 1};
        desc.format = format;
        // COPY_DST is what lets write_image replace the pixels later.
        desc.usage = gpu::TextureUsage::COPY_DST | gpu::TextureUsage::TEXTURE_BINDING;
        t.texture_ = TRY(gpu.device->create_texture_with_data(desc, bytes));
        t.view_ = t.texture_->create_view();
        t.sampler_ = TRY(gpu.device->create_sampler(
            clamp_sampler("lumo_render.texture_sampler", nearest ? gpu::FilterMode::Nearest : gpu::FilterMode::Linear)));
        t.bind_group_ = TRY(texture_bind_group(gpu, "lumo_render.texture_bind_group", t.view_, t.sampler_));
        // A texture offers two bind groups: one with the filter asked for and one that reads exact
        // texels. When the filter is already nearest both are the same object, which saves a
        // second sampler and group.
        if (nearest) {
            t.texel_bind_group_ = t.bind_group_;
        } else {
            auto texel_sampler =
                TRY(gpu.device->create_sampler(clamp_sampler("lumo_render.texel_sampler", gpu::FilterMode::Nearest)));
            t.texel_bind_group_ = TRY(texture_bind_group(gpu, "lumo_render.texel_bind_group", t.view_, texel_sampler));
        }
        return {};
    };
    if (auto built = build(); built.is_error()) {
        LOG_ERROR(LOG_TARGET, "texture \"{}\" ({}x{}) could not be created: {}", label, image.width, image.height,
                  built.error().to_string());
        return built.release_error();
    }
    // The size is reckoned at four bytes per pixel, as image_bytes requires. The first upload is
    // not added to g_uploaded_bytes, which counts write_image calls only.
    t.counted_ = CounterHold(&g_texture_bytes, &g_texture_objects, rgba_bytes(image.width, image.height));
    g_textures_created.fetch_add(1);
    return t;
}

// Replaces the pixels in place, so the existing view and bind groups remain valid. The texture is
// never resized: an image of another size returns false without a log entry, and the caller needs
// a new texture for it.
bool GpuTexture::write_image(const GpuDevice& gpu, const RgbaImageView& image) {
    if (image.width != width_ || image.height != height_) return false;
    auto bytes = image_bytes(image);
    if (bytes.is_error()) {
        LOG_ERROR(LOG_TARGET, "texture \"{}\": {}", texture_->label(), bytes.error().to_string());
        return false;
    }
    // Counts the bytes handed to the queue, before the outcome of the write is known.
    g_uploaded_bytes.fetch_add(uint64_t{width_} * 4 * height_);
    auto written = gpu.queue->write_texture({texture_, 0, {0, 0, 0}}, *bytes, {0, width_ * 4, height_}, {width_, height_, 1});
    if (written.is_error()) {
        LOG_ERROR(LOG_TARGET, "texture \"{}\": upload failed: {}", texture_->label(), written.error().to_string());
        return false;
    }
    return true;
}

}  // namespace lumo::lumo_render
