// The example guest's network demo (guest 0x8001E000-0x8001EFFF, data
// 0x802D0000), as a Wii game reaches its sockets through the I/O processor:
// its registration table binds the runtime's IOS entries at addresses of its
// own. Given the ports of an echo peer and a TLS peer in its environment, it
// connects a stream socket (blocking: its thread sleeps until the network pump
// wakes it), echoes "ping", resolves "localhost" through the deferred look-up
// and runs one TLS session. Without them it says it skipped.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/core/native_registration.h"
#include "runtime/system/ios_devices.h"
#include "tests/guest/guest_support.h"

using namespace ExampleGuest;

namespace {

constexpr uint32_t kIosOpen = 0x8001E800;
constexpr uint32_t kIosClose = 0x8001E810;
constexpr uint32_t kIosIoctl = 0x8001E820;
constexpr uint32_t kIosIoctlv = 0x8001E830;
constexpr uint32_t kNetReport = 0x8001EF00;  // native: prints what the demo saw

const NativeRegistrationRow kNetRows[] = {
    CORVATH_NATIVE_ROW(kIosOpen, NAND_IOS_Open_HLE, 0),
    CORVATH_NATIVE_ROW(kIosClose, NAND_IOS_Close_HLE, 0),
    CORVATH_NATIVE_ROW(kIosIoctl, NAND_IOS_Ioctl_Entry_HLE, 0),
    CORVATH_NATIVE_ROW(kIosIoctlv, NAND_IOS_Ioctlv_Entry_HLE, 0),
};
const bool kRowsRegistered = RegisterNativeRows(kNetRows);

constexpr uint32_t kStrings = 0x802D0000;
constexpr uint32_t kIn = 0x802D0400;
constexpr uint32_t kTable = 0x802D0800;
constexpr uint32_t kHints = 0x802D0900;
constexpr uint32_t kRet = 0x802D0A00;
constexpr uint32_t kId = 0x802D0A10;
constexpr uint32_t kArg = 0x802D0A20;
constexpr uint32_t kData = 0x802D1000;
constexpr uint32_t kEcho = 0x802D1100;  // NUL-terminated for the report
constexpr uint32_t kRead = 0x802D1200;  // NUL-terminated for the report
constexpr uint32_t kInfo = 0x802D2000;  // 1400 bytes of address information

GuestStrings g_strings(kStrings);

uint32_t Put(const std::string& s) { return g_strings.Put(s); }

uint32_t Vectors(std::initializer_list<std::pair<uint32_t, uint32_t>> vectors) { return IoVectors(kTable, vectors); }

void Words(uint32_t at, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) StoreWord(at, w), at += 4;
}

uint16_t Port(const char* name) {
  const char* text = std::getenv(name);
  const long port = text ? std::strtol(text, nullptr, 10) : 0;
  return port > 0 && port < 65536 ? uint16_t(port) : 0;
}

// Connects a new stream socket to 127.0.0.1:port; the socket, or the failure.
int32_t ConnectStream(CpuContext* ctx, int32_t top, uint16_t port, int32_t& connected) {
  Words(kIn, {2, 1, 0});
  const int32_t socket = CallGuest(ctx, kIosIoctl, {uint32_t(top), 15, kIn, 12, 0, 0});
  Words(kIn, {uint32_t(socket), 0});
  StoreByte(kIn + 8, 8);
  StoreByte(kIn + 9, 2);
  StoreByte(kIn + 10, uint8_t(port >> 8));
  StoreByte(kIn + 11, uint8_t(port));
  StoreWord(kIn + 12, 0x7F000001);
  connected = CallGuest(ctx, kIosIoctl, {uint32_t(top), 4, kIn, 16, 0, 0});
  return socket;
}

void CloseSocket(CpuContext* ctx, int32_t top, int32_t socket) {
  Words(kIn, {uint32_t(socket)});
  CallGuest(ctx, kIosIoctl, {uint32_t(top), 3, kIn, 4, 0, 0});
}

// One request on /dev/net/ssl; the session's answer word.
int32_t Ssl(CpuContext* ctx, int32_t ssl, uint32_t command, uint32_t inCount, uint32_t ioCount,
            std::initializer_list<std::pair<uint32_t, uint32_t>> vectors) {
  StoreWord(kRet, 0xEEEEEEEE);
  if (CallGuest(ctx, kIosIoctlv, {uint32_t(ssl), command, inCount, ioCount, Vectors(vectors)}) != 0) return -99;
  return int32_t(LoadWord(kRet));
}

}  // namespace

