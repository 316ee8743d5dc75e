/*
 * Creates, maps and destroys the OpenGL ES objects behind the layer's buffers, textures, samplers,
 * shader modules and render pipelines, all of them sharing one `DeviceState`. The `create`
 * functions make raw GL calls without a `ContextGuard`, so their caller must already have the
 * context current; the destructors take a guard themselves and skip the GL deletes when it is not
 * ok. A shader module compiles both stages with a generated `main`, a pipeline merges the modules'
 * bindings into slots, and `GlesProgram::obtain` finds, loads or links the program with the same
 * slot order. Buffer maps are asynchronous: `map_async` queues the buffer in `pending_maps`,
 * `complete_map` or `fail_map` takes it out again, and `unmap` ends the map. User callbacks run
 * after the lock or guard has gone out of scope.
 */
#include "engine/gpu/gles/resources.h"

#include "engine/gpu/gles/program_cache.h"
#include "engine/gpu/setup_timings.h"

#include "engine/utils/logger.h"

#include <algorithm>
#include <cstring>

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu::gles";

// Anything other than `Rgba8UnormSrgb` gets GL_RGBA8, so a new `TextureFormat` with another layout
// has to be added here or it silently becomes plain RGBA8.
GLenum internal_format(TextureFormat format) {
    return format == TextureFormat::Rgba8UnormSrgb ? GL_SRGB8_ALPHA8 : GL_RGBA8;
}

GLenum wrap_mode(AddressMode mode) {
    switch (mode) {
    case AddressMode::ClampToEdge: return GL_CLAMP_TO_EDGE;
    case AddressMode::Repeat: return GL_REPEAT;
    case AddressMode::MirrorRepeat: return GL_MIRRORED_REPEAT;
    }
    // Reached only for a value outside the three enumerators; clamping is the fallback.
    return GL_CLAMP_TO_EDGE;
}

// GL folds the filter within a level and the filter between levels into one value, for example
// Linear with a Nearest mip filter gives GL_LINEAR_MIPMAP_NEAREST. The mipmapped forms also work
// for single-level textures, because `GlesTexture::create` sets GL_TEXTURE_MAX_LEVEL to the last
// level that exists.
GLenum min_filter(FilterMode min, FilterMode mip) {
    if (min == FilterMode::Nearest) return mip == FilterMode::Nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_LINEAR;
    return mip == FilterMode::Nearest ? GL_LINEAR_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
}

// Accepts ASCII letters, digits and underscores with no leading digit: "vs_main" passes, "2d" and
// "" do not. The name is pasted into generated GLSL as a call, and "main" is refused because the
// module appends a `main` of its own.
bool is_identifier(std::string_view s) {
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return s != "main";
}

// Leading blanks and line breaks are skipped, but a comment ahead of the directive makes the check
// fail. Only the prefix is compared; what follows it is left to the compiler.
bool starts_with_version(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return text.substr(i).starts_with("#version 300 es");
}

// The info log of a shader or a program (at most 64 KiB).
std::string info_log(GLuint name, bool program) {
    GLint log_len = 0;
    if (program) {
        GL(glGetProgramiv, name, GL_INFO_LOG_LENGTH, &log_len);
    } else {
        GL(glGetShaderiv, name, GL_INFO_LOG_LENGTH, &log_len);
    }
    // The lower bound of 1 keeps the buffer non-empty even when GL reports a length of 0; the log
    // then comes back as an empty string through the resize below.
    std::string log(static_cast<size_t>(std::clamp(log_len, 1, 1 << 16)), '\0');
    GLsizei written = 0;
    if (program) {
        GL(glGetProgramInfoLog, name, static_cast<GLsizei>(log.size()), &written, log.data());
    } else {
        GL(glGetShaderInfoLog, name, static_cast<GLsizei>(log.size()), &written, log.data());
    }
    // `written` does not count the terminating NUL, so this cuts off both the terminator and any
    // unused tail.
    log.resize(static_cast<size_t>(std::max(written, 0)));
    return log;
}

// On success the caller owns the returned shader name. On failure the log is read before the
// shader is deleted, since the log goes away with it.
Result<GLuint> compile(GLenum stage, const std::string& text, std::string_view label) {
    SetupTimer timer(SetupWork::ShaderStage);
    const char* stage_name = stage == GL_VERTEX_SHADER ? "vertex" : "fragment";
    take_gl_error();
    GLuint shader = GL(glCreateShader, stage);
    if (shader == 0) return Error::format("shader module \"{}\": glCreateShader failed", label);
    const char* src = text.c_str();
    GLint len = static_cast<GLint>(text.size());
    // The length is passed explicitly, so GL does not look for a terminating NUL.
    GL(glShaderSource, shader, 1, &src, &len);
    GL(glCompileShader, shader);
    GLint ok = GL_FALSE;
    GL(glGetShaderiv, shader, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        const std::string log = info_log(shader, false);
        GL(glDeleteShader, shader);
        return Error::format("shader module \"{}\": the {} stage does not compile: {}", label, stage_name, log);
    }
    return shader;
}
}  // namespace

// ---------------------------------------------------------------------------------------------

