// Guest memory as the mixer and the ARAM transfers reach it: the MEM1/MEM2
// fast path and its mirrors, the fall-back at a region's end, the DSP task
// helpers and microcode hash, the ARAM window; the host ARAM with the AR and
// ARQ replacements, their bounds, directions, callbacks and the notice of
// DMA writes into guest RAM.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/audio/aram.h"
#include "runtime/audio/audio_replacements.h"
#include "runtime/audio/mix_memory.h"
#include "runtime/disc/dvd_read_cache.h"
#include "tests/audio/audio_test_support.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

using corvath::testing::ReadFile;
using corvath::testing::RunInChild;

namespace {

// Calls the audio replacements as guest code would, with arguments packed into the registers of a
// hand-made CpuContext, and checks the results in r3, guest memory and host ARAM. Side effects
// land in two global lists: one filled by the link-time wrapper as a transfer writes guest RAM,
// the other by a guest function that runs once pending callbacks are processed. Neither list
// empties itself between tests, so it has to be cleared before the action whose entries are
// counted.
std::vector<std::pair<uint32_t, uint32_t>> g_dmaWrites;

constexpr uint32_t kRecorder = 0x80400100;
struct Delivery {
  uint32_t r3, r4;
};
std::vector<Delivery> g_deliveries;
void Recorder(CpuContext* ctx) { g_deliveries.push_back({ctx->r[3], ctx->r[4]}); }

std::vector<Delivery> Deliver() {
  // The comma expression in a static runs the registration once, on the first call. That may come
  // after a request naming kRecorder was posted, but must come before the pending callbacks are
  // processed below.
  static const bool registered = (audio_test::RegisterGuestFunction(kRecorder, Recorder), true);
  (void)registered;
  g_deliveries.clear();
  CpuContext ctx{};
  DvdProcessPendingCallbacks(&ctx);
  return g_deliveries;
}

// The first value goes to r3, the next to r4 and so on, so the eight arguments of a queued request
// fill r3 to r10. The other registers stay zero.
CpuContext Args(std::initializer_list<uint32_t> values) {
  CpuContext ctx{};
  uint32_t n = 3;
  for (uint32_t v : values) ctx.r[n++] = v;
  return ctx;
}

// Byte i is seed + 3 * i modulo 256. Over the 0x20 bytes used here no value repeats, so a shifted
// copy does not compare equal.
void Pattern(uint32_t address, uint32_t bytes, uint8_t seed) {
  for (uint32_t i = 0; i < bytes; ++i) Memory::Write8(address + i, uint8_t(seed + i * 3));
}

}  // namespace

// The link wraps the GX bridge's notification, so every call lands here.
extern "C" void __wrap__Z24GxNotifyGuestRamDmaWritejj(uint32_t address, uint32_t length) {
  // The real function is not called from here. The wrapped name encodes two unsigned int
  // parameters (jj), so a changed signature needs a changed name as well.
  g_dmaWrites.push_back({address, length});
}

// First in this file: the trace switch is read once per process, at the first transfer.
TEST(Aram, TraceCoversTheFirstFourHundredTransfers) {
  const auto r = RunInChild([] {
    setenv("TARVIK_TRACE_IO", "1", 1);
    // One transfer more than the trace prints, so that the cut-off itself is tested.
    for (int i = 0; i < 401; ++i) AramCopy(0, 0x80300000, 0x4000, 0x20);
    return 0;
  });
  EXPECT_EQ(r.exitCode, 0);
  size_t lines = 0;
  // The first search wants the complete line, addresses and length included; later ones match only
  // its start. If the first line is worded differently the count stays 0.
  for (size_t at = r.err.find("[os] [aram] to-aram main 0x80300000 aram 0x00004000 len 0x20\n");
       at != std::string::npos; at = r.err.find("[os] [aram] to-aram", at + 1))
    ++lines;
  EXPECT_EQ(lines, 400u);
}

