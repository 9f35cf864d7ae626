/*
 * Turns two matrices into one blended matrix in two stages. The prepare functions check a pair
 * once and split it into scale, rotation and translation, or keep it for a plain element blend,
 * and the evaluate function then computes the result for a given t. A prepared pair can therefore
 * be evaluated for several values of t without repeating the checks. A pair that fails a check
 * stays invalid, and evaluating it yields the newer matrix b.
 */
#include "halden/gfx/interpolation_blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halden::gx {
namespace {

// Guards two divisions: by a matrix column's length and by the blended quaternion's length.
constexpr float kMinColumnLength = 0.00001f;
// Measured between columns of unit length, so it is the cosine of their angle: 0.05 lets them lean
// about 3 degrees away from perpendicular.
constexpr float kMaxColumnDot = 0.05f;
constexpr float kMaxDeterminantError = 0.1f;
constexpr float kMaxTranslationDistance2 = 2250000.0f;  // 1500 units
// The dot of two unit quaternions is the cosine of half the angle between the rotations, so 90
// degrees gives cos 45 = 0.7071.
constexpr float kMinRotationDot = 0.70710677f;          // 90 degrees apart at most

// A bitwise test, so 0.0 and -0.0 count as different; such a pair just takes the full path.
bool same_bytes(const Mat3x4& a, const Mat3x4& b) { return std::memcmp(&a, &b, sizeof(Mat3x4)) == 0; }

float translation_distance2(const Mat3x4& a, const Mat3x4& b) {
  float d2 = 0;
  for (int i = 0; i < 3; ++i) {
    const float d = b[i][3] - a[i][3];
    d2 += d * d;
  }
  return d2;
}

// NaN is handled first because std::clamp compares with < and would hand a NaN back.
float clamp01(float t) { return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f); }

PreparedAffinePair stored(const Mat3x4& a, const Mat3x4& b, bool linear) {
  PreparedAffinePair pair;
  pair.a = a;
  pair.b = b;
  pair.linear = linear;
  return pair;
}

}  // namespace

// Divides by the component derived from the trace or from the largest diagonal element, so the
// root stays well away from zero. A half turn about x has the diagonal 1, -1, -1 and trace -1: the
// second branch gets root 2, x = 1 and w = 0.
Quaternion quaternion_from_rotation(const float (&r)[3][3]) {
  Quaternion q;
  const float tr = r[0][0] + r[1][1] + r[2][2];
  if (tr > 0) {
    const float root = std::sqrt(tr + 1.0f), e = 0.5f / root;
    q.w = root * 0.5f;
    q.x = (r[2][1] - r[1][2]) * e;
    q.y = (r[0][2] - r[2][0]) * e;
    q.z = (r[1][0] - r[0][1]) * e;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const float root = std::sqrt(1.0f + r[0][0] - r[1][1] - r[2][2]), e = 0.5f / root;
    q.x = root * 0.5f;
    q.w = (r[2][1] - r[1][2]) * e;
    q.y = (r[1][0] + r[0][1]) * e;
    q.z = (r[2][0] + r[0][2]) * e;
  } else if (r[1][1] > r[2][2]) {
    const float root = std::sqrt(1.0f + r[1][1] - r[0][0] - r[2][2]), e = 0.5f / root;
    q.y = root * 0.5f;
    q.w = (r[0][2] - r[2][0]) * e;
    q.x = (r[1][0] + r[0][1]) * e;
    q.z = (r[2][1] + r[1][2]) * e;
  } else {
    const float root = std::sqrt(1.0f + r[2][2] - r[0][0] - r[1][1]), e = 0.5f / root;
    q.z = root * 0.5f;
    q.w = (r[1][0] - r[0][1]) * e;
    q.x = (r[2][0] + r[0][2]) * e;
    q.y = (r[2][1] + r[1][2]) * e;
  }
  return q;
}

