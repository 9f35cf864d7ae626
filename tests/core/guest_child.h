// Helpers for tests that map guest memory in a forked child: the mapping is
// once per process, and the parent never maps, so every child starts clean.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/platform/guest_memory_base.h"

// In a child: report the failed condition on standard error and fail the child.
#define CHILD_CHECK(cond)                                                        \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "child check failed (line %d): %s\n", __LINE__, #cond); \
      return 1;                                                                  \
    }                                                                            \
  } while (0)

namespace guest_child {

// The /proc/self/maps line of the mapping that holds a host address.
struct Mapping {
  uint64_t begin = 0, end = 0;
  std::string perms, inode, path;
};

inline Mapping MappingAt(uint64_t host) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    in >> range >> perms >> offset >> dev >> inode;
    std::getline(in, path);
    const size_t dash = range.find('-');
    const uint64_t b = std::stoull(range.substr(0, dash), nullptr, 16);
    const uint64_t e = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (host >= b && host < e) {
      const size_t start = path.find_first_not_of(' ');
      return {b, e, perms, inode, start == std::string::npos ? "" : path.substr(start)};
    }
  }
  return {};
}

inline Mapping FlatMappingAt(uint32_t guest) { return MappingAt(kGuestFlatBase + guest); }

template <class T>
inline T FlatLoad(uint32_t guest) {
  return *reinterpret_cast<volatile T*>(kGuestFlatBase + guest);
}

template <class T>
inline void FlatStore(uint32_t guest, T v) {
  *reinterpret_cast<volatile T*>(kGuestFlatBase + guest) = v;
}

}  // namespace guest_child
