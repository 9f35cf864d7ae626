// corvath_dispatch_tables <manifest> <output.cpp> [--tables N] [--profile NAME]
//                         [--no-static-init] [--register-function NAME]
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "tools/dispatch_tables/tablegen.h"

// Turns a translation manifest into a C++ source file of dispatch tables. Options after the two
// paths fill a GenerateOptions, then the manifest is parsed, the whole source is built in memory,
// and the result is written out. Bad usage returns 2, a failure while reading, generating or
// writing returns 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <manifest> <output.cpp> [--tables N] [--profile NAME] [--no-static-init] "
                         "[--register-function NAME]\n", argv[0]);
    return 2;
  }
  corvath::tablegen::GenerateOptions options;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option that comes last without its value matches no branch and is reported as unknown.
    const bool hasValue = i + 1 < argc;
    if (arg == "--tables" && hasValue) {
      options.tableCount = static_cast<unsigned>(std::stoul(argv[++i]));
    } else if (arg == "--profile" && hasValue) {
      options.profile = argv[++i];
    } else if (arg == "--no-static-init") {
      options.registerAtStartup = false;
    } else if (arg == "--register-function" && hasValue) {
      options.registerFunction = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  try {
    std::ifstream in(argv[1]);
    if (!in) throw std::runtime_error(std::string("can't read ") + argv[1]);
    const auto rows = corvath::tablegen::ParseManifest(in);
    const std::string source = corvath::tablegen::GenerateSource(rows, options);
    // Writing beside the target and renaming means a parse or generation error leaves an existing
    // output untouched.
    const std::string temp = std::string(argv[2]) + ".tmp";
    {
      // The inner block closes the stream before the rename.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << source;
      if (!out) throw std::runtime_error("can't write " + temp);
    }
    if (std::rename(temp.c_str(), argv[2]) != 0) throw std::runtime_error(std::string("can't write ") + argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvath_dispatch_tables: %s\n", e.what());
    return 1;
  }
  return 0;
}
