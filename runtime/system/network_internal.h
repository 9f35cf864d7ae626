// What the network device files share: the socket table, the handlers of each
// device and the deferred store. Only the emulation thread touches the table.
#pragma once

#include <sys/socket.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/core/memory.h"
#include "runtime/system/network_devices.h"

struct CpuContext;

namespace NetworkHle {

enum class DeviceKind : uint8_t { KdRequest = 0, KdTime = 1, NcdManage = 2, IpTop = 3, Ssl = 4 };

using RuntimeHle::IoVector;
using Clock = std::chrono::steady_clock;

// The attribute makes the compiler check the arguments against the format string: the format is
// parameter 1, the values start at parameter 2.
[[gnu::format(printf, 1, 2)]] void NetFail(const char* format, ...);
// Control bytes of guest-supplied names as \xNN, so a log line stays one line.
std::string EscapeForLog(const std::string& text);
std::optional<DeviceKind> GetDeviceKind(int32_t fd);
bool EnsureSocketRuntime();

inline uint8_t ReadByte(uint32_t address) { return MemoryInline::ReadResolvedFallback<uint8_t>(address); }
std::vector<IoVector> ReadVectors(uint32_t address, uint32_t count);
std::string ReadGuestString(uint32_t address, uint32_t limit);
void CopyToGuest(uint32_t address, const void* source, uint32_t length);
void ZeroMemoryRange(uint32_t address, uint32_t length);
void WriteReturn(uint32_t address, uint32_t length, int32_t value);
void WriteVectorReturn(const std::vector<IoVector>& vectors, size_t index, int32_t value);

// KD and NCD.
std::array<uint8_t, 6> RuntimeMacAddress();
uint64_t RuntimeGeneratedUserId();
void HandleKdIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength);
int32_t HandleKdTimeIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength);
void HandleNcdIoctlv(uint32_t command, const std::vector<IoVector>& in, const std::vector<IoVector>& io);
void WriteNcdConfig(uint32_t address, uint32_t length);

// Sockets.
inline constexpr int kSocketSlots = 24;
inline constexpr int kInvalidSocket = -1;

// One slot of the guest's socket table. The guest names it by index; the host descriptor in
// `handle` may change under the same index, as when the SSL device reconnects a socket to another
// port.
struct WiiSocket {
  int handle = kInvalidSocket;
  int32_t family = AF_INET, type = SOCK_STREAM, protocol = 0;
  // The SSL connect clears this and makes the host descriptor blocking as well, so the two stay in
  // step.
  bool guestNonBlocking = false;
  // Host byte order: the SSL code compares it directly with 80 and 443.
  uint16_t remotePort = 0;
  bool hasRemote = false;
  sockaddr_in remote{};
  // While this is not empty, PreparePlainNasTcpWrite appends the next writes to it whatever they
  // start with, because they continue the held request.
  std::vector<uint8_t> pending;  // held plain-text authentication request
  // Tells apart two uses of one slot. The host may hand out the same descriptor number again, so
  // index and handle alone don't prove that it is still the same socket.
  uint64_t generation = 0;
  int32_t lastSendError = 0, lastRecvError = 0;
};

// A fixed array, so a slot keeps its address while its contents are reused. A WiiSocket pointer
// kept across a close may therefore describe a different socket.
extern std::array<WiiSocket, kSocketSlots> g_sockets;
extern int32_t g_lastSocketError;

// A poll entry detached from guest memory. It carries the handle and generation besides the index,
// so a wait that spans several passes can tell when its slot was closed or reused.
struct CopiedDescriptor {
  uint32_t index = 0;
  int handle = kInvalidSocket;
  uint64_t generation = 0;
  int16_t requested = 0;
  int16_t returned = 0;
};

int32_t TranslateSocketError(int hostError, bool wouldBlockMeansAgain);
int NormalizeConnectError(int hostError);
bool IsWouldBlockError(int hostError);
int32_t HandleIpTopIoctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out, uint32_t outLength);
int32_t HandleIpTopIoctlv(uint32_t command, const std::vector<IoVector>& in, const std::vector<IoVector>& io);
WiiSocket* GetWiiSocket(uint32_t index);
int32_t DeleteWiiSocket(uint32_t index);
void CleanupAllWiiSockets();
// Takes the whole triple saved in a work item or poll entry; deferred work needs this check before
// it uses a saved handle.
bool SocketIdentityIsCurrent(uint32_t index, int handle, uint64_t generation);
int32_t ClassifySettledConnect(int handle);
std::vector<CopiedDescriptor> CopyPollDescriptors(uint32_t address, uint32_t count);
// Host poll over the still-valid descriptors; void ones answer 0x80 and count.
int32_t PollCopied(std::vector<CopiedDescriptor>& descriptors);
void WritePollResults(uint32_t address, const std::vector<CopiedDescriptor>& descriptors);
uint32_t ResolveDefaultInterfaceIp();
int32_t ReconnectWiiSocket(WiiSocket& socket, uint16_t port);
std::string AddressText(uint32_t networkOrder);