DeviceState::~DeviceState() {
    ContextGuard guard(*context);
    // Without a usable context no GL call may be made, so the names are left alone.
    if (!guard.ok()) return;
    for (auto& [index, sync] : fences) GL(glDeleteSync, sync);
    if (read_fbo != 0) GL(glDeleteFramebuffers, 1, &read_fbo);
    if (draw_fbo != 0) GL(glDeleteFramebuffers, 1, &draw_fbo);
}

// Made on first use and then reused. The first call leaves it bound to GL_READ_FRAMEBUFFER but
// later calls bind nothing, so callers must bind the returned name themselves.
GLuint DeviceState::scratch_read_fbo() {
    if (read_fbo == 0) {
        GL(glGenFramebuffers, 1, &read_fbo);
        // glGenFramebuffers only reserves a name; the object exists from its first bind, and it
        // must exist before it can be labelled.
        GL(glBindFramebuffer, GL_READ_FRAMEBUFFER, read_fbo);
        context->label(GL_FRAMEBUFFER, read_fbo, "lumo_render.gles.copy_read_framebuffer");
    }
    return read_fbo;
}

// The drawing counterpart of `scratch_read_fbo`, with the same rule: the caller binds it. It is a
// separate object so that a copy can have a source and a destination attached at once.
GLuint DeviceState::scratch_draw_fbo() {
    if (draw_fbo == 0) {
        GL(glGenFramebuffers, 1, &draw_fbo);
        GL(glBindFramebuffer, GL_DRAW_FRAMEBUFFER, draw_fbo);
        context->label(GL_FRAMEBUFFER, draw_fbo, "lumo_render.gles.copy_draw_framebuffer");
    }
    return draw_fbo;
}

// ---------------------------------------------------------------------------------------------
// Buffers

Result<std::shared_ptr<GlesBuffer>> GlesBuffer::create(std::shared_ptr<DeviceState> state, const BufferDescriptor& desc,
                                                       std::span<const uint8_t> contents) {
    std::shared_ptr<GlesBuffer> buffer(new GlesBuffer(state, desc));
    const uint64_t size = desc.size;
    // Contents longer than the buffer are cut to its size; shorter ones are followed by zeros.
    // With 10 bytes for a 64-byte buffer, storage is allocated empty, bytes 0 to 9 are uploaded
    // and 10 to 63 are zeroed.
    const uint64_t given = std::min<uint64_t>(contents.size(), size);
    take_gl_error();
    glGenBuffers(1, &buffer->name_);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer->name_);
    // The order of the tests matters: a buffer with both MAP_READ and COPY_DST counts as a
    // read-back buffer and gets GL_STREAM_READ.
    GLenum hint = (desc.usage & BufferUsage::MAP_READ) ? GL_STREAM_READ
                  : (desc.usage & BufferUsage::COPY_DST) ? GL_DYNAMIC_DRAW
                                                         : GL_STATIC_DRAW;
    // The data pointer is passed only when the contents cover the whole buffer, because
    // glBufferData reads `size` bytes from it and would run past shorter contents.
    glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(size), given == size && size > 0 ? contents.data() : nullptr, hint);
    GLenum e = take_gl_error();
    // GL leaves new storage undefined; the layer's buffers start as the contents, then zeros. A
    // read-back buffer (map for reading, copy destination, nothing else) without contents gets its
    // zeros only when something could see them: most are filled whole by their first copy, and
    // zeroing megabytes that are overwritten at once is a large part of the first frame.
    const bool read_back_only = desc.usage == (BufferUsage::MAP_READ | BufferUsage::COPY_DST) && !desc.mapped_at_creation;
    if (e == GL_NO_ERROR && given == 0 && size > 0 && read_back_only) {
        // Only a flag is set here; `settle_zeros` does the clearing later if it is still needed.
        buffer->zeros_pending_ = true;
    } else if (e == GL_NO_ERROR && given < size) {
        if (given > 0) glBufferSubData(GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(given), contents.data());
        write_zeros(given, size);
        e = take_gl_error();
    }
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    if (e != GL_NO_ERROR || buffer->name_ == 0) {
        return Error::format("buffer \"{}\": {} bytes could not be allocated ({})", desc.label, size, gl_error_name(e));
    }
    state->context->label(GL_BUFFER_KHR, buffer->name_, desc.label);
    // Builds a full-size CPU image of the buffer, contents first and zeros after, matching what GL
    // holds.
    auto initial = [&] {
        std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
        if (given > 0) std::memcpy(bytes.data(), contents.data(), static_cast<size_t>(given));
        return bytes;
    };
    // Index buffers keep a CPU copy of their bytes for their whole life. Whatever writes the GL
    // buffer has to report it through `note_write`, or the two drift apart.
    if (desc.usage & BufferUsage::INDEX) buffer->index_shadow_ = initial();
    // A buffer mapped at creation has no GL mapping. The caller writes into `shadow_`, which spans
    // the whole buffer from byte 0, and `unmap` uploads it.
    if (desc.mapped_at_creation) {
        buffer->shadow_ = initial();
        buffer->map_state_ = MapState::Mapped;
        buffer->mapped_for_write_ = true;
        buffer->map_offset_ = 0;
        buffer->map_size_ = size;
    }
    return buffer;
}

