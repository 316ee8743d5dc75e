/*
 * Runs recorded command buffers on OpenGL ES, moves data between host memory and GL objects, and
 * tracks when the GPU has finished. submit checks its buffers first, then an Executor replays the
 * commands, keeping bindings as plain state and pushing them to GL at the next draw. A submission
 * ends in a fence, or in glFinish if none can be made; poll retires fences oldest first, advances
 * last_completed and finishes the buffer maps that waited for it. Queue, device and executor share
 * one DeviceState, whose context must be current through a ContextGuard before GL is called.
 */
#include "engine/gpu/gles/device.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <cstdint>

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu::gles";
// How long poll waits for one submission before it gives up on it.
constexpr uint64_t WAIT_STEP_NS = 100'000'000;  // 0.1 s
constexpr int WAIT_STEPS = 300;                 // 30 s in all

// The switch has no default, so a compiler that checks enum switches can point out a new
// enumerator. GL_ONE at the end is reached only by a value outside the enum.
GLenum blend_factor(BlendFactor f) {
    switch (f) {
    case BlendFactor::Zero: return GL_ZERO;
    case BlendFactor::One: return GL_ONE;
    case BlendFactor::Src: return GL_SRC_COLOR;
    case BlendFactor::OneMinusSrc: return GL_ONE_MINUS_SRC_COLOR;
    case BlendFactor::SrcAlpha: return GL_SRC_ALPHA;
    case BlendFactor::OneMinusSrcAlpha: return GL_ONE_MINUS_SRC_ALPHA;
    case BlendFactor::Dst: return GL_DST_COLOR;
    case BlendFactor::OneMinusDst: return GL_ONE_MINUS_DST_COLOR;
    case BlendFactor::DstAlpha: return GL_DST_ALPHA;
    case BlendFactor::OneMinusDstAlpha: return GL_ONE_MINUS_DST_ALPHA;
    }
    return GL_ONE;
}

GLenum blend_op(BlendOperation op) {
    switch (op) {
    case BlendOperation::Add: return GL_FUNC_ADD;
    case BlendOperation::Subtract: return GL_FUNC_SUBTRACT;
    case BlendOperation::ReverseSubtract: return GL_FUNC_REVERSE_SUBTRACT;
    case BlendOperation::Min: return GL_MIN;
    case BlendOperation::Max: return GL_MAX;
    }
    return GL_FUNC_ADD;
}

// GL takes a byte offset through a pointer parameter while a buffer is bound to the matching
// target. The result must not be dereferenced.
const void* gl_offset(uint64_t offset) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(offset)); }

// Replays recorded commands into GL. The command buffer keeps every object alive meanwhile.
class Executor {
public:
    // index is the number this submission will get; texture-to-buffer copies stamp it on the
    // buffer they write, so that poll knows when the data is there.
    Executor(DeviceState& state, SubmissionIndex index) : state_(state), index_(index) {}

    void run(const CommandBuffer& buffer) {
        // std::visit picks the exec overload by command type, so a new command type does not
        // compile until it has one. Executor state carries over from one command to the next, and
        // also from one buffer to the next.
        for (const Command& c : buffer.commands()) std::visit([this](const auto& cmd) { exec(cmd); }, c);
    }

    // Unbinds what the replay may have left bound, so that later GL calls outside the executor do
    // not edit the last pipeline's vertex array or draw into a pass texture.
    void finish() {
        GL(glBindFramebuffer, GL_FRAMEBUFFER, 0);
        GL(glBindVertexArray, 0);
        GL(glUseProgram, 0);
    }

private:
    struct Group {
        const BindGroup* group = nullptr;
        std::array<uint32_t, command::MAX_DYNAMIC_OFFSETS> offsets{};
    };
    struct VertexBinding {
        GlesBuffer* buffer = nullptr;
        uint64_t offset = 0, size = 0;
    };

    // Called at both ends of a pass so that no binding leaks into the next one. It makes no GL
    // calls; clearing pipeline_applied_ and setting groups_dirty_ makes the first draw push
    // everything again.
    void reset_pass_state() {
        pipeline_ = nullptr;
        pipeline_applied_ = false;
        groups_ = {};
        groups_dirty_ = true;
        vertex_ = {};
        index_buffer_ = nullptr;
    }

