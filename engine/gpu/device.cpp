/*
 * Checks resource creation and command recording against the device's limits and usage flags
 * before a request reaches a do_create_* hook or a command is stored. Creation calls report a
 * problem at once as an Error, while recording calls return nothing: the first failure stays in
 * the encoder's command buffer, later calls record nothing more, and finish() hands the buffer
 * over with that error inside. A render pass writes into its encoder, so passes and copies cannot
 * overlap, and end() must come before finish(). State set on a pass is remembered and checked as a
 * whole at each draw. Every object carries an owner pointer, which is compared to keep objects of
 * different devices apart.
 */
#include "engine/gpu/device.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <set>

#include "engine/utils/forbidden.h"

namespace lumo::gpu {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu";

// Each level halves the size, rounding down but never below 1: 300 texels give 37 at level 3 and 1
// at level 9. The test for 32 is needed because shifting a 32-bit value by 32 or more is undefined
// in C++.
uint32_t mip_extent(uint32_t size, uint32_t level) { return level >= 32 ? 1u : std::max(1u, size >> level); }

// Counts the halvings of the longer side down to 1, plus the full-size level. For 300 × 200 the
// side goes 300, 150, 75, 37, 18, 9, 4, 2, 1, which is 9 levels. A 0 × 0 size would give 1, but
// validate_texture refuses empty sizes before it calls this.
uint32_t max_mip_levels(uint32_t w, uint32_t h) {
    uint32_t m = std::max(w, h);
    uint32_t levels = 1;
    while (m > 1) {
        m >>= 1;
        ++levels;
    }
    return levels;
}

// A null object counts as foreign, so the creation checks cover "missing" and "wrong device" with
// one test and may dereference the pointer afterwards.
bool same_owner(const Object* object, const void* owner) { return object != nullptr && object->owner() == owner; }

// validate_texture refuses a usage with any bit outside this mask, so a usage flag added to
// TextureUsage has to be added here too before textures can be created with it.
constexpr uint32_t KNOWN_TEXTURE_USAGE = TextureUsage::COPY_SRC | TextureUsage::COPY_DST | TextureUsage::TEXTURE_BINDING |
                                         TextureUsage::STORAGE_BINDING | TextureUsage::RENDER_ATTACHMENT;
// Mask of the nine lowest bits. Both buffer creation paths refuse a usage that is zero or has a
// bit outside it.
constexpr uint32_t KNOWN_BUFFER_USAGE = 0x1ff;

// The copy region [origin, origin + size) lies inside the texture's mip level.
std::optional<Error> check_texture_region(const ImageCopyTexture& t, Extent3d size, std::string_view what) {
    // The texture is dereferenced without a test, so callers must have checked that it is present
    // and of the right device first.
    const Texture& tex = *t.texture;
    if (t.mip_level >= tex.mip_level_count()) {
        return Error::format("{} texture \"{}\": mip level {} does not exist", what, tex.label(), t.mip_level);
    }
    // The limits are those of the chosen level, not of the full texture: a 100 × 50 texture offers
    // 50 × 25 texels at level 1. They are held in 64 bits to match the sums below.
    uint64_t w = mip_extent(tex.width(), t.mip_level), h = mip_extent(tex.height(), t.mip_level);
    // Origin and size are added in 64 bits, so a huge origin cannot wrap round and appear to fit.
    // An empty width or height passes, even at the far edge. Only the first layer can be
    // addressed, since z must be 0 and the depth exactly 1.
    if (uint64_t{t.origin.x} + size.width > w || uint64_t{t.origin.y} + size.height > h || t.origin.z != 0 ||
        size.depth_or_array_layers != 1) {
        return Error::format("{} texture \"{}\": region {}x{}x{} at ({}, {}, {}) is outside its {}x{}x1 texels", what,
                             tex.label(), size.width, size.height, size.depth_or_array_layers, t.origin.x, t.origin.y,
                             t.origin.z, w, h);
    }
    return std::nullopt;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TextureView> Texture::create_view() { return make_view(shared_from_this()); }

// Keeps the entries sorted by binding number whatever order the descriptor used. compatible_with
// compares them index by index, and create_bind_group follows this order when it arranges a
// group's resources, which in turn decides which dynamic offset belongs to which binding.
BindGroupLayout::BindGroupLayout(const void* owner, const BindGroupLayoutDescriptor& desc)
    : Object(owner, desc.label), entries_(desc.entries) {
    std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
    for (const auto& e : entries_) {
        // This count is the exact number of offsets that set_bind_group demands for a group of
        // this layout.
        if (e.kind == BindingKind::UniformBuffer && e.has_dynamic_offset) ++dynamic_count_;
    }
}

// Returns null for a binding the layout does not declare, so the result has to be tested before
// use. The pointer refers into this layout's own entries and is valid only as long as the layout
// lives.
const BindGroupLayoutEntry* BindGroupLayout::find(uint32_t binding) const {
    for (const auto& e : entries_) {
        if (e.binding == binding) return &e;
    }
    return nullptr;
}

// Lets a bind group made with one layout be used with a pipeline built from another, provided they
// describe the same bindings on the same device. Labels play no part, and since both sides are
// sorted, layouts declared as {1, 0} and {0, 1} match if their entries agree.
bool BindGroupLayout::compatible_with(const BindGroupLayout& other) const {
    if (this == &other) return true;
    if (owner() != other.owner() || entries_.size() != other.entries_.size()) return false;
    for (size_t i = 0; i < entries_.size(); ++i) {
        const auto& a = entries_[i];
        const auto& b = other.entries_[i];
        if (a.binding != b.binding || a.visibility != b.visibility || a.kind != b.kind ||
            a.has_dynamic_offset != b.has_dynamic_offset || a.min_binding_size != b.min_binding_size ||
            a.filterable != b.filterable) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Command encoder

CommandEncoder::CommandEncoder(const void* owner, const Limits& limits, std::string label) : limits_(limits) {
    // The owner is stored in the command buffer rather than in the encoder, so it travels with the
    // buffer out of finish(). check_owner compares every object used against it.
    buffer_.owner_ = owner;
    buffer_.label_ = std::move(label);
}

// Only the first error is kept and logged; later ones are usually consequences of it and are
// dropped. A set error is what failed() and the early returns test for, so recording stops from
// here on. The message is logged before the error is moved away.
void CommandEncoder::fail(Error error) {
    if (buffer_.error_) return;
    LOG_WARN(LOG_TARGET, "command encoder \"{}\": {}", buffer_.label_, error.to_string());
    buffer_.error_ = std::move(error);
}

// On false the error has already been recorded, so callers just return. A true result also
// guarantees the pointer is not null.
bool CommandEncoder::check_owner(const Object* object, std::string_view what) {
    if (object == nullptr) {
        fail(Error::format("{} is missing", what));
        return false;
    }
    if (object->owner() != buffer_.owner_) {
        fail(Error::format("{} \"{}\" belongs to another device", what, object->label()));
        return false;
    }
    return true;
}

// Checks everything before recording, so a refused pass leaves no command behind. The returned
// pass remembers the size, formats and textures of its attachments, which later bound the viewport
// and scissor, are matched against pipelines, and are kept out of bind groups.
RenderPass CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    std::vector<TextureFormat> formats;
    uint32_t width = 0, height = 0;
    // A pass with a null encoder stands for failure. Its setters and draws return at once, so
    // callers can go on using it without testing, and the reason is found in the encoder's error.
    auto broken = [&]() { return RenderPass(nullptr, 0, 0, {}, {}); };
    std::vector<const Texture*> attachments;
    if (buffer_.error_) return broken();
    if (in_pass_) {
        fail(Error("a render pass is already open on this encoder"));
        return broken();
    }
    if (desc.color_attachments.empty() || desc.color_attachments.size() > 8) {
        fail(Error::format("render pass \"{}\": {} colour attachments (1..8 are allowed)", desc.label,
                           desc.color_attachments.size()));
        return broken();
    }
    for (size_t i = 0; i < desc.color_attachments.size(); ++i) {
        const auto& a = desc.color_attachments[i];
        if (!check_owner(a.view.get(), "colour attachment view")) return broken();
        const Texture& tex = *a.view->texture();
        // Attachments must have exactly one mip level, because the pass takes its width and height
        // from the texture's full size and has no level to choose.
        if (!(tex.usage() & TextureUsage::RENDER_ATTACHMENT) || tex.mip_level_count() != 1) {
            fail(Error::format("render pass \"{}\": texture \"{}\" cannot be a colour attachment", desc.label, tex.label()));
            return broken();
        }
        // The first attachment sets the size that all the others must share.
        if (i == 0) {
            width = tex.width();
            height = tex.height();
        } else if (tex.width() != width || tex.height() != height) {
            fail(Error::format("render pass \"{}\": attachments differ in size", desc.label));
            return broken();
        }
        formats.push_back(tex.format());
        // A plain pointer, held so that set_bind_group can spot a texture that is both drawn into
        // and sampled.
        attachments.push_back(&tex);
    }
    // The descriptor is stored in the command, and the encoder stays marked as in a pass until
    // end(). While the mark is set, copies, a second pass and finish() are errors.
    buffer_.commands_.push_back(command::BeginRenderPass{desc});
    in_pass_ = true;
    return RenderPass(this, width, height, std::move(formats), std::move(attachments));
}

// Validates the copy and records it with its row layout spelled out, so the stored command never
// leaves bytes_per_row or rows_per_image unset.
void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination, Extent3d size) {
    if (buffer_.error_) return;
    if (in_pass_) return fail(Error("copy_texture_to_buffer while a render pass is open"));
    if (!check_owner(source.texture.get(), "copy source texture")) return;
    if (!check_owner(destination.buffer.get(), "copy destination buffer")) return;
    const Texture& tex = *source.texture;
    const Buffer& buf = *destination.buffer;
    if (!(tex.usage() & TextureUsage::COPY_SRC)) {
        return fail(Error::format("texture \"{}\" lacks COPY_SRC usage", tex.label()));
    }
    if (!(buf.usage() & BufferUsage::COPY_DST)) {
        return fail(Error::format("buffer \"{}\" lacks COPY_DST usage", buf.label()));
    }
    if (auto err = check_texture_region(source, size, "copy source")) return fail(std::move(*err));
    // Bytes of actual texels in one row, without padding. Buffer rows may be further apart than
    // this, as bpr gives the distance between their starts.
    const uint64_t row = uint64_t{size.width} * bytes_per_pixel(tex.format());
    uint64_t bpr = destination.layout.bytes_per_row.value_or(0);
    if (!destination.layout.bytes_per_row) {
        // A single row needs no spacing, so it may be left out and is then filled in with the
        // padded row size. With several rows the caller must know where each one starts, so a
        // missing value is an error.
        if (size.height > 1) return fail(Error("copy_texture_to_buffer: bytes_per_row is required for several rows"));
        bpr = padded_bytes_per_row(row);
    }
    if (bpr % COPY_BYTES_PER_ROW_ALIGNMENT != 0 || bpr < row) {
        return fail(Error::format("copy_texture_to_buffer: bytes_per_row {} must be a multiple of 256 and at least {}", bpr, row));
    }
    uint32_t rows_per_image = destination.layout.rows_per_image.value_or(size.height);
    if (rows_per_image < size.height) {
        return fail(Error::format("copy_texture_to_buffer: rows_per_image {} is below the height {}", rows_per_image, size.height));
    }
    if (destination.layout.offset % bytes_per_pixel(tex.format()) != 0) {
        return fail(Error::format("copy_texture_to_buffer: offset {} is not a multiple of the texel size", destination.layout.offset));
    }
    // The last row counts without its padding. A 100 × 3 region at 4 bytes per texel has rows of
    // 400 bytes; spaced 512 apart it needs 512 × 2 + 400 = 1424 bytes, not 1536. Empty regions are
    // handled apart because height − 1 would wrap for a height of 0.
    uint64_t needed = size.width == 0 || size.height == 0 ? 0 : bpr * (size.height - 1) + row;
    // The offset is tested first, so the subtraction cannot go below zero. Adding offset and
    // needed instead could overflow.
    if (destination.layout.offset > buf.size() || needed > buf.size() - destination.layout.offset) {
        return fail(Error::format("copy_texture_to_buffer: {} bytes at offset {} do not fit buffer \"{}\" of {} bytes", needed,
                                  destination.layout.offset, buf.label(), buf.size()));
    }
    command::CopyTextureToBuffer c{source, destination, size};
    c.destination.layout.bytes_per_row = static_cast<uint32_t>(std::min<uint64_t>(bpr, UINT32_MAX));
    c.destination.layout.rows_per_image = rows_per_image;
    buffer_.commands_.push_back(std::move(c));
}

// Both textures must have the same format, since texels are copied with no conversion. The region
// is checked against each texture's own mip level, so the two levels may differ in size as long as
// the region fits both.
void CommandEncoder::copy_texture_to_texture(const ImageCopyTexture& source, const ImageCopyTexture& destination, Extent3d size) {
    if (buffer_.error_) return;
    if (in_pass_) return fail(Error("copy_texture_to_texture while a render pass is open"));
    if (!check_owner(source.texture.get(), "copy source texture")) return;
    if (!check_owner(destination.texture.get(), "copy destination texture")) return;
    const Texture& src = *source.texture;
    const Texture& dst = *destination.texture;
    if (!(src.usage() & TextureUsage::COPY_SRC)) return fail(Error::format("texture \"{}\" lacks COPY_SRC usage", src.label()));
    if (!(dst.usage() & TextureUsage::COPY_DST)) return fail(Error::format("texture \"{}\" lacks COPY_DST usage", dst.label()));
    if (src.format() != dst.format()) {
        return fail(Error::format("copy_texture_to_texture: formats {} and {} differ", texture_format_name(src.format()),
                                  texture_format_name(dst.format())));
    }
    // Refused whole, even when the regions or mip levels would not overlap.
    if (&src == &dst) return fail(Error("copy_texture_to_texture: source and destination are the same texture"));
    if (auto err = check_texture_region(source, size, "copy source")) return fail(std::move(*err));
    if (auto err = check_texture_region(destination, size, "copy destination")) return fail(std::move(*err));
    buffer_.commands_.push_back(command::CopyTextureToTexture{source, destination, size});
}

// Callable only on an rvalue, because it moves the buffer out and leaves the encoder spent. A pass
// left open becomes an error unless one is already recorded. The buffer is returned either way, so
// a caller learns of failure only from the error it carries.
CommandBuffer CommandEncoder::finish() && {
    if (in_pass_ && !buffer_.error_) fail(Error("finish while a render pass is open"));
    return std::move(buffer_);
}

// ---------------------------------------------------------------------------------------------
// Render pass

RenderPass::RenderPass(RenderPass&& other) noexcept
    : encoder_(std::exchange(other.encoder_, nullptr)),
      width_(other.width_),
      height_(other.height_),
      formats_(std::move(other.formats_)),
      attachments_(std::move(other.attachments_)),
      pipeline_(std::move(other.pipeline_)),
      groups_(std::move(other.groups_)),
      vertex_buffers_(std::move(other.vertex_buffers_)),
      index_buffer_(std::move(other.index_buffer_)),
      index_format_(other.index_format_),
      index_size_(other.index_size_) {}

// Can be called repeatedly, as the null encoder turns later calls into no-ops. The encoder is
// released from the pass even after a failure, but the end command is then left out, like any
// other command after an error.
void RenderPass::end() {
    if (encoder_ == nullptr) return;
    if (!encoder_->failed()) encoder_->record(command::EndRenderPass{});
    encoder_->in_pass_ = false;
    encoder_ = nullptr;
}

// Nothing is matched against the pass yet; ready_to_draw does that, so pipeline, groups and
// buffers may be set in any order. Groups and buffers set earlier stay in place when the pipeline
// changes.
void RenderPass::set_pipeline(const std::shared_ptr<RenderPipeline>& pipeline) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!encoder_->check_owner(pipeline.get(), "render pipeline")) return;
    pipeline_ = pipeline;
    encoder_->record(command::SetPipeline{pipeline});
}

