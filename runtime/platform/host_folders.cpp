/*
 * Works out per-user folders and the program's own path from the environment, the XDG user-dirs
 * file and /proc. DocumentsFolder reads HOME once and passes it to UserDirsDocuments, whose answer
 * wins over the default below HOME. Nothing is cached, so a later call sees a changed environment
 * or file.
 */
#include "runtime/platform/host_folders.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace HostFolders {
namespace {

// An environment path counts only when it is absolute (the XDG rule).
std::optional<fs::path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> UserDirsDocuments(const std::optional<fs::path>& home) {
  std::optional<fs::path> configHome = AbsoluteEnv("XDG_CONFIG_HOME");
  if (!configHome && home) configHome = *home / ".config";
  if (!configHome) return std::nullopt;
  // A file that cannot be opened yields no lines, so the function ends with no result and the
  // caller falls back.
  std::ifstream in(*configHome / "user-dirs.dirs");
  std::string line;
  static constexpr std::string_view kKey = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, kKey.size(), kKey) != 0) continue;
    std::string value;
    // Stops at the first unescaped quote, or at the line's end if there is none. A backslash is
    // dropped and the character after it kept, so a\"b becomes a"b.
    for (size_t i = start + kKey.size(); i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    if (value.rfind("$HOME", 0) == 0) {
      if (!home) return std::nullopt;
      std::string rest = value.substr(5);
      // "$HOME" alone means the user switched the folder off.
      if (rest.find_first_not_of('/') == std::string::npos) return std::nullopt;
      // The leading slashes must go: appending an absolute path with operator/ would discard the
      // home part. "$HOME/Docs" leaves "/Docs", then "Docs", appended to home.
      return (*home / rest.substr(rest.find_first_not_of('/'))).lexically_normal();
    }
    if (!value.empty() && value[0] == '/') return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> ExecutablePath() {
  std::vector<char> buffer(260);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return std::nullopt;
    // readlink truncates silently and adds no terminator, so a nearly full buffer counts as too
    // small: with 260 bytes, 258 is accepted, while 259 leads to a retry with 520.
    if (static_cast<size_t>(n) < buffer.size() - 1) return fs::path(std::string(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> DocumentsFolder() {
  std::optional<fs::path> home = AbsoluteEnv("HOME");
  if (auto documents = UserDirsDocuments(home)) return documents;
  if (home) return *home / "Documents";
  return std::nullopt;
}

std::optional<fs::path> LocalAppDataFolder() {
  if (auto data = AbsoluteEnv("XDG_DATA_HOME")) return data;
  if (auto home = AbsoluteEnv("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace HostFolders
