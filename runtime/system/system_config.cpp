/*
 * Answers the guest's calls for console settings, title identity and data path, and decodes Yaz0
 * files in guest memory. The settings come from the current console identity, looked up in tables
 * that lie in guest memory, and from a widescreen callback that has to be installed before it
 * counts. The decoder picks between direct host pointers and guest loads and stores, depending on
 * where the stream and the output lie. Bad pointers given to the title calls return an error and
 * are logged once; a malformed stream ends the process.
 */
#include "runtime/system/system_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/platform/fatal_status.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/yaz0.h"

namespace {

constexpr int32_t kEsInvalid = -1017;
constexpr char kFallbackGameCode[] = "J6TE";

void LogHle(const char* function, const char* reason) {
  std::fprintf(stderr, "[hle] %s: %s\n", function, reason);
  std::fflush(stderr);
}

bool g_titleIdNullLogged = false;
bool g_dataDirNullLogged = false;
bool g_dataDirAlignLogged = false;

// Uses the first four bytes of guest memory when they are letters or digits, else the fallback,
// which gives 0x4A365445. Shifting byte by byte keeps the result independent of the host's byte
// order.
uint32_t GameCodeWord() {
  if (Memory::Contains(0x80000000, 4)) {
    const uint8_t* p = Memory::GetPointer(0x80000000, 4);
    if (std::isalnum(p[0]) && std::isalnum(p[1]) && std::isalnum(p[2]) && std::isalnum(p[3]))
      return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  }
  const auto* f = reinterpret_cast<const uint8_t*>(kFallbackGameCode);
  return uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
}

// ---------------------------------------------------------------------------
// decodeSZS over guest memory
// ---------------------------------------------------------------------------

constexpr uint32_t kHardwareWindowStart = 0xCC000000;
constexpr uint32_t kHardwareWindowEnd = 0xCE000000;

// Plain guest loads, one page pointer kept while the reads stay in its page.
struct GuestSource {
  uint32_t at;
  const uint8_t* page = nullptr;
  // No real page has this number, since addresses shifted by 20 stay below 4096, so the first read
  // looks its page up.
  uint32_t pageIndex = ~0u;
  bool Next(uint8_t& b) {
    const uint32_t index = at >> 20;
    if (index != pageIndex) {
      pageIndex = index;
      const uint64_t bias = MemoryInline::g_fullReadablePageBias[index];
      // The table stores the bias plus one so that 0 can mean "no direct mapping"; the subtraction
      // takes that one away again.
      page = bias ? reinterpret_cast<const uint8_t*>(bias + (uint64_t(index) << 20) - 1) : nullptr;
    }
    b = page ? page[at & 0xFFFFF] : MemoryInline::ReadResolvedFallback<uint8_t>(at);
    ++at;
    // Reports no end of input, because guest memory has no stream length to check against; the
    // decoder has to stop by output size.
    return true;
  }
};

// Byte stores through the store path; the back-references read a history of
// the last 4 KiB, since output in the hardware window cannot be read back.
struct GuestStoreOutput {
  uint32_t base;
  uint8_t history[4096];
  void Store(uint32_t n, uint8_t b) {
    // The mask makes a ring: byte 4096 overwrites byte 0, which no later back-reference of up to
    // 4096 bytes can still need.
    history[n & 4095] = b;
    const uint32_t a = base + n;
    if (a >= kHardwareWindowStart && a < kHardwareWindowEnd) MemoryInline::Write8Slow(a, b);
    else Memory::Write8(a, b);
  }
  void Put(uint32_t n, uint8_t b) { Store(n, b); }
  void Copy(uint32_t n, uint32_t distance, uint32_t length) {
    // Goes byte by byte because source and target may overlap: distance 1 with length 5 repeats
    // the last byte five times. At distance 4096 the old byte is read before its ring entry is
    // replaced.
    for (uint32_t i = 0; i < length; ++i) Store(n + i, history[(n + i - distance) & 4095]);
  }
};

// Plain writable RAM outside the hardware window, so one host pointer serves.
bool PlainRam(uint32_t output, uint32_t size) {
  // In 64 bits, so an output at 0xFFFFFFF0 with size 0x20 ends past 4 GiB and is refused instead
  // of wrapping to a low address.
  const uint64_t end = uint64_t(output) + size;
  if (end > 0x100000000ull) return false;
  if (output < kHardwareWindowEnd && end > kHardwareWindowStart) return false;
  if (!Memory::Contains(output, size)) return false;
  // Checks each 1 MiB page the output touches. `end - 1` relies on a size above 0, which the
  // caller has made sure of.
  for (uint64_t page = output >> 20; page <= (end - 1) >> 20; ++page)
    if (!MemoryInline::g_fullWritablePageBias[page]) return false;
  return true;
}

// Bytes from `address` through readable whole pages of one host mapping.
uint32_t ReadableSpan(uint32_t address) {
  const uint32_t first = address >> 20;
  const uint64_t bias = MemoryInline::g_fullReadablePageBias[first];
  if (!bias) return 0;
  uint32_t page = first + 1;
  while (page < MemoryInline::kPageCount && MemoryInline::g_fullReadablePageBias[page] == bias) ++page;
  // Pages with an equal bias are contiguous on the host. From 0x80012345, with pages 0x800 to
  // 0x802 alike and 0x803 different, the span is 0x80300000 - 0x80012345 = 0x2EDCBB bytes.
  return uint32_t((uint64_t(page) << 20) - address);
}

// Doesn't return, so the caller can't go on with half-decoded output. The flush comes first
// because abort need not write out buffered text.
[[noreturn]] void MalformedStream(uint32_t source, Yaz0::Outcome outcome, uint32_t size) {
  if (outcome == Yaz0::Outcome::Overran)
    std::fprintf(stderr, "[hle] decodeSZS: malformed stream from 0x%08X, output overran %u bytes\n", source, size);
  else
    std::fprintf(stderr, "[hle] decodeSZS: malformed stream from 0x%08X, back-reference before output\n", source);
  std::fflush(stderr);
  ShowRuntimeFatalPopup("corrupt compressed file", "The game stopped decoding a malformed Yaz0 file.");
  std::abort();
}

}  // namespace

