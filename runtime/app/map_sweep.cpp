/*
 * Drives the running game through a list of maps without a player and logs what it finds in each.
 * The public Tick, called with the presented frame count, owns one Sweep, which waits for the game
 * to settle, requests a map by calling guest code, watches it load, samples it after a dwell time
 * and goes on to the next. Its state is kept between ticks, so no tick waits in a loop. Each
 * outcome of the sweep ends the process through Finish: 0 when the list is done, 2 on a timeout, 3
 * for a bad list or a failed allocation. The matrix self-test calls guest math functions in the
 * same way and compares their results with fixed values.
 */
#include "runtime/app/map_sweep.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string_view>
#include <vector>

#include "halden/command_processor.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"

namespace QxmMapSweep {
namespace {

namespace fifo = halden::gx::fifo;

// Fixed guest addresses, tied to the one disc revision the port accepts. The pointers are read
// again at each use, since the game may change them while maps load.
constexpr uint32_t kSequenceWord = 0x8056D0D8;
constexpr uint32_t kNextSequenceWord = 0x8056D0DC;
constexpr uint32_t kCurrentMapPointer = 0x8056D198;
constexpr uint32_t kEffectsPointer = 0x8056CFB0;
constexpr uint32_t kScenePointer = 0x8056D804;
constexpr uint32_t kMapObjectManagerPointer = 0x8056D010;
constexpr uint32_t kStageWord = 0x804CF364;
constexpr uint32_t kRelPointer = 0x8056D1C0;

constexpr uint32_t kAllocate = 0x801A5634;
constexpr uint32_t kRequestMap = 0x8017B3C8;
constexpr uint32_t kStateQuery = 0x800676E0;

constexpr int64_t kSecond = 1'000'000'000;
// Counted from the construction of Sweep, which happens on the first Tick.
constexpr int64_t kBootTimeoutNs = 90 * kSecond;
// Pause after a sampled map, before the next request or before the sweep ends.
constexpr int64_t kHoldNs = 4 * kSecond;
// Added to the dwell time: at the default dwell of 3 seconds an attempt may take 33 seconds.
constexpr int64_t kRequestTimeoutExtraNs = 30 * kSecond;

// Object names whose flags are logged one by one.
constexpr std::array<std::string_view, 6> kWatchedObjects = {"MapGate", "MapDoor", "MapLift",
                                                             "MapSwitch", "MapChest", "MapWarp"};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
// Every time in the sweep is read through this pointer, so replacing the clock moves the dwell,
// hold and timeout checks together.
int64_t (*g_nowNs)() = SteadyNowNs;

// An unmapped address reads as 0. For the sequence words that means "not ready", since Tick waits
// for 2.
uint32_t ReadWordOr0(uint32_t address) {
  uint32_t value = 0;
  return Memory::TryRead32(address, value) ? value : 0;
}

// The pointer at `address` when it is readable and its first `length` bytes are mapped.
bool ReadMappedPointer(uint32_t address, uint64_t length, uint32_t& out) {
  // out may have been changed even when the result is false, so use it only after true.
  return Memory::TryRead32(address, out) && out != 0 && Memory::Contains(out, length);
}

// The caller must have checked that the address is mapped, as the pointer is used without a test.
uint8_t ReadByte(uint32_t address) { return *Memory::GetPointer(address, 1); }

// Up to 31 printable characters from a mapped start.
std::string ReadPrintableName(uint32_t address) {
  std::string name;
  // Mapping is checked byte by byte, so a name running up to the end of a region stops there.
  while (name.size() < 31 && Memory::Contains(address + name.size(), 1)) {
    const uint8_t c = ReadByte(address + static_cast<uint32_t>(name.size()));
    if (c < 32 || c > 126) break;
    name += static_cast<char>(c);
  }
  return name;
}

// The name behind pointer -> pointer -> text; false when the chain is broken.
bool ReadNameChain(uint32_t pointerAddress, std::string& out) {
  // Two steps: the word at pointerAddress leads to a second pointer, and that one to the text.
  // True means the chain held; the name itself can still be empty.
  uint32_t first = 0, second = 0;
  if (!ReadMappedPointer(pointerAddress, 4, first) || !ReadMappedPointer(first, 16, second)) return false;
  out = ReadPrintableName(second);
  return true;
}

// Runs a guest function on a copy of the context so the caller's registers stay.
CpuContext CallGuest(const CpuContext& ctx, uint32_t function, std::initializer_list<uint32_t> gprs,
                     std::initializer_list<double> fprs = {}) {
  CpuContext copy = ctx;
  // PowerPC calling convention: integers go in from r3, floating-point values from f1, and the
  // result is in r3 of the returned copy. Only the registers are isolated; what the function
  // writes to guest memory stays.
  int n = 3;
  for (uint32_t v : gprs) copy.r[n++] = v;
  n = 1;
  for (double v : fprs) copy.f[n++] = v;
  InvokeIndirectCpu(function, &copy);
  return copy;
}

// 31 characters plus the NUL just fill the 32 bytes that Request clears. The unsigned char
// parameter keeps isalnum defined for bytes above 127.
bool ValidMapName(const std::string& line) {
  if (line.empty() || line.size() > 31) return false;
  return std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// While attemptInFlight is set, nextIndex is already one past the map being tried, so that map is
// maps[nextIndex - 1]. loaded, loadedTime and loadedFrame describe the current attempt alone.
struct Sweep {
  bool enabled = false;
  bool attemptInFlight = false;
  bool sawSequence3 = false;
  bool loaded = false;
  std::vector<std::string> maps;
  uint64_t nextIndex = 0;
  uint32_t guestBuffer = 0;
  uint32_t loadedFrame = 0;
  int32_t dwellSeconds = 3;
  int64_t startTime = g_nowNs();
  int64_t attemptTime = 0;
  int64_t loadedTime = 0;

  int64_t holdUntil = 0;
  bool mtxDone = false;
  bool dumpMapRead = false;
  std::string dumpMap;

  // Without a list the sweep stays disabled and the rest keeps its defaults. A faulty list ends
  // the process instead of running part of it.
  Sweep() {
    const char* listPath = std::getenv("QXM_MAP_SWEEP_FILE");
    if (!listPath || !*listPath) return;
    enabled = true;
    std::ifstream file(listPath);
    std::string line;
    while (file && std::getline(file, line)) {
      // Lists saved with CRLF line ends would otherwise fail the name check.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!ValidMapName(line)) {
        std::fputs("[runtime] [qxmsweep] invalid-map-list\n", stderr);
        // Finish doesn't return, so the bad name is not added. A blank line counts as invalid too,
        // though the newline at the end of the last name does not create one.
        Finish(3);
      }
      maps.push_back(line);
    }
    // Reaching the end of the file is the proof that it was read completely. A file that could not
    // be opened has no eof flag and lands here too.
    if (!file.eof() || maps.empty()) {
      std::fputs("[runtime] [qxmsweep] unreadable-or-empty-map-list\n", stderr);
      Finish(3);
    }
    if (const char* seconds = std::getenv("QXM_MAP_SWEEP_SECONDS")) {
      char* end = nullptr;
      const long value = std::strtol(seconds, &end, 10);
      // The whole text must be a number from 1 to 60. "10s" or "0" leaves the default of 3.
      if (end != seconds && *end == '\0' && value >= 1 && value <= 60) dwellSeconds = static_cast<int32_t>(value);
    }
    std::fprintf(stderr, "[runtime] [qxmsweep] ready %zu maps dwell=%d\n", maps.size(), dwellSeconds);
  }

  // The lengths cover the last word read: 12 + 4 = 16 and 16 + 4 = 20.
  bool ReadyRecords() const {
    uint32_t effects = 0, scene = 0;
    if (!ReadMappedPointer(kEffectsPointer, 16, effects) || !ReadMappedPointer(kScenePointer, 20, scene)) return false;
    return Memory::Read32(effects + 8) != 0 && Memory::Read32(effects + 12) != 0 && Memory::Read32(scene + 12) != 0 &&
           Memory::Read32(scene + 16) != 0;
  }

  void ReportMapObjects() const {
    uint32_t manager = 0;
    if (!ReadMappedPointer(kMapObjectManagerPointer, 1708, manager)) return;
    // Two blocks of 844 bytes lie back to back, and the low bit of the word behind them, at 2 *
    // 844 = 1688, picks one. An odd value selects manager + 844.
    const uint32_t half = manager + 844 * (Memory::Read32(manager + 1688) & 1);

    const uint32_t objectCount = Memory::Read32(half + 384);
    const uint32_t objects = Memory::Read32(half + 388);
    uint32_t hidden = 0;
    // The count comes from guest memory and may be garbage, so the loop is capped and also stops
    // at the first unmapped entry. The log line below still prints the count as read.
    for (uint32_t i = 0; i < std::min<uint32_t>(objectCount, 4096); ++i) {
      const uint32_t entry = objects + 324 * i;
      if (!Memory::Contains(entry, 324)) break;
      const uint32_t flags = Memory::Read32(entry);
      std::string name;
      if (!ReadNameChain(entry + 12, name)) continue;
      // Entries whose name can't be read were skipped above and are missing from this sum.
      hidden += flags & 1;
      if (std::find(kWatchedObjects.begin(), kWatchedObjects.end(), name) != kWatchedObjects.end())
        std::fprintf(stderr, "[runtime] [qxmsweep] mapobj %s f0 %08X\n", name.c_str(), flags);
    }
    std::fprintf(stderr, "[runtime] [qxmsweep] mapobjs %u hidden %u\n", objectCount, hidden);

    const uint32_t animCount = Memory::Read32(half + 400);
    const uint32_t anims = Memory::Read32(half + 404);
    for (uint32_t i = 0; i < std::min<uint32_t>(animCount, 64); ++i) {
      const uint32_t entry = anims + 40 * i;
      if (!Memory::Contains(entry, 40)) break;
      std::string name;
      // Unlike the objects, an entry without a readable name is still logged, with the name left
      // blank.
      if (!ReadNameChain(entry + 24, name)) name.clear();
      std::fprintf(stderr, "[runtime] [qxmsweep] anim %s flags %04X time %.1f rate %.2f\n", name.c_str(),
                   Memory::Read16(entry), static_cast<double>(Memory::ReadFloat32(entry + 16)),
                   static_cast<double>(Memory::ReadFloat32(entry + 20)));
    }
  }

  void SampleMap(CpuContext* ctx, const std::string& target, uint32_t frames) const {
    // The low byte of r3 is the answer; the upper bits are masked off.
    const uint32_t fade = CallGuest(*ctx, kStateQuery, {}).r[3] & 0xFF;
    // WatchAttempt cleared these counters when the map loaded, so they cover the frames since
    // then.
    const auto& a = fifo::g_qxmAudit;
    std::fprintf(stderr,
                 "[runtime] [qxmaudit] %s draws=%u dropped=%u nohandle=%u badtexmap=%u clear=%06X fade=%u xfskip=%u "
                 "nesteddl=%u texnull=%u palnull=%u\n",
                 target.c_str(), a.draws, a.dropped, a.nohandle, a.badtexmap, fifo::g_qxmGameClear, fade, a.xfskip,
                 a.nesteddl, a.texnull, a.palnull);
    std::fprintf(stderr, "[runtime] [qxmsweep] sampled %s frames=%u\n", target.c_str(), frames - loadedFrame);
    uint32_t record = 0, gsw0 = 0;
    if (ReadMappedPointer(kCurrentMapPointer, 324, record) && Memory::TryRead32(record + 320, gsw0))
      std::fprintf(stderr, "[runtime] [qxmsweep] gsw0 %d\n", static_cast<int32_t>(gsw0));
    ReportMapObjects();
  }

  // Ends the whole sweep, not just this map. Values that can't be read are logged as 0, so the
  // line comes out even when the game is in a bad state.
  void TimeoutIfLate(int64_t now, uint32_t seq, uint32_t next) const {
    if (now - attemptTime <= int64_t(dwellSeconds) * kSecond + kRequestTimeoutExtraNs) return;
    const uint32_t stage = ReadWordOr0(kStageWord);
    uint32_t rel = 0, effects8 = 0, effects12 = 0, pointer = 0;
    if (ReadMappedPointer(kRelPointer, 9, pointer)) rel = ReadByte(pointer + 8);
    if (ReadMappedPointer(kEffectsPointer, 16, pointer)) {
      effects8 = Memory::Read32(pointer + 8);
      effects12 = Memory::Read32(pointer + 12);
    }
    std::fprintf(stderr, "[runtime] [qxmsweep] timeout %s seq=%u next=%u stage=%u rel=%u effects=%u/%u\n",
                 maps[nextIndex - 1].c_str(), seq, next, stage, rel, effects8, effects12);
    Finish(2);
  }

  // Called on each tick of an attempt. It ends in one of three ways: the game landed on another
  // map, the map was sampled, or time ran out.
  void WatchAttempt(CpuContext* ctx, uint32_t frames, int64_t now, uint32_t seq, uint32_t next) {
    if (seq == 3) sawSequence3 = true;
    // Right after a request both words can still be 2 from the old map. Requiring a 3 in between
    // keeps that from passing for the new map's arrival.
    if (seq == 2 && next == 2 && sawSequence3) {
      const std::string& target = maps[nextIndex - 1];
      const std::string current = CurrentMap();
      // The game went somewhere else. The map is logged and dropped without a sample or a hold,
      // and the next tick may request the following one. An empty name is no redirect; it just
      // waits on.
      if (!current.empty() && current != target) {
        std::fprintf(stderr, "[runtime] [qxmsweep] redirected %s actual=%s\n", target.c_str(), current.c_str());
        attemptInFlight = false;
        return;
      }
      if (current == target) {
        if (!loaded) {
          loaded = true;
          loadedTime = now;
          loadedFrame = frames;
          // Cleared on the first settled frame, so draws made during loading or on the previous
          // map don't count.
          fifo::g_qxmAudit = {};
          std::fprintf(stderr, "[runtime] [qxmsweep] loaded %s\n", target.c_str());
          if (!dumpMapRead) {
            dumpMapRead = true;
            if (const char* value = std::getenv("QXM_SWEEP_DUMP")) dumpMap = value;
          }
        }
        const uint32_t since = frames - loadedFrame;
        // On for two frames, 200 and 201 after loading, and off again on the next tick that gets
        // here. The dwell must last that long: 3 seconds at 60 frames a second are just 180
        // frames, while 4 seconds are 240.
        fifo::g_qxmSweepDump = (!dumpMap.empty() && dumpMap == target && (since == 200 || since == 201)) ? 1 : 0;
        // Needs both the time and 10 frames, so a very slow run doesn't sample a map that was
        // hardly drawn.
        if (now - loadedTime >= int64_t(dwellSeconds) * kSecond && since >= 10) {
          SampleMap(ctx, target, frames);
          holdUntil = now + kHoldNs;
          attemptInFlight = false;
          return;
        }
      }
    } else {
      // Leaving the settled state restarts the dwell, and the audit counters are cleared again on
      // the next arrival.
      loaded = false;
    }
    TimeoutIfLate(now, seq, next);
  }

  // Called on each ready tick while maps remain. The buffer and the self-test come before the hold
  // check, so a tick during the hold returns without using up a map.
  void Request(CpuContext* ctx, int64_t now) {
    // The name has to lie in guest memory because the guest gets its address. One block is
    // allocated on first use and reused for the other maps.
    if (guestBuffer == 0) {
      const uint32_t block = CallGuest(*ctx, kAllocate, {0, 64}).r[3];
      if (block == 0 || !Memory::Contains(block, 64)) {
        std::fputs("[runtime] [qxmsweep] allocation-failed\n", stderr);
        Finish(3);
      }
      guestBuffer = block;
    }
    if (!mtxDone && std::getenv("QXM_MTX_SELFTEST")) {
      mtxDone = true;
      RunMtxSelfTest(ctx);
    }
    if (now < holdUntil) return;

    const std::string& name = maps[nextIndex++];
    uint8_t* buffer = Memory::GetPointer(guestBuffer, 32);
    std::memset(buffer, 0, 32);
    std::memcpy(buffer, name.data(), name.size());  // at most 31: always NUL-terminated
    attemptInFlight = true;
    sawSequence3 = false;
    loaded = false;
    attemptTime = now;
    std::fprintf(stderr, "[runtime] [qxmsweep] attempt %s\n", name.c_str());

    uint32_t record = 0;
    // Written to the current map's record before the request is made. Text that isn't a number
    // gives 0.
    if (const char* gsw0 = std::getenv("QXM_SWEEP_GSW0"); gsw0 && ReadMappedPointer(kCurrentMapPointer, 324, record))
      Memory::Write32(record + 320, static_cast<uint32_t>(std::strtol(gsw0, nullptr, 10)));
    CallGuest(*ctx, kRequestMap, {3, guestBuffer, 0});
  }

  // With no attempt running, a tick either requests the next map, finishes, or checks the boot
  // timeout.
  void Tick(CpuContext* ctx, uint32_t frames) {
    const uint32_t seq = ReadWordOr0(kSequenceWord);
    const uint32_t next = ReadWordOr0(kNextSequenceWord);
    const int64_t now = g_nowNs();
    if (attemptInFlight) {
      WatchAttempt(ctx, frames, now, seq, next);
      return;
    }
    // ReadyRecords matters up to the first request. Once the buffer exists, the settled sequence
    // words and a map name are enough.
    const bool ready = seq == 2 && next == 2 && !CurrentMap().empty() && (guestBuffer != 0 || ReadyRecords());
    if (ready && nextIndex < maps.size()) {
      Request(ctx, now);
    } else if (ready) {
      // The last map gets its hold as well before the process ends.
      if (now >= holdUntil) {
        std::fputs("[runtime] [qxmsweep] complete\n", stderr);
        Finish(0);
      }
    } else if (now - startTime > kBootTimeoutNs) {
      std::fprintf(stderr, "[runtime] [qxmsweep] boot-timeout seq=%u next=%u\n", seq, next);
      Finish(2);
    }
  }
};

// --- matrix self-test -------------------------------------------------------

struct MtxCheck {
  const char* name;
  uint32_t function;
  std::vector<uint32_t> gprOffsets;  // r3 onward, block offsets (r4 of RotRad is a character)
  std::vector<double> fprs;
  uint32_t resultOffset;
  // At most 12 values, the size of the array they are compared with. Vector results list 3.
  std::vector<float> expected;
  bool characterR4 = false;
};

void WriteFloats(uint32_t address, std::initializer_list<float> values) {
  for (float v : values) {
    Memory::WriteFloat32(address, v);
    address += 4;
  }
}

}  // namespace

std::string CurrentMap() {
  uint32_t record = 0;
  // Turns down null and low values before looking at the record; 100 bytes cover the name field at
  // 68 with its 32 bytes.
  if (!Memory::TryRead32(kCurrentMapPointer, record) || record <= 0x80011B77u || !Memory::Contains(record, 100))
    return {};
  std::string name;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint8_t c = ReadByte(record + 68 + i);
    if (c == 0) return name;
    name += static_cast<char>(c);
  }
  // No NUL within 32 bytes: the field holds no proper name, and the empty result reads as "no
  // map".
  return {};
}

