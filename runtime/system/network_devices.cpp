// The front of the five network devices: descriptors from 2000, routing of
// plain and vectored requests, the deferral decision, and the KD and NCD
// devices, which answer with fixed values so a guest's network start-up goes on.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <stdexcept>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/network_internal.h"

namespace NetworkHle {
namespace {

// Guards g_devices and g_nextDeviceFd.
std::mutex g_mutex;
std::map<int32_t, DeviceKind> g_devices;
// The next number to try, not a count of open devices.
int32_t g_nextDeviceFd = 2000;
constexpr int32_t kFirstDeviceFd = 2000;
constexpr int32_t kLastDeviceFd = 65536;  // "/dev/sha" handles start above

// Seconds to add to the host clock to get the guest's; command 21 of the time device sets it.
int64_t g_kdTimeUtcDiff = 0;
uint64_t g_kdTimeRtc = 0;
// Command 2 sets the flag and command 3 then moves the phase from 0 to 1. The next command 2 moves
// it to 2, where it stays. HandleKdIoctl shows the resulting answers.
bool g_kdBootProbeSeen = false;
uint32_t g_kdTrySuspendPhase = 0;

int64_t HostClock() { return int64_t(std::time(nullptr)); }

}  // namespace

Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

// A message is cut to 511 characters, and the flush puts it out at once, before anything that may
// follow it.
void NetFail(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  std::fprintf(stderr, "[net] %s\n", buffer);
  std::fflush(stderr);
}

// Guest text may hold control characters that would break up a log line; a line feed becomes \x0A.
// The backslash is escaped too, so a literal \x0A in the name cannot be mistaken for one. Bytes
// from 0x80 up pass unchanged.
std::string EscapeForLog(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += char(c);
    }
  }
  return out;
}

// Gives back a copy made under the lock, so the answer stays usable if the descriptor is closed
// right after.
std::optional<DeviceKind> GetDeviceKind(int32_t fd) {
  std::lock_guard lock(g_mutex);
  const auto it = g_devices.find(fd);
  if (it == g_devices.end()) return std::nullopt;
  return it->second;
}

// Linux sockets need no start-up; every send passes MSG_NOSIGNAL instead of
// the process ignoring SIGPIPE.
bool EnsureSocketRuntime() { return true; }

// Each vector is eight bytes in guest memory, address and then size. The count sizes the
// allocation directly, so callers bound it and check the table first.
std::vector<IoVector> ReadVectors(uint32_t address, uint32_t count) {
  std::vector<IoVector> vectors(count);
  for (uint32_t i = 0; i < count; ++i)
    vectors[i] = {Memory::Read32(address + 8 * i), Memory::Read32(address + 8 * i + 4)};
  return vectors;
}

// Stops at a zero byte, at the limit or at the first unmapped byte, whichever comes first, so an
// unterminated string is cut off and does not fault.
std::string ReadGuestString(uint32_t address, uint32_t limit) {
  std::string text;
  if (!address) return text;
  for (uint32_t i = 0; i < limit && Memory::Contains(address + i, 1); ++i) {
    const char c = char(ReadByte(address + i));
    if (!c) break;
    text += c;
  }
  return text;
}

// All or nothing: a null argument or a range that is not fully mapped copies no byte and reports
// no error. Callers that must tell the guest check the range themselves.
void CopyToGuest(uint32_t address, const void* source, uint32_t length) {
  if (!address || !source || !length || !Memory::Contains(address, length)) return;
  std::memcpy(Memory::GetPointer(address, length), source, length);
}

// Unlike CopyToGuest this makes no range check, so an unmapped byte can raise an access violation,
// which GuardGuestMemory or the completion pump turns into -28.
void ZeroMemoryRange(uint32_t address, uint32_t length) {
  if (!address || !length) return;
  for (uint32_t i = 0; i < length; ++i) Memory::Write8(address + i, 0);
}

