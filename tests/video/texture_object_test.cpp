// Texture and palette objects: guest bytes against an independent encoder, the
// shadow decoder, and the load path's host calls (each rejection, sanitising,
// skipped reloads, uploads after a DMA report, the placeholder) and palettes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "halden/gx/command_processor.h"
#include "runtime/core/memory.h"
#include "runtime/video/gx_fifo_bridge.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/gx_texture_objects.h"
#include "runtime/video/texture_shadows.h"
#include "tests/video/video_test_support.h"

using namespace video_test;

namespace {

// One GXLoadTexObj call as the wrapper below saw it. obj is the caller's pointer, not a copy, so a
// test that reads obj->width sees the host object as it is at that moment.
struct Bind {
  const GXTexObj_* obj;
  uint32_t map;
};
// The wrappers below fill these and the tests read them. SetUp resets the list and the three
// counters, so counts start from zero in each test.
std::vector<Bind> g_binds;
int g_uploads = 0, g_inits = 0, g_tlutLoads = 0;
// Not reset by SetUp, so read it only after a palette load made in the same test.
const GXTlutObj* g_lastTlut = nullptr;

}  // namespace

extern "C" {
// The names follow the linker's symbol wrapping: a call to the mangled function lands in the
// __wrap_ version, while the __real_ name reaches the wrapped function itself.
void __real__Z12GXInitTexObjP9GXTexObj_PKvttjjjb(GXTexObj_*, const void*, uint16_t, uint16_t, uint32_t, uint32_t,
                                                 uint32_t, bool);
void __wrap__Z12GXInitTexObjP9GXTexObj_PKvttjjjb(GXTexObj_* o, const void* d, uint16_t w, uint16_t h, uint32_t f,
                                                 uint32_t s, uint32_t t, bool m) {
  // Counted and then forwarded, unlike the three wrappers below, because the tests look at fields
  // of the host object, such as the placeholder's width, and the real initialiser has to fill
  // them.
  ++g_inits;
  __real__Z12GXInitTexObjP9GXTexObj_PKvttjjjb(o, d, w, h, f, s, t, m);
}
// Recorded and dropped: nothing reaches the real loader, so these tests need no graphics device.
// The uploads and palette loads below stop here in the same way.
void __wrap__Z12GXLoadTexObjP9GXTexObj_j(GXTexObj_* o, uint32_t map) { g_binds.push_back({o, map}); }
void __wrap__Z16GXInitTexObjDataP9GXTexObj_PKv(GXTexObj_*, const void*) { ++g_uploads; }
void __wrap__Z10GXLoadTlutPK9GXTlutObjj(const GXTlutObj* t, uint32_t) {
  ++g_tlutLoads;
  g_lastTlut = t;
}
}

namespace {

// Under the mask 0x01FFFFFF used in the checks below this becomes 0x00600000, the form in which a
// binding records its image address.
constexpr uint32_t kImage = 0x80600000;

// Reads byte by byte, so the result is in guest memory order whatever the byte order of the host.
std::vector<uint8_t> GuestBytes(uint32_t address, uint32_t n) {
  std::vector<uint8_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = GuestRead8(address + i);
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  // Two hex digits and the terminator fill the three bytes exactly. The comma in the loop below
  // makes the formatting and the append one statement, so both run for each byte.
  char b[3];
  for (uint8_t v : bytes) std::snprintf(b, sizeof b, "%02x", v), s += b;
  return s;
}

class TextureObjects : public VideoTest {
 protected:
  // The bound maps are cleared along with the counters because a load that matches its map's
  // record makes no host call. A binding left by an earlier test could otherwise hide the first
  // load of the next one.
  void SetUp() override {
    VideoTest::SetUp();
    g_binds.clear();
    g_uploads = g_inits = g_tlutLoads = 0;
    ClearBoundTexMaps();
  }
  static uint32_t NextObject() {
    // Static, so addresses keep rising across tests and no object meets a slot that an earlier one
    // left behind. The step of 32 is the size of one guest object, and the first address handed
    // out is 0x80800020.
    static uint32_t next = 0x80800000;
    return next += 32;
  }
};

TEST_F(TextureObjects, GuestWordsMatchAnIndependentEncoder) {
  struct Case {
    uint32_t image, w, h, format, ws, wt, mip;
  };
  // Columns are image, width, height, format, wrap s, wrap t and mipmap flag. The rows mix cached,
  // uncached and second-bank addresses, sizes that are not powers of two, and both ends of the
  // size range: 1x1, and 1024, the most a 10-bit field can hold when it stores the size less one.
  const Case cases[] = {{0x80100000, 640, 480, 4, 1, 2, 0}, {0x80100000, 640, 480, 4, 1, 2, 1},
                        {0xC0200020, 8, 8, 6, 0, 0, 0},     {0x90300000, 1024, 1024, 14, 2, 1, 1},
                        {0x80400000, 33, 17, 9, 1, 1, 1},   {0x80400000, 3, 5, 8, 0, 2, 0},
                        {0x80400000, 100, 1, 1, 2, 2, 1},   {0x80000020, 1, 1, 0, 0, 0, 0},
                        {0x80400000, 57, 300, 10, 1, 0, 1}, {0x80400000, 1024, 512, 3, 0, 1, 1}};
  std::vector<std::string> args;
  for (const Case& c : cases) {
    const uint32_t object = NextObject();
    GX__InitTexObj_801707f8(object, c.image, c.w, c.h, c.format, c.ws, c.wt, c.mip);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(CORVATH_TEST_SOURCE) + "/tex_obj_oracle.py"};
    // The values go to the script in decimal and in the same order as the struct, so a new field
    // has to be added in both places and in the script.
    for (uint32_t v : {c.image, c.w, c.h, c.format, c.ws, c.wt, c.mip}) argv.push_back(std::to_string(v));
    const auto r = corvath::testing::RunProcess(argv);
    // Stops here if the script fails, so that its own error text is shown and not a puzzling
    // mismatch of hex strings.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The script ends its output with a newline, so one is added to the hex before comparing.
    EXPECT_EQ(Hex(GuestBytes(object, 32)) + "\n", r.out) << c.w << "x" << c.h << " fmt " << c.format;
  }
}