namespace RuntimeHle {

int32_t StoreProductSerial(const std::string& serial, uint32_t address) {
  // Nine digits give at most 999999999, which fits 32 bits, so the loop needs no overflow check.
  if (serial.empty() || serial.size() > 9) return 0;
  uint32_t value = 0;
  for (char c : serial) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + uint32_t(c - '0');
  }
  if (!address || !Memory::Contains(address, 4)) return 0;
  Memory::Write32(address, value);
  return 1;
}

// Finds a code in a guest table whose rows hold a value byte followed by zero-terminated text.
// Returns the value, or -1 when the code is absent or a row lies outside guest memory.
int32_t LookupScTable(uint32_t table, uint32_t rows, uint32_t rowSize, const std::string& code) {
  for (uint32_t i = 0; i < rows; ++i) {
    const uint32_t row = table + i * rowSize;
    if (!Memory::Contains(row, rowSize)) return -1;
    const uint8_t* p = Memory::GetPointer(row, rowSize);
    // A value byte of 0xFF ends the table before `rows` is reached.
    if (p[0] == 0xFF) return -1;
    // One byte goes to the value and one to the terminator, so a 5-byte row holds codes of up to
    // three characters. Comparing the terminator too keeps "US" from matching "USA".
    if (code.size() <= rowSize - 2 && std::memcmp(p + 1, code.c_str(), code.size() + 1) == 0) return p[0];
  }
  return -1;
}

}  // namespace RuntimeHle

int32_t SCCheckStatus_HLE() { return 0; }
namespace {
bool (*g_gameWidescreen)() = nullptr;
}

void InstallWidescreenSource(bool (*gameWidescreen)()) { g_gameWidescreen = gameWidescreen; }

// Answers 0 until a source is installed, then asks it on each call, so a change in the game's
// setting shows at once.
int32_t SCGetAspectRatio_HLE() { return g_gameWidescreen && g_gameWidescreen() ? 1 : 0; }
int32_t SCGetEuRgb60Mode_HLE() { return 1; }

