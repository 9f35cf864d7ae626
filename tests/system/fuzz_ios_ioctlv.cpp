// Vector commands on "/dev/fs", "/dev/es", "/dev/sha" and "/dev/dolphin" with
// arbitrary vector tables and buffers in mapped guest memory, over a NAND root
// of its own, presence switched off: every answer is a result code, never an
// exception or a crash.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "tests/system/fuzz_guest_input.h"
#include "runtime/system/ios_devices.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace fuzz_guest;

std::string g_root;

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

int32_t g_sha = 0;

void SetUp() {
  g_root = MakeTempFolder("corvath-fuzz-ios");
  std::atexit(RemoveRoot);
  setenv("RUNTIME_NO_POPUP", "1", 1);
  RuntimeConfigFile::Get().paths.nand_root = g_root;
  RuntimeConfigFile::Get().discord.enabled = false;
  Memory::Init(Memory::Config::WiiDefaults());
  std::memcpy(Memory::GetPointer(0x80000000, 6), "GZ9E4W", 6);
  std::filesystem::create_directories(g_root + "/title/00010000/475a3945/data/dir");
  g_sha = RuntimeHle::OpenShaHandle();
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (SetUp(), true);
  (void)ready;
  if (size < 4) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  static const int32_t kDevices[] = {kIosFsFd, kIosEsFd, kIosDolphinFd, 0};
  int32_t fd = kDevices[*p++ % 4];
  if (fd == 0) fd = g_sha;
  const uint32_t command = *p++ % 64;
  const uint32_t inCount = *p % 12, ioCount = (*p++ >> 4) % 4;
  const bool rawTable = *p++ & 0x80;
  const uint32_t count = inCount + ioCount;
  FillTable(count, p, end);
  // The rest fills the window from its start: paths, texts, data.
  FillWindow(p, end);
  const uint32_t table = rawTable ? Take32(p, end) : kTable;
  const int32_t result = NAND_IOS_Ioctlv_HLE(fd, command, inCount, ioCount, table);
  if (result != 0 && result != -101 && result != -106 && result != -114) std::abort();
  return 0;
}
