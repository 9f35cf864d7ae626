// The I/O device dispatch: one descriptor space for the file-system device and
// its NAND files, the ES, SHA and emulator devices and the network devices.
#include "runtime/system/ios_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/os/scheduler.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/nand_functions.h"
#include "runtime/system/nand_host_files.h"

using namespace RuntimeNand;
using RuntimeHle::IoVector;

namespace {

// Answers guest device calls in host code. NAND_IOS_Open_HLE turns a path into a descriptor, and
// the close, ioctl and ioctlv calls pick the device from that number alone, with network
// descriptors passed on to the network layer. File descriptors lead through StreamOf to a host
// stream, whose position the handle mirrors. The register-based entries unpack their arguments
// from the context: the two synchronous ones may put the guest thread to sleep until a network
// answer arrives, while the asynchronous ones queue a callback and leave r3 at 0. Paths must be
// translated and checked for escape before the host file system is touched.
constexpr uint32_t kAttributeRecordSize = 76;

// The handle with its stream (made if it has none yet), or null.
FileHandle* StreamOf(int fd) {
  FileHandle* h = GetHandle(fd);
  // Callers use h->file directly afterwards, so they must come through here: a handle without a
  // stream counts as no handle at all.
  return h && h->Stream() ? h : nullptr;
}

// The host path of a guest NAND path; empty (after the refusal line) when it escapes.
Path Confined(const char* caller, const std::string& guest) {
  Path host = TranslateNandPath(guest.c_str());
  // An empty path is the one signal for both failures, and the callers answer it with kFsInvalid.
  // OpenNandFile does the two steps itself, because there an untranslatable path gets kFsNotFound
  // and an escaping one kFsInvalid.
  if (host.empty() || RefuseEscape(caller, host)) return {};
  return host;
}

// Works through refusals first and takes a descriptor last, so a failed open leaves no descriptor
// in use.
int32_t OpenNandFile(const std::string& guest, uint32_t mode) {
  const Path host = TranslateNandPath(guest.c_str());
  if (host.empty()) {
    LogNandError("IOS_Open", "FAILED to open '%s'", guest.c_str());
    return kFsNotFound;
  }
  if (RefuseEscape("IOS_Open", host)) return kFsInvalid;
  // A value here is the final answer to the guest; no value means the open goes on.
  if (auto code = NandCheckSystemSaveRead("IOS_Open", host.native(), int(mode), true)) return *code;
  // Seeding has to come before the existence test below, or a missing face library file could not
  // be opened in mode 2 or 3.
  if (!PathExists(host) && IsFaceLibResourcePath(guest.c_str())) SeedFaceLibResource(host);
  // Modes 2 and 3 both become "r+b", which keeps the old contents and needs an existing file; any
  // other mode opens for reading.
  const bool writes = mode == 2 || mode == 3;
  if (writes && !PathExists(host)) {
    LogNandWarning("IOS_Open", "'%s' does not exist; open mode %u never creates it", HostPathText(host).c_str(), mode);
    return kFsNotFound;
  }
  // Directories are turned away by hand, since some hosts let fopen succeed on one in read mode.
  // They then share the failure branch of a file that would not open.
  FILE* f = IsDirectory(host) ? nullptr : NandFopen(host, writes ? "r+b" : "rb");
  if (!f) {
    LogNandError("IOS_Open", "FAILED to open '%s'", HostPathText(host).c_str());
    return kFsNotFound;
  }
  const int fd = AllocateFd(host.native(), f, int(mode));
  if (fd < 0) {
    // Without a descriptor nothing owns the stream, so it is closed here. With files at 100 to
    // 1999 the message reports 1900 descriptors.
    std::fclose(f);
    LogNandError("IOS_Open", "FAILED: all %d file descriptors are open", kLastFileFd - kFirstFileFd + 1);
    return kFsHostFailure;
  }
  return fd;
}

// Answers one command for an open NAND file, the file's size. Another command, or a descriptor
// with no stream such as the ES one, gets 0 and leaves the output untouched.
int32_t FileIoctl(int fd, uint32_t command, uint32_t out, uint32_t outLength) {
  FileHandle* h = StreamOf(fd);
  if (!h || command != 11) return 0;
  if (!out || outLength < 8 || !Memory::Contains(out, 8)) return kFsInvalid;
  const uint64_t extent = NandProbeFileExtent(h->file.get());
  // The 64-bit size goes out high word first: 0x100000010 is stored as 1 and then 0x10, and a file
  // below 4 GiB has 0 in the first word.
  Memory::Write32(out, uint32_t(extent >> 32));
  Memory::Write32(out + 4, uint32_t(extent));
  return 0;
}

int32_t FsIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength) {
  using RuntimeHle::ReadGuestCString;
  // Checks address and length only; whether the bytes are mapped is left to ReadGuestCString,
  // which stops at the first unmapped one.
  const auto needsInput = [&](uint32_t length) { return in != 0 && inLength >= length; };
  switch (command) {
    case 2: {
      static constexpr uint32_t kStats[7] = {0x00200000, 0x00100000, 0, 0, 0, 32, 0};
      // The answer is seven words, 28 bytes. A missing or shorter buffer is left alone and the
      // call still returns 0.
      if (out && outLength >= 28)
        for (uint32_t i = 0; i < 7; ++i) Memory::Write32(out + 4 * i, kStats[i]);
      return 0;
    }
    case 3: {
      if (!needsInput(kAttributeRecordSize)) return kFsInvalid;
      // The path field starts at byte 6 of the 76-byte record and takes 64 bytes, so it ends at
      // byte 70, just where the bytes filled in by command 6 begin.
      const Path host = Confined("IOS_Ioctl", ReadGuestCString(in + 6, 64));
      if (host.empty()) return kFsInvalid;
      return CreateDirectoryPath(host) ? 0 : kFsHostFailure;
    }
    case 4:
      // The scalar form only reports zero; folder listings come from the vector form of command 4,
      // in HandleIsfsReadDir.
      if (out && outLength >= 4) Memory::Write32(out, 0);
      return 0;
    case 5:
      return 0;
    case 6: {
      if (!in || !out) return kFsInvalid;
      const Path host = Confined("IOS_Ioctl", ReadGuestCString(in, 64));
      if (host.empty()) return kFsInvalid;
      if (!PathExists(host)) return kFsNotFound;
      // Existence is settled before this point, so a caller with a buffer under 76 bytes still
      // learns from the return code whether the path exists.
      if (outLength >= kAttributeRecordSize) {
        uint8_t* record = Memory::GetPointer(out, outLength);
        // Clears the whole guest buffer, not just 76 bytes, so the fields not set below, the path
        // among them, read as zero.
        std::memset(record, 0, outLength);
        record[70] = 3;
        record[71] = 3;
        // This byte tells a directory (2) from a file (1); the three 3s around it are the same for
        // every path.
        record[72] = IsDirectory(host) ? 2 : 1;
        record[73] = 3;
      }
      return 0;
    }
    case 7: {
      if (!needsInput(64)) return kFsInvalid;
      const Path host = Confined("IOS_Ioctl", ReadGuestCString(in, 64));
      if (host.empty()) return kFsInvalid;
      // Any failed removal is reported as kFsNotFound, whatever the host's reason was.
      return NandRemove(host) ? 0 : kFsNotFound;
    }
    case 8: {
      if (!needsInput(128)) return kFsInvalid;
      const Path from = Confined("IOS_Ioctl", ReadGuestCString(in, 64));
      // Two 64-byte paths lie back to back, hence the 128 bytes asked for. When the first is
      // refused the second is not examined, and the empty result lets the single test below cover
      // both.
      const Path to = from.empty() ? Path() : Confined("IOS_Ioctl", ReadGuestCString(in + 64, 64));
      if (to.empty()) return kFsInvalid;
      return NandRename(from, to) ? 0 : kFsHostFailure;
    }
    case 9: {
      if (!needsInput(kAttributeRecordSize)) return kFsInvalid;
      const Path host = Confined("IOS_Ioctl", ReadGuestCString(in + 6, 64));
      if (host.empty()) return kFsInvalid;
      // Missing parent folders are made first, because opening a file for writing does not create
      // them.
      CreateParentDirectories(host);
      // Opening with "wb" is the whole job: it creates an empty file, or cuts an existing one to
      // length zero.
      FilePtr f(NandFopen(host, "wb"));
      return f ? 0 : kFsHostFailure;
    }
    case 11:
      // Command 11 belongs to file descriptors, where FileIoctl answers it.
      LogNandWarning("IOS_Ioctl", "GETFILESTATS on ISFS device - unexpected");
      return kFsInvalid;
    case 12:
      if (out && outLength >= 8) {
        // Fixed figures, not measured from the host folder.
        Memory::Write32(out, 100);
        Memory::Write32(out + 4, 10000);
      }
      return 0;
    default:
      LogNandWarning("IOS_Ioctl", "unknown ISFS cmd=%u", command);
      // An unknown command is logged but still reported to the guest as success.
      return 0;
  }
}

}  // namespace