// Fills the range [from, to) in steps of 64 KiB from one shared block, and needs the buffer bound
// to GL_COPY_WRITE_BUFFER. From 10 to 150000 it writes 65536 bytes at 10, 65536 at 65546 and the
// last 18918 at 131082. An empty range writes nothing.
void GlesBuffer::write_zeros(uint64_t from, uint64_t to) {
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    for (uint64_t at = from; at < to; at += zeros.size()) {
        glBufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(at), static_cast<GLsizeiptr>(std::min<uint64_t>(zeros.size(), to - at)),
                        zeros.data());
    }
}

// Carries out the clearing that `create` put off. It zeroes the buffer from byte 0 to its end, so
// it must run before a partial write rather than after it, or that write would be lost. A second
// call does nothing.
void GlesBuffer::settle_zeros() {
    if (!zeros_pending_) return;
    zeros_pending_ = false;
    GL(glBindBuffer, GL_COPY_WRITE_BUFFER, name_);
    write_zeros(0, size());
    GL(glBindBuffer, GL_COPY_WRITE_BUFFER, 0);
}

GlesBuffer::~GlesBuffer() {
    // The callback is moved out under the guard and called after the inner block, so user code
    // does not run while the guard is held.
    MapCallback orphan;
    {
        ContextGuard guard(*state_->context);
        if (map_state_ == MapState::Pending) {
            // `pending_maps` holds raw pointers, so a buffer that is still waiting must leave the
            // list before it dies.
            remove_pending();
            orphan = std::move(callback_);
        }
        if (guard.ok() && name_ != 0) GL(glDeleteBuffers, 1, &name_);
    }
    if (orphan) orphan(Error("the buffer was released before its map completed"));
}

// Takes this buffer out of the device's waiting list; harmless when it is not in it. The caller
// must already hold the context's lock, as this takes none.
void GlesBuffer::remove_pending() {
    auto& list = state_->pending_maps;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

MapState GlesBuffer::map_state() const {
    std::lock_guard lock(state_->context->mutex());
    return map_state_;
}

// Checks the request and queues it; no GL call is made, so any thread that can take the mutex may
// ask. The mapping itself happens in `complete_map`. A refused request leaves the buffer's state
// untouched and reports the error through the callback before returning.
void GlesBuffer::map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) {
    std::optional<Error> refused;
    {
        std::lock_guard lock(state_->context->mutex());
        // A size of 0 means "to the end": offset 16 in a 64-byte buffer gives 48. At offset 64 it
        // stays 0, which is accepted as an empty map. An offset past the end is not adjusted, so
        // the subtraction cannot wrap, and the range check below refuses it.
        if (size == 0 && offset <= this->size()) size = this->size() - offset;
        if (mode != MapMode::Read) {
            refused = Error::format("buffer \"{}\": only read maps are offered", label());
        } else if (!(usage() & BufferUsage::MAP_READ)) {
            refused = Error::format("buffer \"{}\" lacks MAP_READ usage", label());
        } else if (map_state_ != MapState::Unmapped) {
            refused = Error::format("buffer \"{}\" is already mapped or being mapped", label());
        } else if (offset % MAP_ALIGNMENT != 0 || size % 4 != 0 || offset > this->size() || size > this->size() - offset) {
            // The condition tests the offset against the buffer's size before subtracting it, and
            // compares the size with what remains instead of adding the two, so huge values cannot
            // wrap round and pass.
            refused = Error::format("buffer \"{}\": map range {}+{} is invalid", label(), offset, size);
        } else {
            map_state_ = MapState::Pending;
            map_offset_ = offset;
            map_size_ = size;
            callback_ = std::move(callback);
            state_->pending_maps.push_back(this);
        }
    }
    // `callback` is moved from only when the request was accepted, so in the refused case it is
    // still whole here.
    if (refused && callback) callback(std::move(*refused));
}

// Needs the context current and the map pending. The callback is handed back with the result
// instead of being called, so the caller can run it once it has let go of the context.
std::pair<Buffer::MapCallback, VoidResult> GlesBuffer::complete_map() {
    remove_pending();
    MapCallback cb = std::move(callback_);
    // glMapBufferRange rejects a length of 0, so an empty map succeeds without a GL mapping;
    // `read_mapping_` stays null and `mapped_range` returns an empty span.
    if (map_size_ == 0) {
        map_state_ = MapState::Mapped;
        return {std::move(cb), VoidResult{}};
    }
    // Must come before the mapping: the buffer may still hold undefined storage, and GL does not
    // allow glBufferSubData on a buffer while it is mapped this way.
    settle_zeros();
    take_gl_error();
    glBindBuffer(GL_COPY_READ_BUFFER, name_);
    void* data = glMapBufferRange(GL_COPY_READ_BUFFER, static_cast<GLintptr>(map_offset_), static_cast<GLsizeiptr>(map_size_),
                                  GL_MAP_READ_BIT);
    if (data == nullptr) {
        GLenum e = take_gl_error();
        glBindBuffer(GL_COPY_READ_BUFFER, 0);
        map_state_ = MapState::Unmapped;
        return {std::move(cb), Error::format("glMapBufferRange failed ({})", gl_error_name(e))};
    }
    // The GL mapping stays open until unmap, so the caller reads the driver's copy in place.
    read_mapping_ = static_cast<const uint8_t*>(data);
    // The mapping belongs to the buffer object and not to the binding point, so it survives the
    // unbind.
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    map_state_ = MapState::Mapped;
    return {std::move(cb), VoidResult{}};
}