    // Needs at least one attachment, as the first sets the pass size. A single attachment uses the
    // framebuffer its texture provides; several are joined in a temporary framebuffer that
    // EndRenderPass deletes.
    void exec(const command::BeginRenderPass& c) {
        const auto& atts = c.desc.color_attachments;
        const GlesTexture& first = static_cast<const GlesTextureView&>(*atts[0].view).gl_texture();
        pass_width_ = first.width();
        pass_height_ = first.height();
        if (atts.size() == 1) {
            pass_fbo_ = static_cast<const GlesTextureView&>(*atts[0].view).gl_texture().framebuffer();
            temp_fbo_ = false;
        } else {
            GL(glGenFramebuffers, 1, &pass_fbo_);
            temp_fbo_ = true;
        }
        GL(glBindFramebuffer, GL_FRAMEBUFFER, pass_fbo_);
        std::vector<GLenum> draw_buffers;
        if (temp_fbo_) {
            for (size_t i = 0; i < atts.size(); ++i) {
                GLuint name = static_cast<const GlesTextureView&>(*atts[i].view).gl_texture().name();
                GLenum slot = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i);
                GL(glFramebufferTexture2D, GL_FRAMEBUFFER, slot, GL_TEXTURE_2D, name, 0);
                draw_buffers.push_back(slot);
            }
            // A new framebuffer draws to attachment 0 alone until told otherwise. Slot i maps to
            // attachment i, which also lets glClearBufferfv below address an attachment by its
            // index.
            GL(glDrawBuffers, static_cast<GLsizei>(draw_buffers.size()), draw_buffers.data());
        }
        GL(glViewport, 0, 0, static_cast<GLsizei>(pass_width_), static_cast<GLsizei>(pass_height_));
        GL(glDepthRangef, 0.0f, 1.0f);
        // These switches are context state that earlier draws may have changed. Scissor and
        // rasterizer discard would restrict or suppress the clears below, and so would a colour
        // mask left by a pipeline, so the reset has to come first.
        for (GLenum cap : {GL_SCISSOR_TEST, GL_DEPTH_TEST, GL_STENCIL_TEST, GL_CULL_FACE, GL_DITHER, GL_BLEND,
                           GL_POLYGON_OFFSET_FILL, GL_SAMPLE_ALPHA_TO_COVERAGE, GL_SAMPLE_COVERAGE, GL_RASTERIZER_DISCARD}) {
            GL(glDisable, cap);
        }
        GL(glColorMask, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        for (size_t i = 0; i < atts.size(); ++i) {
            if (atts[i].load != LoadOp::Clear) continue;
            const Color& cv = atts[i].clear_value;
            const GLfloat color[4] = {static_cast<GLfloat>(cv.r), static_cast<GLfloat>(cv.g), static_cast<GLfloat>(cv.b),
                                      static_cast<GLfloat>(cv.a)};
            GL(glClearBufferfv, GL_COLOR, static_cast<GLint>(i), color);
        }
        discard_.clear();
        for (size_t i = 0; i < atts.size(); ++i) {
            if (atts[i].store == StoreOp::Discard) discard_.push_back(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i));
        }
        reset_pass_state();
    }

    void exec(const command::EndRenderPass&) {
        // Invalidation acts on the bound framebuffer, so it has to happen before a temporary one
        // is unbound and deleted.
        if (!discard_.empty()) GL(glInvalidateFramebuffer, GL_FRAMEBUFFER, static_cast<GLsizei>(discard_.size()), discard_.data());
        if (temp_fbo_) {
            GL(glBindFramebuffer, GL_FRAMEBUFFER, 0);
            GL(glDeleteFramebuffers, 1, &pass_fbo_);
        }
        pass_fbo_ = 0;
        temp_fbo_ = false;
        reset_pass_state();
    }

    // Only records the choice; apply_pipeline does the GL work at the next draw. The groups become
    // dirty too, since the pipeline assigns the uniform points and texture units, and the same
    // groups may land elsewhere.
    void exec(const command::SetPipeline& c) {
        pipeline_ = static_cast<GlesRenderPipeline*>(c.pipeline.get());
        pipeline_applied_ = false;
        groups_dirty_ = true;
    }

    void exec(const command::SetBindGroup& c) {
        groups_[c.index].group = c.group.get();
        groups_[c.index].offsets = c.offsets;
        groups_dirty_ = true;
    }

    // No dirty flag is needed here: apply_vertex_buffers sets the attribute pointers again on
    // every draw.
    void exec(const command::SetVertexBuffer& c) { vertex_[c.slot] = {static_cast<GlesBuffer*>(c.buffer.get()), c.offset, c.size}; }

    void exec(const command::SetIndexBuffer& c) {
        index_buffer_ = static_cast<GlesBuffer*>(c.buffer.get());
        index_format_ = c.format;
        index_offset_ = c.offset;
        index_size_ = c.size;
    }

    void exec(const command::SetViewport& c) {
        GL(glViewport, static_cast<GLint>(c.x), static_cast<GLint>(c.y), static_cast<GLsizei>(c.width),
           static_cast<GLsizei>(c.height));
        GL(glDepthRangef, c.min_depth, c.max_depth);
    }

    void exec(const command::SetScissorRect& c) {
        GL(glEnable, GL_SCISSOR_TEST);
        GL(glScissor, static_cast<GLint>(c.x), static_cast<GLint>(c.y), static_cast<GLsizei>(c.width), static_cast<GLsizei>(c.height));
    }

    // Needs pipeline_ to be set. Does nothing when the pipeline is already in GL, so a run of
    // draws pays for it once. Must come before apply_vertex_buffers and the index buffer binding,
    // because both are stored in the vertex array bound here.
    void apply_pipeline() {
        if (pipeline_applied_) return;
        const GlesRenderPipeline& p = *pipeline_;
        GL(glUseProgram, p.program());
        GL(glBindVertexArray, p.vertex_array());
        const ColorTargetState& t = p.target();
        if (t.blend) {
            GL(glEnable, GL_BLEND);
            GL(glBlendFuncSeparate, blend_factor(t.blend->color.src_factor), blend_factor(t.blend->color.dst_factor),
               blend_factor(t.blend->alpha.src_factor), blend_factor(t.blend->alpha.dst_factor));
            GL(glBlendEquationSeparate, blend_op(t.blend->color.operation), blend_op(t.blend->alpha.operation));
        } else {
            GL(glDisable, GL_BLEND);
        }
        GL(glColorMask, (t.write_mask & ColorWrite::RED) ? GL_TRUE : GL_FALSE, (t.write_mask & ColorWrite::GREEN) ? GL_TRUE : GL_FALSE,
           (t.write_mask & ColorWrite::BLUE) ? GL_TRUE : GL_FALSE, (t.write_mask & ColorWrite::ALPHA) ? GL_TRUE : GL_FALSE);
        GL(glFrontFace, p.front_face());
        if (p.cull_face() != 0) {
            GL(glEnable, GL_CULL_FACE);
            GL(glCullFace, p.cull_face());
        } else {
            GL(glDisable, GL_CULL_FACE);
        }
        pipeline_applied_ = true;
    }

    // The entry of `binding` in a bound group, with its dynamic offset (0 for static bindings).
    static const BindGroupEntry* find_entry(const Group& g, uint32_t binding, uint32_t* dynamic_offset) {
        const BindGroupLayout& layout = *g.group->layout();
        // Counts the dynamic uniform entries passed so far, which gives the index into offsets.
        // With bindings 0 dynamic, 1 texture and 2 dynamic, the search for 2 arrives with dyn at 1
        // and takes offsets[1]. The entries must therefore be in the order in which the offsets
        // were given.
        uint32_t dyn = 0;
        for (const auto& e : g.group->entries()) {
            const BindGroupLayoutEntry* le = layout.find(e.binding);
            bool is_dyn = le != nullptr && le->kind == BindingKind::UniformBuffer && le->has_dynamic_offset;
            if (e.binding == binding) {
                if (dynamic_offset != nullptr) *dynamic_offset = is_dyn ? g.offsets[dyn] : 0;
                return &e;
            }
            if (is_dyn) ++dyn;
        }
        return nullptr;
    }

    // Walks the pipeline's slots, not the groups, so a group entry that the pipeline does not list
    // is not bound. Each slot names a group and a binding, which find_entry resolves. The work is
    // repeated only after a pipeline or group change.
    void apply_bindings() {
        if (!groups_dirty_) return;
        const GlesRenderPipeline& p = *pipeline_;
        for (const auto& u : p.uniform_slots()) {
            uint32_t dyn = 0;
            const BindGroupEntry* e = find_entry(groups_[u.group], u.binding, &dyn);
            const auto& bb = std::get<BufferBinding>(e->resource);
            const auto& buf = static_cast<const GlesBuffer&>(*bb.buffer);
            GL(glBindBufferRange, GL_UNIFORM_BUFFER, u.point, buf.name(), static_cast<GLintptr>(bb.offset + dyn),
               static_cast<GLsizeiptr>(bb.size));
        }
        for (const auto& t : p.texture_units()) {
            const BindGroupEntry* te = find_entry(groups_[t.group], t.texture_binding, nullptr);
            const BindGroupEntry* se = find_entry(groups_[t.group], t.sampler_binding, nullptr);
            const auto& view = static_cast<const GlesTextureView&>(*std::get<std::shared_ptr<TextureView>>(te->resource));
            const auto& sampler = static_cast<const GlesSampler&>(*std::get<std::shared_ptr<Sampler>>(se->resource));
            GL(glActiveTexture, GL_TEXTURE0 + t.unit);
            GL(glBindTexture, GL_TEXTURE_2D, view.gl_texture().name());
            GL(glBindSampler, t.unit, sampler.name());
        }
        groups_dirty_ = false;
    }

    // Points every attribute at its buffer; vertex-rate buffers are shifted by base_vertex elements,
    // instance-rate ones by first_instance (OpenGL ES 3.0 has neither base).
    bool apply_vertex_buffers(int64_t base_vertex, uint32_t first_instance) {
        const auto& layouts = pipeline_->vertex_buffers();
        for (size_t s = 0; s < layouts.size(); ++s) {
            const VertexBufferLayout& l = layouts[s];
            const VertexBinding& vb = vertex_[s];
            // With offset 64 and stride 16, base_vertex -3 gives 64 - 48 = 16, while -5 gives -16
            // and the draw is dropped. An instance-rate buffer with stride 32 and first_instance 5
            // starts 160 bytes further in. Signed 64-bit values keep the negative case visible.
            int64_t shift = l.step_mode == VertexStepMode::Vertex ? base_vertex * static_cast<int64_t>(l.array_stride)
                                                                  : int64_t{first_instance} * static_cast<int64_t>(l.array_stride);
            int64_t base = static_cast<int64_t>(vb.offset) + shift;
            if (base < 0) {
                LOG_ERROR(LOG_TARGET, "draw skipped: a negative base vertex reaches before vertex buffer {}", s);
                return false;
            }
            GL(glBindBuffer, GL_ARRAY_BUFFER, vb.buffer->name());
            for (const auto& a : l.attributes) {
                // The pointer call captures the buffer bound to GL_ARRAY_BUFFER at this moment,
                // which is why each slot binds its own buffer first and why unbinding after the
                // loop does no harm.
                GL(glVertexAttribPointer, a.shader_location, static_cast<GLint>(vertex_format_components(a.format)), GL_FLOAT,
                   GL_FALSE, static_cast<GLsizei>(l.array_stride), gl_offset(static_cast<uint64_t>(base) + a.offset));
            }
        }
        GL(glBindBuffer, GL_ARRAY_BUFFER, 0);
        return true;
    }

    void exec(const command::Draw& c) {
        apply_pipeline();
        apply_bindings();
        if (!apply_vertex_buffers(0, c.first_instance)) return;
        GL(glDrawArraysInstanced, GL_TRIANGLES, static_cast<GLint>(c.first_vertex), static_cast<GLsizei>(c.vertex_count),
           static_cast<GLsizei>(c.instance_count));
    }

    // Checks the indices against the bound vertex ranges: reading past a GL buffer is undefined.
    bool indices_in_range(const command::DrawIndexed& c) {
        const auto& shadow = index_buffer_->index_shadow();
        const uint32_t isz = index_format_size(index_format_);
        // With index_offset_ 8, first_index 6 and 2-byte indices, reading starts at byte 20; ten
        // indices then need a shadow of at least 40 bytes.
        uint64_t start = index_offset_ + uint64_t{c.first_index} * isz;
        if (start + uint64_t{c.index_count} * isz > shadow.size()) return false;
        int64_t lo = INT64_MAX, hi = -1;
        for (uint32_t i = 0; i < c.index_count; ++i) {
            const uint8_t* p = shadow.data() + start + uint64_t{i} * isz;
            // Bytes are put together low byte first: 0x34, 0x12 gives 0x1234. The fourth byte is
            // widened to unsigned before its shift, since 0x80 or more shifted by 24 does not fit
            // a signed int.
            int64_t v = isz == 2 ? int64_t{static_cast<uint16_t>(p[0] | (p[1] << 8))}
                                 : int64_t{static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24))};
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // Without indices lo and hi still hold their start values, and adding base_vertex to
        // INT64_MAX could overflow, so this exit has to come before the sums.
        if (c.index_count == 0) return true;
        // The sums are 64-bit, so a 32-bit index plus base_vertex cannot wrap. Index 2 with
        // base_vertex -3 gives -1 and fails.
        lo += c.base_vertex;
        hi += c.base_vertex;
        if (lo < 0) return false;
        const auto& layouts = pipeline_->vertex_buffers();
        for (size_t s = 0; s < layouts.size(); ++s) {
            const VertexBufferLayout& l = layouts[s];
            if (l.step_mode != VertexStepMode::Vertex) continue;
            uint64_t attr_end = 0;
            for (const auto& a : l.attributes) attr_end = std::max<uint64_t>(attr_end, a.offset + vertex_format_size(a.format));
            // The last vertex needs only its attributes, not a full stride: hi = 3, stride 20 and
            // attributes ending at byte 12 need 3 * 20 + 12 = 72 bytes.
            uint64_t needed = static_cast<uint64_t>(hi) * l.array_stride + attr_end;
            if (needed > vertex_[s].size) return false;
        }
        return true;
    }

    void exec(const command::DrawIndexed& c) {
        if (!indices_in_range(c)) {
            LOG_ERROR(LOG_TARGET, "draw_indexed skipped: an index reaches past the bound vertex buffers");
            return;
        }
        apply_pipeline();
        apply_bindings();
        if (!apply_vertex_buffers(c.base_vertex, c.first_instance)) return;
        // This binding belongs to the vertex array, so it must follow apply_pipeline. Each indexed
        // draw renews it because the index buffer can change under the same pipeline.
        GL(glBindBuffer, GL_ELEMENT_ARRAY_BUFFER, index_buffer_->name());
        const uint32_t isz = index_format_size(index_format_);
        GL(glDrawElementsInstanced, GL_TRIANGLES, static_cast<GLsizei>(c.index_count),
           index_format_ == IndexFormat::Uint16 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
           gl_offset(index_offset_ + uint64_t{c.first_index} * isz), static_cast<GLsizei>(c.instance_count));
    }

    // Reads the texture through the scratch framebuffer into a buffer bound as pixel pack target,
    // so the pixels do not pass through host memory here. bytes_per_row must hold a value.
    void exec(const command::CopyTextureToBuffer& c) {
        const auto& tex = static_cast<const GlesTexture&>(*c.source.texture);
        auto& buf = static_cast<GlesBuffer&>(*c.destination.buffer);
        GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, state_.scratch_read_fbo());
        GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex.name(),
           static_cast<GLint>(c.source.mip_level));
        GL(glReadBuffer, GL_COLOR_ATTACHMENT0);
        const uint64_t row_bytes = uint64_t{c.size.width} * bytes_per_pixel(tex.format());
        const uint64_t stride = *c.destination.layout.bytes_per_row;
        // covered() is for a copy that overwrites the buffer from first to last byte; other copies
        // call settle_zeros() first. A row of 60 pixels at 4 bytes is 240 bytes, so a stride of
        // 256 leaves 16 bytes per row untouched and the copy does not count as covering.
        if (c.destination.layout.offset == 0 && stride == row_bytes && stride * c.size.height >= buf.size()) {
            buf.covered();
        } else {
            buf.settle_zeros();
        }
        GL(glBindBuffer, GL_PIXEL_PACK_BUFFER, buf.name());
        GL(glPixelStorei, GL_PACK_ALIGNMENT, 4);
        // The row length is in pixels: 256 bytes per row at 4 bytes each is 64. It goes back to 0
        // below so that the next read does not inherit it.
        GL(glPixelStorei, GL_PACK_ROW_LENGTH, static_cast<GLint>(*c.destination.layout.bytes_per_row / bytes_per_pixel(tex.format())));
        if (c.size.width > 0 && c.size.height > 0) {
            GL(glReadPixels, static_cast<GLint>(c.source.origin.x), static_cast<GLint>(c.source.origin.y),
               static_cast<GLsizei>(c.size.width), static_cast<GLsizei>(c.size.height), GL_RGBA, GL_UNSIGNED_BYTE,
               const_cast<void*>(gl_offset(c.destination.layout.offset)));
        }
        GL(glPixelStorei, GL_PACK_ROW_LENGTH, 0);
        GL(glBindBuffer, GL_PIXEL_PACK_BUFFER, 0);
        GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, 0);
        // Marks the buffer as written by this submission; poll completes a map of it once
        // last_completed has reached this index.
        buf.last_gpu_write = index_;
    }

    void exec(const command::CopyTextureToTexture& c) {
        const auto& src = static_cast<const GlesTexture&>(*c.source.texture);
        const auto& dst = static_cast<const GlesTexture&>(*c.destination.texture);
        if (c.size.width == 0 || c.size.height == 0) return;
        // The direct copy needs no framebuffers. Otherwise a blit between two scratch framebuffers
        // does the job; source and destination rectangles have the same size, so GL_NEAREST moves
        // texels one to one.
        if (state_.context->has_copy_image()) {
            state_.context->copy_image_sub_data(src.name(), static_cast<GLint>(c.source.mip_level), static_cast<GLint>(c.source.origin.x),
                                                static_cast<GLint>(c.source.origin.y), dst.name(),
                                                static_cast<GLint>(c.destination.mip_level),
                                                static_cast<GLint>(c.destination.origin.x),
                                                static_cast<GLint>(c.destination.origin.y), static_cast<GLsizei>(c.size.width),
                                                static_cast<GLsizei>(c.size.height));
            return;
        }
        GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, state_.scratch_read_fbo());
        GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, src.name(),
           static_cast<GLint>(c.source.mip_level));
        GL(glBindFramebuffer, GL_DRAW_FRAMEBUFFER, state_.scratch_draw_fbo());
        GL(glFramebufferTexture2D, GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, dst.name(),
           static_cast<GLint>(c.destination.mip_level));
        // A blit is clipped by the scissor rectangle, and the scissor test from an earlier pass
        // may still be on.
        GL(glDisable, GL_SCISSOR_TEST);
        GLint sx = static_cast<GLint>(c.source.origin.x), sy = static_cast<GLint>(c.source.origin.y);
        GLint dx = static_cast<GLint>(c.destination.origin.x), dy = static_cast<GLint>(c.destination.origin.y);
        GLint w = static_cast<GLint>(c.size.width), h = static_cast<GLint>(c.size.height);
        GL(glBlitFramebuffer, sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        GL(glFramebufferTexture2D, GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        GL(glBindFramebuffer, GL_FRAMEBUFFER, 0);
    }

    DeviceState& state_;
    SubmissionIndex index_;
    // Deleted by EndRenderPass only when temp_fbo_ is set; otherwise it came from the attached
    // texture and must be left alone.
    GLuint pass_fbo_ = 0;
    bool temp_fbo_ = false;
    uint32_t pass_width_ = 0, pass_height_ = 0;
    std::vector<GLenum> discard_;
    GlesRenderPipeline* pipeline_ = nullptr;
    bool pipeline_applied_ = false;
    // The 8 groups here and the 16 vertex slots below match max_bind_groups and the cap on
    // max_vertex_buffers in the adapter's limits. Raising either limit needs a larger array.
    std::array<Group, 8> groups_{};
    bool groups_dirty_ = true;
    std::array<VertexBinding, 16> vertex_{};
    GlesBuffer* index_buffer_ = nullptr;
    IndexFormat index_format_ = IndexFormat::Uint16;
    uint64_t index_offset_ = 0, index_size_ = 0;
};