// Returns the number of failed checks, or -1 if the guest gave no memory. The inputs and results
// share one block, at the offsets named in the table.
int RunMtxSelfTest(CpuContext* ctx) {
  const uint32_t block = CallGuest(*ctx, kAllocate, {0, 1024}).r[3];
  if (block == 0 || !Memory::Contains(block, 1024)) {
    std::fputs("[runtime] [mtxtest] alloc failed\n", stderr);
    return -1;
  }
  // Two matrices of 3 rows by 4 columns, row by row. The first value expected from PSMTXConcat
  // follows from them: 0.8 * 1.2 + 0.1 * 0.3 - 0.3 * 0.6 = 0.81.
  WriteFloats(block + 0, {0.8f, 0.1f, -0.3f, 5, 0.2f, 0.9f, 0.4f, -7, -0.1f, 0.3f, 1.1f, 2});
  WriteFloats(block + 64, {1.2f, -0.4f, 0.5f, 3, 0.3f, 0.7f, -0.2f, 11, 0.6f, 0.1f, 0.9f, -4});

  // Cosine and sine of 0.6, the angle given to PSMTXRotRad.
  const float c = 0.8253356f, s = 0.5646425f;
  struct Prepared {
    MtxCheck check;
    void (*prepare)(uint32_t block);
  };
  // The order matters: the vector (3, -2, 7) written at 192 for PSMTXMultVec is also the input of
  // PSVECCrossProduct and PSVECNormalize. Offset 128 is reused, so its earlier result is gone once
  // a later check writes there.
  const Prepared checks[] = {
      {{"PSMTXConcat", 0x80151244, {0, 64, 128}, {}, 128,
        {0.81f, -0.28f, 0.11f, 9.7f, 0.75f, 0.59f, 0.28f, 1.9f, 0.63f, 0.36f, 0.88f, 0.6f}},
       nullptr},
      {{"PSMTXInverse", 0x80151310, {0, 128}, {}, 128,
        {1.392f, -0.32f, 0.496f, -10.192f, -0.416f, 1.36f, -0.608f, 12.816f, 0.24f, -0.4f, 1.12f, -6.24f}},
       nullptr},
      {{"PSMTXMultVec", 0x801514D0, {0, 192, 208}, {}, 208, {5.1f, -5.4f, 8.8f}},
       [](uint32_t b) { WriteFloats(b + 192, {3, -2, 7}); }},
      {{"PSVECCrossProduct", 0x80278978, {192, 128, 208}, {}, 208, {-11.5f, -5, 3.5f}},
       [](uint32_t b) { WriteFloats(b + 128, {1, 0.5f, 4}); }},
      {{"PSVECNormalize", 0x802788B8, {192, 208}, {}, 208, {0.381f, -0.254f, 0.889f}}, nullptr},
      {{"C_MTXLookAt", 0x80277FBC, {128, 256, 272, 288}, {}, 128, {1, 0, 0, -10, 0, 1, 0, -20, 0, 0, 1, -830}},
       [](uint32_t b) {
         // The eye at z 830 looks straight down to z 30 with y up, so the rotation is the identity
         // and the last column is the eye position negated.
         WriteFloats(b + 256, {10, 20, 830});
         WriteFloats(b + 272, {0, 1, 0});
         WriteFloats(b + 288, {10, 20, 30});
       }},
      {{"PSMTXTrans", 0x80277E18, {128}, {12.5, -34.25, 800}, 128, {1, 0, 0, 12.5f, 0, 1, 0, -34.25f, 0, 0, 1, 800}},
       nullptr},
      {{"PSMTXScale", 0x80277E98, {128}, {2, 3, 0.5}, 128, {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0.5f, 0}}, nullptr},
      {{"PSMTXRotRad(y)", 0x80277BC0, {128, 'y', 0}, {0.6}, 128, {c, 0, s, 0, 0, 1, 0, 0, -s, 0, c, 0}, true},
       nullptr},
  };

  int mismatches = 0;
  for (const Prepared& p : checks) {
    const MtxCheck& check = p.check;
    if (p.prepare) p.prepare(block);
    // A fresh copy for each check, so registers left by one function don't reach the next.
    CpuContext copy = *ctx;
    for (size_t i = 0; i < check.gprOffsets.size(); ++i) {
      // The other integer arguments are offsets and get the block address added. 'y' must arrive
      // as the plain character code.
      const bool literal = check.characterR4 && i > 0;  // RotRad's axis character and its 0
      copy.r[3 + i] = literal ? check.gprOffsets[i] : block + check.gprOffsets[i];
    }
    for (size_t i = 0; i < check.fprs.size(); ++i) copy.f[1 + i] = check.fprs[i];
    InvokeIndirectCpu(check.function, &copy);

    float got[12] = {};
    double maxDiff = 0, maxExpected = 0;
    const size_t count = check.expected.size();
    for (size_t i = 0; i < 12; ++i) got[i] = Memory::ReadFloat32(block + check.resultOffset + 4 * i);
    for (size_t i = 0; i < count; ++i) {
      maxDiff = std::max(maxDiff, std::fabs(double(got[i]) - double(check.expected[i])));
      maxExpected = std::max(maxExpected, std::fabs(double(check.expected[i])));
    }
    // The tolerance grows with the largest expected value but is at least 0.001: 0.0115 for the
    // cross product, whose largest value is 11.5, and 0.001 for the normalized vector.
    const bool mismatch = maxDiff > 0.001 * std::max(1.0, maxExpected);
    mismatches += mismatch ? 1 : 0;
    float expected[4] = {};
    for (size_t i = 0; i < 4 && i < count; ++i) expected[i] = check.expected[i];
    std::fprintf(stderr, "[runtime] [mtxtest] %s %s maxdiff=%g got=[%g %g %g %g] exp=[%g %g %g %g]\n",
                 mismatch ? "MISMATCH" : "ok      ", check.name, maxDiff, got[0], got[1], got[2], got[3], expected[0],
                 expected[1], expected[2], expected[3]);
  }

  CpuContext ortho = *ctx;
  ortho.r[3] = block + 320;
  // Top, bottom, left, right, near, far. The printed expectations follow: 2 / (250 + 250) = 0.004,
  // 2 / (143 + 143) = 0.006993 and -1 / 10000 = -0.0001. This result is logged for reading by eye
  // and doesn't add to mismatches.
  const double planes[] = {143, -143, -250, 250, 0, 10000};
  for (int i = 0; i < 6; ++i) ortho.f[1 + i] = planes[i];
  InvokeIndirectCpu(0x801515C0, &ortho);
  double m[16];
  for (int i = 0; i < 16; ++i) m[i] = Memory::ReadFloat32(block + 320 + 4 * i);
  std::fprintf(stderr,
               "[runtime] [mtxtest] C_MTXOrtho raw: %g %g %g %g | %g %g %g %g | %g %g %g %g | %g %g %g %g "
               "(expect m00=%g m11=%g m22=%g m23=%g)\n",
               m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10], m[11], m[12], m[13], m[14], m[15],
               double(0.004f), double(0.006993007f), double(-0.0001f), double(-0.0f));
  std::fprintf(stderr, "[runtime] [mtxtest] DONE mismatches=%d\n", mismatches);
  return mismatches;
}

// _exit skips atexit handlers and static destructors, so AtExitHandler won't report the nonzero
// codes used here as a crash. It also skips the usual flushing, which is why the streams are
// flushed first.
void Finish(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(status);
}

// The Sweep is built on the first call, even with a null ctx, so the list is read and the boot
// timeout starts then.
void Tick(CpuContext* ctx, uint32_t presentedFrames) {
  static Sweep sweep;
  if (!sweep.enabled || !ctx) return;
  sweep.Tick(ctx, presentedFrames);
}

namespace detail {
// Null brings back the steady clock. Set it before the first Tick, because Sweep takes its start
// time when it is built.
void SetClock(int64_t (*nowNs)()) { g_nowNs = nowNs ? nowNs : SteadyNowNs; }
}  // namespace detail

}  // namespace QxmMapSweep