// The counterpart of `complete_map` for a map that cannot be carried out. The buffer returns to
// Unmapped, so it can be mapped again, and the callback goes back to the caller with the error.
std::pair<Buffer::MapCallback, VoidResult> GlesBuffer::fail_map(Error error) {
    remove_pending();
    map_state_ = MapState::Unmapped;
    return {std::move(callback_), std::move(error)};
}

// The span points into the GL mapping or into `shadow_`, so it is valid only until `unmap`. A
// buffer that is not mapped gives an empty span.
std::span<const uint8_t> GlesBuffer::mapped_range() const {
    std::lock_guard lock(state_->context->mutex());
    if (map_state_ != MapState::Mapped) return {};
    // The GL pointer already begins at `map_offset_`, so no offset is added here, whereas
    // `shadow_` begins at byte 0 of the buffer and needs it.
    if (read_mapping_ != nullptr) return {read_mapping_, static_cast<size_t>(map_size_)};
    if (map_size_ == 0) return {};
    return {shadow_.data() + map_offset_, static_cast<size_t>(map_size_)};
}

// Gives memory only for a buffer mapped at creation, as that is where `mapped_for_write_` is set;
// a read map gets an empty span.
std::span<uint8_t> GlesBuffer::mapped_range_mut() {
    std::lock_guard lock(state_->context->mutex());
    if (map_state_ != MapState::Mapped || !mapped_for_write_) return {};
    return {shadow_.data() + map_offset_, static_cast<size_t>(map_size_)};
}

// Ends a map in whichever state it is: a pending one is cancelled and its callback gets an error,
// a written shadow is uploaded, and a GL read mapping is closed. Spans handed out earlier must not
// be used afterwards.
void GlesBuffer::unmap() {
    MapCallback aborted;
    {
        ContextGuard guard(*state_->context);
        if (map_state_ == MapState::Pending) {
            remove_pending();
            aborted = std::move(callback_);
        } else if (map_state_ == MapState::Mapped && mapped_for_write_ && guard.ok()) {
            GL(glBindBuffer, GL_COPY_WRITE_BUFFER, name_);
            GL(glBufferSubData, GL_COPY_WRITE_BUFFER, 0, static_cast<GLsizeiptr>(shadow_.size()), shadow_.data());
            GL(glBindBuffer, GL_COPY_WRITE_BUFFER, 0);
            zeros_pending_ = false;  // the shadow covers the whole buffer
            // Runs before the shadow is cleared, because it copies the same bytes into the index
            // copy.
            note_write(0, shadow_);
            shadow_.clear();
            // `clear` alone would keep the allocation; this asks for the memory back, as the
            // shadow is not needed after the upload.
            shadow_.shrink_to_fit();
        } else if (map_state_ == MapState::Mapped && read_mapping_ != nullptr && guard.ok()) {
            GL(glBindBuffer, GL_COPY_READ_BUFFER, name_);
            GL(glUnmapBuffer, GL_COPY_READ_BUFFER);
            GL(glBindBuffer, GL_COPY_READ_BUFFER, 0);
        }
        read_mapping_ = nullptr;
        mapped_for_write_ = false;
        map_state_ = MapState::Unmapped;
    }
    if (aborted) aborted(Error("the map was aborted by unmap"));
}

// Brings the CPU copy of an index buffer up to date with a write to the GL buffer; for other
// buffers the copy is empty and nothing happens. The part past the end is dropped: 40 bytes at
// offset 80 of a 100-byte copy store 20. The offset is tested first so that the subtraction cannot
// wrap.
void GlesBuffer::note_write(uint64_t offset, std::span<const uint8_t> data) {
    if (index_shadow_.empty() || offset >= index_shadow_.size()) return;
    size_t n = std::min<size_t>(data.size(), index_shadow_.size() - static_cast<size_t>(offset));
    std::memcpy(index_shadow_.data() + offset, data.data(), n);
}

// ---------------------------------------------------------------------------------------------
// Textures and samplers