TEST_F(TextureObjects, DecodingPicksTheFormatAndRefusesObjectsThatAreNotTextures) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 8, 8, 6, 0, 0, 0);
  // Format word 7 with hardware format 6: decodes as 6; with hardware 7 it stays 7.
  Memory::Write32(object + 20, 7);
  EXPECT_EQ(ExtractTexObjMetaFromGuest(object).format, 6u);
  // Bits 20 to 23 of the word at +8 hold the hardware format. The mask clears the 6 written by the
  // initialiser and 7 takes its place, leaving the size fields below as they were.
  Memory::Write32(object + 8, (Memory::Read32(object + 8) & ~0xF00000u) | 0x700000);
  EXPECT_EQ(ExtractTexObjMetaFromGuest(object).format, 7u);
  // Without the initialiser's bit, an unknown format decodes as all zero; with no slot that is no metadata.
  const uint32_t stray = NextObject();
  for (uint32_t i = 0; i < 8; ++i) Memory::Write32(stray + 4 * i, 0);
  Memory::Write32(stray + 8, 0x700000);
  // A non-zero image word, so that the refusal below cannot be put down to a missing image.
  Memory::Write32(stray + 12, 0x1234);
  Memory::Write32(stray + 20, 7);
  TexObjMeta out;
  // The metadata lookups are made with this mutex held. In the other tests the lock is either
  // taken after the last GX call or closed in its own block before the next one; keep it so, as
  // the GX functions work on the same slots.
  std::lock_guard lock(g_texObjMutex);
  EXPECT_FALSE(TryGetOrExtractTexObjMeta(stray, out));
  // Width 0 marks metadata that was not decoded: zeroed size bits that are decoded give 1, as the
  // end of this test shows.
  EXPECT_EQ(out.width, 0);
  // With the bit set it decodes (at least 1x1) even with an unknown format and no image.
  Memory::Write8(stray + 31, 2);
  Memory::Write32(stray + 12, 0);
  EXPECT_TRUE(TryGetOrExtractTexObjMeta(stray, out));
  EXPECT_EQ(out.width, 1);
}