// Does nothing for a missing or too small buffer, which lets the handlers call it without checking
// first.
void WriteReturn(uint32_t address, uint32_t length, int32_t value) {
  if (address && length >= 4 && Memory::Contains(address, 4)) Memory::Write32(address, uint32_t(value));
}

void WriteVectorReturn(const std::vector<IoVector>& vectors, size_t index, int32_t value) {
  if (index < vectors.size()) WriteReturn(vectors[index].address, vectors[index].size, value);
}

// ---- KD and NCD ----

std::array<uint8_t, 6> RuntimeMacAddress() { return RuntimeConsoleIdentity::Current().mac; }

// The upper word is 1 and the lower word spells four ASCII letters, giving 0x000000014F535452, the
// same for every run.
uint64_t RuntimeGeneratedUserId() { return uint64_t(1) << 32 | uint32_t('O') << 24 | 'S' << 16 | 'T' << 8 | 'R'; }

// The ioctl itself always succeeds; what the guest learns is in the output buffer, with the status
// in its first word. The input arguments are unnamed because no command reads them, which is why
// the vectored route can pass zeros.
void HandleKdIoctl(uint32_t command, uint32_t, uint32_t, uint32_t out, uint32_t outLength) {
  switch (command) {
    case 2:
      // Starting from phase 0, the sequence 2, 3, 2, 2 answers -42, 0, -42, 0, and each later 2
      // gets 0. Repeated 2s without a 3 between them stay at -42.
      if (g_kdTrySuspendPhase == 0) {
        g_kdBootProbeSeen = true;
        WriteReturn(out, outLength, -42);
      } else if (g_kdTrySuspendPhase == 1) {
        g_kdTrySuspendPhase = 2;
        WriteReturn(out, outLength, -42);
      } else {
        WriteReturn(out, outLength, 0);
      }
      return;
    case 3:
      // Counts only after a command 2 has been seen; a 3 that comes first changes nothing.
      if (g_kdBootProbeSeen && g_kdTrySuspendPhase == 0) g_kdTrySuspendPhase = 1;
      WriteReturn(out, outLength, 0);
      return;
    case 4:
      WriteReturn(out, outLength, 0);
      // Twelve bytes hold the status and the two words that follow; a shorter buffer gets the
      // status alone.
      if (out && outLength >= 12) {
        Memory::Write32(out + 4, 1);
        Memory::Write32(out + 8, 2);
      }
      return;
    case 6:
      if (out && outLength) ZeroMemoryRange(out, outLength);
      if (out && outLength >= 8) Memory::Write32(out + 4, 0);
      WriteReturn(out, outLength, 0);
      EnsureSocketRuntime();
      return;
    case 7:
      CleanupAllWiiSockets();
      WriteReturn(out, outLength, 0);
      return;
    case 15:
      if (out && outLength >= 16) {
        ZeroMemoryRange(out, outLength);
        // The identifier takes bytes 4 to 11, between the status word and the word at 12. With
        // fewer than 16 bytes only the status is written.
        Memory::Write64(out + 4, RuntimeGeneratedUserId());
        Memory::Write32(out + 12, 1);
      }
      WriteReturn(out, outLength, 0);
      return;
    // Unlisted commands are answered with success.
    default:
      WriteReturn(out, outLength, 0);
  }
}

// Status 0 goes into the buffer before the command is looked at, while the return value is the
// ioctl's own result. Command 22 therefore returns -9 with 0 in the buffer.
int32_t HandleKdTimeIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength) {
  WriteReturn(out, outLength, 0);
  switch (command) {
    case 20:
      // The guest's clock is the host's plus the stored difference, so it keeps running between
      // calls. If the guest sets 5000 when the host reads 1000, the difference is 4000, and at
      // host time 1010 it reads 5010.
      if (out && outLength >= 12) Memory::Write64(out + 4, uint64_t(HostClock() + g_kdTimeUtcDiff));
      return 0;
    case 21:
      if (in && inLength >= 8) g_kdTimeUtcDiff = int64_t(Memory::Read64(in)) - HostClock();
      return 0;
    case 22:
      return -9;
    case 23:
      if (in && inLength >= 4) g_kdTimeRtc = Memory::Read32(in);
      return 0;
    case 24:
      // The guest's time less the value command 23 stored: with 5010 and a stored 10 the answer is
      // 5000.
      if (out && outLength >= 12) Memory::Write64(out + 4, uint64_t(HostClock() + g_kdTimeUtcDiff) - g_kdTimeRtc);
      return 0;
    default:
      return 0;
  }
}

