/*
 * Answers the guest's DVD calls from host files. DVDInit_8015EA1C builds the disc index, starts
 * the preloader and publishes the file table in guest memory. After that a read looks its disc
 * offset up in g_publishedExtents, gets an index entry and a file offset, and goes through
 * ReadHostFile into guest memory. The data is in place before the call returns: the asynchronous
 * forms merely queue their callback for a later drain, while DVDLowRead_80166330 calls it at once.
 * ResolveAbsRead runs the initialisation itself; DVDReadPrio_8015E834 relies on it having run.
 */
#include "runtime/disc/dvd_replacements.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <unordered_set>

#include "runtime/platform/fatal_status.h"
#include "runtime/config/runtime_config_file.h"
#include "runtime/disc/disc_host.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/indirect_dispatch.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/core/system_bridge.h"
#include "runtime/disc/disc_index.h"
#include "runtime/disc/dvd_read_cache.h"
#include "runtime/os/os_hooks.h"

namespace fs = std::filesystem;
using DvdReadContract::HostReadFailure;

bool g_dvdSkipIntro = false;

namespace {

bool g_dvdInitialized = false;
// Set for the whole of DVDInit_8015EA1C, which calls guest code near its end; a call that leads
// back into it then returns at once.
std::atomic<bool> g_dvdInitializing{false};

std::unordered_set<std::string>& LoggedReadErrors() {
  static std::unordered_set<std::string> set = [] {
    std::unordered_set<std::string> s;
    s.max_load_factor(1.0f);
    return s;
  }();
  return set;
}

// One line per path and offset, whatever the length, so a guest that retries a failing read
// doesn't flood the log. The newline keeps path and number apart in the key.
void ReportDvdReadError(const std::string& pathText, int64_t offset, uint32_t length, const char* message) {
  if (!LoggedReadErrors().insert(pathText + "\n" + std::to_string(offset)).second) return;
  std::fprintf(stderr, "[dvd] ERROR: DVD read failed: host=\"%s\" offset=%lld (0x%llx) length=%u: %s\n",
               pathText.c_str(), static_cast<long long>(offset), static_cast<unsigned long long>(offset), length,
               message ? message : "unknown read error");
}

// Guest faults while finishing a block are the guest's problem; the read already failed.
void StoreBlock(uint32_t block, int32_t state, uint32_t transferred) {
  try {
    // Byte 12 takes the state, 0 for done and -1 for failed; byte 32 takes the count transferred.
    Memory::Write32(block + 12, uint32_t(state));
    Memory::Write32(block + 32, transferred);
  } catch (const Memory::AccessViolation&) {
  }
}

// Returns in spite of its name: it logs, marks the block failed with 0 bytes, and leaves the
// return code and any callback to the caller.
void DvdReadFatal(uint32_t block, const std::string& pathText, int64_t offset, uint32_t length, const char* message) {
  ReportDvdReadError(pathText, offset, length, message);
  StoreBlock(block, -1, 0);
}

void CopyToGuest(uint32_t destination, const std::vector<uint8_t>& bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) Memory::Write8(destination + i, bytes[i]);
}

void CopyToGuestAsDma(uint32_t destination, const std::vector<uint8_t>& bytes, uint32_t count) {
  CopyToGuest(destination, bytes, count);
  OsHooks::GuestRamWritten(destination, count);
}

// The published extent holding a disc byte offset, or null.
const PublishedExtent* FindExtent(uint64_t offset) {
  // upper_bound finds the first extent that starts after the offset, so only the one before it can
  // hold the offset. This needs the extents sorted by start and free of overlap. With 100-200 and
  // 300-400, offset 150 finds the first, while 50 and 200 find nothing, the end being exclusive.
  auto it = std::upper_bound(g_publishedExtents.begin(), g_publishedExtents.end(), offset,
                             [](uint64_t o, const PublishedExtent& e) { return o < e.start; });
  if (it == g_publishedExtents.begin()) return nullptr;
  --it;
  return offset < it->end ? &*it : nullptr;
}