TEST_F(TextureObjects, ARewrittenObjectKeepsItsDataStateOnlyWhenTheImageIsTheSame) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 16, 16, 6, 0, 0, 1);
  // The load creates the clean state the rest of the test depends on: afterwards the slot agrees
  // with the guest bytes and its data is no longer dirty.
  GX__LoadTexObj_80170f2c(object, 0);
  std::lock_guard lock(g_texObjMutex);
  ASSERT_EQ(FindTexObjSlot(object)->meta.dataDirty, 0);
  TexObjMeta out;
  // Flips the lowest wrap bit from 0 to 1. Wrapping affects sampling and not the texels, so the
  // data already uploaded stays valid.
  Memory::Write32(object, Memory::Read32(object) ^ 1);  // wrap s only
  ASSERT_TRUE(TryGetOrExtractTexObjMeta(object, out));
  EXPECT_EQ(out.wrapS, 1u);
  EXPECT_EQ(out.dataDirty, 0);
  // Takes one unit off the field that starts at bit 8. The max LOD decides which mip levels are
  // used, so this counts as a change of image and the data becomes dirty.
  Memory::Write32(object + 4, Memory::Read32(object + 4) - 0x100);  // max LOD
  ASSERT_TRUE(TryGetOrExtractTexObjMeta(object, out));
  EXPECT_EQ(out.dataDirty, 1);
  EXPECT_EQ(FindTexObjSlot(object)->meta.wrapS, 0u);  // the slot is left to the load
}

TEST_F(TextureObjects, ReloadsSkipTheHostUnlessSomethingChanged) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 8, 8, 6, 0, 0, 0);
  GX__LoadTexObj_80170f2c(object, 0);
  EXPECT_EQ(g_binds.size(), 1u);
  EXPECT_EQ(g_uploads, 1);
  // Taken after the first load, so the checks compare against this value and do not depend on how
  // many initialisations that load needed.
  const int inits = g_inits;
  // The same object into the same map: no host call at all.
  GX__LoadTexObj_80170f2c(object, 0);
  EXPECT_EQ(g_binds.size(), 1u);
  EXPECT_EQ(g_uploads, 1);
  EXPECT_EQ(g_inits, inits);
  // Another map: a bind, no initialisation and no upload.
  GX__LoadTexObj_80170f2c(object, 3);
  ASSERT_EQ(g_binds.size(), 2u);
  EXPECT_EQ(g_binds[1].map, 3u);
  EXPECT_EQ(g_uploads, 1);
  EXPECT_EQ(g_inits, inits);
  // A DMA write into the image: upload and bind again though the binding is the same.
  GxNotifyGuestRamDmaWrite(kImage + 255, 1);
  // An 8x8 image at four bytes a texel takes 256 bytes, so the one-byte write at offset 255
  // touched its last byte. Offset 256, used below, is the first byte outside it.
  GX__LoadTexObj_80170f2c(object, 0);
  EXPECT_EQ(g_uploads, 2);
  EXPECT_EQ(g_binds.size(), 3u);
  // A write just past it changes nothing.
  GxNotifyGuestRamDmaWrite(kImage + 256, 64);
  GX__LoadTexObj_80170f2c(object, 0);
  EXPECT_EQ(g_uploads, 2);
  EXPECT_EQ(g_binds.size(), 3u);
}

TEST_F(TextureObjects, RejectedLoadsBindThePlaceholder) {
  struct Case {
    const char* reason;
    uint32_t image, w, h, format;
  };
  // The last row leaves 256 bytes before main memory ends at 0x81800000, while 64 x 64 x 4 needs
  // 16384. Formats 7 and 61 are unknown, but 32 is recognised and refused for a reason of its own.
  const Case cases[] = {{"invalid-meta", 0, 8, 8, 6},
                        {"bad-dimensions", kImage, 4097, 8, 6},
                        {"unknown-format", kImage, 8, 8, 7},
                        {"unsupported-format", kImage, 8, 8, 32},
                        {"unknown-format", kImage, 8, 8, 61},
                        {"data-out-of-range", 0x817FFF00, 64, 64, 6}};
  for (const Case& c : cases) {
    const uint32_t object = NextObject();
    // Width 4097 cannot be written in 10 bits: the shadow holds it as given.
    GX__InitTexObj_801707f8(object, c.image, c.w, c.h, c.format, 0, 0, 0);
    if (c.w > 1024) {
      std::lock_guard lock(g_texObjMutex);
      GetTexObjMeta(object).width = uint16_t(c.w);
    }
    // Drops the placeholder bind of the previous row, so that exactly one bind is expected in each
    // round.
    g_binds.clear();
    testing::internal::CaptureStderr();
    GX__LoadTexObj_80170f2c(object, 2);
    const std::string err = testing::internal::GetCapturedStderr();
    // The prefix and the trailing space make the whole reason word match, not just a part of a
    // longer one.
    EXPECT_NE(err.find(std::string("reason=") + c.reason + " "), std::string::npos) << c.reason << ": " << err;
    ASSERT_EQ(g_binds.size(), 1u) << c.reason;
    EXPECT_EQ(g_binds[0].map, 2u);
    // Every row asks for a width of at least 8, so a width of 1 can only be the placeholder. The
    // load still binds something, and to the requested map.
    EXPECT_EQ(g_binds[0].obj->width, 1u) << c.reason;
    EXPECT_EQ(g_boundTexMaps[2].guestObject, 0u) << c.reason;
  }
  // Width 4096 passes the size test.
  const uint32_t big = NextObject();
  // Initialised with a width the guest bits can hold, then widened in the slot. At one byte a
  // texel, 4096 x 8 is 32768 bytes, which fits in memory after kImage, so the size test alone is
  // on trial.
  GX__InitTexObj_801707f8(big, kImage, 1024, 8, 1, 0, 0, 0);
  {
    std::lock_guard lock(g_texObjMutex);
    GetTexObjMeta(big).width = 4096;
  }
  GX__LoadTexObj_80170f2c(big, 1);
  EXPECT_EQ(g_boundTexMaps[1].width, 4096);
}

