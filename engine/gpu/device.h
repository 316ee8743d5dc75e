// The objects of the GPU layer, shaped like WebGPU's: a device makes buffers, textures and their
// views, samplers, bind groups, shader modules and render pipelines; a command encoder records render
// passes and copies into a command buffer that the queue submits; read-back buffers are mapped
// asynchronously and their callbacks run inside Device::poll.
//
// Validation that does not depend on the back end lives here (sizes against the device limits,
// usages, copy layouts, draw ranges), so every back end refuses the same things with the same
// messages. Failures are error values; nothing here ends the process.
//
// Threads: every object may be used from any thread; a back end serialises its own GPU work.
// Commands are recorded on the CPU and run at Queue::submit, in order; Queue::write_buffer and
// write_texture take effect before any command submitted after them and after every command
// submitted before them.
#pragma once

#include "engine/gpu/types.h"
#include "engine/utils/error.h"

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace lumo::gpu {

class Device;
class RenderPass;

// What every GPU object has: a label and the device that made it.
class Object {
public:
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    const std::string& label() const { return label_; }
    // The device that made the object (an identity, never dereferenced by users).
    const void* owner() const { return owner_; }

protected:
    Object(const void* owner, std::string label) : owner_(owner), label_(std::move(label)) {}

private:
    const void* owner_;
    std::string label_;
};

enum class MapState : uint8_t { Unmapped, Pending, Mapped };

class Buffer : public Object {
public:
    // Called once with the outcome of map_async, inside Device::poll on the polling thread (or at
    // once when the request itself is invalid, or with an error when the buffer is unmapped or
    // released before the map completed).
    using MapCallback = std::function<void(VoidResult)>;

    uint64_t size() const { return size_; }
    uint32_t usage() const { return usage_; }

    virtual MapState map_state() const = 0;
    // Requests a read map of [offset, offset + size) (size 0: to the end). The buffer needs MAP_READ;
    // offset is a multiple of 8, size a multiple of 4.
    virtual void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) = 0;
    // The mapped bytes; empty unless the buffer is mapped.
    virtual std::span<const uint8_t> mapped_range() const = 0;
    // Writable mapped bytes of a buffer mapped at creation; empty otherwise.
    virtual std::span<uint8_t> mapped_range_mut() = 0;
    // Ends a mapping (a pending map is aborted: its callback gets an error).
    virtual void unmap() = 0;

protected:
    Buffer(const void* owner, const BufferDescriptor& desc) : Object(owner, desc.label), size_(desc.size), usage_(desc.usage) {}

private:
    uint64_t size_;
    uint32_t usage_;
};

class Texture : public Object, public std::enable_shared_from_this<Texture> {
public:
    const TextureDescriptor& descriptor() const { return desc_; }
    uint32_t width() const { return desc_.size.width; }
    uint32_t height() const { return desc_.size.height; }
    TextureFormat format() const { return desc_.format; }
    uint32_t usage() const { return desc_.usage; }
    uint32_t mip_level_count() const { return desc_.mip_level_count; }

    // The default view (the whole texture in its own format).
    std::shared_ptr<TextureView> create_view();

protected:
    explicit Texture(const void* owner, const TextureDescriptor& desc) : Object(owner, desc.label), desc_(desc) {}
    virtual std::shared_ptr<TextureView> make_view(std::shared_ptr<Texture> self) = 0;

private:
    TextureDescriptor desc_;
};

class TextureView : public Object {
public:
    const std::shared_ptr<Texture>& texture() const { return texture_; }

protected:
    TextureView(const void* owner, std::shared_ptr<Texture> texture)
        : Object(owner, texture->label()), texture_(std::move(texture)) {}

private:
    std::shared_ptr<Texture> texture_;
};

class Sampler : public Object {
public:
    const SamplerDescriptor& descriptor() const { return desc_; }

protected:
    Sampler(const void* owner, const SamplerDescriptor& desc) : Object(owner, desc.label), desc_(desc) {}

private:
    SamplerDescriptor desc_;
};

class BindGroupLayout : public Object {
public:
    // Entries sorted by binding number.
    const std::vector<BindGroupLayoutEntry>& entries() const { return entries_; }
    const BindGroupLayoutEntry* find(uint32_t binding) const;
    // Number of uniform buffers with dynamic offsets (they take offsets in binding order).
    uint32_t dynamic_offset_count() const { return dynamic_count_; }
    // Same entries (WebGPU compares layouts by content).
    bool compatible_with(const BindGroupLayout& other) const;

protected:
    BindGroupLayout(const void* owner, const BindGroupLayoutDescriptor& desc);

private:
    std::vector<BindGroupLayoutEntry> entries_;
    uint32_t dynamic_count_ = 0;
};

