/*
 * Records the state of guest RAM as a run proceeds. The two environment variables are parsed once
 * into fixed settings, and each retrace is checked against them: one on the interval appends a
 * hash line, one in the dump set writes raw images, and one can do both. The log stream is kept
 * between calls in OnRetrace without a lock, so calls must not overlap.
 */
#include "runtime/app/determinism_hash.h"

#include <xxhash.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/core/det_clock.h"

namespace DetHash {
namespace {

// Testing the range first keeps GetPointer from being asked for unmapped memory; the 0 keeps the
// log line's columns in place.
uint64_t HashRegion(uint32_t base, uint64_t size) {
  if (!Memory::Contains(base, size)) return 0;
  return XXH3_64bits(Memory::GetPointer(base, size), size);
}

// Replaces an image left by an earlier run; an unmapped region creates no file.
void WriteImage(const std::filesystem::path& path, uint32_t base, uint64_t size) {
  if (!Memory::Contains(base, size)) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(Memory::GetPointer(base, size)), static_cast<std::streamsize>(size));
}

// Numbers past 32 bits saturate: truncating one could give an interval of 0.
uint32_t Saturate32(unsigned long long value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(value); }

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isdigit(c)) return false;
  return true;
}

}  // namespace

namespace detail {

// "logs/h.txt:30" gives the path "logs/h.txt" and interval 30. "C:5" and "run:abc" are taken whole
// as paths, with the default interval of 60.
Settings ParseSettings(const char* hashValue, const char* dumpValue, const std::filesystem::path& userData) {
  Settings s;
  if (hashValue && *hashValue) {
    std::string value = hashValue;
    std::string pathText = value;
    const size_t colon = value.rfind(':');
    // A colon among the first two characters is a drive letter's.
    if (colon != std::string::npos && colon >= 2 && colon + 1 < value.size() && AllDigits(value.substr(colon + 1))) {
      const uint32_t interval = Saturate32(std::strtoull(value.c_str() + colon + 1, nullptr, 10));
      // OnRetrace takes the remainder by this value, so 0 would be a division by zero.
      s.interval = interval == 0 ? 1 : interval;
      pathText = value.substr(0, colon);
    }
    // An absolute path replaces the user-data folder.
    s.hashLogPath = RuntimeConfigFile::ResolveRelativeTo(userData, pathText);
  }
  if (dumpValue) {
    const char* p = dumpValue;
    // Stops at the first item that is not a number: "60,120,x" gives 60 and 120, but "5,,7" gives
    // only 5.
    while (*p) {
      char* end = nullptr;
      const unsigned long long n = std::strtoull(p, &end, 10);
      if (end == p) break;
      s.dumpRetraces.insert(Saturate32(n));
      p = end;
      if (*p == ',') ++p;
    }
  }
  s.dumpFolder = s.hashLogPath.empty() ? userData / "Logs" : s.hashLogPath.parent_path();
  return s;
}

}  // namespace detail

const Settings& GetSettings() {
  static const Settings settings = [] {
    const char* hashValue = std::getenv("PIRROW_DET_HASH");
    const char* dumpValue = std::getenv("PIRROW_DET_DUMP");
    // With neither variable in use the defaults have no log path and no dumps, which makes
    // OnRetrace do nothing.
    if (!(hashValue && *hashValue) && !dumpValue) return Settings{};
    Settings s = detail::ParseSettings(hashValue, dumpValue, RuntimeConfigFile::ApplicationDataDirectory());
    if (!s.hashLogPath.empty() || !s.dumpRetraces.empty())
      std::fprintf(stderr, "[runtime] determinism diagnostics: hashes every %u retraces to %s, %zu dump(s)\n",
                   s.interval, RuntimeConfigFile::PathToUtf8(s.hashLogPath).c_str(), s.dumpRetraces.size());
    return s;
  }();
  return settings;
}

std::pair<uint64_t, uint64_t> HashGuestMemory() {
  return {HashRegion(kMem1Base, kMem1Size), HashRegion(kMem2Base, kMem2Size)};
}

void OnRetrace(uint32_t retrace) {
  const Settings& s = GetSettings();
  static std::ofstream file;
  static bool opened = false;
  if (!s.hashLogPath.empty() && retrace % s.interval == 0) {
    if (!opened) {
      // Set before the attempt, so a failed open is not tried again at each interval.
      opened = true;
      std::error_code ignored;
      std::filesystem::create_directories(s.hashLogPath.parent_path(), ignored);
      file.open(s.hashLogPath, std::ios::out | std::ios::trunc);
    }
    if (file) {
      const auto [mem1, mem2] = HashGuestMemory();
      char line[96];
      std::snprintf(line, sizeof line, "%u %llu %016llx %016llx\n", retrace,
                    static_cast<unsigned long long>(DetClock::Now()), static_cast<unsigned long long>(mem1),
                    static_cast<unsigned long long>(mem2));
      file << line;
      // Flushed line by line, so the log reaches the last hashed retrace even if the process ends
      // through _Exit.
      file.flush();
    }
  }
  // Independent of the interval: retrace 7 can be dumped, as mem_r7_mem1.bin and mem_r7_mem2.bin,
  // without a hash line.
  if (s.dumpRetraces.count(retrace)) {
    std::error_code ignored;
    std::filesystem::create_directories(s.dumpFolder, ignored);
    const std::string stem = "mem_r" + std::to_string(retrace);
    WriteImage(s.dumpFolder / (stem + "_mem1.bin"), kMem1Base, kMem1Size);
    WriteImage(s.dumpFolder / (stem + "_mem2.bin"), kMem2Base, kMem2Size);
    std::fprintf(stderr, "[runtime] determinism diagnostics: memory images at retrace %u\n", retrace);
  }
}

}  // namespace DetHash