namespace RuntimeHle {

std::string ReadGuestCString(uint32_t address, uint32_t maxLength) {
  std::string text;
  if (!address) return text;
  // Mapping is tested byte by byte, so a short string just below the end of mapped memory is still
  // read; testing all maxLength bytes at once would refuse it. A field with no zero byte yields
  // exactly maxLength characters.
  for (uint32_t i = 0; i < maxLength && Memory::Contains(address + i, 1); ++i) {
    const char c = char(*Memory::GetPointer(address + i));
    if (c == 0) break;
    text += c;
  }
  return text;
}

bool WriteGuestBytes(uint32_t address, uint32_t capacity, const void* data, uint32_t length) {
  if (!address || capacity < length || !Memory::Contains(address, length)) return false;
  // The length test keeps a null data pointer away from memcpy, which does not allow one even for
  // zero bytes.
  if (length) std::memcpy(Memory::GetPointer(address, length), data, length);
  return true;
}

// An entry is 8 bytes, address then size, so index 3 is read at table + 24 and table + 28. Nothing
// is checked here: the table must have passed VectorTableMapped first.
IoVector ReadIosVector(uint32_t table, uint32_t index) {
  return {Memory::Read32(table + 8 * index), Memory::Read32(table + 8 * index + 4)};
}

bool VectorTableMapped(uint32_t table, uint32_t count) {
  // The product is taken in 64 bits; in 32 bits a count of 0x20000000 would wrap to 0 bytes and
  // pass.
  return table != 0 && Memory::Contains(table, uint64_t(count) * 8);
}

IosWaitQueueFrame InitializeIosWaitQueueFrame(CpuContext* ctx) {
  IosWaitQueueFrame frame;
  const uint32_t sp = ctx->r[1];
  // The lower bound keeps the subtraction from wrapping. On failure the frame goes back with valid
  // false and queue 0, and guest memory is not written.
  if (sp < 64 || !Memory::Contains(sp - 64, 64)) return frame;
  frame.valid = true;
  frame.savedStackPointer = sp;
  frame.frameStackPointer = sp - 64;
  // The queue block fills the last 16 bytes of the frame: with r1 at 0x80001000 the frame starts
  // at 0x80000FC0 and the queue at 0x80000FF0. r1 itself is not moved here; WaitForDeferred does
  // that if the thread has to sleep.
  frame.queue = frame.frameStackPointer + 48;
  Memory::Write32(frame.frameStackPointer, sp);
  Memory::Write32(frame.frameStackPointer + 4, 0);
  Memory::Write32(frame.queue, 0);
  Memory::Write32(frame.queue + 4, 0);
  return frame;
}

// Accepts two shapes: folder and count (1 in, 1 out), or folder and maximum in, names and count
// out. The caller must have checked that the table is mapped.
int32_t HandleIsfsReadDir(uint32_t inCount, uint32_t ioCount, uint32_t table) {
  const bool countOnly = inCount == 1 && ioCount == 1;
  if (!countOnly && !(inCount == 2 && ioCount == 2)) {
    LogNandWarning("IOS_Ioctlv", "READDIR unsupported vector shape numIn=%u numOut=%u", inCount, ioCount);
    return kFsInvalid;
  }
  const IoVector folder = ReadIosVector(table, 0);
  const std::string guest = ReadGuestCString(folder.address, 64);
  if (guest.empty()) return kFsInvalid;
  const Path host = Confined("IOS_Ioctlv", guest);
  if (host.empty()) return kFsInvalid;
  if (!IsDirectory(host)) return kFsNotFound;
  std::vector<std::string> names = NandListFolder(host);
  // A name must fit 13 bytes with its closing zero, so longer ones are dropped. This happens
  // before the shapes part, so both leave out the same names.
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const std::string& n) { return n.empty() || n.size() > 12; }),
              names.end());
  // Sorting makes the order independent of how the host lists its folder.
  std::sort(names.begin(), names.end());
  if (countOnly) {
    const IoVector count = ReadIosVector(table, 1);
    if (count.size < 4 || !count.address || !Memory::Contains(count.address, 4)) return kFsInvalid;
    Memory::Write32(count.address, uint32_t(names.size()));
    return 0;
  }
  const IoVector maximum = ReadIosVector(table, 1);
  const IoVector buffer = ReadIosVector(table, 2);
  const IoVector count = ReadIosVector(table, 3);
  if (maximum.size < 4 || !maximum.address || !Memory::Contains(maximum.address, 4)) return kFsInvalid;
  if (count.size < 4 || !count.address || !Memory::Contains(count.address, 4)) return kFsInvalid;
  // A names buffer of size 0 is accepted even with a null address; the loop then stops at once and
  // the count becomes 0.
  if (buffer.size != 0 && (!buffer.address || !Memory::Contains(buffer.address, buffer.size))) return kFsInvalid;
  const uint32_t limit = Memory::Read32(maximum.address);
  uint32_t written = 0, offset = 0;
  uint8_t* out = buffer.size ? Memory::GetPointer(buffer.address, buffer.size) : nullptr;
  for (const std::string& name : names) {
    // A full 13 bytes must remain even for a short name, and the size test comes first so that the
    // subtraction cannot wrap. With a 20-byte buffer and two-letter names, offsets 0, 3 and 6
    // pass, 9 exceeds 7, and three names are written.
    if (written >= limit || buffer.size < 13 || offset > buffer.size - 13) break;
    std::memset(out + offset, 0, 13);
    std::memcpy(out + offset, name.data(), name.size());
    // Names are packed, not placed in 13-byte slots: the next one starts right after this one's
    // zero byte and overwrites the spare zeros.
    offset += uint32_t(name.size()) + 1;
    ++written;
  }
  // Reports how many names were written, which may be fewer than the folder holds.
  Memory::Write32(count.address, written);
  return 0;
}

}  // namespace RuntimeHle

