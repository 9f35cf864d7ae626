/*
 * Swaps game textures for image files supplied by the user. build_index scans the folders and maps
 * keys parsed from file names to paths; find_replacement hashes a texture object's bytes into the
 * same kind of key, looks it up, and loads the file into a cache that drops the least recently
 * used textures. Keys of paletted textures also need the palette, so register_tlut must have
 * copied it and load_tlut must have put it in its slot before the lookup. All state is in the
 * file-level variables below, without a lock; only the requested button icon style and its change
 * flag are atomic.
 */
#include "halden/gfx/texture_replacement.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <set>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <xxhash.h>

#include "halden/gfx/dds.h"
#include "halden/gfx/png.h"
#include "halden/gfx/texture.h"
#include "halden/gx_texture_object.h"
#include "halden/gfx/texture_format.h"
#include "halden/host_memory.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "halden/webgpu/device.h"

namespace halden::gfx::texture_replacement {
namespace {

namespace fs = std::filesystem;
const Module Log{"halden::gfx::texture_replacement"};

constexpr const char* kButtonIconStyles[3] = {"xbox", "playstation", "nintendo"};
constexpr uint64_t kCacheLimit = 0x100000000ull;  // 4 GiB of estimated GPU bytes
constexpr size_t kMaxPendingTluts = 4096;
constexpr uint32_t kTlutSlots = 20;
// Mods may link folders in; links are followed, but this deep and no deeper.
constexpr int kMaxWalkDepth = 32;

using Index = absl::flat_hash_map<RuntimeTextureKey, ReplacementIndexEntry>;

// A copy of one palette, made when it is registered, so later changes to the game's memory do not
// reach it. The tlut pointer serves as identity only: it is compared and never read through.
struct TlutMetadata {
  uint32_t byteSize = 0;
  uint32_t format = 0;
  uint16_t entries = 0;
  bool valid = false;
  const GXTlutObj* tlut = nullptr;
  ByteBuffer data;
};

// bytes is stored so that removal subtracts exactly what insertion added. lru points at this key's
// node in s_replacementLru; list iterators stay valid while other nodes move or go.
struct CacheEntry {
  std::shared_ptr<TextureRef> texture;
  uint64_t bytes = 0;
  std::list<RuntimeTextureKey>::iterator lru;
};

Index s_replacementIndex;
Index s_buttonIconIndex[3];
fs::path s_replacementRoot;
fs::path s_dumpRoot;
// The requested style, -1 for none. Lookups do not read it; they use s_appliedButtonIconStyle,
// which take_button_icon_style_change updates.
std::atomic<int32_t> s_buttonIconStyle{-1};
int32_t s_appliedButtonIconStyle = -1;
// Set from the BUTTON_ICONS environment variable. From 0 up it overrides whatever
// set_button_icon_style is given.
int32_t s_buttonIconForced = -1;
std::atomic<bool> s_buttonIconStyleChanged{false};

// Palettes registered but not yet loaded into a slot. load_tlut moves a record out of here.
absl::flat_hash_map<const GXTlutObj*, TlutMetadata> s_pendingTluts;
TlutMetadata s_loadedTluts[kTlutSlots];
absl::flat_hash_map<RuntimeTextureKey, CacheEntry> s_replacementCache;
// Most recently used key at the front. Each cached key has one node here, and
// s_replacementCacheBytes is the sum of the entries' sizes.
std::list<RuntimeTextureKey> s_replacementLru;
uint64_t s_replacementCacheBytes = 0;
uint64_t s_cacheLimit = kCacheLimit;
// Keys whose file could not be loaded. find_replacement skips them, so a bad file is not read from
// disk again at every lookup.
absl::flat_hash_set<RuntimeTextureKey> s_failedKeys;
absl::flat_hash_set<RuntimeTextureKey> s_reportedMisses;

bool replacements_on() { return g_config.textureReplacements; }
bool dumps_on() { return g_config.textureDumps; }

// A null or empty setting gives an empty path, and folders appended to it are then relative to the
// working directory.
fs::path config_folder(const char* utf8) { return utf8 && *utf8 ? fs_path_from_string(utf8) : fs::path(); }

// Empty fields are kept, so "a__b" gives three parts, and an empty string gives one empty part.
// The views point into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char c) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(c, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The copy goes element by element because u8string has its own character type in C++20.
std::string utf8_of(const fs::path& p) {
  const auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

bool has_image_extension(const fs::path& p) {
  const std::string ext = p.extension().string();
  return iequals_ascii(ext, ".dds") || iequals_ascii(ext, ".png");
}

// Device and inode identify a folder whatever path or link led to it.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};
std::optional<FileId> file_id(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// One root, depth first in name order, following links to folders but never
// entering one folder twice (a link cycle or a pack linked in twice).
class Walker {
 public:
  // seen is held by reference so that one set can span several roots: a folder reached from an
  // earlier root is not walked again.
  Walker(std::set<FileId>& seen, std::optional<FileId> dumpFolder) : seen_(seen), dumpFolder_(dumpFolder) {}
  template <typename OnFile>
  bool walk(const fs::path& dir, int depth, OnFile&& onFile) {
    const auto id = file_id(dir);
    // A folder that cannot be examined or was already visited is skipped without ending the walk.
    if (!id || !seen_.insert(*id).second) return true;
    // FileId has only operator<, so equality is spelled as neither one being smaller. This keeps
    // the dump folder out even when a link leads to it.
    if (dumpFolder_ && !(*id < *dumpFolder_) && !(*dumpFolder_ < *id)) return true;
    std::error_code ec;
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) return ec == std::errc::permission_denied;
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return false;  // an iteration error ends the root
      entries.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // shows up here.
    if (ec) return false;
    // Directory order is unspecified, and build_index keeps the first file for a key. Sorting
    // makes the winner the same on every run.
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) {
      std::error_code sec;
      const fs::file_status st = fs::status(p, sec);  // follows links
      if (sec) continue;
      if (fs::is_directory(st)) {
        // The root has depth 0, so folders down to depth 31 are read.
        if (depth + 1 >= kMaxWalkDepth) continue;
        if (!walk(p, depth + 1, onFile)) return false;
      } else if (fs::is_regular_file(st)) {
        onFile(p);
      }
    }
    return true;
  }

 private:
  std::set<FileId>& seen_;
  std::optional<FileId> dumpFolder_;
};

std::vector<fs::path> mod_texture_folders(const fs::path& configDir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(configDir / "mods", fs::directory_options::skip_permission_denied, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path d = it->path();
    std::error_code e;
    if (!fs::is_directory(d, e)) continue;
    // Any kind of entry named "disabled" switches the mod off, even a dangling link.
    if (fs::exists(fs::symlink_status(d / "disabled", e))) continue;
    if (fs::is_directory(d / "textures", e)) out.push_back(d / "textures");
  }
  // Descending order gives precedence to the later name: with mods "a" and "b" holding the same
  // key, the file from "b" is indexed first and stays.
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void clear_tlut(TlutMetadata& t) { t = TlutMetadata{}; }

// Unlinks one cache entry, keeping the byte count from going below zero.
void drop_cached(absl::flat_hash_map<RuntimeTextureKey, CacheEntry>::iterator it) {
  // The list node has to go before the map entry, since the iterator to it is stored in that
  // entry.
  s_replacementCacheBytes -= std::min(s_replacementCacheBytes, it->second.bytes);
  s_replacementLru.erase(it->second.lru);
  s_replacementCache.erase(it);
}

// A hit also moves the key to the front of the list. splice relinks the node without copying, so
// the iterator kept in the entry stays valid.
std::shared_ptr<TextureRef> find_cached_replacement(const RuntimeTextureKey& key) {
  auto it = s_replacementCache.find(key);
  if (it == s_replacementCache.end()) return nullptr;
  // touch: most recently used to the front
  s_replacementLru.splice(s_replacementLru.begin(), s_replacementLru, it->second.lru);
  return it->second.texture;
}

// Removes from the back until the total is within the limit. Callers that still hold a dropped
// texture keep it alive through their shared_ptr.
void evict_replacement_cache_if_needed() {
  while (s_replacementCacheBytes > s_cacheLimit && !s_replacementLru.empty()) {
    auto it = s_replacementCache.find(s_replacementLru.back());
    if (it == s_replacementCache.end()) {
      s_replacementLru.pop_back();
      continue;
    }
    drop_cached(it);
  }
}

// The key must not be cached yet, or its old list node and byte count would stay behind;
// find_replacement checks this first. A texture larger than the whole limit is evicted at once,
// but the caller's pointer still works.
void cache_replacement(const RuntimeTextureKey& key, const std::shared_ptr<TextureRef>& texture) {
  const uint64_t bytes = calc_texture_size(texture->format, texture->size.width, texture->size.height, texture->mipCount);
  s_replacementLru.push_front(key);
  s_replacementCache[key] = CacheEntry{texture, bytes, s_replacementLru.begin()};
  s_replacementCacheBytes += bytes;
  evict_replacement_cache_if_needed();
}

// Either failure, reading the file or creating the texture, records the key in s_failedKeys. The
// caller does the caching.
std::shared_ptr<TextureRef> load_replacement_texture(const RuntimeTextureKey& key, const ReplacementIndexEntry& entry) {
  std::optional<ConvertedTexture> loaded = load_replacement(entry);
  if (!loaded) {
    s_failedKeys.insert(key);
    return nullptr;
  }
  const std::string label = "TextureReplacement " + format_replacement_filename(key);
  auto texture = new_replacement_texture(loaded->width, loaded->height, loaded->mips,
                                         WGPUTextureFormat(loaded->format), label.c_str());
  if (!texture) {
    s_failedKeys.insert(key);
    return nullptr;
  }
  write_texture(*texture, loaded->data.ref());
  return texture;
}

void report_missing_key(const RuntimeTextureKey& key, const GXTexObj_& obj) {
  // Marked before the dump is tried, so each key gets one attempt, whether or not it succeeds.
  if (!s_reportedMisses.insert(key).second) return;
  if (dumps_on()) dump_editable_texture_dds(key, obj);
}

// Relies on the BC formats being consecutive values, from BC1 to the sRGB form of BC7.
bool is_block_compressed(uint32_t format) {
  return format >= WGPUTextureFormat_BC1RGBAUnorm && format <= WGPUTextureFormat_BC7RGBAUnormSrgb;
}

// Null for a slot out of range and for one without a palette, so callers need a single test.
const TlutMetadata* get_loaded_tlut(uint32_t slot) {
  if (slot >= kTlutSlots || !s_loadedTluts[slot].valid) return nullptr;
  return &s_loadedTluts[slot];
}

bool is_paletted_format(uint32_t format) { return format >= kGxTfC4 && format <= kGxTfC14X2; }

}  // namespace

// ---- names ----

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Accepts digits alone: a sign, a space or the x of a "0x" prefix makes the whole text invalid.
std::optional<uint64_t> parse_hex(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    uint32_t d;
    if (c >= '0' && c <= '9') d = uint32_t(c - '0');
    else if (c >= 'a' && c <= 'f') d = uint32_t(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = uint32_t(c - 'A' + 10);
    else return std::nullopt;
    v = v << 4 | d;  // modulo 2^64: the last 16 digits count
  }
  return v;
}

std::optional<uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Checked at every digit, so v is below 2^32 before each multiplication and cannot overflow
    // however long the text is. 4294967295 passes and 4294967296 is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return uint32_t(v);
}

// Splits at the first 'x', so "64x32x1" fails because "32x1" is not a number. A side of 0 is
// accepted here.
std::optional<std::pair<uint32_t, uint32_t>> parse_dimensions(std::string_view text) {
  const size_t x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto w = parse_u32(text.substr(0, x)), h = parse_u32(text.substr(x + 1));
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

bool is_sidecar_mip(std::string_view stem) {
  size_t digits = 0;
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9')
    ++digits;
  // The length test keeps the start of the substring from wrapping below zero. For a stem ending
  // in "_mip12", digits is 2 and the four characters before them are compared.
  if (digits == 0 || stem.size() < digits + 4) return false;
  return stem.substr(stem.size() - digits - 4, 4) == "_mip";
}

// Compares whole path components, so "/a/dumps2" does not lie under "/a/dumps", while a path does
// lie under itself. An empty base would match everything and is therefore refused.
bool is_relative_to(const fs::path& path, const fs::path& base) {
  if (base.empty()) return false;
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end()) return false;
    if (!iequals_ascii(utf8_of(*p), utf8_of(*b))) return false;
  }
  return true;
}

