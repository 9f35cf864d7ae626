// Arbitrary option levels, names, lengths and values set and read back on an
// unconnected stream and an unconnected datagram socket: every answer is 0 or
// an error, a read never writes past the guest's buffer, and both sockets
// stay what they were.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "runtime/core/memory.h"
#include "runtime/system/network_internal.h"
#include "tests/system/fuzz_guest_input.h"

namespace {

using namespace fuzz_guest;

constexpr uint32_t kIn = kWindow, kOut = kWindow + 0x1000;
int32_t g_top = 0;
int32_t g_sockets[2];
int g_handles[2];

// Levels and names the guest uses, so that inputs reach the table as well as miss it.
constexpr uint32_t kLevels[] = {0xFFFF, 0, 6, 1, 41};
constexpr uint32_t kNames[] = {1, 3, 4, 8, 9, 10, 11, 12, 13, 0x20, 0x80, 0x100, 25, 26,
                               0x1001, 0x1002, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009};

void SetUp() {
  setenv("RUNTIME_NO_POPUP", "1", 1);
  Memory::Init(Memory::Config::WiiDefaults());
  g_top = Network_HLE_OpenDevice("/dev/net/ip/top");
  for (uint32_t type : {1u, 2u}) {
    Memory::Write32(kIn, 2);
    Memory::Write32(kIn + 4, type);
    Memory::Write32(kIn + 8, 0);
    const int32_t s = Network_HLE_Ioctl(g_top, 15, kIn, 12, 0, 0);
    if (s < 0) std::abort();
    g_sockets[type - 1] = s;
    g_handles[type - 1] = NetworkHle::g_sockets[size_t(s)].handle;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (SetUp(), true);
  (void)ready;
  if (size < 4) return 0;
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  const uint8_t pick = *p++;
  const int32_t socket = g_sockets[pick & 1];
  const uint32_t level = pick & 2 ? Take32(p, end) : kLevels[(pick >> 2) % std::size(kLevels)];
  const uint32_t name = pick & 0x40 ? Take32(p, end) : kNames[(p < end ? *p++ : 0) % std::size(kNames)];
  const uint32_t length = p < end ? *p++ % 24 : 0;
  const uint32_t inLength = 16 + (pick & 0x80 ? length : length / 2);
  const uint32_t outLength = p < end ? *p++ % 40 : 24;
  Memory::Write32(kIn, uint32_t(socket));
  Memory::Write32(kIn + 4, level);
  Memory::Write32(kIn + 8, name);
  Memory::Write32(kIn + 12, length);
  std::memset(Memory::GetPointer(kIn + 16, 24), 0, 24);
  const size_t rest = std::min<size_t>(size_t(end - p), 24);
  if (rest) std::memcpy(Memory::GetPointer(kIn + 16, rest), p, rest);
  if (Network_HLE_Ioctl(g_top, 9, kIn, inLength, 0, 0) > 0) std::abort();

  std::memset(Memory::GetPointer(kOut, 64), 0xEE, 64);
  Memory::Write32(kOut, uint32_t(socket));
  Memory::Write32(kOut + 4, level);
  Memory::Write32(kOut + 8, name);
  const int32_t got = Network_HLE_Ioctl(g_top, 8, 0, 0, kOut, outLength);
  if (got > 0) std::abort();
  const uint8_t* out = Memory::GetPointer(kOut, 64);
  for (uint32_t i = std::max<uint32_t>(outLength, 12); i < 64; ++i)
    if (out[i] != 0xEE) std::abort();
  if (got == 0 && (Memory::Read32(kOut + 12) > outLength - 16 || Memory::Read32(kOut + 12) > 8)) std::abort();
  for (int i = 0; i < 2; ++i)
    if (NetworkHle::g_sockets[size_t(g_sockets[i])].handle != g_handles[i]) std::abort();
  return 0;
}
