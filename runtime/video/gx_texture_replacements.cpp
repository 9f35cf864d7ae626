// The texture and palette object replacements. Each object is kept in three
// copies in step: the guest bytes as the SDK writes them, the bridge's shadow,
// and the host object. A load of an unchanged object makes no host call; one
// that cannot be loaded binds a 1x1 placeholder, so no map keeps a stale texture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <tuple>

#include "halden/command_processor.h"
#include "halden/gx_api.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/gx_replacements.h"
#include "runtime/video/gx_stream.h"
#include "runtime/video/gx_texture_objects.h"
#include "runtime/video/texture_shadows.h"

// Carries out the game's texture and palette calls on the host. Init and change calls record the
// new values in the object's metadata, hand them to the host object and rewrite the matching guest
// words, all for one object address. The texture load works on a local copy of that metadata: it
// rejects or sanitises it, rebuilds the host object where a value differs, and consults this array
// to see whether the map needs a host call. Texture state is guarded by g_texObjMutex and palette
// state by g_tlutObjMutex. A guest store that faults is caught here, so a bad object address does
// not throw into the calling game code.
GxTextureBindingContract::State g_boundTexMaps[8];

namespace {

// ws and hs are the base-2 logarithms of a tile's width and height in texels, so {3, 2, 2} is an
// 8x4 tile. WriteGuestTexObj divides by them with shifts; loadFormat goes unchanged into byte 30
// of the guest object.
struct Tile {
  uint8_t ws, hs, loadFormat;
};
// Indexed by the low four bits of the format, so the lookup cannot leave the table whatever format
// the game passes.
constexpr Tile kTiles[16] = {{3, 3, 1}, {3, 2, 2}, {3, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 3}, {2, 2, 2},
                             {3, 3, 1}, {3, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {2, 2, 2}, {3, 3, 0}, {2, 2, 2}};
// Formats the host decodes: 0-6, 8, 9, 10, 14, 17, 19, 22 and 38.
constexpr uint64_t kLoadableFormats = 0x40004A477Full;
// Counts refusals of formats that IsKnownTexFormat recognises but kLoadableFormats leaves out;
// unrecognised formats have their own counter, so one kind cannot use up the other's log messages.
uint32_t g_unsupportedFormatLogCount = 0;

// A store that faults is dropped and the caller carries on, so the metadata may then hold a value
// that guest memory lacks.
void WriteGuestU32(uint32_t address, uint32_t value) {
  try {
    Memory::Write32(address, value);
  } catch (const Memory::AccessViolation&) {
  }
}

// The u16 at +2 of the GX record: texture state changed.
void MarkRecordTextureState(bool loaded) {
  // Without a record there is nothing to mark. Bit 0 of the word at +1532 is set for a load only,
  // while the halfword at +2 is cleared in both cases.
  const uint32_t record = GuestGxDataRecord();
  if (!record) return;
  try {
    if (loaded) Memory::Write32(record + 1532, Memory::Read32(record + 1532) | 1);
    Memory::Write16(record + 2, 0);
  } catch (const Memory::AccessViolation&) {
  }
}

// Used for log messages only; both values read 0 when no guest context is current.
void GuestPcLr(uint32_t& pc, uint32_t& lr) {
  const CpuContext* ctx = g_currentCpuContext;  // null off guest threads
  pc = ctx ? ctx->pc : 0;
  lr = ctx ? ctx->lr : 0;
}

// A plain == would report a NaN as changed even against itself, so an unchanged binding holding
// one would never match.
bool NumbersEqual(float a, float b) { return std::isnan(a) || std::isnan(b) || a == b; }

// Shared body of the direct and the palette init. Metadata, host object and guest bytes are all
// written under one hold of the lock, so a load on another thread cannot see the object half
// changed. Filters and LOD values are not among the metadata fields set here.
void InitTexObjCommon(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                      uint32_t wrapS, uint32_t wrapT, uint32_t mipmap, bool ci, uint32_t tlutName) {
  // Diagnostic only: the message appears at most six times and the object is set up as usual
  // afterwards.
  if (!ci && (image & 0x1FFFFFF) == 0x60A600) {
    static uint32_t n = 0;
    if (n < 6) {
      ++n;
      std::fprintf(stderr, "[gx] [band] GXInitTexObj over camera copy: %ux%u fmt %u wrap %u,%u mip %u\n", width,
                   height, format, wrapS, wrapT, mipmap);
    }
  }
  // Only the low 16 bits count, so a width of 0x10040 becomes 64 and 0x10000 becomes 0.
  width &= 0xFFFF;
  height &= 0xFFFF;
  // A zero size is logged but not refused here. The object is still recorded with it, and
  // GX__LoadTexObj_80170f2c later rejects it as invalid-meta and binds the placeholder.
  if (width == 0 || height == 0) {
    uint32_t pc, lr;
    GuestPcLr(pc, lr);
    if (ci)
      std::fprintf(stderr,
                   "[gx] GXInitTexObjCI zero size oa=0x%08X da=0x%08X w=%u h=%u f=%u ws=%u wt=%u m=%u tl=%u pc=0x%08X "
                   "lr=0x%08X\n",
                   object, image, width, height, format, wrapS, wrapT, mipmap, tlutName, pc, lr);
    else
      std::fprintf(stderr,
                   "[gx] GXInitTexObj zero size oa=0x%08X da=0x%08X w=%u h=%u f=%u ws=%u wt=%u m=%u pc=0x%08X "
                   "lr=0x%08X\n",
                   object, image, width, height, format, wrapS, wrapT, mipmap, pc, lr);
  }
  // The metadata and the guest object get the folded address, so aliases of one memory location
  // compare equal; the host pointer below is translated from the address as passed.
  const uint32_t folded = CanonicalizeGxMainRamAddress(image);
  std::lock_guard lock(g_texObjMutex);
  GXTexObj_* host = CreateHostTexObj(object);
  TexObjMeta& m = GetTexObjMeta(object);
  m.imageAddress = folded;
  m.width = uint16_t(width);
  m.height = uint16_t(height);
  m.format = format;
  m.wrapS = wrapS;
  m.wrapT = wrapT;
  m.mipmap = mipmap != 0;
  m.userData = 0;
  // Makes the next load hand the data pointer to the host again. That also sets uploaded there,
  // which rules out skipping the host call even if every other value is the same as before.
  m.dataDirty = 1;
  // A direct init leaves the palette name of an earlier palette init in the metadata.
  if (ci) m.tlutName = tlutName;
  const void* p = GuestToHostPtr(image, 0);
  if (ci)
    GXInitTexObjCI(host, p, uint16_t(width), uint16_t(height), format, wrapS, wrapT, mipmap != 0, tlutName);
  else
    GXInitTexObj(host, p, uint16_t(width), uint16_t(height), format, wrapS, wrapT, mipmap != 0);
  // Must follow the init call: a load reuses a host object only once it is marked constructed, and
  // otherwise initialises it from the metadata.
  MarkHostTexObjConstructed(object);
  WriteGuestTexObj(object, folded, uint16_t(width), uint16_t(height), format, wrapS, wrapT, mipmap != 0, ci,
                   tlutName);
  // WriteGuestTexObj has just stored the mipmap bit together with bit 1 in this byte, and a
  // palette texture must have bit 1 clear. A mipmapped one goes from 3 to 1, a plain one from 2 to
  // 0.
  if (ci) {
    try {
      Memory::Write8(object + 31, GuestRead8(object + 31) & ~2u);
    } catch (const Memory::AccessViolation&) {
    }
  }
}

// Number of the smallest mipmap level, the floor of log2 of the longer side: 64x32 gives 31 - 25 =
// 6. Sides of 0 and 1 return early, as __builtin_clz is undefined for 0.
uint32_t LevelsOf(uint32_t width, uint32_t height) {
  const uint32_t side = std::max(width, height);
  return side <= 1 ? 0 : 31 - uint32_t(__builtin_clz(side));
}

}  // namespace

// Any of the three flags forces a load, because the host object or its data changed even if the
// values compared below did not. The comparison covers every field of State, so a field added
// there has to be added here too, or a change to it would be missed.
bool GxTextureBindingContract::CanSkipHostLoad(const State& previous, const State& next, bool reinitialised,
                                               bool paletteRebound, bool uploaded) {
  if (reinitialised || paletteRebound || uploaded) return false;
  return previous.imageAddress == next.imageAddress && previous.width == next.width &&
         previous.height == next.height && previous.format == next.format && previous.wrapS == next.wrapS &&
         previous.wrapT == next.wrapT && previous.tlutName == next.tlutName &&
         previous.minFilter == next.minFilter && previous.magFilter == next.magFilter &&
         NumbersEqual(previous.minLod, next.minLod) && NumbersEqual(previous.maxLod, next.maxLod) &&
         NumbersEqual(previous.lodBias, next.lodBias) && previous.maxAniso == next.maxAniso &&
         previous.biasClamp == next.biasClamp && previous.edgeLod == next.edgeLod && previous.mipmap == next.mipmap &&
         previous.guestObject == next.guestObject;
}

// Builds the register-style words first and stores them last, so the computation is finished
// before guest memory is touched. The address is folded again here, since callers may pass one
// that is not.
void WriteGuestTexObj(uint32_t object, uint32_t image, uint16_t width, uint16_t height, uint32_t format,
                      uint32_t wrapS, uint32_t wrapT, bool mipmap, bool writeTlut, uint32_t tlutName) {
  const uint32_t folded = CanonicalizeGxMainRamAddress(image);
  // Bits 0-1 and 2-3 of mode0 hold the wrap modes, bit 4 the magnification filter and bits 5-7 the
  // minification code, in the layout the LOD and filter calls rewrite later. Without mipmaps 0x90
  // means code 4 with bit 4 set.
  uint32_t mode0, mode1 = 0;
  if (mipmap) {
    // The subtraction is unsigned, so formats 0-7 wrap to huge values and only 8, 9 and 10 fall
    // below 3. Those keep code 5 (0xB0) and the rest get code 6 (0xD0): format 6 with both wraps 1
    // gives 0xD0 + 1 + 4 = 0xD5.
    mode0 = 0xB0 + (format - 8 >= 3 ? 0x20 : 0) + (wrapS & 3) + (wrapT & 3) * 4;
    // The maximum LOD sits in bits 8-15 in sixteenths, so a shift by 12 multiplies by 16 and moves
    // it into place: a 64x64 texture has 6 levels below the first and stores 0x6000.
    if (width || height) mode1 = LevelsOf(width, height) << 12;
  } else {
    mode0 = 0x90 | (wrapS & 3) | ((wrapT << 2) & 0xC);
  }
  // Width - 1 fills bits 0-9, height - 1 bits 10-19 and the low format bits 20-23. A 64x32 texture
  // of format 6 gives 0x3F + 0x7C00 + 0x600000 = 0x607C3F. The masks keep a wrapped zero size from
  // spilling into the neighbouring fields.
  const uint32_t image0 = (((uint32_t(height) - 1) << 10) & 0xFFFFF) | ((uint32_t(width) - 1) & 0x3FF) |
                          ((format & 0xF) << 20);
  const Tile t = kTiles[format & 0xF];
  // Number of tiles, each side rounded up to whole tiles: 65x64 in format 6, with 4x4 tiles, gives
  // 17 * 16 = 272. The mask keeps 15 bits.
  const uint32_t loads =
      (((uint32_t(width) + (1u << t.ws) - 1) >> t.ws) * ((uint32_t(height) + (1u << t.hs) - 1) >> t.hs)) & 0x7FFF;
  try {
    // Clears all 32 bytes first, so the words not written below, such as user data at +16 and the
    // palette name of a direct texture, read as zero instead of keeping an earlier object's
    // contents.
    for (uint32_t i = 0; i < 8; ++i) Memory::Write32(object + 4 * i, 0);
    Memory::Write32(object + 0, mode0);
    Memory::Write32(object + 4, mode1);
    Memory::Write32(object + 8, image0);
    // The address is stored in units of 32 bytes: 0x00500000 becomes 0x28000.
    Memory::Write32(object + 12, (folded >> 5) & 0xFFFFFF);
    // The whole format is kept here because image0 has room for only its low four bits, which
    // cannot tell 38 from 6.
    Memory::Write32(object + 20, format);
    if (writeTlut) Memory::Write32(object + 24, tlutName);
    Memory::Write16(object + 28, uint16_t(loads));
    Memory::Write8(object + 30, t.loadFormat);
    Memory::Write8(object + 31, uint8_t(mipmap) | 2);
  } catch (const Memory::AccessViolation& e) {
    // A fault partway leaves the words already stored in place; it is logged and the caller
    // continues.
    LogMemoryError("gx", "GX write32", e);
  }
}

void GX__InitTexObj_801707f8(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                             uint32_t wrapS, uint32_t wrapT, uint32_t mipmap) {
  // Only the low byte of the flag counts, so 0x100 means no mipmaps.
  InitTexObjCommon(object, image, width, height, format, wrapS, wrapT, mipmap & 0xFF, false, 0);
}

// Entry points inside the SDK function (its format switch): each is the whole function.
#define INIT_TEX_OBJ_ENTRY(name)                                                                                 \
  void name(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format, uint32_t wrapS, \
            uint32_t wrapT, uint32_t mipmap) {                                                                  \
    GX__InitTexObj_801707f8(object, image, width, height, format, wrapS, wrapT, mipmap);                        \
  }
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_switch_80170938)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_0_8017093c)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_1_80170950)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_3_80170964)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_6_80170978)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_e_8017098c)
INIT_TEX_OBJ_ENTRY(GX__InitTexObj_caseD_7_801709a0)
#undef INIT_TEX_OBJ_ENTRY

