// Sampled textures of a draw and the caches behind them: a guest texture is
// converted and uploaded once and reused while its bytes stay the same.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <xxhash.h>

#include "halden/gfx/gx.h"
#include "halden/gfx/device.h"
#include "halden/gfx/tex_palette_conv.h"
#include "halden/gfx/texture.h"
#include "halden/gfx/texture_decode.h"
#include "halden/gfx/texture_replacement.h"
#include "halden/gfx/copy_textures.h"
#include "halden/gfx/logical_render_state.h"
#include "halden/gfx/texture_format.h"
#include "halden/host_memory.h"
#include "halden/log.h"

namespace halden::gx {
namespace {

// Picks the GPU texture for each texture map a shader samples: an EFB copy, a copy expanded
// through its palette, or guest bytes converted and uploaded. resolve_sampled_textures tries the
// per-map memos first, then the shared caches, and decodes only when these miss. Cache entries
// carry the validation revision; invalidate_static_texture_cache raises it, so the next use of a
// source entry compares write generations or hashes again. A second counter tells when a
// remembered "no copy here" must be looked up again. Palettes list the texture objects built from
// them so that a changed palette can drop them. Nothing here locks this shared state, so calls
// must not overlap.
const Module Log{"halden::gfx::gx"};
using TexPtr = std::shared_ptr<gfx::TextureRef>;
// Stands for "no write generation known" and must never count as a match: two unknown generations
// say nothing about the bytes, so the checks fall back to hashing.
constexpr u64 kNoGeneration = ~u64{0};
constexpr u32 kCopyFormat = 0x26;

// Stamped into cache entries when they are stored or checked. An entry that carries the current
// number is reused without looking at its bytes; a lower one must be checked again.
u64 s_validationRevision = 1;
// Counts cache activity since the last invalidation. At zero invalidate_static_texture_cache
// returns at once, so a path that stamps entries with the revision must raise this too, or they
// would stay current through the next invalidation.
u64 s_textureCacheStamps = 0;
u64 s_copyTextureStateRevision = 1;  // the copy-texture cache raises it

// Latest texture of one texture object, keyed by its id. tlutIdentity is 0 for textures made
// without a palette; otherwise the palette's entry in tluts lists this id among its dependents.
struct CachedTextureEntry {
  TexPtr texture;
  u32 dataVersion = 0, tlutIdentity = 0, tlutRepointId = 0;
  u64 revision = 0;
};
// A colour-indexed EFB copy expanded through one palette on the GPU.
struct DynamicPaletteKey {
  // Compared by address and not owned. Entries must go when the source texture does, or a new
  // texture at the same address would match them; drop_dynamic_palettes_of does this.
  const gfx::TextureRef* source;
  u32 width, height, format;
  bool operator==(const DynamicPaletteKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const DynamicPaletteKey& k) {
    return H::combine(std::move(h), k.source, k.width, k.height, k.format);
  }
};
struct DynamicPaletteEntry {
  TexPtr texture;
  u32 copyResolveCount = 0, tlutRepointId = 0;
};
// State of one palette identity. An entry may exist without a texture, just to hold dependents:
// the ids of texture objects whose cached texture was built with this palette.
struct TlutObjectCache {
  TexPtr texture;
  u32 repointId = 0;
  u64 hash = 0, revision = 0, generation = kNoGeneration;
  absl::flat_hash_map<DynamicPaletteKey, DynamicPaletteEntry> dynamicPalettes;
  absl::flat_hash_set<u32> dependents;
};

// Names a guest texture by address and shape, not by content. Changed bytes at the same address
// give the same key, which is why the source entries also keep a hash and a generation.
struct StaticTextureKey {
  const void* data;
  u32 width, height, mips, format, dataVersion;
  bool operator==(const StaticTextureKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const StaticTextureKey& k) {
    return H::combine(std::move(h), k.data, k.width, k.height, k.mips, k.format, k.dataVersion);
  }
};
struct StaticPaletteTextureKey {
  StaticTextureKey base;
  const void* tlutData;
  u32 tlutFormat, tlutEntries, tlutRepointId;
  bool operator==(const StaticPaletteTextureKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const StaticPaletteTextureKey& k) {
    return H::combine(std::move(h), k.base, k.tlutData, k.tlutFormat, k.tlutEntries, k.tlutRepointId);
  }
};
struct StaticTextureSourceEntry {
  TexPtr texture;
  u64 hash = 0, size = 0, revision = 0, generation = kNoGeneration;
};
struct StaticPaletteTextureSourceEntry {
  TexPtr texture;
  u64 hash = 0, tlutHash = 0;
  u32 size = 0, tlutSize = 0;
  u64 revision = 0, generation = kNoGeneration, tlutGeneration = kNoGeneration;
};
// One slot of a direct-mapped table in front of the sources map. It matches only within the
// validation revision that filled it, so a hit needs no byte check.
struct FrontSlot {
  bool valid = false;
  u64 hash = 0, revision = 0;
  StaticTextureKey key{};
  TexPtr texture;
};

// Everything of a texture object that decides its binding. The flags are part of it, so the 0x80
// mark set by an eviction makes a remembered identity miss.
struct TextureResolveIdentity {
  const void* data;
  u32 mode0, mode1, image0, image3, width, height, format, tlut, id, dataVersion;
  u8 flags;
  u8 pad[3];
  bool operator==(const TextureResolveIdentity& o) const { return std::memcmp(this, &o, sizeof(*this)) == 0; }
};
// A finished binding, shared by all eight maps. It holds for one copy revision and one validation
// revision; after either moves, the slot no longer matches but keeps its texture until it is
// overwritten or released.
struct IdentitySlot {
  bool valid = false;
  u64 hash = 0, copyRevision = 0, validationRevision = 0;
  TextureResolveIdentity identity{};
  gfx::TextureBind binding;
};

// The arrays of 8 that start with "last" are indexed by texture map and remember what that map
// resolved to last time. The sourceKeyMemo arrays are indexed by the low three bits of a texture
// object id instead.
struct Caches {
  absl::flat_hash_map<u32, CachedTextureEntry> objects;
  absl::flat_hash_map<u32, TlutObjectCache> tluts;
  absl::flat_hash_map<StaticTextureKey, StaticTextureSourceEntry> sources;
  absl::flat_hash_map<StaticPaletteTextureKey, StaticPaletteTextureSourceEntry> paletteSources;
  FrontSlot front[256];
  // The source key an object id used last, so that evicting the object can also erase its source
  // entry. Only the latest key for each id is kept.
  absl::flat_hash_map<u32, StaticTextureKey> texObjSourceKeys;
  absl::flat_hash_map<u32, StaticPaletteTextureKey> texObjPaletteSourceKeys;
  std::pair<u32, StaticTextureKey> sourceKeyMemo[8]{};
  std::pair<u32, StaticPaletteTextureKey> paletteSourceKeyMemo[8]{};
  IdentitySlot identities[2048];
  TextureResolveIdentity lastIdentity[8]{};
  bool lastIdentityValid[8]{};
  // Copy revision at which this map was last found to have no copy. Zero means "look again", which
  // works because the bump function skips zero.
  u64 lastNoCopyResolveRevision[8]{};
  StaticTextureKey lastStaticKey[8]{};
  bool lastStaticKeyValid[8]{};
  u64 lastStaticSourceNoCopyRevision[8]{};
};
// Allocated once and never deleted, so no destructor releases GPU handles while the process shuts
// down.
Caches& caches() {
  static Caches* c = new Caches;
  return *c;
}

void clear_front(Caches& c) {
  for (FrontSlot& f : c.front) f = FrontSlot{};
}
void clear_memos(Caches& c) {
  for (u32 m = 0; m < 8; ++m) {
    c.lastIdentityValid[m] = false;
    c.lastStaticKeyValid[m] = false;
    c.lastNoCopyResolveRevision[m] = 0;
    c.lastStaticSourceNoCopyRevision[m] = 0;
  }
}

u64 generation_of(const void* p, u64 size) {
  return size && g_guestWriteGenerationHook ? g_guestWriteGenerationHook(p, size) : kNoGeneration;
}
u64 hash_of(const void* p, u64 size) { return size && p ? XXH3_64bits_withSeed(p, size, 0) : 0; }

u64 texel_size(const void* p, u32 width, u32 height, u32 format, u32 mips) {
  if (!p || !width || !height || !mips) return 0;
  // The casts cut sides to 16 bits. That does no harm here because texture_source_ok turns away
  // sides above 1024 before the bytes are read.
  return GXGetTexBufferSize(u16(width), u16(height), format, mips > 1, u8(mips - 1));
}

}  // namespace

// True when the bytes still match: by generation when known, else by hash.
bool texture_bytes_unchanged(const void* p, u64 size, u64 storedSize, u64 storedHash, u64& storedGeneration) {
  if (size != storedSize) return false;
  const u64 g = generation_of(p, size);
  // A known, equal generation settles the question without reading the bytes. Otherwise they are
  // hashed, and on a match the new generation is stored so that the next check can take this short
  // way.
  if (g != kNoGeneration && g == storedGeneration) return true;
  if (!p || hash_of(p, size) != storedHash) return false;
  storedGeneration = g;
  return true;
}

namespace {

void clear_texture_dependency(u32 id, u32 tlutIdentity) {
  if (!id || !tlutIdentity) return;
  Caches& c = caches();
  auto it = c.tluts.find(tlutIdentity);
  if (it == c.tluts.end()) return;
  it->second.dependents.erase(id);
  // An entry that held nothing but dependents goes with its last one; a palette texture or an
  // expanded copy keeps it alive.
  if (!it->second.texture && it->second.dynamicPalettes.empty() && it->second.dependents.empty()) c.tluts.erase(it);
}

// Records the texture under the object's id and moves the id from its former palette's dependents
// to the new one's. Objects with id 0 are not tracked and are left to the caches keyed by address.
void store_cached_texture(const GXTexObj_& obj, TexPtr texture, u32 tlutIdentity, u32 tlutRepointId) {
  if (obj.id == 0) return;
  Caches& c = caches();
  CachedTextureEntry& e = c.objects[obj.id];
  // Has to run before e.tlutIdentity is overwritten, since the old identity is the only way back
  // to the palette that still lists this id.
  if (e.tlutIdentity != tlutIdentity) clear_texture_dependency(obj.id, e.tlutIdentity);
  e.texture = std::move(texture);
  e.dataVersion = obj.dataVersion;
  e.tlutIdentity = tlutIdentity;
  e.tlutRepointId = tlutRepointId;
  e.revision = s_validationRevision;
  ++s_textureCacheStamps;
  if (tlutIdentity) c.tluts[tlutIdentity].dependents.insert(obj.id);
}

template <typename Key>
void record_key(absl::flat_hash_map<u32, Key>& map, std::pair<u32, Key>* memo, u32 id, const Key& key) {
  // Saves a map write when the same key is recorded again. Ids 9 and 17 share slot 1 and simply
  // displace each other. Code that erases from the map must reset the memo as well, or this early
  // return would keep the key from being put back.
  auto& slot = memo[id & 7];
  if (slot.first == id && slot.second == key) return;
  map[id] = key;
  slot = {id, key};
}

template <typename Map>
void drop_unreferenced(Map& map) {
  // A use count of 1 means the map is the sole owner. Textures also held by a binding, a front
  // slot, an identity slot or an object entry stay, so the map may remain above its limit.
  absl::erase_if(map, [](const auto& kv) { return !kv.second.texture || kv.second.texture.use_count() == 1; });
}

// A size or pointer from a texture packet that the decoder cannot trust.
bool texture_source_ok(const void* data, u32 width, u32 height, u64 bytes) {
  if (width >= 1 && width <= 1024 && height >= 1 && height <= 1024 && host_pointer_allowed(data, bytes)) return true;
  static bool warned = false;
  if (!warned) {
    warned = true;
    Log.report(HALDEN_LOG_WARNING, "texture {}x{} at {} ({} bytes) is outside guest memory or too large; left unbound",
               width, height, data, bytes);
  }
  return false;
}

// Level count from the upper LOD limit in mode1, held in sixteenths, capped at the full chain down
// to 1x1. For 64x32 the full chain is 7 levels; a limit byte of 0x40 gives 64 / 16 + 1 = 5, so 5
// are used. Without flag bit 0 there is one level.
u32 mip_count(const GXTexObj_& o, u32 width, u32 height) {
  if (!(o.flags & 1) || std::max(width, height) <= 1) return 1;
  const u32 full = 1 + u32(std::bit_width(std::max(width, height)) - 1);
  return std::min(full, ((o.mode1 >> 8 & 0xFF) / 16) + 1);
}

bool is_palette(u32 f) { return f == 8 || f == 9 || f == 10; }

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// The palette of slot S as a one-row texture, reused while the slot's bytes
// stay the same; a changed palette drops everything built from the old one.
TexPtr loaded_palette_texture(Caches& c, const TlutSlot& S, u32 tlutBytes) {
  TlutObjectCache* e = S.identity ? &c.tluts[S.identity] : nullptr;
  // The repoint id is compared before the bytes: a slot pointed elsewhere counts as changed even
  // if the new palette has equal contents.
  if (e && e->texture && e->repointId == S.repointId) {
    bool same = e->revision == s_validationRevision;
    if (!same && tlutBytes == 0) same = e->hash == 0;
    if (!same && tlutBytes) {
      const u64 g = generation_of(S.data, tlutBytes);
      same = g != kNoGeneration && g == e->generation;
      if (!same && hash_of(S.data, tlutBytes) == e->hash) {
        e->generation = g;
        same = true;
      }
    }
    if (same) {
      e->revision = s_validationRevision;
      ++s_textureCacheStamps;
      return e->texture;
    }
  }
  if (e) {
    e->dynamicPalettes.clear();
    // Only the id entries are dropped. The palette source entries stay, as they carry their own
    // palette hash to be checked against.
    for (u32 id : e->dependents) c.objects.erase(id);
    e->dependents.clear();
  }
  if (!host_pointer_allowed(S.data, tlutBytes)) return nullptr;
  TexPtr P = gfx::new_static_texture_2d(S.numEntries, 1, 1, gfx::tlut_texture_format(S.format),
                                        {static_cast<const u8*>(S.data), tlutBytes}, true, "Loaded TLUT");
  if (e) {
    e->texture = P;
    e->repointId = S.repointId;
    e->hash = hash_of(S.data, tlutBytes);
    e->generation = generation_of(S.data, tlutBytes);
    e->revision = s_validationRevision;
  }
  ++s_textureCacheStamps;
  return P;
}

// A colour-indexed copy expanded through its palette: converted again on the
// GPU only when the copy was resolved again or the palette repointed.
TexPtr dynamic_palette_texture(Caches& c, const TlutSlot& S, const GXState::CopyTextureRef& C, u32 width, u32 height,
                               u32 format) {
  // Comes first because a changed palette clears dynamicPalettes; an entry looked up earlier would
  // be a dangling reference.
  const TexPtr P = loaded_palette_texture(c, S, u32{S.numEntries} * 2);
  if (!P || !C.texture) return nullptr;
  TlutObjectCache& E = c.tluts[S.identity];
  // Pruning has to come before the lookup below, since erasing could remove the entry that d
  // refers to.
  if (E.dynamicPalettes.size() >= 32) drop_unreferenced(E.dynamicPalettes);
  DynamicPaletteEntry& d = E.dynamicPalettes[DynamicPaletteKey{C.texture.get(), width, height, format}];
  if (!d.texture) {
    // The result takes the size of the copy; the guest's width and height serve only as part of
    // the key. If creation fails, the empty entry stays and the next call tries again.
    d.texture = gfx::new_conv_texture(C.texture->size.width, C.texture->size.height, 6, "GX Dynamic Palette Texture");
    if (!d.texture) return nullptr;
  }
  if (d.copyResolveCount != C.resolveCount || d.tlutRepointId != S.repointId) {
    gfx::tex_palette_conv::ConvRequest r;
    r.variant = format == 8 ? 2 : 1;
    r.source = C.texture;
    r.palette = P;
    r.destination = d.texture;
    // The pass is only queued here. The counts are noted at once, so further draws with the same
    // copy and palette do not queue it a second time.
    gfx::queue_palette_conv(r);
    d.copyResolveCount = C.resolveCount;
    d.tlutRepointId = S.repointId;
  }
  return d.texture;
}

}  // namespace

void drop_dynamic_palettes_of(const absl::flat_hash_set<const gfx::TextureRef*>& sources) {
  for (auto& [identity, e] : caches().tluts)
    absl::erase_if(e.dynamicPalettes, [&](const auto& kv) { return sources.contains(kv.first.source); });
}

void clear_dynamic_palettes() {
  for (auto& [identity, e] : caches().tluts) e.dynamicPalettes.clear();
}

void release_texture_caches() {
  Caches& c = caches();
  c.objects.clear();
  c.tluts.clear();
  c.sources.clear();
  c.paletteSources.clear();
  clear_front(c);
  c.texObjSourceKeys.clear();
  c.texObjPaletteSourceKeys.clear();
  for (auto& m : c.sourceKeyMemo) m = {};
  for (auto& m : c.paletteSourceKeyMemo) m = {};
  // The identity slots own textures through their bindings, so they must be emptied for the
  // textures to be released.
  for (IdentitySlot& s : c.identities) s = IdentitySlot{};
  clear_memos(c);
}

void evict_texture_object(u32 id) {
  Caches& c = caches();
  if (auto it = c.objects.find(id); it != c.objects.end()) {
    // Reads the palette identity from the entry, so it must run before the erase. It touches only
    // the palette map, which leaves the iterator valid.
    clear_texture_dependency(id, it->second.tlutIdentity);
    c.objects.erase(it);
  }
  if (auto it = c.texObjSourceKeys.find(id); it != c.texObjSourceKeys.end()) {
    c.sources.erase(it->second);
    c.texObjSourceKeys.erase(it);
    if (c.sourceKeyMemo[id & 7].first == id) c.sourceKeyMemo[id & 7] = {};
    // Front slots are found by key hash, not by id, so the whole table is cleared rather than
    // searched for the erased source.
    clear_front(c);
  }
  if (auto it = c.texObjPaletteSourceKeys.find(id); it != c.texObjPaletteSourceKeys.end()) {
    c.paletteSources.erase(it->second);
    c.texObjPaletteSourceKeys.erase(it);
    if (c.paletteSourceKeyMemo[id & 7].first == id) c.paletteSourceKeyMemo[id & 7] = {};
  }
  // Marks copies of the object that are still loaded. With 0x80 set, resolve_sampled_textures
  // decodes without storing the result, so the evicted id does not get back into the caches.
  for (GXTexObj_& t : g_gxState.loadedTextures)
    if (t.id == id) t.flags |= 0x80;
}

void evict_tlut_object(u32 identity) {
  Caches& c = caches();
  if (auto it = c.tluts.find(identity); it != c.tluts.end()) {
    // Dependents are textures already converted with this palette's colours, so both their id
    // entries and their palette source entries go. The loop leaves the set itself alone; it
    // disappears with the palette entry.
    for (u32 id : it->second.dependents) {
      c.objects.erase(id);
      if (auto k = c.texObjPaletteSourceKeys.find(id); k != c.texObjPaletteSourceKeys.end()) {
        c.paletteSources.erase(k->second);
        c.texObjPaletteSourceKeys.erase(k);
        if (c.paletteSourceKeyMemo[id & 7].first == id) c.paletteSourceKeyMemo[id & 7] = {};
      }
    }
    c.tluts.erase(it);
  }
  for (TlutSlot& t : g_gxState.tluts)
    if (t.identity == identity) t.flags |= 0x80;
}

void invalidate_static_texture_cache() {
  if (s_textureCacheStamps == 0) return;
  s_textureCacheStamps = 0;
  Caches& c = caches();
  // On wrap-around, old stamps could equal new revision numbers, so everything is dropped and
  // counting restarts at 1.
  if (++s_validationRevision == 0) {
    s_validationRevision = 1;
    release_texture_caches();
  }
  // The per-map memos are trusted without a revision of their own, so they must be cleared here
  // for the next draw to reach the revision checks.
  clear_memos(c);
  // Pruning runs at every 64th revision and only for maps that have grown large. Objects come
  // first: removing them empties dependents, which lets the palette pass drop more, and the key
  // maps then lose ids that no longer have an object.
  if ((s_validationRevision & 63) == 0) {
    const u64 rev = s_validationRevision;
    if (c.objects.size() >= 1024) {
      absl::erase_if(c.objects, [&](const auto& kv) {
        // Entries unused for more than 128 revisions go. At revision 256 one stamped 128 stays
        // (difference 128) and one stamped 120 goes (136).
        if (rev - kv.second.revision <= 128) return false;
        const u32 id = kv.first, tlut = kv.second.tlutIdentity;
        // The palette entry is looked at after this erase completes.
        if (id && tlut) {
          auto t = c.tluts.find(tlut);
          if (t != c.tluts.end()) t->second.dependents.erase(id);
        }
        return true;
      });
    }
    if (c.tluts.size() >= 512) {
      absl::erase_if(c.tluts, [&](const auto& kv) {
        const TlutObjectCache& e = kv.second;
        return e.dependents.empty() && e.dynamicPalettes.empty() && (!e.texture || e.texture.use_count() == 1) &&
               rev - e.revision > 128;
      });
    }
    if (c.texObjSourceKeys.size() >= 2048) {
      absl::erase_if(c.texObjSourceKeys, [&](const auto& kv) { return !c.objects.contains(kv.first); });
      // The memos must not outlive the erased map entries, or record_key would take a key as
      // already recorded.
      for (auto& m : c.sourceKeyMemo) m = {};
    }
    if (c.texObjPaletteSourceKeys.size() >= 2048) {
      absl::erase_if(c.texObjPaletteSourceKeys, [&](const auto& kv) { return !c.objects.contains(kv.first); });
      for (auto& m : c.paletteSourceKeyMemo) m = {};
    }
  }
  g_gxState.stateDirty = true;
}

TextureCacheStats texture_cache_stats() {
  const Caches& c = caches();
  u64 dynamic = 0;
  for (const auto& [identity, e] : c.tluts) dynamic += e.dynamicPalettes.size();
  return {s_validationRevision, s_textureCacheStamps, c.objects.size(), c.tluts.size(), c.sources.size(),
          c.paletteSources.size(), dynamic};
}
void set_texture_validation_revision(u64 revision) { s_validationRevision = revision; }

u64 copy_texture_state_revision() { return s_copyTextureStateRevision; }
void set_copy_texture_state_revision(u64 revision) { s_copyTextureStateRevision = revision; }
void bump_copy_texture_state_revision() {
  if (++s_copyTextureStateRevision == 0) {
    // A restarted counter must not meet a remembered miss.
    s_copyTextureStateRevision = 1;
    Caches& c = caches();
    for (u64& r : c.lastNoCopyResolveRevision) r = 0;
    for (u64& r : c.lastStaticSourceNoCopyRevision) r = 0;
  }
}

std::vector<StaticTextureSource> static_texture_sources(const void* address) {
  std::vector<StaticTextureSource> out;
  const auto a = reinterpret_cast<std::uintptr_t>(address);
  for (const auto& [k, e] : caches().sources) {
    const auto d = reinterpret_cast<std::uintptr_t>(k.data);
    // Finds sources whose byte range contains the address, not just those that start there. With
    // data at 0x1000 and size 0x800, 0x17FF matches and 0x1800 does not. Testing a < d first keeps
    // the unsigned subtraction from wrapping.
    if (!e.texture || a < d || a - d >= e.size) continue;
    out.push_back({e.texture, k.data, k.width, k.height, k.format, k.mips, u32(e.size)});
  }
  return out;
}

// Fills s.textures for the maps the shader samples and leaves the others alone. Each map goes from
// the cheapest test to the dearest: same identity as last time, a shared finished binding, a copy
// lookup, the caches, and at last a decode.
void resolve_sampled_textures(const ShaderInfo& info) {
  static const bool noTexMemo = env_set("PIRROW_NO_TEXMEMO");
  static const bool qxmTexNoCache = env_set("QXM_TEX_NOCACHE");
  static const bool qxmTexNoCachePal = env_set("QXM_TEX_NOCACHE");
  static const bool texProbe = [] {
    if (env_set("PIRROW_TEX_PROBE")) return true;
    FILE* f = std::fopen("texprobe.txt", "r");
    if (f) std::fclose(f);
    return f != nullptr;
  }();
  static u32 probeMisses = 0;
  static auto* probeSeen = new absl::flat_hash_set<std::pair<const void*, const void*>>;

  // A new button-icon set: textures of the old set sit in these caches under
  // unchanged guest bytes, so revalidation alone would keep them; drop all.
  if (gfx::texture_replacement::take_button_icon_style_change()) {
    release_texture_caches();
    invalidate_static_texture_cache();
  }
  Caches& c = caches();
  GXState& s = g_gxState;
  // Read once, so all maps of this call are compared and stamped with the same copy revision.
  const u64 R = s_copyTextureStateRevision;
  for (u32 m = 0; m < 8; ++m) {
    if (!info.sampledTextures.test(m)) continue;
    const GXTexObj_& O = s.loadedTextures[m];
    gfx::TextureBind& B = s.textures[m];
    const u32 width = O.width ? O.width : ((O.image0 & 0x3FF) + 1) % 1024;
    const u32 height = O.height ? O.height : ((O.image0 >> 10 & 0x3FF) + 1) % 1024;
    u32 format = O.format == 0xFFFFFFFFu ? (O.image0 >> 20 & 0xF) : O.format;
    TextureResolveIdentity I{O.data,  O.mode0, O.mode1, O.image0, O.image3, width, height,
                             format,  O.tlut,  O.id,    O.dataVersion, O.flags, {}};
    if (noTexMemo) c.lastIdentityValid[m] = c.lastStaticKeyValid[m] = false;
    bool unchanged = false;
    // Copy formats never take this shortcut; their copy is looked up on every call.
    if (O.format != kCopyFormat && c.lastIdentityValid[m] && c.lastIdentity[m] == I) {
      unchanged = true;
      // Neither the object nor the set of copies has changed, so the binding from the last call
      // stands as it is.
      if (c.lastNoCopyResolveRevision[m] == R) continue;
    }
    // A copy format with no copy behind it decodes as image0's own format.
    if (O.format == kCopyFormat) {
      format = O.image0 >> 20 & 0xF;
      static bool warned = false;
      if (!warned && !find_copy_texture_for_texobj(O)) {
        warned = true;
        Log.report(HALDEN_LOG_WARNING, "texture at {} in a copy format without a copy; decoding it as format {}",
                   O.data, format);
      }
    }
    const u32 mips = mip_count(O, width, height);
    const u64 bytes = O.data ? texel_size(O.data, width, height, format, mips) : 0;
    const bool palette = is_palette(format);
    const bool staticEligible = O.data && !(O.flags & 0x80) && O.format != kCopyFormat && !palette;
    const StaticTextureKey K{O.data, width, height, mips, format, O.dataVersion};
    const u64 h = XXH3_64bits_withSeed(&I, sizeof(I), 0);
    if (staticEligible) {
      IdentitySlot& slot = c.identities[h & 2047];
      if (!noTexMemo && slot.valid && slot.hash == h && slot.copyRevision == R &&
          slot.validationRevision == s_validationRevision && slot.identity == I && slot.binding.texture) {
        B = slot.binding;
        ++s_textureCacheStamps;
        c.lastIdentity[m] = I;
        c.lastIdentityValid[m] = true;
        c.lastNoCopyResolveRevision[m] = R;
        c.lastStaticKey[m] = K;
        c.lastStaticKeyValid[m] = true;
        c.lastStaticSourceNoCopyRevision[m] = R;
        continue;
      }
      // The texels are the same and only other state, such as the sampler modes, has changed. The
      // bound texture is kept and just the texture object is replaced, so get_descriptor sees the
      // new modes.
      if (B.texture && c.lastStaticKeyValid[m] && c.lastStaticKey[m] == K && c.lastStaticSourceNoCopyRevision[m] == R) {
        B.texObj = O;
        B.texObj.format = B.texture->gxFormat == gfx::kNoGxFormat ? 0x46 : B.texture->gxFormat;
        c.lastIdentity[m] = I;
        c.lastIdentityValid[m] = true;
        c.lastNoCopyResolveRevision[m] = R;
        ++s_textureCacheStamps;
        continue;
      }
    }
    const GXState::CopyTextureRef* C = find_copy_texture_for_texobj(O);
    // The copy revision moved, but no copy matches this texture. The binding stays and the newer
    // revision is noted, so the next call can skip the lookup.
    if (unchanged && !C) {
      c.lastNoCopyResolveRevision[m] = R;
      continue;
    }
    // The right copy is already bound. Palette formats fall through instead, because the copy may
    // have been resolved again and need a new expansion.
    if (unchanged && C && !palette && B.texture == C->texture) {
      c.lastNoCopyResolveRevision[m] = 0;
      continue;
    }

    TexPtr T;
    const bool sourceOk = O.data && texture_source_ok(O.data, width, height, bytes);
    // A copy wins over guest memory. Guest bytes are used only when no copy matches and the size
    // and pointer pass the check.
    if (!palette && C) {
      T = C->texture;
    } else if (!palette && sourceOk) {
      const bool noCache = (O.flags & 0x80) || qxmTexNoCache || O.format == kCopyFormat;
      bool found = false;
      const u64 hk = absl::HashOf(K);
      if (!noCache) {
        if (O.id) {
          auto it = c.objects.find(O.id);
          // The entry must have been made without a palette and in this revision. An older one is
          // not used here; the source map below compares the bytes and can bring its texture back.
          if (it != c.objects.end() && it->second.texture && it->second.dataVersion == O.dataVersion &&
              it->second.tlutIdentity == 0 && it->second.revision == s_validationRevision) {
            T = it->second.texture;
            found = true;
          }
        }
        FrontSlot& f = c.front[hk & 255];
        if (!found && f.valid && f.hash == hk && f.revision == s_validationRevision && f.key == K && f.texture) {
          T = f.texture;
          if (O.id) record_key(c.texObjSourceKeys, c.sourceKeyMemo, O.id, K);
          found = true;
        }
        if (!found) {
          auto it = c.sources.find(K);
          if (it != c.sources.end()) {
            StaticTextureSourceEntry& e = it->second;
            // Within a revision the bytes are compared at most once. After a match the entry is
            // stamped and copied to the front slot, so later lookups stop earlier.
            if (e.revision == s_validationRevision || texture_bytes_unchanged(O.data, bytes, e.size, e.hash, e.generation)) {
              e.revision = s_validationRevision;
              if (O.id) record_key(c.texObjSourceKeys, c.sourceKeyMemo, O.id, K);
              c.front[hk & 255] = {true, hk, s_validationRevision, K, e.texture};
              ++s_textureCacheStamps;
              T = e.texture;
              found = true;
            } else {
              c.sources.erase(it);
              // Front slots hold their own reference to the texture, so the outdated one has to be
              // removed there too.
              clear_front(c);
            }
          }
        }
      }
      if (!found) {
        T = gfx::texture_replacement::find_replacement(O);
        if (!T) T = gfx::new_static_texture_2d(width, height, mips, format, {static_cast<const u8*>(O.data), bytes},
                                               false, "GX Static Texture");
        // Failed creations are not stored in the caches, and neither are textures with the 0x80
        // mark or in a copy format.
        if (!noCache && T) {
          store_cached_texture(O, T, 0, 0);
          if (c.sources.size() >= 512) {
            drop_unreferenced(c.sources);
            clear_front(c);
          }
          StaticTextureSourceEntry e;
          e.texture = T;
          e.size = bytes;
          e.generation = generation_of(O.data, bytes);
          e.hash = hash_of(O.data, bytes);
          e.revision = s_validationRevision;
          c.sources[K] = e;
          c.front[hk & 255] = {true, hk, s_validationRevision, K, T};
          ++s_textureCacheStamps;
          if (O.id) record_key(c.texObjSourceKeys, c.sourceKeyMemo, O.id, K);
        }
      }
    } else if (palette && O.tlut < 20 && s.tluts[O.tlut].data && C) {
      T = dynamic_palette_texture(c, s.tluts[O.tlut], *C, width, height, format);
    } else if (palette && O.tlut < 20 && s.tluts[O.tlut].data && !C && sourceOk) {
      const TlutSlot& S = s.tluts[O.tlut];
      const u32 tlutBytes = u32{S.numEntries} * 2;
      bool found = false;
      if (!qxmTexNoCachePal && O.id) {
        auto it = c.objects.find(O.id);
        if (it != c.objects.end() && it->second.texture && it->second.dataVersion == O.dataVersion &&
            it->second.tlutIdentity == S.identity && it->second.tlutRepointId == S.repointId &&
            it->second.revision == s_validationRevision) {
          T = it->second.texture;
          found = true;
        }
      }
      const bool cacheable = !(O.flags & 0x80) && !(S.flags & 0x80);
      const StaticPaletteTextureKey KP{K, S.data, S.format, S.numEntries, S.repointId};
      const bool useSource = !qxmTexNoCachePal && cacheable && host_pointer_allowed(S.data, tlutBytes);
      if (!found && useSource) {
        auto it = c.paletteSources.find(KP);
        if (it != c.paletteSources.end()) {
          auto& e = it->second;
          bool same = e.revision == s_validationRevision;
          if (!same && e.size == bytes && e.tlutSize == tlutBytes) {
            const u64 g = generation_of(O.data, bytes), tg = generation_of(S.data, tlutBytes);
            // Both halves must match, texels and palette. Two known, equal generations avoid the
            // hashing; otherwise both hashes must agree, and the generations are then refreshed
            // for the next check.
            same = (g != kNoGeneration && tg != kNoGeneration && g == e.generation && tg == e.tlutGeneration) ||
                   (hash_of(O.data, bytes) == e.hash && hash_of(S.data, tlutBytes) == e.tlutHash);
            if (same) {
              e.generation = g;
              e.tlutGeneration = tg;
            }
          }
          if (same) {
            e.revision = s_validationRevision;
            ++s_textureCacheStamps;
            if (O.id) {
              // Also files the texture under the object's id, so the next lookup in this revision
              // ends there, and lists the id as a dependent of the palette.
              store_cached_texture(O, e.texture, S.identity, S.repointId);
              record_key(c.texObjPaletteSourceKeys, c.paletteSourceKeyMemo, O.id, KP);
            }
            T = e.texture;
            found = true;
          } else {
            c.paletteSources.erase(it);
          }
        }
      }
      if (!found && host_pointer_allowed(S.data, tlutBytes)) {
        T = gfx::texture_replacement::find_replacement(O);
        if (!T) {
          // The texels are expanded through the palette on the CPU, so the upload below passes
          // host bytes with kNoGxFormat. An empty result leaves the map without a texture.
          gfx::ConvertedTexture conv = gfx::convert_texture_palette(
              format, width, height, mips, {static_cast<const u8*>(O.data), bytes}, S.format, S.numEntries,
              {static_cast<const u8*>(S.data), tlutBytes});
          if (conv.data.size) {
            T = gfx::new_static_texture_2d(width, height, mips, gfx::kNoGxFormat, conv.data.ref(), false,
                                           "GX Static Palette Texture");
            if (T) {
              T->gxFormat = gfx::kNoGxFormat;
              T->hasArbitraryMips = conv.hasArbitraryMips;
            }
          }
        }
        if (T && cacheable) {
          store_cached_texture(O, T, S.identity, S.repointId);
          // The source entry needs both hashes, so it is written only when the palette was
          // eligible for the lookup above as well.
          if (useSource) {
            if (c.paletteSources.size() >= 256) drop_unreferenced(c.paletteSources);
            StaticPaletteTextureSourceEntry e;
            e.texture = T;
            e.size = u32(bytes);
            e.tlutSize = tlutBytes;
            e.hash = hash_of(O.data, bytes);
            e.tlutHash = hash_of(S.data, tlutBytes);
            e.generation = generation_of(O.data, bytes);
            e.tlutGeneration = generation_of(S.data, tlutBytes);
            e.revision = s_validationRevision;
            c.paletteSources[KP] = e;
            if (O.id) record_key(c.texObjPaletteSourceKeys, c.paletteSourceKeyMemo, O.id, KP);
          }
        }
      }
    }

    if (texProbe) {
      if (!T && O.data) {
        if (probeMisses++ < 200)
          std::fprintf(stderr, "[texprobe] NO HANDLE map %u tex %p %ux%u fmt %u\n", m, O.data, width, height, format);
      } else if (T && probeSeen->size() < 4000 && probeSeen->insert({O.data, T.get()}).second) {
        std::fprintf(stderr, "[texprobe] frame %u tex %p %ux%u fmt %u from %s gpu %p\n", gfx::current_frame(), O.data,
                     width, height, format, C ? "copy" : "ram", static_cast<const void*>(T.get()));
      }
    }
    GXTexObj_ copy = O;
    // A map without a texture still gets a binding, with format 6 in its texture object. The audit
    // counts maps that had data separately from the total, which includes maps with no data.
    if (!T) {
      if (O.data) ++fifo::g_qxmAudit.nohandle;
      ++fifo::g_qxmAudit.texnull;
      if (palette) ++fifo::g_qxmAudit.palnull;
      copy.format = 6;
    } else {
      copy.format = T->gxFormat == gfx::kNoGxFormat ? 0x46 : T->gxFormat;
    }
    B = {T, copy};
    ++s_textureCacheStamps;
    // Remembered even when no texture was found. An unchanged object then stays unbound without
    // another attempt until the copy revision moves or the memos are cleared.
    c.lastIdentity[m] = I;
    c.lastIdentityValid[m] = true;
    // Zero after a copy makes the next call look it up again, since the copy can be replaced while
    // the texture object stays the same.
    c.lastNoCopyResolveRevision[m] = C ? 0 : R;
    // Only plain static textures are shared through the identity slots. Copies and palette
    // textures depend on state the identity does not hold, such as the palette's contents.
    if (!C && staticEligible && T) {
      c.lastStaticKey[m] = K;
      c.lastStaticKeyValid[m] = true;
      c.lastStaticSourceNoCopyRevision[m] = R;
      c.identities[h & 2047] = {true, h, R, s_validationRevision, I, B};
      ++s_textureCacheStamps;
    } else {
      c.lastStaticKeyValid[m] = false;
      c.lastStaticSourceNoCopyRevision[m] = 0;
    }
  }
}

}  // namespace halden::gx