int32_t SCGetProductArea_HLE() {
  return RuntimeHle::LookupScTable(kScAreaTable, 13, 5, RuntimeConsoleIdentity::Current().area);
}

int32_t SCGetProductGameRegion_HLE() {
  return RuntimeHle::LookupScTable(kScGameRegionTable, 4, 4, RuntimeConsoleIdentity::Current().gameRegion);
}

int32_t SCGetProductSN_HLE(uint32_t serialOut) {
  return RuntimeHle::StoreProductSerial(RuntimeConsoleIdentity::Current().serial, serialOut);
}

int32_t ESP_InitLib_stub() { return 0; }
int32_t ESP_CloseLib_stub() { return 0; }

int32_t ESP_GetTitleId_stub(uint32_t titleOut) {
  if (!titleOut) {
    if (!g_titleIdNullLogged) LogHle("ESP_GetTitleId", "null output pointer, returning error");
    g_titleIdNullLogged = true;
    return kEsInvalid;
  }
  // The title id is two words, high then low; the low one is the game code.
  Memory::Write32(titleOut, 0x00010000);
  Memory::Write32(titleOut + 4, GameCodeWord());
  return 0;
}

int32_t ESP_GetDataDir_stub(uint32_t titleHigh, uint32_t titleLow, uint32_t pathOut) {
  if (!pathOut) {
    if (!g_dataDirNullLogged) LogHle("ESP_GetDataDir", "null output pointer, returning error");
    g_dataDirNullLogged = true;
    return kEsInvalid;
  }
  if (pathOut % 32 != 0) {
    if (!g_dataDirAlignLogged) LogHle("ESP_GetDataDir", "output pointer is not 32-byte aligned, returning error");
    g_dataDirAlignLogged = true;
    return kEsInvalid;
  }
  char text[32];
  const int n = std::snprintf(text, sizeof text, "/title/%08x/%08x/data", titleHigh, titleLow);
  // The `<=` copies the terminator too. Both numbers print as eight digits, so the path is 29
  // characters and 30 bytes are written, within the 32-byte buffer.
  for (int i = 0; i <= n; ++i) Memory::Write8(pathOut + uint32_t(i), uint8_t(text[i]));
  return 0;
}

uint32_t EGG_Decomp_decodeSZS_80218c2c(uint32_t source, uint32_t output) {
  const uint32_t size = Memory::Read32(source + 4);
  // A size of zero or with the top bit set goes straight back to the caller, and nothing is
  // written to the output.
  if (size == 0 || (size & 0x80000000u)) return size;
  const uint32_t stream = source + Yaz0::kHeaderSize;
  // Starting from SourceEnded makes a stream with no direct span fall through to the guest loads
  // below.
  Yaz0::Outcome outcome = Yaz0::Outcome::SourceEnded;
  if (PlainRam(output, size)) {
    Yaz0::PointerOutput out{Memory::GetPointer(output, size), size};
    // The readable stretch of guest memory from the stream on, as host bytes;
    // a stream that runs past it decodes again through the guest loads.
    if (const uint32_t span = ReadableSpan(stream)) {
      const auto* host = reinterpret_cast<const uint8_t*>(MemoryInline::g_fullReadablePageBias[stream >> 20] + stream - 1);
      Yaz0::SpanSource in{host, host + span};
      outcome = Yaz0::Decode(in, out, size);
    }
    if (outcome == Yaz0::Outcome::SourceEnded) {
      // Starts over at the beginning of the stream and writes the output again from its first
      // byte, so the partial first attempt leaves no trace.
      GuestSource in{stream};
      outcome = Yaz0::Decode(in, out, size);
    }
  } else {
    GuestSource in{stream};
    // Used when the output can't be one host pointer, for instance when it touches the hardware
    // window; each byte then goes through a guest store.
    GuestStoreOutput out{output, {}};
    outcome = Yaz0::Decode(in, out, size);
  }
  if (outcome != Yaz0::Outcome::Decoded) MalformedStream(source, outcome, size);
  return size;
}