TEST_F(TextureObjects, MapEightIsLoggedAndCountedButBindsNothing) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 8, 8, 6, 0, 0, 0);
  // The audit counter is not reset by this fixture, so the test checks that it grows by one and
  // not its absolute value.
  const uint32_t before = halden::gx::fifo::g_qxmAudit.badtexmap;
  testing::internal::CaptureStderr();
  // The hardware has eight texture maps, 0 to 7, so 8 is the first id out of range.
  GX__LoadTexObj_80170f2c(object, 8);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid tex map id 8"), std::string::npos);
  EXPECT_EQ(halden::gx::fifo::g_qxmAudit.badtexmap, before + 1);
  EXPECT_TRUE(g_binds.empty());
}

TEST_F(TextureObjects, LoadsSanitiseTheirParameters) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 1024, 1024, 1, 0, 0, 1);
  // mode0: wrap 3/3, min hardware code 7 (SDK 0 via the table would be 0; use the meta directly).
  {
    std::lock_guard lock(g_texObjMutex);
    TexObjMeta& m = GetTexObjMeta(object);
    // Each value here is out of range, and the load maps it to a usable one: wrap 3 to 0, min
    // filter 7 to 5, anisotropy 3 to 2, bias 5 to 3.99 and mag filter 4 to 1.
    m.wrapS = m.wrapT = 3;
    m.minFilter = 7;
    m.maxAniso = 3;
    m.lodBias = 5;
    m.maxLod = 15;
    m.minLod = 12;
    m.magFilter = 4;
  }
  // The guest bytes are unchanged since the shadow was taken, so the slot's meta is used.
  GX__LoadTexObj_80170f2c(object, 0);
  const auto& b = g_boundTexMaps[0];
  EXPECT_EQ(b.wrapS, 0u);
  EXPECT_EQ(b.wrapT, 0u);
  EXPECT_EQ(b.minFilter, 5u);
  EXPECT_EQ(b.maxAniso, 2u);
  EXPECT_FLOAT_EQ(b.lodBias, 3.99f);
  // A 1024 texel side has levels 0 to 10, so max LOD 15 is cut to 10. Min LOD 12 is then held to
  // that same limit, which keeps the range from being inverted.
  EXPECT_EQ(b.maxLod, 10.0f);
  EXPECT_EQ(b.minLod, 10.0f);
  EXPECT_EQ(b.magFilter, 1u);
  {
    std::lock_guard lock(g_texObjMutex);
    // The object and map are the same as before, yet the load is not skipped, because the slot's
    // filter changed. Code 9 falls to 1, where 7 became 5.
    GetTexObjMeta(object).minFilter = 9;
  }
  GX__LoadTexObj_80170f2c(object, 0);
  EXPECT_EQ(g_boundTexMaps[0].minFilter, 1u);
  const uint32_t tiny = NextObject();
  GX__InitTexObj_801707f8(tiny, kImage, 1, 1, 6, 0, 0, 1);
  {
    std::lock_guard lock(g_texObjMutex);
    // A 1x1 image has level 0 and no other, so the load brings max LOD 3 down to 0.
    GetTexObjMeta(tiny).maxLod = 3;
  }
  GX__LoadTexObj_80170f2c(tiny, 1);
  EXPECT_EQ(g_boundTexMaps[1].maxLod, 0.0f);
}

