// The GX replacements: the registration rows against a transcription of the
// table, argument binding through the thunks, GX start-up and draw-done in
// guest memory, the render-state checks and the vertex mirror's setters, and
// display-list recording (host lists shared by key, stubs, raw recording).
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "halden/gx_api.h"
#include "runtime/core/translated_function_registry.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "tests/support/files.h"
#include "tests/video/video_test_support.h"

namespace {

// Host GX calls the replacements made, as text.
std::vector<std::string> g_calls;

// Arguments are streamed with a space before each. A uint8_t would print as a character, hence the
// int casts in the callers; a bool prints as 0 or 1 and a float with six significant digits.
template <class... A>
void Note(const char* name, A... args) {
  std::ostringstream s;
  s << name;
  ((s << ' ' << args), ...);
  g_calls.push_back(s.str());
}

}  // namespace

extern "C" {
// The linker's --wrap option binds by mangled name, whose tail spells the parameter types: j is a
// 32-bit unsigned, b a bool, h a byte, f a float. A changed signature needs a changed name here,
// or the call is no longer caught.
void __wrap__Z16GXSetTevIndirectjjjjjjjbbj(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                                          uint32_t g, bool h, bool i, uint32_t j) {
  Note("GXSetTevIndirect", a, b, c, d, e, f, g, h, i, j);
}
void __wrap__Z8GXSetFogjffff7GXColor(uint32_t type, float a, float b, float c, float d, GXColor col) {
  Note("GXSetFog", type, a, b, c, d, int(col.r), int(col.g), int(col.b), int(col.a));
}
void __wrap__Z13GXSetTevOrderjjjj(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { Note("GXSetTevOrder", a, b, c, d); }
void __wrap__Z17GXSetNumTevStagesh(uint8_t n) { Note("GXSetNumTevStages", int(n)); }
void __wrap__Z12GXSetVtxDescjj(uint32_t a, uint32_t t) { Note("GXSetVtxDesc", a, t); }
void __wrap__Z15GXSetVtxAttrFmtjjjjh(uint32_t f, uint32_t a, uint32_t c, uint32_t t, uint8_t fr) {
  Note("GXSetVtxAttrFmt", f, a, c, t, int(fr));
}
void __wrap__Z17GXSetAlphaComparejhjjh(uint32_t a, uint8_t b, uint32_t c, uint32_t d, uint8_t e) {
  Note("GXSetAlphaCompare", a, int(b), c, d, int(e));
}
void __wrap__Z15GXSetTevColorOpjjjjbj(uint32_t a, uint32_t b, uint32_t c, uint32_t d, bool e, uint32_t f) {
  Note("GXSetTevColorOp", a, b, c, d, e, f);
}
void __wrap__Z16GXSetTevSwapModejjj(uint32_t a, uint32_t b, uint32_t c) { Note("GXSetTevSwapMode", a, b, c); }
void __wrap__Z17GXLoadLightObjImmPK10GXLightObjj(const GXLightObj* l, uint32_t id) {
  char color[9];
  // Printed as one word of eight hex digits, so the order of the colour's bytes shows in the text.
  std::snprintf(color, sizeof color, "%08x", l->color);
  Note("GXLoadLightObjImm", color, l->a0, l->a1, l->a2, l->k0, l->k1, l->k2, l->pos[0],
       l->pos[1], l->pos[2], l->dir[0], l->dir[1], l->dir[2], id);
}
void __wrap__Z13GXSetChanCtrljbjjjjj(uint32_t c, bool e, uint32_t a, uint32_t m, uint32_t l, uint32_t d, uint32_t t) {
  Note("GXSetChanCtrl", c, e, a, m, l, d, t);
}
}

// Links the registration table's unit, which nothing else here refers to.
void func_8016bf40(CpuContext* ctx);
// volatile keeps the pointer, and with it the reference, in the object file. A library member that
// nothing refers to is not linked, and its rows would then be missing from the registry.
void (*const volatile kRegistrationUnit)(CpuContext*) = &func_8016bf40;

namespace {

// Free guest memory for the tests, which use separate offsets from here so that objects alive
// together do not overlap.
constexpr uint32_t kScratch = 0x80310000;

class GxReplacements : public video_test::VideoTest {
 protected:
  void SetUp() override {
    VideoTest::SetUp();
    // Copied at the first SetUp of the process, before a test here has changed the mirror; later
    // tests get that same state back.
    static const HleGxState initial = g_hleGxState;
    g_hleGxState = initial;
    g_haldenFrameActive = true;
    g_calls.clear();
  }
  // Googletest allows one stderr capture at a time, so `fn` must not start another.
  std::string Stderr(const std::function<void()>& fn) {
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(GxReplacements, RegistrationRowsAreTheTable) {
  std::ifstream rows(std::string(CORVATH_TEST_SOURCE) + "/gx_registration_rows.txt");
  ASSERT_TRUE(rows);
  size_t count = 0;
  for (std::string line; std::getline(rows, line);) {
    // Blank lines and lines starting with # are skipped. A row is a hexadecimal address followed
    // by a name.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    std::string address, name;
    in >> address >> name;
    SCOPED_TRACE(line);
    ++count;
    const TranslatedFunctionInfo* info =
        TranslatedFunctionRegistry::FindByAddressPtrSlow(uint32_t(std::stoul(address, nullptr, 16)));
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, name.c_str());
    EXPECT_EQ(info->kind, kTranslatedKindNative);
    EXPECT_EQ(info->flags, 1);
    EXPECT_EQ(info->fprMask, 0u);
    EXPECT_EQ(info->stamp, 0u);
    EXPECT_NE(info->invoke, nullptr);
  }
  // Guards against a row file that was cut short, which would otherwise pass with fewer rows
  // checked. Adding a replacement means changing this number too.
  EXPECT_EQ(count, 98u);
}

// Returns null when the registry has no row for the address.
GuestInvokeFn Thunk(uint32_t address) {
  const TranslatedFunctionInfo* info = TranslatedFunctionRegistry::FindByAddressPtrSlow(address);
  return info ? info->invoke : nullptr;
}

TEST_F(GxReplacements, ThunksBindStackWordsSinglesBooleansAndColourBytes) {
  CpuContextScope scope(&ctx);
  // GXSetTevIndirect: r3-r10, then the caller's parameter words at r1 + 8 and r1 + 12.
  for (uint32_t i = 0; i < 8; ++i) ctx.r[3 + i] = i + 1;
  ctx.r[10] = 2;  // add previous: any non-zero word is true
  // The ninth argument is a boolean as well, so the stack word 7 arrives as 1; the tenth is an
  // integer and arrives as 3.
  Memory::Write32(ctx.r[1] + 8, 7);
  Memory::Write32(ctx.r[1] + 12, 3);
  Thunk(0x8016DBEC)(&ctx);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "GXSetTevIndirect 1 2 3 4 5 6 7 1 1 3");

  // GXSetFog: r3 type, f1-f4 as singles, r4 the colour's address read in memory order.
  g_calls.clear();
  ctx.r[3] = 2;
  ctx.r[4] = kScratch;
  // Guest memory is big-endian, so the bytes are 0x11, 0x22, 0x33, 0x44 and the host gets red 17,
  // green 34, blue 51, alpha 68.
  Memory::Write32(kScratch, 0x11223344);
  ctx.f[1] = 0.1;
  ctx.f[2] = 1e40;  // beyond single range: rounds to infinity
  ctx.f[3] = -3.5;
  ctx.f[4] = 1.0 / 3.0;
  Thunk(0x8016E5C4)(&ctx);
  ASSERT_EQ(g_calls.size(), 1u);
  std::ostringstream expected;
  // The expected text streams floats through the same formatting as Note, so rounding and infinity
  // are spelled alike on both sides.
  expected << "GXSetFog 2 " << 0.1f << ' ' << float(1e40) << " -3.5 " << float(1.0 / 3.0) << " 17 34 51 68";
  EXPECT_EQ(g_calls[0], expected.str());

  // GXSetChanCtrl's enable is a GXBool word.
  g_calls.clear();
  for (uint32_t i = 0; i < 7; ++i) ctx.r[3 + i] = 0;
  // The low byte is zero, so a thunk that narrowed the register to a byte would pass false. The
  // whole word has to be tested.
  ctx.r[4] = 0x100;
  Thunk(0x8016CDC8)(&ctx);
  ASSERT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0], "GXSetChanCtrl 0 1 0 0 0 0 0");
}

