// ostrevan-example loads a texture object around a disc read, calls a display
// list from the disc twice, draws an immediate-mode triangle inside a
// bounding-box clear, sets and reads the camera's view window and hands a disc
// module to the module allocator; the module's digest is checked against an
// FNV-1a of the sections readelf lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>

#include "example_guest/disc_identity.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::RunProcess;

namespace {

// FNV-1a 64 over the .text then the .rela.text bytes, found through readelf's section list.
std::string ModuleDigest() {
  const char* script = R"py(
import re, subprocess, sys
path = sys.argv[2]
out = subprocess.run([sys.argv[1], "-S", "-W", path], capture_output=True, text=True, check=True).stdout
sections = {}
for line in out.splitlines():
    m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
    if m:
        sections[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
data = open(path, "rb").read()
h = 0xCBF29CE484222325
for name in (".text", ".rela.text"):
    off, size = sections[name]
    for b in data[off:off + size]:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print("%016X" % h)
)py";
  const auto r = RunProcess({"/usr/bin/python3", "-c", script, PPC_READELF, SCALE_OBJECT_PATH});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out.substr(0, 16);
}

}  // namespace

TEST(ExampleGuestGxBridge, TexturesListsImmediateModeCameraAndModules) {
  corvath::testing::TempDir home("corvath-gx-bridge");
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");
  env.push_back("PIRROW_DETERMINISTIC=1");
  const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* line :
       {"[guest] textures: object 00000090 00000000 00601C07, map 0 8x8 fmt 6, version same after reload, new after "
        "disc read\n",
        "[guest] display list: 2 calls, 2 draws, position array bound at 0x802E0480 stride 12\n",
        // Orthographic identity, viewport 640x480: (-0.5,-0.5), (0.5,-0.5), (0,0.5) land at
        // x = (x/2 + 1/2) * 640 and y = (1/2 - y/2) * 480.
        "[guest] bounding box: left 160 top 120 right 480 bottom 360\n",
        "[guest] camera: stored 1.3333 x 0.7500, read back 1.0000 x 0.7500\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out << r.err;
  EXPECT_EQ(r.err.find("[gx] [dldrop]"), std::string::npos) << r.err;

  // The module line names the digest and the base the disc builder placed the module at.
  const std::regex moduleLine(R"(\[runtime\] \[logic\] module ([0-9A-F]{16}) -> 0x([0-9A-F]{8}) \((\d+) bytes\)\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, moduleLine)) << r.err;
  EXPECT_EQ(m[1].str(), ModuleDigest());
  bool placed = false;
#define EXAMPLE_LOGIC_ROW(digest, base, size)                                                     \
  if (std::stoull(m[1].str(), nullptr, 16) == digest) {                                          \
    placed = true;                                                                               \
    EXPECT_EQ(std::stoul(m[2].str(), nullptr, 16), base);                                        \
    EXPECT_EQ(std::stoul(m[3].str()), size);                                                     \
  }
  EXAMPLE_DISC_LOGIC_MODULES(EXAMPLE_LOGIC_ROW)
#undef EXAMPLE_LOGIC_ROW
  EXPECT_TRUE(placed) << m[0].str();
  EXPECT_EQ(r.err.find("UNKNOWN module"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[gx] ortho"), std::string::npos) << r.err;
}

// With PIRROW_LOG_ORTHO the demo's orthographic identity projection is
// logged as a 2 x 2 picture, with the guest's return addresses.
TEST(ExampleGuestGxBridge, OrthographicProjectionsLogged) {
  corvath::testing::TempDir home("corvath-gx-bridge-ortho");
  std::vector<std::string> env = corvath::testing::HomeEnvironment(home.path);
  env.push_back("RUNTIME_NO_POPUP=1");
  env.push_back("PIRROW_DETERMINISTIC=1");
  env.push_back("PIRROW_LOG_ORTHO=1");
  const auto r = RunProcess({OSTREVAN_EXAMPLE_PATH}, {}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::regex line(R"(\[gx\] ortho 2 x 2 \(offset -0\.0, -0\.0\) lr [0-9A-F]{8}( [0-9A-F]{8}){0,5}\n)");
  EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}