// Lets a caller hold the context guard across several calls: the guard lasts as long as the object
// that enter_scope returns, and ends when that object is destroyed.
class GlesScope final : public DeviceScope {
public:
    explicit GlesScope(GlContext& ctx) : guard_(ctx) {}

private:
    ContextGuard guard_;
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Queue

VoidResult GlesQueue::write_buffer(Buffer& buffer, uint64_t offset, std::span<const uint8_t> data) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    TRY(validate_write_buffer(state_.get(), buffer, offset, data.size()));
    if (data.empty()) return {};
    auto& buf = static_cast<GlesBuffer&>(buffer);
    // The same choice as in CopyTextureToBuffer: 64 bytes at offset 0 cover a 64-byte buffer, but
    // not a 128-byte one.
    if (offset == 0 && data.size() >= buf.size()) {
        buf.covered();
    } else {
        buf.settle_zeros();
    }
    GL(glBindBuffer, GL_COPY_WRITE_BUFFER, buf.name());
    GL(glBufferSubData, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(data.size()), data.data());
    GL(glBindBuffer, GL_COPY_WRITE_BUFFER, 0);
    buf.note_write(offset, data);
    return {};
}

VoidResult GlesQueue::write_texture(const ImageCopyTexture& destination, std::span<const uint8_t> data,
                                    const ImageDataLayout& layout, Extent3d size) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    uint64_t bpr = TRY(validate_write_texture(state_.get(), destination, data.size(), layout, size));
    if (size.width == 0 || size.height == 0) return {};
    const auto& tex = static_cast<const GlesTexture&>(*destination.texture);
    GL(glBindTexture, GL_TEXTURE_2D, tex.name());
    GL(glPixelStorei, GL_UNPACK_ALIGNMENT, 4);
    // bpr is in bytes and GL wants pixels: 1024 bytes at 4 per pixel is 256. Any value other than
    // 0 left behind would skew later uploads that expect tight rows.
    GL(glPixelStorei, GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bpr / bytes_per_pixel(tex.format())));
    GL(glTexSubImage2D, GL_TEXTURE_2D, static_cast<GLint>(destination.mip_level), static_cast<GLint>(destination.origin.x),
       static_cast<GLint>(destination.origin.y), static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height), GL_RGBA,
       GL_UNSIGNED_BYTE, data.data() + layout.offset);
    GL(glPixelStorei, GL_UNPACK_ROW_LENGTH, 0);
    GL(glBindTexture, GL_TEXTURE_2D, 0);
    return {};
}