int32_t NAND_IOS_Open_HLE(uint32_t path, uint32_t mode) {
  if (!path) {
    LogNandError("IOS_Open", "null path");
    return kFsInvalid;
  }
  const std::string guest = RuntimeHle::ReadGuestCString(path, 1024);
  // A path under "/dev/" never falls through to the NAND files; an unknown device gets
  // kFsNotFound.
  if (guest.starts_with("/dev/")) {
    if (guest == "/dev/fs") return kIosFsFd;
    if (guest == "/dev/es") return kIosEsFd;
    if (guest == "/dev/sha") return RuntimeHle::OpenShaHandle();
    // Zero means the name is not a network device. Any other value, an error included, is returned
    // as it is.
    if (const int32_t fd = Network_HLE_OpenDevice(guest)) return fd;
    if (guest == "/dev/dolphin") return kIosDolphinFd;
    LogNandWarning("IOS_Open", "unknown device '%s' mode=%u", guest.c_str(), mode);
    return kFsNotFound;
  }
  return OpenNandFile(guest, mode);
}

int32_t NAND_IOS_Close_HLE(int32_t fd) {
  // These descriptors are constants with no state behind them, so they can be opened and closed
  // any number of times.
  if (fd == kIosFsFd || fd == kIosEsFd || fd == kIosDolphinFd) return 0;
  if (RuntimeHle::CloseShaHandle(fd)) return 0;
  if (Network_HLE_IsFd(fd)) return Network_HLE_Close(fd);
  if (GetHandle(fd)) {
    CloseFd(fd);
    return 0;
  }
  LogNandError("IOS_Close", "invalid fd=%d", fd);
  return kFsInvalid;
}

