// The map sweep against a small stand-in guest: native functions at the
// addresses the sweep calls (allocation, map request, state query, the
// matrix library) and the guest words it watches, each case in a child
// process because the sweep ends the process with its exit code.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "runtime/app/map_sweep.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using corvath::testing::ProcessResult;
using corvath::testing::RunInChild;

constexpr uint32_t kSeq = 0x8056D0D8, kNext = 0x8056D0DC, kMapPointer = 0x8056D198;
constexpr uint32_t kEffectsPointer = 0x8056CFB0, kScenePointer = 0x8056D804, kManagerPointer = 0x8056D010;
constexpr uint32_t kMapRecord = 0x80700000, kEffects = 0x80700200, kScene = 0x80700300, kManager = 0x80701000;
constexpr uint32_t kHeap = 0x80600000;

// --- the stand-in guest ------------------------------------------------------

uint32_t g_heapTop = kHeap;
// The switches are set inside a child's lambda, before or after StartGuest, which resets none of
// them. The parent's copies stay false, so one case cannot change the next.
bool g_allocFails = false;
bool g_neverLoads = false;
bool g_brokenScale = false;
int g_loadingFrames = 0;
// Simulated time in nanoseconds, handed to the sweep through SetClock. Only the test code advances
// it, so waits of many seconds cost no real time.
int64_t g_nowNs = 0;

float F(uint32_t a) { return Memory::ReadFloat32(a); }
void SetF(uint32_t a, double v) { Memory::WriteFloat32(a, v); }

// Takes the size in r4 and returns the block in r3, or 0 when the failure switch is on. Blocks are
// handed out upwards and never freed.
void Allocate(CpuContext* c) {
  if (g_allocFails) {
    c->r[3] = 0;
    return;
  }
  c->r[3] = g_heapTop;
  // The fill makes a caller that counts on zeroed memory visible, for example as UNPADDED in
  // RequestMap.
  for (uint32_t i = 0; i < c->r[4]; ++i) Memory::Write8(g_heapTop + i, 0xFF);  // stale bytes
  // The size is rounded up to a multiple of 32, so blocks stay 32-byte aligned: a request for 33
  // bytes moves the top by (33 + 31) & ~31 = 64.
  g_heapTop += (c->r[4] + 31) & ~31u;
}

void SetMapName(const char* name) {
  // The whole field is cleared first so that a shorter name leaves no tail of the previous one.
  // Names must stay within 31 characters to keep a terminator inside the 32 bytes.
  for (uint32_t i = 0; i < 32; ++i) Memory::Write8(kMapRecord + 68 + i, 0);
  for (uint32_t i = 0; name[i]; ++i) Memory::Write8(kMapRecord + 68 + i, name[i]);
}

// Starts loading the map named in r4; "Gamma" brings up "Delta" instead.
void RequestMap(CpuContext* c) {
  // One byte longer than the field and zeroed, so strlen below stops even when all 32 bytes are
  // used.
  char name[33] = {};
  bool padded = true;
  for (uint32_t i = 0; i < 32; ++i) name[i] = static_cast<char>(Memory::GetPointer(c->r[4])[i]);
  // Every byte after the name's end must be zero; a single leftover 0xFF from Allocate turns the
  // log word into UNPADDED.
  for (uint32_t i = std::strlen(name); i < 32; ++i) padded = padded && name[i] == 0;
  // The time is the simulated clock in milliseconds, which lets a test check how long the sweep
  // waited between two requests.
  std::fprintf(stderr, "[guest] request %u %s %s at %lld\n", c->r[3], name, padded ? "padded" : "UNPADDED",
               static_cast<long long>(g_nowNs / 1'000'000));
  // The record gets its new name at once, while the state words still say loading. A reader must
  // wait for them before it trusts the name.
  SetMapName(std::strcmp(name, "Gamma") == 0 ? "Delta" : name);
  Memory::Write32(kSeq, 3);
  Memory::Write32(kNext, 3);
  // GuestFrame counts this down after each Tick. With 100 ms frames, a request made in the Tick at
  // 0 ms is down to 1 after that frame and 0 after the next, so the Tick at 200 ms is the first to
  // see the map loaded.
  g_loadingFrames = 2;
}

