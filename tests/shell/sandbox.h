// A private install for one test: a temporary HOME (so the user-data folder is
// HOME/Documents/FennickWiiSaveData) and a program folder inside it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace shell_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& file) {
  // A file that can't be opened reads as an empty string, so a check that some text is absent also
  // passes when the file is missing.
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The destructor deletes the folders, so a copy would remove them from under the original.
struct Sandbox {
  explicit Sandbox(const std::string& name) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/corvath-shell-XXXXXX";
    root = mkdtemp(tmpl);
    // The destructor removes root's parent, which is the temporary folder only because exactly one
    // level is added here; keep `name` a single component.
    root /= name;
    home = root / "home";
    app = root / "app";
    fs::create_directories(home);
    fs::create_directories(app);
  }
  ~Sandbox() { fs::remove_all(root.parent_path()); }

  fs::path Install(const fs::path& program) const { return corvath::testing::InstallProgram(program, app); }
  fs::path UserData() const { return home / "Documents" / "FennickWiiSaveData"; }
  fs::path Logs() const { return UserData() / "Logs"; }
  // The run folders, in no particular order.
  std::vector<fs::path> Runs() const {
    std::vector<fs::path> runs;
    std::error_code ec;
    // A missing Logs folder sets `ec`, and the result is empty.
    for (fs::directory_iterator it(Logs(), ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().starts_with("base_")) runs.push_back(it->path());
    return runs;
  }
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = corvath::testing::HomeEnvironment(home);
    // "-popups" is a marker for this function, not a variable, and is erased below.
    if (std::find(extra.begin(), extra.end(), "-popups") == extra.end()) env.push_back("RUNTIME_NO_POPUP=1");
    std::erase(extra, "-popups");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  fs::path root, home, app;
};

}  // namespace shell_test
