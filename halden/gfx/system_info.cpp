// The start-up report of the machine: processor, memory, operating system and
// graphics adapters, read from /proc, sysinfo, uname, os-release and sysfs.
#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "halden/log.h"

namespace halden {
namespace {
const Module Log{"halden::system_info"};

std::string trim(std::string s) {
  // Takes unsigned char because std::isspace is undefined for negative values, which bytes above
  // 127 would give with a signed char.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Takes the first "model name" line, so one logical processor speaks for the machine. Each failure
// is logged and yields "Unknown", so the report goes on.
std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  if (!in) {
    Log.report(HALDEN_LOG_ERROR, "Unable to open /proc/cpuinfo");
    return "Unknown";
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return trim(line.substr(colon + 1));
  }
  Log.report(HALDEN_LOG_ERROR, "Unable to read the processor name");
  return "Unknown";
}

std::string os_pretty_name() {
  // The first file with a PRETTY_NAME line wins. A file that cannot be opened yields no lines, and
  // the loop moves on to the next path.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string value = trim(line.substr(12));
      // Quotes are removed only as a matching pair; the length check keeps a lone quote from
      // counting as both ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      return value;
    }
  }
  return "Unknown";
}

// A missing or unreadable file gives an empty string, which leaves a blank in the report instead
// of stopping it.
std::string read_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return trim(line);
}
}  // namespace

void log_system_information() {
  Log.report(HALDEN_LOG_INFO, "CPU model: {}", cpu_model());
  struct sysinfo mem {};
  // totalram counts units of mem_unit bytes. It is widened before the multiplication so that the
  // product is formed in 64 bits.
  if (sysinfo(&mem) == 0)
    Log.report(HALDEN_LOG_INFO, "Memory: {} MiB",
               static_cast<unsigned long long>(mem.totalram) * mem.mem_unit / (1024ull * 1024ull));
  else
    Log.report(HALDEN_LOG_ERROR, "sysinfo failed");
  Log.report(HALDEN_LOG_INFO, "Architecture: x86_64");
  struct utsname uts {};
  if (uname(&uts) == 0) {
    Log.report(HALDEN_LOG_INFO, "OS: Linux {} ({})", uts.release, os_pretty_name());
  } else {
    Log.report(HALDEN_LOG_ERROR, "uname failed");
    Log.report(HALDEN_LOG_INFO, "OS: Unknown");
  }
  // One line per DRM card (not its connectors): vendor and device ids and the driver.
  std::error_code ec;
  std::vector<std::filesystem::path> cards;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/drm", ec)) {
    const std::string name = entry.path().filename().string();
    // "card0" passes, while "card0-DP-1" fails on the dash and "renderD128" on the prefix.
    if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(entry.path());
  }
  if (ec) {
    // Headless machines and containers have no DRM cards; software rendering still works.
    Log.report(HALDEN_LOG_INFO, "No GPU listed: /sys/class/drm cannot be read ({})", ec.message());
    return;
  }
  // Directory order is unspecified, so sorting keeps the report stable. The order is by text:
  // card10 comes before card2.
  std::sort(cards.begin(), cards.end());
  for (const auto& card : cards) {
    const std::filesystem::path device = card / "device";
    // The link's target ends in the driver's name. Each call sets ec anew, so one card's failure
    // does not carry over to the next.
    std::string driver = std::filesystem::read_symlink(device / "driver", ec).filename().string();
    if (ec) driver = "unknown driver";
    Log.report(HALDEN_LOG_INFO, "Detected GPU: {} {}:{} ({})", card.filename().string(), read_line(device / "vendor"),
               read_line(device / "device"), driver);
  }
}

}  // namespace halden