uint32_t MakerWord() { return uint32_t('0') << 24 | uint32_t('1') << 16; }

void WriteDiscIdHeader(uint32_t destination, uint32_t maker, bool discNumber) {
  Memory::Write32(destination, CurrentDiscGameCode());
  Memory::Write8(destination + 4, uint8_t(maker >> 24));
  Memory::Write8(destination + 5, uint8_t(maker >> 16));
  if (discNumber) Memory::Write8(destination + 6, 1);
}

// For commands that need no host file: they succeed at once with a count of 32, which the callback
// gets as its result. A zero block skips the store but still queues the callback.
void CompleteGcCommandBlock(uint32_t block, uint32_t callback) {
  if (block != 0) StoreBlock(block, 0, 32);
  QueueDvdCallback(callback, 32, block);
  CompleteDvdCancelState();
}

[[noreturn]] void FailDvd(const char* tag, const char* title, const std::string& message) {
  RuntimeCrash::WriteCrashArtifacts(tag, message, nullptr);
  SetRuntimeExitCode(1);
  ShowRuntimeFatalPopup(title, message);
  MarkFatalErrorReported();
  std::exit(1);
}

[[noreturn]] void FailDvdRoot(const char* message, const fs::path& path) {
  std::fprintf(stderr, "[dvd] ERROR: %s", message);
  if (!path.empty()) std::fprintf(stderr, ": %s", path.c_str());
  std::fprintf(stderr, "\n[dvd] Set [paths] dvd_root in Config.toml to your Tarvik! Velquor, extracted with "
                       "Dolphin's Extract Entire Disc.\n");
  std::string text = message ? message : "The configured DVD root could not be opened.";
  if (!path.empty()) text += "\n\nPath: " + path.string();
  text += "\n\nSet [paths] dvd_root in Config.toml to your Tarvik! Velquor (GZ9E4W revision 0), extracted with "
          "Dolphin's Extract Entire Disc.";
  FailDvd("dvd_root", "DVD data is unavailable", text);
}

// [paths] dvd_root; until the shell's game-folder set-up guarantees one, the
// folder the start-up code loaded the game from.
fs::path DvdRoot() {
  static const fs::path root = [] {
    fs::path r = RuntimeConfigFile::ResolvedDvdRoot();
    if (r.empty()) r = SystemBridge::GetDiscRoot();
    if (r.empty()) FailDvdRoot("No DVD root is configured", {});
    if (!IsExtractedDiscRoot(r)) FailDvdRoot("Configured DVD root is not an extracted DATA directory", r);
    return r;
  }();
  return root;
}

[[noreturn]] void FailRuntimeFst(const std::string& message) {
  std::fprintf(stderr, "[dvd] ERROR: cannot publish the runtime FST: %s\n", message.c_str());
  FailDvd("dvd_fst", "DVD file table is unavailable", message);
}

void BuildAndPublishRuntimeFst() {
  DvdFstContract::Image image;
  try {
    image = BuildRuntimeFstImage();
  } catch (const std::exception& e) {
    FailRuntimeFst(e.what());
  }
  const uint32_t base = g_dvdFstReservedBase;
  const uint32_t size = g_dvdFstReservedSize;
  if (base == 0 || size < image.bytes.size() || !Memory::Contains(base, size)) {
    char text[256];
    std::snprintf(text, sizeof text, "The %zu-byte runtime FST does not fit the %u-byte guest reservation at 0x%x.",
                  image.bytes.size(), size, base);
    FailRuntimeFst(text);
  }
  for (size_t i = 0; i < image.bytes.size(); ++i) Memory::Write8(base + uint32_t(i), image.bytes[i]);
  // Base and size are stored after the table bytes, so a guest that follows them finds a complete
  // table.
  Memory::Write32(0x80000038, base);
  Memory::Write32(0x8000003C, uint32_t(image.bytes.size()));
  std::fprintf(stderr, "[dvd] published %zu FST entries (%zu bytes) at 0x%x inside the boot-time MEM2 reservation\n",
               image.entries.size(), image.bytes.size(), base);
  if (const char* dump = std::getenv("TESSARY_DUMP_FST")) {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.bytes.data()), std::streamsize(image.bytes.size()));
    std::fprintf(stderr, "[dvd] dumped published FST to %s\n", dump);
  }
}

}  // namespace

