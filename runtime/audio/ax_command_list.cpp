// The AX microcode's command-list interpreter for the GameCube command set:
// the nine mix buffers, the AUX exchanges with the guest, the output block.
// Mix buffers wrap without saturation, so every add runs in unsigned 32 bits.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/audio/audio_deferred.h"
#include "runtime/audio/ax_dsp.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/core/memory.h"

// Counts lists that reach command 15. A list that is abandoned or simply runs out of words is not
// counted.
std::atomic<uint32_t> g_axCommandLists{0};

namespace AXWii {
namespace {

constexpr uint32_t kN = kMixSamples;
// Size of one mix buffer in guest memory, and equally of the output block: kN frames of two 16-bit
// samples.
constexpr uint32_t kBlockBytes = kN * 4;
// Bounds a run whose lists keep chaining to each other through command 13.
constexpr uint32_t kMaxCommands = 4096;

using Block = int32_t[kN];

// Signed overflow is undefined in C++, so the sum is made unsigned: 0x7FFFFFFF + 1 becomes the
// most negative value.
inline int32_t Add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }

void AddInto(Block& to, const Block& from) {
  for (uint32_t i = 0; i < kN; ++i) to[i] = Add(to[i], from[i]);
}

void Download(uint32_t address, Block& out) { AxDspHle::ReadGuestS32Buffer(address, out, kN); }
void Upload(uint32_t address, const Block& b) { AxDspHle::WriteGuestS32Buffer(address, b, kN); }

void DownloadAdd(uint32_t address, Block& to) {
  alignas(32) Block scratch;
  Download(address, scratch);
  AddInto(to, scratch);
}

// (s x v) >> 15, the product in 64 bits, truncated to 32.
inline int32_t Scale(int32_t s, uint32_t v) { return int32_t(uint32_t(uint64_t((int64_t(s) * v) >> 15))); }

// Each 6-byte table entry holds a 32-bit start value and a signed 16-bit step per sample. A start
// of 0 silences the whole buffer, whatever the step.
void SetUp(AxInstance& ax, uint32_t table) {
  for (uint32_t n = 0; n < kMixBufferCount; ++n) {
    const uint32_t e = table + 6 * n;
    const uint32_t initial = uint32_t(AxDspHle::MixRead16(e)) << 16 | AxDspHle::MixRead16(e + 2);
    // Sign extension lets the unsigned arithmetic run downwards: start 100 with step 0xFFFF gives
    // 100, 99, 98.
    const uint32_t step = uint32_t(int32_t(int16_t(AxDspHle::MixRead16(e + 4))));
    for (uint32_t i = 0; i < kN; ++i) ax.mix[n][i] = initial == 0 ? 0 : int32_t(initial + step * i);
  }
}

void DownloadMixVolume(AxInstance& ax, uint32_t address, const uint32_t (&volume)[3]) {
  alignas(32) Block scratch;
  for (uint32_t n = 0; n < kMixBufferCount; ++n) {
    Download(address + kBlockBytes * n, scratch);
    // One volume serves three buffers in a row: 0 to 2, 3 to 5 and 6 to 8. Volume 0x8000 adds the
    // samples unchanged and 0x4000 adds half.
    const uint32_t v = volume[n / 3];
    for (uint32_t i = 0; i < kN; ++i) ax.mix[n][i] = Add(ax.mix[n][i], Scale(scratch[i], v));
  }
}

// Spreads one block over left and right and clears surround, replacing what was mixed so far.
// Command 17 negates the left side, putting the two channels in opposite phase.
void SetMainFrom(AxInstance& ax, uint32_t address, bool negateLeft) {
  alignas(32) Block scratch;
  Download(address, scratch);
  for (uint32_t i = 0; i < kN; ++i) {
    ax.mix[kMainLeft][i] = negateLeft ? int32_t(0u - uint32_t(scratch[i])) : scratch[i];
    ax.mix[kMainRight][i] = scratch[i];
    ax.mix[kMainSurround][i] = 0;
  }
}

// Surround goes out as raw 32-bit samples. Left and right are clamped, so 40000 becomes 32767, and
// interleaved right first, the order ConvertGuestFrames expects.
void Output(AxInstance& ax, uint32_t surround, uint32_t output) {
  Upload(surround, ax.mix[kMainSurround]);
  alignas(32) uint16_t frames[2 * kN];
  for (uint32_t i = 0; i < kN; ++i) {
    frames[2 * i] = uint16_t(std::clamp(ax.mix[kMainRight][i], -32768, 32767));
    frames[2 * i + 1] = uint16_t(std::clamp(ax.mix[kMainLeft][i], -32768, 32767));
  }
  // The direct pointer must cover the whole block; otherwise each sample goes through the checked
  // write.
  if (uint8_t* p = AxDspHle::MixFastPointer(output, kBlockBytes)) {
    for (uint32_t i = 0; i < 2 * kN; ++i) MemoryInline::StoreBigEndian<uint16_t>(p + 2 * i, frames[i]);
    return;
  }
  for (uint32_t i = 0; i < 2 * kN; ++i) AxDspHle::MixWrite16(output + 2 * i, frames[i]);
}

void EndOfList(AxInstance& ax) {
  ax.peakVoices = std::max(ax.peakVoices, ax.runningVoices);
  const uint32_t before = ax.commandListsEnded++;
  g_axCommandLists.fetch_add(1, std::memory_order_relaxed);
  const uint32_t now = ax.commandListsEnded;
  // Logs the 1st and 100th list, then every 1000th up to 12000. The peak is cleared after each
  // line, so it covers the lists since the previous one.
  if (before == 0 || before == 99 || (now <= 12000 && now % 1000 == 0)) {
    std::fprintf(stderr, "[audio] [ax-gc] ucode crc %08X: %u command lists, %u running voices now, peak %u\n",
                 ax.microcodeHash, now, ax.runningVoices, ax.peakVoices);
    std::fflush(stderr);
    ax.peakVoices = 0;
  }
}

void AuxBExchange(AxInstance& ax, uint32_t upload, uint32_t download) {
  Upload(upload, ax.mix[kAuxBLeft]);
  // A zero upload address must not become the address kBlockBytes for the right channel.
  if (upload != 0) Upload(upload + kBlockBytes, ax.mix[kAuxBRight]);
  // The guest's block replaces the AUX B buffers, so they have to be uploaded first.
  // GcMixAUXSamples instead adds the returned blocks to main and leaves the AUX buffers alone.
  Download(download, ax.mix[kAuxBLeft]);
  Download(download + kBlockBytes, ax.mix[kAuxBRight]);
  AddInto(ax.mix[kMainLeft], ax.mix[kAuxBLeft]);
  AddInto(ax.mix[kMainRight], ax.mix[kAuxBRight]);
}

// Unsigned negation gives 0x80000000 for the most negative sample, which a signed absolute value
// cannot hold.
inline uint32_t Magnitude(int32_t v) { return v < 0 ? 0u - uint32_t(v) : uint32_t(v); }

// Gains come from rows of 320 bytes. With release 3, a loud block at position 0 uses offset 0 and
// sets position 3. The quiet blocks after it use offsets 4160, 3840 and 3520, and then the mix
// passes unchanged. A loud block at position 3 uses offset 960.
void Compressor(AxInstance& ax, uint32_t threshold, uint32_t release, uint32_t table) {
  bool over = false;
  for (uint32_t i = 0; i < kN; ++i)
    over |= Magnitude(ax.mix[kMainLeft][i]) > threshold || Magnitude(ax.mix[kMainRight][i]) > threshold;
  uint32_t row;
  if (over) {
    row = ax.compressorPosition * 320;
    ax.compressorPosition = release;
  } else {
    if (ax.compressorPosition == 0) return;
    row = ax.compressorPosition * 320 + 3200;
    --ax.compressorPosition;
  }
  for (uint32_t i = 0; i < kN; ++i) {
    const uint32_t g = AxDspHle::MixRead16(table + row + 2 * i);
    ax.mix[kMainLeft][i] = Scale(ax.mix[kMainLeft][i], g);
    ax.mix[kMainRight][i] = Scale(ax.mix[kMainRight][i], g);
  }
}

// Hands AUX A and the AUX B surround to the guest, then adds four returned blocks to main left and
// right and AUX B left and right. Address 0 for AUX A skips that upload.
void SendAuxAndMix(AxInstance& ax, uint32_t auxA, uint32_t auxBSurround, const uint32_t (&down)[4]) {
  if (auxA != 0) {
    Upload(auxA, ax.mix[kAuxALeft]);
    Upload(auxA + kBlockBytes, ax.mix[kAuxARight]);
    Upload(auxA + 2 * kBlockBytes, ax.mix[kAuxASurround]);
  }
  Upload(auxBSurround, ax.mix[kAuxBSurround]);
  static constexpr MixBuffer kTargets[4] = {kMainLeft, kMainRight, kAuxBLeft, kAuxBRight};
  for (uint32_t j = 0; j < 4; ++j) DownloadAdd(down[j], ax.mix[kTargets[j]]);
}

// Operand words per command.
constexpr uint8_t kOperandWords[20] = {2, 5, 2, 0, 4, 4, 2, 2, 10, 2, 0, 0, 0, 3, 4, 0, 4, 2, 4, 12};

}  // namespace