int32_t NAND_IOS_Read_HLE(int32_t fd, uint32_t buffer, uint32_t length) {
  FileHandle* h = StreamOf(fd);
  if (!h) {
    LogNandError("IOS_Read", "invalid fd=%d", fd);
    return kFsInvalid;
  }
  // Tested after the descriptor, so an empty read on a bad descriptor still fails.
  if (!buffer || !length) return 0;
  uint8_t* p = Memory::GetPointer(buffer, length);
  std::fseek(h->file.get(), 0, SEEK_CUR);  // a read may follow a write on the same stream
  const size_t n = std::fread(p, 1, length, h->file.get());
  // Advances by the bytes really read; near the end of the file that is fewer than asked for, and
  // 0 at the end.
  h->position += uint32_t(n);
  return int32_t(n);
}

int32_t NAND_IOS_Write_HLE(int32_t fd, uint32_t buffer, uint32_t length) {
  FileHandle* h = StreamOf(fd);
  if (!h) {
    LogNandError("IOS_Write", "invalid fd=%d", fd);
    return kFsInvalid;
  }
  if (!buffer || !length) return 0;
  const uint8_t* p = Memory::GetPointer(buffer, length);
  // C requires a reposition between a read and a following write on one stream; a move of zero
  // meets that and keeps the place.
  std::fseek(h->file.get(), 0, SEEK_CUR);
  const size_t n = std::fwrite(p, 1, length, h->file.get());
  // Hands the bytes to the host at once, so that another stream opened on the same file can see
  // them.
  std::fflush(h->file.get());
  h->position += uint32_t(n);
  return int32_t(n);
}