Result<std::shared_ptr<GlesTexture>> GlesTexture::create(std::shared_ptr<DeviceState> state, const TextureDescriptor& desc,
                                                         bool zero_fill) {
    if (desc.size.depth_or_array_layers != 1) {
        return Error::format("texture \"{}\": texture arrays are not offered by the OpenGL ES back end", desc.label);
    }
    std::shared_ptr<GlesTexture> tex(new GlesTexture(state, desc));
    take_gl_error();
    glGenTextures(1, &tex->name_);
    glBindTexture(GL_TEXTURE_2D, tex->name_);
    // Allocates all levels at once with a fixed size and format. The texels are undefined until
    // written, which is what `zero_fill` is for.
    glTexStorage2D(GL_TEXTURE_2D, static_cast<GLsizei>(desc.mip_level_count), internal_format(desc.format),
                   static_cast<GLsizei>(desc.size.width), static_cast<GLsizei>(desc.size.height));
    if (GLenum e = take_gl_error(); e != GL_NO_ERROR || tex->name_ == 0) {
        glBindTexture(GL_TEXTURE_2D, 0);
        return Error::format("texture \"{}\": {}x{} texels could not be allocated ({})", desc.label, desc.size.width,
                             desc.size.height, gl_error_name(e));
    }
    GL(glTexParameteri, GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    GL(glTexParameteri, GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(desc.mip_level_count - 1));
    GL(glBindTexture, GL_TEXTURE_2D, 0);
    state->context->label(GL_TEXTURE, tex->name_, desc.label);
    if (zero_fill) {
        GL(glBindFramebuffer, GL_DRAW_FRAMEBUFFER, state->scratch_draw_fbo());
        // Scissor and colour mask also limit glClearBufferfv, so a leftover setting would leave
        // part of the texture undefined. Neither is put back, so later drawing has to set its own.
        GL(glDisable, GL_SCISSOR_TEST);
        GL(glColorMask, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        const GLfloat zero[4] = {0, 0, 0, 0};
        for (uint32_t level = 0; level < desc.mip_level_count; ++level) {
            GL(glFramebufferTexture2D, GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex->name_, static_cast<GLint>(level));
            GL(glClearBufferfv, GL_COLOR, 0, zero);
        }
        // Detaches the texture, because the shared framebuffer would otherwise keep its storage
        // alive after the texture's name is deleted.
        GL(glFramebufferTexture2D, GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        GL(glBindFramebuffer, GL_DRAW_FRAMEBUFFER, 0);
    }
    return tex;
}

GlesTexture::~GlesTexture() {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return;
    if (fbo_ != 0) GL(glDeleteFramebuffers, 1, &fbo_);
    if (name_ != 0) GL(glDeleteTextures, 1, &name_);
}

// Made on first use, with level 0 as its colour attachment, and kept until the texture is
// destroyed. Only the first call leaves it bound, so callers bind the name themselves.
GLuint GlesTexture::framebuffer() {
    if (fbo_ == 0) {
        GL(glGenFramebuffers, 1, &fbo_);
        GL(glBindFramebuffer, GL_FRAMEBUFFER, fbo_);
        GL(glFramebufferTexture2D, GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, name_, 0);
        GLenum status = GL(glCheckFramebufferStatus, GL_FRAMEBUFFER);
        // An incomplete framebuffer is logged once and its name still returned; later calls return
        // the same name without checking again.
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            LOG_ERROR(LOG_TARGET, "texture \"{}\": framebuffer incomplete ({:#x})", label(), status);
        }
        state_->context->label(GL_FRAMEBUFFER, fbo_, "lumo_render.gles.target_framebuffer");
    }
    return fbo_;
}

std::shared_ptr<TextureView> GlesTexture::make_view(std::shared_ptr<Texture> self) {
    return std::make_shared<GlesTextureView>(owner(), std::move(self));
}

Result<std::shared_ptr<GlesSampler>> GlesSampler::create(std::shared_ptr<DeviceState> state, const SamplerDescriptor& desc) {
    std::shared_ptr<GlesSampler> sampler(new GlesSampler(state, desc));
    take_gl_error();
    glGenSamplers(1, &sampler->name_);
    // On failure the half-made sampler object is dropped, and its destructor skips a name of 0.
    if (GLenum e = take_gl_error(); e != GL_NO_ERROR || sampler->name_ == 0) {
        return Error::format("sampler \"{}\": could not be made ({})", desc.label, gl_error_name(e));
    }
    GLuint s = sampler->name_;
    GL(glSamplerParameteri, s, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap_mode(desc.address_mode_u)));
    GL(glSamplerParameteri, s, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap_mode(desc.address_mode_v)));
    GL(glSamplerParameteri, s, GL_TEXTURE_WRAP_R, static_cast<GLint>(wrap_mode(desc.address_mode_w)));
    GL(glSamplerParameteri, s, GL_TEXTURE_MAG_FILTER, desc.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
    GL(glSamplerParameteri, s, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_filter(desc.min_filter, desc.mipmap_filter)));
    GL(glSamplerParameterf, s, GL_TEXTURE_MIN_LOD, desc.lod_min_clamp);
    GL(glSamplerParameterf, s, GL_TEXTURE_MAX_LOD, desc.lod_max_clamp);
    state->context->label(GL_SAMPLER_KHR, s, desc.label);
    return sampler;
}

GlesSampler::~GlesSampler() {
    ContextGuard guard(*state_->context);
    if (guard.ok() && name_ != 0) GL(glDeleteSamplers, 1, &name_);
}

// ---------------------------------------------------------------------------------------------
// Shaders and pipelines

