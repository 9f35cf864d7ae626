// Builds a console file-system table (FST) image from the disc index: every
// disc path placed at a disc offset, directories depth-first, names in one table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DvdFstContract {

struct RegisteredFile {
  std::filesystem::path hostPath;
  std::string discPath;
  uint32_t size = 0;
  uint32_t wordOffset = 0;
};

struct IndexedEntry {
  std::filesystem::path hostPath;
  std::string discPath;
  uint32_t size = 0;
  uint32_t wordOffset = 0;
  uint32_t parent = 0;
  uint32_t next = 0;
  bool isDirectory = false;
};

struct Image {
  std::vector<IndexedEntry> entries;
  std::map<std::string, uint32_t> index;  // lower-case canonical path -> entry
  std::vector<uint8_t> bytes;
};

// Backslashes to slashes, "." and empty components dropped, ".." pops; case kept.
std::string CanonicalizePath(std::string_view path);
std::string LowerAscii(std::string_view text);
// Throws std::runtime_error when the files break a rule of the table.
Image BuildImage(const std::vector<RegisteredFile>& files);

namespace Detail {
struct TreeNode {
  std::string name;
  std::map<std::string, std::unique_ptr<TreeNode>> children;
  std::optional<RegisteredFile> file;
};
std::vector<std::string> Components(std::string_view canonicalPath);
uint32_t EmitTree(const TreeNode& node, uint32_t parentIndex, const std::string& parentPath, Image& image,
                  std::vector<std::string>& names);
}  // namespace Detail

}  // namespace DvdFstContract
