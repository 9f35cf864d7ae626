// The AX interpreter over arbitrary input: command-list words, two voice
// blocks, an update list, sample blocks and ARAM bytes laid into a mapped
// guest layout; the list's addresses are the input's own. Whatever the input,
// nothing crashes and nothing is touched outside guest memory and ARAM (a
// guest access outside the mapped regions is the accessors' exception). Built
// with -fsanitize=signed-integer-overflow, so guest-chosen extremes that
// overflow signed arithmetic abort.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/audio/aram.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kList = 0x80300000;     // up to 1024 bytes of list words
constexpr uint32_t kVoices = 0x80301000;   // two voice blocks, 256 bytes apart
constexpr uint32_t kUpdates = 0x80302000;  // 128 bytes
constexpr uint32_t kBlocks = 0x80303000;   // sample blocks, up to 8 KiB

// Copies the next `size` input bytes (fewer when the input ends) to the guest.
void Lay(const uint8_t*& data, size_t& left, uint32_t address, size_t size) {
  const size_t n = std::min(left, size);
  std::memcpy(Memory::GetPointer(address, size), data, n);
  std::memset(Memory::GetPointer(address + uint32_t(n), size - n + 1), 0, size - n);
  data += n;
  left -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    Memory::Init(Memory::Config::WiiDefaults());
    AxDspHle::RefreshMixMemoryMap();
    AXWii::AxInstance& ax = AXWii::Instance();
    for (uint32_t i = 0; i < AXWii::kCoefficientWords; ++i) ax.coefficients[i] = int16_t(i * 2654435761u >> 16);
    ax.coefficientsLoaded = true;
    return true;
  }();
  (void)ready;
  if (size < 3) return 0;
  AXWii::AxInstance& ax = AXWii::Instance();
  ax.microcodeHash = (data[0] & 1) ? AXWii::kOlderMicrocodeHash : 0;
  ax.compressorPosition = data[0] >> 1;
  const uint32_t words = uint32_t(data[1] << 8 | data[2]) % 600;
  data += 3;
  size -= 3;
  Lay(data, size, kList, 1024);
  Lay(data, size, kVoices, 512);
  Lay(data, size, kUpdates, 128);
  const size_t aram = std::min<size_t>(size, 4096);
  std::memcpy(GcAramHostBase() + 0x1000, data, aram);
  data += aram;
  size -= aram;
  Lay(data, size, kBlocks, 8192);
  std::memset(ax.mix, 0, sizeof ax.mix);
  try {
    ax.commandListLength = words;
    AXWii::CopyCmdList(kList, words);
    AXWii::ExecuteGcCommandList();
  } catch (const Memory::AccessViolation&) {
  }
  return 0;
}