VoidResult GlesQueue::read_texture(const ImageCopyTexture& source, std::span<uint8_t> data, const ImageDataLayout& layout,
                                   Extent3d size) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    uint64_t bpr = TRY(validate_read_texture(state_.get(), source, data.size(), layout, size));
    if (size.width == 0 || size.height == 0) return {};
    const auto& tex = static_cast<const GlesTexture&>(*source.texture);
    // Drops an error left by earlier calls, so that it is not mistaken for a failure of this read.
    take_gl_error();
    GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, state_->scratch_read_fbo());
    GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex.name(),
       static_cast<GLint>(source.mip_level));
    GL(glReadBuffer, GL_COLOR_ATTACHMENT0);
    // Straight into host memory: no pack buffer bound.
    GL(glBindBuffer, GL_PIXEL_PACK_BUFFER, 0);
    GL(glPixelStorei, GL_PACK_ALIGNMENT, 4);
    GL(glPixelStorei, GL_PACK_ROW_LENGTH, static_cast<GLint>(bpr / bytes_per_pixel(tex.format())));
    // Called directly: its failure is reported in every build.
    glReadPixels(static_cast<GLint>(source.origin.x), static_cast<GLint>(source.origin.y), static_cast<GLsizei>(size.width),
                 static_cast<GLsizei>(size.height), GL_RGBA, GL_UNSIGNED_BYTE, data.data() + layout.offset);
    // Taken before the clean-up calls and reported after them, so a failed read still resets the
    // row length and detaches the texture.
    const GLenum e = take_gl_error();
    GL(glPixelStorei, GL_PACK_ROW_LENGTH, 0);
    GL(glFramebufferTexture2D, GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, 0);
    if (e != GL_NO_ERROR) return Error::format("read_texture: texture \"{}\": {}", tex.label(), gl_error_name(e));
    return {};
}

