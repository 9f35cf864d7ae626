// Texture replacement: image files named after a hash of the console texture
// data (and of the palette range it uses) stand in for the game's textures.
// The folders are indexed once at start; texture resolution asks
// find_replacement for every texture it would otherwise decode, loads hit
// files into a cache bounded by GPU bytes, and dumps misses as editable DDS
// files under the name a replacement needs.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "halden/gfx/texture_decode.h"

struct GXTexObj_;
struct GXTlutObj;
namespace halden::gfx {
struct TextureRef;
}

namespace halden::gfx::texture_replacement {

// Index wildcards: "$" in the texture or palette hash field.
inline constexpr uint64_t kAnyTexture = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kAnyTlut = 0xFFFFFFFFFFFFFFFEull;

struct RuntimeTextureKey {
  uint64_t textureHash = 0;  // XXH64 of the base level's console bytes
  uint64_t tlutHash = 0;     // XXH64 of the palette entries referenced; 0 without
  uint32_t width = 0, height = 0;
  bool isPaletted = false;
  uint32_t format = 0;  // GX texture format
  bool operator==(const RuntimeTextureKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const RuntimeTextureKey& k) {
    return H::combine(std::move(h), k.textureHash, k.tlutHash, k.width, k.height, k.isPaletted, k.format);
  }
};

struct ReplacementIndexEntry {
  std::filesystem::path path;
};

// Start and stop of the graphics layer.
void initialize();
void shutdown();
// Scans the replacement, mod and button-icon folders (replacements on only).
void build_index();

// Button-icon sets: -1 none, 0 "xbox", 1 "playstation", 2 "nintendo". Any
// thread may set the style; texture resolution applies it.
void set_button_icon_style(int32_t style);
int32_t button_icon_style();
// Applies a pending style change; true once after the style changed.
bool take_button_icon_style_change();

// The file-name grammar.
std::optional<RuntimeTextureKey> parse_replacement_filename(std::string_view fileName);
std::string format_replacement_filename(const RuntimeTextureKey& key);
std::string build_texture_replacement_name(const GXTexObj_& obj);
std::optional<uint64_t> parse_hex(std::string_view text);
std::optional<uint32_t> parse_u32(std::string_view text);
std::optional<std::pair<uint32_t, uint32_t>> parse_dimensions(std::string_view text);
bool is_sidecar_mip(std::string_view stem);
bool is_relative_to(const std::filesystem::path& path, const std::filesystem::path& base);
bool iequals_ascii(std::string_view a, std::string_view b);

// The replacement of a texture object; null when replacements are off, no
// file matches or the file failed to load.
std::shared_ptr<TextureRef> find_replacement(const GXTexObj_& obj);

// Palette copies, so indexed textures get a palette hash (GXInitTlutObj and
// GXLoadTlut call these).
void register_tlut(const GXTlutObj* tlut, const void* data, uint32_t format, uint16_t entries);
void load_tlut(const GXTlutObj* tlut, uint32_t slot);

// Parts of the lookup, reachable for tests and tools.
struct TextureObjectValues {
  uint32_t width, height, format;
};
TextureObjectValues texture_object_values(const GXTexObj_& obj);
uint64_t texture_base_level_size(uint32_t width, uint32_t height, uint32_t format);
RuntimeTextureKey build_runtime_key(const GXTexObj_& obj);
std::optional<uint64_t> compute_referenced_tlut_hash(const GXTexObj_& obj);
const ReplacementIndexEntry* find_replacement_path(const RuntimeTextureKey& key);
std::optional<ConvertedTexture> load_texture_file(const std::filesystem::path& path);
std::optional<ConvertedTexture> load_replacement(const ReplacementIndexEntry& entry);
bool dump_editable_texture_dds(const RuntimeTextureKey& key, const GXTexObj_& obj);

// What the module holds, for tests and the statistics.
struct ReplacementStats {
  uint64_t indexed = 0;
  uint64_t buttonIcons[3] = {};
  uint64_t cached = 0;
  uint64_t cacheBytes = 0;
  uint64_t failed = 0;
  uint64_t reportedMisses = 0;
};
ReplacementStats replacement_stats();
bool is_cached(const RuntimeTextureKey& key);
// The cache's byte limit (4 GiB); tests lower it to see eviction.
void set_replacement_cache_limit_for_testing(uint64_t bytes);

}  // namespace halden::gfx::texture_replacement
