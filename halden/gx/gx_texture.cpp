// Texture and palette objects: console register words plus the host pointer,
// identity and data version the renderer keys its caches on.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include <absl/container/flat_hash_map.h>
#include <xxhash.h>

#include "halden/gfx/texture_replacement.h"
#include "halden/gx/gx_api_internal.h"
#include "halden/log.h"

using namespace halden::gx::api;

namespace {
// Builds texture and palette objects in memory, lets callers edit them, and sends them on load,
// first as register writes and then as an extended packet. Init has to come first, because it
// resets the whole object and assigns an id; the setters then patch single bit fields in the
// stored words. Ids come from two global counters, and a table also remembers palette identities,
// so initializing the same palette again finds its earlier one. A setter's change reaches the
// command stream only when the object is loaded again.
const halden::Module Log{"halden::gx"};

// Palette contents are deliberately not part of the key: the same pointer, format and count with
// new colors must find the same entry, whose stored hash then reveals the change.
struct TlutKey {
  const void* data;
  u32 format;
  u16 entries;
  bool operator==(const TlutKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const TlutKey& k) {
    return H::combine(std::move(h), k.data, k.format, k.entries);
  }
};
struct TlutIdentity {
  u32 identity;
  u32 version;
  u64 hash;
};
absl::flat_hash_map<TlutKey, TlutIdentity> sTlutIdentities;
// One counter serves all repointed palettes. Objects with equal keys share an identity, so
// separate counters could give different data the same identity and version.
u32 sNextRepointedTlutDataVersion = 0;

constexpr u8 GXTexMode0Ids[8] = {0x80, 0x81, 0x82, 0x83, 0xA0, 0xA1, 0xA2, 0xA3};
constexpr u8 GXTexMode1Ids[8] = {0x84, 0x85, 0x86, 0x87, 0xA4, 0xA5, 0xA6, 0xA7};
constexpr u8 GXTexImage0Ids[8] = {0x88, 0x89, 0x8A, 0x8B, 0xA8, 0xA9, 0xAA, 0xAB};
constexpr u8 GXTexImage1Ids[8] = {0x8C, 0x8D, 0x8E, 0x8F, 0xAC, 0xAD, 0xAE, 0xAF};
constexpr u8 GXTexImage2Ids[8] = {0x90, 0x91, 0x92, 0x93, 0xB0, 0xB1, 0xB2, 0xB3};
constexpr u8 GXTexImage3Ids[8] = {0x94, 0x95, 0x96, 0x97, 0xB4, 0xB5, 0xB6, 0xB7};
constexpr u8 GXTexTlutIds[8] = {0x98, 0x99, 0x9A, 0x9B, 0xB8, 0xB9, 0xBA, 0xBB};
constexpr u8 GX2HWFiltConv[6] = {0, 4, 1, 5, 2, 6};

// The range check keeps the table read in bounds; an unknown filter becomes code 0.
u32 hw_filter(u32 f) { return f < 6 ? GX2HWFiltConv[f] : 0; }

// LOD × 16 clamped to 0-10 levels.
u32 lod_field(float lod) {
  // Written as a negated comparison so that NaN also yields 0. Fractions are truncated to
  // sixteenths: 2.5 gives 40, and the cap of 10 gives 160, which fits the 8-bit field.
  if (!(lod > 0.0f)) return 0;
  return u32(std::min(lod, 10.0f) * 16.0f);
}
u32 bias_field(float bias) {
  // NaN is replaced first because converting it to an integer is undefined. The result is a signed
  // byte in 1/32 steps: -1.0 gives -32, stored as 0xE0, and the upper limit 3.99 gives 127, where
  // 4.0 would give 128 and read as negative.
  const float b = std::isnan(bias) ? 0.0f : std::clamp(bias, -4.0f, 3.99f);
  return u32(std::int32_t(b * 32.0f)) & 0xFF;
}

}  // namespace

namespace halden::gx::api {
u32 g_nextTexObjId = 1;
u32 g_nextTlutObjId = 1;
}  // namespace halden::gx::api

