// The WPAD and KPAD replacements: records written into guest memory from a
// table of latched samples, decoded by the SDK's struct layouts under qemu-ppc,
// the vertical direction recomputed by python3; the library's status calls.
#include <gtest/gtest.h>

#include <sstream>

#include "runtime/core/cpu_context.h"
#include "runtime/core/det_clock.h"
#include "runtime/core/memory.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/input/frame_input.h"
#include "runtime/input/wii_remote_replacements.h"
#include "tests/guest/guest_support.h"
#include "tests/support/process.h"

using corvath::testing::RunPpc;
using corvath::testing::RunProcess;
using WiiRemoteInput::KpadSample;

namespace {

// Record buffer for the KPAD reads. Records are 132 bytes, so a four-record request needs 528
// bytes and stays below kEntries, 4096 bytes further on.
constexpr uint32_t kRecord = 0x80300000;
constexpr uint32_t kEntries = 0x80301000;
constexpr uint32_t kWord = 0x80302000;

// The table the input source copies from. It sits at file scope because the source lambda captures
// nothing. Writing here changes nothing the library sees until FrameInput::Latch runs.
FrameInput::Remote g_latched[4];

constexpr uint32_t kCallback = 0x80020F00;
std::vector<std::pair<uint32_t, int32_t>> g_calls;
// Reads the two arguments from r3 and r4, where PowerPC passes the first integer arguments: the
// channel and the result. The result is made signed so that -1 and -6 compare as such.
void Callback(CpuContext* ctx) { g_calls.push_back({ctx->r[3], int32_t(ctx->r[4])}); }
// Registration runs while globals are initialised, before SetUpTestSuite finalizes the function
// registry.
const bool kCallbackRegistered = ExampleGuest::RegisterNative(kCallback, "WpadTestCallback", Callback);

class KpadReplacements : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Memory::Init(Memory::Config::WiiDefaults());
    TranslatedFunctionRegistry::Finalize();
  }
  // Previous buttons, the vertical direction and the library's status carry over between calls, so
  // each test starts with a reset and an empty table.
  void SetUp() override {
    WiiRemoteReplacements::ResetForTesting();
    for (auto& r : g_latched) r = {};
    DetClock::detail::g_enabled = true;
    FrameInput::SetSource([](uint32_t, FrameInput::Remotes& remotes, FrameInput::Pads&) {
      for (int p = 0; p < 4; ++p) remotes[p] = g_latched[p];
    });
  }
  // The source and the clock flag are process-wide, so both are undone for whatever runs next.
  void TearDown() override {
    FrameInput::SetSource(nullptr);
    DetClock::detail::g_enabled = false;
  }

  // Stores one port's sample and latches the whole table. Other ports keep their earlier entries,
  // so two calls in a row leave two remotes connected. The leading 1 marks the port as filled; a
  // zeroed entry counts as no sample.
  static void Latch(uint32_t port, const KpadSample& sample, WiiRemoteInput::Kind kind = 1) {
    g_latched[port] = {1, kind, sample};
    FrameInput::Latch(1);
  }

  // Two digits per byte in address order, so the guest's big-endian layout reaches the decoder
  // unswapped.
  static std::string Hex(uint32_t address, uint32_t size) {
    std::string out;
    char b[3];
    for (uint32_t i = 0; i < size; ++i) {
      std::snprintf(b, sizeof b, "%02x", MemoryInline::ReadResolvedFallback<uint8_t>(address + i));
      out += b;
    }
    return out;
  }

  // Runs the decoder once for all input lines. Each input line yields one output line in the same
  // order, so callers can index the result by sample.
  static std::vector<std::string> Decode(const std::string& input) {
    const auto r = RunPpc(PPC_KPAD_STATUS_DECODER_PATH, {}, input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

KpadSample Remote(uint16_t buttons, float x, float y, float z) {
  KpadSample s{};
  s.buttons = buttons;
  s.accelX = x;
  s.accelY = y;
  s.accelZ = z;
  return s;
}

// The vertical direction's steps, from the published rule, in single precision.
std::vector<std::string> VerticalOracle(const std::vector<std::array<float, 3>>& accels) {
  // The direction v starts at (1,0) and carries over between samples. A magnitude of 0 or from 2 g
  // up leaves it alone; otherwise three normalised steps pull it towards the target, with a weight
  // that peaks at 1 g. For (0,0,-1) the weight is 0.05 and the target (0,1), so the first step
  // goes from (1,0) to (0.95,0.05), normalised to about (0.9986,0.0526).
  std::string script =
      "import numpy as np\n"
      "f=np.float32\n"
      "v=[f(1),f(0)]\n"
      "for a in " + [&] {
        std::ostringstream o;
        o << "[";
        // Writes tuples such as "(0,-1,0),"; Python accepts the trailing comma.
        for (const auto& a : accels) o << "(" << a[0] << "," << a[1] << "," << a[2] << "),";
        o << "]";
        return o.str();
      }() +
      ":\n"
      "  a=[f(c) for c in a]\n"
      "  m=np.sqrt(a[0]*a[0]+a[1]*a[1]+a[2]*a[2])\n"
      "  if m!=0 and m<f(2):\n"
      "    w=f(2)-m if m>f(1) else m\n"
      "    k=w*w*f(0.05)\n"
      "    t=[np.sqrt(a[0]*a[0]+a[1]*a[1])/m, -a[2]/m]\n"
      "    x=[v[0],v[1]]\n"
      "    for i in range(3):\n"
      "      x=[x[0]+k*(t[0]-x[0]), x[1]+k*(t[1]-x[1])]\n"
      "      l=np.sqrt(x[0]*x[0]+x[1]*x[1])\n"
      "      if l==0: break\n"
      "      x=[x[0]/l,x[1]/l]\n"
      "      v=x\n"
      "  print('%.6f,%.6f' % (v[0], v[1]))\n";
  const auto r = RunProcess({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(KpadReplacements, ReadsTrackButtonsAccelerationAndVerticalDirection) {
  // One sample at rest, three turned by a quarter so that the direction moves over several reads,
  // and one too strong to count.
  const std::vector<std::array<float, 3>> accels = {{0, -1, 0}, {0, 0, -1}, {0, 0, -1}, {0, 0, -1}, {0, 2.5f, 0}};
  const uint16_t buttons[] = {0, 0x0800, 0x0800, 0x0800, 0};
  std::string input;
  for (size_t i = 0; i < accels.size(); ++i) {
    Latch(0, Remote(buttons[i], accels[i][0], accels[i][1], accels[i][2]));
    // Asking for four records still yields one. Its bytes are copied out at once, because the next
    // read writes to the same address.
    EXPECT_EQ(KPAD__Read_HLE(0, kRecord, 4), 1u);
    input += "K " + Hex(kRecord, 132) + "\n";
  }
  const auto lines = Decode(input);
  const auto vertical = VerticalOracle(accels);
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(vertical.size(), 5u);
  EXPECT_EQ(vertical[0], "1.000000,0.000000");  // at rest the direction stays
  for (size_t i = 0; i < lines.size(); ++i)
    EXPECT_NE(lines[i].find("vertical=" + vertical[i] + " "), std::string::npos) << lines[i] << " vs " << vertical[i];
  // The acceleration went from (0,-1,0) to (0,0,-1), a difference of length sqrt(2), hence the
  // speed 1.4142. The button was up in the read before, so it is in both hold and trig.
  EXPECT_NE(lines[1].find("hold=0800 trig=0800 release=0000 acc=0.0000,0.0000,-1.0000 value=1.0000 speed=1.4142"),
            std::string::npos)
      << lines[1];
  // Held for a second read, the button stays in hold but leaves trig.
  EXPECT_NE(lines[2].find("hold=0800 trig=0000 release=0000"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("hold=0000 trig=0000 release=0800"), std::string::npos) << lines[4];
  EXPECT_NE(lines[4].find("dev=0 err=0 format=2"), std::string::npos) << lines[4];
  // The compared tail also holds the device, error and format fields.
  EXPECT_EQ(lines[4].substr(lines[4].find("vertical")), lines[3].substr(lines[3].find("vertical")));  // >= 2 g

  // No sample: zero buttons, error -1, the channel's state back to its start.
  g_latched[0] = {};
  FrameInput::Latch(2);
  // A return of 0 does not mean the record is untouched: it is still written, with err -1, as
  // decoded below. ReadEx reports -2 in its status word for the same situation.
  EXPECT_EQ(KPAD__Read_HLE(0, kRecord, 1), 0u);
  EXPECT_EQ(KPAD__ReadEx_HLE(0, kRecord, 1, kWord), 0u);
  EXPECT_EQ(Memory::Read32(kWord), uint32_t(-2));
  const auto none = Decode("K " + Hex(kRecord, 132) + "\n");
  EXPECT_NE(none[0].find("hold=0000 trig=0000 release=0000"), std::string::npos);
  EXPECT_NE(none[0].find("dev=0 err=-1"), std::string::npos);
  // A channel past 3 and a null record address both give 0.
  EXPECT_EQ(KPAD__Read_HLE(4, kRecord, 1), 0u);
  EXPECT_EQ(KPAD__Read_HLE(0, 0, 1), 0u);
}

// Port 1 holds a Classic Controller and port 2 a Nunchuk, and each is read through both record
// formats. The KPAD record shows the scaled floats, the unified entry the integers.
TEST_F(KpadReplacements, ExtensionsInBothRecords) {
  KpadSample classic = Remote(0x0010, 0, -1, 0);
  classic.classicPresent = 1;
  classic.classicButtons = 0x2010;
  // Scaled and raw values are separate fields and must agree by hand: -1 goes with -512 and 0.5
  // with 256.
  classic.classicLeftX = -1;
  classic.classicRightY = 0.5f;
  classic.classicRawLeftX = -512;
  classic.classicRawRightY = 256;
  classic.classicTriggerL = 255;
  KpadSample nunchuk = Remote(0x6000, 0, 0, 1);
  nunchuk.nunchukPresent = 1;
  nunchuk.nunchukStickX = 0.5f;
  nunchuk.nunchukStickY = -2.0f;
  nunchuk.nunchukAccelY = -1;
  std::string input;
  Latch(1, classic, 3);
  Latch(2, nunchuk, 2);
  EXPECT_EQ(KPAD__Read_HLE(1, kRecord, 1), 1u);
  input += "K " + Hex(kRecord, 132) + "\n";
  EXPECT_EQ(KPAD__Read_HLE(2, kRecord, 1), 1u);
  input += "K " + Hex(kRecord, 132) + "\n";
  EXPECT_EQ(KPAD__GetUnifiedWpadStatus_HLE(1, kEntries, 1), 1u);
  input += "U " + Hex(kEntries, 56) + "\n";
  EXPECT_EQ(KPAD__GetUnifiedWpadStatus_HLE(2, kEntries, 1), 1u);
  input += "U " + Hex(kEntries, 56) + "\n";
  const auto lines = Decode(input);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("dev=2 err=0 format=8 classic=2010/2010/0000 l=-1.0000,0.0000 r=0.0000,0.5000 "
                          "triggers=1.0000,0.0000"),
            std::string::npos)
      << lines[0];
  // The speed is 0 although the acceleration has length 1: the first read has no earlier sample to
  // differ from.
  EXPECT_NE(lines[1].find("dev=1 err=0 format=5 nunchuk stick=0.5000,-2.0000 acc=0.0000,-1.0000,0.0000 value=1.0000 "
                          "speed=0.0000"),
            std::string::npos)
      << lines[1];
  // The remote's (0,-1,0) g becomes 512,512,612: 100 counts per g around 512, with the third count
  // taking minus y.
  EXPECT_NE(lines[2].find("button=0010 acc=512,512,612 obj=1023,1023 dev=2 err=0 format=8 classic=2010 "
                          "l=-512,0 r=0,256 lr=255,0"),
            std::string::npos)
      << lines[2];
  // Stick 128 + 50 and 128 - 200 clamped to 0; Nunchuk (0, -1, 0) g gives 512, 612, 512.
  EXPECT_NE(lines[3].find("button=6000 acc=512,612,512 obj=1023,1023 dev=1 err=0 format=5 nunchuk stick=178,0 "
                          "acc=512,612,512"),
            std::string::npos)
      << lines[3];
}

TEST_F(KpadReplacements, UnifiedEntriesRepeatOneSampleUpToSixteen) {
  Latch(0, Remote(0x0800, 0, 0, 1));
  // Marks 21 entries so that any write past the sixteenth shows. The fill takes 1176 bytes and
  // ends before kWord.
  for (uint32_t i = 0; i < 21 * 56; ++i) Memory::Write8(kEntries + i, 0xAA);
  EXPECT_EQ(KPAD__GetUnifiedWpadStatus_HLE(0, kEntries, 20), 1u);
  const std::string first = Hex(kEntries, 56);
  for (uint32_t n = 1; n < 16; ++n) EXPECT_EQ(Hex(kEntries + 56 * n, 56), first) << n;
  // The seventeenth entry keeps its fill, 56 bytes of 0xAA or 112 digits, although 20 entries were
  // asked for.
  EXPECT_EQ(Hex(kEntries + 56 * 16, 56), std::string(112, 'a'));
  const auto lines = Decode("U " + first + "\n");
  EXPECT_NE(lines[0].find("button=0800 acc=512,612,512 obj=1023,1023 dev=0 err=0 format=2"), std::string::npos)
      << lines[0];
  Latch(0, Remote(0, 0, -1, 0));
  KPAD__GetUnifiedWpadStatus_HLE(0, kEntries, 1);
  EXPECT_NE(Decode("U " + Hex(kEntries, 56) + "\n")[0].find("acc=512,512,612"), std::string::npos);
  g_latched[0] = {};
  FrameInput::Latch(3);
  // As with KPAD, a port without a sample returns 0 but still gets an entry with err -1.
  EXPECT_EQ(KPAD__GetUnifiedWpadStatus_HLE(0, kEntries, 1), 0u);
  EXPECT_NE(Decode("U " + Hex(kEntries, 56) + "\n")[0].find("dev=0 err=-1 format=2"), std::string::npos);
}

TEST_F(KpadReplacements, LibraryStatusProbeAndSync) {
  // The order matters here: before WPADInit the format calls give -2, afterwards the answer
  // depends on the channel. An empty channel then gives -1 on setting and a channel out of range
  // gives -6.
  EXPECT_EQ(WPADGetStatus_HLE(), 0u);
  EXPECT_EQ(WPADGetDataFormat_HLE(0), -2);
  EXPECT_EQ(WPADSetDataFormat_HLE(0, 3), -2);
  EXPECT_EQ(WPADInit_HLE(), 0u);
  EXPECT_EQ(WPADGetStatus_HLE(), 3u);
  EXPECT_EQ(WPADGetDataFormat_HLE(0), 0);
  EXPECT_EQ(WPADSetDataFormat_HLE(0, 3), -1);
  EXPECT_EQ(WPADGetDataFormat_HLE(4), -6);
  EXPECT_EQ(WUDGetStatus_HLE(), 3u);

  // A marker value: a bad channel leaves the word as it was, while an empty channel overwrites it
  // with 0.
  Memory::Write32(kWord, 0xDEADBEEF);
  EXPECT_EQ(WPADProbe_HLE(5, kWord), -6);
  EXPECT_EQ(Memory::Read32(kWord), 0xDEADBEEFu);
  KpadSample s = Remote(0, 0, -1, 0);
  s.classicPresent = 1;
  Latch(1, s, 3);
  EXPECT_EQ(WPADProbe_HLE(1, kWord), 0);
  EXPECT_EQ(Memory::Read32(kWord), 2u);
  EXPECT_EQ(WPADProbe_HLE(3, kWord), -1);
  EXPECT_EQ(Memory::Read32(kWord), 0u);

  ASSERT_TRUE(kCallbackRegistered);
  // A callback address of 0 is allowed and simply calls nothing.
  EXPECT_EQ(WPADGetInfoAsync_HLE(0, kRecord, 0), -1);
  EXPECT_EQ(WPADGetInfoAsync_HLE(2, kRecord, kCallback), -1);
  EXPECT_EQ(WPADControlLed_HLE(7, 1, kCallback), -6);
  EXPECT_EQ(WPADControlLed_HLE(1, 1, 0x80020F80), -1);  // nothing registered there: not called
  // The calls are already recorded here without any pumping, so these callbacks run inside the
  // request itself, even for the rejected channel 7.
  EXPECT_EQ(g_calls, (std::vector<std::pair<uint32_t, int32_t>>{{2, -1}, {7, -6}}));
  EXPECT_EQ(WPADStartSimpleSync_HLE(), 1u);
  // Starting while a sync is running gives 0.
  EXPECT_EQ(WPADStartSimpleSync_HLE(), 0u);
  EXPECT_EQ(WPADSetSyncDeviceCallback_HLE(0x80001234), 0u);
  // The setter hands back the callback it replaces, here the one set just above.
  EXPECT_EQ(WPADSetSyncDeviceCallback_HLE(kCallback), 0x80001234u);
  // Stopping queues its callback instead of calling it. The count is compared with this starting
  // value, since other callbacks may already be waiting.
  const size_t queued = PendingNandCallbackCount();
  EXPECT_EQ(WPADStopSimpleSync_HLE(), 1u);
  EXPECT_EQ(WPADStopSimpleSync_HLE(), 1u);
  EXPECT_EQ(PendingNandCallbackCount(), queued + 1);  // once, for the running sync only
}

}  // namespace