// Deferred work.
struct DeferredNetworkRoute {
  // Selects which fields below matter: a synchronous waiter is reached through its wait block, an
  // asynchronous request through callback and argument.
  uint32_t kind = 0;  // 0 synchronous waiter, 1 asynchronous callback
  int32_t fd = 0;
  uint64_t token = 0;
  uint32_t waitBlock = 0, thread = 0, callback = 0, argument = 0;
};

// What a Prepare function hands back. `work` has meaning in state 1 and `result` in state 2; in
// state 0 the request takes the ordinary path and neither should be read.
template <class T>
struct Preparation {
  uint8_t state = 0;  // 0 does not apply, 1 work prepared, 2 immediate result
  int32_t result = 0;
  T work{};
};

struct DeferredConnectWork {
  DeferredNetworkRoute route;
  // Taken from the steady clock, so a change of the host's wall time neither shortens nor
  // stretches the wait.
  Clock::time_point deadline;
  uint32_t index = 0;
  // Copied with index and generation when the work is made; it is a plain number and doesn't keep
  // the socket open.
  int handle = kInvalidSocket;
  uint64_t generation = 0;
  sockaddr_in destination{};
  int32_t result = 0;
  bool finished = false;
};

struct DeferredPollWork {
  DeferredNetworkRoute route;
  bool forever = false;
  // Starts as the clock's epoch, which reads as long overdue, so look at `forever` before
  // comparing it with the present time.
  Clock::time_point deadline;
  uint32_t address = 0, length = 0;
  std::vector<CopiedDescriptor> descriptors;
};

struct DeferredDnsAddress {
  int32_t flags = 0, family = 0, type = 0, protocol = 0;
  uint32_t length = 0;
  // Needs a byte swap before it goes into a sockaddr_in, whose address is in network order.
  uint32_t ipv4 = 0;  // host order
  std::array<uint8_t, 14> data{};
};

struct DeferredDnsWork {
  uint32_t kind = 0;  // 0 host by name, 1 address information, 2 text to address
  DeferredNetworkRoute route;
  // Owned copies of the text, so a lookup that runs later doesn't depend on the guest leaving its
  // buffers alone.
  std::string node, service;
  uint32_t out = 0, outLength = 0;
  bool hasHints = false;
  int32_t hintFlags = 0, hintFamily = 0, hintType = 0, hintProtocol = 0;
};

// Carries the whole request with the answer, so the side that delivers it still has the route and
// the output address.
struct DeferredDnsCompletion {
  DeferredDnsWork work;
  int32_t result = 0;
  std::vector<DeferredDnsAddress> addresses;
};

// Holds requests between their start and their delivery. Completions and results each have a mutex
// beside them, to be held while touching that container; polls and connects have none, so they
// must stay on one thread.
struct DeferredNetworkStore {
  std::mutex completionMutex;
  std::deque<DeferredDnsCompletion> completions;
  std::vector<DeferredPollWork> polls;
  std::vector<DeferredConnectWork> connects;
  std::mutex resultsMutex;
  std::unordered_map<uint64_t, int32_t> results;
  std::mutex threadMutex;
  std::thread::id emulationThread;
  // Says whether emulationThread has been set; a default thread id stands for no thread and would
  // match no running one.
  bool threadRecorded = false;
  // Starts at 1 because 0 is the default token in routes and start results. Being atomic, it gives
  // two threads different tokens without a lock.
  std::atomic<uint64_t> nextToken{1};
};

DeferredNetworkStore& GetDeferredNetworkStore();
void NoteDeferredNetworkSchedulerThread(const char* label);
void AbortPendingDeferredConnects(uint32_t index, int32_t result);
Preparation<DeferredConnectWork> PrepareDeferredConnect(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength);
Preparation<DeferredPollWork> PrepareDeferredPoll(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                  uint32_t out, uint32_t outLength);
Preparation<DeferredDnsWork> PrepareDeferredScalarDns(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength,
                                                      uint32_t out, uint32_t outLength);
Preparation<DeferredDnsWork> PrepareDeferredGetAddrInfo(int32_t fd, uint32_t command, uint32_t inCount,
                                                        uint32_t ioCount, uint32_t vectors);
// The Install functions take the work by value, so a caller can move its descriptors and strings
// in and must not use them afterwards.
bool InstallDeferredConnect(DeferredConnectWork work);
bool InstallDeferredPoll(DeferredPollWork work);
bool InstallDeferredDns(DeferredDnsWork work);
void QueueDeferredDnsCompletion(DeferredDnsCompletion completion);
bool DeferredNetworkWaiterIsValid(const DeferredNetworkRoute& route);

// SSL sessions. The authentication-request hold: 0 send as is, 1 hold, 2 send
// the replacement (every pending byte).
int AccumulateNasRequest(std::vector<uint8_t>& pending, const uint8_t* data, uint32_t length,
                         std::vector<uint8_t>& replacement);
// Answers with the same 0, 1 and 2 as AccumulateNasRequest; `replacement` is to be sent only on 2.
int PreparePlainNasTcpWrite(WiiSocket& socket, const uint8_t* data, uint32_t length, std::vector<uint8_t>& replacement);
int32_t HandleSslIoctlv(uint32_t command, const std::vector<IoVector>& in, const std::vector<IoVector>& io);
void ClearSslSessionsForSocket(uint32_t index);

}  // namespace NetworkHle