namespace {

u32 next_id(u32& counter, const char* what) {
  // The counter starts at 1 and reaches 0 only by wrapping after 0xFFFFFFFF, so 0 here means the
  // ids are used up. Zero is also what the destroy functions store.
  if (counter == 0) Log.fatal("{}", what);
  return counter++;
}

// Stays within 1 to 0x7FFFFFFF, leaving the top bit free for GXInitTlutObjData to mark repointed
// palettes.
u32 next_version(u32 v) { return v >= 0x7FFFFFFF ? 1 : v + 1; }

void init_tex_obj(GXTexObj_* obj, const void* data, u16 width, u16 height, u32 format, u32 wrapS,
                  u32 wrapT, bool mipmap) {
  *obj = GXTexObj_{};
  // Sizes are stored minus one in 10 bits, so 1024 fits as 0x3FF. The top byte is a placeholder
  // until GXLoadTexObj stamps in the register number.
  obj->image0 = 0xFF000000u | (u32(width - 1) & 0x3FF) | (u32(height - 1) & 0x3FF) << 10 |
                (format & 0xF) << 20;
  obj->width = width;
  obj->height = height;
  obj->format = format;
  obj->tlut = 0;
  // Bit 4 selects magnification filter 1. The minification field in bits 5 to 7 starts as 6 with
  // mipmaps and 4 without, the codes hw_filter gives for filters 5 and 1.
  obj->mode0 = (wrapS & 3) | (wrapT & 3) << 2 | 0x10 | (mipmap ? 0xC0u : 0x80u);
  obj->mode1 = 0;
  if (mipmap) {
    const u32 m = std::max<u32>(width, height);
    // The maximum LOD is the base-2 logarithm of the larger side, in sixteenths: 256 by 64 gives
    // 8, stored as 128 in bits 8 to 15.
    const int lg = m == 0 ? -1 : 31 - std::countl_zero(m);
    obj->mode1 = (u32(lg * 16) & 0xFF) << 8;
  }
  // Bit 0 means mipmapped; bit 1 means no palette, which makes GXLoadTexObj skip the palette
  // register.
  obj->flags = mipmap ? 3 : 2;
  obj->id = next_id(g_nextTexObjId, "texObj ID overflow");
  obj->dataVersion = 1;
  obj->data = data;
}
}  // namespace

void GXInitTexObj(GXTexObj_* obj, const void* data, u16 width, u16 height, u32 format, u32 wrapS,
                  u32 wrapT, bool mipmap) {
  init_tex_obj(obj, data, width, height, format, wrapS, wrapT, mipmap);
}

void GXInitTexObjCI(GXTexObj_* obj, const void* data, u16 width, u16 height, u32 format, u32 wrapS,
                    u32 wrapT, bool mipmap, u32 tlutName) {
  init_tex_obj(obj, data, width, height, format, wrapS, wrapT, mipmap);
  // Must follow init_tex_obj, which clears the palette name and sets the no-palette flag that the
  // next line drops.
  obj->tlut = tlutName;
  obj->flags = mipmap ? 1 : 0;
}

void GXInitTexObjLOD(GXTexObj_* obj, u32 minFilter, u32 magFilter, float minLod, float maxLod,
                     float lodBias, bool biasClamp, bool edgeLod, u32 maxAniso) {
  u32 m = obj->mode0;
  m = set_field(m, 4, 1, magFilter == 1);
  m = set_field(m, 5, 3, hw_filter(minFilter));
  // The edge LOD bit is stored inverted, so enabling it clears bit 8.
  m = set_field(m, 8, 1, !edgeLod);
  m = set_field(m, 9, 8, bias_field(lodBias));
  m = set_field(m, 19, 2, maxAniso);
  m = set_field(m, 21, 1, biasClamp);
  obj->mode0 = m;
  obj->mode1 = set_field(set_field(obj->mode1, 0, 8, lod_field(minLod)), 8, 8, lod_field(maxLod));
}