Result<std::shared_ptr<GlesShaderModule>> GlesShaderModule::create(std::shared_ptr<DeviceState> state,
                                                                   const ShaderModuleDescriptor& desc) {
    // Both stages get a generated `main` that calls the entry point. It is appended after the
    // source, so line numbers in compile errors still match the source given, and the leading line
    // break keeps it clear of a last line that ends in a comment.
    if (!desc.glsl_es) return Error::format("shader module \"{}\": no OpenGL ES source", desc.label);
    const GlslEsSource& src = *desc.glsl_es;
    if (!is_identifier(src.vertex_entry) || !is_identifier(src.fragment_entry)) {
        return Error::format("shader module \"{}\": entry points \"{}\" and \"{}\" must be plain names other than main",
                             desc.label, src.vertex_entry, src.fragment_entry);
    }
    if (!starts_with_version(src.vertex) || !starts_with_version(src.fragment)) {
        return Error::format("shader module \"{}\": each stage must begin with \"#version 300 es\"", desc.label);
    }
    std::shared_ptr<GlesShaderModule> module(new GlesShaderModule(state, desc));
    // The layer's clip space is WebGPU's (depth 0..1, framebuffer row 0 at the top). GL puts NDC
    // y = -1 at window row 0, which is memory row 0 of a texture; so y is negated and depth mapped to
    // -w..w here, and every pipeline's front face is inverted to match.
    module->vertex_text_ = src.vertex + "\nvoid main() {\n    " + src.vertex_entry +
                           "();\n    gl_Position.y = -gl_Position.y;\n    gl_Position.z = 2.0 * gl_Position.z - gl_Position.w;\n}\n";
    // The fragment wrapper has nothing to convert. In the vertex wrapper, with w = 1, a depth of 0
    // becomes -1, 0.5 becomes 0 and 1 stays 1.
    module->fragment_text_ = src.fragment + "\nvoid main() {\n    " + src.fragment_entry + "();\n}\n";
    module->vs_ = TRY(compile(GL_VERTEX_SHADER, module->vertex_text_, desc.label));
    // If this stage fails, `module` goes out of scope and its destructor deletes the vertex shader
    // already stored in `vs_`.
    module->fs_ = TRY(compile(GL_FRAGMENT_SHADER, module->fragment_text_, desc.label));
    return module;
}

GlesShaderModule::~GlesShaderModule() {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return;
    if (vs_ != 0) GL(glDeleteShader, vs_);
    if (fs_ != 0) GL(glDeleteShader, fs_);
}

// Builds the key used both for the device's table of live programs and for the disk cache. NUL
// separators keep neighbouring parts from running together. Names are listed in order because the
// order decides the slots; group and binding numbers are left out because the program does not
// depend on them.
std::string GlesProgram::text(const GlesShaderModule& vertex, const GlesShaderModule& fragment,
                              const std::vector<GlslBinding>& bindings) {
    std::string text = vertex.vertex_text();
    text.push_back('\0');
    text += fragment.fragment_text();
    for (const auto& b : bindings) {
        text.push_back('\0');
        text += b.kind == GlslBinding::Kind::UniformBlock ? "block " : "sampler ";
        text += b.name;
    }
    return text;
}

namespace {
// Whether `program` linked; its log as the error when not.
VoidResult link_status(GLuint program, std::string_view label) {
    GLint linked = GL_FALSE;
    GL(glGetProgramiv, program, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE) return {};
    return Error::format("render pipeline \"{}\": the program does not link: {}", label, info_log(program, true));
}

// The program's binary as the driver hands it out; nothing when it does not.
std::optional<ProgramBinary> program_binary(GLuint program) {
    GLint length = 0;
    GL(glGetProgramiv, program, GL_PROGRAM_BINARY_LENGTH, &length);
    // A binary above the cache's limit is not fetched at all; the program itself works as usual
    // and is simply linked again next time.
    if (length <= 0 || static_cast<size_t>(length) > kMaxProgramBinaryBytes) return std::nullopt;
    ProgramBinary binary;
    binary.bytes.resize(static_cast<size_t>(length));
    GLsizei written = 0;
    GLenum format = 0;
    glGetProgramBinary(program, length, &written, &format, binary.bytes.data());
    if (take_gl_error() != GL_NO_ERROR || written <= 0) return std::nullopt;
    // The driver may write fewer bytes than it announced, so the unused tail is cut off.
    binary.bytes.resize(static_cast<size_t>(written));
    binary.format = format;
    return binary;
}
}  // namespace

