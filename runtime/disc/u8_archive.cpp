/*
 * Walks a U8 archive's flat node table once, using a stack of open directories to rebuild the full
 * path of each file.
 */
#include "runtime/disc/u8_archive.h"

#include <string_view>
#include <utility>
#include <vector>

namespace U8Archive {

namespace {
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
}  // namespace

bool List(const uint8_t* data, size_t size, std::map<std::string, Entry>& files) {
  if (!data || size < 32 || Be32(data) != 0x55AA382D) return false;
  // The sums are done in 64 bits, so table + count * 12 cannot wrap for any 32-bit header values
  // and slip past the size checks.
  const uint64_t table = Be32(data + 4);
  if (table + 12 > size) return false;
  // The root node's last field holds the total number of nodes, the root included.
  const uint64_t count = Be32(data + table + 8);
  const uint64_t names = table + count * 12;
  if (names > size) return false;

  // An offset past the end gives an empty name, and a name without a terminator stops at the
  // archive's end.
  auto nameAt = [&](const uint8_t* node) {
    const uint64_t at = names + (uint64_t(node[1]) << 16 | uint64_t(node[2]) << 8 | node[3]);
    if (at >= size) return std::string_view{};
    const char* begin = reinterpret_cast<const char*>(data + at);
    size_t n = 0;
    while (at + n < size && begin[n] != '\0') ++n;
    return std::string_view(begin, n);
  };

  // Open directories (path prefix including its "/", end index); the root adds nothing.
  std::vector<std::pair<std::string, uint64_t>> open;
  open.emplace_back(std::string(), count);
  // A directory at index 2 with end index 5 holds nodes 3 and 4, and is popped when i reaches 5.
  for (uint64_t i = 1; i < count; ++i) {
    while (open.size() > 1 && open.back().second <= i) open.pop_back();
    const uint8_t* node = data + table + 12 * i;
    const std::string_view name = nameAt(node);
    const std::string& prefix = open.back().first;
    const bool tooLong = prefix.size() + name.size() > kMaxPathBytes;
    if (node[0] == 1) {
      // A directory too long to name still closes at its end index; its
      // contents are all too long as well.
      std::string path = tooLong ? prefix : prefix + std::string(name) + "/";
      // prefix refers into open, so it must not be used after this call, which may reallocate the
      // vector.
      open.emplace_back(tooLong ? std::string(kMaxPathBytes + 1, '\0') : std::move(path), Be32(node + 8));
      continue;
    }
    if (tooLong || open.back().first.size() > kMaxPathBytes) continue;
    // Offset and size are stored unchecked; Entry::Inside tests them.
    files.try_emplace(prefix + std::string(name), Entry{Be32(node + 4), Be32(node + 8)});
  }
  return true;
}

}  // namespace U8Archive