TEST_F(GxReplacements, StartUpWritesTheGuestRecordAndDrawDoneReportsAtOnce) {
  std::string err = Stderr([&] { EXPECT_EQ(GX__Init_8016b850(0, 0), 0x80275720u); });
  EXPECT_NE(err.find("[gx] GX initialized, FIFO at 0x80275720 (base=0x00000000 size=0x00000000)\n"), std::string::npos)
      << err;
  // The word at this address points to the guest's GX record, which starts right after the
  // 128-byte FIFO object: 0x80275720 + 0x80.
  EXPECT_EQ(Memory::Read32(0x8027D028), 0x802757A0u);
  const uint32_t record = 0x802757A0;
  for (uint32_t i = 0; i < 8; ++i) {
    // The top bytes run 0x30, 0x32 up to 0x3E in the first array and 0x31, 0x33 up to 0x3F in the
    // second, with the lower 24 bits zero.
    EXPECT_EQ(Memory::Read32(record + 264 + 4 * i), (0x30u + 2 * i) << 24);
    EXPECT_EQ(Memory::Read32(record + 296 + 4 * i), (0x31u + 2 * i) << 24);
  }
  EXPECT_EQ(Memory::Read32(record + 372), 0x0F0000FFu);
  EXPECT_EQ(Memory::Read32(record + 124), 0x22000000u);
  EXPECT_EQ(Memory::Read32(record + 368), 0x27000000u);
  EXPECT_EQ(Memory::Read16(record + 10) & 0x000F, 0x000F);
  EXPECT_EQ(g_dlRecordState.recording, 0);

  // Cleared because start-up left the low bits set; the 0x0008 read next can then come only from
  // the draw-done call.
  Memory::Write16(record + 10, 0);
  GX__DrawDone_8016eab0();
  EXPECT_EQ(Memory::Read16(record + 10), 0x0008);
  // The flag is already set when the call returns, so a guest that polls it does not wait.
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(0x80279F78), 1);

  // Filled with ones so that the zero read back is a change the call made.
  Memory::Write16(record + 2, 0xFFFF);
  GX__PixModeSync_8016eb70();
  EXPECT_EQ(Memory::Read16(record + 2), 0);

  QXM_GXSetDrawSync(0x1234);
  // The word holds the address of a block, and the token lands as a halfword 14 bytes into it, at
  // 0x80002F0E.
  EXPECT_EQ(Memory::Read32(0x80279F30), 0x80002F00u);
  EXPECT_EQ(Memory::Read16(0x80002F0E), 0x1234);

  // With no current CPU FIFO the given object is left as it is.
  GX__SetCPUFifo_8016c94c(0);
  std::memset(Memory::GetPointer(kScratch, 128), 0x5A, 128);
  GX__GetCPUFifo_8016cf10(kScratch);
  // The last of the 128 bytes is checked here and below: a copy that happened, or stopped short,
  // would show there.
  EXPECT_EQ(*Memory::GetPointer(kScratch + 127, 1), 0x5A);
  // Otherwise it receives the current object's 128 bytes.
  std::memset(Memory::GetPointer(kScratch + 0x100, 128), 0x3C, 128);
  GX__SetCPUFifo_8016c94c(kScratch + 0x100);
  GX__GetCPUFifo_8016cf10(kScratch);
  EXPECT_EQ(*Memory::GetPointer(kScratch + 127, 1), 0x3C);
  // The current FIFO lives in a global, so it goes back to the start-up object and not to scratch
  // memory that other tests overwrite.
  GX__SetCPUFifo_8016c94c(0x80275720);
}

