// Transform blending for the extra frames against interp_reference.py
// (scipy's rotation conversions, the refusal rules written out in float64):
// one table of cases, each blended here and there.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "halden/gfx/interpolation_blend.h"
#include "tests/support/process.h"

using halden::gx::Mat3x4;

namespace {

// Builds the rotation from axis and angle in double, then multiplies column j by scale j, so each
// column's length is the size of its scale and one negative scale makes a mirror. The axis may
// have any length except zero, since it is divided by its norm. The translation is the fourth
// column and is not scaled.
Mat3x4 Rigid(float ax, float ay, float az, float degrees, float s0, float s1, float s2, float tx, float ty,
             float tz) {
  const double n = std::sqrt(double(ax) * ax + double(ay) * ay + double(az) * az);
  const double x = ax / n, y = ay / n, z = az / n, r = degrees * M_PI / 180.0, c = std::cos(r), s = std::sin(r),
               k = 1 - c;
  const double rot[3][3] = {{c + x * x * k, x * y * k - z * s, x * z * k + y * s},
                            {y * x * k + z * s, c + y * y * k, y * z * k - x * s},
                            {z * x * k - y * s, z * y * k + x * s, c + z * z * k}};
  const float scale[3] = {s0, s1, s2};
  Mat3x4 m{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = float(rot[i][j] * scale[j]);
  }
  m[0][3] = tx, m[1][3] = ty, m[2][3] = tz;
  return m;
}

// Columns 0 and 1 at unit length with the given dot product.
Mat3x4 Sheared(float dot) {
  Mat3x4 m{};
  m[0][0] = 1;
  // Column 0 is (1, 0, 0), so the dot product is just the first element of column 1. For 0.06 the
  // second element is about 0.9982, which keeps the length at one.
  m[0][1] = dot, m[1][1] = std::sqrt(1 - dot * dot);
  m[2][2] = 1;
  return m;
}

// One row of the table. The verdict in blended is required of both the C++ code and the reference,
// so the two agreeing on a wrong answer still fails.
struct Case {
  const char* name;
  bool indexed;
  Mat3x4 a, b;
  float t;
  bool blended;        // what the evaluation must answer
  bool compareValues;  // the shear case is blended as if orthogonal, unlike the reference's nearest rotation
};

// Formats a case as the reference reads it: the kind, t, then twelve numbers each for a and b, row
// by row. Nine digits let both sides start from the same floats.
std::string Line(const Case& c) {
  std::ostringstream s;
  s.precision(9);
  s << (c.indexed ? "indexed " : "rigid ") << c.t;
  for (const Mat3x4* m : {&c.a, &c.b})
    for (const auto& row : *m)
      for (float v : row) s << ' ' << v;
  return s.str();
}

bool Blend(const Case& c, Mat3x4& out) {
  return c.indexed ? halden::gx::interpolate_indexed_transform(c.a, c.b, c.t, out)
                   : halden::gx::interpolate_transform(c.a, c.b, c.t, out);
}

}  // namespace