TEST(MixMemory, MirrorsReachTheSameBytesAndOnlyWholeRangesTakeTheFastPath) {
  AxDspHle::RefreshMixMemoryMap();
  ASSERT_NE(AxDspHle::g_mixMem1, nullptr);
  ASSERT_NE(AxDspHle::g_mixMem2, nullptr);
  struct Row {
    uint32_t address, bytes;
    int region;  // 1 MEM1, 2 MEM2, 0 none
    uint32_t offset;
  };
  // A range may end exactly at the region's end: 0x817FFFFC + 4 is 0x81800000 and passes, while
  // 0x817FFFFE + 4 runs two bytes over and gets null. For 0xFFFFFFFE the 32-bit sum wraps to 2,
  // which must not pass for the start of MEM1.
  const Row rows[] = {
      {0x00000010, 4, 1, 0x10},       {0x80000010, 4, 1, 0x10},      {0xC0000010, 4, 1, 0x10},
      {0x817FFFFC, 4, 1, 0x17FFFFC},  {0x817FFFFE, 4, 0, 0},         {0x817FFF00, 640, 0, 0},
      {0x01800000, 4, 0, 0},          {0x10000020, 4, 2, 0x20},      {0x90000020, 4, 2, 0x20},
      {0xD0000020, 4, 2, 0x20},       {0x97FFFFFC, 4, 2, 0x7FFFFFC}, {0x98000000, 4, 0, 0},
      {0x7E000000, 4, 0, 0},          {0x20000000, 4, 0, 0},         {0xFFFFFFFE, 4, 0, 0},
  };
  for (const Row& row : rows) {
    const uint8_t* base = row.region == 1 ? AxDspHle::g_mixMem1 : AxDspHle::g_mixMem2;
    EXPECT_EQ(AxDspHle::MixFastPointer(row.address, row.bytes), row.region ? base + row.offset : nullptr)
        << std::hex << row.address;
  }
  Memory::Write32(0x80000010, 0x11223344);
  Memory::Write32(0x90000020, 0x55667788);
  // Guest words are big-endian, so address + 2 holds the low half, 0x3344. The 16-bit write below
  // replaces the high half and leaves that one alone.
  EXPECT_EQ(AxDspHle::MixRead16(0xC0000012), 0x3344);
  EXPECT_EQ(AxDspHle::MixRead16(0x10000020), 0x5566);
  AxDspHle::MixWrite16(0x00000010, 0xABCD);
  EXPECT_EQ(Memory::Read32(0x80000010), 0xABCD3344u);
}

TEST(MixMemory, BlockAtMem1sEndGoesValueByValueThroughTheOrdinaryAccessors) {
  AxDspHle::RefreshMixMemoryMap();
  constexpr uint32_t kAt = 0x817FFF00;  // 64 values in MEM1, 96 in the region after it
  for (uint32_t i = 0; i < 160; ++i) Memory::Write32(kAt + 4 * i, 0xA0000000u + i);
  std::vector<int32_t> values(160);
  AxDspHle::ReadGuestS32Buffer(kAt, values.data(), values.size());
  for (uint32_t i = 0; i < 160; ++i) ASSERT_EQ(uint32_t(values[i]), 0xA0000000u + i) << i;
  // Inverting the values makes them differ from what guest memory already holds, so a write that
  // did nothing would fail the last loop.
  for (int32_t& v : values) v = ~v;
  AxDspHle::WriteGuestS32Buffer(kAt, values.data(), values.size());
  for (uint32_t i = 0; i < 160; ++i) ASSERT_EQ(Memory::Read32(kAt + 4 * i), ~(0xA0000000u + i)) << i;
}

TEST(MixMemory, AddressZeroIsReadButNeverWritten) {
  AxDspHle::RefreshMixMemoryMap();
  Memory::Write32(0x80000000, 0x47433945);
  Memory::Write32(0x80000004, 0x34570000);
  // 7 and 8 must not show up in guest memory after the refused write, and must be overwritten by
  // the read that follows.
  int32_t values[2] = {7, 8};
  AxDspHle::WriteGuestS32Buffer(0, values, 2);
  EXPECT_EQ(Memory::Read32(0x80000000), 0x47433945u);
  AxDspHle::ReadGuestS32Buffer(0, values, 2);
  EXPECT_EQ(uint32_t(values[0]), 0x47433945u);
  EXPECT_EQ(uint32_t(values[1]), 0x34570000u);
}

TEST(MixMemory, CopyToStructTakesBigEndianWordsInHostOrder) {
  AxDspHle::RefreshMixMemoryMap();
  for (uint32_t at : {0x80300100u, 0x817FFFFCu}) {  // inside MEM1, and across its end
    const uint8_t bytes[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};
    for (uint32_t i = 0; i < 8; ++i) Memory::Write8(at + i, bytes[i]);
    uint16_t host[5] = {};
    // Skips two guest bytes and two host bytes, then copies six: 56 78 9A BC DE F0 become host[1]
    // to host[3], and the zeros on either side show that nothing else was touched. At 0x817FFFFC
    // the copy starts at 0x817FFFFE, so two bytes come from MEM1 and four from beyond it.
    AXWii::CopyGuestToStruct(at, 2, host, 2, 6);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(host[1], 0x5678) << std::hex << at;
    EXPECT_EQ(host[2], 0x9ABC);
    EXPECT_EQ(host[3], 0xDEF0);
    EXPECT_EQ(host[4], 0);
  }
}