class BindGroup : public Object {
public:
    const std::shared_ptr<BindGroupLayout>& layout() const { return layout_; }
    // Entries sorted by binding number, one per layout entry.
    const std::vector<BindGroupEntry>& entries() const { return entries_; }

protected:
    BindGroup(const void* owner, const BindGroupDescriptor& desc, std::vector<BindGroupEntry> sorted)
        : Object(owner, desc.label), layout_(desc.layout), entries_(std::move(sorted)) {}

private:
    std::shared_ptr<BindGroupLayout> layout_;
    std::vector<BindGroupEntry> entries_;
};

class ShaderModule : public Object {
protected:
    using Object::Object;
};

class PipelineLayout : public Object {
public:
    const std::vector<std::shared_ptr<BindGroupLayout>>& bind_group_layouts() const { return layouts_; }

protected:
    PipelineLayout(const void* owner, const PipelineLayoutDescriptor& desc)
        : Object(owner, desc.label), layouts_(desc.bind_group_layouts) {}

private:
    std::vector<std::shared_ptr<BindGroupLayout>> layouts_;
};

class RenderPipeline : public Object {
public:
    const std::shared_ptr<PipelineLayout>& layout() const { return layout_; }
    const std::vector<VertexBufferLayout>& vertex_buffers() const { return vertex_buffers_; }
    const std::vector<ColorTargetState>& targets() const { return targets_; }

protected:
    RenderPipeline(const void* owner, const RenderPipelineDescriptor& desc)
        : Object(owner, desc.label),
          layout_(desc.layout),
          vertex_buffers_(desc.vertex.buffers),
          targets_(desc.fragment ? desc.fragment->targets : std::vector<ColorTargetState>{}) {}

private:
    std::shared_ptr<PipelineLayout> layout_;
    std::vector<VertexBufferLayout> vertex_buffers_;
    std::vector<ColorTargetState> targets_;
};

// ---------------------------------------------------------------------------------------------
// Recorded commands (back ends replay them at submit).

namespace command {
inline constexpr size_t MAX_DYNAMIC_OFFSETS = 8;

struct BeginRenderPass {
    RenderPassDescriptor desc;
};
struct EndRenderPass {};
struct SetPipeline {
    std::shared_ptr<RenderPipeline> pipeline;
};
struct SetBindGroup {
    uint32_t index = 0;
    std::shared_ptr<BindGroup> group;
    std::array<uint32_t, MAX_DYNAMIC_OFFSETS> offsets{};
    uint32_t offset_count = 0;
};
struct SetVertexBuffer {
    uint32_t slot = 0;
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
    uint64_t size = 0;  // resolved: never 0 for a non-empty binding
};
struct SetIndexBuffer {
    std::shared_ptr<Buffer> buffer;
    IndexFormat format = IndexFormat::Uint16;
    uint64_t offset = 0;
    uint64_t size = 0;
};
struct SetViewport {
    float x = 0, y = 0, width = 0, height = 0, min_depth = 0, max_depth = 1;
};
struct SetScissorRect {
    uint32_t x = 0, y = 0, width = 0, height = 0;
};
struct Draw {
    uint32_t vertex_count = 0, instance_count = 1, first_vertex = 0, first_instance = 0;
};
struct DrawIndexed {
    uint32_t index_count = 0, instance_count = 1, first_index = 0;
    int32_t base_vertex = 0;
    uint32_t first_instance = 0;
};
struct CopyTextureToBuffer {
    ImageCopyTexture source;
    ImageCopyBuffer destination;  // bytes_per_row and rows_per_image resolved
    Extent3d size;
};
struct CopyTextureToTexture {
    ImageCopyTexture source;
    ImageCopyTexture destination;
    Extent3d size;
};
}  // namespace command

using Command = std::variant<command::BeginRenderPass, command::EndRenderPass, command::SetPipeline,
                             command::SetBindGroup, command::SetVertexBuffer, command::SetIndexBuffer,
                             command::SetViewport, command::SetScissorRect, command::Draw,
                             command::DrawIndexed, command::CopyTextureToBuffer, command::CopyTextureToTexture>;

// Finished commands. An encoder that saw an invalid command yields a buffer that carries the error;
// submitting it runs nothing and returns the error.
class CommandBuffer {
public:
    CommandBuffer() = default;
    CommandBuffer(CommandBuffer&&) noexcept = default;
    CommandBuffer& operator=(CommandBuffer&&) noexcept = default;

    const std::string& label() const { return label_; }
    const std::vector<Command>& commands() const { return commands_; }
    const std::optional<Error>& error() const { return error_; }
    const void* owner() const { return owner_; }

private:
    friend class CommandEncoder;
    const void* owner_ = nullptr;
    std::string label_;
    std::vector<Command> commands_;
    std::optional<Error> error_;
};