void GX__InitTexObjCI_80170a04(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                               uint32_t wrapS, uint32_t wrapT, uint32_t mipmap, uint32_t tlutName) {
  InitTexObjCommon(object, image, width, height, format, wrapS, wrapT, mipmap & 0xFF, true, tlutName);
}

// Moves an existing object to new image data without touching its size, format or filters. An
// object with no slot has only its guest word changed.
void GX__InitTexObjData_QXM(uint32_t object, uint32_t image) {
  const uint32_t folded = CanonicalizeGxMainRamAddress(image);
  {
    std::lock_guard lock(g_texObjMutex);
    if (TexObjSlot* slot = FindTexObjSlot(object)) {
      QueueTexObjSlot(*slot);
      // The shadow is read before the guest word at +12 is rewritten below, so at this point it
      // holds the bytes from before the move.
      slot->shadowValid = ReadTexObjShadow(object, slot->shadow);
      slot->meta.imageAddress = folded;
      // The load does not compare addresses when it decides whether to reinitialise the host
      // object; this flag is what makes it pass on the new data pointer.
      slot->meta.dataDirty = 1;
    }
  }
  WriteGuestU32(object + 12, (folded >> 5) & 0xFFFFFF);
}

// Writes g_boundTexMaps without locking, so the caller must hold g_texObjMutex, as the texture
// load does. Map numbers above 7 are ignored.
void BindUnloadableTexturePlaceholder(uint32_t map) {
  if (map > 7) return;
  static GXTexObj_ s_placeholder;
  static bool s_placeholderReady = false;
  if (!s_placeholderReady) {
    // Built once, on first use, and kept in static storage, so the host may go on referring to it
    // after this function returns.
    GXInitTexObj(&s_placeholder, nullptr, 1, 1, 6, 0, 0, false);
    s_placeholderReady = true;
  }
  // The cleared record has width 0, which no accepted load has, so the next real load of this map
  // cannot be mistaken for a repeat and skipped.
  g_boundTexMaps[map] = {};
  GXLoadTexObj(&s_placeholder, map);
}