TEST(MixMemory, MicrocodeHash) {
  struct Row {
    std::vector<uint8_t> bytes;
    uint32_t length, hash;
  };
  // The first two rows can be followed by hand: 1 * 8 is 8, then 8 and 2 make 10, and 10 * 8 is
  // 80, or 0x50. The third has a byte in memory but length 0, so the length alone decides.
  const Row rows[] = {
      {{0x01}, 1, 8},
      {{0x01, 0x02}, 2, 0x50},
      {{0x01}, 0, 0},
      {{}, 65537, 0},  // longer than any microcode
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.bytes.size(); ++i) Memory::Write8(0x80320000 + uint32_t(i), row.bytes[i]);
    EXPECT_EQ(AxDspHle::HashImageGuest(0x80320000, row.length), row.hash) << row.length;
  }
  EXPECT_EQ(AxDspHle::HashImageGuest(0x7F000000, 4), 0u);  // not mapped
}

TEST(MixMemory, LinkingNoTaskChangesNothing) {
  // The host pointer and the guest word start out non-zero, so clearing either of them would show.
  AxDspHle::g_axTaskPtr = 0x80311000;
  Memory::Write32(AxDspHle::kDspFirstTaskWord, 0x80311000);
  AxDspHle::LinkSingleDspTask(0);
  EXPECT_EQ(AxDspHle::g_axTaskPtr, 0x80311000u);
  EXPECT_EQ(Memory::Read32(AxDspHle::kDspFirstTaskWord), 0x80311000u);
}

TEST(MixMemory, AramWindowCoversOneWholePage) {
  AxDspHle::RefreshMixMemoryMap();
  AxDspHle::AramWindow w{};
  // Pages are 4 KiB and the end is exclusive: 0x017FF800 lies in the last page of MEM1, which ends
  // at 0x01800000.
  ASSERT_TRUE(AxDspHle::ResolveAramWindow(0x017FF800, w));
  EXPECT_EQ(w.begin, 0x017FF000u);
  EXPECT_EQ(w.end, 0x01800000u);
  EXPECT_EQ(w.host, AxDspHle::g_mixMem1 + 0x17FF000);
  EXPECT_EQ(w.generation, AxDspHle::g_aramWindowGeneration.load());
  ASSERT_TRUE(AxDspHle::ResolveAramWindow(0x10001234, w));
  EXPECT_EQ(w.host, AxDspHle::g_mixMem2 + 0x1000);
  // w still holds the MEM2 page from the call before. A failed lookup has to empty it, since a
  // stale range would keep matching addresses.
  EXPECT_FALSE(AxDspHle::ResolveAramWindow(0x01800010, w));
  EXPECT_EQ(w.begin, 0u);
  EXPECT_EQ(w.end, 0u);
  EXPECT_EQ(w.host, nullptr);
  Memory::Write8(0x817FFFFF, 0x5A);
  Memory::Write8(0x90000003, 0xA5);
  EXPECT_EQ(AxDspHle::ReadAramByteSlow(0x017FFFFF), 0x5A);
  EXPECT_EQ(AxDspHle::ReadAramByteSlow(0x10000003), 0xA5);
  EXPECT_EQ(AxDspHle::ReadAramByteSlow(0x01800000), 0);
}

TEST(Aram, StartDmaCopiesEitherWayAndAnyMirrorNamesTheSameBytes) {
  CpuContext init = Args({0, 0});
  ARInit_Gc(&init);
  EXPECT_EQ(init.r[3], kAramUserBase);
  uint8_t* aram = GcAramHostBase();
  for (uint32_t main : {0x00300000u, 0x80300000u, 0xC0300000u}) {
    SCOPED_TRACE(main);
    // The seed is the mirror's top byte (0x00, 0x80, 0xC0), so bytes left in ARAM by the previous
    // pass cannot satisfy the comparison.
    Pattern(0x80300000, 0x20, uint8_t(main >> 24));
    CpuContext ctx = Args({0, main, 0x4000, 0x20});
    ARStartDMA_Gc(&ctx);
    EXPECT_EQ(std::memcmp(aram + 0x4000, Memory::GetPointer(0x80300000, 0x20), 0x20), 0);
  }
  std::memset(aram + 0x5000, 0x77, 0x40);
  g_dmaWrites.clear();
  CpuContext back = Args({1, 0x00301000, 0x5000, 0x40});
  ARStartDMA_Gc(&back);
  for (uint32_t i = 0; i < 0x40; ++i) ASSERT_EQ(*Memory::GetPointer(0x80301000 + i), 0x77);
  // The transfer was given 0x00301000, but the notice carries the 0x80000000 form of the address,
  // once and with the full length.
  EXPECT_EQ(g_dmaWrites, (std::vector<std::pair<uint32_t, uint32_t>>{{0x80301000, 0x40}}));
}