// Fields are tex1, size, an optional m, texture hash, an optional palette hash, and format. For
// "tex1_64x32_m_ab_6.png", n is 5 and m is 3, so k is 2: hash 0xab, format 6, no palette.
// "tex1_64x32_ab_$_9.dds" has k = 3, which makes it paletted with any palette accepted.
std::optional<RuntimeTextureKey> parse_replacement_filename(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view ext = name.substr(dot);
  if (ext.size() != 4 || !(iequals_ascii(ext, ".dds") || iequals_ascii(ext, ".png"))) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  if (stem.size() < 5 || stem.substr(0, 5) != "tex1_") return std::nullopt;
  const std::vector<std::string_view> f = split(stem, '_');
  const size_t n = f.size();
  if (n < 4 || n > 6 || f[0] != "tex1") return std::nullopt;
  const auto size = parse_dimensions(f[1]);
  if (!size) return std::nullopt;
  // m is the index of the texture hash field, and k below counts the fields from there to the end.
  const size_t m = f[2] == "m" ? 3 : 2;
  if (n < m) return std::nullopt;
  size_t k = n - m;
  if (k != 2 && k != 3) return std::nullopt;
  RuntimeTextureKey key;
  key.width = size->first;
  key.height = size->second;
  if (f[m] == "$") {
    key.textureHash = kAnyTexture;
  } else {
    const auto h = parse_hex(f[m]);
    if (!h) return std::nullopt;
    key.textureHash = *h;
  }
  size_t formatField = n - 1;
  if (f[n - 1] == "arb") {
    formatField = n - 2;
    --k;
  }
  const auto format = parse_u32(f[formatField]);
  if (!format) return std::nullopt;
  key.format = *format;
  if (k == 3) {
    if (f[m + 1] == "$") {
      key.tlutHash = kAnyTlut;
    } else {
      const auto h = parse_hex(f[m + 1]);
      if (!h) return std::nullopt;
      key.tlutHash = *h;
    }
    key.isPaletted = true;
  }
  return key;
}