void StateQuery(CpuContext* c) { c->r[3] = 0x12A7; }

// The guest's frame: a requested map finishes loading two frames later.
void GuestFrame() {
  // The order of the tests matters: the counter moves only while a load is pending, and with
  // g_neverLoads set the state words stay at 3 for good.
  if (!g_neverLoads && Memory::Read32(kSeq) == 3 && --g_loadingFrames <= 0) {
    Memory::Write32(kSeq, 2);
    Memory::Write32(kNext, 2);
  }
}

// 3 x 4 row-major matrices of guest floats.
double M(uint32_t m, int r, int k) { return F(m + 4 * (4 * r + k)); }
// Rows are 16 bytes apart and columns 4, so element (1, 2) lies at m + 4 * (4 + 2) = m + 24.
void SetM(uint32_t m, int r, int k, double v) { SetF(m + 4 * (4 * r + k), v); }

// Writes r3 times r4 to r5. The missing fourth row counts as 0 0 0 1, which is why only column 3
// adds the left matrix's own translation.
void Concat(CpuContext* c) {
  // The product is finished here before anything is stored, so r5 may be the same matrix as r3 or
  // r4.
  double out[3][4];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k)
      out[r][k] = M(c->r[3], r, 0) * M(c->r[4], 0, k) + M(c->r[3], r, 1) * M(c->r[4], 1, k) +
                  M(c->r[3], r, 2) * M(c->r[4], 2, k) + (k == 3 ? M(c->r[3], r, 3) : 0);
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) SetM(c->r[5], r, k, out[r][k]);
}

// Inverts the matrix at r3 into r4 and returns 1 in r3. The input is copied first, so both may be
// the same matrix. It must be invertible, because det is used as a divisor without a test for
// zero.
void Inverse(CpuContext* c) {
  double a[3][4];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 4; ++k) a[r][k] = M(c->r[3], r, k);
  const double det = a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
                     a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
                     a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  double inv[3][3];
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k) {
      // Stepping the indices cyclically gives the cofactor its sign without a separate factor, and
      // taking rows from k and columns from r transposes it. For r = 0, k = 1 this yields (a21 *
      // a02 - a22 * a01) / det.
      const int r1 = (k + 1) % 3, r2 = (k + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][k] = (a[r1][c1] * a[r2][c2] - a[r1][c2] * a[r2][c1]) / det;
    }
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) SetM(c->r[4], r, k, inv[r][k]);
    // The inverse translation is the old one turned by the inverted 3 x 3 part and negated, so
    // applying both matrices brings a point back to where it was.
    SetM(c->r[4], r, 3, -(inv[r][0] * a[0][3] + inv[r][1] * a[1][3] + inv[r][2] * a[2][3]));
  }
  c->r[3] = 1;
}

void MultVec(CpuContext* c) {
  // All three components are read before the first store, so the result at r5 may overwrite the
  // vector at r4.
  double v[3] = {F(c->r[4]), F(c->r[4] + 4), F(c->r[4] + 8)};
  for (int r = 0; r < 3; ++r)
    SetF(c->r[5] + 4 * r, M(c->r[3], r, 0) * v[0] + M(c->r[3], r, 1) * v[1] + M(c->r[3], r, 2) * v[2] + M(c->r[3], r, 3));
}