TEST_F(GxReplacements, RenderStateChecks) {
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* forwarded;  // null: nothing reaches the host
    const char* logged;     // null: nothing is written
  };
  // The cases run in this order on one mirror, and the checks after the loop read what they left
  // together. Bad indices are dropped, while the indirect stage and its second argument are
  // clamped, 20 to 15 and 7 to 3.
  const Case cases[] = {
      {"16 stages", [] { GX__SetNumTevStages_801722a8(16); }, "GXSetNumTevStages 16", nullptr},
      {"17 stages", [] { GX__SetNumTevStages_801722a8(17); }, nullptr,
       "[gx] GXSetNumTevStages: invalid count 17, ignoring\n"},
      {"stage 16", [] { GX__SetTevOrder_8017214c(16, 0, 0, 4); }, nullptr,
       "[gx] TEV stage out of range: 16 (max 15), ignoring\n"},
      {"stage 15", [] { GX__SetTevOrder_8017214c(15, 1, 2, 4); }, "GXSetTevOrder 15 1 2 4", nullptr},
      {"output register 4", [] { GX__SetTevColorOp_80171d60(3, 0, 0, 0, 1, 4); }, nullptr,
       "[gx] TEV register out of range: 4 (max 3), ignoring\n"},
      {"clamp as a boolean", [] { GX__SetTevColorOp_80171d60(3, 1, 2, 3, 9, 2); }, "GXSetTevColorOp 3 1 2 3 1 2",
       nullptr},
      {"texture swap table 5", [] { GX__SetTevSwapMode_80171fd0(0, 1, 5); }, nullptr,
       "[gx] TEV swap selector out of range: 5 (max 3), ignoring\n"},
      {"indirect stages clamped", [] { GX__SetTevIndirect_801717ac(20, 7, 1, 2, 3, 4, 5, 0, 6, 1); },
       "GXSetTevIndirect 15 3 1 2 3 4 5 0 1 1", nullptr},
      {"light at 0", [] { GX__LoadLightObjImm_80170320(0, 1); }, nullptr,
       "[gx] GXLoadLightObjImm: invalid GXLightObj @0x00000000\n"},
      {"matrix index descriptor", [] { GX__SetVtxDesc_8016d3a4(0, 1); }, nullptr, nullptr},
      {"NBT descriptor", [] { GX__SetVtxDesc_8016d3a4(25, 2); }, "GXSetVtxDesc 25 1", nullptr},
      {"format 8", [] { GX__SetVtxAttrFmt_8016dc68(8, 9, 1, 4, 0); }, nullptr, nullptr},
      {"NBT format", [] { GX__SetVtxAttrFmt_8016dc68(0, 25, 1, 4, 0); }, "GXSetVtxAttrFmt 0 25 1 4 0", nullptr},
      {"matrix index format", [] { GX__SetVtxAttrFmt_8016dc68(0, 3, 1, 4, 0); }, nullptr, nullptr},
      {"array", [] { GX__SetArray_8016e32c(9, 0x80400000, 12); }, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_calls.clear();
    const std::string err = Stderr(c.call);
    if (c.forwarded) {
      ASSERT_EQ(g_calls.size(), 1u);
      EXPECT_EQ(g_calls[0], c.forwarded);
    } else {
      // The message is evaluated only when the expectation fails, so g_calls[0] is not read from
      // an empty vector.
      EXPECT_TRUE(g_calls.empty()) << g_calls[0];
    }
    EXPECT_EQ(err, c.logged ? c.logged : "");
  }
  // A matrix index descriptor stays in the mirror and is not sent to the host.
  EXPECT_EQ(g_hleGxState.vcd[0], 1);
  // Attribute 25 is stored in the slot of attribute 10 with its type 2 kept, while the host was
  // told 25 with type 1; slot 25 stays empty.
  EXPECT_EQ(g_hleGxState.vcd[10], 2);
  EXPECT_EQ(g_hleGxState.vcd[25], 0);
  EXPECT_EQ((std::pair{g_hleGxState.arrays[9].base, g_hleGxState.arrays[9].stride}), (std::pair{0x80400000u, 12u}));
  // The format setter differs from the descriptor setter: for attribute 25 it fills both slot 10
  // and slot 25.
  EXPECT_EQ((std::tuple{g_hleGxState.vat[0][10].cnt, g_hleGxState.vat[0][25].cnt}), (std::tuple{1, 1}));
  EXPECT_EQ(g_hleGxState.vat[0][3].cnt, 1);
}

