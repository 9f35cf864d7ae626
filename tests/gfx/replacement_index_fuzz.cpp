// An arbitrary tree of replacement folders through the index: duplicate keys,
// wildcards, symbolic links in loops or to nowhere, names that are not UTF-8,
// empty files. The walk ends, and every indexed entry is a regular file whose
// name carries its key.
//
// Input: records until the bytes run out. Byte 0: kind (0 file, 1 folder,
// 2 link to an earlier entry, 3 dangling link); byte 1: parent folder (by
// index, folder 0 is texture_replacements, 1 mods/, 2 a mod's textures/);
// byte 2: name length, then the name ('/' and NUL become '_'); a file then has
// a length byte and its bytes, a link the index of its target.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halden/gfx/texture_replacement.h"
#include "halden/halden.h"
#include "halden/log.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;
namespace tr = halden::gfx::texture_replacement;

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(uint8_t& v) {
    if (!n) return false;
    v = *p++;
    --n;
    return true;
  }
  bool bytes(size_t count, std::string& out) {
    if (count > n) return false;
    out.assign(reinterpret_cast<const char*>(p), count);
    p += count;
    n -= count;
    return true;
  }
};

std::string Name(std::string raw) {
  for (char& c : raw)
    if (c == '/' || c == '\0') c = '_';
  if (raw.empty() || raw == "." || raw == "..") raw = "x";
  return raw;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path top = fs::path(MakeTempFolder("replacement_index_fuzz"));
  static const std::string topText = top.string();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(top, ec)) fs::remove_all(e.path(), ec);
  halden::set_log_level(HALDEN_LOG_FATAL);
  halden::g_config.configPath = topText.c_str();
  halden::g_config.cachePath = topText.c_str();
  halden::g_config.textureReplacements = true;
  halden::g_config.textureDumps = false;

  std::vector<fs::path> folders{top / "texture_replacements", top / "mods", top / "mods" / "a" / "textures"};
  for (const fs::path& f : folders) fs::create_directories(f, ec);
  std::vector<fs::path> entries = folders;
  std::vector<std::string> names;  // of every file and link made
  Reader in{data, size};
  for (uint8_t kind, parent, length; in.take(kind) && in.take(parent) && in.take(length);) {
    std::string raw;
    if (!in.bytes(length % 48, raw)) break;
    const std::string name = Name(raw);
    const fs::path path = folders[parent % folders.size()] / name;
    uint8_t extra = 0;
    switch (kind % 4) {
      case 0: {
        std::string content;
        if (!in.take(extra) || !in.bytes(extra % 64, content)) break;
        std::ofstream(path, std::ios::binary) << content;
        names.push_back(name);
        break;
      }
      case 1:
        if (fs::create_directory(path, ec)) folders.push_back(path);
        break;
      case 2:
        if (!in.take(extra)) break;
        fs::create_symlink(entries[extra % entries.size()], path, ec);  // may close a loop
        names.push_back(name);
        break;
      default:
        fs::create_symlink(top / "nowhere" / name, path, ec);
        break;
    }
    entries.push_back(path);
  }

  tr::build_index();
  for (const std::string& name : names) {
    const auto key = tr::parse_replacement_filename(name);
    if (!key) continue;
    const tr::ReplacementIndexEntry* entry = tr::find_replacement_path(*key);
    if (!entry) continue;
    const auto u8 = entry->path.filename().u8string();
    const auto indexed = tr::parse_replacement_filename(std::string(u8.begin(), u8.end()));
    // The key itself, or the wildcard form the look-up falls back to.
    tr::RuntimeTextureKey anyTlut = *key, anyTexture = *key;
    anyTlut.tlutHash = tr::kAnyTlut;
    anyTexture.textureHash = tr::kAnyTexture;
    if (!indexed || !(*indexed == *key || *indexed == anyTlut || *indexed == anyTexture)) std::abort();
    if (!fs::is_regular_file(entry->path, ec)) std::abort();
  }
  tr::shutdown();
  return 0;
}