namespace DvdReadContract {

const char* HostReadFailureText(HostReadFailure failure) {
  switch (failure) {
    case HostReadFailure::None: return "no error";
    case HostReadFailure::Unopenable: return "host file is missing or cannot be opened";
    case HostReadFailure::OffsetOutsideFile: return "read offset is outside the host file";
    case HostReadFailure::Incomplete: return "host file did not contain the complete requested range";
  }
  return "unknown host read error";
}

// All or nothing: bytes is replaced only after a complete read and keeps its old content on
// failure. An offset equal to the file size is already outside, even for a length of 0.
bool ReadExact(const fs::path& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& bytes,
               HostReadFailure& failure) {
  failure = HostReadFailure::None;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    failure = HostReadFailure::Unopenable;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || offset >= uint64_t(size)) {
    failure = HostReadFailure::OffsetOutsideFile;
    return false;
  }
  // Written as a subtraction so that no sum can overflow; the check above keeps it from going
  // below zero. In a 100-byte file at offset 90, a length of 10 passes and 11 is Incomplete.
  if (uint64_t(size) - offset < length) {
    failure = HostReadFailure::Incomplete;
    return false;
  }
  in.seekg(std::streamoff(offset));
  if (!in) {
    failure = HostReadFailure::OffsetOutsideFile;
    return false;
  }
  std::vector<uint8_t> buffer(length, 0);
  in.read(reinterpret_cast<char*>(buffer.data()), length);
  if (in.gcount() != std::streamsize(length)) {
    failure = HostReadFailure::Incomplete;
    return false;
  }
  bytes = std::move(buffer);
  return true;
}

}  // namespace DvdReadContract

