// The vertex formats of the renderer's two pipelines and the description of one draw's geometry.
// They sit below the pipelines because the render targets build their own quads from them.
#pragma once

#include "engine/gpu/device.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace lumo::lumo_render {

// Flat-coloured geometry: x, y, z.
struct FillVertex {
    float x, y, z;
};
static_assert(sizeof(FillVertex) == 12);

// Textured, vertex-coloured geometry: x, y, z, r, g, b, a, u, v.
struct SpriteVertex {
    float x, y, z;
    float r, g, b, a;
    float u, v;
};
static_assert(sizeof(SpriteVertex) == 36);

// What one draw reads: a vertex-buffer range, optionally an index-buffer range, the vertices (or
// indices when indexed) [first, end) and the instances [instance_first, instance_end).
struct MeshIndices {
    std::shared_ptr<gpu::Buffer> buffer;
    gpu::IndexFormat format = gpu::IndexFormat::Uint16;
    uint64_t offset = 0;
    uint64_t size = 0;  // 0: to the end of the buffer
};

struct Mesh {
    std::shared_ptr<gpu::Buffer> vertex_buffer;
    uint64_t vertex_offset = 0;
    uint64_t vertex_size = 0;  // 0: to the end of the buffer
    std::optional<MeshIndices> indices;
    uint32_t first = 0;
    uint32_t end = 0;
    uint32_t instance_first = 0;
    uint32_t instance_end = 1;
};

}  // namespace lumo::lumo_render