TEST(InterpBlend, CasesAgainstTheReference) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Mat3x4 base = Rigid(0.3f, -0.5f, 0.8f, 25, 1.5f, 0.75f, 2, 10, -20, 30);
  Mat3x4 zeroColumn = base;
  // With a column of length zero no rotation can be recovered, so this pair can only pass by being
  // recognised as equal.
  for (auto& row : zeroColumn) row[1] = 0;
  Mat3x4 withNan = base;
  withNan[1][2] = nan;
  // The rows sit on both sides of each refusal rule. Turns of 60 degrees blend and 120 are
  // refused, whatever the axis; a dot product of 0.04 between columns passes and 0.06 does not; a
  // move of exactly 1500 is still allowed and 1500.1 is not. The distance rule holds for indexed
  // transforms too: -20 to 1480.1 is 1500.1. The rows with t = -1 and t = 2 check that t is
  // clamped to the ends.
  std::vector<Case> cases = {
      {"equal", false, base, base, 0.3f, true, true},
      {"equal with a zero column", false, zeroColumn, zeroColumn, 0.7f, true, true},
      {"equal indexed", true, base, base, 0.4f, true, true},
      {"120 about x", false, Rigid(1, 0, 0, 0, 1, 1, 1, 0, 0, 0), Rigid(1, 0, 0, 120, 1, 1, 1, 0, 0, 0), 0.5f, false, true},
      {"120 about y", false, Rigid(0, 1, 0, 10, 1, 1, 1, 0, 0, 0), Rigid(0, 1, 0, 130, 1, 1, 1, 0, 0, 0), 0.5f, false, true},
      {"120 about a diagonal", false, Rigid(1, 1, 1, -60, 2, 2, 2, 5, 5, 5), Rigid(1, 1, 1, 60, 2, 2, 2, 5, 5, 5), 0.5f,
       false, true},
      {"60 about z at one half", false, Rigid(0, 0, 1, 0, 1, 1, 1, 0, 0, 0), Rigid(0, 0, 1, 60, 3, 3, 3, 30, 0, -8), 0.5f,
       true, true},
      {"mirror to its twin", false, Rigid(0, 1, 0, 40, -1, 1, 1, 0, 0, 0), Rigid(0, 1, 0, 40, 1, 1, 1, 0, 0, 0), 0.5f, true,
       true},
      {"shear 0.06", false, Sheared(0.06f), Rigid(1, 0, 0, 5, 1, 1, 1, 0, 0, 0), 0.5f, false, true},
      {"shear 0.04", false, Sheared(0.04f), Rigid(1, 0, 0, 5, 1, 1, 1, 0, 0, 0), 0.5f, true, false},
      {"1500 apart", false, Rigid(0, 0, 1, 0, 1, 1, 1, 0, 0, 0), Rigid(0, 0, 1, 10, 1, 1, 1, 1500, 0, 0), 0.25f, true, true},
      {"1500.1 apart", false, Rigid(0, 0, 1, 0, 1, 1, 1, 0, 0, 0), Rigid(0, 0, 1, 10, 1, 1, 1, 0, 1500.1f, 0), 0.25f, false,
       true},
      {"t = -1 gives a", false, Rigid(1, 2, 3, 10, 1, 2, 3, 1, 2, 3), Rigid(1, 2, 3, 50, 2, 2, 2, 4, 5, 6), -1, true, true},
      {"t = 2 gives b", false, Rigid(1, 2, 3, 10, 1, 2, 3, 1, 2, 3), Rigid(1, 2, 3, 50, 2, 2, 2, 4, 5, 6), 2, true, true},
      {"indexed lerp", true, base, Rigid(0, 1, 0, 170, 3, 1, 1, 100, 0, 0), 0.25f, true, true},
      {"indexed with a NaN", true, withNan, base, 0.5f, false, true},
      {"indexed 1500.1 apart", true, base, Rigid(0.3f, -0.5f, 0.8f, 25, 1.5f, 0.75f, 2, 10, 1480.1f, 30), 0.5f, false,
       true},
  };
  // Random rigid pairs up to 80 degrees apart, any scales and mirrors.
  std::mt19937 rng(1234);
  // Scales start at 0.2 so that no column comes near zero length, where its direction would be
  // lost.
  std::uniform_real_distribution<float> unit(-1, 1), positive(0.2f, 4);
  for (int i = 0; i < 40; ++i) {
    const float ax = unit(rng), ay = unit(rng), az = unit(rng), angle = unit(rng) * 180;
    // Every fifth pair has a mirrored older matrix and an unmirrored newer one.
    const float mirror = i % 5 == 0 ? -1.0f : 1.0f;
    // t steps through 0, 1/6 and so on up to 1, so both ends are met as well as the points
    // between.
    cases.push_back({"random", false,
                     Rigid(ax, ay, az, angle, mirror * positive(rng), positive(rng), positive(rng), unit(rng) * 500,
                           unit(rng) * 500, unit(rng) * 500),
                     Rigid(ax + 0.1f * unit(rng), ay, az, angle + unit(rng) * 80, positive(rng), positive(rng),
                           positive(rng), unit(rng) * 500, unit(rng) * 500, unit(rng) * 500),
                     (i % 7) / 6.0f, true, true});
  }

  std::string input;
  // All cases go to one Python process, and its answers are matched to them by order alone.
  for (const Case& c : cases) input += Line(c) + "\n";
  const auto r = corvath::testing::RunProcess({DEBIAN_PYTHON3, std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/interp_reference.py"},
                                              input);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::istringstream lines(r.out);
  for (const Case& c : cases) {
    std::string verdict;
    double expected[12];
    // Each answer is a verdict and twelve numbers, for refused cases too; fewer would shift the
    // reading of all later cases.
    lines >> verdict;
    for (double& v : expected) lines >> v;
    ASSERT_TRUE(lines) << "reference ended early at " << c.name;
    Mat3x4 out{};
    const bool blended = Blend(c, out);
    EXPECT_EQ(blended, c.blended) << c.name;
    EXPECT_EQ(verdict, c.blended ? "ok" : "refused") << c.name;
    // Refused cases are compared as well: their output must be the matrix the reference falls back
    // to.
    if (!c.compareValues) continue;
    // Float error grows with the magnitudes blended, not with the result's.
    double magnitude = 1;
    // The tolerance is relative to the largest finite input, and at least 1e-5. A translation of
    // 1500 allows 0.015. Entries that are not finite are left out because an infinite one would
    // let any result pass.
    for (const Mat3x4* m : {&c.a, &c.b})
      for (const auto& row : *m)
        for (float v : row)
          if (std::isfinite(v)) magnitude = std::max(magnitude, double(std::fabs(v)));
    for (int k = 0; k < 12; ++k) {
      // Twelve numbers in row order: k = 7 is row 1, column 3, the y translation.
      const double got = out[k / 4][k % 4];
      EXPECT_NEAR(got, expected[k], 1e-5 * magnitude) << c.name << " element " << k;
    }
  }
}

