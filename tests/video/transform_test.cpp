// Transform replacements: the projection vector round trip for both kinds,
// the scissor words mirrored into the game's GX record, the position-matrix
// copies and the viewport log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_transform_replacements.h"
#include "runtime/core/cpu_context.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {
float g_hostMatrix[4][4];
// Starts at 99, which is neither projection type, so a setter that fails to reach the host is
// noticed.
uint32_t g_hostType = 99;
int g_posLoads = 0;
}  // namespace

extern "C" {
// Copies the matrix because the pointer may not outlive the call. The call is not passed on, so
// the tests see just what the replacement handed to the host.
void __wrap__Z15GXSetProjectionPA4_Kfj(const float m[4][4], uint32_t type) {
  std::memcpy(g_hostMatrix, m, sizeof g_hostMatrix);
  g_hostType = type;
}
void __wrap__Z15GXLoadPosMtxImmPA4_Kfj(const float (*)[4], uint32_t) { ++g_posLoads; }
// Swallowed without a record: the scissor and viewport tests read the guest record and the
// runtime's own state instead.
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
    // The scissor setter finds the game's record through this pointer, so it has to be in place
    // before a test calls it. It follows the base SetUp so that it is written into memory that is
    // ready.
    Memory::Write32(kGxDataRecordPointer, kRecord);
  }
};

TEST_F(Transforms, ProjectionVectorRoundTripsForBothKinds) {
  float m[16];
  // Sixteen different values that floats hold exactly, so an element taken from the wrong place
  // cannot pass by chance.
  for (int i = 0; i < 16; ++i) m[i] = float(i) + 0.5f;
  for (uint32_t type : {0u, 1u}) {
    PutFloats(kScratch, m, 16);
    GX__SetProjection_8017301c(kScratch, type);
    EXPECT_EQ(g_hostType, type);
    EXPECT_EQ(std::memcmp(g_hostMatrix, m, sizeof m), 0);
    GX__GetProjectionv_801730cc(kScratch + 0x100);
    // The vector holds the type and six elements. The third and fifth come from column 3 for
    // orthographic and column 2 for perspective: with this matrix, 3.5 and 7.5 against 2.5 and
    // 6.5.
    const float expect[7] = {float(type), m[0], type ? m[3] : m[2], m[5], type ? m[7] : m[6], m[10], m[11]};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(Memory::ReadFloat32(kScratch + 0x100 + 4 * i), expect[i]) << type << i;
    // Set back through the vector form: the same host matrix in the rows the kind uses.
    GX__SetProjectionv_80173080(kScratch + 0x100);
    EXPECT_EQ(g_hostType, type);
    EXPECT_EQ(g_hostMatrix[0][0], m[0]);
    EXPECT_EQ(g_hostMatrix[1][1], m[5]);
    EXPECT_EQ(type ? g_hostMatrix[0][3] : g_hostMatrix[0][2], expect[2]);
    // The vector does not carry the last row, so the setter rebuilds it: a 1 in the last column
    // for orthographic, a -1 in the third for perspective. The source matrix had 15.5 and 14.5
    // there.
    EXPECT_EQ(g_hostMatrix[3][type ? 3 : 2], type ? 1.0f : -1.0f);
  }
  // A type of -0.0 is perspective.
  const float v[7] = {-0.0f, 1, 2, 3, 4, 5, 6};
  PutFloats(kScratch, v, 7);
  // -0.0 equals zero as a float though its sign bit is set, so the type has to be judged by value
  // and not by its bits. The loop ended with type 1, so the 0 below comes from this call.
  GX__SetProjectionv_80173080(kScratch);
  EXPECT_EQ(g_hostType, 0u);
  EXPECT_EQ(g_hostMatrix[0][2], 2.0f);
  // An address outside guest memory changes nothing.
  GX__SetProjection_8017301c(0x7F000000, 1);
  // The refused call asked for type 1, so the 0 left by the previous call shows that the host was
  // not reached.
  EXPECT_EQ(g_hostType, 0u);
}

TEST_F(Transforms, ScissorWordsAreMirroredKeepingTheOtherBits) {
  Memory::Write32(kRecord + 328, 0xFFFFFFFF);
  Memory::Write32(kRecord + 332, 0);
  Memory::Write16(kRecord + 2, 0xFFFF);
  GX__SetScissor_80173430(0, 0, 640, 480);
  // Each corner gets an offset of 342, with y in bits 0 to 10 and x in bits 12 to 22. The word
  // began as all ones, so 0xFF800800 is what remains of the bits outside the two fields.
  EXPECT_EQ(Memory::Read32(kRecord + 328), 0xFF800800u | 342u | 342u << 12);
  // The far corner is inclusive: 342 + 640 - 1 = 981 and 342 + 480 - 1 = 821. This word began as
  // zero, which shows that no stray bits are set.
  EXPECT_EQ(Memory::Read32(kRecord + 332), 821u | 981u << 12);
  EXPECT_EQ(Memory::Read16(kRecord + 2), 0);
  EXPECT_EQ(g_scissorWidth, 640u);
}

