// Files for tests: a temporary folder removed with its contents, whole-file
// reads and writes, and a program installed with its data files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvath::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const char* prefix = "corvath") {
    std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Creates the parent folders as needed.
inline void WriteFile(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies `program` into `folder` with the data files the build puts beside
// it (dsp_coef.bin, wii_bootstrap/), as an install does; returns the copy.
inline std::filesystem::path InstallProgram(const std::filesystem::path& program, const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  fs::create_directories(folder);
  const fs::path to = folder / program.filename();
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  for (const char* sibling : {"dsp_coef.bin", "wii_bootstrap"}) {
    const fs::path from = program.parent_path() / sibling;
    if (fs::exists(from))
      fs::copy(from, folder / sibling, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return to;
}

}  // namespace corvath::testing
