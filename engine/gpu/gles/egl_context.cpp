/*
 * Creates an OpenGL ES 3 context without a window and lends it to the calling thread for the
 * length of a scope. Creation picks a display, initialises it, binds the ES API, makes the context
 * (with a pbuffer where one is needed), then reads driver facts and optional entry points through
 * a first ContextGuard. GL work afterwards needs a live guard, which holds the context's mutex,
 * switches only if another context is current and puts the earlier binding back at the end.
 * Failures before the context is ready come back as errors, and the partly built object cleans up
 * after itself.
 */
#include "engine/gpu/gles/egl_context.h"

#include "engine/gpu/setup_timings.h"

#include "engine/utils/logger.h"

#include <cstring>
#include <string_view>

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

namespace {
constexpr const char* LOG_TARGET = "lumo::gpu::gles";

// Matches whole names in a space-separated list; a null list counts as empty. Searching "EGL_ABC_x
// EGL_ABC" for "EGL_ABC" first hits position 0, but the character at 7 is '_', so the search
// resumes there and accepts the hit at 10, which ends the list.
bool has_extension(const char* list, std::string_view name) {
    if (list == nullptr) return false;
    std::string_view all(list);
    size_t pos = 0;
    while ((pos = all.find(name, pos)) != std::string_view::npos) {
        bool start_ok = pos == 0 || all[pos - 1] == ' ';
        size_t end = pos + name.size();
        bool end_ok = end == all.size() || all[end] == ' ';
        if (start_ok && end_ok) return true;
        pos = end;
    }
    return false;
}

std::string egl_error_text(EGLint error) { return fmt::format("EGL error {:#x}", static_cast<unsigned>(error)); }

// A non-null pointer from eglGetProcAddress does not prove that the function is supported, so
// callers check the version or the extension list as well as null.
template <typename Fn>
Fn load(const char* name) {
    return reinterpret_cast<Fn>(eglGetProcAddress(name));
}

// The display of the software device, or an error.
Result<EGLDisplay> software_display() {
    // Without a display this asks for client extensions. An EGL library that has none returns
    // null, which has_extension treats as an empty list.
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // EGL_EXT_device_base is the older extension that includes device enumeration, so either name
    // is enough.
    if (!has_extension(client, "EGL_EXT_device_enumeration") && !has_extension(client, "EGL_EXT_device_base")) {
        return Error("EGL cannot enumerate devices (EGL_EXT_device_enumeration missing)");
    }
    if (!has_extension(client, "EGL_EXT_platform_device")) return Error("EGL lacks EGL_EXT_platform_device");
    auto query_devices = load<PFNEGLQUERYDEVICESEXTPROC>("eglQueryDevicesEXT");
    auto query_string = load<PFNEGLQUERYDEVICESTRINGEXTPROC>("eglQueryDeviceStringEXT");
    auto platform_display = load<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
    if (query_devices == nullptr || query_string == nullptr || platform_display == nullptr) {
        return Error("EGL device functions are missing");
    }
    EGLDeviceEXT devices[16];
    EGLint count = 0;
    if (!query_devices(16, devices, &count)) return Error(egl_error_text(eglGetError()));
    // The array holds 16 devices, so the index is bounded by that as well as by the reported
    // count.
    for (EGLint i = 0; i < count && i < 16; ++i) {
        if (!has_extension(query_string(devices[i], EGL_EXTENSIONS), "EGL_MESA_device_software")) continue;
        EGLDisplay d = platform_display(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        // A software device that gives no display does not end the search; the next one is tried.
        // The display returned here is not initialised yet, which create does.
        if (d != EGL_NO_DISPLAY) return d;
    }
    return Error("no software EGL device (EGL_MESA_device_software) is available");
}

// The display for a hardware-or-whatever-is-there context.
Result<EGLDisplay> default_display() {
    const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (has_extension(client, "EGL_MESA_platform_surfaceless")) {
        auto platform_display = load<PFNEGLGETPLATFORMDISPLAYEXTPROC>("eglGetPlatformDisplayEXT");
        if (platform_display != nullptr) {
            EGLDisplay d = platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            EGLint major = 0, minor = 0;
            // Initialised here already because only that shows whether the surfaceless platform
            // works; a failure can still fall through to the default display. The second
            // eglInitialize in create has no effect on a display that is already initialised.
            if (d != EGL_NO_DISPLAY && eglInitialize(d, &major, &minor)) return d;
            LOG_DEBUG(LOG_TARGET, "surfaceless EGL display unavailable ({}), trying the default display",
                      egl_error_text(eglGetError()));
        }
    }
    EGLDisplay d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (d == EGL_NO_DISPLAY) return Error("no EGL display is available");
    return d;
}
}  // namespace

Result<std::shared_ptr<GlContext>> GlContext::create(bool software) {
    SetupTimer timer(SetupWork::Context);
    // Owned from the start, so every early return below runs the destructor, which releases just
    // the handles that were set.
    std::shared_ptr<GlContext> ctx(new GlContext());
    ctx->display_ = TRY(software ? software_display() : default_display());
    EGLint major = 0, minor = 0;
    if (!eglInitialize(ctx->display_, &major, &minor)) {
        // Clearing the display makes the destructor return at once; no context or surface exists
        // yet.
        ctx->display_ = EGL_NO_DISPLAY;
        return Error::format("EGL display initialisation failed ({})", egl_error_text(eglGetError()));
    }
    // The bound API is per-thread state and decides which kind of context eglCreateContext makes,
    // so this must come before it.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return Error::format("EGL has no OpenGL ES ({})", egl_error_text(eglGetError()));

    const char* exts = eglQueryString(ctx->display_, EGL_EXTENSIONS);
    const bool surfaceless = has_extension(exts, "EGL_KHR_surfaceless_context");
    const bool configless = has_extension(exts, "EGL_KHR_no_config_context") || has_extension(exts, "EGL_MESA_configless_context");

    EGLConfig config = nullptr;  // EGL_NO_CONFIG_KHR
    // A real config is needed if either extension is missing: without configless support the
    // context needs one, and without surfaceless support the pbuffer does. Only with both may
    // config stay null.
    if (!(surfaceless && configless)) {
        const EGLint attrs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RED_SIZE, 8,
                                EGL_GREEN_SIZE, 8, EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_NONE};
        EGLint n = 0;
        if (!eglChooseConfig(ctx->display_, attrs, &config, 1, &n) || n < 1) {
            return Error("EGL offers no OpenGL ES 3 configuration");
        }
    }
    const EGLint context_attrs[] = {EGL_CONTEXT_CLIENT_VERSION, 3, EGL_NONE};
    ctx->context_ = eglCreateContext(ctx->display_, config, EGL_NO_CONTEXT, context_attrs);
    if (ctx->context_ == EGL_NO_CONTEXT) {
        return Error::format("OpenGL ES 3 context creation failed ({})", egl_error_text(eglGetError()));
    }
    // Without surfaceless support a context cannot be made current with no surface, so this must
    // exist before init_gl binds the context.
    if (!surfaceless) {
        const EGLint pb_attrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        ctx->surface_ = eglCreatePbufferSurface(ctx->display_, config, pb_attrs);
        if (ctx->surface_ == EGL_NO_SURFACE) {
            return Error::format("EGL pbuffer creation failed ({})", egl_error_text(eglGetError()));
        }
    }
    TRY(ctx->init_gl());
    // init_gl may already have set the flag from the renderer name; a requested software device
    // counts even if its name is not in that list.
    ctx->software_ = ctx->software_ || software;
    return ctx;
}

