/*
 * Runs a reverb in place over one block of three channels of big-endian 32-bit guest samples. The
 * callback first deals with the record's control word, then resolves the buffers and delay lines
 * to host pointers, so a null buffer or bad position ends the call before any audio changes. Each
 * sample then feeds an early echo line, an optional pre-delay, two parallel combs, an all-pass, a
 * low-pass and a second all-pass. Channels have their own lines and low-pass state but share each
 * group's position, and both are written back for the next block.
 */
#include "runtime/audio/axfx_reverb.h"

#include <bit>
#include <cmath>
#include <cstdint>

#include "runtime/audio/mix_memory.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t kSamples = 96;
constexpr uint32_t kRecordBytes = 232;
// Data of the game this callback was written for.
constexpr uint32_t kUnityAddress = 0x80576060;
constexpr uint32_t kLevelScaleAddress = 0x80576064;

enum Group { kEarly, kPreDelay, kComb1, kComb2, kAllPass1, kAllPass2, kGroups };
// Per group: the three line offsets, position and length.
struct GroupLayout {
  uint32_t lines[3], position, length;
};
// Byte offsets into the record, in Group order. Paired stages interleave by channel: channel 0's
// combs are at 52 and 56, channel 1's at 60 and 64.
constexpr GroupLayout kLayout[kGroups] = {
    {{0, 4, 8}, 12, 16},        {{28, 32, 36}, 40, 44},     {{52, 60, 68}, 76, 84},
    {{56, 64, 72}, 80, 88},     {{108, 116, 124}, 132, 140}, {{112, 120, 128}, 136, 144},
};

uint32_t Load32(const uint8_t* p) { return MemoryInline::LoadBigEndian<uint32_t>(p); }
float LoadF(const uint8_t* p) { return std::bit_cast<float>(Load32(p)); }
void StoreF(uint8_t* p, float v) { MemoryInline::StoreBigEndian<uint32_t>(p, std::bit_cast<uint32_t>(v)); }

// Throws Memory::AccessViolation when the range cannot be had.
uint8_t* Resolve(uint32_t address, uint32_t bytes) {
  if (uint8_t* p = AxDspHle::MixFastPointer(address, bytes)) return p;
  if (!Memory::Contains(address, bytes)) throw Memory::AccessViolation(address, bytes, "reverb buffer not mapped");
  return Memory::GetPointer(address, bytes);
}

// False means a null channel pointer; an unmapped range throws instead. `out` may be partly filled
// in both cases.
bool ResolveSet(uint32_t set, uint8_t* (&out)[3]) {
  const uint8_t* p = Resolve(set, 12);
  for (uint32_t c = 0; c < 3; ++c) {
    const uint32_t a = Load32(p + 4 * c);
    if (a == 0) return false;
    out[c] = Resolve(a, kSamples * 4);
  }
  return true;
}

// NaN and everything not above the lowest value store the lowest value; no cast sees them.
int32_t ToS32(float v) {
  // As a float this constant is 2^31, so the largest value that reaches the cast is 2147483520.
  if (v >= 2147483647.0f) return 2147483647;
  if (!(v > -2147483648.0f)) return int32_t(0x80000000u);
  return int32_t(v);
}

struct Line {
  uint8_t* line[3];
  uint32_t position, length;
};

}  // namespace

