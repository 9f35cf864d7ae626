// Transform replacements: the projection vector round trip for both kinds,
// the scissor words mirrored into the game's GX record, the position-matrix
// copies and the viewport log.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_transform_replacements.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {
float g_hostMatrix[4][4];
uint32_t g_hostType = 99;
int g_posLoads = 0;
}  // namespace

extern "C" {
void __wrap__Z15GXSetProjectionPA4_Kfj(const float m[4][4], uint32_t type) {
  std::memcpy(g_hostMatrix, m, sizeof g_hostMatrix);
  g_hostType = type;
}
void __wrap__Z15GXLoadPosMtxImmPA4_Kfj(const float (*)[4], uint32_t) { ++g_posLoads; }
void __wrap__Z12GXSetScissorjjjj(uint32_t, uint32_t, uint32_t, uint32_t) {}
void __wrap__Z13GXSetViewportffffff(float, float, float, float, float, float) {}
}

namespace {

constexpr uint32_t kScratch = 0x80700000;
constexpr uint32_t kRecord = 0x80710000;

void PutFloats(uint32_t address, const float* v, int n) {
  for (int i = 0; i < n; ++i) Memory::WriteFloat32(address + 4 * i, v[i]);
}

class Transforms : public VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    Memory::Write32(kGxDataRecordPointer, kRecord);
  }
};

TEST_F(Transforms, ProjectionVectorRoundTripsForBothKinds) {
  float m[16];
  for (int i = 0; i < 16; ++i) m[i] = float(i) + 0.5f;
  for (uint32_t type : {0u, 1u}) {
    PutFloats(kScratch, m, 16);
    GX__SetProjection_8017301c(kScratch, type);
    EXPECT_EQ(g_hostType, type);
    EXPECT_EQ(std::memcmp(g_hostMatrix, m, sizeof m), 0);
    GX__GetProjectionv_801730cc(kScratch + 0x100);
    const float expect[7] = {float(type), m[0], type ? m[3] : m[2], m[5], type ? m[7] : m[6], m[10], m[11]};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Memory::ReadFloat32(kScratch + 0x100 + 4 * i), expect[i]) << type << i;
    // Set back through the vector form: the same host matrix in the rows the kind uses.
    GX__SetProjectionv_80173080(kScratch + 0x100);
    EXPECT_EQ(g_hostType, type);
    EXPECT_EQ(g_hostMatrix[0][0], m[0]);
    EXPECT_EQ(g_hostMatrix[1][1], m[5]);
    EXPECT_EQ(type ? g_hostMatrix[0][3] : g_hostMatrix[0][2], expect[2]);
    EXPECT_EQ(g_hostMatrix[3][type ? 3 : 2], type ? 1.0f : -1.0f);
  }
  // A type of -0.0 is perspective.
  const float v[7] = {-0.0f, 1, 2, 3, 4, 5, 6};
  PutFloats(kScratch, v, 7);
  GX__SetProjectionv_80173080(kScratch);
  EXPECT_EQ(g_hostType, 0u);
  EXPECT_EQ(g_hostMatrix[0][2], 2.0f);
  // An address outside guest memory changes nothing.
  GX__SetProjection_8017301c(0x7F000000, 1);
  EXPECT_EQ(g_hostType, 0u);
}

TEST_F(Transforms, ScissorWordsAreMirroredKeepingTheOtherBits) {
  Memory::Write32(kRecord + 328, 0xFFFFFFFF);
  Memory::Write32(kRecord + 332, 0);
  Memory::Write16(kRecord + 2, 0xFFFF);
  GX__SetScissor_80173430(0, 0, 640, 480);
  EXPECT_EQ(Memory::Read32(kRecord + 328), 0xFF800800u | 342u | 342u << 12);
  EXPECT_EQ(Memory::Read32(kRecord + 332), 821u | 981u << 12);
  EXPECT_EQ(Memory::Read16(kRecord + 2), 0);
  EXPECT_EQ(g_scissorWidth, 640u);
}

TEST_F(Transforms, PositionMatricesFillTheirSlotsUpToId29) {
  float m[12];
  for (int i = 0; i < 12; ++i) m[i] = float(i * 3 + 1);
  PutFloats(kScratch, m, 12);
  std::memset(g_pnMtx, 0, sizeof g_pnMtx);
  const int loads = g_posLoads;
  GX__LoadPosMtxImm_8017310c(kScratch, 27);
  EXPECT_EQ(std::memcmp(g_pnMtx[9], m, sizeof m), 0);
  float before[10][3][4];
  std::memcpy(before, g_pnMtx, sizeof before);
  GX__LoadPosMtxImm_8017310c(kScratch, 30);
  EXPECT_EQ(std::memcmp(before, g_pnMtx, sizeof before), 0);
  EXPECT_EQ(g_posLoads, loads + 2);
  GX__SetCurrentMtx_80173214(6);
  EXPECT_EQ(g_currentPnMtx, 2u);
}

TEST_F(Transforms, AViewportSetTwiceLogsOnce) {
  testing::internal::CaptureStderr();
  GX__SetViewport_801733b4(1, 2, 300, 200, 0, 1);
  GX__SetViewport_801733b4(1, 2, 300, 200, 0, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[gx] [mode] GXSetViewport 1.0 2.0 300.0 200.0\n");
  EXPECT_EQ(g_viewportState[2], 300.0f);
}

}  // namespace