// Fills in as much as the length allows, in steps at 4, 8 and 24 bytes, after clearing the whole
// block so that everything not written reads as zero.
void WriteNcdConfig(uint32_t address, uint32_t length) {
  if (!address || !length) return;
  ZeroMemoryRange(address, length);
  if (length >= 4) Memory::Write32(address, 1);
  if (length >= 8) {
    Memory::Write8(address + 4, 2);
    Memory::Write8(address + 5, 30);
    Memory::Write8(address + 6, 7);
  }
  if (length >= 24) {
    Memory::Write8(address + 8, 167);
    Memory::Write8(address + 9, 3);
    static constexpr char kProfile[15] = "Ostrevan wired";
    // Fourteen characters from offset 10 end exactly at byte 24, which explains the length test
    // above. The terminator is not copied.
    CopyToGuest(address + 10, kProfile, 14);
  }
}

void HandleNcdIoctlv(uint32_t command, const std::vector<IoVector>&, const std::vector<IoVector>& io) {
  // With two or more output vectors the second one carries the status; a lone vector carries it
  // itself.
  const size_t returnIndex = io.size() >= 2 ? 1 : 0;
  switch (command) {
    case 1:
      WriteVectorReturn(io, 0, 0);
      if (!io.empty() && io[0].address && io[0].size >= 8) Memory::Write32(io[0].address + 4, 1);
      return;
    case 2:
      WriteVectorReturn(io, 0, 0);
      return;
    case 3:
    case 5:
      // The configuration goes to the first vector and the status to the one after it.
      if (!io.empty()) WriteNcdConfig(io[0].address, io[0].size);
      WriteVectorReturn(io, returnIndex, 0);
      if (io.size() >= 2 && io[1].address && io[1].size >= 8) Memory::Write32(io[1].address + 4, 0);
      return;
    case 7:
      if (!io.empty() && io[0].address && io[0].size >= 8) {
        Memory::Write32(io[0].address, 0);
        Memory::Write32(io[0].address + 4, 3);
      }
      return;
    case 8:
      // The reverse of commands 3 and 5: here the status goes to the first vector and the six
      // address bytes to the second.
      if (io.size() >= 2 && io[1].address && io[1].size >= 6) {
        const auto mac = RuntimeMacAddress();
        CopyToGuest(io[1].address, mac.data(), 6);
      }
      WriteVectorReturn(io, 0, 0);
      return;
    default:
      WriteVectorReturn(io, returnIndex, 0);
  }
}

// ---- deferral ----

