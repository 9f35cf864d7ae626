// A fresh folder in $TMPDIR (else /tmp). In benchmarks and fuzz programs
// TMPDIR lies inside the program's own home folder, so it goes at exit.
#pragma once
#include <stdlib.h>

#include <stdexcept>
#include <string>

inline std::string MakeTempFolder(const std::string& stem) {
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/" + stem + "_XXXXXX";
  if (!mkdtemp(path.data())) throw std::runtime_error("cannot make a folder in " + path);
  return path;
}