// Tries three sources in turn: a live program with the same key, a binary from the disk cache, and
// a link from the two compiled shaders. Pipelines with equal shaders and bindings therefore share
// one program, which keeps the label of the first.
Result<std::shared_ptr<GlesProgram>> GlesProgram::obtain(const std::shared_ptr<DeviceState>& state, const GlesShaderModule& vm,
                                                         const GlesShaderModule& fm, const std::vector<GlslBinding>& bindings,
                                                         std::string_view label) {
    std::string key = text(vm, fm, bindings);
    if (auto found = state->programs.find(key); found != state->programs.end()) {
        // The table holds weak pointers, so an entry whose last pipeline is gone fails to lock and
        // the program is made anew.
        if (auto live = found->second.lock()) return live;
    }
    // The driver is asked once per device and the answer kept; no formats, or a GL error, turns
    // the disk cache off.
    if (!state->program_binaries) {
        GLint formats = 0;
        GL(glGetIntegerv, GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
        state->program_binaries = take_gl_error() == GL_NO_ERROR && formats > 0;
    }
    std::optional<ProgramCache> cache;
    if (*state->program_binaries) {
        const GlContext& ctx = *state->context;
        cache = ProgramCache::in_host_cache(driver_identity(ctx.vendor(), ctx.renderer(), ctx.version()));
    }

    SetupTimer timer(SetupWork::Program);
    // The name is wrapped in a `GlesProgram` at once, so an early return through TRY still deletes
    // it.
    auto make = [&]() -> Result<std::shared_ptr<GlesProgram>> {
        GLuint name = GL(glCreateProgram);
        if (name == 0) return Error::format("render pipeline \"{}\": glCreateProgram failed", label);
        return std::shared_ptr<GlesProgram>(new GlesProgram(state, name));
    };
    std::shared_ptr<GlesProgram> program;
    if (auto binary = cache ? cache->load(key) : std::nullopt) {
        program = TRY(make());
        // Called directly: a refusal is an expected outcome here, not a failed call to log.
        glProgramBinary(program->name_, binary->format, binary->bytes.data(), static_cast<GLsizei>(binary->bytes.size()));
        const bool refused = take_gl_error() != GL_NO_ERROR;
        if (refused || link_status(program->name_, label).is_error()) {
            LOG_INFO(LOG_TARGET, "render pipeline \"{}\": the driver refused the cached program; linking it again", label);
            // Drops the refused program, and the branch below starts over with a fresh one.
            program.reset();
        } else {
            timer.set_work(SetupWork::CachedProgram);
        }
    }
    if (!program) {
        program = TRY(make());
        const GLuint name = program->name_;
        // The hint takes effect at the next link, so it has to be set before glLinkProgram.
        if (cache) GL(glProgramParameteri, name, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
        GL(glAttachShader, name, vm.vertex_shader());
        GL(glAttachShader, name, fm.fragment_shader());
        GL(glLinkProgram, name);
        // A linked program no longer needs its shaders. While attached, a deleted shader would
        // stay alive as long as the program does.
        GL(glDetachShader, name, vm.vertex_shader());
        GL(glDetachShader, name, fm.fragment_shader());
        // On a failed link this returns before the program reaches the disk cache or the table, so
        // a later request tries again.
        TRY(link_status(name, label));
        if (cache) {
            if (auto binary = program_binary(name)) cache->store(key, *binary);
        }
    }
    // Uniform blocks take binding points and samplers texture units in the order of the bindings.
    const GLuint name = program->name_;
    // glUniform1i acts on the program in use. The slots are set after both paths, since loading a
    // binary resets them just as linking does.
    GL(glUseProgram, name);
    // The counters advance even when the driver has optimised a name away, to stay in step with
    // the slots in `GlesRenderPipeline::create`. For block A, sampler S, block B, the result is A
    // at point 0, S at unit 0 and B at point 1, and B keeps point 1 if A is unused.
    GLuint point = 0;
    GLint unit = 0;
    for (const auto& b : bindings) {
        if (b.kind == GlslBinding::Kind::UniformBlock) {
            GLuint index = GL(glGetUniformBlockIndex, name, b.name.c_str());
            if (index != GL_INVALID_INDEX) GL(glUniformBlockBinding, name, index, point);
            ++point;
        } else {
            GLint loc = GL(glGetUniformLocation, name, b.name.c_str());
            if (loc >= 0) GL(glUniform1i, loc, unit);
            ++unit;
        }
    }
    GL(glUseProgram, 0);
    state->context->label(GL_PROGRAM_KHR, name, label);
    // Clears out dead entries whenever a program is added, so the table does not grow with
    // programs long gone.
    std::erase_if(state->programs, [](const auto& entry) { return entry.second.expired(); });
    state->programs[std::move(key)] = program;
    return program;
}

GlesProgram::~GlesProgram() {
    ContextGuard guard(*state_->context);
    if (guard.ok() && name_ != 0) GL(glDeleteProgram, name_);
}

// Checks the description against the modules, the layout and the GPU's limits before making GL
// objects, then obtains the program and records the vertex set-up.
Result<std::shared_ptr<GlesRenderPipeline>> GlesRenderPipeline::create(std::shared_ptr<DeviceState> state,
                                                                       const RenderPipelineDescriptor& desc) {
    if (!desc.fragment) return Error::format("render pipeline \"{}\": the OpenGL ES back end needs a fragment stage", desc.label);
    if (desc.fragment->targets.size() != 1) {
        return Error::format("render pipeline \"{}\": the OpenGL ES back end draws into one colour target", desc.label);
    }
    // The casts are unchecked, so both modules must have been made by this back end.
    const auto& vm = static_cast<const GlesShaderModule&>(*desc.vertex.module);
    const auto& fm = static_cast<const GlesShaderModule&>(*desc.fragment->module);
    // The entry points were fixed in the generated `main` when the modules were compiled, so a
    // pipeline cannot choose others.
    if (desc.vertex.entry_point != vm.source().vertex_entry || desc.fragment->entry_point != fm.source().fragment_entry) {
        return Error::format("render pipeline \"{}\": entry points \"{}\"/\"{}\" are not those of the modules", desc.label,
                             desc.vertex.entry_point, desc.fragment->entry_point);
    }
    std::shared_ptr<GlesRenderPipeline> p(new GlesRenderPipeline(state, desc));
    p->target_ = desc.fragment->targets[0];
    // Negating y in the vertex wrapper mirrors each triangle, so one that is counter-clockwise for
    // the layer reaches GL clockwise.
    p->front_face_ = desc.primitive.front_face == FrontFace::Ccw ? GL_CW : GL_CCW;
    // A value of 0 stands for no culling.
    p->cull_face_ = desc.primitive.cull_mode == CullMode::None ? 0 : desc.primitive.cull_mode == CullMode::Front ? GL_FRONT : GL_BACK;

    // Resource slots: one uniform binding point per uniform block, one texture unit per combined sampler.
    const auto& layouts = desc.layout->bind_group_layouts();
    // Vertex bindings come first, then those fragment bindings whose names are new: [Camera] and
    // [Camera, Albedo] give [Camera, Albedo]. For a shared name the vertex stage's group and
    // binding count.
    std::vector<GlslBinding> bindings = vm.source().bindings;
    for (const auto& b : fm.source().bindings) {
        bool dup = std::any_of(bindings.begin(), bindings.end(), [&](const GlslBinding& o) { return o.name == b.name; });
        if (!dup) bindings.push_back(b);
    }
    GLint max_points = 0, max_units = 0;
    GL(glGetIntegerv, GL_MAX_UNIFORM_BUFFER_BINDINGS, &max_points);
    GL(glGetIntegerv, GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, &max_units);
    // A missing group or binding gives an empty optional, which compares unequal to any kind, so
    // the checks below refuse it like a wrong kind.
    auto kind_at = [&](uint32_t group, uint32_t binding) -> std::optional<BindingKind> {
        if (group >= layouts.size()) return std::nullopt;
        const BindGroupLayoutEntry* e = layouts[group]->find(binding);
        return e ? std::optional<BindingKind>(e->kind) : std::nullopt;
    };
    for (const auto& b : bindings) {
        if (b.kind == GlslBinding::Kind::UniformBlock) {
            if (kind_at(b.group, b.binding) != BindingKind::UniformBuffer) {
                return Error::format("render pipeline \"{}\": uniform block {} has no uniform buffer at group {} binding {}",
                                     desc.label, b.name, b.group, b.binding);
            }
            // The slot is the list's size before the push: 0, then 1, and so on. This must follow
            // the same order as the counters in `GlesProgram::obtain`, or buffers would be bound
            // to the wrong blocks.
            p->uniforms_.push_back({b.group, b.binding, static_cast<uint32_t>(p->uniforms_.size())});
        } else {
            if (kind_at(b.group, b.binding) != BindingKind::Texture || kind_at(b.group, b.sampler_binding) != BindingKind::Sampler) {
                return Error::format("render pipeline \"{}\": sampler {} has no texture at group {} binding {} with a sampler "
                                     "at binding {}",
                                     desc.label, b.name, b.group, b.binding, b.sampler_binding);
            }
            p->units_.push_back({b.group, b.binding, b.sampler_binding, static_cast<uint32_t>(p->units_.size())});
        }
    }
    if (static_cast<GLint>(p->uniforms_.size()) > max_points || static_cast<GLint>(p->units_.size()) > max_units) {
        return Error::format("render pipeline \"{}\": too many uniform blocks or samplers for this GPU", desc.label);
    }

    // Takes any error left from before, so the check at the end reports only what happened during
    // this set-up.
    take_gl_error();
    p->program_ = TRY(GlesProgram::obtain(state, vm, fm, bindings, desc.label));

    GL(glGenVertexArrays, 1, &p->vao_);
    // The vertex array records which attributes are enabled and whether each advances per vertex
    // (divisor 0) or per instance (divisor 1). Buffers and attribute formats are not set here.
    GL(glBindVertexArray, p->vao_);
    for (const auto& vb : desc.vertex.buffers) {
        for (const auto& a : vb.attributes) {
            GL(glEnableVertexAttribArray, a.shader_location);
            GL(glVertexAttribDivisor, a.shader_location, vb.step_mode == VertexStepMode::Instance ? 1u : 0u);
        }
    }
    GL(glBindVertexArray, 0);
    state->context->label(GL_VERTEX_ARRAY_KHR, p->vao_, desc.label);
    if (GLenum e = take_gl_error(); e != GL_NO_ERROR) {
        return Error::format("render pipeline \"{}\": set-up failed ({})", desc.label, gl_error_name(e));
    }
    return p;
}

GlesRenderPipeline::~GlesRenderPipeline() {
    ContextGuard guard(*state_->context);
    if (!guard.ok()) return;
    // Only the vertex array is deleted by hand; the program is shared and goes when its last
    // pipeline releases it.
    if (vao_ != 0) GL(glDeleteVertexArrays, 1, &vao_);
}

}  // namespace lumo::gpu::gles