// Takes the bytes from the preloaded copy if there is one, else from disk. Both branches apply the
// same range rules and failure codes, so callers can't tell which one served them.
bool ReadHostFile(const fs::path& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& bytes,
                  HostReadFailure& failure) {
  const auto start = std::chrono::steady_clock::now();
  bool ok;
  if (CachedFile cached = LookupReadCache(path)) {
    failure = HostReadFailure::None;
    if (offset >= cached->size()) {
      failure = HostReadFailure::OffsetOutsideFile;
      ok = false;
    } else if (cached->size() - offset < length) {
      failure = HostReadFailure::Incomplete;
      ok = false;
    } else {
      bytes.assign(cached->begin() + ptrdiff_t(offset), cached->begin() + ptrdiff_t(offset + length));
      ok = true;
    }
  } else {
    ok = DvdReadContract::ReadExact(path, offset, length, bytes, failure);
  }
  AddDvdReadTime(uint64_t(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
  return ok;
}

// Changes only the buffer just read, not the host file or the cached copy. It acts on a read from
// offset 0 of at least 20 bytes that starts with BIK, and only while g_dvdSkipIntro is set.
void SkipIntroMovie(const fs::path& path, uint64_t offset, std::vector<uint8_t>& bytes) {
  if (uint32_t(offset) != 0 || bytes.size() < 20 || bytes[0] != 'B' || bytes[1] != 'I' || bytes[2] != 'K' ||
      !g_dvdSkipIntro)
    return;
  static const char* const kEndings[] = {"DRUSK_LOGO.BIK", "PELLAM_LOGO.BIK", "QUILLAN_LOGO.BIK", "LEGAL.BIK"};
  // One flag per movie: only its first opening read in a run is altered, and later ones get the
  // true bytes.
  static bool skipped[4] = {};
  const std::string text = path.string();
  for (int i = 0; i < 4; ++i) {
    const std::string ending = kEndings[i];
    if (text.size() < ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0) continue;
    if (skipped[i]) return;
    skipped[i] = true;
    for (size_t at : {size_t(8), size_t(16)}) {
      bytes[at] = 1;
      bytes[at + 1] = bytes[at + 2] = bytes[at + 3] = 0;
    }
    return;
  }
}

// Each head points to itself through both links, the form of an empty circular list. The
// asynchronous reads call this on success and failure alike, so the guest finds no request left on
// these lists.
void CompleteDvdCancelState() {
  for (uint32_t head : {0x8025BBD8u, 0x8025BBE0u, 0x8025BBE8u, 0x8025BBF0u}) {
    Memory::Write32(head, head);
    Memory::Write32(head + 4, head);
  }
  Memory::Write32(0x80279D10, 0);
  Memory::Write32(0x80279D18, 0);
  Memory::Write32(0x80279D00, 0);
  Memory::Write32(0x80279C30, 1);
  Memory::Write32(0x80279CF0, 0);
}

// Takes the word at the start of guest memory if all four of its bytes are ASCII letters or
// digits, otherwise a fixed code; zeroed memory, for example, gets the fixed one. DVDInit_8015EA1C
// stores the answer back, so later calls read the same word.
uint32_t CurrentDiscGameCode() {
  if (Memory::Contains(0x80000000, 4)) {
    const uint32_t word = Memory::Read32(0x80000000);
    bool alnum = true;
    for (int shift = 24; shift >= 0; shift -= 8) {
      const uint8_t c = uint8_t(word >> shift);
      alnum = alnum && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    }
    if (alnum) return word;
  }
  return uint32_t('J') << 24 | uint32_t('6') << 16 | uint32_t('T') << 8 | uint32_t('E');
}

// The order matters: the index must exist before the preload list, the disc offsets and the table
// can be made from it, and the table before guest code is called. A second call does nothing. A
// missing root or a table that can't be published ends the process.
void DVDInit_8015EA1C() {
  if (g_dvdInitialized || g_dvdInitializing.load()) return;
  g_dvdInitializing = true;
  Memory::Write8(0x80279D30, 1);
  CompleteDvdCancelState();
  Memory::Write32(0x80000000, CurrentDiscGameCode());
  Memory::Write8(0x80000004, '4');
  Memory::Write8(0x80000005, 'W');
  Memory::Write8(0x80000006, 0);
  const fs::path root = DvdRoot();
  g_dvdSkipIntro = RuntimeConfigFile::Get().video.skip_intro.value_or(false);
  const std::vector<RuntimeRiivolution::Overlay>& overlays = RuntimeRiivolution::Overlays();
  if (overlays.empty() && RuntimeProduct::Active().kind == 1)
    std::fprintf(stderr,
                 "[dvd] WARNING: no Ambergate overlay root was found. File replacements (menu archives, karts, "
                 "drivers, courses) will not apply and the game will look and play like the unmodded disc. Set "
                 "[paths] ambergate_root in Config.toml with the Ambergate6 folder.\n");
  BuildDiscIndex(root, overlays);
  // Copied out before the table is built, since that step replaces the index while the preloader
  // may already be running.
  std::vector<fs::path> preload;
  for (const DVDFileEntry& e : g_fileEntries)
    if (e.size != 0) preload.push_back(e.hostPath);
  StartReadCachePreload(std::move(preload));
  LoadFstIndex(root, overlays);
  BuildAndPublishRuntimeFst();
  if (ResolveThroughMemo(0x801524D4)) InvokeIndirectCpu(0x801524D4, GetPersistentCpuContext());
  // Set before the in-progress flag is cleared, so there is no moment at which both are false and
  // the work could start again.
  g_dvdInitialized = true;
  g_dvdInitializing.store(false, std::memory_order_release);
}

// Returns the bytes read, or -3 after marking the block failed. Lengths past the end of the file
// are shortened, unlike in the absolute reads, which refuse them.
int32_t DVDReadPrio_8015E834(uint32_t fileInfo, uint32_t destination, int32_t length, int32_t offset) {
  const uint32_t clampedLength = uint32_t(std::max(length, 0));
  uint32_t start;
  try {
    start = Memory::Read32(fileInfo + 48);
  } catch (const Memory::AccessViolation&) {
    DvdReadFatal(fileInfo, "<invalid DVD file info>", offset, clampedLength, "DVD file info is outside guest memory");
    return -3;
  }
  const PublishedExtent* extent = FindExtent(start);
  if (!extent) {
    DvdReadFatal(fileInfo, "<unresolved DVD file handle>", offset, clampedLength,
                 "DVD file info does not reference a published FST extent");
    return -3;
  }
  const DVDFileEntry& entry = g_fileEntries[size_t(extent->entryIndex)];
  const std::string pathText = entry.hostPath.string();
  static int openingReads = 0;
  if (offset == 0 && openingReads < 400) {
    ++openingReads;
    std::fprintf(stderr, "[runtime] [dvdread] %s len %d\n", pathText.c_str(), length);
  }
  if (length < 0 || offset < 0) {
    DvdReadFatal(fileInfo, pathText, offset, clampedLength, "negative DVD read offset or length");
    return -3;
  }
  // The start may lie inside an extent, so its distance from the extent's start is added: extent
  // 0x1000, start 0x1200 and offset 0x40 give position 0x240.
  const uint64_t position = uint64_t(offset) + (uint64_t(start) - extent->start);
  if (length == 0) {
    if (position <= entry.size) {
      StoreBlock(fileInfo, 0, 0);
      CompleteDvdCancelState();
      return 0;
    }
    DvdReadFatal(fileInfo, pathText, offset, 0, "read offset is outside the indexed DVD file");
    return -3;
  }
  if (position >= entry.size) {
    DvdReadFatal(fileInfo, pathText, offset, clampedLength, "read offset is outside the indexed DVD file");
    return -3;
  }
  // At position 90 of a 100-byte file, a length of 32 becomes 10, and 10 is also what the caller
  // gets back.
  const uint32_t count = uint32_t(std::min<uint64_t>(uint32_t(length), entry.size - position));
  if (count != 0 && !Memory::Contains(destination, count)) {
    DvdReadFatal(fileInfo, pathText, offset, count, "DVD read destination is outside guest memory");
    return -3;
  }
  std::vector<uint8_t> bytes;
  HostReadFailure failure;
  if (!ReadHostFile(entry.hostPath, position, count, bytes, failure)) {
    DvdReadFatal(fileInfo, pathText, offset, count, DvdReadContract::HostReadFailureText(failure));
    return -3;
  }
  SkipIntroMovie(entry.hostPath, position, bytes);
  CopyToGuestAsDma(destination, bytes, count);
  StoreBlock(fileInfo, 0, count);
  CompleteDvdCancelState();
  return int32_t(count);
}

// The read is finished here; only its callback waits in the queue. It gets the byte count or -3 as
// result and fileInfo as argument, while the return value says just whether the read worked.
uint32_t DVD__ReadAsyncPrio_HLE_8015e74c(uint32_t fileInfo, uint32_t destination, int32_t length, int32_t offset,
                                         uint32_t callback, int32_t) {
  const int32_t result = DVDReadPrio_8015E834(fileInfo, destination, length, offset);
  QueueDvdCallback(callback, result, fileInfo);
  CompleteDvdCancelState();
  return result >= 0 ? 1 : 0;
}

// Accepts an offset in bytes or in 4-byte words. Bytes are tried first, so a value that fits an
// extent both ways counts as bytes; 0x400, if no extent holds it, is looked up again as 0x1000.
bool ResolveAbsRead(uint32_t offset, uint32_t length, AbsReadResult& result) {
  DVDInit_8015EA1C();
  if (g_publishedExtents.empty()) return false;
  uint32_t position = offset;
  const PublishedExtent* extent = FindExtent(offset);
  if (!extent) {
    const uint64_t words = uint64_t(offset) * 4;
    extent = FindExtent(words);
    if (!extent) return false;
    position = uint32_t(words);
  }
  const DVDFileEntry& entry = g_fileEntries[size_t(extent->entryIndex)];
  // Both sides are cut to 32 bits, and the difference still comes out right: 0x100000010 less
  // 0x100000000 becomes 0x10 less 0.
  const uint32_t fileOffset = uint32_t(position - uint32_t(extent->start));
  uint32_t resolved = length;
  // A length of 0 asks for the rest of the file. A range that runs over the end is shortened here
  // without failing, so callers must compare the returned length with theirs.
  if (length == 0) resolved = fileOffset < entry.size ? entry.size - fileOffset : 0;
  else if (uint64_t(fileOffset) + length > entry.size) resolved = fileOffset < entry.size ? entry.size - fileOffset : 0;
  result = {&entry, fileOffset, resolved};
  return true;
}

// Each outcome queues the callback once, with the byte count or -3, so a guest waiting for it goes
// on after a failure too.
uint32_t DVD__ReadAbsAsyncPrio_HLE_801628cc(uint32_t block, uint32_t destination, int32_t length,
                                            uint32_t discOffset, uint32_t callback, int32_t) {
  auto fail = [&](const std::string& pathText, int64_t offset, uint32_t len, const char* message) {
    DvdReadFatal(block, pathText, offset, len, message);
    QueueDvdCallback(callback, -3, block);
    CompleteDvdCancelState();
    return 0u;
  };
  if (length < 0) return fail("<unmapped DVD offset>", discOffset, 0, "negative absolute DVD read length");
  AbsReadResult r;
  if (!ResolveAbsRead(discOffset, uint32_t(length), r))
    return fail("<unmapped DVD offset>", discOffset, uint32_t(length),
                "absolute DVD read offset is not mapped to a host file");
  const std::string pathText = r.entry->hostPath.string();
  if (length >= 1 && r.length != uint32_t(length))
    return fail(pathText, r.offset, uint32_t(length), "requested range extends beyond the indexed DVD file");
  if (r.length != 0 && !Memory::Contains(destination, r.length))
    return fail(pathText, r.offset, r.length, "DVD read destination is outside guest memory");
  std::vector<uint8_t> bytes;
  HostReadFailure failure;
  if (!ReadHostFile(r.entry->hostPath, r.offset, r.length, bytes, failure))
    return fail(pathText, r.offset, r.length, DvdReadContract::HostReadFailureText(failure));
  SkipIntroMovie(r.entry->hostPath, r.offset, bytes);
  CopyToGuestAsDma(destination, bytes, r.length);
  StoreBlock(block, 0, r.length);
  QueueDvdCallback(callback, int32_t(r.length), block);
  CompleteDvdCancelState();
  return 1;
}

// Calls back before returning, with 1 for success and 2 for failure, and on the persistent context
// itself, not a copy: what the callback leaves in the registers stays there.
uint32_t DVDLowRead_80166330(uint32_t destination, uint32_t length, uint32_t discOffset, uint32_t callback) {
  auto callBack = [&](uint32_t status) {
    if (callback == 0 || !ResolveThroughMemo(callback)) return;
    CpuContext* ctx = GetPersistentCpuContext();
    ctx->r[3] = status;
    InvokeIndirectCpu(callback, ctx);
  };
  auto error = [&] {
    callBack(2);
    CompleteDvdCancelState();
    return 0u;
  };
  if (length == 0) {
    callBack(1);
    CompleteDvdCancelState();
    return 1;
  }
  if (discOffset == 0 && length >= 32) {
    if (!Memory::Contains(destination, length)) {
      ReportDvdReadError("<synthetic disc header>", 0, length, "DVD read destination is outside guest memory");
      return error();
    }
    WriteDiscIdHeader(destination, MakerWord(), false);
    OsHooks::GuestRamWritten(destination, length);
    callBack(1);
    return 1;
  }
  AbsReadResult r;
  if (!ResolveAbsRead(discOffset, length, r)) {
    ReportDvdReadError("<unmapped DVD offset>", discOffset, length, "absolute DVD read offset is not mapped to a host file");
    return error();
  }
  const std::string pathText = r.entry->hostPath.string();
  if (r.length != length) {
    ReportDvdReadError(pathText, r.offset, length, "requested range extends beyond the indexed DVD file");
    return error();
  }
  if (!Memory::Contains(destination, r.length)) {
    ReportDvdReadError(pathText, r.offset, r.length, "DVD read destination is outside guest memory");
    return error();
  }
  std::vector<uint8_t> bytes;
  HostReadFailure failure;
  const bool ok = ReadHostFile(r.entry->hostPath, r.offset, r.length, bytes, failure);
  if (ok) CopyToGuestAsDma(destination, bytes, r.length);
  else ReportDvdReadError(pathText, r.offset, r.length, DvdReadContract::HostReadFailureText(failure));
  callBack(ok ? 1 : 2);
  CompleteDvdCancelState();
  return ok ? 1 : 0;
}

uint32_t DVDLowInquiry_80165A30(uint32_t record, uint32_t) {
  if (record != 0) Memory::Write32(record + 12, 0);
  CompleteDvdCancelState();
  return 1;
}

uint32_t DVDLowReadDiskID_80164AAC(uint32_t destination, uint32_t) {
  if (destination != 0) WriteDiscIdHeader(destination, MakerWord(), true);
  CompleteDvdCancelState();
  return 1;
}

// A null record or one that isn't 32 bytes of guest memory is left alone, and the command still
// completes. Otherwise the first 8 bytes are set and the other 24 are zero.
uint32_t DVDInquiryAsync_Gc(uint32_t block, uint32_t record, uint32_t callback) {
  if (record != 0 && Memory::Contains(record, 32)) {
    for (uint32_t i = 0; i < 32; i += 4) Memory::Write32(record + i, 0);
    Memory::Write16(record, 0x0002);
    Memory::Write16(record + 2, 0x0006);
    Memory::Write32(record + 4, 0x20020402);
  }
  CompleteGcCommandBlock(block, callback);
  return 1;
}

// Copies the ID from the start of guest memory, where DVDInit_8015EA1C put the game code, rather
// than putting one together as DVDLowReadDiskID_80164AAC does.
uint32_t DVDReadDiskID_Gc(uint32_t block, uint32_t destination, uint32_t callback) {
  if (destination != 0 && Memory::Contains(destination, 32))
    for (uint32_t i = 0; i < 32; i += 4) Memory::Write32(destination + i, Memory::Read32(0x80000000 + i));
  CompleteGcCommandBlock(block, callback);
  return 1;
}

uint32_t DVDCheckDisk_Gc() { return 1; }

uint32_t DVDLowInit_80164848() {
  DVDInit_8015EA1C();
  return 1;
}

uint32_t DVDLowUnencryptedRead_80165708(uint32_t destination, uint32_t length, uint32_t discOffset,
                                        uint32_t callback) {
  return DVDLowRead_80166330(destination, length, discOffset, callback);
}

uint32_t DVDCheckDevice_801643FC() { return 1; }
uint32_t DVDLowClearCoverInterrupt_80166964(uint32_t) { return 1; }

// Also delivers waiting callbacks, so a guest that polls the status in a loop sees its reads
// complete. The status itself is always 0.
uint32_t DVDGetDriveStatus_Gc() {
  DvdProcessPendingCallbacks(nullptr);
  return 0;
}

// The pointer refers to a static string that the next call overwrites. Null stands for a null,
// empty or unindexed path.
extern "C" const char* DVDResolveHostPathForTest(const char* discPath) {
  static std::string text;
  text.clear();
  if (!discPath || !*discPath) return nullptr;
  DVDInit_8015EA1C();
  const fs::path host = ResolveIndexedHostPath(discPath);
  if (host.empty()) return nullptr;
  text = host.string();
  return text.c_str();
}