// All buffers are checked before the first one runs, so a rejected submission executes nothing and
// uses up no index. An empty list passes and still gets an index of its own.
Result<SubmissionIndex> GlesQueue::submit(std::vector<CommandBuffer> buffers) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    for (const CommandBuffer& cb : buffers) {
        if (cb.error()) return Error(*cb.error()).with_context(fmt::format("submit: command buffer \"{}\"", cb.label()));
        if (cb.owner() != state_.get()) return Error::format("submit: command buffer \"{}\" belongs to another device", cb.label());
        for (const Command& c : cb.commands()) {
            const auto* copy = std::get_if<command::CopyTextureToBuffer>(&c);
            // The map state can change between recording and submission, so it is looked at here,
            // just before the copy would write to the buffer.
            if (copy != nullptr && copy->destination.buffer->map_state() != MapState::Unmapped) {
                return Error::format("submit: buffer \"{}\" is mapped or being mapped", copy->destination.buffer->label());
            }
        }
    }
    SubmissionIndex index = state_->last_submitted + 1;
    Executor exec(*state_, index);
    for (const CommandBuffer& cb : buffers) exec.run(cb);
    exec.finish();
    GLsync fence = GL(glFenceSync, GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // Sends the commands and the fence on their way. The non-waiting mode of poll passes no flush
    // flag, so without this a fence might not signal however often it is polled.
    GL(glFlush);
    state_->last_submitted = index;
    if (fence != nullptr) {
        state_->fences.emplace_back(index, fence);
    } else {
        // Without a fence the only safe completion point is glFinish.
        LOG_WARN(LOG_TARGET, "glFenceSync failed; waiting for submission {}", index);
        GL(glFinish);
        state_->last_completed = index;
    }
    return index;
}