// Binds a group for the draws that follow. Its dynamic offsets are checked here against the
// buffers, while the fit with the pipeline's layout is left to ready_to_draw.
void RenderPass::set_bind_group(uint32_t index, const std::shared_ptr<BindGroup>& group, std::span<const uint32_t> offsets) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!encoder_->check_owner(group.get(), "bind group")) return;
    if (index >= encoder_->limits_.max_bind_groups || index >= groups_.size()) {
        return encoder_->fail(Error::format("bind group index {} is above the limit", index));
    }
    const BindGroupLayout& layout = *group->layout();
    // The count must match exactly, neither fewer nor more. This is what allows the loop below to
    // take offsets[k] without a bounds test.
    if (offsets.size() != layout.dynamic_offset_count() || offsets.size() > command::MAX_DYNAMIC_OFFSETS) {
        return encoder_->fail(Error::format("bind group \"{}\" takes {} dynamic offsets, {} given", group->label(),
                                            layout.dynamic_offset_count(), offsets.size()));
    }
    // A texture cannot be sampled while the same pass draws into it. The attachments are fixed for
    // the life of the pass, so testing once at binding time is enough and draws need not repeat
    // it.
    for (const auto& entry : group->entries()) {
        const auto* view = std::get_if<std::shared_ptr<TextureView>>(&entry.resource);
        if (view == nullptr) continue;
        for (const Texture* t : attachments_) {
            if (t == (*view)->texture().get()) {
                return encoder_->fail(Error::format("bind group \"{}\" samples texture \"{}\", which the pass draws into",
                                                    group->label(), t->label()));
            }
        }
    }
    command::SetBindGroup c;
    c.index = index;
    c.group = group;
    c.offset_count = static_cast<uint32_t>(offsets.size());
    size_t k = 0;
    // Offsets are handed out in the order of the group's entries, and bindings without a dynamic
    // offset consume none. With bindings 0 (dynamic), 1 (texture) and 2 (dynamic), offsets[0] goes
    // to 0 and offsets[1] to 2.
    for (const auto& entry : group->entries()) {
        const BindGroupLayoutEntry* le = layout.find(entry.binding);
        if (le == nullptr || le->kind != BindingKind::UniformBuffer || !le->has_dynamic_offset) continue;
        const auto& bb = std::get<BufferBinding>(entry.resource);
        uint32_t off = offsets[k];
        if (off % encoder_->limits_.min_uniform_buffer_offset_alignment != 0) {
            return encoder_->fail(Error::format("dynamic offset {} is not a multiple of {}", off,
                                                encoder_->limits_.min_uniform_buffer_offset_alignment));
        }
        // The offset shifts the whole bound range. A 256-byte range at offset 0 of a 1024-byte
        // buffer can move by up to 768. A group that was created over the entire rest of the
        // buffer accepts only an offset of 0.
        if (bb.offset + bb.size + off > bb.buffer->size()) {
            return encoder_->fail(Error::format("dynamic offset {} moves binding {} of \"{}\" past the end of buffer \"{}\"", off,
                                                entry.binding, group->label(), bb.buffer->label()));
        }
        c.offsets[k++] = off;
    }
    // Remembered only after every check has passed, together with the recorded command, so the
    // state that draws are checked against agrees with the command stream.
    groups_[index].group = group;
    encoder_->record(std::move(c));
}