TEST_F(TextureObjects, ImageDataRebindsOnlyAnObjectWithASlot) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 8, 8, 6, 0, 0, 0);
  GX__LoadTexObj_80170f2c(object, 0);
  GX__InitTexObjData_QXM(object, kImage + 0x1000);
  // The object stores the physical address in units of 32 bytes: 0x80601000 becomes 0x00601000,
  // and shifted right by 5 that is 0x30080.
  EXPECT_EQ(Memory::Read32(object + 12), ((kImage + 0x1000) & 0x01FFFFFF) >> 5);
  GX__LoadTexObj_80170f2c(object, 0);
  // Size and format are unchanged, so the new image address alone causes this second upload.
  EXPECT_EQ(g_uploads, 2);
  EXPECT_EQ(g_boundTexMaps[0].imageAddress, (kImage + 0x1000) & 0x01FFFFFFu);
  // No slot: only the guest word changes, and the next load decodes it.
  const uint32_t fresh = NextObject();
  // Writes the guest bytes directly and so creates no slot, unlike the initialiser used above.
  WriteGuestTexObj(fresh, kImage, 8, 8, 6, 0, 0, false, false, 0);
  GX__InitTexObjData_QXM(fresh, kImage + 0x2000);
  {
    std::lock_guard lock(g_texObjMutex);
    EXPECT_EQ(FindTexObjSlot(fresh), nullptr);
  }
  GX__LoadTexObj_80170f2c(fresh, 4);
  EXPECT_EQ(g_boundTexMaps[4].imageAddress, (kImage + 0x2000) & 0x01FFFFFFu);
}

TEST_F(TextureObjects, PaletteObjectsRefuseBadSlotsAndData) {
  // Arguments are the object, its palette data, the format and the entry count. Sixteen entries of
  // two bytes make a palette of 32 bytes.
  GX__InitTlutObj_80170f80(0x80900000, 0x80910000, 1, 16);
  GX__LoadTlut_80170fa8(0x80900000, 3);
  EXPECT_EQ(g_tlutLoads, 1);
  testing::internal::CaptureStderr();
  // Palette slots run from 0 to 19, so 20 is the first one refused, and the load count stays at 1.
  GX__LoadTlut_80170fa8(0x80900000, 20);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("invalid TLUT index 20"), std::string::npos);
  EXPECT_EQ(g_tlutLoads, 1);
  // Palette address 0: refused at initialisation; the load binds an empty object.
  testing::internal::CaptureStderr();
  GX__InitTlutObj_80170f80(0x80900020, 0, 1, 16);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[gx] invalid TLUT data (oa=0x80900020)"), std::string::npos);
  testing::internal::CaptureStderr();
  GX__LoadTlut_80170fa8(0x80900020, 1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[gx] GXTex: invalid GXTlutObj @0x80900020"), std::string::npos);
  // Unlike a bad slot number, bad palette data still leads to a host call, with an object of no
  // entries.
  EXPECT_EQ(g_tlutLoads, 2);
  EXPECT_EQ(g_lastTlut->numEntries, 0);
  // A DMA write over a palette makes the next load set the host object up again.
  {
    std::lock_guard lock(g_tlutObjMutex);
    // The first load left the palette clean. Without this check the dirty flag seen after the DMA
    // write could be an old one.
    EXPECT_EQ(g_TlutObjMeta[0x80900000].dirty, 0);
  }
  GxNotifyGuestRamDmaWrite(0x80910000, 2);
  {
    std::lock_guard lock(g_tlutObjMutex);
    EXPECT_EQ(g_TlutObjMeta[0x80900000].dirty, 1);
  }
  // Sets the host object up again and clears the flag. The 16 entries below also show that the
  // empty object from the refused palette is not reused.
  GX__LoadTlut_80170fa8(0x80900000, 3);
  std::lock_guard lock(g_tlutObjMutex);
  EXPECT_EQ(g_TlutObjMeta[0x80900000].dirty, 0);
  EXPECT_EQ(g_lastTlut->numEntries, 16);
}

}  // namespace