TEST_F(Transforms, PositionMatricesFillTheirSlotsUpToId29) {
  float m[12];
  for (int i = 0; i < 12; ++i) m[i] = float(i * 3 + 1);
  PutFloats(kScratch, m, 12);
  std::memset(g_pnMtx, 0, sizeof g_pnMtx);
  // The counter runs on across tests, so the check below uses the difference.
  const int loads = g_posLoads;
  GX__LoadPosMtxImm_8017310c(kScratch, 27);
  // Ids count matrix rows, three to a matrix, so 27 selects slot 9, the last of the ten.
  EXPECT_EQ(std::memcmp(g_pnMtx[9], m, sizeof m), 0);
  float before[10][3][4];
  std::memcpy(before, g_pnMtx, sizeof before);
  GX__LoadPosMtxImm_8017310c(kScratch, 30);
  EXPECT_EQ(std::memcmp(before, g_pnMtx, sizeof before), 0);
  // Id 30 would be slot 10, past the end of the array, so nothing is copied; the host call is
  // still made, which is why both loads are counted.
  EXPECT_EQ(g_posLoads, loads + 2);
  GX__SetCurrentMtx_80173214(6);
  EXPECT_EQ(g_currentPnMtx, 2u);
}

TEST_F(Transforms, AViewportSetTwiceLogsOnce) {
  testing::internal::CaptureStderr();
  GX__SetViewport_801733b4(1, 2, 300, 200, 0, 1);
  GX__SetViewport_801733b4(1, 2, 300, 200, 0, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Compares the whole captured text, so a second line or any other message fails the test.
  EXPECT_EQ(err, "[gx] [mode] GXSetViewport 1.0 2.0 300.0 200.0\n");
  EXPECT_EQ(g_viewportState[2], 300.0f);
}


// Orthographic scales for a w x h picture with its origin at (ox, oy).
void PutOrtho(uint32_t address, float w, float h, float ox = 0, float oy = 0) {
  float m[16] = {};
  // Written as 0.0f minus the product so that a zero origin gives +0.0; negating the product would
  // give -0.0. The expected log text shows "-0.0" for this +0.0, so changing the form here changes
  // that text.
  m[0] = 2 / w, m[3] = 0.0f - ox * 2 / w, m[5] = 2 / h, m[7] = 0.0f - oy * 2 / h, m[15] = 1;
  PutFloats(address, m, 16);
}
void PutPerspective(uint32_t address, float sx, float sy) {
  float m[16] = {};
  m[0] = sx, m[5] = sy, m[14] = -1;
  PutFloats(address, m, 16);
}

// Keeps the lines that start with the prefix. A trailing space in the prefix matters: "[gx] ortho
// " leaves out the "[gx] orthov " lines, while "[gx] ortho" takes both.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Without PIRROW_LOG_ORTHO the setters log no projection shapes.
TEST_F(Transforms, ProjectionShapesAreSilentWithoutTheSwitch) {
  // The test means nothing if the switch is set in the environment it runs in, so it stops here in
  // that case.
  ASSERT_EQ(std::getenv("PIRROW_LOG_ORTHO"), nullptr);
  testing::internal::CaptureStderr();
  PutOrtho(kScratch, 640, 512);
  GX__SetProjection_8017301c(kScratch, 1);
  PutPerspective(kScratch, 1, 1.5f);
  GX__SetProjection_8017301c(kScratch, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Lines(err, "[gx] ortho").empty()) << err;
  EXPECT_TRUE(Lines(err, "[gx] perspective").empty()) << err;
}

TEST(ProjectionShapes, LoggedOncePerShapeInAChild) {
  // A new process gets the switch in its environment from the start and begins with empty shape
  // records. The child runs the same binary through /proc/self/exe, and needs the extra flag
  // because the target test is disabled in normal runs.
  const auto r = corvath::testing::RunProcess(
      {"/proc/self/exe", "--gtest_filter=Transforms.DISABLED_ProjectionShapeLogs", "--gtest_also_run_disabled_tests"},
      {}, {"PIRROW_LOG_ORTHO=1"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // A filter that matches no test can also end with exit code 0, so the summary has to say that
  // one test passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST_F(Transforms, DISABLED_ProjectionShapeLogs) {
  ASSERT_NE(std::getenv("PIRROW_LOG_ORTHO"), nullptr);
  // A back chain of two frames: r1 -> A -> B -> 0, saved words at +4.
  constexpr uint32_t kA = 0x80720000, kB = 0x80720100;
  ctx.r[1] = 0x80720200;
  ctx.lr = 0x80012340;
  Memory::Write32(ctx.r[1], kA);
  Memory::Write32(kA, kB);
  Memory::Write32(kA + 4, 0x80055550);
  Memory::Write32(kB, 0);
  Memory::Write32(kB + 4, 0x80066660);
  // The projection setters take no context argument, so the one prepared above is installed for
  // the log to take its lr and stack pointer from.
  CpuContextScope scope(&ctx);

  testing::internal::CaptureStderr();
  PutOrtho(kScratch, 640, 512, 0, 0);
  GX__SetProjection_8017301c(kScratch, 1);
  GX__SetProjection_8017301c(kScratch, 1);  // seen: no second line
  PutOrtho(kScratch, 2, 2, 0, 0);
  GX__SetProjection_8017301c(kScratch, 1);
  PutPerspective(kScratch, 1.0f, 1.5f);
  GX__SetProjection_8017301c(kScratch, 0);
  // The vector form keeps its own record: the same shape logs again there.
  const float v[7] = {1, 2.0f / 640, 0, 2.0f / 512, 0, -1, 0};
  PutFloats(kScratch, v, 7);
  GX__SetProjectionv_80173080(kScratch);
  const float pv[7] = {0, 1.0f, 0, 1.5f, 0, -1, 0};
  PutFloats(kScratch, pv, 7);
  GX__SetProjectionv_80173080(kScratch);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err, "[gx] ortho "), (std::vector<std::string>{
                                            "[gx] ortho 640 x 512 (offset -0.0, -0.0) lr 80012340 80055550 80066660",
                                            "[gx] ortho 2 x 2 (offset -0.0, -0.0) lr 80012340 80055550 80066660"}))
      << err;
  // Both forms use the same tag for perspective, and the aspect is 1.5 / 1.0. The matrix form
  // prints lr and one saved word, the vector form lr and two, which is how the two lines can be
  // told apart.
  EXPECT_EQ(Lines(err, "[gx] perspective "),
            (std::vector<std::string>{"[gx] perspective aspect 1.500 lr 80012340 80055550",
                                      "[gx] perspective aspect 1.500 lr 80012340 80055550 80066660"}))
      << err;
  EXPECT_EQ(Lines(err, "[gx] orthov "),
            (std::vector<std::string>{"[gx] orthov 640 x 512 (offset -0.0, -0.0) lr 80012340 80055550 80066660"}))
      << err;

  // A wild stack pointer: the walk stops at once, nothing faults.
  ctx.r[1] = 0x7FFFFFF0;
  testing::internal::CaptureStderr();
  PutOrtho(kScratch, 100, 50, 0, 0);
  GX__SetProjection_8017301c(kScratch, 1);
  // A frame that points outside guest memory ends the chain after its word.
  ctx.r[1] = 0x80720200;
  // The walk reads the saved word of frame A, then finds a link it cannot follow. That is why
  // 80055550 is still printed and 80066660 is not.
  Memory::Write32(kA, 0xFFFFFFF0);
  PutOrtho(kScratch, 100, 64, 0, 0);
  GX__SetProjection_8017301c(kScratch, 1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err, "[gx] ortho "), (std::vector<std::string>{"[gx] ortho 100 x 50 (offset -0.0, -0.0) lr 80012340",
                                                                 "[gx] ortho 100 x 64 (offset -0.0, -0.0) lr 80012340 "
                                                                 "80055550"}))
      << err;

  // 64 orthographic sizes and 32 aspects are kept; later new ones are silent.
  testing::internal::CaptureStderr();
  // Widths run from 1000 to 1138, all new. The four sizes already seen are 640x512, 2x2, 100x50
  // and 100x64; the vector form's 640x512 is in its own record and takes no place here.
  for (int i = 0; i < 70; ++i) {
    PutOrtho(kScratch, float(1000 + 2 * i), 512, 0, 0);
    GX__SetProjection_8017301c(kScratch, 1);
  }
  for (int i = 0; i < 40; ++i) {
    // Aspects run from 2.00 to 2.39 in steps of 0.01. The matrix form has already recorded 1.5,
    // which leaves room for 31 of these 40.
    PutPerspective(kScratch, 1.0f, 2.0f + 0.01f * float(i));
    GX__SetProjection_8017301c(kScratch, 0);
  }
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Lines(err, "[gx] ortho ").size(), 64u - 4u);  // four sizes were seen above
  EXPECT_EQ(Lines(err, "[gx] perspective ").size(), 32u - 1u);
}

}  // namespace