// Returns one host object for each distinct key and builds it on the first request. The map holds
// pointers, so objects handed out earlier stay where they are as it grows. It has no lock of its
// own; the texture load calls it with g_texObjMutex held.
GXTexObj_* PersistentDlTexObj(const TexObjMeta& meta, uint32_t wrapS, uint32_t wrapT, uint32_t minFilter,
                              uint32_t magFilter, uint32_t maxAniso, uint32_t size) {
  using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
  static std::map<Key, std::unique_ptr<GXTexObj_>> objs;
  // Small values are packed in pairs to shorten the key: 64x32 becomes 0x00400020. The address is
  // folded so that aliases of the same image share an object.
  const Key key{CanonicalizeGxMainRamAddress(meta.imageAddress), uint32_t(meta.width) << 16 | meta.height,
                meta.format, wrapS << 8 | wrapT, minFilter << 8 | magFilter, meta.mipmap};
  // operator[] inserts an empty pointer for a new key, and the test on the next line tells that
  // case from a finished object.
  std::unique_ptr<GXTexObj_>& obj = objs[key];
  if (obj) return obj.get();
  obj = std::make_unique<GXTexObj_>();
  GXInitTexObj(obj.get(), size ? GuestToHostPtr(meta.imageAddress, size) : nullptr, meta.width, meta.height,
               meta.format, wrapS, wrapT, meta.mipmap != 0);
  GXInitTexObjLOD(obj.get(), minFilter, magFilter, meta.minLod, meta.maxLod, meta.lodBias, meta.biasClamp,
                  meta.edgeLod, maxAniso);
  return obj.get();
}

