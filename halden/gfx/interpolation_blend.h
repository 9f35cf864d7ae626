// Blending one draw's transform between two game frames for the extra frames
// of frame interpolation: rigid transforms split into scale, rotation and
// translation, indexed matrix slots element by element. Pure arithmetic.
#pragma once

#include <cstdint>

#include "halden/gfx/gx_state.h"

namespace halden::gx {

struct Quaternion {
  float x = 0, y = 0, z = 0, w = 1;
};

// The precomputed blend of a (older frame) into b (newer frame).
struct PreparedAffinePair {
  Mat3x4 a{};
  Mat3x4 b{};
  float scaleA[3]{}, scaleB[3]{};
  float translationA[3]{}, translationB[3]{};
  Quaternion rotationA{}, rotationB{};
  bool linear = false;     // element by element (indexed pairs)
  bool identical = false;  // the same 48 bytes
  bool valid = false;      // may be blended
};

// Marks a missing prepared pair in the finalisation tables.
inline constexpr std::uint64_t kNoPreparedPair = ~std::uint64_t{0};

Quaternion quaternion_from_rotation(const float (&rotation)[3][3]);
bool decompose_affine(const Mat3x4& m, float (&rotation)[3][3], float (&scale)[3], float (&translation)[3],
                      Quaternion& q);
PreparedAffinePair prepare_affine_pair(const Mat3x4& a, const Mat3x4& b);
PreparedAffinePair prepare_indexed_pair(const Mat3x4& a, const Mat3x4& b);
// True when `out` is a blend; false when blending was refused and `out` is b.
bool evaluate_affine_pair(const PreparedAffinePair& pair, float t, Mat3x4& out);

bool interpolate_transform(const Mat3x4& a, const Mat3x4& b, float t, Mat3x4& out);
bool interpolate_transform_midpoint(const Mat3x4& a, const Mat3x4& b, Mat3x4& out);
bool interpolate_indexed_transform(const Mat3x4& a, const Mat3x4& b, float t, Mat3x4& out);

}  // namespace halden::gx