void RenderPass::set_vertex_buffer(uint32_t slot, const std::shared_ptr<Buffer>& buffer, uint64_t offset, uint64_t size) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!encoder_->check_owner(buffer.get(), "vertex buffer")) return;
    if (slot >= encoder_->limits_.max_vertex_buffers || slot >= vertex_buffers_.size()) {
        return encoder_->fail(Error::format("vertex buffer slot {} is above the limit", slot));
    }
    if (!(buffer->usage() & BufferUsage::VERTEX)) {
        return encoder_->fail(Error::format("buffer \"{}\" lacks VERTEX usage", buffer->label()));
    }
    if (offset > buffer->size() || offset % 4 != 0) {
        return encoder_->fail(Error::format("vertex buffer offset {} is invalid for \"{}\"", offset, buffer->label()));
    }
    // Zero means everything from the offset to the end of the buffer. An offset equal to the
    // buffer size is accepted and binds 0 bytes, so a draw that needs data from this slot is then
    // refused in check_vertex_range.
    if (size == 0) size = buffer->size() - offset;
    if (size > buffer->size() - offset) {
        return encoder_->fail(Error::format("vertex buffer range {}+{} exceeds \"{}\"", offset, size, buffer->label()));
    }
    // The stored size counts from the offset, not from the buffer's start, so the draw checks can
    // compare against it without knowing the offset.
    vertex_buffers_[slot] = {buffer, size};
    encoder_->record(command::SetVertexBuffer{slot, buffer, offset, size});
}

