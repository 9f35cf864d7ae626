// The network pump with nothing pending (every alarm pass runs it), and 1 KiB
// through a guest socket over loopback TCP against plain send/recv on the
// same kind of pair; the peer echoes in the same thread.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bench/guest_memory_fixture.h"
#include "runtime/core/cpu_context.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/network_internal.h"

namespace {

// Measures the guest network layer through its device calls, then the same 1 KiB round trip on
// host sockets as the yardstick. The guest side builds its ioctl arguments in guest memory at
// fixed addresses, connects to a host listener, then sends, lets Echo answer and receives. One
// thread plays both ends, so the order matters: a whole block must be sent before Echo runs, or
// its blocking recv would wait for bytes that nobody is left to send.
constexpr uint32_t kIn = 0x80301000;
constexpr uint32_t kTable = 0x80302000;
constexpr uint32_t kData = 0x80310000;
constexpr uint32_t kReceive = 0x80320000;
constexpr int kSize = 1024;

// The port stays zero in the bind, so the kernel picks a free one; getsockname reads it back, and
// ntohs hands it over in host order.
int Listener(uint16_t& port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(s, 4);
  socklen_t length = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
  return s;
}

void Echo(int peer) {
  char buffer[kSize];
  int got = 0;
  // TCP may deliver the block in pieces, so it is gathered until all 1024 bytes are in; the reply
  // goes out only then. An end of stream or an error leaves without replying.
  while (got < kSize) {
    const ssize_t n = recv(peer, buffer + got, kSize - got, 0);
    if (n <= 0) return;
    got += int(n);
  }
  send(peer, buffer, kSize, MSG_NOSIGNAL);
}

void BM_NetworkPumpIdle(benchmark::State& state) {
  EnsureGuestMemory();
  CpuContext ctx{};
  for (auto _ : state) benchmark::DoNotOptimize(Network_HLE_ProcessCompletions(&ctx));
}
BENCHMARK(BM_NetworkPumpIdle);

void BM_GuestSocketSendRecv(benchmark::State& state) {
  EnsureGuestMemory();
  CpuContext ctx{};
  uint16_t port = 0;
  const int listener = Listener(port);
  const int32_t top = Network_HLE_OpenDevice("/dev/net/ip/top");
  Memory::Write32(kIn, 2);
  Memory::Write32(kIn + 4, 1);
  Memory::Write32(kIn + 8, 0);
  const int32_t s = Network_HLE_Ioctl(top, 15, kIn, 12, 0, 0);
  Memory::Write32(kIn, uint32_t(s));
  Memory::Write32(kIn + 4, 0);
  Memory::Write8(kIn + 8, 8);
  Memory::Write8(kIn + 9, 2);
  // Written as Listener returned it, in host order and without htons, unlike the plain socket
  // version below.
  Memory::Write16(kIn + 10, port);
  Memory::Write32(kIn + 12, 0x7F000001);
  Network_HLE_StartIoctlAsync(top, 4, kIn, 16, 0, 0, 0, 0);
  while (!NetworkHle::GetDeferredNetworkStore().connects.empty()) Network_HLE_ProcessCompletions(&ctx);
  // The listen queue lets the kernel finish a connection before anyone accepts it, so one thread
  // can drain the pending connect first and accept here afterwards.
  const int peer = accept(listener, nullptr, nullptr);
  std::memset(Memory::GetPointer(kData, kSize), 'v', kSize);
  // Send: data, then socket, flags, no destination. Receive: socket, flags; buffer.
  const uint32_t sendTable = kTable, receiveTable = kTable + 0x100, sendArgs = kIn + 0x100, receiveArgs = kIn + 0x200;
  // A vector table is address and length pairs: here the payload, then the 20-byte argument block.
  const uint32_t sendWords[] = {kData, kSize, sendArgs, 20};
  for (int i = 0; i < 4; ++i) Memory::Write32(sendTable + 4 * i, sendWords[i]);
  std::memset(Memory::GetPointer(sendArgs, 20), 0, 20);
  Memory::Write32(sendArgs, uint32_t(s));
  std::memset(Memory::GetPointer(receiveArgs, 8), 0, 8);
  Memory::Write32(receiveArgs, uint32_t(s));
  for (auto _ : state) {
    if (Network_HLE_Ioctlv(top, 13, 2, 0, sendTable) != kSize) state.SkipWithError("send");
    Echo(peer);
    int got = 0;
    while (got < kSize) {
      // Rebuilt on each pass because a short read moves the target: after 400 bytes the next
      // vector starts at kReceive + 400 and asks for 624.
      const uint32_t receiveWords[] = {receiveArgs, 8, kReceive + uint32_t(got), uint32_t(kSize - got)};
      for (int i = 0; i < 4; ++i) Memory::Write32(receiveTable + 4 * i, receiveWords[i]);
      const int32_t n = Network_HLE_Ioctlv(top, 12, 1, 1, receiveTable);
      if (n <= 0) {
        state.SkipWithError("receive");
        break;
      }
      got += n;
    }
  }
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
  close(peer);
  close(listener);
}
BENCHMARK(BM_GuestSocketSendRecv);

void BM_PosixSocketSendRecv(benchmark::State& state) {
  uint16_t port = 0;
  const int listener = Listener(port);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A blocking connect to a listening loopback socket returns before the accept, thanks to the
  // same listen queue.
  connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int peer = accept(listener, nullptr, nullptr);
  char data[kSize], received[kSize];
  std::memset(data, 'v', kSize);
  for (auto _ : state) {
    send(client, data, kSize, MSG_NOSIGNAL);
    Echo(peer);
    int got = 0;
    while (got < kSize) {
      const ssize_t n = recv(client, received + got, kSize - got, 0);
      if (n <= 0) break;
      got += int(n);
    }
  }
  close(client);
  close(peer);
  close(listener);
}
BENCHMARK(BM_PosixSocketSendRecv);

}  // namespace