int32_t NAND_IOS_Seek_HLE(int32_t fd, int32_t offset, uint32_t origin) {
  FileHandle* h = StreamOf(fd);
  if (!h) {
    LogNandError("IOS_Seek", "invalid fd=%d", fd);
    return kFsInvalid;
  }
  if (std::fseek(h->file.get(), offset, NandSeekOrigin(int(origin))) != 0) {
    LogNandError("IOS_Seek", "fd=%d offset=%d whence=%d FAILED", fd, offset, int(origin));
    return kFsHostFailure;
  }
  // Asks the stream where it is instead of computing it, so the mirror is right for any origin: 10
  // back from the end of a 100-byte file gives 90. A failed seek leaves it unchanged.
  h->position = uint32_t(std::ftell(h->file.get()));
  return int32_t(h->position);
}

int32_t NAND_IOS_Ioctl_HLE(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out,
                           uint32_t outLength) {
  if (Network_HLE_IsFd(fd)) return Network_HLE_Ioctl(fd, command, in, inLength, out, outLength);
  if (RuntimeHle::IsShaHandle(fd)) {
    LogNandWarning("IOS_Ioctl", "/dev/sha does not support scalar ioctl cmd=%u", command);
    return kFsInvalid;
  }
  if (fd == kIosDolphinFd) {
    LogNandWarning("IOS_Ioctl", "/dev/dolphin does not support scalar ioctl cmd=%u", command);
    return kFsInvalid;
  }
  // Everything that is not the file-system device is treated as a file here, the ES descriptor
  // included.
  if (fd != kIosFsFd) return FileIoctl(fd, command, out, outLength);
  return FsIoctl(command, in, inLength, out, outLength);
}