// Validates a copy of the object's metadata, brings the host object into line with it, and binds
// it to the map unless the map already holds the same thing. The lock is held throughout, because
// the placeholder, the slot and g_boundTexMaps all depend on it.
void GX__LoadTexObj_80170f2c(uint32_t object, uint32_t map) {
  static uint32_t s_invalidTidLogCount = 0, s_metaLookupLogCount = 0, s_invalidMetaLogCount = 0,
                  s_invalidDimLogCount = 0, s_unknownFormatLogCount = 0, s_invalidDataLogCount = 0,
                  s_hostExceptionLogCount = 0, s_texLog = 0;
  std::lock_guard lock(g_texObjMutex);
  // There is no such map to put a placeholder on, so the call only returns. Both the audit count
  // and the message stop after 128 cases.
  if (map >= 8) {
    if (s_invalidTidLogCount <= 127) {
      ++halden::gx::fifo::g_qxmAudit.badtexmap;
      std::fprintf(stderr, "[gx] GXLoadTexObj: invalid tex map id %u (oa=0x%08X)\n", map, object);
      ++s_invalidTidLogCount;
    }
    return;
  }
  TexObjMeta meta;
  // A failed check counts, logs below its limit and binds the placeholder.
  auto reject = [&](uint32_t& counter, uint32_t limit, auto&& log) {
    // The counter goes on rising past the limit; only the message stops. The placeholder is bound
    // on every rejection, logged or not.
    if (counter++ < limit) log();
    BindUnloadableTexturePlaceholder(map);
  };
  // Everything from here on may throw, from guest memory access as well as from the host library;
  // the handlers below turn that into one more rejection.
  try {
    if (!TryGetOrExtractTexObjMeta(object, meta))
      return reject(s_metaLookupLogCount, 64, [&] {
        std::fprintf(stderr, "[gx] GXLoadTexObj rejected reason=no-metadata oa=0x%08X tid=%u\n", object, map);
      });
    if (!meta.imageAddress || !meta.width || !meta.height)
      return reject(s_invalidMetaLogCount, 64, [&] {
        std::fprintf(stderr, "[gx] GXLoadTexObj rejected reason=invalid-meta oa=0x%08X tid=%u data=0x%08X %ux%u\n",
                     object, map, meta.imageAddress, meta.width, meta.height);
      });
    if (meta.width > 4096 || meta.height > 4096)
      return reject(s_invalidDimLogCount, 128, [&] {
        std::fprintf(stderr, "[gx] GXLoadTexObj rejected reason=bad-dimensions oa=0x%08X tid=%u %ux%u fmt=0x%X\n",
                     object, map, meta.width, meta.height, meta.format);
      });
    // The test against 60 comes first because shifting a 64-bit value by 64 or more is undefined.
    if (meta.format > 60 || !((kLoadableFormats >> meta.format) & 1)) {
      const bool known = IsKnownTexFormat(meta.format);
      return reject(known ? g_unsupportedFormatLogCount : s_unknownFormatLogCount, 128, [&] {
        std::fprintf(stderr, "[gx] GXLoadTexObj rejected reason=%s oa=0x%08X tid=%u fmt=0x%X %ux%u\n",
                     known ? "unsupported-format" : "unknown-format", object, map, meta.format, meta.width,
                     meta.height);
      });
    }
    // No level exists beyond a 1x1 image, so a maximum LOD of 10 on a 64x32 texture is cut to 6
    // before it enters the size calculation.
    const float levels = float(LevelsOf(meta.width, meta.height));
    const float maxLod = std::clamp(meta.maxLod, 0.0f, levels);
    const uint32_t size =
        GXGetTexBufferSize(meta.width, meta.height, meta.format, meta.mipmap != 0, uint8_t(std::min(maxLod, 255.0f)));
    // The size includes the mipmap levels in use, so the whole chain has to lie in guest memory,
    // not just the first level.
    if (size == 0 || !Memory::Contains(meta.imageAddress, size))
      return reject(s_invalidDataLogCount, 64, [&] {
        uint32_t pc, lr;
        GuestPcLr(pc, lr);
        std::fprintf(stderr,
                     "[gx] GXLoadTexObj rejected reason=data-out-of-range oa=0x%08X tid=%u data=0x%08X size=0x%X "
                     "%ux%u fmt=0x%X mip=%u maxLod=%u pc=0x%08X lr=0x%08X\n",
                     object, map, meta.imageAddress, size, meta.width, meta.height, meta.format, meta.mipmap,
                     uint32_t(maxLod), pc, lr);
      });
    // Sanitise.
    if (meta.wrapS >= 3) meta.wrapS = 0;
    // Wrap modes other than 0, 1 and 2 fall back to 0.
    if (meta.wrapT >= 3) meta.wrapT = 0;
    // Values 6 and 7 become 5, the highest valid filter, while anything larger is treated as
    // garbage and becomes 1.
    if (meta.minFilter == 6 || meta.minFilter == 7) meta.minFilter = 5;
    else if (meta.minFilter > 7) meta.minFilter = 1;
    meta.magFilter = meta.magFilter != 0;
    meta.maxAniso = std::min<uint32_t>(meta.maxAniso, 2);
    // Clamped against the already limited maximum, so the minimum never exceeds it.
    meta.minLod = std::clamp(meta.minLod, 0.0f, maxLod);
    meta.maxLod = maxLod;
    meta.lodBias = std::clamp(meta.lodBias, -4.0f, 3.99f);

    TexObjSlot& slot = FindOrCreateTexObjSlot(object);
    // A host object that exists but was never initialised counts as missing, so its fields are not
    // compared or passed to the host.
    GXTexObj_* host = slot.hostObject && slot.hostObject->constructed ? &slot.hostObject->obj : nullptr;
    bool initialise = host == nullptr;
    if (!host) {
      host = CreateHostTexObj(object);
    } else {
      // Compares the stored metadata with the sanitised copy, so a value that sanitising altered
      // triggers one reinitialisation. The image address is left out on purpose of this test: a
      // moved image needs only the data step further down.
      const TexObjMeta& old = slot.meta;
      initialise = old.width != meta.width || old.height != meta.height || old.format != meta.format ||
                   old.wrapS != meta.wrapS || old.wrapT != meta.wrapT || old.mipmap != meta.mipmap ||
                   old.minFilter != meta.minFilter || old.magFilter != meta.magFilter || old.minLod != meta.minLod ||
                   old.maxLod != meta.maxLod || old.lodBias != meta.lodBias || old.biasClamp != meta.biasClamp ||
                   old.edgeLod != meta.edgeLod || old.maxAniso != meta.maxAniso || old.tlutName != meta.tlutName ||
                   old.userData != meta.userData;
      // Also asks the host object itself, in case it no longer agrees with the stored metadata
      // about size or format.
      if (!initialise)
        initialise = GXGetTexObjWidth(host) != meta.width || GXGetTexObjHeight(host) != meta.height ||
                     GXGetTexObjFmt(host) != meta.format;
    }
    bool reinitialised = false, uploaded = false;
    const bool palette = IsPaletteTexFormat(meta.format);
    if (initialise) {
      if (const void* p = GuestToHostPtr(meta.imageAddress, size)) {
        if (palette)
          GXInitTexObjCI(host, p, meta.width, meta.height, meta.format, meta.wrapS, meta.wrapT, meta.mipmap != 0,
                         meta.tlutName);
        else
          GXInitTexObj(host, p, meta.width, meta.height, meta.format, meta.wrapS, meta.wrapT, meta.mipmap != 0);
        // Has to come after the init call, which resets filters and LOD to its own defaults.
        GXInitTexObjLOD(host, meta.minFilter, meta.magFilter, meta.minLod, meta.maxLod, meta.lodBias,
                        meta.biasClamp, meta.edgeLod, meta.maxAniso);
        GXInitTexObjUserData(host, GuestToHostPtr(meta.userData, 0));
      }
      MarkHostTexObjConstructed(object);
      GetTexObjMeta(object) = meta;
      reinitialised = true;
    }
    // When no host pointer can be had the flag stays set and the next load tries again.
    if (meta.dataDirty == 1) {
      if (const void* p = GuestToHostPtr(meta.imageAddress, size)) {
        GXInitTexObjData(host, p);
        meta.dataDirty = 0;
        uploaded = true;
      }
    }
    // The initialiser goes by position, so its order must match the declaration of State exactly.
    GxTextureBindingContract::State next{CanonicalizeGxMainRamAddress(meta.imageAddress),
                                         meta.width,
                                         meta.height,
                                         meta.format,
                                         meta.wrapS,
                                         meta.wrapT,
                                         meta.tlutName,
                                         meta.minFilter,
                                         meta.magFilter,
                                         meta.minLod,
                                         meta.maxLod,
                                         meta.lodBias,
                                         meta.maxAniso,
                                         meta.biasClamp,
                                         meta.edgeLod,
                                         meta.mipmap,
                                         object};
    // Compared before the record is overwritten on the next line; the other way round every load
    // would seem to be a repeat.
    const bool skip =
        GxTextureBindingContract::CanSkipHostLoad(g_boundTexMaps[map], next, reinitialised, false, uploaded);
    // Recorded ahead of the host call. Should that call throw, the handlers bind the placeholder,
    // which clears the entry again.
    g_boundTexMaps[map] = next;
    // Stores the sanitised values and the cleared dirty flag, so an unchanged object compares
    // equal on the next load. The guest's own words are not rewritten.
    GetTexObjMeta(object) = meta;
    if (QxmDumpFrame())
      std::fprintf(stderr,
                   "[gx] [drawdump] loadtex map %u oa 0x%08X data 0x%08X %ux%u fmt 0x%X pal %d tlut %u skip %d init "
                   "%d up %d\n",
                   map, object, meta.imageAddress, meta.width, meta.height, meta.format, palette, meta.tlutName, skip,
                   reinitialised, uploaded);
    // While this flag is set, a direct texture is loaded even if the map already holds it, since
    // the recorded commands need a load of their own. It goes through a cached object, because
    // host is altered by the game's later init calls. A palette texture still uses host and still
    // honours skip.
    if (g_qxmHaldenDlActive) {
      if (s_texLog++ < 60)
        std::fprintf(stderr, "[gx] [qxmdl] recorded tex load map %u data 0x%08X %ux%u fmt 0x%X pal %d\n", map,
                     meta.imageAddress, meta.width, meta.height, meta.format, palette);
      if (palette) {
        if (!skip) GXLoadTexObj(host, map);
      } else {
        GXLoadTexObj(PersistentDlTexObj(meta, meta.wrapS, meta.wrapT, meta.minFilter, meta.magFilter, meta.maxAniso,
                                        size),
                     map);
      }
    } else if (!skip) {
      GXLoadTexObj(host, map);
    }
    // Done even when the host call was skipped, so the guest's record is marked the same way for
    // every accepted load.
    MarkRecordTextureState(true);
  } catch (const std::exception& e) {
    if (s_hostExceptionLogCount++ < 64)
      std::fprintf(stderr,
                   "[gx] GXLoadTexObj rejected reason=host-exception (%s) oa=0x%08X tid=%u fmt=0x%X %ux%u "
                   "data=0x%08X\n",
                   e.what(), object, map, meta.format, meta.width, meta.height, meta.imageAddress);
    // meta holds whatever had been read when the exception came, so the logged values may be
    // partly sanitised. The map ends up with the placeholder, not the texture that failed.
    BindUnloadableTexturePlaceholder(map);
  } catch (...) {
    // Shares its counter with the handler above, so the two together write at most 64 messages.
    if (s_hostExceptionLogCount++ < 64)
      std::fprintf(stderr,
                   "[gx] GXLoadTexObj rejected reason=host-exception-unknown oa=0x%08X tid=%u fmt=0x%X %ux%u "
                   "data=0x%08X\n",
                   object, map, meta.format, meta.width, meta.height, meta.imageAddress);
    BindUnloadableTexturePlaceholder(map);
  }
}

