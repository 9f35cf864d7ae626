// Deferred network work: blocking connects and waiting polls re-checked
// without blocking at every completion pump, name look-ups on one detached
// thread each, results delivered on the emulation thread to a parked guest
// thread or as a queued I/O callback. The store's three mutexes are never
// held together, nor with the device map's.
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/core/memory.h"
#include "runtime/os/guest_fiber_manager.h"
#include "runtime/os/scheduler.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/network_internal.h"

namespace NetworkHle {
namespace {

// Address zero is refused before Memory is asked, so a null guest pointer fails every check made
// through here.
bool Mapped(uint32_t address, uint64_t length) { return address && Memory::Contains(address, length); }

// Guests choose the wait, so adding it blindly could overflow the clock. The milliseconds left
// before the clock's maximum are measured first: 10000 gives now plus ten seconds, while a value
// near the int64_t limit gives time_point::max(). Callers pass positive values only.
Clock::time_point SaturatingDeadline(Clock::time_point now, int64_t ms) {
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count();
  return ms >= room ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

const char* DnsLabel(uint32_t kind) { return kind == 0 ? "gethostbyname" : kind == 1 ? "getaddrinfo" : "inet_aton"; }
// Each kind fails in its own way. For kind 2 failure is 0 and success is 1, so a failed kind 2
// look-up carries the same 0 that marks success for the other kinds; WriteDnsResult tells them
// apart by the empty address list.
int32_t DnsFailure(uint32_t kind) { return kind == 0 ? -1 : kind == 1 ? -305 : 0; }

// Ends a request along its route. Kind 1 queues the guest callback and stores nothing; otherwise
// the result is filed under the token and the thread parked on the wait block is woken to collect
// it with Network_HLE_TakeSyncResult.
void DeliverDeferredNetworkResult(CpuContext* ctx, DeferredNetworkStore& store, const DeferredNetworkRoute& route,
                                  int32_t result) {
  if (route.kind == 1) {
    NandQueueIosCallback(route.callback, result, route.argument);
    return;
  }
  {
    // The result must be in the map before the wake-up, or the woken thread could look and find
    // nothing. The scope ends the lock first, so no mutex is held while the scheduler is called.
    std::lock_guard lock(store.resultsMutex);
    if (store.results.count(route.token))
      std::fprintf(stderr, "[net] duplicate deferred network token %llu\n", (unsigned long long)route.token);
    store.results[route.token] = result;
  }
  OS_HLE_WakeupThreadNoReschedule(ctx, route.waitBlock);
}

// Callback routes have no wait block to inspect, so they never count as gone.
bool WaiterGone(const DeferredNetworkRoute& route) { return route.kind == 0 && !DeferredNetworkWaiterIsValid(route); }

// Runs on the worker thread and touches no guest memory: it works from its own copy of the request
// and hands everything back through the completion queue, leaving guest writes to the pump.
void RunDnsWork(DeferredDnsWork work) {
  DeferredDnsCompletion completion;
  // Preset to the failure value, so a refused or failed look-up needs no further assignment.
  completion.result = DnsFailure(work.kind);
  try {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // One answer per address, as a resolver that is asked for no socket type gives.
    hints.ai_socktype = SOCK_STREAM;
    bool refused = false;
    if (work.kind == 1 && work.hasHints) {
      // Family 23 skips the look-up altogether; the completion then goes out with -305 and no
      // addresses.
      if (work.hintFamily == 23) refused = true;
      hints.ai_family = work.hintFamily ? (work.hintFamily == 2 ? AF_INET : work.hintFamily) : AF_INET;
      hints.ai_flags = work.hintFlags;
      // The guest's type replaces the SOCK_STREAM default even when it is 0, and the host resolver
      // may then list one address several times, once per socket type.
      hints.ai_socktype = work.hintType;
      hints.ai_protocol = work.hintProtocol;
    }
    if (!refused) {
      addrinfo* answers = nullptr;
      const int gai = getaddrinfo(work.node.empty() ? nullptr : work.node.c_str(),
                                  work.service.empty() ? nullptr : work.service.c_str(), &hints, &answers);
      if (gai != 0 || !answers) {
        NetFail("dns %s '%s'%s%s FAILED gai=%d result=%d", DnsLabel(work.kind), EscapeForLog(work.node).c_str(),
                work.service.empty() ? "" : " service=", EscapeForLog(work.service).c_str(), gai, completion.result);
      } else {
        // The caps follow what WriteDnsResult can place. For kind 0, 71 pointers and a closing
        // zero word from offset 832 end at 832 + 4 * 72 = 1120, the smallest buffer command 17
        // accepts. Kind 2 writes a single address.
        const size_t limit = work.kind == 0 ? 71 : work.kind == 1 ? 256 : 1;
        for (addrinfo* a = answers; a && completion.addresses.size() < limit; a = a->ai_next) {
          // Guest records hold IPv4 only, so other families and short addresses are passed over
          // and do not use up the limit.
          if (a->ai_family != AF_INET || a->ai_addrlen < 16 || !a->ai_addr) continue;
          const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
          DeferredDnsAddress d;
          d.flags = a->ai_flags;
          d.family = 2;
          d.type = a->ai_socktype;
          d.protocol = a->ai_protocol;
          d.length = 16;
          // Kept twice: ipv4 in host order for Memory::Write32, and data as raw network-order
          // bytes, port first and then address, for a plain copy.
          d.ipv4 = ntohl(in->sin_addr.s_addr);
          std::memcpy(d.data.data(), &in->sin_port, 2);
          std::memcpy(d.data.data() + 2, &in->sin_addr, 4);
          completion.addresses.push_back(d);
        }
        freeaddrinfo(answers);
        // Answers that were all filtered out count as a failed look-up.
        completion.result = completion.addresses.empty() ? DnsFailure(work.kind) : 0;
      }
    }
    completion.work = std::move(work);
    QueueDeferredDnsCompletion(std::move(completion));
  } catch (const std::exception& e) {
    // An exception leaving a thread function would end the process, and the requester would get no
    // answer, so a completion with only the failure value is queued in its place.
    try {
      DeferredDnsCompletion failed;
      failed.work = std::move(work);
      failed.result = DnsFailure(failed.work.kind);
      QueueDeferredDnsCompletion(std::move(failed));
    } catch (...) {
      std::fprintf(stderr, "[net] failed to queue deferred DNS failure: %s\n", e.what());
    }
  } catch (...) {
    std::fprintf(stderr, "[net] failed to queue deferred DNS failure\n");
  }
}

// Writes a successful look-up into guest memory; the delivered result.
int32_t WriteDnsResult(const DeferredDnsCompletion& c) {
  const DeferredDnsWork& w = c.work;
  // Checked again although submission did so, because this runs at a later pump than the one that
  // accepted the buffer.
  if (!Mapped(w.out, w.outLength) || !w.outLength) return -28;
  if (w.kind == 2) {
    // A failed kind 2 look-up gets this far because its failure value is 0; the guest's word is
    // then left as it was.
    if (c.addresses.empty()) return 0;
    Memory::Write32(w.out, c.addresses[0].ipv4);
    return 1;
  }
  // Clearing first supplies the terminator after the name and zeroes every gap the writes below
  // leave.
  ZeroMemoryRange(w.out, w.outLength);
  if (w.kind == 0) {
    const uint32_t n = uint32_t(std::min<size_t>(c.addresses.size(), 71));
    // The header's pointers refer into the same buffer: name at 16, addresses at 272, pointer list
    // at 832. The word at offset 4 points to the zero that ends the pointer list, which makes it
    // an empty list of its own. With n = 2 the pointers sit at 832 and 836, the zero at 840, and
    // offset 4 holds out + 840.
    Memory::Write32(w.out, w.out + 16);
    Memory::Write32(w.out + 4, w.out + 832 + 4 * n);
    Memory::Write16(w.out + 8, 2);
    Memory::Write16(w.out + 10, 4);
    Memory::Write32(w.out + 12, w.out + 832);
    // At most 239 characters and a zero fill offsets 16 to 255, short of the addresses at 272.
    const std::string name = w.node.substr(0, 239);
    CopyToGuest(w.out + 16, name.data(), uint32_t(name.size()));
    for (uint32_t i = 0; i < n; ++i) {
      Memory::Write32(w.out + 272 + 4 * i, c.addresses[i].ipv4);
      Memory::Write32(w.out + 832 + 4 * i, w.out + 272 + 4 * i);
    }
    Memory::Write32(w.out + 832 + 4 * n, 0);
    return 0;
  }
  // 1148 is 1120 + 28, the room for one complete record; a smaller buffer is answered with success
  // and only zeros.
  if (w.outLength < 1148) return 0;
  uint32_t k = 0;
  // An entry takes 32 bytes in the first 1120 and its address 28 bytes after them, and both must
  // fit. A buffer of 1176 bytes holds two, since 1120 + 56 = 1176; the entry area caps the count
  // at 1120 / 32 = 35.
  while (k < c.addresses.size() && 32 * (k + 1) <= std::min<uint32_t>(w.outLength, 1120) &&
         1120 + 28 * (k + 1) <= w.outLength)
    ++k;
  for (uint32_t i = 0; i < k; ++i) {
    const DeferredDnsAddress& a = c.addresses[i];
    if (a.family != 2 || a.length != 16) return -28;
    const uint32_t entry = w.out + 32 * i, address = w.out + 1120 + 28 * i;
    Memory::Write32(entry, uint32_t(a.flags));
    Memory::Write32(entry + 4, uint32_t(a.family));
    Memory::Write32(entry + 8, uint32_t(a.type));
    Memory::Write32(entry + 12, uint32_t(a.protocol));
    Memory::Write32(entry + 16, 16);
    Memory::Write32(entry + 20, 0);
    Memory::Write32(entry + 24, address);
    // Links each entry to the next; the last one gets 0, so the guest's walk stops at entry k - 1.
    Memory::Write32(entry + 28, i + 1 < k ? w.out + 32 * (i + 1) : 0);
    // Sixteen bytes are written here: length, family and 14 data bytes. The other 12 of the
    // 28-byte slot stay zero from the clearing above.
    Memory::Write8(address, 16);
    Memory::Write8(address + 1, uint8_t(a.family));
    CopyToGuest(address + 2, a.data.data(), 14);
  }
  return 0;
}

}  // namespace

// Allocated once and never destroyed, so a detached look-up that ends during process exit still
// finds a live mutex and queue.
DeferredNetworkStore& GetDeferredNetworkStore() {
  static DeferredNetworkStore* store = new DeferredNetworkStore;
  return *store;
}

// The first caller's thread is recorded as the emulation thread. A later call from another thread
// is only logged, not stopped; the rule matters because the polls and connects lists are used
// without a lock.
void NoteDeferredNetworkSchedulerThread(const char* label) {
  auto& store = GetDeferredNetworkStore();
  std::lock_guard lock(store.threadMutex);
  if (!store.threadRecorded) {
    store.threadRecorded = true;
    store.emulationThread = std::this_thread::get_id();
  } else if (store.emulationThread != std::this_thread::get_id()) {
    std::fprintf(stderr, "[net] deferred network %s ran off the emulation thread\n", label);
  }
}

// Only marks the entries; the next pump removes them and delivers the result. Erasing them here
// would leave the requester without an answer. Connects that are already finished keep their own
// result.
void AbortPendingDeferredConnects(uint32_t index, int32_t result) {
  for (DeferredConnectWork& w : GetDeferredNetworkStore().connects)
    if (w.index == index && !w.finished) {
      w.finished = true;
      w.result = result;
    }
}

void QueueDeferredDnsCompletion(DeferredDnsCompletion completion) {
  auto& store = GetDeferredNetworkStore();
  std::lock_guard lock(store.completionMutex);
  store.completions.push_back(std::move(completion));
}

// Sorts a request by state: 0 leaves it to the ordinary path, 1 carries work to install, and 2 is
// an immediate answer in result. The other Prepare functions use the same three values.
Preparation<DeferredConnectWork> PrepareDeferredConnect(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength) {
  Preparation<DeferredConnectWork> p;
  if (command != 4 || GetDeviceKind(fd) != DeviceKind::IpTop) return p;
  p.state = 2;
  if (!Mapped(in, 16) || inLength < 16) return p.result = -28, p;
  const uint32_t index = Memory::Read32(in);
  WiiSocket* s = GetWiiSocket(index);
  if (!s) return p.result = -8, p;
  // A socket the guest made non-blocking must not park its caller, so the ordinary path takes it.
  if (s->guestNonBlocking) return p.state = 0, p;
  p.state = 1;
  p.result = -28;
  // After these ten seconds the pump gives up and answers -40.
  p.work.deadline = SaturatingDeadline(Clock::now(), 10000);
  p.work.index = index;
  // Handle and generation are stored beside the index so the pump can notice that the index has
  // come to mean another socket.
  p.work.handle = s->handle;
  p.work.generation = s->generation;
  p.work.destination.sin_family = AF_INET;
  p.work.destination.sin_port = htons(Memory::Read16(in + 10));
  p.work.destination.sin_addr.s_addr = htonl(Memory::Read32(in + 12));
  return p;
}

Preparation<DeferredPollWork> PrepareDeferredPoll(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                  uint32_t out, uint32_t outLength) {
  Preparation<DeferredPollWork> p;
  if (command != 11 || GetDeviceKind(fd) != DeviceKind::IpTop) return p;
  // The output must hold 1 to 24 descriptors of 12 bytes, as 299 / 12 = 24. Trailing bytes that
  // make no whole descriptor are ignored: 30 bytes count as two.
  if (inLength <= 7 || !in || !out || outLength < 12 || outLength > 299 || !Memory::Contains(in, 8) ||
      !Memory::Contains(out, (outLength / 12) * 12))
    return p.state = 2, p.result = -28, p;
  const int64_t timeout = int64_t(Memory::Read64(in));
  // A zero timeout asks for no waiting, so the request is not deferred. Negative means wait
  // without limit, and positive is a number of milliseconds.
  if (timeout == 0) return p;
  p.state = 1;
  p.result = -28;
  p.work.forever = timeout < 0;
  if (timeout > 0) p.work.deadline = SaturatingDeadline(Clock::now(), timeout);
  p.work.address = out;
  p.work.length = outLength;
  p.work.descriptors = CopyPollDescriptors(out, outLength / 12);
  return p;
}

Preparation<DeferredDnsWork> PrepareDeferredScalarDns(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                      uint32_t out, uint32_t outLength) {
  Preparation<DeferredDnsWork> p;
  if ((command != 17 && command != 21) || GetDeviceKind(fd) != DeviceKind::IpTop) return p;
  // A zero length stands for up to 256 bytes. The whole span must be mapped, even when the name
  // ends earlier.
  const uint32_t limit = inLength ? inLength : 256;
  p.state = 2;
  if (command == 17) {
    p.result = -1;
    if (outLength < 1120 || !in || !out || !Memory::Contains(in, limit) || !Memory::Contains(out, outLength)) return p;
    const std::string name = ReadGuestString(in, limit);
    if (name.empty()) return p;
    p.state = 1;
    p.work.kind = 0;
    p.work.node = name;
    p.work.out = out;
    p.work.outLength = outLength;
    return p;
  }
  p.result = 0;
  if (!in || !out || outLength < 4 || !Memory::Contains(in, limit) || !Memory::Contains(out, 4)) return p;
  const std::string name = ReadGuestString(in, limit);
  if (name.empty()) return p;
  in_addr parsed{};
  if (inet_pton(AF_INET, name.c_str(), &parsed) == 1) return p.state = 0, p;
  p.state = 1;
  p.work.kind = 2;
  p.work.node = name;
  p.work.out = out;
  // Only one address word is ever written for this kind, and only four bytes were checked,
  // whatever size the guest gave.
  p.work.outLength = 4;
  return p;
}

Preparation<DeferredDnsWork> PrepareDeferredGetAddrInfo(int32_t fd, uint32_t command, uint32_t inCount,
                                                        uint32_t ioCount, uint32_t vectors) {
  Preparation<DeferredDnsWork> p;
  if (command != 24 || GetDeviceKind(fd) != DeviceKind::IpTop) return p;
  p.state = 2;
  p.result = -28;
  const uint32_t total = inCount + ioCount;
  if (!total || total > 32 || !Mapped(vectors, 8ull * total) || !ioCount) return p;
  const auto all = ReadVectors(vectors, total);
  for (const IoVector& v : all) {
    // Address and size must be both zero or both set; a vector with only one of them is refused
    // with -28.
    if (!v.address != !v.size) return p;
    if (v.size && !Memory::Contains(v.address, v.size)) return p;
  }
  // Inputs come first in the table, so the first output vector is the one that receives the
  // records.
  const IoVector& result = all[inCount];
  if (!result.size) return p;
  if (inCount >= 1 && all[0].size) p.work.node = ReadGuestString(all[0].address, all[0].size);
  if (inCount >= 2 && all[1].size) p.work.service = ReadGuestString(all[1].address, all[1].size);
  // Hints are optional, but when given they must hold four words; a shorter block is an argument
  // error, not a missing hint.
  if (inCount >= 3 && all[2].size) {
    if (all[2].size < 16) return p;
    p.work.hasHints = true;
    p.work.hintFlags = int32_t(Memory::Read32(all[2].address));
    p.work.hintFamily = int32_t(Memory::Read32(all[2].address + 4));
    p.work.hintType = int32_t(Memory::Read32(all[2].address + 8));
    p.work.hintProtocol = int32_t(Memory::Read32(all[2].address + 12));
  }
  // With neither a host nor a service there is nothing to look up, so -305 is answered without
  // starting a thread.
  if (p.work.node.empty() && p.work.service.empty()) return p.result = -305, p;
  p.state = 1;
  p.result = -305;
  p.work.kind = 1;
  p.work.out = result.address;
  p.work.outLength = result.size;
  return p;
}

// Starts the connect and queues the work even when the outcome is already known. Delivery then
// always happens in the pump, by one path, and the caller can be told Pending in every case.
bool InstallDeferredConnect(DeferredConnectWork work) {
  if (!SocketIdentityIsCurrent(work.index, work.handle, work.generation)) {
    work.finished = true;
    work.result = -8;
  } else if (connect(work.handle, reinterpret_cast<const sockaddr*>(&work.destination), sizeof work.destination) ==
             0) {
    work.finished = true;
    work.result = 0;
  } else {
    const int error = NormalizeConnectError(errno);
    // A would-block error means the connection is under way; the work stays unfinished for the
    // pump to poll.
    if (!IsWouldBlockError(error)) {
      work.finished = true;
      work.result = TranslateSocketError(error, false);
      // A translated result of -30 is counted as a successful connect.
      if (work.result == -30) work.result = 0;
    }
  }
  GetDeferredNetworkStore().connects.push_back(std::move(work));
  return true;
}

// Nothing is polled yet; the first check happens at the next completion pump.
bool InstallDeferredPoll(DeferredPollWork work) {
  GetDeferredNetworkStore().polls.push_back(std::move(work));
  return true;
}

// False means no thread could be started, which Launch turns into the failure value. After true,
// the answer comes only through the completion queue.
bool InstallDeferredDns(DeferredDnsWork work) {
  std::thread worker;
  try {
    worker = std::thread(RunDnsWork, std::move(work));
  } catch (const std::system_error&) {
    return false;
  }
  try {
    // Destroying a std::thread that is still joinable terminates the process, so a failed detach
    // must not let worker go out of scope as it is.
    worker.detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[net] failed to detach deferred DNS worker; retaining running worker: %s\n", e.what());
    // Kept running and joined by nobody; it owns nothing of ours.
    new std::thread(std::move(worker));
  }
  return true;
}

// Tells whether the guest thread is still parked on this very request. Waking it or writing to its
// buffers after it moved on would disturb whatever it does now, so the pump drops such work
// unanswered.
bool DeferredNetworkWaiterIsValid(const DeferredNetworkRoute& route) {
  try {
    const uint32_t block = route.waitBlock, thread = route.thread;
    if (!block || !thread || !Memory::Contains(block, 16) || !Memory::Contains(thread + 0x2C8, 32)) return false;
    if (Fiber::GuestFiberManager::IsTerminated(thread)) return false;
    // All the facts must agree: the thread's state and wait pointer, the block's two words naming
    // the thread, and zero in the thread's two link words. The token catches a block at the same
    // address reused by a newer request.
    return Memory::Read16(thread + 0x2C8) == 4 && Memory::Read32(thread + 0x2DC) == block &&
           Memory::Read32(block) == thread && Memory::Read32(block + 4) == thread &&
           Memory::Read64(block + 8) == route.token && Memory::Read32(thread + 0x2E0) == 0 &&
           Memory::Read32(thread + 0x2E4) == 0;
  } catch (...) {
    return false;
  }
}

}  // namespace NetworkHle

using namespace NetworkHle;

// Collects a delivered result once: the entry is erased, so a second call with the same token
// returns false, as does a call before delivery. Zero is refused because no synchronous request is
// given that token.
bool Network_HLE_TakeSyncResult(uint64_t token, int32_t* result) {
  NoteDeferredNetworkSchedulerThread("result retrieval");
  if (!token || !result) return false;
  auto& store = GetDeferredNetworkStore();
  std::lock_guard lock(store.resultsMutex);
  const auto it = store.results.find(token);
  if (it == store.results.end()) return false;
  *result = it->second;
  store.results.erase(it);
  return true;
}

// Answers whatever has settled, without blocking: finished look-ups first, then polls, then
// connects. Returns true when at least one result was delivered; work dropped because its waiter
// is gone does not count.
bool Network_HLE_ProcessCompletions(CpuContext* ctx) {
  if (!ctx) return false;
  NoteDeferredNetworkSchedulerThread("completion pump");
  auto& store = GetDeferredNetworkStore();
  std::deque<DeferredDnsCompletion> completions;
  {
    // The queue is swapped out whole, so workers can add completions while guest memory is written
    // below without the lock.
    std::lock_guard lock(store.completionMutex);
    completions.swap(store.completions);
  }
  bool delivered = false;
  for (DeferredDnsCompletion& c : completions) {
    if (WaiterGone(c.work.route)) continue;
    int32_t result = c.result;
    // Only successes are written out. A fault in the guest's buffer becomes its -28 and does not
    // escape the pump, so the remaining completions are still handled.
    if (result == 0) {
      try {
        result = WriteDnsResult(c);
      } catch (const Memory::AccessViolation& e) {
        result = -28;
        const std::string what = e.what();
        NetFail("dns %s '%s' result write faulted: %.*s -> wii=%d", DnsLabel(c.work.kind),
                EscapeForLog(c.work.node).c_str(), int(what.size()), what.data(), result);
      }
    }
    DeliverDeferredNetworkResult(ctx, store, c.work.route, result);
    delivered = true;
  }
  if (store.polls.empty() && store.connects.empty()) return delivered;

  // One reading of the clock serves the whole pass.
  const Clock::time_point now = Clock::now();
  // The index moves on only when an entry is kept; after an erase the next entry already sits at
  // i.
  for (size_t i = 0; i < store.polls.size();) {
    DeferredPollWork& w = store.polls[i];
    if (WaiterGone(w.route)) {
      store.polls.erase(store.polls.begin() + long(i));
      continue;
    }
    int32_t count = PollCopied(w.descriptors);
    // Nothing ready and time left keeps the wait alive. Once the deadline passes, a count of 0
    // falls through, so the descriptors are written back for a timeout too.
    if (count == 0 && (w.forever || now < w.deadline)) {
      ++i;
      continue;
    }
    {
      try {
        if (!Memory::Contains(w.address, 12ull * w.descriptors.size()) || w.length < 12 * w.descriptors.size())
          count = -28;
        else
          WritePollResults(w.address, w.descriptors);
      } catch (const Memory::AccessViolation& e) {
        count = -28;
        const std::string what = e.what();
        NetFail("SO_POLL(wait) result write faulted for %llu descriptor(s): %.*s -> wii=%d",
                (unsigned long long)w.descriptors.size(), int(what.size()), what.data(), count);
      }
    }
    // Copied because the erase destroys w, and the entry is gone before the guest is woken.
    const DeferredNetworkRoute route = w.route;
    store.polls.erase(store.polls.begin() + long(i));
    DeliverDeferredNetworkResult(ctx, store, route, count);
    delivered = true;
  }

  for (size_t i = 0; i < store.connects.size();) {
    DeferredConnectWork& w = store.connects[i];
    if (WaiterGone(w.route)) {
      store.connects.erase(store.connects.begin() + long(i));
      continue;
    }
    const bool current = SocketIdentityIsCurrent(w.index, w.handle, w.generation);
    int32_t result;
    // A result set at installation or by AbortPendingDeferredConnects takes precedence over the
    // identity check, so an aborted connect reports the aborter's code and not -8.
    if (w.finished) {
      result = w.result;
    } else if (!current) {
      result = -8;
    } else {
      pollfd p{w.handle, POLLOUT, 0};
      // The zero timeout only asks for the present state. Writability shows that the attempt has
      // ended, not that it succeeded, so ClassifySettledConnect decides which.
      const int n = poll(&p, 1, 0);
      if (n < 0) {
        result = TranslateSocketError(errno, false);
      } else if (n > 0) {
        result = ClassifySettledConnect(w.handle);
      } else if (now < w.deadline) {
        ++i;
        continue;
      } else {
        result = -40;
      }
    }
    // A success for a socket that was closed or replaced meanwhile becomes -8; otherwise the peer
    // below would be recorded on a different socket in the same slot.
    if (result == 0 && !current) result = -8;
    if (result == 0) {
      WiiSocket& s = g_sockets[w.index];
      s.remotePort = ntohs(w.destination.sin_port);
      s.remote = w.destination;
      s.hasRemote = true;
      g_lastSocketError = 0;
    } else {
      g_lastSocketError = result;
      NetFail("SO_CONNECT fd=%u -> %s:%u FAILED wii=%d", w.index, AddressText(w.destination.sin_addr.s_addr).c_str(),
              unsigned(ntohs(w.destination.sin_port)), result);
    }
    const DeferredNetworkRoute route = w.route;
    store.connects.erase(store.connects.begin() + long(i));
    DeliverDeferredNetworkResult(ctx, store, route, result);
    delivered = true;
  }
  return delivered;
}