// out must not be a or b: its first component is stored before the later ones are computed. The
// guest wrappers pass separate local arrays.
void Cross3(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
void Read3(uint32_t a, double v[3]) {
  for (int i = 0; i < 3; ++i) v[i] = F(a + 4 * i);
}
void Normalize3(double v[3]) {
  // The vector must not have zero length, since the division below has no case for it.
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
}

void Cross(CpuContext* c) {
  double a[3], b[3], out[3];
  Read3(c->r[3], a);
  Read3(c->r[4], b);
  Cross3(a, b, out);
  for (int i = 0; i < 3; ++i) SetF(c->r[5] + 4 * i, out[i]);
}

void Normalize(CpuContext* c) {
  double v[3];
  Read3(c->r[3], v);
  Normalize3(v);
  for (int i = 0; i < 3; ++i) SetF(c->r[4] + 4 * i, v[i]);
}

// Builds a view matrix at r3 from the eye at r4, the up vector at r5 and the target at r6. The up
// vector must not be parallel to the line of sight, or right has no length to normalize.
void LookAt(CpuContext* c) {
  double eye[3], up[3], target[3], look[3], right[3], up2[3];
  Read3(c->r[4], eye);
  Read3(c->r[5], up);
  Read3(c->r[6], target);
  // The third axis points from the target back to the eye, so things in front of the camera get
  // negative z. With the eye at (0, 0, 5) and the target at the origin, the origin lands at z =
  // -5.
  for (int i = 0; i < 3; ++i) look[i] = eye[i] - target[i];
  Normalize3(look);
  Cross3(up, look, right);
  Normalize3(right);
  // No normalizing is needed here: look and right are unit vectors at right angles, so their
  // product already has length 1.
  Cross3(look, right, up2);
  const double* rows[3] = {right, up2, look};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) SetM(c->r[3], r, k, rows[r][k]);
    // Minus the dot product of the eye with each axis moves the eye itself to the origin.
    SetM(c->r[3], r, 3, -(eye[0] * rows[r][0] + eye[1] * rows[r][1] + eye[2] * rows[r][2]));
  }
}

void SetRows(uint32_t m, const double (&v)[12]) {
  for (int i = 0; i < 12; ++i) SetF(m + 4 * i, v[i]);
}
void Trans(CpuContext* c) { SetRows(c->r[3], {1, 0, 0, c->f[1], 0, 1, 0, c->f[2], 0, 0, 1, c->f[3]}); }
// The broken variant loses only the y factor, so exactly one of the self-test's checks should
// fail.
void Scale(CpuContext* c) {
  SetRows(c->r[3], {c->f[1], 0, 0, 0, 0, g_brokenScale ? 1 : c->f[2], 0, 0, 0, 0, c->f[3], 0});
}
void RotRad(CpuContext* c) {
  const double s = std::sin(c->f[1]), k = std::cos(c->f[1]);
  // The axis arrives in r4 as a lower-case letter. Only y is handled; for another letter the
  // target matrix keeps its old contents.
  if (c->r[4] == 'y') SetRows(c->r[3], {k, 0, s, 0, 0, 1, 0, 0, -s, 0, k, 0});
}
// The arguments come as top, bottom, left, right, near, far. Unlike the other matrices this one
// has four rows, 16 floats in all. Depth runs from 0 at z = -near to 1 at z = -far.
void Ortho(CpuContext* c) {
  const double t = c->f[1], b = c->f[2], l = c->f[3], r = c->f[4], n = c->f[5], f = c->f[6];
  const double m[16] = {2 / (r - l), 0, 0, -(r + l) / (r - l), 0, 2 / (t - b), 0, -(t + b) / (t - b),
                        0, 0, -1 / (f - n), -n / (f - n), 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) SetF(c->r[3] + 4 * i, m[i]);
}

void Register(uint32_t address, GuestInvokeFn fn) {
  TranslatedFunctionRegistry::Register(
      {address, "guest", 0, 0, 0, reinterpret_cast<const void*>(fn), fn, 1, kTranslatedKindNative});
}

// Builds the two pointer steps a reader follows to a name: the word at pointerAt leads to chain,
// whose first word leads to the characters 8 bytes on. The name is cut at 16 bytes and needs to be
// shorter to end in a zero.
void PutName(uint32_t pointerAt, uint32_t chain, const char* name) {
  Memory::Write32(pointerAt, chain);
  Memory::Write32(chain, chain + 8);
  for (uint32_t i = 0; i < 16; ++i) Memory::Write8(chain + 8 + i, i < std::strlen(name) ? name[i] : 0);
}