TEST_F(GxReplacements, VertexSettersCountOnlyChanges) {
  const uint32_t g0 = g_hleGxState.vtxStateGeneration;
  GX__SetVtxDesc_8016d3a4(9, 1);
  GX__SetVtxDesc_8016d3a4(9, 1);
  GX__SetVtxDesc_8016d3a4(13, 3);  // an indexed descriptor reaches the host as direct
  // Three calls but two changes, since repeating a type already stored does not count. Code that
  // caches by generation relies on this number moving with each real change.
  EXPECT_EQ(g_hleGxState.vtxStateGeneration, g0 + 2);
  EXPECT_EQ(g_calls.back(), "GXSetVtxDesc 13 1");
  GX__SetVtxAttrFmt_8016dc68(1, 9, 0, 3, 5);
  GX__SetVtxAttrFmt_8016dc68(1, 9, 0, 3, 5);
  EXPECT_EQ(g_hleGxState.vtxStateGeneration, g0 + 3);
  // The setters above may have raised the flag, so it is lowered by hand to show that the clear
  // raises it again.
  g_hleGxState.vtxStateHashDirty = 0;
  GX__ClearVtxDesc_8016dc34();
  EXPECT_EQ(g_hleGxState.vtxStateGeneration, g0 + 4);
  EXPECT_EQ(g_hleGxState.vtxStateHashDirty, 1);
  GX__ClearVtxDesc_8016dc34();  // nothing was set
  EXPECT_EQ(g_hleGxState.vtxStateGeneration, g0 + 4);

  // The list forms end at attribute 255 and read their guest records.
  const uint32_t list = kScratch + 0x200;
  // Records of two words, attribute then type, 8 bytes apart. Attribute 255 ends the list.
  const uint32_t entries[][2] = {{9, 1}, {11, 2}, {255, 0}};
  for (uint32_t i = 0; i < 3; ++i) {
    Memory::Write32(list + 8 * i, entries[i][0]);
    Memory::Write32(list + 8 * i + 4, entries[i][1]);
  }
  GX__SetVtxDescv_8016d608(list);
  EXPECT_EQ((std::pair{g_hleGxState.vcd[9], g_hleGxState.vcd[11]}), (std::pair{1, 2}));
  GX__GetVtxDesc_8016d9f0(11, kScratch + 0x300);
  EXPECT_EQ(Memory::Read32(kScratch + 0x300), 2u);
}