// The inverse of parse_replacement_filename for keys with concrete hashes: a dumped file can be
// moved into a replacement folder under its own name. The optional m and arb fields are not part
// of the key and are not written.
std::string format_replacement_filename(const RuntimeTextureKey& key) {
  if (key.isPaletted)
    return fmt::format("tex1_{}x{}_{:016x}_{:016x}_{}.dds", key.width, key.height, key.textureHash, key.tlutHash,
                       key.format);
  return fmt::format("tex1_{}x{}_{:016x}_{}.dds", key.width, key.height, key.textureHash, key.format);
}

std::string build_texture_replacement_name(const GXTexObj_& obj) {
  return format_replacement_filename(build_runtime_key(obj));
}

// ---- index ----

void build_index() {
  // Cleared before the switch is tested, so rebuilding with replacements off leaves empty indexes.
  for (auto& idx : s_buttonIconIndex) idx.clear();
  s_replacementIndex.clear();
  if (!replacements_on()) return;
  const fs::path configDir = config_folder(g_config.configPath);
  const fs::path cacheDir = config_folder(g_config.cachePath);
  s_replacementRoot = configDir / "texture_replacements";
  s_dumpRoot = cacheDir / "texture_dumps";
  if (!dds::ensure_directory(s_replacementRoot)) return;
  if (dumps_on() && !dds::ensure_directory(s_dumpRoot)) return;

  // Order is precedence, because try_emplace keeps the first file for a key: texture_replacements
  // comes before every mod.
  std::vector<fs::path> roots{s_replacementRoot};
  for (fs::path& m : mod_texture_folders(configDir)) roots.push_back(std::move(m));
  const fs::path dumpLexical = s_dumpRoot.lexically_normal();
  std::set<FileId> seen;
  Walker walker(seen, file_id(s_dumpRoot));
  for (const fs::path& root : roots) {
    walker.walk(root, 0, [&](const fs::path& file) {
      // Complements the walker's folder identity test with a comparison by path.
      if (is_relative_to(file.lexically_normal(), dumpLexical)) return;
      if (!has_image_extension(file)) return;
      // load_replacement finds these by itself from the name of the base file.
      if (is_sidecar_mip(file.stem().string())) return;
      const auto key = parse_replacement_filename(utf8_of(file.filename()));
      if (key) s_replacementIndex.try_emplace(*key, ReplacementIndexEntry{file});
    });
  }
  Log.report(HALDEN_LOG_INFO, "Indexed {} texture replacements from {} folder(s) (texture_replacements + mods)",
             s_replacementIndex.size(), roots.size());

  for (int style = 0; style < 3; ++style) {
    const fs::path folder = configDir / "button_icons" / kButtonIconStyles[style];
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e;
        if (!fs::is_regular_file(it->path(), e)) continue;
        const auto key = parse_replacement_filename(utf8_of(it->path().filename()));
        // Sidecar levels need no filter of their own here: their last field, such as "mip1", is
        // not a decimal format, so the parse fails. Subfolders are not searched.
        if (key) s_buttonIconIndex[style].try_emplace(*key, ReplacementIndexEntry{it->path()});
      }
    }
    Log.report(HALDEN_LOG_INFO, "Button icons '{}': {} textures", kButtonIconStyles[style],
               s_buttonIconIndex[style].size());
  }

  if (const char* env = std::getenv("BUTTON_ICONS")) {
    for (int style = 0; style < 3; ++style)
      if (std::strcmp(env, kButtonIconStyles[style]) == 0) s_buttonIconForced = style;
    // A name that matches no style leaves the forced value as it was, which is -1 unless an
    // earlier call set it.
    if (s_buttonIconStyle.exchange(s_buttonIconForced) != s_buttonIconForced) s_buttonIconStyleChanged = true;
  }
}

