/*
 * Checks the matrix product, its column-major layout and the order in which combined transforms
 * act on a vector.
 */
#include "engine/utils/mat4.h"

#include <gtest/gtest.h>

#include <numbers>

namespace lumo::utils {
namespace {

TEST(Mat4, ColumnMajorProductAgainstAHandComputedCase) {
    // a = columns (1,2,3,4), (5,6,7,8), (9,10,11,12), (13,14,15,16).
    Mat4 a{};
    Mat4 b{};
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<float>(i + 1);
        // Gives -2, 0, 2, -1, 1 and repeats. Such small integers keep the float sums exact, so the
        // results can be compared with EXPECT_EQ.
        b[i] = static_cast<float>((i * 7) % 5 - 2);
    }
    Mat4 c = mat4_mul(a, b);
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            float expect = 0;
            for (int k = 0; k < 4; ++k) expect += a[k * 4 + row] * b[col * 4 + k];
            EXPECT_EQ(c[col * 4 + row], expect) << col << "," << row;
        }
    }
    // Element (row 0, column 1) of a · b spelled out: row 0 of a = (1, 5, 9, 13), column 1 of b.
    EXPECT_EQ(c[4], 1 * b[4] + 5 * b[5] + 9 * b[6] + 13 * b[7]);
    EXPECT_EQ(mat4_mul(a, mat4_identity()), a);
    EXPECT_EQ(mat4_mul(mat4_identity(), a), a);
}

TEST(Mat4, TransformsApplyRightToLeft) {
    Mat4 m = mat4_mul(mat4_translation(10, 20), mat4_scale(2, 3));  // scale first, then move
    Vec4 p = mat4_mul_vec4(m, {1, 1, 0, 1});
    // (1, 1) is scaled to (2, 3) and then moved to (12, 23); the other order would give (22, 63).
    EXPECT_EQ(p, (Vec4{12, 23, 0, 1}));
    Vec4 dir = mat4_mul_vec4(m, {1, 1, 0, 0});  // w = 0: not moved
    EXPECT_EQ(dir, (Vec4{2, 3, 0, 0}));
    Vec4 r = mat4_mul_vec4(mat4_rotation_z(std::numbers::pi_v<float> / 2), {1, 0, 0, 1});
    // The float value of pi / 2 is rounded, so its cosine is not exactly 0.
    EXPECT_NEAR(r[0], 0, 1e-6);
    EXPECT_NEAR(r[1], 1, 1e-6);
}

}  // namespace
}  // namespace lumo::utils