void RenderPass::set_index_buffer(const std::shared_ptr<Buffer>& buffer, IndexFormat format, uint64_t offset, uint64_t size) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!encoder_->check_owner(buffer.get(), "index buffer")) return;
    if (!(buffer->usage() & BufferUsage::INDEX)) {
        return encoder_->fail(Error::format("buffer \"{}\" lacks INDEX usage", buffer->label()));
    }
    // The offset must be a whole number of indices for the given format, so its alignment depends
    // on the format rather than on a fixed 4 bytes.
    if (offset > buffer->size() || offset % index_format_size(format) != 0) {
        return encoder_->fail(Error::format("index buffer offset {} is invalid for \"{}\"", offset, buffer->label()));
    }
    if (size == 0) size = buffer->size() - offset;
    if (size > buffer->size() - offset) {
        return encoder_->fail(Error::format("index buffer range {}+{} exceeds \"{}\"", offset, size, buffer->label()));
    }
    index_buffer_ = buffer;
    index_format_ = format;
    // Kept in bytes. draw_indexed multiplies by the size of the format stored beside it, so format
    // and size must always be updated together.
    index_size_ = size;
    encoder_->record(command::SetIndexBuffer{buffer, format, offset, size});
}

void RenderPass::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    // The conditions are written positively and then negated so that a NaN in any argument fails
    // its comparison and is refused. An empty viewport is allowed, and the depth range must lie
    // within 0..1 in ascending order.
    if (!(width >= 0 && height >= 0 && x >= 0 && y >= 0 && x + width <= static_cast<float>(width_) &&
          y + height <= static_cast<float>(height_) && min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth)) {
        return encoder_->fail(Error::format("viewport ({}, {}, {}, {}) is outside the {}x{} attachment", x, y, width, height,
                                            width_, height_));
    }
    encoder_->record(command::SetViewport{x, y, width, height, min_depth, max_depth});
}

void RenderPass::set_scissor_rect(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    // The sums are made in 64 bits, so x + width cannot wrap round to a small value and slip past
    // the limit.
    if (uint64_t{x} + width > width_ || uint64_t{y} + height > height_) {
        return encoder_->fail(Error::format("scissor ({}, {}, {}, {}) is outside the {}x{} attachment", x, y, width, height,
                                            width_, height_));
    }
    encoder_->record(command::SetScissorRect{x, y, width, height});
}

// Checks the remembered state against the current pipeline before each draw, recording an error
// when something is missing. It uses the encoder without a test, so callers must have ruled out an
// ended or failed pass.
bool RenderPass::ready_to_draw() {
    if (!pipeline_) {
        encoder_->fail(Error("draw without a pipeline"));
        return false;
    }
    const auto& targets = pipeline_->targets();
    bool formats_match = targets.size() == formats_.size();
    // Number, order and format of the targets must all agree with the attachments; the loop stops
    // at the first difference.
    for (size_t i = 0; formats_match && i < targets.size(); ++i) formats_match = targets[i].format == formats_[i];
    if (!formats_match) {
        encoder_->fail(Error::format("pipeline \"{}\" does not match the pass's attachment formats", pipeline_->label()));
        return false;
    }
    const auto& layouts = pipeline_->layout()->bind_group_layouts();
    // Only the groups the pipeline's layout asks for are examined, so extra groups left over from
    // an earlier pipeline do no harm.
    for (size_t i = 0; i < layouts.size(); ++i) {
        if (i >= groups_.size() || !groups_[i].group || !groups_[i].group->layout()->compatible_with(*layouts[i])) {
            encoder_->fail(Error::format("pipeline \"{}\": bind group {} is missing or incompatible", pipeline_->label(), i));
            return false;
        }
    }
    const auto& vbs = pipeline_->vertex_buffers();
    for (size_t s = 0; s < vbs.size(); ++s) {
        if (s >= vertex_buffers_.size() || !vertex_buffers_[s].buffer) {
            encoder_->fail(Error::format("pipeline \"{}\": vertex buffer {} is not set", pipeline_->label(), s));
            return false;
        }
    }
    return true;
}

