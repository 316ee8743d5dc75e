// 4 x 4 single-precision matrices, column-major (element [c * 4 + r] is column c, row r), applied to
// column vectors. Used by the per-prim transform and the renderer.
#pragma once

#include <array>

namespace lumo::rendering {

using Mat4 = std::array<float, 16>;
using Vec4 = std::array<float, 4>;

// The product a · b.
Mat4 mat4_mul(const Mat4& a, const Mat4& b);
// The product m · v.
Vec4 mat4_mul_vec4(const Mat4& m, const Vec4& v);

Mat4 mat4_identity();
// Translation by (x, y, z).
Mat4 mat4_translation(float x, float y, float z = 0.0f);
// Scale by (x, y, z).
Mat4 mat4_scale(float x, float y, float z = 1.0f);
// Rotation about the z axis by theta radians: columns (cos, sin) and (-sin, cos).
Mat4 mat4_rotation_z(float theta);

}  // namespace lumo::rendering