namespace {

// Also serves as the filter for deferral: no value means that the descriptor or command is not one
// that can wait. Otherwise it is the answer StartScalar gives when preparation throws.
std::optional<int32_t> ScalarDeferredFailureResult(int32_t fd, uint32_t command) {
  if (GetDeviceKind(fd) != DeviceKind::IpTop) return std::nullopt;
  switch (command) {
    case 4:
    case 11:
      return -28;
    case 17:
      return -1;
    case 21:
      return 0;
    default:
      return std::nullopt;
  }
}

// Prepares a request whose guest thread will park on waitBlock. False means that the block or the
// thread record is not usable, and nothing has been written to guest memory then.
bool SyncRoute(uint32_t waitBlock, DeferredNetworkRoute& route) {
  if (!waitBlock) return false;
  NoteDeferredNetworkSchedulerThread("submission");
  auto& store = GetDeferredNetworkStore();
  uint64_t token = store.nextToken.fetch_add(1);
  // Zero means "no token", both on callback routes and in Network_HLE_TakeSyncResult, so it is
  // skipped when the counter wraps.
  if (token == 0) token = store.nextToken.fetch_add(1);
  // The word at 0x800000E4 names the thread that will wait; when it is unmapped or zero, a fixed
  // thread address is used.
  uint32_t thread = Memory::Contains(0x800000E4, 4) ? Memory::Read32(0x800000E4) : 0;
  if (!thread) thread = 0x8025B490;
  // The same two ranges DeferredNetworkWaiterIsValid reads later: 32 bytes of the thread from
  // 0x2C8 and the 16-byte block.
  if (!Memory::Contains(thread + 0x2C8, 32) || !Memory::Contains(waitBlock, 16)) return false;
  route = {0, 0, token, waitBlock, thread, 0, 0};
  // Stamps the request into the block itself; at delivery the pump compares this with the route's
  // token to recognise its waiter.
  Memory::Write64(waitBlock + 8, token);
  return true;
}

// Kind 1 with no token, block or thread: the result goes to the callback, and nothing is stored to
// be collected.
DeferredNetworkRoute AsyncRoute(int32_t fd, uint32_t callback, uint32_t argument) {
  NoteDeferredNetworkSchedulerThread("submission");
  return {1, fd, 0, 0, 0, callback, argument};
}

// For requests settled on the spot: the result is final, there is no token, and the pump will
// deliver nothing.
DeferredStartResult Completed(int32_t result) { return {DeferredStartState::Completed, result, 0}; }

// Route, then install; any failure answers the work's failure value.
template <class Work, class Install>
DeferredStartResult Launch(Work& work, int32_t failure, bool sync, uint32_t waitBlock, int32_t fd, uint32_t callback,
                           uint32_t argument, Install install) {
  if (!EnsureSocketRuntime()) return Completed(failure);
  if (sync) {
    // The route must be complete before the install below, since a worker thread may finish the
    // request at once and the pump reads the route from it.
    if (!SyncRoute(waitBlock, work.route)) return Completed(failure);
  } else {
    work.route = AsyncRoute(fd, callback, argument);
  }
  try {
    // Read before the work is moved into the installer.
    const uint64_t token = work.route.token;
    if (!install(std::move(work))) return Completed(failure);
    // Pending's 0 is only a placeholder; the real result comes from the completion pump.
    return {DeferredStartState::Pending, 0, token};
  } catch (...) {
    // An exception while queueing, such as a failed allocation, becomes the request's ordinary
    // failure value.
    return Completed(failure);
  }
}

DeferredStartResult StartScalar(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out,
                                uint32_t outLength, bool sync, uint32_t waitBlock, uint32_t callback,
                                uint32_t argument) {
  const auto failure = ScalarDeferredFailureResult(fd, command);
  if (!failure) return {};
  try {
    // The three preparations can be tried in turn because each accepts only its own commands: 4
    // for connect, 11 for poll, 17 and 21 for names. At most one of them gives a state other than
    // 0.
    auto connect = PrepareDeferredConnect(fd, command, in, inLength);
    if (connect.state == 2) return Completed(connect.result);
    if (connect.state == 1)
      return Launch(connect.work, -28, sync, waitBlock, fd, callback, argument, InstallDeferredConnect);
    auto poll = PrepareDeferredPoll(fd, command, in, inLength, out, outLength);
    if (poll.state == 2) return Completed(poll.result);
    if (poll.state == 1) return Launch(poll.work, -28, sync, waitBlock, fd, callback, argument, InstallDeferredPoll);
    auto dns = PrepareDeferredScalarDns(fd, command, in, inLength, out, outLength);
    if (dns.state == 2) return Completed(dns.result);
    if (dns.state == 1)
      return Launch(dns.work, dns.work.kind == 0 ? -1 : 0, sync, waitBlock, fd, callback, argument,
                    InstallDeferredDns);
    return {};
  } catch (const std::bad_alloc&) {
    return Completed(-49);
  } catch (const std::exception&) {
    return Completed(*failure);
  }
}

// The vectored counterpart of StartScalar. Command 24 is the only one it can defer; anything else
// gets a default result.
DeferredStartResult StartVectored(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t vectors,
                                  bool sync, uint32_t waitBlock, uint32_t callback, uint32_t argument) {
  if (command != 24 || GetDeviceKind(fd) != DeviceKind::IpTop) return {};
  try {
    auto dns = PrepareDeferredGetAddrInfo(fd, command, inCount, ioCount, vectors);
    if (dns.state == 2) return Completed(dns.result);
    if (dns.state == 1) return Launch(dns.work, -305, sync, waitBlock, fd, callback, argument, InstallDeferredDns);
    return {};
  } catch (const Memory::AccessViolation&) {
    return Completed(-28);
  } catch (const std::bad_alloc&) {
    return Completed(-49);
  } catch (...) {
    return Completed(-305);
  }
}

}  // namespace
}  // namespace NetworkHle

