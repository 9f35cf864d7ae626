// The U8 archive's file listing (magic 55 AA 38 2D): the paths of its files
// with their data offsets and sizes. Layout archives and NAND bundles use it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace U8Archive {

struct Entry {
  uint64_t offset = 0;
  uint64_t size = 0;
  // The data lies wholly inside an archive of `archiveSize` bytes.
  bool Inside(uint64_t archiveSize) const { return offset <= archiveSize && size <= archiveSize - offset; }
};

// Paths longer than this are skipped: many nodes may share one long name.
inline constexpr size_t kMaxPathBytes = 1024;

// Full path ("dir/sub/name") to entry, ordered byte-wise; the first entry of a
// path is kept. False when the bytes are not a U8 archive or its node or name
// table does not lie inside them. Node type 1 is a directory, anything else a file.
bool List(const uint8_t* data, size_t size, std::map<std::string, Entry>& files);

}  // namespace U8Archive