TEST(Aram, TransfersMustFitInAram) {
  struct Row {
    uint32_t aram, length;
    bool accepted;
  };
  uint8_t* aram = GcAramHostBase();
  // ARAM ends at 0x1000000. 0xFFFFF0 + 0x10 reaches that end exactly and is accepted; one byte
  // more is refused, as are a start at the end and a full-size length from 0x10.
  for (const Row& row : {Row{0xFFFFF0, 0x10, true}, Row{0xFFFFF0, 0x11, false}, Row{0x1000000, 1, false},
                         Row{0x10, 0x1000000, false}}) {
    SCOPED_TRACE(row.length);
    // The pattern starts with the non-zero 0x31, so after this clearing a non-zero first byte
    // means that a copy took place.
    std::memset(aram + 0xFFFFF0, 0, 0x10);
    Pattern(0x80300000, 0x20, 0x31);
    testing::internal::CaptureStderr();
    AramCopy(0, 0xC0300000, row.aram, row.length);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(aram[0xFFFFF0] != 0, row.accepted);
    char message[128];
    std::snprintf(message, sizeof message, "[os] [aram] bad DMA type 0 main 0x80300000 aram 0x%08X len 0x%X\n",
                  row.aram, row.length);
    EXPECT_EQ(err, row.accepted ? "" : message);
  }
}

TEST(Aram, QueuedRequestWritesItsRecordAndItsCallbackGetsTheRequest) {
  const std::string image = ReadFile(PPC_AUDIO_RECORDS_IMAGE);
  ASSERT_EQ(image.size(), 96u);
  constexpr uint32_t kRequest = 0x80330000;
  // The whole 32-byte record is compared below, so bytes the call leaves alone must have a known
  // value.
  audio_test::Fill(kRequest, 32, 0);
  std::memset(GcAramHostBase() + 0x4000, 0x42, 0x20);
  g_dmaWrites.clear();
  // Type 1 makes the source, 0x4000, an ARAM address and the destination a main memory address;
  // type 0 further down swaps the two roles.
  CpuContext ctx = Args({kRequest, 0x41525131, 1, 7, 0x4000, 0x00300000, 0x20, kRecorder});
  ARQPostRequest_Gc(&ctx);
  EXPECT_EQ(std::memcmp(Memory::GetPointer(kRequest, 32), image.data() + 64, 32), 0);
  for (uint32_t i = 0; i < 0x20; ++i) ASSERT_EQ(*Memory::GetPointer(0x80300000 + i), 0x42);  // ARAM to main memory
  EXPECT_EQ(g_dmaWrites, (std::vector<std::pair<uint32_t, uint32_t>>{{0x80300000, 0x20}}));
  const std::vector<Delivery> delivered = Deliver();  // later, at a safe point
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].r3, kRequest);
  EXPECT_EQ(delivered[0].r4, 0u);

  // Type 0: main memory (the source) to ARAM (the destination).
  Pattern(0x80302000, 0x20, 0x09);
  CpuContext up = Args({kRequest, 0, 0, 0, 0x80302000, 0x6000, 0x20, 0});
  ARQPostRequest_Gc(&up);
  EXPECT_EQ(std::memcmp(GcAramHostBase() + 0x6000, Memory::GetPointer(0x80302000, 0x20), 0x20), 0);
  EXPECT_TRUE(Deliver().empty());  // no callback: completes silently
}

TEST(Aram, DmaCallbackRegistration) {
  CpuContext ctx = Args({kRecorder});
  ARRegisterDMACallback_Gc(&ctx);
  CpuContext dma = Args({0, 0x80300000, 0x4000, 0x20});
  ARStartDMA_Gc(&dma);
  const std::vector<Delivery> delivered = Deliver();
  ASSERT_EQ(delivered.size(), 1u);
  // Unlike the queue's callback, which gets its request in r3, the plain DMA callback gets zero
  // there.
  EXPECT_EQ(delivered[0].r3, 0u);
  EXPECT_EQ(delivered[0].r4, 0u);
  CpuContext none = Args({0});
  // Registering 0 removes the callback and returns the previous one in r3. It also keeps later
  // transfers in this process from queueing calls to the recorder.
  ARRegisterDMACallback_Gc(&none);
  EXPECT_EQ(none.r[3], kRecorder);
  ARStartDMA_Gc(&dma);
  EXPECT_TRUE(Deliver().empty());
  CpuContext q = Args({});
  ARGetSize_Gc(&q);
  EXPECT_EQ(q.r[3], 0x1000000u);
  ARGetBaseAddress_Gc(&q);
  EXPECT_EQ(q.r[3], 0x4000u);
  ARGetDMAStatus_Gc(&q);
  EXPECT_EQ(q.r[3], 0u);
}
