// The PAD replacements as the game reaches them: registered rows, the guest
// record layout, a null or partly unmapped array, the digital triggers, and
// the button-icon style sent to the renderer (caught by a link-time wrap).
#include "halden/pad.h"
#include "runtime/core/contract.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/input/pad_replacements.h"
#include "tests/input/input_fixture.h"

using namespace corvath::testing;

// Lives for the whole process and gains one entry per wrapped call, so a test that counts entries
// clears it first.
std::vector<int32_t> g_iconStyles;
// halden_set_button_icon_style(int32_t), wrapped by its C++ name.
extern "C" void __wrap__Z28halden_set_button_icon_stylei(int32_t style) { g_iconStyles.push_back(style); }

namespace {

constexpr uint32_t kRecords = 0x80300000;
constexpr uint32_t kOverlayEnd = 0x83000000;  // the last mapped byte is just below

class PadReplacements : public InputTest {
 protected:
  // Hides the base fixture's version, hence the explicit call to it. Guest memory and the registry
  // are set up once, before any test looks up a row or invokes an address.
  static void SetUpTestSuite() {
    InputTest::SetUpTestSuite();
    Memory::Init(Memory::Config::WiiDefaults());
    TranslatedFunctionRegistry::Finalize();
  }

  // Calls PAD__Read_HLE as guest code does: r3 carries the array address in and the result word
  // out. The update comes first so that the read sees the buttons and axes just set.
  uint32_t GuestRead(uint32_t address) {
    VirtualPads::Update();
    CpuContext* ctx = GetPersistentCpuContext();
    ctx->r[3] = address;
    InvokeIndirectCpu(0x801587E8, ctx);
    return ctx->r[3];
  }

  std::vector<uint8_t> Guest(uint32_t address, uint32_t size) {
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; ++i) out[i] = MemoryInline::ReadResolvedFallback<uint8_t>(address + i);
    return out;
  }
};

TEST_F(PadReplacements, FiveRowsAtTheSdkAddresses) {
  const std::pair<uint32_t, const char*> rows[] = {{0x80158698, "PAD__Init_HLE"},
                                                   {0x801587E8, "PAD__Read_HLE"},
                                                   {0x80158474, "PAD__Reset_HLE"},
                                                   {0x80158584, "PAD__Recalibrate_HLE"},
                                                   {0x80158AE8, "PAD__ControlMotor_HLE"}};
  for (const auto& [address, name] : rows) {
    const TranslatedFunctionInfo* info = TranslatedFunctionRegistry::FindByAddressPtrSlow(address);
    ASSERT_NE(info, nullptr) << name;
    EXPECT_STREQ(info->name, name);
    EXPECT_EQ(info->kind, kTranslatedKindNative);
  }
  CpuContext* ctx = GetPersistentCpuContext();
  // r3 is both first argument and result, so 0xF goes in again before each call and can't pass for
  // the expected 1.
  for (uint32_t address : {0x80158698u, 0x80158474u, 0x80158584u}) {
    ctx->r[3] = 0xF;
    InvokeIndirectCpu(address, ctx);
    EXPECT_EQ(ctx->r[3], 1u) << std::hex << address;
  }
}

TEST_F(PadReplacements, GuestRecordsInTheConsoleLayout) {
  PADInit();
  const int pad = Add(0x054C, 0x09CC);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_A, true);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_START, true);
  // Raw -32768 comes out as 0x81, that is -127 and not -128. The right stick's -12800 is -50 * 256
  // and reads as +50, since SDL's Y axis grows downwards. Raw trigger 0 is half pressed, hence
  // 127.
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_RIGHTY, -12800);
  pads.SetAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
  // The 0xAA fill exposes bytes the read leaves unwritten, including the padding byte that ends
  // each 12-byte record, expected as 0.
  for (uint32_t i = 0; i < 48; ++i) Memory::Write8(kRecords + i, 0xAA);
  EXPECT_EQ(GuestRead(kRecords), 0x80000000u);
  const std::vector<uint8_t> expected = {
      0x11, 0x00, 0x81, 0x00, 0x00, 50, 0, 127, 0, 0, 0x00, 0,  // port 0: A | Start
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0,                    // ports 1 to 3: absent
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0,  //
      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0};
  EXPECT_EQ(Guest(kRecords, 48), expected);
  EXPECT_EQ(GuestRead(0), 0u);  // no array: nothing read
}

TEST_F(PadReplacements, ArrayRunningOutOfGuestMemory) {
  PADInit();
  Add(0x054C, 0x09CC);
  // The array starts at 0x82FFFFE8, so record 2 would begin exactly at 0x83000000. The result is 0
  // although port 0 has a pad, yet the records that fit are written: err, at offset 10, is 0 for
  // port 0 and 0xFF (-1) for the empty port 1.
  const uint32_t array = kOverlayEnd - 24;  // records 0 and 1 fit, 2 does not
  EXPECT_EQ(GuestRead(array), 0u);
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(array + 10), 0x00);
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(array + 12 + 10), 0xFF);
}

TEST_F(PadReplacements, ButtonBoundTriggersReadFullUnlessBlocked) {
  PADInit();
  const int pad = Add(0x054C, 0x09CC);
  uint32_t count = 0;
  PADGetButtonMappings(0, &count);  // loads the defaults
  PADSetAltButtonMapping(0, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, PAD_TRIGGER_L});
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  PADStatus records[4];
  VirtualPads::Update();
  ReadPadPipeline(records);
  EXPECT_EQ(records[0].triggerLeft, 255);
  EXPECT_EQ(records[0].button & PAD_TRIGGER_L, PAD_TRIGGER_L);
  EXPECT_EQ(records[0].triggerRight, 0);
  pads.SetButton(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
  VirtualPads::Update();
  ReadPadPipeline(records);
  EXPECT_EQ(records[0].triggerLeft, 0);
}

TEST_F(PadReplacements, IconStyleEveryThirtiethReadFromTheFirstGamepad) {
  // The read that sends starts a cycle of 30: the process's first read sends.
  g_iconStyles.clear();
  // Earlier tests may already have advanced the read count, so this loop runs up to the next send,
  // at most 30 reads away, and counts from there.
  for (int i = 0; i < 30 && g_iconStyles.empty(); ++i) GuestRead(kRecords);
  ASSERT_EQ(g_iconStyles, std::vector<int32_t>{-1});  // no gamepad
  for (int read = 2; read <= 30; ++read) GuestRead(kRecords);
  EXPECT_EQ(g_iconStyles.size(), 1u);
  GuestRead(kRecords);  // the 31st
  EXPECT_EQ(g_iconStyles, (std::vector<int32_t>{-1, -1}));

  struct Case {
    uint16_t vendor, product;
    int32_t style;
  } cases[] = {{0x054C, 0x05C4, 1}, {0x057E, 0x2009, 2}};  // DualShock 4, Switch Pro
  for (const Case& c : cases) {
    ClearTable();
    pads.DetachAll();
    Add(c.vendor, c.product);
    // The previous send started a new cycle, so the 30th read here sends again, with the new pad
    // attached. One send per case brings the total from 2 to 4.
    for (int read = 1; read <= 30; ++read) GuestRead(kRecords);
    EXPECT_EQ(g_iconStyles.back(), c.style) << std::hex << c.vendor << ":" << c.product;
  }
  EXPECT_EQ(g_iconStyles.size(), 4u);
}

}  // namespace