namespace {

TEST_F(TextureObjects, ObjectsReadBackTheirFieldsAndUnknownOnesReadZero) {
  const uint32_t object = NextObject(), out = 0x80980000;
  GX__InitTexObj_801707f8(object, 0xC0600000, 640, 480, 4, 1, 2, 1);
  // A fill pattern that no field produces, so a word the getter leaves alone can be told from one
  // it writes.
  for (uint32_t i = 0; i < 16; ++i) Memory::Write32(out + 4 * i, 0xAAAAAAAA);
  GX__GetTexObjAll_80170bf8(object, out, out + 4, out + 8, out + 12, 0, out + 20, out + 24);
  // The address comes back in physical form: the 0xC0000000 base of the uncached view is gone.
  EXPECT_EQ(Memory::Read32(out), 0x00600000u);
  EXPECT_EQ(Memory::Read16(out + 4), 640);
  EXPECT_EQ(Memory::Read16(out + 8), 480);
  EXPECT_EQ(Memory::Read32(out + 12), 4u);
  EXPECT_EQ(Memory::Read32(out + 16), 0xAAAAAAAAu);  // address 0 skipped
  EXPECT_EQ(Memory::Read32(out + 20), 2u);
  EXPECT_EQ(GuestRead8(out + 24), 1);
  // Mipmapped RGB565: linear/mip-linear filters, max LOD 9.
  GX__GetTexObjLODAll_80170cbc(object, out, out + 4, out + 8, out + 12, out + 16, out + 20, out + 24, out + 28);
  EXPECT_EQ(Memory::Read32(out), 5u);
  EXPECT_EQ(Memory::Read32(out + 4), 1u);
  // 640 lies between 512 and 1024, so the longer side gives level 9, the whole part of its base-2
  // logarithm.
  EXPECT_EQ(Memory::ReadFloat32(out + 12), 9.0f);
  EXPECT_EQ(GuestRead8(out + 24), 1);  // edge LOD on
  const uint32_t stray = NextObject();
  for (uint32_t i = 0; i < 8; ++i) Memory::Write32(stray + 4 * i, 0);
  testing::internal::CaptureStderr();
  GX__GetTexObjAll_80170bf8(stray, out, out + 4, out + 8, out + 12, 0, out + 20, out + 24);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GXGetTexObjAll: failed to get metadata"), std::string::npos);
  // The LOD getter left 5 in this word, so the zero was written by the failed call: outputs are
  // cleared on failure, not left alone.
  EXPECT_EQ(Memory::Read32(out), 0u);
  EXPECT_EQ(Memory::Read16(out + 4), 0);
}

}  // namespace

namespace {

// Each partial initialiser writes guest bits that decode back to the values it set.
TEST_F(TextureObjects, PartialInitialisersRoundTripThroughTheDecoder) {
  const uint32_t object = NextObject();
  GX__InitTexObj_801707f8(object, kImage, 64, 32, 6, 0, 0, 1);
  // After the object come min and mag filter, min and max LOD, bias, bias clamp, edge LOD and
  // anisotropy. 4.5 and -2.5 survive the register's fixed-point steps exactly, so plain equality
  // can be used below; the min LOD of -1 is raised to 0.
  GX__InitTexObjLOD_80170a4c(object, 3, 0, -1.0f, 4.5f, -2.5f, 1, 0, 2);
  GX__InitTexObjWrapMode_80170b50(object, 2, 1);
  GX__InitTexObjUserData_80170be8(object, 0x80001234);
  // Decodes the guest bytes and not the slot, so a partial initialiser that updated just its
  // shadow would fail here.
  TexObjMeta m = ExtractTexObjMetaFromGuest(object);
  EXPECT_EQ(m.minFilter, 3u);
  EXPECT_EQ(m.magFilter, 0u);
  EXPECT_EQ(m.minLod, 0.0f);
  EXPECT_EQ(m.maxLod, 4.5f);
  EXPECT_EQ(m.lodBias, -2.5f);
  EXPECT_EQ(m.biasClamp, 1);
  EXPECT_EQ(m.edgeLod, 0);
  EXPECT_EQ(m.maxAniso, 2u);
  EXPECT_EQ(m.wrapS, 2u);
  EXPECT_EQ(m.wrapT, 1u);
  EXPECT_EQ(m.userData, 0x80001234u);
  // The size was set by the first call, so this checks that the partial writes keep the bits they
  // do not own.
  EXPECT_EQ(m.width, 64);
  GX__InitTexObjFilter_80170b6c(object, 5, 1);
  GX__InitTexObjLODBias_80170b94(object, 7.0f);
  m = ExtractTexObjMetaFromGuest(object);
  EXPECT_EQ(m.minFilter, 5u);
  EXPECT_EQ(m.magFilter, 1u);
  EXPECT_EQ(m.lodBias, 3.96875f);  // 3.99 in the register's 1/32 steps
  std::lock_guard lock(g_texObjMutex);
  // The slot keeps the clamped value at full precision. The guest register truncates it: 3.99 x 32
  // is 127.68, stored as 127, which reads back as 3.96875.
  EXPECT_FLOAT_EQ(FindTexObjSlot(object)->meta.lodBias, 3.99f);
}

}  // namespace