using namespace NetworkHle;

// Returns a descriptor, or 0 for a path that is not in the table; 0 can never be a descriptor
// because the range starts higher. Running out of descriptors gives -101.
int32_t Network_HLE_OpenDevice(const std::string& path) {
  static const std::map<std::string, DeviceKind> kPaths = {
      {"/dev/net/kd/request", DeviceKind::KdRequest}, {"/dev/net/kd/time", DeviceKind::KdTime},
      {"/dev/net/ncd/manage", DeviceKind::NcdManage}, {"/dev/net/ip/top", DeviceKind::IpTop},
      {"/dev/net/ssl", DeviceKind::Ssl}};
  const auto it = kPaths.find(path);
  if (it == kPaths.end()) return 0;
  const DeviceKind kind = it->second;
  if (kind == DeviceKind::IpTop || kind == DeviceKind::Ssl) {
    // A missing setting counts as enabled. Turning it off closes only the socket and SSL devices
    // to the guest; the KD and NCD devices still open.
    if (!RuntimeConfigFile::Get().network.enabled.value_or(true)) {
      // A guest may try to open the device again and again, so the message appears once per
      // process.
      static std::once_flag reported;
      std::call_once(reported, [] { NetFail("networking is disabled in Config.toml; online play is unavailable"); });
      return 0;
    }
    EnsureSocketRuntime();
  }
  std::lock_guard lock(g_mutex);
  // The counter wraps inside its range, skipping descriptors still open.
  for (int32_t tries = 0; tries <= kLastDeviceFd - kFirstDeviceFd; ++tries) {
    const int32_t fd = g_nextDeviceFd;
    // After 65536 the next candidate is 2000. A number still in use makes emplace fail, and the
    // loop tries the following one, up to 65536 - 2000 + 1 = 63537 times.
    g_nextDeviceFd = fd >= kLastDeviceFd ? kFirstDeviceFd : fd + 1;
    if (g_devices.emplace(fd, kind).second) return fd;
  }
  NetFail("no free network device descriptor for %s", path.c_str());
  return -101;
}

bool Network_HLE_IsFd(int32_t fd) {
  std::lock_guard lock(g_mutex);
  return g_devices.count(fd) != 0;
}

// Forgets the descriptor and nothing more; sockets are not touched here. A second close of the
// same number gives -101.
int32_t Network_HLE_Close(int32_t fd) {
  std::lock_guard lock(g_mutex);
  return g_devices.erase(fd) ? 0 : -101;
}

namespace {
// A buffer the guest named but never mapped is its invalid argument, not our crash.
template <class Body>
int32_t GuardGuestMemory(Body body) {
  try {
    return body();
  } catch (const Memory::AccessViolation&) {
    return -28;
  }
}
// Declared ahead so the guarded entry points can call them; the bodies follow below.
int32_t Ioctl(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength);
int32_t Ioctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t vectors);
}  // namespace

int32_t Network_HLE_Ioctl(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out,
                          uint32_t outLength) {
  return GuardGuestMemory([&] { return Ioctl(fd, command, in, inLength, out, outLength); });
}

