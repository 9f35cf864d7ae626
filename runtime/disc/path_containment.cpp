/*
 * Accepts a path when the root's resolved components form the start of its own, so /a/bc is not
 * inside /a/b.
 */
#include "runtime/disc/path_containment.h"

namespace fs = std::filesystem;

bool IsPathInsideRoot(const fs::path& path, const fs::path& root) {
  if (root.empty()) return true;
  std::error_code ec;
  // canonical fails on a missing path, which counts as outside.
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto r = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // trailing separator
    if (r == real.end() || *r != *b) return false;
    ++r;
  }
  return true;
}