TEST_F(GxReplacements, LightObjectsAreRebuiltWithTheStoredDirection) {
  const uint32_t light = kScratch + 0x400;
  Memory::Write32(light + 12, 0x10203040);
  const float values[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, -0.25f, 0.5f, -0.75f};
  // The guest object has its colour at offset 12 and twelve floats from offset 16, so it ends at
  // byte 64.
  for (uint32_t i = 0; i < 12; ++i) Memory::Write32(light + 16 + 4 * i, std::bit_cast<uint32_t>(values[i]));
  GX__LoadLightObjImm_80170320(light, 4);
  ASSERT_EQ(g_calls.size(), 1u);
  // The colour keeps its byte order in memory, so a little-endian host reads the guest's
  // 0x10203040 as 40302010. The direction arrives with the signs it was stored with.
  EXPECT_EQ(g_calls[0], "GXLoadLightObjImm 40302010 1 2 3 4 5 6 7 8 9 -0.25 0.5 -0.75 4");
}

TEST_F(GxReplacements, TheAlphaTestMarkerMakesTheHalfTestPassEverything) {
  corvath::testing::TempDir dir("corvath-alphatest");
  const std::filesystem::path before = std::filesystem::current_path();
  // The marker is looked up by a relative name, so the test works from a directory of its own.
  std::filesystem::current_path(dir.path);
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the first call.
  std::ofstream(dir.path / "alphatest_off.txt") << "on\n";
  g_alphaCompareValid = false;
  GX__SetAlphaCompare_80172088(6, 128, 0, 7, 0);
  GX__SetAlphaCompare_80172088(6, 127, 0, 7, 0);
  // Restored before the expectations, so the temporary directory is no longer the current one when
  // it is removed.
  std::filesystem::current_path(before);
  EXPECT_TRUE(g_alphaCompareValid);
  // A reference of 128 turns comparison 6 into 7 and the operator 0 into 1; with 127 the arguments
  // go through unchanged.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"GXSetAlphaCompare 7 128 1 7 0", "GXSetAlphaCompare 6 127 0 7 0"}));
}

// ---- display-list recording ----------------------------------------------------------------

class DisplayListRecording : public GxReplacements {
 protected:
  // Start-up runs after the base SetUp has reset the mirror, and inside Stderr so that its log
  // line does not reach the test output.
  void SetUp() override {
    GxReplacements::SetUp();
    Stderr([] { GX__Init_8016b850(0, 0); });
  }
  // Records the stream into a guest buffer; End's result.
  uint32_t Record(uint32_t list, uint32_t size, const std::vector<uint32_t>& words) {
    // Words enter the pipe most significant byte first. The result is the list's length in bytes,
    // or 0 when the recording overflowed.
    GX__BeginDisplayList_80172e00(list, size);
    for (uint32_t w : words) HleFifoWrite(w, 4);
    return GX__EndDisplayList_80172eb4();
  }
};

