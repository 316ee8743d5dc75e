/*
 * Checks against a real context that a failing call made through GL is logged with its function
 * name when GL_CALLS_CHECKED is set, and otherwise leaves its error for take_gl_error, and that a
 * ContextGuard gives up the context at the end of its scope. Each test makes its own context, or
 * ends through LUMO_NO_GPU with the reason.
 */
#include "engine/gpu/gles/egl_context.h"
#include "engine/gpu/gles/gl_check.h"
#include "engine/utils/logger.h"

#include "tests/support/gpu_required.h"
#include <gtest/gtest.h>

#include <thread>

namespace lumo::gpu::gles {
namespace {

using utils::LogLevel;
using utils::ScopedLogCapture;

std::shared_ptr<GlContext> context_or_skip(std::string* why) {
    auto ctx = GlContext::create(false);
    if (ctx.is_error()) {
        *why = ctx.error().to_string();
        return nullptr;
    }
    return ctx.release_value();
}

TEST(GlCheck, DebugBuildsLogEachFailedCallByName) {
    std::string why;
    auto ctx = context_or_skip(&why);
    if (!ctx) LUMO_NO_GPU("no EGL/OpenGL ES context: " + why);
    ContextGuard guard(*ctx);
    ASSERT_TRUE(guard.ok());
    ScopedLogCapture cap;
    // 0xDEAD is no texture target, so GL raises GL_INVALID_ENUM and binds nothing.
    GL(glBindTexture, GLenum{0xDEAD}, 0u);
    if (GL_CALLS_CHECKED) {
        EXPECT_EQ(cap->count(LogLevel::Error, "lumo::gpu::gles", "GL error GL_INVALID_ENUM (0x500) after glBindTexture"), 1u);
    } else {
        EXPECT_TRUE(cap->lines().empty());
        EXPECT_EQ(take_gl_error(), GLenum{GL_INVALID_ENUM});
    }
    EXPECT_EQ(take_gl_error(), GLenum{GL_NO_ERROR});
}

TEST(ContextGuard, ReleasesTheContextForOtherThreads) {
    std::string why;
    auto ctx = context_or_skip(&why);
    if (!ctx) LUMO_NO_GPU("no EGL/OpenGL ES context: " + why);
    {
        ContextGuard outer(*ctx);
        ASSERT_TRUE(outer.ok());
        ContextGuard inner(*ctx);  // nested on one thread: no switch
        EXPECT_TRUE(inner.ok());
        EXPECT_EQ(eglGetCurrentContext(), ctx->context());
    }
    // An EGL context can be current on one thread at a time, so the thread below could not bind it
    // if it were still held here.
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    bool ok_elsewhere = false;
    std::thread([&] {
        ContextGuard guard(*ctx);
        ok_elsewhere = guard.ok() && eglGetCurrentContext() == ctx->context();
    }).join();
    EXPECT_TRUE(ok_elsewhere);
    EXPECT_FALSE(ctx->renderer().empty());
    EXPECT_GE(ctx->major_version(), 3);
}

}  // namespace
}  // namespace lumo::gpu::gles