// Checks that slots advancing in the given mode hold enough bytes for elements up to `end`, which
// is exclusive. It indexes the bound buffers without a bounds test, so ready_to_draw must have
// succeeded first.
bool RenderPass::check_vertex_range(VertexStepMode mode, uint64_t end) {
    const auto& vbs = pipeline_->vertex_buffers();
    for (size_t s = 0; s < vbs.size(); ++s) {
        const VertexBufferLayout& l = vbs[s];
        // An end of 0 reads nothing, and skipping it also keeps end − 1 from wrapping round to a
        // huge number.
        if (l.step_mode != mode || end == 0) continue;
        uint64_t attr_end = 0;
        for (const auto& a : l.attributes) attr_end = std::max<uint64_t>(attr_end, a.offset + vertex_format_size(a.format));
        // The last element only has to reach the end of its furthest attribute, not a full stride.
        // With a stride of 32 and attributes ending at byte 24, 4 vertices need 3 × 32 + 24 = 120
        // bytes. A stride of 0 needs one element's worth, however many are drawn.
        uint64_t needed = (end - 1) * l.array_stride + attr_end;
        if (needed > vertex_buffers_[s].size) {
            encoder_->fail(Error::format("draw reads {} bytes of vertex buffer {} but {} are bound", needed, s,
                                         vertex_buffers_[s].size));
            return false;
        }
    }
    return true;
}

void RenderPass::draw(uint32_t vertex_count, uint32_t instance_count, uint32_t first_vertex, uint32_t first_instance) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!ready_to_draw()) return;
    if (!check_vertex_range(VertexStepMode::Vertex, uint64_t{first_vertex} + vertex_count)) return;
    if (!check_vertex_range(VertexStepMode::Instance, uint64_t{first_instance} + instance_count)) return;
    // A draw of nothing is dropped without an error, but only after the checks, so an empty draw
    // without a pipeline still fails the encoder.
    if (vertex_count == 0 || instance_count == 0) return;
    encoder_->record(command::Draw{vertex_count, instance_count, first_vertex, first_instance});
}

void RenderPass::draw_indexed(uint32_t index_count, uint32_t instance_count, uint32_t first_index, int32_t base_vertex,
                              uint32_t first_instance) {
    if (encoder_ == nullptr || encoder_->failed()) return;
    if (!ready_to_draw()) return;
    if (!index_buffer_) return encoder_->fail(Error("draw_indexed without an index buffer"));
    // Six 16-bit indices from first_index 6 end at index 12, so 24 bytes must be bound. The sum is
    // made in 64 bits to avoid wrapping.
    if ((uint64_t{first_index} + index_count) * index_format_size(index_format_) > index_size_) {
        return encoder_->fail(Error::format("draw_indexed reads indices {}..{} past the bound index range", first_index,
                                            uint64_t{first_index} + index_count));
    }
    // Only per-instance buffers can be checked. Which vertices are read depends on the index
    // values and base_vertex, and the index buffer's contents are not looked at here.
    if (!check_vertex_range(VertexStepMode::Instance, uint64_t{first_instance} + instance_count)) return;
    if (index_count == 0 || instance_count == 0) return;
    encoder_->record(
        command::DrawIndexed{index_count, instance_count, first_index, base_vertex, first_instance});
}

// ---------------------------------------------------------------------------------------------
// Queue and device

Result<SubmissionIndex> Queue::submit(CommandBuffer buffer) {
    // The buffer is moved in with push_back, since building the vector from an initializer list
    // would need a copy. The work itself is done by the overload that takes a list.
    std::vector<CommandBuffer> list;
    list.push_back(std::move(buffer));
    return submit(std::move(list));
}

// Passing the device's identity as owner is what makes the encoder refuse objects created by
// another device.
CommandEncoder Device::create_command_encoder(std::string label) { return CommandEncoder(identity(), limits(), std::move(label)); }

Result<std::shared_ptr<Buffer>> Device::create_buffer(const BufferDescriptor& desc) {
    const Limits& l = limits();
    if (desc.usage == 0 || (desc.usage & ~KNOWN_BUFFER_USAGE) != 0) {
        return Error::format("buffer \"{}\": usage {:#x} is invalid", desc.label, desc.usage);
    }
    // A buffer the host can map for reading may otherwise only receive copies, and one mapped for
    // writing may only be a copy source. Data for any other use therefore has to pass through a
    // second buffer.
    if ((desc.usage & BufferUsage::MAP_READ) && (desc.usage & ~(BufferUsage::MAP_READ | BufferUsage::COPY_DST)) != 0) {
        return Error::format("buffer \"{}\": MAP_READ combines only with COPY_DST", desc.label);
    }
    if ((desc.usage & BufferUsage::MAP_WRITE) && (desc.usage & ~(BufferUsage::MAP_WRITE | BufferUsage::COPY_SRC)) != 0) {
        return Error::format("buffer \"{}\": MAP_WRITE combines only with COPY_SRC", desc.label);
    }
    if ((desc.usage & BufferUsage::STORAGE) && l.max_storage_buffers_per_shader_stage == 0) {
        return Error::format("buffer \"{}\": storage buffers are not available", desc.label);
    }
    if (desc.size > l.max_buffer_size) {
        return Error::format("buffer \"{}\": size {} exceeds the device limit {}", desc.label, desc.size, l.max_buffer_size);
    }
    if (desc.mapped_at_creation && desc.size % COPY_BUFFER_ALIGNMENT != 0) {
        return Error::format("buffer \"{}\": a buffer mapped at creation needs a size that is a multiple of 4", desc.label);
    }
    return do_create_buffer(desc, {});
}

// Creates a buffer already holding the contents. The size is rounded up to a multiple of 4, so 5
// bytes make an 8-byte buffer, while the span handed on still has its original length. Mapping
// usages are refused here, unlike in create_buffer.
Result<std::shared_ptr<Buffer>> Device::create_buffer_init(const std::string& label, uint32_t usage, std::span<const uint8_t> contents) {
    BufferDescriptor desc{label, (uint64_t{contents.size()} + 3) / 4 * 4, usage, false};
    const Limits& l = limits();
    if (usage == 0 || (usage & ~KNOWN_BUFFER_USAGE) != 0 || (usage & (BufferUsage::MAP_READ | BufferUsage::MAP_WRITE)) != 0) {
        return Error::format("buffer \"{}\": usage {:#x} is invalid for a filled buffer", label, usage);
    }
    if (desc.size > l.max_buffer_size) {
        return Error::format("buffer \"{}\": size {} exceeds the device limit {}", label, desc.size, l.max_buffer_size);
    }
    return do_create_buffer(desc, contents);
}