class CommandEncoder {
public:
    CommandEncoder(CommandEncoder&&) noexcept = default;
    CommandEncoder& operator=(CommandEncoder&&) noexcept = default;

    const std::string& label() const { return buffer_.label_; }
    // The first validation error recorded so far.
    const std::optional<Error>& error() const { return buffer_.error_; }

    // The pass records into this encoder until it ends (end() or its destruction); the encoder
    // must outlive it and records nothing else meanwhile.
    RenderPass begin_render_pass(const RenderPassDescriptor& desc);
    // The buffer copy needs bytes_per_row as a multiple of 256 and at least width × 4.
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination, Extent3d size);
    void copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination, Extent3d size);
    CommandBuffer finish() &&;

private:
    friend class Device;
    friend class RenderPass;
    CommandEncoder(const void* owner, const Limits& limits, std::string label);
    void fail(Error error);
    bool failed() const { return buffer_.error_.has_value(); }
    void record(Command command) { buffer_.commands_.push_back(std::move(command)); }
    bool check_owner(const Object* object, std::string_view what);

    Limits limits_;
    CommandBuffer buffer_;
    bool in_pass_ = false;
};

// Records one render pass; see CommandEncoder::begin_render_pass.
class RenderPass {
public:
    RenderPass(RenderPass&& other) noexcept;
    RenderPass& operator=(RenderPass&&) = delete;
    RenderPass(const RenderPass&) = delete;
    ~RenderPass() { end(); }

    void set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline);
    void set_bind_group(uint32_t index, const std::shared_ptr<BindGroup>& group, std::span<const uint32_t> dynamic_offsets = {});
    // size 0: the rest of the buffer.
    void set_vertex_buffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset = 0, uint64_t size = 0);
    void set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, uint64_t offset = 0, uint64_t size = 0);
    // In framebuffer pixels, origin at the top-left.
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
    void set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    void draw(uint32_t vertex_count, uint32_t instance_count = 1, uint32_t first_vertex = 0, uint32_t first_instance = 0);
    void draw_indexed(uint32_t index_count, uint32_t instance_count = 1, uint32_t first_index = 0, int32_t base_vertex = 0,
                      uint32_t first_instance = 0);
    void end();

private:
    friend class CommandEncoder;
    RenderPass(CommandEncoder* encoder, uint32_t width, uint32_t height, std::vector<TextureFormat> formats,
               std::vector<const Texture*> attachments)
        : encoder_(encoder), width_(width), height_(height), formats_(std::move(formats)), attachments_(std::move(attachments)) {}
    bool ready_to_draw();
    // Whether the bound buffers of the given step mode hold elements [0, end).
    bool check_vertex_range(VertexStepMode mode, uint64_t end);

    struct BoundVertexBuffer {
        std::shared_ptr<Buffer> buffer;
        uint64_t size = 0;
    };
    struct BoundGroup {
        std::shared_ptr<BindGroup> group;
    };

    CommandEncoder* encoder_;
    uint32_t width_ = 0, height_ = 0;
    std::vector<TextureFormat> formats_;
    std::vector<const Texture*> attachments_;  // a pass may not sample what it draws into
    std::shared_ptr<RenderPipeline> pipeline_;
    std::array<BoundGroup, 8> groups_{};
    std::array<BoundVertexBuffer, 16> vertex_buffers_{};
    std::shared_ptr<Buffer> index_buffer_;
    IndexFormat index_format_ = IndexFormat::Uint16;
    uint64_t index_size_ = 0;
};

class Queue {
public:
    virtual ~Queue() = default;
    // offset and data size multiples of 4; the buffer needs COPY_DST and must not be mapped.
    virtual VoidResult write_buffer(Buffer& buffer, uint64_t offset, std::span<const uint8_t> data) = 0;
    // Writes rows of texels; bytes_per_row is needed when the copy has more than one row.
    virtual VoidResult write_texture(const ImageCopyTexture& destination, std::span<const uint8_t> data,
                                     const ImageDataLayout& layout, Extent3d size) = 0;
    // Copies rows of texels (RGBA bytes as stored) into `data` at once, after every command submitted
    // before: the caller waits for the GPU. The texture needs COPY_SRC; bytes_per_row is needed when
    // the copy has more than one row. On an error nothing is written.
    virtual VoidResult read_texture(const ImageCopyTexture& source, std::span<uint8_t> data, const ImageDataLayout& layout,
                                    Extent3d size) = 0;
    // Runs the command buffers in order. When any of them is invalid, nothing runs and its error is
    // returned. The index identifies the submission for Device::poll.
    virtual Result<SubmissionIndex> submit(std::vector<CommandBuffer> buffers) = 0;
    Result<SubmissionIndex> submit(CommandBuffer buffer);
};