// The second argument is ignored and the object is loaded in the ordinary way.
void GX__LoadTexObjPreLoaded_80170dc8(uint32_t object, uint32_t, uint32_t map) { GX__LoadTexObj_80170f2c(object, map); }
void GX__InvalidateTexAll_80171110() { GXInvalidateTexAll(); }
void __GX__SetSUTexRegs_801712f0() {
  __GXSetSUTexRegs();
  MarkRecordTextureState(false);
}
void __GX__FlushTextureState_80171c28() { MarkRecordTextureState(false); }
void __GX__InitRevisionBits_8016b720() {}

// After this the next load of each map reaches the host, as a cleared record matches no accepted
// binding. It takes the texture lock itself.
void ClearBoundTexMaps() {
  std::lock_guard lock(g_texObjMutex);
  for (auto& m : g_boundTexMaps) m = {};
}

// ---- palettes ----------------------------------------------------------------------------------

bool ValidateTlutData(uint32_t object, const TlutObjMeta& meta) {
  // The address tested is the folded one, and a count of 0 can also come from a larger number cut
  // to 16 bits, such as 0x10000.
  if (!meta.paletteAddress || !meta.entryCount) {
    std::fprintf(stderr, "[gx] invalid TLUT data (oa=0x%08X)\n", object);
    return false;
  }
  if (meta.format > 2) {
    std::fprintf(stderr, "[gx] invalid TLUT format 0x%X (oa=0x%08X)\n", meta.format, object);
    return false;
  }
  // Each entry takes two bytes, so 256 entries need 512. The ull factor makes the product 64 bits
  // wide, so it cannot overflow.
  if (!Memory::Contains(meta.paletteAddress, 2ull * meta.entryCount)) {
    std::fprintf(stderr, "[gx] invalid TLUT range (oa=0x%08X data=0x%08X entries=%u)\n", object, meta.paletteAddress,
                 meta.entryCount);
    return false;
  }
  return true;
}