Result<std::shared_ptr<Texture>> Device::create_texture(const TextureDescriptor& desc) {
    TRY(validate_texture(desc));
    // The second argument is true here and false in create_texture_with_data, where a write
    // covering the whole texture follows at once.
    return do_create_texture(desc, true);
}

// Shared by both ways of creating a texture. The empty-size test comes first, so the later checks
// can rely on every dimension being at least 1.
VoidResult Device::validate_texture(const TextureDescriptor& desc) const {
    const Limits& l = limits();
    const Extent3d& s = desc.size;
    if (s.width == 0 || s.height == 0 || s.depth_or_array_layers == 0) {
        return Error::format("texture \"{}\": size {}x{}x{} is empty", desc.label, s.width, s.height, s.depth_or_array_layers);
    }
    if (desc.dimension != TextureDimension::D2) {
        return Error::format("texture \"{}\": only 2-D textures are offered", desc.label);
    }
    if (s.width > l.max_texture_dimension_2d || s.height > l.max_texture_dimension_2d) {
        return Error::format("texture \"{}\": size {}x{} exceeds the device limit {}", desc.label, s.width, s.height,
                             l.max_texture_dimension_2d);
    }
    if (s.depth_or_array_layers > l.max_texture_array_layers) {
        return Error::format("texture \"{}\": {} layers exceed the device limit {}", desc.label, s.depth_or_array_layers,
                             l.max_texture_array_layers);
    }
    // A 300 × 200 texture may have 1 to 9 levels; a tenth would only repeat the 1 × 1 level.
    if (desc.mip_level_count == 0 || desc.mip_level_count > max_mip_levels(s.width, s.height)) {
        return Error::format("texture \"{}\": {} mip levels are invalid for {}x{}", desc.label, desc.mip_level_count, s.width,
                             s.height);
    }
    if (desc.sample_count != 1) return Error::format("texture \"{}\": only single-sampled textures are offered", desc.label);
    if (desc.usage == 0 || (desc.usage & ~KNOWN_TEXTURE_USAGE) != 0) {
        return Error::format("texture \"{}\": usage {:#x} is invalid", desc.label, desc.usage);
    }
    if ((desc.usage & TextureUsage::STORAGE_BINDING) && l.max_storage_textures_per_shader_stage == 0) {
        return Error::format("texture \"{}\": storage textures are not available", desc.label);
    }
    return {};
}

// Creates a texture and fills it from tightly packed rows with no padding between them. Data
// beyond the needed bytes is ignored, and data that is too short is refused before anything is
// created.
Result<std::shared_ptr<Texture>> Device::create_texture_with_data(const TextureDescriptor& desc, std::span<const uint8_t> data) {
    if (desc.mip_level_count != 1 || desc.size.depth_or_array_layers != 1) {
        return Error::format("texture \"{}\": initial data fills one mip level of one layer only", desc.label);
    }
    if (!(desc.usage & TextureUsage::COPY_DST)) {
        return Error::format("texture \"{}\": initial data needs COPY_DST usage", desc.label);
    }
    uint64_t row = uint64_t{desc.size.width} * bytes_per_pixel(desc.format);
    uint64_t needed = row * desc.size.height;
    if (data.size() < needed) {
        return Error::format("texture \"{}\": {} bytes of data for {}x{} texels ({} needed)", desc.label, data.size(),
                             desc.size.width, desc.size.height, needed);
    }
    // This has to come before the row size is narrowed to 32 bits below, as it limits the width to
    // what the device allows.
    TRY(validate_texture(desc));
    auto texture = TRY(do_create_texture(desc, false));
    ImageCopyTexture dst{texture, 0, {}};
    ImageDataLayout layout{0, static_cast<uint32_t>(row), desc.size.height};
    // If the write fails, its error is returned and the new texture is not handed out, so a caller
    // never gets one without its data.
    TRY(queue()->write_texture(dst, data.first(needed), layout, desc.size));
    return texture;
}

Result<std::shared_ptr<Sampler>> Device::create_sampler(const SamplerDescriptor& desc) {
    // Written as negated comparisons so that NaN is refused as well. Equal bounds are allowed and
    // pin sampling to a single level of detail.
    if (!(desc.lod_min_clamp >= 0.0f) || !(desc.lod_max_clamp >= desc.lod_min_clamp)) {
        return Error::format("sampler \"{}\": level-of-detail clamp {}..{} is invalid", desc.label, desc.lod_min_clamp,
                             desc.lod_max_clamp);
    }
    if (desc.anisotropy_clamp == 0) return Error::format("sampler \"{}\": anisotropy clamp 0 is invalid", desc.label);
    // A clamp of 1 means no anisotropic filtering and works with any filters; a higher value
    // requires all three to be linear.
    if (desc.anisotropy_clamp > 1 && (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
                                      desc.mipmap_filter != FilterMode::Linear)) {
        return Error::format("sampler \"{}\": anisotropic filtering needs linear filters", desc.label);
    }
    return do_create_sampler(desc);
}

Result<std::shared_ptr<BindGroupLayout>> Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) {
    const Limits& l = limits();
    std::set<uint32_t> seen;
    uint32_t dynamic = 0;
    for (const auto& e : desc.entries) {
        // insert reports false for a number already present. Duplicates must be refused, because
        // find() returns only the first match and a second entry would never be reached.
        if (!seen.insert(e.binding).second) {
            return Error::format("bind group layout \"{}\": binding {} appears twice", desc.label, e.binding);
        }
        if (e.binding >= l.max_bindings_per_bind_group) {
            return Error::format("bind group layout \"{}\": binding {} is above the limit", desc.label, e.binding);
        }
        if (e.visibility == 0 || (e.visibility & ~(ShaderStage::VERTEX | ShaderStage::FRAGMENT)) != 0) {
            return Error::format("bind group layout \"{}\": binding {} has invalid visibility {:#x}", desc.label, e.binding,
                                 e.visibility);
        }
        if (e.kind == BindingKind::UniformBuffer && e.has_dynamic_offset) ++dynamic;
        if (e.kind != BindingKind::UniformBuffer && e.has_dynamic_offset) {
            return Error::format("bind group layout \"{}\": binding {} cannot have a dynamic offset", desc.label, e.binding);
        }
    }
    // The second bound matches the one in set_bind_group, without which a layout could be created
    // whose groups no pass would accept.
    if (dynamic > l.max_dynamic_uniform_buffers_per_pipeline_layout || dynamic > command::MAX_DYNAMIC_OFFSETS) {
        return Error::format("bind group layout \"{}\": {} dynamic uniform buffers exceed the limit", desc.label, dynamic);
    }
    return do_create_bind_group_layout(desc);
}