// Splits m into rotation times column scales plus translation. On false the outputs may be partly
// written and must not be used.
bool decompose_affine(const Mat3x4& m, float (&rotation)[3][3], float (&scale)[3], float (&translation)[3],
                      Quaternion& q) {
  for (int i = 0; i < 3; ++i) {
    translation[i] = m[i][3];
    if (!std::isfinite(translation[i])) return false;
  }
  for (int j = 0; j < 3; ++j) {
    const float s = std::sqrt(m[0][j] * m[0][j] + m[1][j] * m[1][j] + m[2][j] * m[2][j]);
    if (!std::isfinite(s) || s < kMinColumnLength) return false;
    for (int i = 0; i < 3; ++i) rotation[i][j] = m[i][j] / s;
    scale[j] = s;
  }
  const auto dot = [&](int c0, int c1) {
    return rotation[0][c0] * rotation[0][c1] + rotation[1][c0] * rotation[1][c1] + rotation[2][c0] * rotation[2][c1];
  };
  // Sheared matrices are refused, since a rotation and three scales cannot reproduce them.
  if (std::fabs(dot(0, 1)) > kMaxColumnDot || std::fabs(dot(0, 2)) > kMaxColumnDot ||
      std::fabs(dot(1, 2)) > kMaxColumnDot)
    return false;
  // column 0 · (column 1 × column 2)
  const float cx = rotation[1][1] * rotation[2][2] - rotation[2][1] * rotation[1][2];
  const float cy = rotation[2][1] * rotation[0][2] - rotation[0][1] * rotation[2][2];
  const float cz = rotation[0][1] * rotation[1][2] - rotation[1][1] * rotation[0][2];
  const float d = rotation[0][0] * cx + rotation[1][0] * cy + rotation[2][0] * cz;
  if (!std::isfinite(d) || std::fabs(std::fabs(d) - 1.0f) > kMaxDeterminantError) return false;
  if (d < 0) {
    // A mirror keeps a proper rotation and carries the mirror in the first scale.
    scale[0] = -scale[0];
    // Both factors change sign, so rotation times scale still gives the original column.
    for (int i = 0; i < 3; ++i) rotation[i][0] = -rotation[i][0];
  }
  q = quaternion_from_rotation(rotation);
  return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

PreparedAffinePair prepare_affine_pair(const Mat3x4& a, const Mat3x4& b) {
  PreparedAffinePair pair = stored(a, b, false);
  if (same_bytes(a, b)) {
    pair.identical = pair.valid = true;
    return pair;
  }
  float rotation[3][3];
  // The rotation matrix is scratch that the second call overwrites; the pair keeps just the
  // quaternions.
  if (!decompose_affine(a, rotation, pair.scaleA, pair.translationA, pair.rotationA) ||
      !decompose_affine(b, rotation, pair.scaleB, pair.translationB, pair.rotationB))
    return pair;
  const float d2 = translation_distance2(a, b);
  if (!std::isfinite(d2) || d2 > kMaxTranslationDistance2) return pair;
  Quaternion& rb = pair.rotationB;
  float dot = pair.rotationA.x * rb.x + pair.rotationA.y * rb.y + pair.rotationA.z * rb.z + pair.rotationA.w * rb.w;
  // q and -q are the same rotation. Flipping b makes the blend take the shorter way round.
  if (dot < 0) {
    rb = {-rb.x, -rb.y, -rb.z, -rb.w};
    dot = -dot;
  }
  pair.valid = std::isfinite(dot) && dot >= kMinRotationDot;
  return pair;
}

PreparedAffinePair prepare_indexed_pair(const Mat3x4& a, const Mat3x4& b) {
  PreparedAffinePair pair = stored(a, b, true);
  if (same_bytes(a, b)) {
    pair.identical = pair.valid = true;
    return pair;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      if (!std::isfinite(a[i][j]) || !std::isfinite(b[i][j])) return pair;
  pair.valid = translation_distance2(a, b) <= kMaxTranslationDistance2;
  return pair;
}

// Does not clamp t; the interpolate functions do that. An identical pair returns b unchanged and
// still reports true.
bool evaluate_affine_pair(const PreparedAffinePair& pair, float t, Mat3x4& out) {
  if (!pair.valid || pair.identical) {
    out = pair.b;
    return pair.valid;
  }
  if (pair.linear) {
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) out[i][j] = pair.a[i][j] + (pair.b[i][j] - pair.a[i][j]) * t;
    return true;
  }
  const Quaternion& qa = pair.rotationA;
  const Quaternion& qb = pair.rotationB;
  const float u = 1.0f - t;
  // A linear blend that is normalised afterwards. With a dot of at least 0.7071 the length does
  // not fall below about 0.924, reached at t = 0.5, for t within 0 to 1.
  float x = u * qa.x + t * qb.x, y = u * qa.y + t * qb.y, z = u * qa.z + t * qb.z, w = u * qa.w + t * qb.w;
  const float n = std::sqrt(x * x + y * y + z * z + w * w);
  if (!std::isfinite(n) || n < kMinColumnLength) {
    out = pair.b;
    return false;
  }
  x /= n, y /= n, z /= n, w /= n;
  float scale[3], translation[3];
  for (int i = 0; i < 3; ++i) {
    scale[i] = pair.scaleA[i] + (pair.scaleB[i] - pair.scaleA[i]) * t;
    translation[i] = pair.translationA[i] + (pair.translationB[i] - pair.translationA[i]) * t;
  }
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
                         {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
                         {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}};
  for (int i = 0; i < 3; ++i) {
    // Scale j multiplies column j, the reverse of the division in decompose_affine.
    for (int j = 0; j < 3; ++j) out[i][j] = r[i][j] * scale[j];
    out[i][3] = translation[i];
  }
  return true;
}

bool interpolate_transform(const Mat3x4& a, const Mat3x4& b, float t, Mat3x4& out) {
  return evaluate_affine_pair(prepare_affine_pair(a, b), clamp01(t), out);
}

bool interpolate_transform_midpoint(const Mat3x4& a, const Mat3x4& b, Mat3x4& out) {
  return evaluate_affine_pair(prepare_affine_pair(a, b), 0.5f, out);
}

bool interpolate_indexed_transform(const Mat3x4& a, const Mat3x4& b, float t, Mat3x4& out) {
  return evaluate_affine_pair(prepare_indexed_pair(a, b), clamp01(t), out);
}

}  // namespace halden::gx
