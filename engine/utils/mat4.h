// 4 x 4 single-precision matrices, column-major (element [c * 4 + r] is column c, row r; elements
// 12, 13, 14 are the translation), applied to column vectors. The one matrix type of the engine: the
// per-prim transform, the renderer's projections and the GPU pipelines' uniforms use it.
#pragma once

#include <array>

namespace lumo::utils {

using Mat4 = std::array<float, 16>;
using Vec4 = std::array<float, 4>;

// The product a · b.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// The product m · v.
Vec4 mat4_mul_vec4(const Mat4& m, const Vec4& v);

constexpr Mat4 mat4_identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }
// Translation by (x, y, z).
Mat4 mat4_translation(float x, float y, float z = 0.0f);
// Scale by (x, y, z).
Mat4 mat4_scale(float x, float y, float z = 1.0f);
// Rotation about the z axis by theta radians: columns (cos, sin) and (-sin, cos).
Mat4 mat4_rotation_z(float theta);

}  // namespace lumo::utils