void AXFXReverbStdExpCallback_8012b830(CpuContext* ctx) {
  if (!ctx) return;
  const uint32_t bufferSet = ctx->r[3], record = ctx->r[4];
  uint32_t control;
  try {
    control = Memory::Read32(record + 176);
  } catch (const Memory::AccessViolation&) {
    return;
  }
  // A nonzero control skips the block and loses bit 1: 2 becomes 0 and the next call processes,
  // while 1 stays and keeps skipping.
  if (control != 0) {
    Memory::Write32(record + 176, control & ~2u);
    return;
  }
  if (bufferSet == 0 || record == 0 || !Memory::Contains(record, kRecordBytes)) return;

  uint8_t* in[3];
  uint8_t* extraIn[3] = {};
  uint8_t* extraOut[3] = {};
  Line lines[kGroups] = {};
  bool preDelay = false;
  float U, K;
  const uint8_t* r;
  try {
    r = Resolve(record, kRecordBytes);
    if (!ResolveSet(bufferSet, in)) return;
    if (const uint32_t set = Load32(r + 216); set != 0 && !ResolveSet(set, extraIn)) return;
    if (const uint32_t set = Load32(r + 220); set != 0 && !ResolveSet(set, extraOut)) return;
    preDelay = Load32(r + kLayout[kPreDelay].length) != 0;
    for (uint32_t g = 0; g < kGroups; ++g) {
      if (g == kPreDelay && !preDelay) continue;
      Line& l = lines[g];
      l.position = Load32(r + kLayout[g].position);
      l.length = Load32(r + kLayout[g].length);
      // The wrap below tests for equality, so a position must start under its length.
      if (l.length == 0 || l.position >= l.length || l.length > 0x40000000u) return;
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t a = Load32(r + kLayout[g].lines[c]);
        if (a == 0) return;
        l.line[c] = Resolve(a, l.length * 4);
      }
    }
    U = std::bit_cast<float>(Memory::Read32(kUnityAddress));
    K = std::bit_cast<float>(Memory::Read32(kLevelScaleAddress));
  } catch (const Memory::AccessViolation&) {
    return;
  }

  const float f24 = LoadF(r + 24), f100 = LoadF(r + 100), f104 = LoadF(r + 104), f156 = LoadF(r + 156);
  const float f172 = LoadF(r + 172), f224 = LoadF(r + 224), f228 = LoadF(r + 228);
  const float early = LoadF(r + 208) * K, reverb = LoadF(r + 212) * K;
  const float lowPassIn = U - f172;
  float state[3] = {LoadF(r + 160), LoadF(r + 164), LoadF(r + 168)};
  // ResolveSet fills all three channels or ends the call, so channel 0 speaks for the set.
  const bool hasExtraIn = extraIn[0] != nullptr, hasExtraOut = extraOut[0] != nullptr;

  for (uint32_t j = 0; j < kSamples; ++j) {
    for (uint32_t c = 0; c < 3; ++c) {
      // Unsigned addition wraps on overflow, where a signed sum would be undefined.
      uint32_t sample = Load32(in[c] + 4 * j);
      if (hasExtraIn) sample += Load32(extraIn[c] + 4 * j);
      float x = float(int32_t(sample));
      uint8_t* pe = lines[kEarly].line[c] + 4 * lines[kEarly].position;
      // Reading before overwriting the slot makes the delay exactly `length` samples.
      const float e = LoadF(pe);
      StoreF(pe, std::fmaf(f24, e, x));
      if (preDelay) {
        uint8_t* pd = lines[kPreDelay].line[c] + 4 * lines[kPreDelay].position;
        const float d = LoadF(pd);
        StoreF(pd, x);
        x = d;
      }
      uint8_t* p1 = lines[kComb1].line[c] + 4 * lines[kComb1].position;
      uint8_t* p2 = lines[kComb2].line[c] + 4 * lines[kComb2].position;
      const float c1 = LoadF(p1), c2 = LoadF(p2);
      // With f100 at 0.5, an impulse of 1000 comes out as 1000, 500, 250, one line length apart.
      StoreF(p1, std::fmaf(c1, f100, x));
      StoreF(p2, std::fmaf(c2, f104, x));
      const float s = c1 + c2;
      uint8_t* pa1 = lines[kAllPass1].line[c] + 4 * lines[kAllPass1].position;
      const float a1 = LoadF(pa1);
      const float v = std::fmaf(a1, f156, s);
      StoreF(pa1, v);
      // With f156 = 0.5, a1 = 100 and s = 40, v is 90 and y is 55.
      const float y = std::fmaf(-v, f156, a1);
      const float p = y * lowPassIn;
      state[c] = std::fmaf(state[c], f172, p);
      uint8_t* pa2 = lines[kAllPass2].line[c] + 4 * lines[kAllPass2].position;
      const float a2 = LoadF(pa2);
      const float w = std::fmaf(a2, f156, state[c]);
      StoreF(pa2, w);
      // The opposite sign to the first all-pass; the minus in `wet` turns it back.
      const float q = std::fmaf(w, f156, -a2);
      const float wet = std::fmaf(e, early, -(q * reverb));
      MemoryInline::StoreBigEndian<uint32_t>(in[c] + 4 * j, uint32_t(ToS32(wet * f224)));
      if (hasExtraOut) MemoryInline::StoreBigEndian<uint32_t>(extraOut[c] + 4 * j, uint32_t(ToS32(wet * f228)));
    }
    // Positions move only after all three channels have used them.
    for (uint32_t g = 0; g < kGroups; ++g) {
      if (g == kPreDelay && !preDelay) continue;
      if (++lines[g].position == lines[g].length) lines[g].position = 0;
    }
  }

  for (uint32_t g : {kEarly, kComb1, kComb2, kAllPass1, kAllPass2})
    Memory::Write32(record + kLayout[g].position, lines[g].position);
  // When the stage is off its local position is just zero, so the record's own is left alone.
  if (preDelay) Memory::Write32(record + kLayout[kPreDelay].position, lines[kPreDelay].position);
  for (uint32_t c = 0; c < 3; ++c) Memory::Write32(record + 160 + 4 * c, std::bit_cast<uint32_t>(state[c]));
}