// Fills the command buffer in host byte order. The buffer belongs to the shared instance and this
// takes no lock; SendMailToDSP calls it with the mutex held.
void CopyCmdList(uint32_t address, uint32_t count) {
  AxInstance& ax = Instance();
  if (count > kCommandListWords) {
    if (!ax.oversizeListLogged) {
      ax.oversizeListLogged = true;
      std::fprintf(stderr, "[audio] command list of %u words exceeds the %zu-word buffer; truncating\n", count,
                   size_t(kCommandListWords));
      std::fflush(stderr);
    }
    count = kCommandListWords;
  }
  // An empty copy leaves the previous list in place.
  if (count == 0) return;
  if (const uint8_t* p = AxDspHle::MixFastPointer(address, count * 2)) {
    for (uint32_t i = 0; i < count; ++i) ax.commandList[i] = MemoryInline::LoadBigEndian<uint16_t>(p + 2 * i);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) ax.commandList[i] = AxDspHle::MixRead16(address + 2 * i);
}

// Selector 0 picks AUX A, any other value AUX B. An upload address of 0 sends nothing, but the
// returned blocks are still added to main.
void GcMixAUXSamples(uint32_t aux, uint32_t upload, uint32_t download) {
  AxInstance& ax = Instance();
  const uint32_t first = aux == 0 ? kAuxALeft : kAuxBLeft;
  if (upload != 0)
    for (uint32_t j = 0; j < 3; ++j) Upload(upload + kBlockBytes * j, ax.mix[first + j]);
  for (uint32_t j = 0; j < 3; ++j) DownloadAdd(download + kBlockBytes * j, ax.mix[kMainLeft + j]);
}