// Metadata is stored even for a palette that fails validation, while the host object is then
// neither initialised nor marked constructed. Unlike the texture init, this writes nothing to the
// guest object.
void GX__InitTlutObj_80170f80(uint32_t object, uint32_t palette, uint32_t format, uint32_t entryCount) {
  std::lock_guard lock(g_tlutObjMutex);
  GXTlutObj* host = CreateHostTlutObj(object);
  g_tlutObjBoundsDirty = true;
  TlutObjMeta& meta = GetTlutObjMeta(object);
  meta = {CanonicalizeGxMainRamAddress(palette), uint16_t(entryCount), format, 0};
  if (ValidateTlutData(object, meta)) {
    GXInitTlutObj(host, GuestToHostPtr(palette, 0), format, uint16_t(entryCount));
    MarkHostTlutObjConstructed(object);
  }
}

void GX__LoadTlut_80170fa8(uint32_t object, uint32_t slot) {
  if (QxmDumpFrame()) {
    // This lock ends with the enclosing block, before the function takes the same mutex again for
    // the load proper.
    std::lock_guard lock(g_tlutObjMutex);
    auto it = g_TlutObjMeta.find(object);
    const bool known = it != g_TlutObjMeta.end();
    std::fprintf(stderr, "[gx] [drawdump] loadtlut oa 0x%08X slot %u known %d data 0x%08X n %u fmt %u\n", object, slot,
                 known, known ? it->second.paletteAddress : 0, known ? it->second.entryCount : 0,
                 known ? it->second.format : 0);
  }
  std::lock_guard lock(g_tlutObjMutex);
  if (slot >= 20) {
    std::fprintf(stderr, "[gx] GXLoadTlut: invalid TLUT index %u (oa=0x%08X)\n", slot, object);
    return;
  }
  // Looks the object up with find, so loading an address that was never set up adds no entry.
  auto it = g_TlutObjMeta.find(object);
  // A changed palette is rebuilt from its metadata just before use; one that is not dirty goes
  // straight to the host load.
  if (it != g_TlutObjMeta.end() && it->second.dirty == 1) {
    TlutObjMeta& meta = it->second;
    if (ValidateTlutData(object, meta)) {
      GXTlutObj* host = CreateHostTlutObj(object);
      GXInitTlutObj(host, GuestToHostPtr(meta.paletteAddress, 0), meta.format, meta.entryCount);
      MarkHostTlutObjConstructed(object);
    }
    // Cleared even when validation failed, so a bad palette is reported once per change and not on
    // every load.
    meta.dirty = 0;
  }
  GXLoadTlut(GetHostTlutObj(object), slot);
  // Reached after the host load, so a missing record costs only the guest-side mark.
  const uint32_t record = GuestGxDataRecord();
  if (!record) return;
  try {
    Memory::Write16(record + 2, 0);
  } catch (const Memory::AccessViolation&) {
  }
}

// ---- reading objects back ----------------------------------------------------------------------

namespace {

// T sets the width of the guest store, so a halfword or byte result does not overwrite what lies
// next to it. Each call catches its own fault, so one bad address does not stop the results after
// it.
template <typename T>
void StoreResult(uint32_t address, T value) {
  if (!address) return;
  try {
    if constexpr (sizeof(T) == 1) Memory::Write8(address, uint8_t(value));
    else if constexpr (sizeof(T) == 2) Memory::Write16(address, uint16_t(value));
    else Memory::Write32(address, uint32_t(value));
  } catch (const Memory::AccessViolation&) {
  }
}

void StoreResultFloat(uint32_t address, float value) {
  if (!address) return;
  try {
    Memory::WriteFloat32(address, value);
  } catch (const Memory::AccessViolation&) {
  }
}

}  // namespace