void initialize() { build_index(); }

// Empties the indexes, the cache and the palettes. The chosen icon style and the cache limit are
// left as they are.
void shutdown() {
  s_replacementIndex.clear();
  for (auto& idx : s_buttonIconIndex) idx.clear();
  s_replacementCache.clear();
  s_replacementLru.clear();
  s_replacementCacheBytes = 0;
  s_failedKeys.clear();
  s_reportedMisses.clear();
  s_pendingTluts.clear();
  for (auto& t : s_loadedTluts) clear_tlut(t);
  s_replacementRoot.clear();
  s_dumpRoot.clear();
}

// Values outside -1 to 2 become -1, meaning no icon set. The style is stored before the flag is
// raised, so whoever sees the flag also sees the new style. Setting the current style again raises
// nothing.
void set_button_icon_style(int32_t style) {
  int32_t effective = s_buttonIconForced >= 0 ? s_buttonIconForced : style;
  if (effective < -1 || effective > 2) effective = -1;
  if (s_buttonIconStyle.exchange(effective) != effective) s_buttonIconStyleChanged = true;
}

int32_t button_icon_style() { return s_buttonIconStyle.load(); }

// Makes the requested style the one lookups use, and returns true if there was a change to apply.
// The flag is cleared before the style is read, so a request arriving in between raises it again
// and is not lost.
bool take_button_icon_style_change() {
  if (!s_buttonIconStyleChanged.exchange(false)) return false;
  s_appliedButtonIconStyle = s_buttonIconStyle.load();
  // Keys of all three icon sets are dropped from the cache, since any of them may now resolve to
  // another file. Failed keys are cleared too, because the new file may load.
  for (const Index& idx : s_buttonIconIndex) {
    for (const auto& [key, entry] : idx) {
      auto it = s_replacementCache.find(key);
      if (it != s_replacementCache.end()) drop_cached(it);
      s_failedKeys.erase(key);
    }
  }
  return true;
}

