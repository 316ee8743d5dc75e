// One OpenGL ES 3 context over EGL, without a window.
//
// Display choice: Mesa's surfaceless platform (EGL_MESA_platform_surfaceless) when the EGL library
// offers it, else the default display (Android). The software fallback takes the EGL device that
// names EGL_MESA_device_software (Mesa's llvmpipe) through EGL_EXT_platform_device, so the process
// environment is never changed. The context is made without a surface when EGL_KHR_surfaceless_context
// allows it, else with a 1 × 1 pbuffer. Displays stay initialised for the life of the process: they
// are shared by every context on them, and terminating one would break the others.
//
// Threads: a context is current on at most one thread. Every entry of the back end that touches GL
// holds a ContextGuard: it takes the context's (recursive) mutex, makes the context current on the
// calling thread if it is not, and on leaving restores whatever was current before (usually
// nothing), so another host thread can use the device next. Nested guards on one thread cost one
// eglGetCurrentContext each; Device::enter_scope keeps the context bound across many calls.
#pragma once

#include "engine/gpu/gles/gl_check.h"
#include "engine/utils/error.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <memory>
#include <mutex>
#include <string>

namespace lumo::gpu::gles {

class GlContext {
public:
    // software: only Mesa's software device is accepted.
    static Result<std::shared_ptr<GlContext>> create(bool software);
    ~GlContext();
    GlContext(const GlContext&) = delete;
    GlContext& operator=(const GlContext&) = delete;

    EGLDisplay display() const { return display_; }
    EGLContext context() const { return context_; }
    EGLSurface surface() const { return surface_; }
    std::recursive_mutex& mutex() { return mutex_; }

    // Filled at creation.
    const std::string& renderer() const { return renderer_; }
    const std::string& vendor() const { return vendor_; }
    const std::string& version() const { return version_; }
    int major_version() const { return major_; }
    int minor_version() const { return minor_; }
    bool is_software() const { return software_; }
    // glCopyImageSubData is available (ES 3.2, EXT_copy_image or OES_copy_image).
    bool has_copy_image() const { return copy_image_ != nullptr; }
    void copy_image_sub_data(GLuint src, GLint src_level, GLint src_x, GLint src_y, GLuint dst, GLint dst_level, GLint dst_x,
                             GLint dst_y, GLsizei w, GLsizei h) const;

    // Names a GL object for debuggers (KHR_debug); nothing when unavailable. Needs the context current.
    void label(GLenum identifier, GLuint name, std::string_view text) const;

private:
    GlContext() = default;
    Result<void> init_gl();

    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    EGLSurface surface_ = EGL_NO_SURFACE;
    std::recursive_mutex mutex_;
    std::string renderer_, vendor_, version_;
    int major_ = 0, minor_ = 0;
    bool software_ = false;
    GLint max_label_length_ = 0;

    using ObjectLabelFn = void (*)(GLenum, GLuint, GLsizei, const GLchar*);
    using CopyImageFn = void (*)(GLuint, GLenum, GLint, GLint, GLint, GLint, GLuint, GLenum, GLint, GLint, GLint, GLint,
                                 GLsizei, GLsizei, GLsizei);
    ObjectLabelFn object_label_ = nullptr;
    CopyImageFn copy_image_ = nullptr;
};

class ContextGuard {
public:
    explicit ContextGuard(GlContext& context);
    ~ContextGuard();
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

    // Whether the context is current (eglMakeCurrent can fail, e.g. when another component holds
    // the context current on another thread).
    bool ok() const { return ok_; }
    // An error value for a failed guard.
    static Error not_current_error();

private:
    GlContext& context_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool ok_ = false;
    bool switched_ = false;
    EGLDisplay prev_display_ = EGL_NO_DISPLAY;
    EGLContext prev_context_ = EGL_NO_CONTEXT;
    EGLSurface prev_draw_ = EGL_NO_SURFACE;
    EGLSurface prev_read_ = EGL_NO_SURFACE;
    EGLenum prev_api_ = EGL_NONE;
};

}  // namespace lumo::gpu::gles