int32_t NAND_IOS_Ioctlv_HLE(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table) {
  if (Network_HLE_IsFd(fd)) return Network_HLE_Ioctlv(fd, command, inCount, ioCount, table);
  if (RuntimeHle::IsShaHandle(fd)) return RuntimeHle::ShaIoctlv(fd, command, inCount, ioCount, table);
  if (fd == kIosEsFd) return RuntimeHle::EsIoctlv(command, inCount, ioCount, table);
  if (fd == kIosDolphinFd) return RuntimeHle::DolphinIoctlv(command, inCount, ioCount, table);
  if (fd != kIosFsFd) return 0;
  // HandleIsfsReadDir reads table entries without testing them, so this check has to come first.
  if (!RuntimeHle::VectorTableMapped(table, uint64_t(inCount) + ioCount)) return kFsInvalid;
  return command == 4 ? RuntimeHle::HandleIsfsReadDir(inCount, ioCount, table) : 0;
}

void NAND_IOS_OpenBody_HLE_801938FC(CpuContext* ctx) {
  // Both arguments are read before the result replaces r3. Leaving out the stack adjustment would
  // return to the guest with r1 32 bytes too low.
  ctx->r[3] = uint32_t(NAND_IOS_Open_HLE(ctx->r[3], ctx->r[4]));
  ctx->r[1] += 32;
}

namespace {

// Parks the guest thread on the frame's queue until the network layer wakes it.
int32_t WaitForDeferred(CpuContext* ctx, const RuntimeHle::IosWaitQueueFrame& frame, const DeferredStartResult& start) {
  // r1 must sit below the queue while the thread sleeps, or guest calls made meanwhile could
  // overwrite it. r3 carries the queue to the sleep routine.
  ctx->r[1] = frame.frameStackPointer;
  ctx->r[3] = frame.queue;
  OSSleepThread_HLE_801aa9b8(ctx);
  int32_t result = kFsInvalid;
  // Waking alone does not prove there is an answer, so the result is fetched by token; without one
  // the guest gets kFsInvalid.
  if (!Network_HLE_TakeSyncResult(start.token, &result)) {
    result = kFsInvalid;
    std::fprintf(stderr, "[nand] deferred network waiter resumed without result token=%llu\n",
                 static_cast<unsigned long long>(start.token));
  }
  ctx->r[1] = frame.savedStackPointer;
  return result;
}

}  // namespace

namespace {

// The answer of a synchronous network request that Completed, or of a Pending
// one once the thread wakes; nullopt sends it down the plain path.
std::optional<int32_t> DeferredAnswer(CpuContext* ctx, const RuntimeHle::IosWaitQueueFrame& frame,
                                      const DeferredStartResult& start) {
  if (start.state == DeferredStartState::Completed) return start.result;
  // Sleeping needs a valid frame, since the queue lives inside it.
  if (start.state == DeferredStartState::Pending && frame.valid) return WaitForDeferred(ctx, frame, start);
  return std::nullopt;
}

}  // namespace