Result<void> GlContext::init_gl() {
    // String queries and entry points below need a current context. The guard ends with this
    // function, so creation leaves the thread's earlier binding in place.
    ContextGuard guard(*this);
    if (!guard.ok()) return ContextGuard::not_current_error();
    auto str = [](GLenum name) {
        const GLubyte* s = glGetString(name);
        return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
    };
    renderer_ = str(GL_RENDERER);
    vendor_ = str(GL_VENDOR);
    version_ = str(GL_VERSION);
    glGetIntegerv(GL_MAJOR_VERSION, &major_);
    glGetIntegerv(GL_MINOR_VERSION, &minor_);
    // A driver that does not know the version queries raises an error and leaves the fields at 0.
    // The error is cleared here so it is not blamed on a later call, and the check below rejects
    // the 0.
    take_gl_error();
    if (major_ < 3) return Error::format("OpenGL ES {}.{} is below 3.0", major_, minor_);

    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    auto has_gl_ext = [&](std::string_view name) {
        for (GLint i = 0; i < count; ++i) {
            const GLubyte* e = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i));
            if (e != nullptr && name == reinterpret_cast<const char*>(e)) return true;
        }
        return false;
    };
    // From 3.2 on both functions are core and have unsuffixed names. A 3.1 context takes the
    // extension routes below, which also serve as fallback when a core lookup gives null.
    const bool es32 = major_ > 3 || (major_ == 3 && minor_ >= 2);
    if (es32) {
        object_label_ = load<ObjectLabelFn>("glObjectLabel");
        copy_image_ = load<CopyImageFn>("glCopyImageSubData");
    }
    if (object_label_ == nullptr && has_gl_ext("GL_KHR_debug")) object_label_ = load<ObjectLabelFn>("glObjectLabelKHR");
    if (copy_image_ == nullptr && has_gl_ext("GL_EXT_copy_image")) copy_image_ = load<CopyImageFn>("glCopyImageSubDataEXT");
    if (copy_image_ == nullptr && has_gl_ext("GL_OES_copy_image")) copy_image_ = load<CopyImageFn>("glCopyImageSubDataOES");
    if (object_label_ != nullptr) {
        glGetIntegerv(GL_MAX_LABEL_LENGTH_KHR, &max_label_length_);
        // Zero means the limit is unknown, and label then passes the text at its full length.
        if (take_gl_error() != GL_NO_ERROR) max_label_length_ = 0;
    }
    // A substring test, since drivers add details to the name: "llvmpipe (LLVM ...)" still matches
    // "llvmpipe".
    for (std::string_view soft : {"llvmpipe", "softpipe", "SwiftShader", "swrast"}) {
        if (renderer_.find(soft) != std::string::npos) software_ = true;
    }
    LOG_DEBUG(LOG_TARGET, "OpenGL ES context: {} / {} / {}", renderer_, vendor_, version_);
    return {};
}