// Matches each resource to its layout entry, checks its kind, owner and usage, and passes on a
// list arranged in the layout's order.
Result<std::shared_ptr<BindGroup>> Device::create_bind_group(const BindGroupDescriptor& desc) {
    const Limits& l = limits();
    if (!same_owner(desc.layout.get(), identity())) {
        return Error::format("bind group \"{}\": the layout is missing or belongs to another device", desc.label);
    }
    const auto& layout_entries = desc.layout->entries();
    // With equal counts, and every layout binding found exactly once below, an entry for a binding
    // unknown to the layout cannot go unnoticed: something else would then have to be missing.
    if (desc.entries.size() != layout_entries.size()) {
        return Error::format("bind group \"{}\": {} entries for a layout of {}", desc.label, desc.entries.size(),
                             layout_entries.size());
    }
    std::vector<BindGroupEntry> sorted;
    sorted.reserve(layout_entries.size());
    for (const auto& le : layout_entries) {
        const BindGroupEntry* found = nullptr;
        for (const auto& e : desc.entries) {
            if (e.binding == le.binding) {
                if (found != nullptr) return Error::format("bind group \"{}\": binding {} appears twice", desc.label, e.binding);
                found = &e;
            }
        }
        if (found == nullptr) return Error::format("bind group \"{}\": binding {} is missing", desc.label, le.binding);
        // Works on a copy, so the size filled in below ends up in the group while the caller's
        // descriptor stays as it was.
        BindGroupEntry entry = *found;
        switch (le.kind) {
        case BindingKind::UniformBuffer: {
            auto* bb = std::get_if<BufferBinding>(&entry.resource);
            if (bb == nullptr || !same_owner(bb->buffer.get(), identity())) {
                return Error::format("bind group \"{}\": binding {} needs a buffer of this device", desc.label, le.binding);
            }
            if (!(bb->buffer->usage() & BufferUsage::UNIFORM)) {
                return Error::format("bind group \"{}\": buffer \"{}\" lacks UNIFORM usage", desc.label, bb->buffer->label());
            }
            if (bb->offset % l.min_uniform_buffer_offset_alignment != 0 || bb->offset > bb->buffer->size()) {
                return Error::format("bind group \"{}\": buffer offset {} is invalid", desc.label, bb->offset);
            }
            // Zero means the rest of the buffer: at offset 256 of a 1024-byte buffer it becomes
            // 768. The real number must be stored, because set_bind_group adds it to the dynamic
            // offset.
            if (bb->size == 0) bb->size = bb->buffer->size() - bb->offset;
            // The size can still be 0 here when the offset equals the buffer size, and such an
            // empty range is refused. The resolved size is also checked, so a large buffer bound
            // with size 0 can fail on the device's binding limit.
            if (bb->size == 0 || bb->size > bb->buffer->size() - bb->offset || bb->size < le.min_binding_size ||
                bb->size > l.max_uniform_buffer_binding_size) {
                return Error::format("bind group \"{}\": binding {} range {}+{} is invalid for buffer \"{}\" of {} bytes",
                                     desc.label, le.binding, bb->offset, bb->size, bb->buffer->label(), bb->buffer->size());
            }
            break;
        }
        case BindingKind::Texture: {
            auto* view = std::get_if<std::shared_ptr<TextureView>>(&entry.resource);
            if (view == nullptr || !same_owner(view->get(), identity())) {
                return Error::format("bind group \"{}\": binding {} needs a texture view of this device", desc.label, le.binding);
            }
            if (!((*view)->texture()->usage() & TextureUsage::TEXTURE_BINDING)) {
                return Error::format("bind group \"{}\": texture \"{}\" lacks TEXTURE_BINDING usage", desc.label,
                                     (*view)->texture()->label());
            }
            break;
        }
        case BindingKind::Sampler: {
            auto* sampler = std::get_if<std::shared_ptr<Sampler>>(&entry.resource);
            if (sampler == nullptr || !same_owner(sampler->get(), identity())) {
                return Error::format("bind group \"{}\": binding {} needs a sampler of this device", desc.label, le.binding);
            }
            break;
        }
        }
        sorted.push_back(std::move(entry));
    }
    return do_create_bind_group(desc, std::move(sorted));
}

// Nothing is checked at this level; the descriptor goes straight to the hook, which reports any
// problem with the shader.
Result<std::shared_ptr<ShaderModule>> Device::create_shader_module(const ShaderModuleDescriptor& desc) {
    return do_create_shader_module(desc);
}

Result<std::shared_ptr<PipelineLayout>> Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) {
    const Limits& l = limits();
    if (desc.bind_group_layouts.size() > l.max_bind_groups) {
        return Error::format("pipeline layout \"{}\": {} bind groups exceed the limit {}", desc.label,
                             desc.bind_group_layouts.size(), l.max_bind_groups);
    }
    uint32_t dynamic = 0;
    for (const auto& bgl : desc.bind_group_layouts) {
        if (!same_owner(bgl.get(), identity())) {
            return Error::format("pipeline layout \"{}\": a bind group layout is missing or foreign", desc.label);
        }
        // The limit applies to the pipeline as a whole, so layouts that each passed on their own
        // can still exceed it together.
        dynamic += bgl->dynamic_offset_count();
    }
    if (dynamic > l.max_dynamic_uniform_buffers_per_pipeline_layout) {
        return Error::format("pipeline layout \"{}\": {} dynamic uniform buffers exceed the limit", desc.label, dynamic);
    }
    return do_create_pipeline_layout(desc);
}