void NAND_IOS_Ioctl_Entry_HLE(CpuContext* ctx) {
  // The registers are copied first because waiting reuses r3 and lets other guest code run.
  const int32_t fd = int32_t(ctx->r[3]);
  const uint32_t command = ctx->r[4], in = ctx->r[5], inLength = ctx->r[6], out = ctx->r[7], outLength = ctx->r[8];
  if (Network_HLE_IsFd(fd)) {
    const auto frame = RuntimeHle::InitializeIosWaitQueueFrame(ctx);
    const auto answer = DeferredAnswer(
        ctx, frame,
        Network_HLE_StartIoctlSync(fd, command, in, inLength, out, outLength, frame.valid ? frame.queue : 0));
    if (answer) {
      ctx->r[3] = uint32_t(*answer);
      return;
    }
  }
  // Reached by the other devices, and by network requests that got no answer above;
  // NAND_IOS_Ioctl_HLE sends the latter to the plain network call.
  ctx->r[3] = uint32_t(NAND_IOS_Ioctl_HLE(fd, command, in, inLength, out, outLength));
}

void NAND_IOS_Ioctlv_Entry_HLE(CpuContext* ctx) {
  const int32_t fd = int32_t(ctx->r[3]);
  const uint32_t command = ctx->r[4], inCount = ctx->r[5], ioCount = ctx->r[6], table = ctx->r[7];
  if (Network_HLE_IsFd(fd)) {
    const auto frame = RuntimeHle::InitializeIosWaitQueueFrame(ctx);
    // The queue address is passed along when the request starts, so the network layer knows whom
    // to wake; 0 says there is no frame to wait on.
    const auto answer = DeferredAnswer(
        ctx, frame, Network_HLE_StartIoctlvSync(fd, command, inCount, ioCount, table, frame.valid ? frame.queue : 0));
    if (answer) {
      ctx->r[3] = uint32_t(*answer);
      return;
    }
  }
  ctx->r[3] = uint32_t(NAND_IOS_Ioctlv_HLE(fd, command, inCount, ioCount, table));
}

namespace {

// The guest learns of a failure only through the callback, because r3 becomes 0 whatever the
// result.
void Finish(CpuContext* ctx, int32_t result, uint32_t callback, uint32_t userData) {
  NandQueueIosCallback(callback, result, userData);
  ctx->r[3] = 0;
}

}  // namespace

void IOS_OpenAsync_HLE(CpuContext* ctx) {
  const uint32_t path = ctx->r[3], mode = ctx->r[4];
  int32_t result = 0;
  // A null path skips the network question and is refused by NAND_IOS_Open_HLE, so that error also
  // arrives through the callback.
  if (path) result = Network_HLE_OpenDevice(RuntimeHle::ReadGuestCString(path, 1024));
  if (result == 0) result = NAND_IOS_Open_HLE(path, mode);
  Finish(ctx, result, ctx->r[5], ctx->r[6]);
}

void IOS_CloseAsync_HLE(CpuContext* ctx) {
  const int32_t fd = int32_t(ctx->r[3]);
  const int32_t result = Network_HLE_IsFd(fd) ? Network_HLE_Close(fd) : NAND_IOS_Close_HLE(fd);
  Finish(ctx, result, ctx->r[4], ctx->r[5]);
}

void IOS_ReadAsync_HLE(CpuContext* ctx) {
  // The read finishes before Finish clears r3, so r3 still holds the descriptor when it is needed.
  Finish(ctx, NAND_IOS_Read_HLE(int32_t(ctx->r[3]), ctx->r[4], ctx->r[5]), ctx->r[6], ctx->r[7]);
}

void IOS_WriteAsync_HLE(CpuContext* ctx) {
  Finish(ctx, NAND_IOS_Write_HLE(int32_t(ctx->r[3]), ctx->r[4], ctx->r[5]), ctx->r[6], ctx->r[7]);
}

void IOS_SeekAsync_HLE(CpuContext* ctx) {
  Finish(ctx, NAND_IOS_Seek_HLE(int32_t(ctx->r[3]), int32_t(ctx->r[4]), ctx->r[5]), ctx->r[6], ctx->r[7]);
}