void GX__GetTexObjAll_80170bf8(uint32_t object, uint32_t image, uint32_t width, uint32_t height, uint32_t format,
                               uint32_t wrapS, uint32_t wrapT, uint32_t mipmap) {
  std::lock_guard lock(g_texObjMutex);
  TexObjMeta m;
  if (!TryGetOrExtractTexObjMeta(object, m)) {
    std::fprintf(stderr, "[gx] GXGetTexObjAll: failed to get metadata for GXTexObj @0x%08X\n", object);
    // Resets the copy, because a failed lookup may have left some fields filled in.
    m = TexObjMeta{};
  }
  // For an object set up by an init call this is the folded address, which may differ from the one
  // the game passed.
  StoreResult<uint32_t>(image, m.imageAddress);
  StoreResult<uint16_t>(width, m.width);
  StoreResult<uint16_t>(height, m.height);
  StoreResult<uint32_t>(format, m.format);
  StoreResult<uint32_t>(wrapS, m.wrapS);
  StoreResult<uint32_t>(wrapT, m.wrapT);
  StoreResult<uint8_t>(mipmap, m.mipmap);
}

// The two flags are stored as single bytes and the three LOD values as floats; the filters and the
// anisotropy take a full word.
void GX__GetTexObjLODAll_80170cbc(uint32_t object, uint32_t minFilter, uint32_t magFilter, uint32_t minLod,
                                  uint32_t maxLod, uint32_t lodBias, uint32_t biasClamp, uint32_t edgeLod,
                                  uint32_t maxAniso) {
  std::lock_guard lock(g_texObjMutex);
  TexObjMeta m;
  if (!TryGetOrExtractTexObjMeta(object, m)) {
    std::fprintf(stderr, "[gx] GXGetTexObjLODAll: failed to get metadata for GXTexObj @0x%08X\n", object);
    m = TexObjMeta{};
  }
  StoreResult<uint32_t>(minFilter, m.minFilter);
  StoreResult<uint32_t>(magFilter, m.magFilter);
  StoreResultFloat(minLod, m.minLod);
  StoreResultFloat(maxLod, m.maxLod);
  StoreResultFloat(lodBias, m.lodBias);
  StoreResult<uint8_t>(biasClamp, m.biasClamp);
  StoreResult<uint8_t>(edgeLod, m.edgeLod);
  StoreResult<uint32_t>(maxAniso, m.maxAniso);
}

// ---- texture coordinate scale and bias ---------------------------------------------------------

void GX__SetTexCoordScaleManually_80171180(uint32_t coordinate, uint32_t enable, uint32_t sScale, uint32_t tScale) {
  GXSetTexCoordScaleManually(coordinate, enable != 0, uint16_t(sScale), uint16_t(tScale));
  const uint32_t record = GuestGxDataRecord();
  if (!record) return;
  try {
    // The remainder keeps the shift count below 32, as a larger one would be undefined. The word
    // at +1508 has one bit per coordinate, and GX__SetTexCoordBias_801711fc reads it.
    const uint32_t bit = 1u << (coordinate % 32);
    const uint32_t flags = Memory::Read32(record + 1508);
    Memory::Write32(record + 1508, (enable & 1) ? flags | bit : flags & ~bit);
    if (enable) {
      // Two runs of words, S at +264 and T at +296, with four bytes per coordinate: coordinate 2
      // uses +272 and +304.
      const uint32_t s = record + 264 + 4 * coordinate, t = record + 296 + 4 * coordinate;
      // The low half holds the scale minus one, so 64 is stored as 63. The upper half is kept
      // because bit 16 belongs to the bias call.
      Memory::Write32(s, (Memory::Read32(s) & 0xFFFF0000u) | ((sScale - 1) & 0xFFFF));
      Memory::Write32(t, (Memory::Read32(t) & 0xFFFF0000u) | ((tScale - 1) & 0xFFFF));
      Memory::Write16(record + 2, 0);
    }
  } catch (const Memory::AccessViolation&) {
  }
}

void GX__SetTexCoordBias_801711fc(uint32_t coordinate, uint32_t sEnable, uint32_t tEnable) {
  GXSetTexCoordBias(coordinate, sEnable != 0, tEnable != 0);
  const uint32_t record = GuestGxDataRecord();
  if (!record) return;
  try {
    const uint32_t s = record + 264 + 4 * coordinate, t = record + 296 + 4 * coordinate;
    // Changes bit 16 only and leaves the scale in the low half as it was.
    Memory::Write32(s, (Memory::Read32(s) & ~0x10000u) | (sEnable & 1) << 16);
    Memory::Write32(t, (Memory::Read32(t) & ~0x10000u) | (tEnable & 1) << 16);
    // The record is marked only if the coordinate's manual-scale bit is set; otherwise the new
    // bias just waits in the two words.
    if ((Memory::Read32(record + 1508) >> (coordinate % 32)) & 1) Memory::Write16(record + 2, 0);
  } catch (const Memory::AccessViolation&) {
  }
}

// ---- changing one part of an object ------------------------------------------------------------

namespace {

// Translates filter numbers 0-5 into the three-bit code at bits 5-7 of the first guest word: 1
// becomes 4 and 5 becomes 6.
constexpr uint32_t kGxToHwMinFilter[6] = {0, 4, 1, 5, 2, 6};

// Under the texture lock: the slot, queued, its shadow refreshed before the change.
TexObjSlot& SlotForChange(uint32_t object) {
  TexObjSlot& slot = FindOrCreateTexObjSlot(object);
  QueueTexObjSlot(slot);
  slot.shadowValid = ReadTexObjShadow(object, slot.shadow);
  return slot;
}

// keep selects the bits that survive and bits is combined by OR, so the caller must clear a field
// from keep to replace it. A keep of 0 replaces the whole word. A fault drops the update.
void UpdateGuestWord(uint32_t address, uint32_t keep, uint32_t bits) {
  try {
    Memory::Write32(address, (Memory::Read32(address) & keep) | bits);
  } catch (const Memory::AccessViolation&) {
  }
}

// The host call sets filters and LOD values together, so the unchanged ones are passed again from
// the metadata. With no host object nothing happens here, and the next load initialises one from
// the same metadata.
void ReapplyLod(uint32_t object, const TexObjMeta& m) {
  if (GXTexObj_* host = TryGetHostTexObj(object))
    GXInitTexObjLOD(host, m.minFilter, m.magFilter, m.minLod, m.maxLod, m.lodBias, m.biasClamp, m.edgeLod,
                    m.maxAniso);
}

}  // namespace