// ---- palettes ----

void register_tlut(const GXTlutObj* tlut, const void* data, uint32_t format, uint16_t entries) {
  if (!replacements_on() || !tlut || !data) return;
  // At the limit a new object empties the whole table, which bounds the memory held for palettes
  // never loaded. Registering a known object again just replaces its record.
  if (s_pendingTluts.size() >= kMaxPendingTluts && !s_pendingTluts.contains(tlut)) s_pendingTluts.clear();
  const uint32_t bytes = uint32_t(entries) * 2;
  // Only palettes the game can own are copied; anything else leaves no record.
  if (!gx::host_pointer_allowed(data, bytes)) {
    s_pendingTluts.erase(tlut);
    return;
  }
  TlutMetadata t;
  t.byteSize = bytes;
  t.format = format;
  t.entries = entries;
  t.valid = true;
  t.tlut = tlut;
  // A palette of 0 entries is a valid record without data.
  if (bytes) {
    t.data = ByteBuffer::uninitialized(bytes);
    if (t.data.empty()) {
      s_pendingTluts.erase(tlut);
      return;
    }
    std::memcpy(t.data.data, data, bytes);
  }
  s_pendingTluts[tlut] = std::move(t);
}

// Looks for the palette in three places: the pending records first, as they are the newest, then
// the other slots, then this slot itself. If none has it the slot is cleared, so that an older
// palette is not taken for this one.
void load_tlut(const GXTlutObj* tlut, uint32_t slot) {
  if (!replacements_on() || slot >= kTlutSlots) return;
  TlutMetadata& dst = s_loadedTluts[slot];
  if (auto it = s_pendingTluts.find(tlut); it != s_pendingTluts.end()) {
    dst = std::move(it->second);
    s_pendingTluts.erase(it);
    return;
  }
  // The pending record was moved away by the first load, so loading the same object into a second
  // slot has to copy it from the slot that has it.
  for (uint32_t i = 0; i < kTlutSlots; ++i) {
    const TlutMetadata& src = s_loadedTluts[i];
    if (i == slot || !src.valid || src.tlut != tlut) continue;
    TlutMetadata copy;
    copy.byteSize = src.byteSize;
    copy.format = src.format;
    copy.entries = src.entries;
    copy.valid = true;
    copy.tlut = tlut;
    if (!src.data.empty()) copy.data.append(src.data.data, src.data.size);
    dst = std::move(copy);
    return;
  }
  // The slot already holding this object keeps its record.
  if (dst.valid && dst.tlut == tlut) return;
  clear_tlut(dst);
}