// Guest memory with a title scene up and every readiness word set.
void StartGuest() {
  Memory::Init(Memory::Config::WiiDefaults());
  Register(0x801A5634, Allocate);
  Register(0x8017B3C8, RequestMap);
  Register(0x800676E0, StateQuery);
  Register(0x80151244, Concat);
  Register(0x80151310, Inverse);
  Register(0x801514D0, MultVec);
  Register(0x80278978, Cross);
  Register(0x802788B8, Normalize);
  Register(0x80277FBC, LookAt);
  Register(0x80277E18, Trans);
  Register(0x80277E98, Scale);
  Register(0x80277BC0, RotRad);
  Register(0x801515C0, Ortho);
  TranslatedFunctionRegistry::Finalize();

  // With these words ready from the start, the first Tick can already request a map. A test that
  // needs a guest still booting overwrites kSeq after this function.
  Memory::Write32(kSeq, 2);
  Memory::Write32(kNext, 2);
  Memory::Write32(kMapPointer, kMapRecord);
  SetMapName("Title");
  Memory::Write32(kMapRecord + 320, 0xFFFFFFF9u);
  Memory::Write32(kEffectsPointer, kEffects);
  // These two values and the 7 below come back in the timeout message as effects=1/2 and stage=7,
  // which shows that the sweep reads the right words.
  Memory::Write32(kEffects + 8, 1);
  Memory::Write32(kEffects + 12, 2);
  Memory::Write32(kScenePointer, kScene);
  Memory::Write32(kScene + 12, 1);
  Memory::Write32(kScene + 16, 1);
  Memory::Write32(0x804CF364, 7);

  // Map objects in the second half: a watched hidden one, an unnamed one, a plain one.
  Memory::Write32(kManagerPointer, kManager);
  // Two halves of 844 bytes come first, then at 1688 the index of the current one. Setting it to 1
  // while the first half is left unfilled catches a reader that ignores the index.
  Memory::Write32(kManager + 1688, 1);
  const uint32_t half = kManager + 844, objects = 0x80710000, anims = 0x80720000;
  // The object count is followed by the array's address. Entries are 324 bytes apart, with flags
  // first and the name pointer at offset 12.
  Memory::Write32(half + 384, 3);
  Memory::Write32(half + 388, objects);
  Memory::Write32(objects, 0x11);
  PutName(objects + 12, 0x80730000, "MapGate");
  Memory::Write32(objects + 324, 1);  // no name chain: not counted
  Memory::Write32(objects + 648, 0x20);
  PutName(objects + 648 + 12, 0x80730100, "Rock");
  Memory::Write32(half + 400, 1);
  Memory::Write32(half + 404, anims);
  Memory::Write16(anims, 0x0102);
  // 12.25 is exact in binary and lies halfway between two one-decimal values; the expected log
  // line has it rounded to the even digit, 12.2.
  Memory::WriteFloat32(anims + 16, 12.25);
  Memory::WriteFloat32(anims + 20, 0.5);
  PutName(anims + 24, 0x80730200, "Wave");
}

// Ticks once per guest frame, the clock moving stepMs a frame, until the sweep ends the process.
int SweepChild(int64_t stepMs, int maxFrames = 100000) {
  StartGuest();
  QxmMapSweep::detail::SetClock([] { return g_nowNs; });
  CpuContext ctx{};
  for (uint32_t frame = 0; frame < uint32_t(maxFrames); ++frame) {
    // Tick comes before the guest's frame and the clock step, so the first Tick runs at time 0 and
    // frame n at n * stepMs. The expected times in the tests rest on this order.
    QxmMapSweep::Tick(&ctx, frame);
    GuestFrame();
    g_nowNs += stepMs * 1'000'000;
  }
  // Differs from the sweep's own exit codes 0, 2 and 3, so a sweep that never finishes cannot pass
  // for any of its results.
  return 77;  // the sweep never ended the process
}