void func_8001E000(CpuContext* ctx) {
  const uint32_t savedLr = ctx->lr;
  const uint32_t savedSp = ctx->r[1];
  const uint16_t echoPort = Port("EXAMPLE_NET_ECHO_PORT");
  const uint16_t sslPort = Port("EXAMPLE_NET_SSL_PORT");
  ctx->r[3] = 0;
  if (echoPort && sslPort) {
    ctx->r[3] = 1;
    g_strings.Reset();
    std::memset(Bytes(kEcho), 0, 0x200);
    const int32_t top = CallGuest(ctx, kIosOpen, {Put("/dev/net/ip/top"), 0});

    // A blocking connect: the pump wakes this thread with its stack restored.
    int32_t connected = 0;
    const int32_t echo = ConnectStream(ctx, top, echoPort, connected);
    bool stackKept = ctx->r[1] == savedSp;
    std::memcpy(Bytes(kData), "ping", 4);
    Words(kIn, {uint32_t(echo), 0, 0});
    CallGuest(ctx, kIosIoctlv, {uint32_t(top), 13, 2, 0, Vectors({{kData, 4}, {kIn, 20}})});
    Words(kIn, {uint32_t(echo), 0});
    int32_t got = 0;
    while (got < 4) {
      const int32_t n = CallGuest(ctx, kIosIoctlv,
                                  {uint32_t(top), 12, 1, 1, Vectors({{kIn, 8}, {kEcho + uint32_t(got), uint32_t(4 - got)}})});
      if (n <= 0) break;
      got += n;
    }
    CloseSocket(ctx, top, echo);

    // Address information for "localhost", port 80, stream sockets of IPv4: a
    // look-up always runs on a worker, so this thread sleeps until the pump wakes it.
    Words(kHints, {0, 2, 1, 0});
    const uint32_t node = Put("localhost");
    const uint32_t service = Put("80");
    std::memset(Bytes(kInfo), 0, 1400);
    const int32_t looked = CallGuest(
        ctx, kIosIoctlv, {uint32_t(top), 24, 3, 1, Vectors({{node, 10}, {service, 3}, {kHints, 16}, {kInfo, 1400}})});
    stackKept = stackKept && ctx->r[1] == savedSp;
    const uint32_t address = looked == 0 && LoadWord(kInfo + 24) ? LoadWord(LoadWord(kInfo + 24) + 4) : 0;

    // TLS: new session for "localhost", bound to a connected socket, handshake, one round trip.
    const int32_t ssl = CallGuest(ctx, kIosOpen, {Put("/dev/net/ssl"), 0});
    int32_t sslConnected = 0;
    const int32_t tls = ConnectStream(ctx, top, sslPort, sslConnected);
    const uint32_t host = Put("localhost");
    int32_t sslResult = Ssl(ctx, ssl, 1, 1, 2, {{kRet, 4}, {kId, 4}, {host, 10}});
    const int32_t session = sslResult;
    if (sslResult >= 0) {
      Words(kId, {uint32_t(session)});
      Words(kArg, {uint32_t(tls)});
      sslResult = Ssl(ctx, ssl, 2, 1, 2, {{kRet, 4}, {kId, 4}, {kArg, 4}});
    }
    if (sslResult == 0) sslResult = Ssl(ctx, ssl, 3, 1, 1, {{kRet, 4}, {kId, 4}});
    if (sslResult == 0) {
      std::memcpy(Bytes(kData), "velquor\n", 8);
      const int32_t written = Ssl(ctx, ssl, 5, 1, 2, {{kRet, 4}, {kId, 4}, {kData, 8}});
      int32_t read = 0;
      while (written == 8 && read < 7) {
        const int32_t n = Ssl(ctx, ssl, 4, 2, 1, {{kRet, 4}, {kRead + uint32_t(read), uint32_t(7 - read)}, {kId, 4}});
        if (n <= 0) break;
        read += n;
      }
      if (written != 8) sslResult = written;
    }
    if (session >= 0) Ssl(ctx, ssl, 6, 1, 1, {{kRet, 4}, {kId, 4}});
    CloseSocket(ctx, top, tls);
    CallGuest(ctx, kIosClose, {uint32_t(ssl)});
    CallGuest(ctx, kIosClose, {uint32_t(top)});

    ctx->r[4] = uint32_t(connected);
    ctx->r[5] = stackKept ? 1 : 0;
    ctx->r[6] = address;
    ctx->r[7] = uint32_t(looked);
    ctx->r[8] = uint32_t(sslConnected == 0 ? sslResult : sslConnected);
    ctx->r[3] = 1;
  }
  ctx->r[1] = savedSp;
  InvokeDirectCpu<kNetReport>(ctx);
  ctx->lr = savedLr;
}

namespace {

void NetReport(CpuContext* ctx) {
  if (ctx->r[3] == 0) {
    std::printf("[guest] net demo: skipped\n");
  } else {
    const uint32_t a = ctx->r[6];
    std::printf("[guest] net demo: connect %d%s, echo %s, getaddrinfo %u.%u.%u.%u%s, ssl %d, read %s\n",
                int32_t(ctx->r[4]), ctx->r[5] ? "" : " (stack moved)", reinterpret_cast<const char*>(Bytes(kEcho)),
                a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255,
                int32_t(ctx->r[7]) == 0 ? "" : (" (" + std::to_string(int32_t(ctx->r[7])) + ")").c_str(),
                int32_t(ctx->r[8]), reinterpret_cast<const char*>(Bytes(kRead)));
  }
  std::fflush(stdout);
}

const bool kRegistered = RegisterNative(kNetReport, "ExampleNetReport", NetReport);

}  // namespace