void GXInitTexObjData(GXTexObj_* obj, const void* data) {
  obj->data = data;
  // The id stays and only the version moves, so passing the same pointer again still marks the
  // texels as changed.
  ++obj->dataVersion;
}
void GXInitTexObjWrapMode(GXTexObj_* obj, u32 wrapS, u32 wrapT) {
  obj->mode0 = set_field(set_field(obj->mode0, 0, 2, wrapS), 2, 2, wrapT);
}
void GXInitTexObjFilter(GXTexObj_* obj, u32 minFilter, u32 magFilter) {
  obj->mode0 = set_field(set_field(obj->mode0, 4, 1, magFilter == 1), 5, 3, hw_filter(minFilter));
}
void GXInitTexObjMinLOD(GXTexObj_* obj, float minLod) {
  obj->mode1 = set_field(obj->mode1, 0, 8, lod_field(minLod));
}
void GXInitTexObjMaxLOD(GXTexObj_* obj, float maxLod) {
  obj->mode1 = set_field(obj->mode1, 8, 8, lod_field(maxLod));
}
void GXInitTexObjLODBias(GXTexObj_* obj, float bias) {
  obj->mode0 = set_field(obj->mode0, 9, 8, bias_field(bias));
}
void GXInitTexObjBiasClamp(GXTexObj_* obj, bool clamp) {
  obj->mode0 = set_field(obj->mode0, 21, 1, clamp);
}
void GXInitTexObjEdgeLOD(GXTexObj_* obj, bool edgeLod) {
  obj->mode0 = set_field(obj->mode0, 8, 1, !edgeLod);
}
void GXInitTexObjMaxAniso(GXTexObj_* obj, u32 maxAniso) {
  obj->mode0 = set_field(obj->mode0, 19, 2, maxAniso);
}
void GXInitTexObjTlut(GXTexObj_* obj, u32 tlutName) { obj->tlut = tlutName; }
void GXInitTexObjUserData(GXTexObj_* obj, void* userData) { obj->userData = userData; }

const void* GXGetTexObjData(const GXTexObj_* obj) { return obj->data; }
u16 GXGetTexObjWidth(const GXTexObj_* obj) {
  // A zero width falls back to the register field. Adding one can carry out of the 10 bits, hence
  // the mask: a width of 0, encoded as 0x3FF, comes back as 0.
  return u16(obj->width != 0 ? obj->width : (obj->image0 + 1) & 0x3FF);
}
u16 GXGetTexObjHeight(const GXTexObj_* obj) {
  return u16(obj->height != 0 ? obj->height : ((obj->image0 >> 10) + 1) & 0x3FF);
}
u32 GXGetTexObjFmt(const GXTexObj_* obj) {
  return obj->format != 0xFFFFFFFFu ? obj->format : get_field(obj->image0, 20, 4);
}
u32 GXGetTexObjWrapS(const GXTexObj_* obj) { return get_field(obj->mode0, 0, 2); }
u32 GXGetTexObjWrapT(const GXTexObj_* obj) { return get_field(obj->mode0, 2, 2); }
bool GXGetTexObjMipMap(const GXTexObj_* obj) { return obj->flags & 1; }
u32 GXGetTexObjTlut(const GXTexObj_* obj) { return obj->tlut; }
void* GXGetTexObjUserData(const GXTexObj_* obj) { return obj->userData; }

void GXLoadTexObj(GXTexObj_* obj, u32 map) {
  if (map > 7) return;  // eight texture maps
  // Replaces only the top byte, so one object can be loaded into different maps in turn. The
  // object itself is modified, which is why it is not const.
  auto stamp = [](u32 w, u8 reg) { return (w & 0xFFFFFF) | u32{reg} << 24; };
  obj->mode0 = stamp(obj->mode0, GXTexMode0Ids[map]);
  obj->mode1 = stamp(obj->mode1, GXTexMode1Ids[map]);
  obj->image0 = stamp(obj->image0, GXTexImage0Ids[map]);
  obj->image3 = stamp(obj->image3, GXTexImage3Ids[map]);
  write_bp(obj->mode0);
  write_bp(obj->mode1);
  write_bp(obj->image0);
  write_bp(u32{GXTexImage1Ids[map]} << 24);
  write_bp(u32{GXTexImage2Ids[map]} << 24);
  write_bp(obj->image3);
  if (!(obj->flags & 2)) write_bp(u32{GXTexTlutIds[map]} << 24 | (obj->tlut & 0xFFFFFF));
  __gx->texImage0[map] = obj->image0;
  __gx->texMode0[map] = obj->mode0;
  __gx->dirtyState |= kGXDirtySUTex;
  __gx->bpSent = 1;
  // The register words have 24 payload bits, too few for a host pointer, so the pointer, id and
  // version travel in this packet.
  ExtPacket(0x0030)
      .u8v(u8(map))
      .ptr(obj->data)
      .u32v(GXGetTexObjWidth(obj))
      .u32v(GXGetTexObjHeight(obj))
      .u32v(GXGetTexObjFmt(obj))
      .u32v(obj->tlut)
      .u8v(obj->flags & 1)
      .u32v(obj->id)
      .u32v(obj->dataVersion)
      .send();
}

