/*
 * Gives tests a disposable home folder, whole-file reads and writes, and verdicts from outside
 * programs. A test usually places a file at UserDataFor of a TempDir, runs the code under test
 * through RunWithHome, and then compares bytes or asks TomlOracle. CORVATH_SOURCE_DIR must be set
 * for SourceFile and TomlOracle, which look up files in the source tree.
 */
#include "tests/app/config_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/process.h"

namespace config_test {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "corvath-config-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and the pattern holds the
  // real name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away write permission, which would block the removal. The error code
  // keeps both calls from throwing out of the destructor.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened reads as an empty string, not as an error.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& file, const std::string& bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

static fs::path SourceRoot() {
  const char* root = std::getenv("CORVATH_SOURCE_DIR");
  if (!root) throw std::runtime_error("CORVATH_SOURCE_DIR is not set");
  return root;
}

std::string SourceFile(const std::string& relative) { return ReadFile(SourceRoot() / relative); }

int RunWithHome(const fs::path& home, const std::function<void()>& fn, std::string* err) {
  auto result = corvath::testing::RunInChild([&] {
    setenv("HOME", home.c_str(), 1);
    // Values inherited from the developer's session could otherwise lead the child to folders
    // outside the temporary home.
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_DATA_HOME");
    fn();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (err) *err = result.err;
  // Messages of expectations that failed in the child exist only in its captured output, so they
  // are printed here.
  if (result.exitCode != 0) std::fprintf(stderr, "child output:\n%s%s", result.out.c_str(), result.err.c_str());
  return result.exitCode;
}

fs::path UserDataFor(const fs::path& home) { return home / "Documents" / "FennickWiiSaveData"; }

std::string TomlOracle(const fs::path& before, const fs::path& after, const std::vector<ExpectedValue>& values) {
  std::vector<std::string> argv = {"python3", (SourceRoot() / "tests/app/toml_oracle.py").string(), before.string(),
                                   after.string()};
  // The script receives the values as flat triples after the two paths.
  for (const auto& v : values) {
    argv.push_back(v.section);
    argv.push_back(v.key);
    argv.push_back(v.json);
  }
  auto result = corvath::testing::RunProcess(argv);
  if (result.exitCode == 0) return {};
  return "tomllib oracle: " + result.out + result.err;
}

LineChanges DiffLines(const fs::path& before, const fs::path& after) {
  // Unchanged lines print nothing and the others get a one-character mark. An edited line
  // therefore appears in both lists.
  auto result = corvath::testing::RunProcess({"diff", "--unchanged-line-format=", "--old-line-format=-%L",
                                              "--new-line-format=+%L", before.string(), after.string()});
  LineChanges changes;
  std::istringstream lines(result.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    (line[0] == '-' ? changes.removed : changes.added).push_back(line.substr(1));
  }
  return changes;
}

}  // namespace config_test
