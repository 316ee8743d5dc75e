// Helpers for tests that draw into render targets (on top of the shared GPU of gpu_test_support.h).
#pragma once

#include "engine/lumo_render/render_target.h"
#include "tests/engine/gpu/gpu_test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumo::test_gpu {

// Reads a render target back (copy, submit, map).
inline std::vector<uint8_t> read_target(const lumo_render::RenderTarget& target) {
    auto encoder = device().create_command_encoder("test readback");
    auto req = target.copy_to_readback(ctx(), encoder);
    EXPECT_TRUE(req.ok());
    auto index = ctx().queue->submit(std::move(encoder).finish());
    EXPECT_TRUE(index.ok()) << (index.ok() ? "" : index.error().to_string());
    auto pixels = req->read_pixels(ctx());
    EXPECT_TRUE(pixels.ok()) << (pixels.ok() ? "" : pixels.error().to_string());
    return pixels.ok() ? pixels.release_value() : std::vector<uint8_t>{};
}

}  // namespace lumo::test_gpu
