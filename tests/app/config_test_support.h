// Shared by the Config.toml tests: temporary folders, whole-file helpers, and
// the independent checks (python3's tomllib, diff) of what the editor wrote.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace config_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& file);
void WriteFile(const fs::path& file, const std::string& bytes);
std::string SourceFile(const std::string& relative);  // contents, from the source tree

// Runs fn in a forked child whose per-user folders all lie under `home`, so
// the process-wide settings record starts from nothing. The child's exit code
// is fn's result; gtest failures inside it become exit code 1.
int RunWithHome(const fs::path& home, const std::function<void()>& fn, std::string* err = nullptr);

// The folder that holds Config.toml for a child run with RunWithHome(home).
fs::path UserDataFor(const fs::path& home);

// One expected value: section, key, and the value as a JSON literal.
struct ExpectedValue {
  std::string section, key, json;
};

// tomllib parses `after`; it must equal `before` (parsed; missing = empty)
// with exactly the given values set. Empty on success, else the complaint.
std::string TomlOracle(const fs::path& before, const fs::path& after, const std::vector<ExpectedValue>& values);

// Lines removed from and added to `before` to give `after`, by diff.
struct LineChanges {
  std::vector<std::string> removed, added;
};
LineChanges DiffLines(const fs::path& before, const fs::path& after);

}  // namespace config_test
