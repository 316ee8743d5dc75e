// The OpenGL ES device and queue. Command buffers are replayed into GL at submit; each submission
// ends with a fence, which Device::poll waits on before it maps read-back buffers (their bytes are
// copied out of GL at that moment, so a mapped range stays readable without the context).
#pragma once

#include "engine/gpu/device.h"
#include "engine/gpu/gles/resources.h"

#include <memory>

namespace lumo::gpu::gles {

// Queue half of the back end: uploads, read-backs and submission work on a DeviceState held by
// shared ownership. A queue that a caller keeps therefore keeps that state alive even after the
// device object is gone.
class GlesQueue final : public Queue {
public:
    explicit GlesQueue(std::shared_ptr<DeviceState> state) : state_(std::move(state)) {}
    VoidResult write_buffer(Buffer& buffer, uint64_t offset, std::span<const uint8_t> data) override;
    VoidResult write_texture(const ImageCopyTexture& destination, std::span<const uint8_t> data, const ImageDataLayout& layout,
                             Extent3d size) override;
    VoidResult read_texture(const ImageCopyTexture& source, std::span<uint8_t> data, const ImageDataLayout& layout,
                            Extent3d size) override;
    using Queue::submit;
    // Takes the command buffers by value, so the caller moves them in. Declaring this override
    // alone would hide any other submit overload of the base class; the using-declaration keeps
    // those callable.
    Result<SubmissionIndex> submit(std::vector<CommandBuffer> buffers) override;

private:
    std::shared_ptr<DeviceState> state_;
};

// Device half of the back end. Resource creation goes through the protected do_create_ overrides,
// which the base class's interface calls into.
class GlesDevice final : public Device {
public:
    GlesDevice(std::shared_ptr<DeviceState> state, AdapterInfo info, std::string label);

    // The reference points into the shared state, so it must not be kept beyond the last owner of
    // that state.
    const Limits& limits() const override { return state_->limits; }
    const AdapterInfo& adapter_info() const override { return info_; }
    const std::string& label() const override { return label_; }
    // Hands out the one stored queue, so repeated calls share the same object.
    std::shared_ptr<Queue> queue() override { return queue_; }
    VoidResult poll(Maintain maintain) override;
    std::unique_ptr<DeviceScope> enter_scope() override;

protected:
    // The address of the shared state stands for the device: two objects built on one DeviceState
    // report the same identity.
    const void* identity() const override { return state_.get(); }
    Result<std::shared_ptr<Buffer>> do_create_buffer(const BufferDescriptor& desc, std::span<const uint8_t> contents) override;
    Result<std::shared_ptr<Texture>> do_create_texture(const TextureDescriptor& desc, bool zero_fill) override;
    Result<std::shared_ptr<Sampler>> do_create_sampler(const SamplerDescriptor& desc) override;
    Result<std::shared_ptr<BindGroupLayout>> do_create_bind_group_layout(const BindGroupLayoutDescriptor& desc) override;
    Result<std::shared_ptr<BindGroup>> do_create_bind_group(const BindGroupDescriptor& desc, std::vector<BindGroupEntry> sorted) override;
    Result<std::shared_ptr<ShaderModule>> do_create_shader_module(const ShaderModuleDescriptor& desc) override;
    Result<std::shared_ptr<PipelineLayout>> do_create_pipeline_layout(const PipelineLayoutDescriptor& desc) override;
    Result<std::shared_ptr<RenderPipeline>> do_create_render_pipeline(const RenderPipelineDescriptor& desc) override;

private:
    std::shared_ptr<DeviceState> state_;
    AdapterInfo info_;
    std::string label_;
    std::shared_ptr<GlesQueue> queue_;
};

}  // namespace lumo::gpu::gles
