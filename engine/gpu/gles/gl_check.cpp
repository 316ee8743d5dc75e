/*
 * Drains GL's pending error flags, with or without logging them, and hands back the first one. GL
 * can hold several flags at once, so one glGetError call may not empty them.
 */
#include "engine/gpu/gles/gl_check.h"

#include "engine/utils/logger.h"

#include "engine/utils/forbidden.h"

namespace lumo::gpu::gles {

std::string_view gl_error_name(GLenum error) {
    switch (error) {
    case GL_NO_ERROR: return "GL_NO_ERROR";
    case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
    case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
    case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
    case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
    case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
    // Also covers codes added by extensions; the log line prints the number beside this name.
    default: return "GL_UNKNOWN_ERROR";
    }
}

GLenum report_gl_errors(const char* call) {
    GLenum first = GL_NO_ERROR;
    // A lost context may keep returning an error; bound the loop.
    for (int i = 0; i < 16; ++i) {
        GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = e;
        LOG_ERROR("lumo::gpu::gles", "GL error {} ({:#x}) after {}", gl_error_name(e), e, call);
    }
    return first;
}

GLenum take_gl_error() {
    GLenum first = GL_NO_ERROR;
    // Bounded for the same reason as in report_gl_errors; after 16 reads errors may still be
    // pending.
    for (int i = 0; i < 16; ++i) {
        GLenum e = glGetError();
        if (e == GL_NO_ERROR) break;
        if (first == GL_NO_ERROR) first = e;
    }
    return first;
}

}  // namespace lumo::gpu::gles