namespace {

// An asynchronous network request: queued at once unless the network layer
// took it over (Pending), in which case it queues the callback itself.
template <class Plain>
void FinishNetworkAsync(CpuContext* ctx, const DeferredStartResult& start, Plain plain, uint32_t callback,
                        uint32_t userData) {
  // Queuing here as well would run the guest's callback twice.
  if (start.state == DeferredStartState::Pending) return;
  // The plain call runs only when the request was not completed, so a request is not carried out a
  // second time.
  Finish(ctx, start.state == DeferredStartState::Completed ? start.result : plain(), callback, userData);
}

}  // namespace

void IOS_IoctlAsync_80194158(CpuContext* ctx) {
  const int32_t fd = int32_t(ctx->r[3]);
  const uint32_t command = ctx->r[4], in = ctx->r[5], inLength = ctx->r[6], out = ctx->r[7], outLength = ctx->r[8];
  const uint32_t callback = ctx->r[9], userData = ctx->r[10];
  // Set early for the Pending case, where Finish does not run and r3 would otherwise still hold
  // the descriptor.
  ctx->r[3] = 0;
  if (!Network_HLE_IsFd(fd))
    return Finish(ctx, NAND_IOS_Ioctl_HLE(fd, command, in, inLength, out, outLength), callback, userData);
  FinishNetworkAsync(
      ctx, Network_HLE_StartIoctlAsync(fd, command, in, inLength, out, outLength, callback, userData),
      [&] { return Network_HLE_Ioctl(fd, command, in, inLength, out, outLength); }, callback, userData);
}

void IOS_IoctlvAsync_HLE(CpuContext* ctx) {
  const int32_t fd = int32_t(ctx->r[3]);
  const uint32_t command = ctx->r[4], inCount = ctx->r[5], ioCount = ctx->r[6], table = ctx->r[7];
  const uint32_t callback = ctx->r[8], userData = ctx->r[9];
  ctx->r[3] = 0;
  if (!Network_HLE_IsFd(fd))
    return Finish(ctx, NAND_IOS_Ioctlv_HLE(fd, command, inCount, ioCount, table), callback, userData);
  // The fallback goes straight to the network layer, as the descriptor is already known to belong
  // to it.
  FinishNetworkAsync(
      ctx, Network_HLE_StartIoctlvAsync(fd, command, inCount, ioCount, table, callback, userData),
      [&] { return Network_HLE_Ioctlv(fd, command, inCount, ioCount, table); }, callback, userData);
}

namespace RuntimeNand {

bool AnyIosReplacementRegistered() {
  // A replacement left out of this table goes unnoticed when it is the only one registered, so new
  // ones must be added here.
  static const void* const kReplacements[] = {
      reinterpret_cast<const void*>(&NAND_IOS_Open_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Close_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Read_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Write_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Seek_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Ioctl_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Ioctlv_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_OpenBody_HLE_801938FC),
      reinterpret_cast<const void*>(&NAND_IOS_Ioctl_Entry_HLE),
      reinterpret_cast<const void*>(&NAND_IOS_Ioctlv_Entry_HLE),
      reinterpret_cast<const void*>(&IOS_OpenAsync_HLE),
      reinterpret_cast<const void*>(&IOS_CloseAsync_HLE),
      reinterpret_cast<const void*>(&IOS_ReadAsync_HLE),
      reinterpret_cast<const void*>(&IOS_WriteAsync_HLE),
      reinterpret_cast<const void*>(&IOS_SeekAsync_HLE),
      reinterpret_cast<const void*>(&IOS_IoctlAsync_80194158),
      reinterpret_cast<const void*>(&IOS_IoctlvAsync_HLE),
  };
  return AnyHostFunctionRegistered(kReplacements, std::size(kReplacements));
}

}  // namespace RuntimeNand
