/*
 * Turns a flat list of host files into the bytes of a console FST. BuildImage keys the files by
 * lower-case canonical path, hangs them in a tree, lets EmitTree flatten it depth-first into
 * entries and names, and then packs 12-byte big-endian records followed by the name table. Nothing
 * is kept between calls, and a broken rule leaves as std::runtime_error.
 */
#include "runtime/disc/dvd_fst_contract.h"

#include <stdexcept>

namespace DvdFstContract {

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// a\b/../C gives /a/C; a ".." at the root is ignored, and an empty result becomes "/". The views
// in kept point into copy, which must not change once splitting starts.
std::string CanonicalizePath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string copy(path);
  for (char& c : copy)
    if (c == '\\') c = '/';
  std::string_view rest(copy);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (std::string_view k : kept) {
    out += '/';
    out += k;
  }
  return out.empty() ? "/" : out;
}

namespace Detail {

std::vector<std::string> Components(std::string_view canonicalPath) {
  std::vector<std::string> out;
  size_t i = canonicalPath.empty() || canonicalPath[0] != '/' ? 0 : 1;
  while (i < canonicalPath.size()) {
    size_t end = canonicalPath.find('/', i);
    if (end == std::string_view::npos) end = canonicalPath.size();
    out.emplace_back(canonicalPath.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// Returns the index just past the subtree, which is what a directory's next must hold. With files
// /a/x and /b, a is entry 1 with next 3, x is 2 and b is 3; the root's next is the total, 4.
// Siblings come out in lower-case key order.
uint32_t EmitTree(const TreeNode& node, uint32_t parentIndex, const std::string& parentPath, Image& image,
                  std::vector<std::string>& names) {
  for (const auto& [key, child] : node.children) {
    const std::string path = parentPath == "/" ? "/" + child->name : parentPath + "/" + child->name;
    const uint32_t index = uint32_t(image.entries.size());
    if (!child->children.empty()) {
      if (child->file) throw std::runtime_error("DVD FST path is both a file and a directory: " + path);
      image.entries.push_back({{}, path, 0, 0, parentIndex, 0, true});
      names.push_back(child->name);
      image.index.emplace(LowerAscii(path), index);
      const uint32_t next = EmitTree(*child, index, path, image, names);
      // Set through the index, as the recursion may have reallocated entries.
      image.entries[index].next = next;
    } else {
      if (!child->file) throw std::runtime_error("DVD FST contains an empty implicit node: " + path);
      image.entries.push_back({child->file->hostPath, path, child->file->size, child->file->wordOffset,
                               parentIndex, index + 1, false});
      names.push_back(child->name);
      image.index.emplace(LowerAscii(path), index);
    }
  }
  return uint32_t(image.entries.size());
}

}  // namespace Detail

namespace {
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}
}  // namespace

Image BuildImage(const std::vector<RegisteredFile>& files) {
  std::map<std::string, RegisteredFile> byKey;
  for (const RegisteredFile& f : files) {
    RegisteredFile c = f;
    c.discPath = CanonicalizePath(f.discPath);
    if (c.discPath == "/") throw std::runtime_error("DVD FST cannot register the root as a file");
    // Paths that differ only in case share a key, and the last one registered wins, spelling and
    // size included.
    byKey[LowerAscii(c.discPath)] = std::move(c);
  }
  Detail::TreeNode root;
  for (auto& [key, file] : byKey) {
    Detail::TreeNode* node = &root;
    const std::vector<std::string> parts = Detail::Components(file.discPath);
    for (size_t i = 0; i < parts.size(); ++i) {
      auto& slot = node->children[LowerAscii(parts[i])];
      if (!slot) {
        slot = std::make_unique<Detail::TreeNode>();
        // A directory keeps the spelling of the first file, in key order, that passes through it.
        slot->name = parts[i];
      }
      node = slot.get();
    }
    node->name = parts.back();
    node->file = file;
  }
  Image image;
  image.entries.push_back({{}, "/", 0, 0, 0, 0, true});
  image.index.emplace("/", 0);
  std::vector<std::string> names{""};
  image.entries[0].next = Detail::EmitTree(root, 0, "/", image, names);
  const size_t n = image.entries.size();
  // 357913941 records of 12 bytes make 4294967292, the last multiple of 12 below 2^32.
  if (n > 357913941u) throw std::runtime_error("DVD FST contains too many entries");
  std::vector<uint8_t> nameTable{0};
  std::vector<uint32_t> nameOffsets(n, 0);
  for (size_t i = 1; i < n; ++i) {
    // Checked before each append, because the offset shares its word with the directory flag in
    // the top byte.
    if (nameTable.size() >= 0x1000000) throw std::runtime_error("DVD FST name table exceeds the Wii 24-bit offset limit");
    nameOffsets[i] = uint32_t(nameTable.size());
    nameTable.insert(nameTable.end(), names[i].begin(), names[i].end());
    nameTable.push_back(0);
  }
  image.bytes.assign(n * 12 + nameTable.size(), 0);
  std::copy(nameTable.begin(), nameTable.end(), image.bytes.begin() + ptrdiff_t(n * 12));
  for (size_t i = 0; i < n; ++i) {
    const IndexedEntry& e = image.entries[i];
    const size_t at = i * 12;
    Put32(image.bytes, at, (e.isDirectory ? 0x01000000u : 0u) | nameOffsets[i]);
    if (e.isDirectory) {
      Put32(image.bytes, at + 4, e.parent);
      Put32(image.bytes, at + 8, e.next);
    } else {
      // A file's second word is a byte offset: wordOffset 0x1000 is stored as 0x4000.
      Put32(image.bytes, at + 4, uint32_t(uint64_t(e.wordOffset) * 4));
      Put32(image.bytes, at + 8, e.size);
    }
  }
  return image;
}

}  // namespace DvdFstContract