// Two XF loads of 9 bytes each, the second followed by no-operation padding.
const std::vector<uint32_t> kXfWords = {0x10000010, 0x20AABBCC, 0xDD100000, 0x10210011, 0x22330000};

TEST_F(DisplayListRecording, IdenticalRecordingsShareOneHostList) {
  // List numbers count from zero, so the count before recording is also the number of the list
  // about to be made.
  const uint32_t lists = HaldenDisplayListCount();
  std::string err;
  uint32_t a = 0, b = 0;
  err = Stderr([&] {
    a = Record(kScratch + 0x1000, 256, kXfWords);
    // Another address and another buffer size with the same words: neither takes part in the key,
    // so the second recording finds the first host list.
    b = Record(kScratch + 0x2000, 512, kXfWords);
  });
  // The packets take 18 bytes and the stream 20, which rounds up to 32.
  EXPECT_EQ(a, 32u);
  EXPECT_EQ(b, 32u);
  EXPECT_EQ(HaldenDisplayListCount(), lists + 1);
  // Three zero bytes, the tag, then the list number as a big-endian word. The literal fills in
  // just the low byte, so it holds while fewer than 256 lists exist.
  const uint8_t stub[12] = {0, 0, 0, 'Q', 'X', 'M', 'D', 'L', 0, 0, 0, uint8_t(lists)};
  for (uint32_t list : {kScratch + 0x1000, kScratch + 0x2000}) {
    EXPECT_EQ(0, std::memcmp(Memory::GetPointer(list, 12), stub, 12));
    for (uint32_t i = 12; i < 32; ++i) EXPECT_EQ(*Memory::GetPointer(list + i, 1), 0) << i;
    EXPECT_TRUE(IsHaldenDisplayList(list, 64));
    // The stub itself is 32 bytes, but lengths up to 64 are still taken as a stub call; from 65 on
    // the bytes count as an ordinary list.
    EXPECT_FALSE(IsHaldenDisplayList(list, 65));
  }
  EXPECT_NE(err.find("[gx] [qxmdl] recorded list 0x80311000: 32 bytes\n"), std::string::npos) << err;
  EXPECT_EQ(Memory::Read32(kDlFifoObject + 0x1C), 32u);
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(0x802757A0 + 0x5F8), 0);

  // The host list holds the two XF packets as they came, padded to 32 bytes; its key is
  // XXH3-64 of those bytes (xxhsum -H3) xor the length shifted by 40.
  uint32_t size = 0;
  const uint8_t* bytes = HaldenDisplayListBytes(lists, &size);
  ASSERT_NE(bytes, nullptr);
  ASSERT_EQ(size, 32u);
  // Each packet is a command byte, a four-byte header and one data word, 9 bytes in all. The rest
  // of the 32 is padding and is not compared here.
  const uint8_t xf[18] = {0x10, 0, 0, 0x10, 0x20, 0xAA, 0xBB, 0xCC, 0xDD, 0x10, 0, 0, 0x10, 0x21, 0, 0x11, 0x22, 0x33};
  EXPECT_EQ(0, std::memcmp(bytes, xf, sizeof xf));
  corvath::testing::TempDir dir("corvath-dl-key");
  const std::filesystem::path dump = dir.path / "list.bin";
  std::ofstream(dump, std::ios::binary).write(reinterpret_cast<const char*>(bytes), size);
  // The xxhsum program gives a hash independent of the code under test, so it must be installed
  // where the tests run.
  const auto r = corvath::testing::RunProcess({"xxhsum", "-H3", dump.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const size_t eq = r.out.find("= ");
  ASSERT_NE(eq, std::string::npos) << r.out;
  const uint64_t hash = std::stoull(r.out.substr(eq + 2, 16), nullptr, 16);
  // For 32 bytes the length term is 32 << 40, which is bit 45. The cast matters, since a 32-bit
  // shift by 40 is undefined.
  EXPECT_EQ(HaldenDisplayListKey(bytes, size), hash ^ (uint64_t{size} << 40));
}

TEST_F(DisplayListRecording, ASmallBufferIsRecordedRaw) {
  const uint32_t list = kScratch + 0x3000;
  // A 24-byte buffer is smaller than the 32 bytes a stub takes. The words go straight into guest
  // memory and the length is the 20 bytes written, without rounding.
  EXPECT_EQ(Record(list, 24, {0x61E20011, 0x61E30022, 0x61E40033, 0x61E50044, 0x61E60055}), 20u);
  EXPECT_EQ(Memory::Read32(kDlFifoObject + 0x14), list + 20);
  EXPECT_EQ(Memory::Read32(list), 0x61E20011u);
  EXPECT_EQ(Memory::Read32(list + 16), 0x61E60055u);
  EXPECT_EQ(g_dlRecordState.recording, 0);
}

TEST_F(DisplayListRecording, AStorePastTheEndWrapsAndEndReportsOverflow) {
  const uint32_t list = kScratch + 0x4000;
  // Filled beyond the 24 bytes handed over, so a store outside the buffer would overwrite a 0xEE.
  std::memset(Memory::GetPointer(list, 32), 0xEE, 32);
  Memory::Write8(kDlOverflowFlag, 0);
  GX__BeginDisplayList_80172e00(list, 24);
  for (uint32_t i = 0; i < 5; ++i) HleFifoWrite(0x11111111 * (i + 1), 4);
  HleFifoWrite(0xABCD, 2);        // 22 bytes
  // The cursor stands at 22, so 01 02 fill bytes 22 and 23 and 03 04 replace the first two bytes
  // of the list. That leaves the cursor at 2.
  HleFifoWrite(0x01020304, 4);    // two bytes fit, two wrap to the start
  EXPECT_EQ(g_dlRecordState.cursor, list + 2);
  // A wrapped list has lost its beginning, so its length is reported as 0 and the overflow flag is
  // set.
  EXPECT_EQ(GX__EndDisplayList_80172eb4(), 0u);
  EXPECT_EQ(*Memory::GetPointer(list + 24, 1), 0xEE);  // the byte after the buffer
  EXPECT_EQ(Memory::Read16(list + 22), 0x0102);
  EXPECT_EQ(Memory::Read16(list), 0x0304);
  EXPECT_EQ(MemoryInline::ReadResolvedFallback<uint8_t>(kDlOverflowFlag), 1);
  Memory::Write8(kDlOverflowFlag, 0);
}

TEST_F(DisplayListRecording, BurstsThatFitAreCopiedIntoTheRawList) {
  const uint32_t list = kScratch + 0x5000;
  GX__BeginDisplayList_80172e00(list, 16);
  const uint8_t burst[7] = {0x61, 0xE2, 0, 0, 0x11, 0x00, 0x48};
  GX_HLE_FIFO_WriteBurst(burst, sizeof burst);
  EXPECT_EQ(g_dlRecordState.cursor, list + 7);
  // Seven bytes, neither rounded nor padded, since raw recording reports just what was stored.
  EXPECT_EQ(GX__EndDisplayList_80172eb4(), 7u);
  EXPECT_EQ(0, std::memcmp(Memory::GetPointer(list, 7), burst, 7));
}

TEST_F(DisplayListRecording, DirtyStateIsClearedInTheGuestRecord) {
  Memory::Write32(0x802757A0 + 0x5FC, 0x1F);
  GX__SetDirtyState_8016ee78();
  EXPECT_EQ(Memory::Read32(0x802757A0 + 0x5FC), 0u);
}

}  // namespace

namespace {

// A raw list placed over the gather pipe: its stores come back to the pipe once and stop there.
TEST_F(DisplayListRecording, AListOverTheGatherPipeDoesNotFeedItself) {
  // Calls the recorder directly because the list address is the pipe's own register. A store into
  // the list is then itself a pipe write, which would record again without end if it were not
  // stopped.
  BeginDisplayListRecording(0xCC008000, 64);
  HleFifoWrite(0x61E20011, 4);
  const uint8_t burst[4] = {0x61, 0xE2, 0, 0x22};
  GX_HLE_FIFO_WriteBurst(burst, sizeof burst);
  // Four bytes from the store and four from the burst, each counted once; a store that fed back
  // into the recording would raise this.
  EXPECT_EQ(g_dlRecordState.written, 8u);
  // No end call was made, so the recording is dropped by hand; otherwise later pipe writes would
  // still go into it.
  g_dlRecordState = {};
}

}  // namespace