fs::path ListFile(const std::string& contents) {
  // The process id keeps parallel runs apart, and the counter keeps lists within one run apart.
  static int n = 0;
  const fs::path path = fs::temp_directory_path() / ("sweep_" + std::to_string(getpid()) + "_" + std::to_string(n++));
  // The temporary stream is closed at the end of this statement, so the list is completely on disk
  // before a child opens it.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

ProcessResult Sweep(const std::string& list, const std::function<int()>& child,
                    const std::vector<std::pair<const char*, const char*>>& env = {}) {
  const fs::path path = ListFile(list);
  // The variables are set in the parent for the child to inherit and removed afterwards, so the
  // next case starts without them. Values set outside the test program are not restored.
  setenv("QXM_MAP_SWEEP_FILE", path.c_str(), 1);
  for (auto [name, value] : env) setenv(name, value, 1);
  ProcessResult result = RunInChild(child);
  unsetenv("QXM_MAP_SWEEP_FILE");
  for (auto [name, value] : env) unsetenv(name);
  fs::remove(path);
  return result;
}

// Standard error without the guest memory set-up's own line.
std::string Messages(const ProcessResult& r) {
  std::istringstream in(r.err);
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[memory] ", 0) != 0) out += line + "\n";
  return out;
}

bool Has(const ProcessResult& r, const std::string& text) { return r.err.find(text) != std::string::npos; }

TEST(MapSweep, SweepsEveryMapAndEndsWithZero) {
  // The second line ends in CR LF, and the log must still show a bare Gamma. The extra variable
  // should come back in the gsw0 line.
  const auto r = Sweep("Alpha\nGamma\r\nBeta_2\n", [] { return SweepChild(100); }, {{"QXM_SWEEP_GSW0", "42"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const char* expected[] = {
      "[runtime] [qxmsweep] ready 3 maps dwell=3\n",
      "[runtime] [qxmsweep] attempt Alpha\n",
      "[guest] request 3 Alpha padded at 0\n",
      "[runtime] [qxmsweep] loaded Alpha\n",
      "[runtime] [qxmaudit] Alpha draws=0 dropped=0 nohandle=0 badtexmap=0 clear=000000 fade=167 xfskip=0 nesteddl=0 "
      "texnull=0 palnull=0\n",
      "[runtime] [qxmsweep] sampled Alpha frames=30\n",
      "[runtime] [qxmsweep] gsw0 42\n",
      "[runtime] [qxmsweep] mapobj MapGate f0 00000011\n",
      "[runtime] [qxmsweep] mapobjs 3 hidden 1\n",
      "[runtime] [qxmsweep] anim Wave flags 0102 time 12.2 rate 0.50\n",
      // Loaded at 200 ms, sampled at 3.2 s: the next request waits 4 s.
      "[runtime] [qxmsweep] attempt Gamma\n",
      "[guest] request 3 Gamma padded at 7200\n",
      "[runtime] [qxmsweep] redirected Gamma actual=Delta\n",
      "[runtime] [qxmsweep] attempt Beta_2\n",
      "[runtime] [qxmsweep] loaded Beta_2\n",
      "[runtime] [qxmsweep] sampled Beta_2 frames=30\n",
      "[runtime] [qxmsweep] complete\n",
  };
  size_t at = 0;
  for (const char* line : expected) {
    // Each search starts after the previous match, so the lines must appear in this order, while
    // other output may stand between them.
    const size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
    at = found + 1;
  }
  EXPECT_FALSE(Has(r, "UNPADDED"));
}

TEST(MapSweep, SamplesOnlyAfterTheDwellAndTenFrames) {
  // Both conditions must hold before a sample. At 1000 ms a frame the default 3 s pass after 3
  // frames, yet 10 are required; at 100 ms, 5 s make 50 frames and 3 s make 30.
  struct Case {
    int64_t stepMs;
    const char* dwell;
    const char* sampled;
  } cases[] = {
      {1000, nullptr, "sampled Alpha frames=10\n"},  // ten frames take longer than the dwell
      {100, "5", "sampled Alpha frames=50\n"},       // the dwell takes longer than ten frames
      {100, "0", "sampled Alpha frames=30\n"},       // out of range: 3 s
      {100, "61", "sampled Alpha frames=30\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<const char*, const char*>> env;
    if (c.dwell) env.push_back({"QXM_MAP_SWEEP_SECONDS", c.dwell});
    const auto r = Sweep("Alpha\n", [&] { return SweepChild(c.stepMs); }, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Has(r, c.sampled)) << r.err;
  }
}

TEST(MapSweep, BadListsAndAFailedAllocationEndWithThree) {
  struct Case {
    const char* list;
    const char* message;
  } cases[] = {
      {"Alpha\n\nBeta\n", "invalid-map-list"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n", "invalid-map-list"},  // 32 characters
      {"map-1\n", "invalid-map-list"},
      {"", "unreadable-or-empty-map-list"},
  };
  for (const Case& c : cases) {
    // Five frames are enough, since a bad list should end the process without waiting, and a
    // failing case then returns 77 quickly.
    const auto r = Sweep(c.list, [] { return SweepChild(100, 5); });
    EXPECT_EQ(r.exitCode, 3) << c.list;
    // Comparing the whole output also proves that no ready line or map request came before the
    // error.
    EXPECT_EQ(Messages(r), std::string("[runtime] [qxmsweep] ") + c.message + "\n");
  }
  setenv("QXM_MAP_SWEEP_FILE", "/nonexistent/sweep.txt", 1);
  auto r = RunInChild([] { return SweepChild(100, 5); });
  unsetenv("QXM_MAP_SWEEP_FILE");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Has(r, "unreadable-or-empty-map-list")) << r.err;

  // At 31 characters this is one shorter than the rejected name above. The ready line below shows
  // that it passed the list check, so the exit code comes from the allocation.
  r = Sweep("ABCDEFGHIJKLMNOPQRSTUVWXYZ01234\n", [] {
    g_allocFails = true;
    return SweepChild(100, 5);
  });
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_TRUE(Has(r, "[runtime] [qxmsweep] ready 1 maps dwell=3\n")) << r.err;
  EXPECT_TRUE(Has(r, "[runtime] [qxmsweep] allocation-failed\n")) << r.err;
}

TEST(MapSweep, TimeoutsEndWithTwo) {
  // Never ready: the boot timeout falls after 90 s, not at 90 s.
  auto r = Sweep("Alpha\n", [] {
    StartGuest();
    Memory::Write32(kSeq, 1);
    QxmMapSweep::detail::SetClock([] { return g_nowNs; });
    CpuContext ctx{};
    // This Tick at time 0 starts the boot wait; the later ones are measured against it.
    QxmMapSweep::Tick(&ctx, 0);
    g_nowNs = 90'000'000'000;
    QxmMapSweep::Tick(&ctx, 1);
    // Printed only if the Tick at exactly 90 s returned. One nanosecond more must then end the
    // process inside the last Tick, before the 77.
    std::fputs("still running at 90 s\n", stderr);
    g_nowNs += 1;
    QxmMapSweep::Tick(&ctx, 2);
    return 77;
  });
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(Has(r, "still running at 90 s\n[runtime] [qxmsweep] boot-timeout seq=1 next=2\n")) << r.err;

  // A request that never completes: dwell plus 30 s.
  r = Sweep("Alpha\n", [] {
    // The default dwell of 3 s gives a limit of 33 s, reached within a few dozen frames of one
    // second each.
    g_neverLoads = true;
    return SweepChild(1000);
  });
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_TRUE(Has(r, "[runtime] [qxmsweep] timeout Alpha seq=3 next=3 stage=7 rel=0 effects=1/2\n")) << r.err;
  EXPECT_FALSE(Has(r, "loaded"));
}

const char* const kMtxChecks[] = {"PSMTXConcat", "PSMTXInverse", "PSMTXMultVec", "PSVECCrossProduct", "PSVECNormalize",
                                  "C_MTXLookAt", "PSMTXTrans", "PSMTXScale", "PSMTXRotRad(y)"};

TEST(MapSweep, MatrixSelfTestRunsNineChecks) {
  for (bool broken : {false, true}) {
    const auto r = RunInChild([&] {
      StartGuest();
      g_brokenScale = broken;
      CpuContext ctx{};
      // The self-test's result becomes the child's exit code: 0 when all checks agree, 1 with the
      // single broken function.
      return QxmMapSweep::RunMtxSelfTest(&ctx);
    });
    EXPECT_EQ(r.exitCode, broken ? 1 : 0) << r.err;
    for (const char* name : kMtxChecks) {
      const bool bad = broken && std::string(name) == "PSMTXScale";
      EXPECT_TRUE(Has(r, std::string("[runtime] [mtxtest] ") + (bad ? "MISMATCH " : "ok       ") + name + " maxdiff="))
          << name << "\n" << r.err;
    }
    EXPECT_TRUE(Has(r, "[runtime] [mtxtest] ok       PSMTXTrans maxdiff=0 got=[1 0 0 12.5] exp=[1 0 0 12.5]\n"));
    EXPECT_TRUE(Has(r, "[runtime] [mtxtest] ok       PSMTXMultVec maxdiff="));
    // These values fit a view 500 wide, 286 high and 10000 deep with near at 0: 2 / 500 = 0.004, 2
    // / 286 = 0.00699301 and -1 / 10000 = -0.0001. The minus in -0 comes from negating a near
    // value of zero.
    EXPECT_TRUE(Has(r, "(expect m00=0.004 m11=0.00699301 m22=-0.0001 m23=-0)\n")) << r.err;
    EXPECT_TRUE(Has(r, std::string("[runtime] [mtxtest] DONE mismatches=") + (broken ? "1" : "0") + "\n"));
  }
}

TEST(MapSweep, SelfTestRunsOnceBeforeTheFirstRequest) {
  // The list has two maps so that a self-test repeated for each map would print a second DONE
  // line.
  const auto r = Sweep("Alpha\nBeta\n", [] { return SweepChild(100); }, {{"QXM_MTX_SELFTEST", ""}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const size_t done = r.err.find("[runtime] [mtxtest] DONE mismatches=0\n");
  ASSERT_NE(done, std::string::npos) << r.err;
  EXPECT_LT(done, r.err.find("attempt Alpha"));
  // The search resumes 30 characters on, past the word DONE in the line already found, which
  // starts at character 20.
  EXPECT_EQ(r.err.find("DONE", done + 30), std::string::npos);
}

TEST(MapSweep, CurrentMapNeedsAPlausibleRecordAndATerminatedName) {
  const auto r = RunInChild([] {
    StartGuest();
    // The name field starts at 68 and is 32 bytes long, so 100 bytes of the record must be
    // readable. From 0x817FFFA0 they would end at 0x81800004, 4 bytes beyond the end of MEM1.
    struct Case {
      uint32_t record;
      const char* name;  // null: leave the bytes as they are
      const char* expected;
    } cases[] = {
        {kMapRecord, "Field_01", "Field_01"},
        {0x80011B77, nullptr, ""},         // at or below the lowest code address
        {0x817FFFA0, nullptr, ""},         // its 100 bytes run past MEM1
        {0, nullptr, ""},
    };
    // Failures are counted and returned because the parent sees only the exit code and the output.
    int failures = 0;
    for (const Case& c : cases) {
      Memory::Write32(kMapPointer, c.record);
      if (c.name) SetMapName(c.name);
      if (QxmMapSweep::CurrentMap() != c.expected) ++failures;
    }
    // The loop's last case left the pointer at 0, so it has to be put back before the name tests.
    Memory::Write32(kMapPointer, kMapRecord);
    for (uint32_t i = 0; i < 32; ++i) Memory::Write8(kMapRecord + 68 + i, 'x');  // no NUL within 32
    if (!QxmMapSweep::CurrentMap().empty()) ++failures;
    // A zero in the very last byte is enough: 31 characters is the longest name accepted.
    Memory::Write8(kMapRecord + 68 + 31, 0);
    if (QxmMapSweep::CurrentMap() != std::string(31, 'x')) ++failures;
    return failures;
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(MapSweep, WithoutTheListTickDoesNothing) {
  const auto r = RunInChild([] {
    unsetenv("QXM_MAP_SWEEP_FILE");
    // Running through all 1000 frames is the success here, so the 77 is turned into exit code 0.
    return SweepChild(100, 1000) == 77 ? 0 : 1;
  });
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Messages(r), "");
}

}  // namespace