GlContext::~GlContext() {
    if (display_ == EGL_NO_DISPLAY) return;
    // EGL delays destroying a context while it is current, so it is released first if this thread
    // holds it.
    if (eglGetCurrentContext() == context_ && context_ != EGL_NO_CONTEXT) {
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surface_ != EGL_NO_SURFACE) eglDestroySurface(display_, surface_);
    if (context_ != EGL_NO_CONTEXT) eglDestroyContext(display_, context_);
}

void GlContext::copy_image_sub_data(GLuint src, GLint src_level, GLint src_x, GLint src_y, GLuint dst, GLint dst_level,
                                    GLint dst_x, GLint dst_y, GLsizei w, GLsizei h) const {
    // The pointer is null unless has_copy_image() is true, so callers must test that first. Layer
    // 0 and depth 1 restrict the copy to one 2D image.
    copy_image_(src, GL_TEXTURE_2D, src_level, src_x, src_y, 0, dst, GL_TEXTURE_2D, dst_level, dst_x, dst_y, 0, w, h, 1);
    if constexpr (GL_CALLS_CHECKED) report_gl_errors("glCopyImageSubData");
}

void GlContext::label(GLenum identifier, GLuint name, std::string_view text) const {
    if (object_label_ == nullptr || text.empty()) return;
    GLsizei length = static_cast<GLsizei>(text.size());
    // GL refuses a label whose length reaches the limit, so one byte less is sent: with a limit of
    // 256, a 300-byte text is cut to 255. The explicit length also means the text needs no
    // terminator.
    if (max_label_length_ > 0 && length >= max_label_length_) length = max_label_length_ - 1;
    object_label_(identifier, name, length, text.data());
    take_gl_error();  // a refused label is harmless
}

// ---------------------------------------------------------------------------------------------

ContextGuard::ContextGuard(GlContext& context) : context_(context), lock_(context.mutex()) {
    // The nested case: switched_ stays false, so the inner guard's destructor leaves the binding
    // to the outer guard.
    if (eglGetCurrentContext() == context.context() && eglGetCurrentDisplay() == context.display()) {
        ok_ = true;
        return;
    }
    // These queries answer for the currently bound API, so they must run before eglBindAPI changes
    // it.
    prev_display_ = eglGetCurrentDisplay();
    prev_context_ = eglGetCurrentContext();
    prev_draw_ = eglGetCurrentSurface(EGL_DRAW);
    prev_read_ = eglGetCurrentSurface(EGL_READ);
    prev_api_ = eglQueryAPI();
    if (prev_api_ != EGL_OPENGL_ES_API) eglBindAPI(EGL_OPENGL_ES_API);
    // Set before the attempt, so the destructor restores the earlier API even when eglMakeCurrent
    // fails.
    switched_ = true;
    ok_ = eglMakeCurrent(context.display(), context.surface(), context.surface(), context.context()) == EGL_TRUE;
    if (!ok_) {
        LOG_ERROR(LOG_TARGET, "eglMakeCurrent failed ({})", egl_error_text(eglGetError()));
    }
}

ContextGuard::~ContextGuard() {
    if (!switched_) return;
    // The earlier API is bound first so that its context is restored under it. lock_ is a member
    // and is released after this body, so no other thread can take the context while it is still
    // bound here.
    if (prev_context_ != EGL_NO_CONTEXT) {
        if (prev_api_ != EGL_NONE && prev_api_ != EGL_OPENGL_ES_API) eglBindAPI(prev_api_);
        eglMakeCurrent(prev_display_, prev_draw_, prev_read_, prev_context_);
    } else if (ok_) {
        // Releasing acts on the bound API, so this runs while OpenGL ES is still bound; the
        // earlier API comes back only afterwards.
        eglMakeCurrent(context_.display(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (prev_context_ == EGL_NO_CONTEXT && prev_api_ != EGL_NONE && prev_api_ != EGL_OPENGL_ES_API) eglBindAPI(prev_api_);
}

Error ContextGuard::not_current_error() { return Error("the OpenGL ES context could not be made current on this thread"); }

}  // namespace lumo::gpu::gles
