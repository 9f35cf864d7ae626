// Arbitrary plain and vectored requests on the KD, KD time and NCD devices,
// buffers and vector tables in mapped guest memory: only result codes come
// back. No socket or SSL request is made, so the host network is never reached.
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "tests/system/fuzz_guest_input.h"
#include "runtime/system/network_devices.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace fuzz_guest;

std::string g_root;
int32_t g_fds[3];

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
}

void SetUp() {
  g_root = MakeTempFolder("corvath-fuzz-net");
  std::atexit(RemoveRoot);
  setenv("RUNTIME_NO_POPUP", "1", 1);
  RuntimeConfigFile::Get().paths.nand_root = g_root;
  Memory::Init(Memory::Config::WiiDefaults());
  std::memcpy(Memory::GetPointer(0x80000000, 6), "GZ9E4W", 6);
  g_fds[0] = Network_HLE_OpenDevice("/dev/net/kd/request");
  g_fds[1] = Network_HLE_OpenDevice("/dev/net/kd/time");
  g_fds[2] = Network_HLE_OpenDevice("/dev/net/ncd/manage");
}


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (SetUp(), true);
  (void)ready;
  if (size < 4) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const int32_t fd = g_fds[*p++ % 3];
  const uint32_t command = *p++ % 32;
  const bool vectored = *p & 1;
  const uint32_t inCount = (*p >> 1) % 4, ioCount = (*p++ >> 3) % 6;
  const bool rawTable = *p++ & 0x80;
  const uint32_t count = inCount + ioCount;
  FillTable(count, p, end);
  const uint32_t in = Address(Take32(p, end)), inLength = Take32(p, end) % 64;
  const uint32_t out = Address(Take32(p, end)), outLength = Take32(p, end) % 64;
  FillWindow(p, end);
  const uint32_t table = rawTable ? Take32(p, end) : kTable;
  const int32_t result = vectored ? Network_HLE_Ioctlv(fd, command, inCount, ioCount, table)
                                  : Network_HLE_Ioctl(fd, command, in, inLength, out, outLength);
  if (result != 0 && result != -9 && result != -28) std::abort();
  return 0;
}