// ---------------------------------------------------------------------------------------------
// Device

GlesDevice::GlesDevice(std::shared_ptr<DeviceState> state, AdapterInfo info, std::string label)
    : state_(std::move(state)), info_(std::move(info)), label_(std::move(label)), queue_(std::make_shared<GlesQueue>(state_)) {}

std::unique_ptr<DeviceScope> GlesDevice::enter_scope() { return std::make_unique<GlesScope>(*state_->context); }

VoidResult GlesDevice::poll(Maintain maintain) {
    // Callbacks are gathered here and run after the guard's block has closed, so a callback that
    // calls the device again does so outside poll's own guard and loops.
    std::vector<std::pair<Buffer::MapCallback, VoidResult>> done;
    VoidResult result;
    {
        ContextGuard guard(*state_->context);
        if (!guard.ok()) return ContextGuard::not_current_error();
        DeviceState& st = *state_;
        SubmissionIndex target = st.last_submitted;
        // A request beyond the last submission is cut down: index 9 with 5 submitted waits for 5.
        if (maintain.kind == Maintain::Kind::WaitForSubmission) target = std::min(maintain.index, st.last_submitted);
        while (!st.fences.empty()) {
            auto [index, sync] = st.fences.front();
            bool signalled = false;
            if (maintain.kind == Maintain::Kind::Poll) {
                GLenum s = GL(glClientWaitSync, sync, 0, 0);
                signalled = s == GL_ALREADY_SIGNALED || s == GL_CONDITION_SATISFIED;
                if (!signalled) break;
            } else {
                if (index > target) break;
                GLbitfield flags = GL_SYNC_FLUSH_COMMANDS_BIT;
                for (int step = 0; step < WAIT_STEPS && !signalled; ++step) {
                    GLenum s = GL(glClientWaitSync, sync, flags, WAIT_STEP_NS);
                    flags = 0;
                    // A failed wait gives up at once, while a timeout goes round again until the
                    // steps run out. In both cases the fence stays queued for a later poll.
                    if (s == GL_WAIT_FAILED) break;
                    signalled = s == GL_ALREADY_SIGNALED || s == GL_CONDITION_SATISFIED;
                }
                if (!signalled) {
                    result = Error::format("the GPU did not complete submission {}", index);
                    break;
                }
            }
            GL(glDeleteSync, sync);
            st.fences.pop_front();
            st.last_completed = index;
        }
        // A copy, so that the walk does not depend on pending_maps staying unchanged while maps
        // are completed or failed.
        std::vector<GlesBuffer*> pending = st.pending_maps;
        for (GlesBuffer* b : pending) {
            // A buffer written by submission 7 stays pending while last_completed is 5. If the
            // wait for 7 failed, its map gets the error instead. Buffers written after the target
            // are left for a later poll.
            if (b->last_gpu_write <= st.last_completed) {
                done.push_back(b->complete_map());
            } else if (result.is_error() && b->last_gpu_write <= target) {
                done.push_back(b->fail_map(result.error()));
            }
        }
    }
    for (auto& [callback, outcome] : done) {
        if (callback) callback(std::move(outcome));
    }
    return result;
}

