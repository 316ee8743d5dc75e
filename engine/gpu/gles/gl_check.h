// The OpenGL ES headers and the one wrapper every GL call of the back end goes through: GL(fn, args...)
// calls fn; in debug builds it then reads glGetError and logs any error with the call's name
// (target "lumo::gpu::gles"). Calls whose failure the back end must handle in every build (buffer,
// texture and sampler allocation, buffer mapping) and capability probes that may fail harmlessly
// are made directly and checked with take_gl_error().
#pragma once

#include <GLES3/gl3.h>
#include <GLES2/gl2ext.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace lumo::gpu::gles {

std::string_view gl_error_name(GLenum error);

// Logs "GL error {name} ({code:#x}) after {call}" for every pending error; returns the first one.
GLenum report_gl_errors(const char* call);

// Reads and clears every pending error without logging; returns the first one (GL_NO_ERROR if none).
GLenum take_gl_error();

#ifndef NDEBUG
inline constexpr bool GL_CALLS_CHECKED = true;
#else
inline constexpr bool GL_CALLS_CHECKED = false;
#endif

template <typename R, typename... P, typename... A>
inline R gl_call(const char* name, R (*fn)(P...), A&&... args) {
    if constexpr (std::is_void_v<R>) {
        fn(std::forward<A>(args)...);
        if constexpr (GL_CALLS_CHECKED) report_gl_errors(name);
    } else {
        R r = fn(std::forward<A>(args)...);
        if constexpr (GL_CALLS_CHECKED) report_gl_errors(name);
        return r;
    }
}

}  // namespace lumo::gpu::gles

#define GL(fn, ...) ::lumo::gpu::gles::gl_call(#fn, fn __VA_OPT__(, ) __VA_ARGS__)
