/*
 * Builds and combines column-major matrices, returning each result by value. In mat4_mul(a, b) the
 * transform b acts first, then a.
 */
#include "engine/utils/mat4.h"

#include <cmath>

#include "engine/utils/forbidden.h"

namespace lumo::utils {

Mat4 mat4_mul(const Mat4& a, const Mat4& b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) {
            float sum = 0.0f;
            // Row r of a times column c of b; k steps across a's columns, four elements apart.
            for (int k = 0; k < 4; ++k) sum += a[k * 4 + r] * b[c * 4 + k];
            out[c * 4 + r] = sum;
        }
    }
    return out;
}

Vec4 mat4_mul_vec4(const Mat4& m, const Vec4& v) {
    Vec4 out{};
    for (int r = 0; r < 4; ++r) {
        float sum = 0.0f;
        for (int k = 0; k < 4; ++k) sum += m[k * 4 + r] * v[k];
        out[r] = sum;
    }
    return out;
}

Mat4 mat4_translation(float x, float y, float z) {
    Mat4 m = mat4_identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

Mat4 mat4_scale(float x, float y, float z) {
    Mat4 m{};
    m[0] = x;
    m[5] = y;
    m[10] = z;
    // Keeps w unchanged, so a translation applied afterwards still works.
    m[15] = 1.0f;
    return m;
}

Mat4 mat4_rotation_z(float theta) {
    Mat4 m = mat4_identity();
    float c = std::cos(theta);
    float s = std::sin(theta);
    // A quarter turn gives c = 0, s = 1 (nearly), taking (1, 0) to (0, 1).
    m[0] = c;
    m[1] = s;
    m[4] = -s;
    m[5] = c;
    return m;
}

}  // namespace lumo::utils