// See Device::enter_scope.
class DeviceScope {
public:
    virtual ~DeviceScope() = default;
};

class Device : public std::enable_shared_from_this<Device> {
public:
    virtual ~Device() = default;

    virtual const Limits& limits() const = 0;
    virtual const AdapterInfo& adapter_info() const = 0;
    virtual const std::string& label() const = 0;
    virtual std::shared_ptr<Queue> queue() = 0;

    Result<std::shared_ptr<Buffer>> create_buffer(const BufferDescriptor& desc);
    // A buffer holding `contents` (padded with zeros to a multiple of 4 bytes).
    Result<std::shared_ptr<Buffer>> create_buffer_init(const std::string& label, uint32_t usage, std::span<const uint8_t> contents);
    // Checks the size against the device's limits before anything is made.
    Result<std::shared_ptr<Texture>> create_texture(const TextureDescriptor& desc);
    // A one-level texture filled with tight rows of `data` (needs COPY_DST).
    Result<std::shared_ptr<Texture>> create_texture_with_data(const TextureDescriptor& desc, std::span<const uint8_t> data);
    Result<std::shared_ptr<Sampler>> create_sampler(const SamplerDescriptor& desc);
    Result<std::shared_ptr<BindGroupLayout>> create_bind_group_layout(const BindGroupLayoutDescriptor& desc);
    Result<std::shared_ptr<BindGroup>> create_bind_group(const BindGroupDescriptor& desc);
    Result<std::shared_ptr<ShaderModule>> create_shader_module(const ShaderModuleDescriptor& desc);
    Result<std::shared_ptr<PipelineLayout>> create_pipeline_layout(const PipelineLayoutDescriptor& desc);
    Result<std::shared_ptr<RenderPipeline>> create_render_pipeline(const RenderPipelineDescriptor& desc);
    CommandEncoder create_command_encoder(std::string label = {});

    // Runs completed work's callbacks (buffer maps). Wait blocks until everything submitted so far is
    // done; WaitForSubmission until that submission is. An error means waiting failed (the pending
    // maps then fail too).
    virtual VoidResult poll(Maintain maintain) = 0;

    // Keeps the device bound to the calling thread until the returned object is destroyed, so a burst
    // of calls (one frame) binds once; other threads wait for the scope to end. Every call works
    // without a scope too. Back ends without thread affinity return an empty scope.
    virtual std::unique_ptr<DeviceScope> enter_scope() { return std::make_unique<DeviceScope>(); }

protected:
    Device() = default;
    virtual Result<std::shared_ptr<Buffer>> do_create_buffer(const BufferDescriptor& desc, std::span<const uint8_t> contents) = 0;
    // zero_fill: give the texture zero texels (WebGPU's initial contents); false when the caller
    // writes every texel at once.
    virtual Result<std::shared_ptr<Texture>> do_create_texture(const TextureDescriptor& desc, bool zero_fill) = 0;
    virtual Result<std::shared_ptr<Sampler>> do_create_sampler(const SamplerDescriptor& desc) = 0;
    virtual Result<std::shared_ptr<BindGroupLayout>> do_create_bind_group_layout(const BindGroupLayoutDescriptor& desc) = 0;
    virtual Result<std::shared_ptr<BindGroup>> do_create_bind_group(const BindGroupDescriptor& desc,
                                                                     std::vector<BindGroupEntry> sorted) = 0;
    virtual Result<std::shared_ptr<ShaderModule>> do_create_shader_module(const ShaderModuleDescriptor& desc) = 0;
    virtual Result<std::shared_ptr<PipelineLayout>> do_create_pipeline_layout(const PipelineLayoutDescriptor& desc) = 0;
    virtual Result<std::shared_ptr<RenderPipeline>> do_create_render_pipeline(const RenderPipelineDescriptor& desc) = 0;

    // The identity that this device's objects carry as owner() (the device itself by default).
    virtual const void* identity() const { return this; }

private:
    VoidResult validate_texture(const TextureDescriptor& desc) const;
};

// Checks shared by the back ends' queues; `owner` is the device identity.
VoidResult validate_write_buffer(const void* owner, const Buffer& buffer, uint64_t offset, size_t size);
// Returns the resolved bytes per row.
Result<uint64_t> validate_write_texture(const void* owner, const ImageCopyTexture& destination, size_t data_size,
                                        const ImageDataLayout& layout, Extent3d size);
Result<uint64_t> validate_read_texture(const void* owner, const ImageCopyTexture& source, size_t data_size,
                                       const ImageDataLayout& layout, Extent3d size);

}  // namespace lumo::gpu