TEST(InterpBlend, SixtyDegreesBlendToThirtyAndEndsClamp) {
  const Mat3x4 a = Rigid(0, 0, 1, 0, 1, 1, 1, 0, 0, 0), b = Rigid(0, 0, 1, 60, 1, 1, 1, 0, 0, 0);
  Mat3x4 mid{};
  ASSERT_TRUE(halden::gx::interpolate_transform_midpoint(a, b, mid));
  // For a turn about z the first column is (cos, sin, 0) times its scale, so atan2 gives the angle
  // whatever the positive scale.
  EXPECT_NEAR(std::atan2(mid[1][0], mid[0][0]) * 180 / M_PI, 30.0, 1e-4);
  // Refused pairs answer the newer matrix exactly.
  const Mat3x4 far = Rigid(0, 0, 1, 120, 1, 1, 1, 0, 0, 0);
  Mat3x4 out{};
  EXPECT_FALSE(halden::gx::interpolate_transform(a, far, 0.5f, out));
  // Compared exactly, not within a tolerance: a refusal must hand back the newer matrix itself,
  // not one rebuilt from its parts.
  EXPECT_EQ(out, far);
  // An identical pair keeps its bytes even when it cannot be decomposed.
  Mat3x4 flat{};
  flat[0][3] = 7;
  EXPECT_TRUE(halden::gx::interpolate_transform(flat, flat, 0.5f, out));
  EXPECT_EQ(out, flat);
  // The prepared form has to report the equality itself, so that its users can pass the matrix
  // through without needing a decomposition.
  const auto pair = halden::gx::prepare_affine_pair(flat, flat);
  EXPECT_TRUE(pair.identical);
}
