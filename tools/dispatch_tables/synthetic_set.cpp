#include "tools/dispatch_tables/synthetic_set.h"

#include <algorithm>
#include <cstdio>

namespace corvath::tablegen {
namespace {

struct SegmentShape {
  uint32_t top;
  uint32_t firstPage;
  uint32_t pageCount;
  uint32_t entries;
};
constexpr SegmentShape kShapes[] = {{0x80, 15, 359, 6014}, {0x81, 0x800, 2048, 24720}, {0x82, 0, 2502, 29771}};

// Masks of the real set: mostly a run of the highest registers, a few scattered.
constexpr uint32_t kMasks[] = {0x80000000, 0xC0000000, 0xE0000000, 0xF0000000, 0xFE000000, 0xF8000000,
                               0xFFC00000, 0xFC000000, 0xFF000000, 0xFF800000, 0xFFFFC000, 0x00840000,
                               0xFFFC0000, 0x02000000, 0xFFE00000, 0xFFF00000};
constexpr size_t kMaskedRows = 4412;

}  // namespace

std::vector<ManifestRow> SyntheticRealCountRows() {
  std::vector<ManifestRow> rows;
  rows.reserve(60508);
  for (const SegmentShape& s : kShapes) {
    // Spread the entries so the first and the last page of the span are used;
    // addresses sit at 0x10 + 0x20 k within a page, clear of the native ones.
    uint32_t lastPage = ~0u, slot = 0;
    for (uint32_t k = 0; k < s.entries; ++k) {
      const uint32_t page = s.firstPage + static_cast<uint32_t>(uint64_t(k) * (s.pageCount - 1) / (s.entries - 1));
      slot = page == lastPage ? slot + 1 : 0;
      lastPage = page;
      ManifestRow row;
      row.address = (s.top << 24) | (page << 12) | (0x10 + slot * 0x20);
      rows.push_back(row);
    }
  }
  for (uint32_t address : kSyntheticNativeAddresses) {
    ManifestRow row;
    row.address = address;
    row.nativeOwned = true;
    row.flags = 1;
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const ManifestRow& a, const ManifestRow& b) { return a.address < b.address; });
  size_t masked = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "func_%08X", rows[i].address);
    rows[i].function = name;
    if (!rows[i].nativeOwned && i % 13 == 0 && masked < kMaskedRows) {
      rows[i].hasFprMask = true;
      rows[i].fprMask = kMasks[masked % std::size(kMasks)];
      ++masked;
    }
  }
  return rows;
}

}  // namespace corvath::tablegen