void GXInitTlutObj(GXTlutObj* tlut, const void* data, u32 format, u16 entries) {
  std::memset(tlut, 0, sizeof *tlut);
  tlut->data = data;
  tlut->format = format;
  tlut->numEntries = entries;
  u32 identity, version;
  if (data && entries != 0) {
    // Each entry is two bytes, so data must be readable for twice the entry count.
    const u64 hash = XXH3_64bits(data, std::size_t{entries} * 2);
    // Bounds the table. This must happen before the lookup, since clearing invalidates iterators;
    // palettes seen earlier get a new identity on their next init.
    if (sTlutIdentities.size() >= 4096) sTlutIdentities.clear();
    const TlutKey key{data, format, entries};
    auto it = sTlutIdentities.find(key);
    if (it != sTlutIdentities.end()) {
      // Unchanged contents keep their version. Three inits with contents A, A, B under one key
      // yield versions 1, 1, 2.
      if (it->second.hash != hash) {
        it->second.hash = hash;
        it->second.version = next_version(it->second.version);
      }
    } else {
      it = sTlutIdentities.emplace(key, TlutIdentity{next_id(g_nextTlutObjId, "tlutObj ID overflow"), 1, hash}).first;
    }
    identity = it->second.identity;
    version = it->second.version;
  } else {
    // Without data there is nothing to hash or share, so each such call takes a fresh identity.
    identity = next_id(g_nextTlutObjId, "tlutObj ID overflow");
    version = 1;
  }
  tlut->identity = identity;
  tlut->dataVersion = version;
  tlut->reg0 = format << 10;
  tlut->reg1 = 0x64000000;
  halden::gfx::texture_replacement::register_tlut(tlut, data, format, entries);
}

void GXInitTlutObjData(GXTlutObj* tlut, const void* data) {
  tlut->data = data;
  sNextRepointedTlutDataVersion = next_version(sNextRepointedTlutDataVersion);
  // The set top bit keeps these versions apart from the hashed ones, which never exceed
  // 0x7FFFFFFF. The contents are not hashed here.
  tlut->dataVersion = sNextRepointedTlutDataVersion | 0x80000000u;
}

void GXLoadTlut(const GXTlutObj* tlut, u32 slot) {
  __GXFlushTextureState();
  write_bp(tlut->reg1);
  // The entry count minus one starts at bit 10: 256 entries give 0x3FC00. The slot mask leaves
  // bits 10 to 19 clear for it.
  write_bp(0x65000000u | ((u32(tlut->numEntries) - 1) << 10 & 0xFFFFFF) | (slot & 0xF003FF));
  __GXFlushTextureState();
  ExtPacket(0x0031)
      .u8v(u8(slot))
      .ptr(tlut->data)
      .u32v(tlut->format)
      .u16v(tlut->numEntries)
      .u32v(tlut->identity)
      .u32v(tlut->dataVersion)
      .send();
  halden::gfx::texture_replacement::load_tlut(tlut, slot);
}

void GXInvalidateTexAll() { ExtPacket(0x0035).send(); }

// Clears only the local id and sends nothing, unlike the palette version below.
void GXDestroyTexObj(GXTexObj_* obj) { obj->id = 0; }

void GXDestroyTlutObj(GXTlutObj* tlut) {
  // Makes a second destroy of the same object do nothing.
  if (tlut->identity == 0) return;
  ExtPacket(0x0033).u32v(tlut->identity).send();
  tlut->identity = 0;
}

void GXDestroyCopyTex(const void* ptr) {
  if (ptr) ExtPacket(0x0034).ptr(ptr).send();
}