Result<std::shared_ptr<RenderPipeline>> Device::create_render_pipeline(const RenderPipelineDescriptor& desc) {
    const Limits& l = limits();
    if (!same_owner(desc.layout.get(), identity())) {
        return Error::format("render pipeline \"{}\": the layout is missing or foreign", desc.label);
    }
    if (!same_owner(desc.vertex.module.get(), identity())) {
        return Error::format("render pipeline \"{}\": the vertex module is missing or foreign", desc.label);
    }
    if (desc.fragment && !same_owner(desc.fragment->module.get(), identity())) {
        return Error::format("render pipeline \"{}\": the fragment module is missing or foreign", desc.label);
    }
    if (desc.vertex.buffers.size() > l.max_vertex_buffers) {
        return Error::format("render pipeline \"{}\": {} vertex buffers exceed the limit", desc.label, desc.vertex.buffers.size());
    }
    // One set for all vertex buffers, since shader locations are shared between them: two buffers
    // cannot both supply location 0.
    std::set<uint32_t> locations;
    for (const auto& vb : desc.vertex.buffers) {
        if (vb.array_stride > l.max_vertex_buffer_array_stride || vb.array_stride % 4 != 0) {
            return Error::format("render pipeline \"{}\": vertex stride {} is invalid", desc.label, vb.array_stride);
        }
        for (const auto& a : vb.attributes) {
            if (a.shader_location >= l.max_vertex_attributes || !locations.insert(a.shader_location).second) {
                return Error::format("render pipeline \"{}\": vertex location {} is invalid or repeated", desc.label,
                                     a.shader_location);
            }
            // A stride of 0 makes every vertex read the same data, so there is no stride for the
            // attribute to fit into and only its alignment is checked. check_vertex_range later
            // makes sure the bound buffer is long enough.
            if (a.offset % 4 != 0 || (vb.array_stride != 0 && a.offset + vertex_format_size(a.format) > vb.array_stride)) {
                return Error::format("render pipeline \"{}\": attribute at offset {} does not fit the stride {}", desc.label,
                                     a.offset, vb.array_stride);
            }
        }
    }
    if (desc.primitive.strip_index_format) {
        return Error::format("render pipeline \"{}\": a strip index format needs a strip topology", desc.label);
    }
    if (desc.multisample.count != 1 || desc.multisample.alpha_to_coverage_enabled) {
        return Error::format("render pipeline \"{}\": only single-sampled pipelines are offered", desc.label);
    }
    if (desc.fragment && (desc.fragment->targets.empty() || desc.fragment->targets.size() > 8)) {
        return Error::format("render pipeline \"{}\": {} colour targets (1..8 are allowed)", desc.label,
                             desc.fragment->targets.size());
    }
    return do_create_render_pipeline(desc);
}

// Checks a write from host memory into a buffer for the device given by `owner`. A size of 0
// passes if the other conditions hold. A buffer that is mapped, or not yet fully unmapped, is
// refused.
VoidResult validate_write_buffer(const void* owner, const Buffer& buffer, uint64_t offset, size_t size) {
    if (buffer.owner() != owner) return Error::format("write_buffer: buffer \"{}\" belongs to another device", buffer.label());
    if (!(buffer.usage() & BufferUsage::COPY_DST)) {
        return Error::format("write_buffer: buffer \"{}\" lacks COPY_DST usage", buffer.label());
    }
    if (offset % COPY_BUFFER_ALIGNMENT != 0 || size % COPY_BUFFER_ALIGNMENT != 0) {
        return Error::format("write_buffer: offset {} and size {} must be multiples of 4", offset, size);
    }
    // Testing the offset first keeps the subtraction from wrapping, and comparing with the
    // remainder avoids an overflowing sum.
    if (offset > buffer.size() || size > buffer.size() - offset) {
        return Error::format("write_buffer: {} bytes at offset {} exceed buffer \"{}\" of {} bytes", size, offset,
                             buffer.label(), buffer.size());
    }
    if (buffer.map_state() != MapState::Unmapped) {
        return Error::format("write_buffer: buffer \"{}\" is mapped", buffer.label());
    }
    return {};
}

namespace {
// The checks of a copy between host memory and a texture: `what` names the call, `usage` the usage
// the texture needs.
Result<uint64_t> validate_texture_data(const void* owner, const ImageCopyTexture& texture, size_t data_size,
                                       const ImageDataLayout& layout, Extent3d size, std::string_view what, uint32_t usage,
                                       std::string_view usage_name) {
    if (!same_owner(texture.texture.get(), owner)) {
        return Error::format("{}: the texture is missing or belongs to another device", what);
    }
    const Texture& tex = *texture.texture;
    if (!(tex.usage() & usage)) return Error::format("{}: texture \"{}\" lacks {} usage", what, tex.label(), usage_name);
    if (auto err = check_texture_region(texture, size, what)) return std::move(*err);
    uint64_t row = uint64_t{size.width} * bytes_per_pixel(tex.format());
    uint64_t bpr = layout.bytes_per_row.value_or(0);
    if (!layout.bytes_per_row) {
        if (size.height > 1) return Error::format("{}: bytes_per_row is required for several rows", what);
        // A single row may leave the spacing out and is then taken as tightly packed. Unlike
        // copy_texture_to_buffer, host memory needs no 256-byte alignment, only whole texels.
        bpr = row;
    }
    if (bpr < row || bpr % bytes_per_pixel(tex.format()) != 0) {
        return Error::format("{}: bytes_per_row {} is invalid for rows of {} bytes", what, bpr, row);
    }
    // As for buffer copies, the last row needs no padding: 10 × 4 texels of 4 bytes, spaced 64
    // bytes apart, take 64 × 3 + 40 = 232 bytes.
    uint64_t needed = size.width == 0 || size.height == 0 ? 0 : bpr * (size.height - 1) + row;
    if (layout.offset > data_size || needed > data_size - layout.offset) {
        return Error::format("{}: {} bytes at offset {} needed, {} given", what, needed, layout.offset, data_size);
    }
    // Returns the row spacing actually in force, so the caller need not work out the default for a
    // missing bytes_per_row again.
    return bpr;
}
}  // namespace

// The texture is the target, so it needs COPY_DST, and data_size is the number of bytes the caller
// supplies. On success the result is the row spacing to use.
Result<uint64_t> validate_write_texture(const void* owner, const ImageCopyTexture& destination, size_t data_size,
                                        const ImageDataLayout& layout, Extent3d size) {
    return validate_texture_data(owner, destination, data_size, layout, size, "write_texture", TextureUsage::COPY_DST, "COPY_DST");
}

// The same checks in the other direction: the texture is read and so needs COPY_SRC, and data_size
// is the room in the host memory that receives the texels.
Result<uint64_t> validate_read_texture(const void* owner, const ImageCopyTexture& source, size_t data_size,
                                       const ImageDataLayout& layout, Extent3d size) {
    return validate_texture_data(owner, source, data_size, layout, size, "read_texture", TextureUsage::COPY_SRC, "COPY_SRC");
}

}  // namespace lumo::gpu