// ---- keys ----

TextureObjectValues texture_object_values(const GXTexObj_& obj) {
  TextureObjectValues v;
  v.width = obj.width ? obj.width : (obj.image0 & 0x3FF) + 1;
  v.height = obj.height ? obj.height : ((obj.image0 >> 10) & 0x3FF) + 1;
  v.format = obj.format != 0xFFFFFFFFu ? obj.format : (obj.image0 >> 20) & 0xF;
  return v;
}

uint64_t texture_base_level_size(uint32_t width, uint32_t height, uint32_t format) {
  if (format == kGxTfRGBA8PC) return uint64_t(width) * height * 4;
  if (format == kGxTfR8PC) return uint64_t(width) * height;
  // GXGetTexBufferSize takes 16-bit sides, so 65536 would arrive as 0. Callers treat a size of 0
  // as nothing to read.
  if (width > 0xFFFF || height > 0xFFFF) return 0;
  return GXGetTexBufferSize(uint16_t(width), uint16_t(height), format, false, 0);
}

// Hashes only the span of palette entries between the lowest and highest index in use, so changes
// to entries outside it do not alter the key. With indices 2 to 5 that is 8 bytes starting at
// offset 4. Indices in the padding of partial tiles count as well.
std::optional<uint64_t> compute_referenced_tlut_hash(const GXTexObj_& obj) {
  const TextureObjectValues v = texture_object_values(obj);
  if (!is_paletted_format(v.format)) return std::nullopt;
  const TlutMetadata* t = get_loaded_tlut(obj.tlut);
  const uint64_t size = texture_base_level_size(v.width, v.height, v.format);
  if (!t || !obj.data || size == 0 || !gx::host_pointer_allowed(obj.data, size)) return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(obj.data);
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  auto see = [&](uint32_t i) {
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  };
  if (v.format == kGxTfC4) {
    for (uint64_t i = 0; i < size; ++i) see(p[i] >> 4), see(p[i] & 0xF);
  } else if (v.format == kGxTfC8) {
    for (uint64_t i = 0; i < size; ++i) see(p[i]);
  } else {
    // Indices are big-endian 16-bit values of which the low 14 bits count.
    for (uint64_t i = 0; i + 1 < size; i += 2) see((uint32_t(p[i]) << 8 | p[i + 1]) & 0x3FFF);
  }
  // The copied palette must reach the highest index, or the hash would read past its end.
  if (lo > hi || t->data.size < (uint64_t(hi) + 1) * 2) return std::nullopt;
  return XXH64(t->data.data + uint64_t(lo) * 2, size_t(hi - lo + 1) * 2, 0);
}

// The texture hash covers the raw console bytes of the base level, so smaller levels do not affect
// the key. Unreadable data leaves the hash at its default, and a palette that cannot be hashed
// counts as 0.
RuntimeTextureKey build_runtime_key(const GXTexObj_& obj) {
  const TextureObjectValues v = texture_object_values(obj);
  RuntimeTextureKey key;
  key.width = v.width;
  key.height = v.height;
  key.format = v.format;
  key.isPaletted = is_paletted_format(v.format);
  const uint64_t size = texture_base_level_size(v.width, v.height, v.format);
  if (obj.data && size != 0 && gx::host_pointer_allowed(obj.data, size))
    key.textureHash = XXH64(obj.data, size_t(size), 0);
  if (key.isPaletted) key.tlutHash = compute_referenced_tlut_hash(obj).value_or(0);
  return key;
}