int32_t Network_HLE_Ioctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t vectors) {
  return GuardGuestMemory([&] { return Ioctlv(fd, command, inCount, ioCount, vectors); });
}

namespace {
int32_t Ioctl(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength) {
  const auto kind = GetDeviceKind(fd);
  if (!kind) return -101;
  switch (*kind) {
    case DeviceKind::KdRequest:
      HandleKdIoctl(command, in, inLength, out, outLength);
      return 0;
    case DeviceKind::KdTime:
      return HandleKdTimeIoctl(command, in, inLength, out, outLength);
    case DeviceKind::IpTop:
      return HandleIpTopIoctl(command, in, inLength, out, outLength);
    // The devices left over have no plain requests handled here, so any command succeeds without
    // touching the buffers.
    default:
      return 0;
  }
}

int32_t Ioctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t vectors) {
  const auto kind = GetDeviceKind(fd);
  if (!kind) return -101;
  // Added in 64 bits, since two large counts could wrap to a small 32-bit sum and pass. Past this
  // line the 32-bit sums are at most 32.
  if (uint64_t(inCount) + ioCount > 32) return -28;
  std::vector<IoVector> in, io;
  // A request without vectors needs no table, so its pointer is not checked.
  if (inCount + ioCount) {
    if (!vectors || !Memory::Contains(vectors, 8ull * (inCount + ioCount))) return -28;
    auto all = ReadVectors(vectors, inCount + ioCount);
    in.assign(all.begin(), all.begin() + inCount);
    io.assign(all.begin() + inCount, all.end());
  }
  // Stands in for a vector the guest left out: address and size are zero, which the handlers treat
  // as no buffer.
  const IoVector none{};
  switch (*kind) {
    case DeviceKind::KdRequest: {
      const IoVector& o = io.empty() ? none : io[0];
      HandleKdIoctl(command, 0, 0, o.address, o.size);
      return 0;
    }
    case DeviceKind::KdTime: {
      const IoVector& i = in.empty() ? none : in[0];
      const IoVector& o = io.empty() ? none : io[0];
      return HandleKdTimeIoctl(command, i.address, i.size, o.address, o.size);
    }
    case DeviceKind::NcdManage:
      HandleNcdIoctlv(command, in, io);
      return 0;
    case DeviceKind::IpTop:
      return HandleIpTopIoctlv(command, in, io);
    case DeviceKind::Ssl:
      HandleSslIoctlv(command, in, io);
      // Like KD and NCD, the handler reports through its vectors and has no return value, so the
      // request itself succeeds.
      return 0;
  }
  return 0;
}
}  // namespace

// After Pending the caller parks its guest thread on waitBlock, and once woken collects the result
// with Network_HLE_TakeSyncResult and the returned token.
DeferredStartResult Network_HLE_StartIoctlSync(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                               uint32_t out, uint32_t outLength, uint32_t waitBlock) {
  return StartScalar(fd, command, in, inLength, out, outLength, true, waitBlock, 0, 0);
}
// Needs no wait block: after Pending the result reaches callback together with argument. A
// Completed answer queues no callback, so the caller has to act on that result itself.
DeferredStartResult Network_HLE_StartIoctlAsync(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                uint32_t out, uint32_t outLength, uint32_t callback,
                                                uint32_t argument) {
  return StartScalar(fd, command, in, inLength, out, outLength, false, 0, callback, argument);
}
DeferredStartResult Network_HLE_StartIoctlvSync(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount,
                                                uint32_t vectors, uint32_t waitBlock) {
  return StartVectored(fd, command, inCount, ioCount, vectors, true, waitBlock, 0, 0);
}
DeferredStartResult Network_HLE_StartIoctlvAsync(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount,
                                                 uint32_t vectors, uint32_t callback, uint32_t argument) {
  return StartVectored(fd, command, inCount, ioCount, vectors, false, 0, callback, argument);
}