void ExecuteGcCommandList() {
  AxInstance& ax = Instance();
  // Cleared before the empty-list return, so a run without commands does not keep the old count.
  ax.runningVoices = 0;
  if (ax.commandListLength == 0) return;
  uint32_t length = std::min(ax.commandListLength, kCommandListWords);
  uint32_t index = 0, executed = 0, voiceList = 0;
  for (;;) {
    const uint16_t command = ax.commandList[index];
    // Must come before the operand lookup, whose table ends at command 19. An unknown command has
    // no known length, so the words after it cannot be located.
    if (command > 19) {
      if (!ax.unknownCommandLogged) {
        ax.unknownCommandLogged = true;
        std::fprintf(stderr, "[audio] unknown AX command 0x%04X at word %u; abandoning the command list\n", command,
                     index);
        std::fflush(stderr);
      }
      return;
    }
    uint32_t op[12] = {};
    const uint32_t words = kOperandWords[command];
    for (uint32_t k = 0; k < words; ++k) {
      const uint32_t at = index + 1 + k;
      // Operands past the end of the buffer read as 0.
      op[k] = at < kCommandListWords ? ax.commandList[at] : 0;
    }
    uint32_t next = std::min(index + 1 + words, kCommandListWords);
    auto addr = [&](uint32_t k) { return op[k] << 16 | op[k + 1]; };
    switch (command) {
      case 0: SetUp(ax, addr(0)); break;
      case 1: DownloadMixVolume(ax, addr(0), {op[2], op[3], op[4]}); break;
      case 2: voiceList = addr(0); break;
      // The voice list address set by command 2 survives a jump by command 13, as it lives outside
      // the loop.
      case 3: if (voiceList) ProcessVoiceList(voiceList); break;
      case 4: GcMixAUXSamples(0, addr(0), addr(2)); break;
      case 5: GcMixAUXSamples(1, addr(0), addr(2)); break;
      case 6:
        if (const uint32_t a = addr(0))
          for (uint32_t j = 0; j < 3; ++j) Upload(a + kBlockBytes * j, ax.mix[kMainLeft + j]);
        break;
      case 7: SetMainFrom(ax, addr(0), false); break;
      case 9:
        for (uint32_t j = 0; j < 3; ++j) DownloadAdd(addr(0) + kBlockBytes * j, ax.mix[kMainLeft + j]);
        break;
      // Continues with another list, which overwrites the buffer being read. The operands were
      // already copied into op, so the new address and count stay valid. A count of 0 ends the
      // run.
      case 13: {
        const uint32_t count = op[2];
        if (count == 0) return;
        CopyCmdList(addr(0), count);
        ax.commandListLength = std::min(count, kCommandListWords);
        length = ax.commandListLength;
        next = 0;
        break;
      }
      case 14: Output(ax, addr(0), addr(2)); break;
      case 15: EndOfList(ax); return;
      case 16: AuxBExchange(ax, addr(0), addr(2)); break;
      case 17: SetMainFrom(ax, addr(0), true); break;
      case 18: Compressor(ax, op[0], op[1], addr(2)); break;
      case 19: SendAuxAndMix(ax, addr(0), addr(2), {addr(4), addr(6), addr(8), addr(10)}); break;
      default: break;  // 8, 10, 11, 12: nothing
    }
    // The 4096th command is the last one executed.
    if (executed >= kMaxCommands - 1) return;
    ++executed;
    index = next;
    // Keeps the next read inside the list: length is at most the buffer size, and a jump resets
    // both index and length.
    if (index >= length) return;
  }
}

}  // namespace AXWii