// ---- lookup and loading ----

const ReplacementIndexEntry* find_replacement_path(const RuntimeTextureKey& key) {
  auto in = [](const Index& idx, const RuntimeTextureKey& k) -> const ReplacementIndexEntry* {
    auto it = idx.find(k);
    return it == idx.end() ? nullptr : &it->second;
  };
  if (s_appliedButtonIconStyle >= 0 && s_appliedButtonIconStyle <= 2)
    if (auto* e = in(s_buttonIconIndex[s_appliedButtonIconStyle], key)) return e;
  if (auto* e = in(s_replacementIndex, key)) return e;
  if (key.isPaletted) {
    RuntimeTextureKey any = key;
    any.tlutHash = kAnyTlut;
    if (auto* e = in(s_replacementIndex, any)) return e;
  }
  RuntimeTextureKey any = key;
  any.textureHash = kAnyTexture;
  return in(s_replacementIndex, any);
}

// Whatever is not ".png" is read as DDS; indexed names end in one of the two.
std::optional<ConvertedTexture> load_texture_file(const fs::path& path) {
  if (iequals_ascii(path.extension().string(), ".png")) return png::load_png_file(path);
  return dds::load_dds_file(path);
}

// Reads the base file and then its sidecars "_mip1", "_mip2" and so on until one is absent or
// unusable; the levels before that are kept. Without sidecars the base is returned as loaded, with
// any levels it has of its own.
std::optional<ConvertedTexture> load_replacement(const ReplacementIndexEntry& entry) {
  std::optional<ConvertedTexture> base = load_texture_file(entry.path);
  if (!base) {
    Log.report(HALDEN_LOG_WARNING, "texture_replacement: failed to load texture {}", utf8_of(entry.path));
    return std::nullopt;
  }
  if (is_block_compressed(base->format) && !webgpu::g_bcTexturesSupported) {
    Log.report(HALDEN_LOG_WARNING, "texture_replacement: failed to load texture {} due to unsupported format: {}",
               utf8_of(entry.path), base->format);
    return std::nullopt;
  }
  // WebGPU wants the base of a block-compressed texture in whole blocks; the
  // smaller levels of a chain may be partial.
  if (is_block_compressed(base->format) && (base->width % 4 != 0 || base->height % 4 != 0)) {
    Log.report(HALDEN_LOG_WARNING, "texture_replacement: failed to load texture {}", utf8_of(entry.path));
    return std::nullopt;
  }
  const std::string stem = entry.path.stem().string(), ext = entry.path.extension().string();
  // A 64 x 32 base allows 7 levels, so sidecars 1 to 6 are used and the last of them must be 1 x
  // 1.
  const uint32_t maxLevels = max_mip_count(base->width, base->height);
  std::vector<ConvertedTexture> sides;
  for (uint32_t a = 1;; ++a) {
    const fs::path side = entry.path.parent_path() / fmt::format("{}_mip{}{}", stem, a, ext);
    std::error_code ec;
    if (!fs::is_regular_file(side, ec)) break;
    // A chain longer than the size allows would make an invalid texture.
    if (a >= maxLevels) {
      Log.report(HALDEN_LOG_WARNING, "texture_replacement: ignoring mip {}: a {}x{} texture has only {} levels",
                 utf8_of(side), base->width, base->height, maxLevels);
      break;
    }
    std::optional<ConvertedTexture> level = load_texture_file(side);
    if (!level) {
      Log.report(HALDEN_LOG_WARNING, "texture_replacement: could not load mip {}", utf8_of(side));
      break;
    }
    const uint32_t w = std::max(1u, base->width >> a), h = std::max(1u, base->height >> a);
    if (level->format != base->format || level->width != w || level->height != h) {
      Log.report(HALDEN_LOG_WARNING, "texture_replacement: expected {}x{} for mip {}, got {}x{}", w, h, utf8_of(side),
                 level->width, level->height);
      break;
    }
    sides.push_back(std::move(*level));
  }
  if (sides.empty()) return base;
  const uint32_t levels = 1 + uint32_t(sides.size());
  const uint64_t total = calc_texture_size(base->format, base->width, base->height, levels);
  ConvertedTexture out;
  out.data = ByteBuffer::uninitialized(total);
  if (out.data.empty()) return std::nullopt;
  // The buffer was sized for the whole chain; resetting the count lets the appends fill it from
  // the start.
  out.data.size = 0;
  auto add = [&](const ByteBuffer& b) {
    if (out.data.size + b.size > total) return false;
    out.data.append(b.data, b.size);
    return true;
  };
  bool fits = add(base->data);
  for (const ConvertedTexture& s : sides) fits = fits && add(s.data);
  // The levels must add up to exactly the computed size, as the upload derives each level's offset
  // from format and dimensions.
  if (!fits || out.data.size != total) return std::nullopt;
  out.format = base->format;
  out.width = base->width;
  out.height = base->height;
  out.mips = levels;
  return out;
}