Result<std::shared_ptr<Buffer>> GlesDevice::do_create_buffer(const BufferDescriptor& desc, std::span<const uint8_t> contents) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    // Creating GL objects needs a current context, hence the guard above. The result of create is
    // turned into a pointer to the base class, which is what this function returns.
    return std::shared_ptr<Buffer>(TRY(GlesBuffer::create(state_, desc, contents)));
}

Result<std::shared_ptr<Texture>> GlesDevice::do_create_texture(const TextureDescriptor& desc, bool zero_fill) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    return std::shared_ptr<Texture>(TRY(GlesTexture::create(state_, desc, zero_fill)));
}

Result<std::shared_ptr<Sampler>> GlesDevice::do_create_sampler(const SamplerDescriptor& desc) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    return std::shared_ptr<Sampler>(TRY(GlesSampler::create(state_, desc)));
}

Result<std::shared_ptr<BindGroupLayout>> GlesDevice::do_create_bind_group_layout(const BindGroupLayoutDescriptor& desc) {
    return std::shared_ptr<BindGroupLayout>(std::make_shared<GlesBindGroupLayout>(state_.get(), desc));
}

// find_entry counts dynamic offsets in entry order, so the sorted list is what goes into the
// group, not the order of the descriptor.
Result<std::shared_ptr<BindGroup>> GlesDevice::do_create_bind_group(const BindGroupDescriptor& desc, std::vector<BindGroupEntry> sorted) {
    return std::shared_ptr<BindGroup>(std::make_shared<GlesBindGroup>(state_.get(), desc, std::move(sorted)));
}

Result<std::shared_ptr<ShaderModule>> GlesDevice::do_create_shader_module(const ShaderModuleDescriptor& desc) {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    return std::shared_ptr<ShaderModule>(TRY(GlesShaderModule::create(state_, desc)));
}

Result<std::shared_ptr<PipelineLayout>> GlesDevice::do_create_pipeline_layout(const PipelineLayoutDescriptor& desc) {
    return std::shared_ptr<PipelineLayout>(std::make_shared<GlesPipelineLayout>(state_.get(), desc));
}

Result<std::shared_ptr<RenderPipeline>> GlesDevice::do_create_render_pipeline(const RenderPipelineDescriptor& desc) {
    for (const auto& vb : desc.vertex.buffers) {
        // GL reads a stride of 0 as tightly packed attributes, not as one vertex repeated, so it
        // is turned away before the context is taken.
        if (vb.array_stride == 0) {
            return Error::format("render pipeline \"{}\": a vertex stride of 0 is not offered by the OpenGL ES back end", desc.label);
        }
    }
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return ContextGuard::not_current_error();
    return std::shared_ptr<RenderPipeline>(TRY(GlesRenderPipeline::create(state_, desc)));
}

}  // namespace lumo::gpu::gles