void GX__InitTexObjLOD_80170a4c(uint32_t object, uint32_t minFilter, uint32_t magFilter, float minLod, float maxLod,
                                float lodBias, uint32_t biasClamp, uint32_t edgeLod, uint32_t maxAniso) {
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  GXTexObj_* host = GetHostTexObj(object);
  // Negative limits become 0 and the minimum is held to the maximum: 5 and 3 give 3 and 3. The cap
  // to the levels the texture really has is left to the load, which knows the size.
  const float maxL = maxLod > 0 ? maxLod : 0.0f;
  const float minL = minLod < 0 ? 0.0f : std::min(minLod, maxL);
  TexObjMeta& m = slot.meta;
  m.minFilter = minFilter, m.magFilter = magFilter, m.maxLod = maxL, m.minLod = minL, m.lodBias = lodBias;
  m.biasClamp = biasClamp != 0, m.edgeLod = edgeLod != 0, m.maxAniso = maxAniso;
  GXInitTexObjLOD(host, minFilter, magFilter, minL, maxL, lodBias, biasClamp != 0, edgeLod != 0, maxAniso);
  // Filter numbers beyond the table get code 4, the one for filter 1; the metadata keeps the
  // number as passed.
  const uint32_t code = minFilter <= 5 ? kGxToHwMinFilter[minFilter] : 4;
  // The mask keeps the wrap modes in bits 0-3, bit 18 and bits 22-31. The bias is a signed byte in
  // 1/32 steps at bit 9, so -1.5 becomes -48, or 0xD0. Bit 8 is inverted: it is set when edgeLod
  // is off.
  UpdateGuestWord(object, 0xFFC4000F,
                  (magFilter & 1) << 4 | code << 5 | (biasClamp != 0) << 21 | (edgeLod ? 0u : 1u) << 8 |
                      (uint32_t(int32_t(lodBias * 32)) & 0xFF) << 9 | (maxAniso & 3) << 19);
  // Both limits are in sixteenths, the maximum in bits 8-15 and the minimum in bits 0-7: 6.0 and
  // 0.5 give 0x6008.
  UpdateGuestWord(object + 4, 0xFFFF0000,
                  ((uint32_t(int32_t(maxL * 16)) << 8) & 0xFFFF) | (uint32_t(int32_t(minL * 16)) & 0xFF));
}

void GX__InitTexObjWrapMode_80170b50(uint32_t object, uint32_t wrapS, uint32_t wrapT) {
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  GXTexObj_* host = GetHostTexObj(object);
  slot.meta.wrapS = wrapS, slot.meta.wrapT = wrapT;
  // Two bits for each mode, S lowest: S 1 and T 2 give 0x9. The metadata and the host receive the
  // full values.
  UpdateGuestWord(object, ~0xFu, (wrapS & 3) | ((wrapT << 2) & 0xC));
  GXInitTexObjWrapMode(host, wrapS, wrapT);
}

void GX__InitTexObjTlut_80170b64(uint32_t object, uint32_t tlutName) {
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  GXTexObj_* host = GetHostTexObj(object);
  // With the metadata already changed, the load sees no reason to reinitialise; the new name still
  // differs from the one in g_boundTexMaps, and that forces the host load.
  slot.meta.tlutName = tlutName;
  GXInitTexObjTlut(host, tlutName);
  UpdateGuestWord(object + 24, 0, tlutName);
}

void GX__InitTexObjFilter_80170b6c(uint32_t object, uint32_t minFilter, uint32_t magFilter) {
  // The index is masked to three bits, hence eight entries. Filters 6 and 7 give code 0 here,
  // whereas the LOD call gives them code 4.
  static constexpr uint32_t kCodes[8] = {0, 4, 1, 5, 2, 6, 0, 0};
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  slot.meta.minFilter = minFilter, slot.meta.magFilter = magFilter;
  // Replaces bits 4-7 only: minification 5 with magnification 1 gives 0x10 + 0xC0 = 0xD0. A
  // magnification value other than 1 leaves bit 4 clear.
  UpdateGuestWord(object, ~0xF0u, (magFilter == 1 ? 1u : 0u) << 4 | kCodes[minFilter & 7] << 5);
  ReapplyLod(object, slot.meta);
}

void GX__InitTexObjLODBias_80170b94(uint32_t object, float lodBias) {
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  // The limits fit the signed byte in 1/32 steps: 3.99 becomes 127 and -4 becomes -128. A bias of
  // 4.0 would give 128, whose byte reads as -4.
  const float bias = std::clamp(lodBias, -4.0f, 3.99f);
  slot.meta.lodBias = bias;
  UpdateGuestWord(object, ~0x1FE00u, (uint32_t(int32_t(bias * 32)) & 0xFF) << 9);
  ReapplyLod(object, slot.meta);
}

void GX__InitTexObjUserData_80170be8(uint32_t object, uint32_t userData) {
  std::lock_guard lock(g_texObjMutex);
  TexObjSlot& slot = SlotForChange(object);
  slot.meta.userData = userData;
  // Guest memory and metadata keep the guest address, while the host object receives a translated
  // pointer. Without a host object only the first two change, and the load passes the value on
  // when it initialises one.
  UpdateGuestWord(object + 16, 0, userData);
  if (GXTexObj_* host = TryGetHostTexObj(object)) GXInitTexObjUserData(host, GuestToHostPtr(userData, 0));
}