std::shared_ptr<TextureRef> find_replacement(const GXTexObj_& obj) {
  if (!replacements_on()) return nullptr;
  const RuntimeTextureKey key = build_runtime_key(obj);
  // The index is consulted before the cache, so a key without a file is reported as missing and
  // never reaches the cache.
  const ReplacementIndexEntry* entry = find_replacement_path(key);
  if (!entry) {
    report_missing_key(key, obj);
    return nullptr;
  }
  // Cached under the concrete key, not the file: one wildcard file that matches two textures is
  // loaded once for each.
  if (auto cached = find_cached_replacement(key)) return cached;
  if (s_failedKeys.contains(key)) return nullptr;
  auto texture = load_replacement_texture(key, *entry);
  if (texture) cache_replacement(key, texture);
  return texture;
}

// Writes the base level as an RGBA8 DDS named after the key. Returns true also when that file
// already exists, and false when the texture cannot be read, converted or stored.
bool dump_editable_texture_dds(const RuntimeTextureKey& key, const GXTexObj_& obj) {
  const TextureObjectValues v = texture_object_values(obj);
  const uint64_t size = texture_base_level_size(v.width, v.height, v.format);
  if (!obj.data || size == 0 || !gx::host_pointer_allowed(obj.data, size)) return false;
  const ArrayRef<uint8_t> data{static_cast<const uint8_t*>(obj.data), size};
  ConvertedTexture converted;
  if (is_paletted_format(v.format)) {
    const TlutMetadata* t = get_loaded_tlut(obj.tlut);
    // Without its palette an indexed texture has no colours to write.
    if (!t) return false;
    converted = convert_texture_palette(v.format, v.width, v.height, 1, data, t->format, t->entries, t->data.ref());
  } else {
    converted = convert_texture(v.format, v.width, v.height, 1, data);
  }
  // Empty data means the converter left the bytes unchanged or refused them, so there is no RGBA8
  // image to save.
  if (converted.data.empty() || converted.format != WGPUTextureFormat_RGBA8Unorm ||
      converted.data.size != uint64_t(v.width) * v.height * 4)
    return false;
  if (s_dumpRoot.empty()) return false;
  const fs::path path = s_dumpRoot / format_replacement_filename(key);
  // A dump already there holds the same source bytes (its name says so) and
  // may have been edited by the user: it stays.
  std::error_code ec;
  if (fs::exists(path, ec)) return true;
  return dds::write_rgba8_dds(path, v.width, v.height, converted.data.ref());
}

// ---- statistics and testing seams ----

ReplacementStats replacement_stats() {
  ReplacementStats s;
  // Counts the general index alone; button icons are counted by style on the next line.
  s.indexed = s_replacementIndex.size();
  for (int i = 0; i < 3; ++i) s.buttonIcons[i] = s_buttonIconIndex[i].size();
  s.cached = s_replacementCache.size();
  s.cacheBytes = s_replacementCacheBytes;
  s.failed = s_failedKeys.size();
  s.reportedMisses = s_reportedMisses.size();
  return s;
}

// Does not mark the entry as recently used, so asking leaves the eviction order alone.
bool is_cached(const RuntimeTextureKey& key) { return s_replacementCache.contains(key); }

// Takes effect when the next texture is cached; nothing is evicted here.
void set_replacement_cache_limit_for_testing(uint64_t bytes) { s_cacheLimit = bytes; }

}  // namespace halden::gfx::texture_replacement
