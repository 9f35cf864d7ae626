// The guest network devices against peers on loopback: descriptors and
// routing, KD and NCD answers, sockets against python3 peers, deferred work
// delivered through the completion queue, TLS against openssl s_server and
// python3's ssl module with certificates the test makes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/config/runtime_config_file.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/core/runtime_product.h"
#include "runtime/system/completion_pumps.h"
#include "runtime/system/console_identity.h"
#include "runtime/system/network_internal.h"
#include "tests/guest/guest_support.h"
#include "tests/support/files.h"
#include "tests/support/namespace_required.h"
#include "tests/support/process.h"
#include "tests/system/net_peers.h"

namespace fs = std::filesystem;
using corvath::testing::LoopbackPeer;
using corvath::testing::RunInChild;
using corvath::testing::RunProcess;
using RuntimeHle::IoVector;

namespace {

// Guest scratch areas at fixed addresses, shared by the helpers and tests below. NewSocket,
// Connect, Send and Receive each rewrite kIn, so a request's words have to be laid down directly
// before the call that uses them.
constexpr uint32_t kIn = 0x80301000;
constexpr uint32_t kOut = 0x80302000;
constexpr uint32_t kOut2 = 0x80303000;
constexpr uint32_t kTable = 0x80304000;
constexpr uint32_t kData = 0x80310000;
// Wait blocks handed to the synchronous starts. The token test places two of them 16 bytes apart
// and reads each one's 64-bit token at offset 8.
constexpr uint32_t kWait = 0x80320000;
constexpr uint32_t kThread = 0x80321000;
// The guest address that the asynchronous starts are given as their callback; RegisterNative below
// ties it to the C++ function Callback.
constexpr uint32_t kCallback = 0x80011F40;

fs::path g_tmp;

// The product kind the network layer sees (the build's own unless a test sets it).
int g_productKind = -1;


// One entry for each delivery, in order: the result and the caller's own argument.
// PumpUntilDelivered empties it before waiting, so its front belongs to the operation being waited
// for.
std::vector<std::pair<int32_t, uint32_t>> g_completions;
// The result arrives in r3 and is signed, since guest errors are negative; r4 carries the argument
// given at the start, for example the 0x56 of the closed connect.
void Callback(CpuContext* ctx) { g_completions.push_back({int32_t(ctx->r[3]), ctx->r[4]}); }
// The variable exists only so that its initialiser registers the callback during static
// initialisation, before any test starts an operation.
const bool kCallbackRegistered = ExampleGuest::RegisterNative(kCallback, "NetTestCallback", Callback);

void Put(uint32_t address, const std::string& s) {
  std::memcpy(Memory::GetPointer(address, s.size() + 1), s.c_str(), s.size() + 1);
}
// Takes exactly n bytes, NULs included, so expected values with zeros in them need the std::string
// constructor that is given a length.
std::string Get(uint32_t address, size_t n) {
  return std::string(reinterpret_cast<const char*>(Memory::GetPointer(address, n)), n);
}
// Mostly used with 0xEE before a call: a byte that still reads 0xEE afterwards was not written by
// the device.
void Fill(uint32_t address, size_t n, uint8_t v) { std::memset(Memory::GetPointer(address, n), v, n); }
uint32_t Word(uint32_t address) { return Memory::Read32(address); }
// Goes through Memory::Write32, so the words are stored in guest byte order, unlike Put, which
// copies raw bytes.
void Words(uint32_t address, std::vector<uint32_t> words) {
  for (size_t i = 0; i < words.size(); ++i) Memory::Write32(address + 4 * uint32_t(i), words[i]);
}
// Lays out one 8-byte entry per vector, address then size, with entry i at kTable + 8 * i. Every
// call starts again at kTable, so only the latest table is intact.
uint32_t Table(const std::vector<IoVector>& vectors) {
  for (size_t i = 0; i < vectors.size(); ++i) Words(kTable + 8 * uint32_t(i), {vectors[i].address, vectors[i].size});
  return kTable;
}

// Prepares the state the whole program shares: the temporary folder, guest memory and the
// certificates. Tests use these without creating them, so nothing here may depend on which test
// runs first.
class NetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, which needs a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/corvath-net-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    fs::create_directories(g_tmp / "nand");
    setenv("RUNTIME_NO_POPUP", "1", 1);
    RuntimeConfigFile::Get().paths.nand_root = (g_tmp / "nand").string();
    // Guest memory has to exist before the GetPointer call on the next line, and before any helper
    // that writes a request.
    Memory::Init(Memory::Config::WiiDefaults());
    std::memcpy(Memory::GetPointer(0x80000000, 6), "GZ9E4W", 6);
    // Certificates: one trusted through SSL_CERT_FILE, one nobody trusts.
    for (const char* name : {"trusted", "stranger"}) {
      // Both certificates are self-signed and name localhost, so the second one can fail only for
      // want of trust and not because of its name. The -nodes option leaves the keys unencrypted,
      // which lets the peers load them without asking for a passphrase.
      const auto r = RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                 "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout",
                                 (g_tmp / (std::string(name) + ".key")).string(), "-out",
                                 (g_tmp / (std::string(name) + ".pem")).string()});
      // A fatal failure returns from SetUp at once, with openssl's error text in the report, and
      // googletest then runs none of the tests.
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
    // A self-signed certificate is its own issuer, so listing trusted.pem here is enough to make
    // it verify, while stranger.pem stays unknown.
    setenv("SSL_CERT_FILE", (g_tmp / "trusted.pem").c_str(), 1);
    NetworkHle::CurrentSettings().probeAddress = "127.0.0.1";
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
  }
};
// Registration happens during static initialisation, before RUN_ALL_TESTS; googletest owns the
// object from then on and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new NetEnvironment);

// Returns a descriptor from 2000 upwards, or 0 when the path is not served or networking is
// disabled.
int32_t Open(const std::string& path) { return Network_HLE_OpenDevice(path); }

// The words are family 2, the type (1 stream, 2 datagram) and protocol 0. The result is an index
// into the socket table and the first one is 0, so callers check for at least 0; a negative value
// is a guest error.
int32_t NewSocket(int32_t top, uint32_t type = 1) {
  Words(kIn, {2, type, 0});
  return Network_HLE_Ioctl(top, 15, kIn, 12, 0, 0);
}

// Guest socket address at `at`: length, family, port, loopback address.
void SockAddr(uint32_t at, uint16_t port, uint32_t address = 0x7F000001) {
  // The length byte counts the whole structure: 1 + 1 + 2 + 4 = 8. Port 80 on the default address
  // becomes 08 02 00 50 7F 00 00 01.
  Memory::Write8(at, 8);
  Memory::Write8(at + 1, 2);
  Memory::Write16(at + 2, port);
  Memory::Write32(at + 4, address);
}

int32_t DirectConnect(int32_t top, int32_t socket, uint16_t port) {
  Words(kIn, {uint32_t(socket), 0});
  SockAddr(kIn + 8, port);
  return Network_HLE_Ioctl(top, 4, kIn, 16, 0, 0);
}

// A blocking connect through the asynchronous start, pumped until delivered.
int32_t PumpUntilDelivered(CpuContext& ctx, int seconds = 15) {
  // Cleared after the caller has started its operation, so a delivery made before this point is
  // forgotten and only a later one ends the loop.
  g_completions.clear();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_completions.empty() && std::chrono::steady_clock::now() < until) {
    // Delivery takes two steps: the first call turns finished network work into queued callbacks,
    // the second runs what is queued. Without both, g_completions stays empty.
    Network_HLE_ProcessCompletions(&ctx);
    NandProcessPendingCallbacks(&ctx, 64);
    if (g_completions.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // 12345 marks a wait that ran out and is distinct from the results the tests expect. The default
  // 15 seconds leaves room for the connect that gives up with -40 after ten.
  return g_completions.empty() ? 12345 : g_completions.front().first;
}

// Starts the connect asynchronously and reduces its outcomes to one number: an immediate result is
// returned as it is, a pending one is pumped until its callback has run, and 99999 marks a start
// that was not deferred at all. The request is 16 bytes, two words and then the 8-byte address.
int32_t Connect(CpuContext& ctx, int32_t top, int32_t socket, uint16_t port) {
  Words(kIn, {uint32_t(socket), 0});
  SockAddr(kIn + 8, port);
  const auto start = Network_HLE_StartIoctlAsync(top, 4, kIn, 16, 0, 0, kCallback, 0x44);
  if (start.state == DeferredStartState::Completed) return start.result;
  if (start.state != DeferredStartState::Pending) return 99999;
  return PumpUntilDelivered(ctx);
}

// The vector's size leaves out the NUL that Put appends, so "ping" sends 4 bytes, and the result
// is the number of bytes sent.
int32_t Send(int32_t top, int32_t socket, const std::string& text) {
  Put(kData, text);
  Words(kIn, {uint32_t(socket), 0, 0});
  return Network_HLE_Ioctlv(top, 13, 2, 0, Table({{kData, uint32_t(text.size())}, {kIn, 20}}));
}

// Returns the number of bytes placed at kOut, or a negative guest error such as -6 when nothing
// arrived. The flags word is the guest's: 4 asks not to wait.
int32_t Receive(int32_t top, int32_t socket, uint32_t length, uint32_t flags = 0) {
  Words(kIn, {uint32_t(socket), flags});
  return Network_HLE_Ioctlv(top, 12, 1, 1, Table({{kIn, 8}, {kOut, length}}));
}

// Listing the folder itself holds one descriptor open, which is counted too. Only the difference
// between two calls means anything, because that extra one cancels out.
int OpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

}  // namespace

// These two names belong to the linker's --wrap option, applied to the mangled
// RuntimeProduct::Active(): calls to it from other objects land in the __wrap_ function, and the
// __real_ name reaches the product's own definition.
extern "C" const RuntimeProduct::Descriptor& __real__ZN14RuntimeProduct6ActiveEv();
// The static copy gives callers a reference that stays valid, and the kind is worked out again on
// every call, so a test can change g_productKind between two requests. Any negative value means
// the build's own kind.
extern "C" const RuntimeProduct::Descriptor& __wrap__ZN14RuntimeProduct6ActiveEv() {
  static RuntimeProduct::Descriptor product = __real__ZN14RuntimeProduct6ActiveEv();
  product.kind = g_productKind < 0 ? __real__ZN14RuntimeProduct6ActiveEv().kind : uint32_t(g_productKind);
  return product;
}

TEST(NetworkDevices, DescriptorsCountFromTwoThousandWhateverWasClosed) {
  // Traces the numbering: the first open gets 2000 and is closed, yet the second gets 2001 and not
  // the freed number. The closed one is no longer a descriptor and closing it again answers -101.
  const auto r = RunInChild([] {
    const int32_t a = Open("/dev/net/kd/request");
    Network_HLE_Close(a);
    const int32_t b = Open("/dev/net/kd/time");
    // C++ leaves the order of these argument calls open, so the line works only because they don't
    // affect each other: a is closed already, and the refused path must use up no number, which
    // gives the last open 2002 in either order.
    std::printf("%d %d %d %d %d %d\n", a, b, Network_HLE_IsFd(a), Network_HLE_Close(a), Open("/dev/net/other"),
                Network_HLE_OpenDevice("/dev/net/ncd/manage"));
    return 0;
  });
  EXPECT_EQ(r.out, "2000 2001 0 -101 0 2002\n");
}

TEST(NetworkDevices, DisabledNetworkRefusesSocketsOnceLoggedAndKeepsKd) {
  const auto r = RunInChild([] {
    // The configuration has to be on disk before the folder is switched to it, and both must come
    // before the first open, which is where networking is refused.
    corvath::testing::WriteFile(g_tmp / "disabled/Config.toml", "[network]\nenabled = false\n");
    RuntimeConfigFile::UseUserDataFolderForTesting(g_tmp / "disabled");
    const int32_t top1 = Open("/dev/net/ip/top"), top2 = Open("/dev/net/ip/top"), ssl = Open("/dev/net/ssl");
    // The socket and TLS devices answer 0, while the time device still gets a real descriptor.
    // Comparing the whole of stderr below proves that three refusals produced one line.
    std::printf("%d %d %d %d\n", top1, top2, ssl, Open("/dev/net/kd/time") >= 2000);
    return 0;
  });
  EXPECT_EQ(r.out, "0 0 0 1\n");
  EXPECT_EQ(r.err, "[net] networking is disabled in Config.toml; online play is unavailable\n");
}

TEST(NetworkDevices, VectorTablesAndUnknownDescriptors) {
  const int32_t ncd = Open("/dev/net/ncd/manage");
  // 20 input and 13 output vectors make 33 entries, which is more than the call accepts. The
  // pattern over the whole table shows that the refusal leaves it untouched.
  Fill(kTable, 33 * 8, 0xEE);
  Fill(kOut, 64, 0xEE);
  EXPECT_EQ(Network_HLE_Ioctlv(ncd, 3, 20, 13, kTable), -28);
  EXPECT_EQ(Get(kTable, 33 * 8), std::string(33 * 8, '\xEE'));
  EXPECT_EQ(Network_HLE_Ioctlv(ncd, 3, 1, 0, 0x7F000000), -28);  // unmapped table
  // A number that was never handed out answers -101 in both call forms, before the command is
  // looked at.
  EXPECT_EQ(Network_HLE_Ioctl(123456, 1, 0, 0, 0, 0), -101);
  EXPECT_EQ(Network_HLE_Ioctlv(123456, 1, 0, 0, 0), -101);
  const int32_t ssl = Open("/dev/net/ssl");
  // The TLS device works through vectored requests; a plain one answers 0 and leaves the output
  // buffer as it was.
  EXPECT_EQ(Network_HLE_Ioctl(ssl, 1, kIn, 4, kOut, 64), 0);
  EXPECT_EQ(Get(kOut, 64), std::string(64, '\xEE'));
  // Nothing else defers, and devices other than the socket device never do.
  EXPECT_EQ(Network_HLE_StartIoctlSync(ncd, 4, kIn, 16, 0, 0, kWait).state, DeferredStartState::NotDeferred);
  Network_HLE_Close(ncd);
  Network_HLE_Close(ssl);
}

TEST(NetworkDevices, TokensWrapToOneNeverZero) {
  const int32_t top = Open("/dev/net/ip/top");
  const int32_t s = NewSocket(top);
  ASSERT_GE(s, 0);
  auto& store = NetworkHle::GetDeferredNetworkStore();
  // Puts the counter at its last value, so the first start gets UINT64_MAX and the second has to
  // step over 0 and get 1.
  store.nextToken = UINT64_MAX;
  std::vector<uint64_t> tokens;
  for (int i = 0; i < 2; ++i) {
    Words(kIn, {0xFFFFFFFF, 0xFFFFFFFF});  // wait for ever
    Words(kOut, {uint32_t(s), 1, 0});
    // Each poll needs its own wait block, since the token is written into the block and the second
    // would otherwise overwrite the first.
    const auto start = Network_HLE_StartIoctlSync(top, 11, kIn, 8, kOut, 12, kWait + 16 * i);
    ASSERT_EQ(start.state, DeferredStartState::Pending);
    tokens.push_back(start.token);
    EXPECT_EQ(Memory::Read64(kWait + 16 * i + 8), start.token);
  }
  EXPECT_EQ(tokens, (std::vector<uint64_t>{UINT64_MAX, 1}));
  // Their waiters never slept on the blocks: both are dropped undelivered.
  CpuContext ctx{};
  EXPECT_FALSE(Network_HLE_ProcessCompletions(&ctx));
  EXPECT_TRUE(store.polls.empty());
  int32_t result = 0;
  // 1 is the token of the second poll; a dropped operation must leave no result behind for anyone
  // to take.
  EXPECT_FALSE(Network_HLE_TakeSyncResult(1, &result));
  // The socket table is shared by the whole process, and the next socket test expects its first
  // socket at index 0.
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(NetworkDevices, KdAndNcdAnswerTheirTables) {
  const int32_t kd = Open("/dev/net/kd/request"), time = Open("/dev/net/kd/time"), ncd = Open("/dev/net/ncd/manage");
  // The call itself answers 0 in every case and the request's own result is the first output word.
  // Refilling the buffer before each call keeps an earlier answer from passing as a new one.
  const auto kdReturn = [&](uint32_t command, uint32_t length = 32) {
    Fill(kOut, 32, 0xEE);
    EXPECT_EQ(Network_HLE_Ioctl(kd, command, 0, 0, kOut, length), 0);
    return int32_t(Word(kOut));
  };
  // The suspend handshake: -42 until resumed and probed again, then 0.
  EXPECT_EQ(kdReturn(2), -42);
  // Command 3 resumes, but the probe after it still reads -42; only the second probe reads 0.
  EXPECT_EQ(kdReturn(3), 0);
  EXPECT_EQ(kdReturn(2), -42);
  EXPECT_EQ(kdReturn(2), 0);
  EXPECT_EQ(kdReturn(4), 0);
  EXPECT_EQ(std::make_pair(Word(kOut + 4), Word(kOut + 8)), std::make_pair(1u, 2u));
  kdReturn(15, 12);  // too short for the id: only the return word
  EXPECT_EQ(Get(kOut + 4, 12), std::string(12, '\xEE'));
  // 16 bytes hold the return word, the 8-byte id and one more word. With the 12 bytes tried
  // before, the id would have fitted but the last word would not, and nothing past the return word
  // was written.
  kdReturn(15, 16);
  EXPECT_EQ(Get(kOut + 4, 8), std::string("\x00\x00\x00\x01OSTR", 8));
  EXPECT_EQ(Word(kOut + 12), 1u);
  kdReturn(6);
  // Command 6 clears the whole 32-byte buffer, not just the return word.
  EXPECT_EQ(Get(kOut, 32), std::string(32, '\0'));
  EXPECT_EQ(kdReturn(99), 0);
  // Vectored KD requests answer through io[0].
  Fill(kOut, 8, 0xEE);
  EXPECT_EQ(Network_HLE_Ioctlv(kd, 4, 0, 1, Table({{kOut, 12}})), 0);
  EXPECT_EQ(Word(kOut + 4), 1u);

  // Network time: host clock plus the guest's offset, minus its counter for 24.
  const auto timeAt = [&](uint32_t command) {
    // The answer is 12 bytes: a return word and then 64-bit seconds at offset 4, which is not
    // 8-byte aligned.
    Fill(kOut, 12, 0xEE);
    EXPECT_EQ(Network_HLE_Ioctl(time, command, 0, 0, kOut, 12), 0);
    EXPECT_EQ(Word(kOut), 0u);
    return int64_t(Memory::Read64(kOut + 4));
  };
  const int64_t now = int64_t(std::time(nullptr));
  EXPECT_NEAR(double(timeAt(20)), double(now), 2);
  EXPECT_EQ(timeAt(24), timeAt(20));
  Memory::Write64(kIn, 0);
  // Command 21 sets the guest's clock to the 64-bit value at kIn. After setting 0, command 20
  // counts up from 0; the tolerance of 2 covers seconds that pass between the calls.
  EXPECT_EQ(Network_HLE_Ioctl(time, 21, kIn, 8, kOut, 4), 0);
  EXPECT_NEAR(double(timeAt(20)), 0, 2);
  Memory::Write32(kIn, 5);
  // Command 23 sets the counter that only command 24 subtracts, so with 5 stored the two readings
  // differ by 5.
  EXPECT_EQ(Network_HLE_Ioctl(time, 23, kIn, 4, 0, 0), 0);
  EXPECT_EQ(timeAt(20) - timeAt(24), 5);
  EXPECT_EQ(Network_HLE_Ioctl(time, 22, 0, 0, kOut, 4), -9);
  // Sets the clock back to the host's time, because the offset would otherwise carry over into
  // later tests in this process.
  Memory::Write64(kIn, uint64_t(now));
  EXPECT_EQ(Network_HLE_Ioctl(time, 21, kIn, 8, 0, 0), 0);

  // NCD: configuration record, link state, MAC address.
  const auto mac = RuntimeConsoleIdentity::Current().mac;
  struct Case {
    uint32_t command;
    std::vector<uint32_t> lengths;  // io vectors at kOut, kOut2
    std::string first, second;      // expected leading bytes of each
  };
  // The length 10 is needed because the text starts with NULs. 10 bytes and the 14 of the name
  // make 24, exactly the single vector of request 5, and 8 bytes of zero padding fill the 32 of
  // request 3.
  const std::string profile = std::string("\x00\x00\x00\x01\x02\x1E\x07\x00\xA7\x03", 10) + "Ostrevan wired";
  const std::string config = profile;
  std::string withReturn = config;
  // With only one vector there is no separate place for the return word, so it replaces the
  // record's first word: 00 00 00 01 becomes 00 00 00 00.
  withReturn.replace(0, 4, std::string(4, '\0'));
  // Rows that expect 0xEE check what must stay unwritten: request 8 with a 4-byte second vector
  // cannot hold the 6-byte address and leaves it alone, and request 6 puts its return word in the
  // second vector, not the first.
  const Case cases[] = {
      {1, {8}, std::string("\0\0\0\0\0\0\0\1", 8), ""},
      {2, {8}, std::string(4, '\0') + "\xEE\xEE\xEE\xEE", ""},
      {3, {32, 8}, config + std::string(8, '\0'), std::string(8, '\0')},
      {5, {24}, withReturn, ""},  // one vector: the return word over the first word
      {7, {8}, std::string("\0\0\0\0\0\0\0\3", 8), ""},
      {8, {4, 6}, std::string(4, '\0'), std::string(reinterpret_cast<const char*>(mac.data()), 6)},
      {8, {4, 4}, std::string(4, '\0'), "\xEE\xEE\xEE\xEE"},
      {6, {8, 8}, "\xEE\xEE\xEE\xEE", std::string(4, '\0')},
  };
  for (const Case& c : cases) {
    Fill(kOut, 64, 0xEE);
    Fill(kOut2, 64, 0xEE);
    std::vector<IoVector> io;
    // The first vector points at kOut and the second at kOut2, so an answer written to the wrong
    // one shows up as a changed pattern.
    for (size_t i = 0; i < c.lengths.size(); ++i) io.push_back({i ? kOut2 : kOut, c.lengths[i]});
    EXPECT_EQ(Network_HLE_Ioctlv(ncd, c.command, 0, uint32_t(io.size()), Table(io)), 0);
    EXPECT_EQ(Get(kOut, c.first.size()), c.first) << "request " << c.command;
    EXPECT_EQ(Get(kOut2, c.second.size()), c.second) << "request " << c.command;
  }
  for (int32_t fd : {kd, time, ncd}) Network_HLE_Close(fd);
}

TEST(GuestSockets, TableLimitAndRequestChecks) {
  const int32_t top = Open("/dev/net/ip/top");
  const int before = OpenFds();
  std::vector<int32_t> sockets;
  // Fills the table with alternating types: even indexes are streams and odd ones datagrams, which
  // the poll results below rely on.
  for (int i = 0; i < 24; ++i) sockets.push_back(NewSocket(top, i % 2 ? 2 : 1));
  EXPECT_EQ(sockets.front(), 0);
  EXPECT_EQ(sockets.back(), 23);
  // The 25th socket is refused with -33, and the descriptor count on the next line shows that the
  // attempt left no host socket open.
  EXPECT_EQ(NewSocket(top), -33);
  EXPECT_EQ(OpenFds(), before + 24);
  // Poll sizes: 11 and 300 bytes refused, 299 polls 24 descriptors.
  Memory::Write64(kIn, 0);
  EXPECT_EQ(Network_HLE_Ioctl(top, 11, kIn, 8, kOut, 11), -28);
  EXPECT_EQ(Network_HLE_Ioctl(top, 11, kIn, 8, kOut, 300), -28);
  // Each poll entry is 12 bytes: socket, wanted events, returned events. The last word starts as
  // junk so that an entry the poll skipped would show. 299 / 12 gives 24 whole entries, while 300
  // would be 25, one more than the table has sockets.
  for (uint32_t i = 0; i < 24; ++i) Words(kOut + 12 * i, {i, 0x8, 0xEEEEEEEE});
  const int32_t ready = Network_HLE_Ioctl(top, 11, kIn, 8, kOut, 299);
  EXPECT_EQ(ready, 24);
  EXPECT_EQ(Word(kOut + 8), 0x48u);  // an unconnected stream socket: writable and hung up
  // Entry 1 is a datagram socket, which is writable without a peer and so reports no hang-up.
  EXPECT_EQ(Word(kOut + 12 + 8), 0x8u);
  NetworkHle::CleanupAllWiiSockets();
  EXPECT_EQ(OpenFds(), before);
  // A free slot and an index past the table are invalid and count.
  Words(kOut, {3, 1, 0, 77, 1, 0});
  // 24 bytes are two entries. Both count towards the result, although neither names a socket, and
  // each gets 0x80 in its returned events.
  EXPECT_EQ(Network_HLE_Ioctl(top, 11, kIn, 8, kOut, 24), 2);
  EXPECT_EQ(std::make_pair(Word(kOut + 8), Word(kOut + 20)), std::make_pair(0x80u, 0x80u));
  // Descriptor flags: non-blocking asked with command 4, read with 3.
  const int32_t s = NewSocket(top);
  Words(kIn, {uint32_t(s), 4, 4});
  EXPECT_EQ(Network_HLE_Ioctl(top, 5, kIn, 12, 0, 0), 0);
  Words(kIn, {uint32_t(s), 3, 0});
  EXPECT_EQ(Network_HLE_Ioctl(top, 5, kIn, 12, 0, 0), 4);
  // The table was emptied above, so s is the only socket and the index after it is free. Closing
  // that one fails with -8, and command 20 then reports the same value as the last error.
  Words(kIn, {uint32_t(s) + 1});
  EXPECT_EQ(Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0), -8);
  EXPECT_EQ(Network_HLE_Ioctl(top, 20, 0, 0, 0, 0), -8);
  // Address to text: cut to the buffer, refused for an empty one.
  Words(kIn, {0, 0, 0xC0A80102});
  Fill(kOut, 8, 0xEE);
  // Four bytes hold "192" and its NUL; the fifth byte keeps its pattern, so the text was cut and
  // still terminated inside the buffer.
  EXPECT_EQ(Network_HLE_Ioctl(top, 23, kIn, 12, kOut, 4), 0);
  EXPECT_EQ(Get(kOut, 5), std::string("192\0\xEE", 5));
  EXPECT_EQ(Network_HLE_Ioctl(top, 23, kIn, 12, kOut, 0), -28);
  EXPECT_EQ(Network_HLE_Ioctl(top, 23, kIn, 12, 0, 16), -28);
  EXPECT_EQ(Network_HLE_Ioctl(top, 23, kIn, 12, kOut, 16), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Memory::GetPointer(kOut, 1))), "192.168.1.2");
  // Text to address.
  Put(kIn, "10.0.0.7");
  EXPECT_EQ(Network_HLE_Ioctl(top, 21, kIn, 0, kOut, 4), 1);
  EXPECT_EQ(Word(kOut), 0x0A000007u);
  Put(kIn, "10.0.7");
  // Three parts are refused with 0, although some host parsers accept short forms like this one. 1
  // means that an address was written.
  EXPECT_EQ(Network_HLE_Ioctl(top, 21, kIn, 0, kOut, 4), 0);
  EXPECT_EQ(Network_HLE_Ioctl(top, 99, 0, 0, 0, 0), -28);
  // Get option writes no more value bytes than the buffer holds.
  Words(kOut, {uint32_t(s), 0xFFFF, 0x1008, 0xEEEEEEEE, 0xEEEEEEEE});
  Fill(kOut + 20, 4, 0xEE);
  // The option answer is 16 bytes of words, the fourth being the value's length, followed by the
  // value. 18 bytes leave room for only 2 of the 4 value bytes and are refused; 20 fit exactly.
  EXPECT_EQ(Network_HLE_Ioctl(top, 8, 0, 0, kOut, 18), -28);
  EXPECT_EQ(Network_HLE_Ioctl(top, 8, 0, 0, kOut, 20), 0);
  EXPECT_EQ(std::make_pair(Word(kOut + 12), Word(kOut + 16)), std::make_pair(4u, 1u));  // stream
  EXPECT_EQ(Get(kOut + 20, 4), "\xEE\xEE\xEE\xEE");
  // Receive timeouts in milliseconds.
  Words(kIn, {uint32_t(s), 0xFFFF, 0x1006, 4, 1500});
  EXPECT_EQ(Network_HLE_Ioctl(top, 9, kIn, 20, 0, 0), 0);
  Words(kOut, {uint32_t(s), 0xFFFF, 0x1006});
  EXPECT_EQ(Network_HLE_Ioctl(top, 8, 0, 0, kOut, 24), 0);
  EXPECT_EQ(Word(kOut + 16), 1500u);
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

namespace {

// A guest option request's value bytes, big-endian words or raw bytes.
std::vector<uint8_t> Be(std::vector<uint32_t> words) {
  // Builds the bytes by shifting, so the result doesn't depend on the host's byte order: Be({1,
  // 7}) is 00 00 00 01 00 00 00 07.
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(w >> shift));
  return out;
}

// The request is four words (socket, level, name, value length) with the value at offset 16. The
// size passed follows the value, so a wrong-sized value reaches the device with a matching length
// word.
int32_t SetOption(int32_t top, int32_t socket, uint32_t level, uint32_t name, const std::vector<uint8_t>& value) {
  Words(kIn, {uint32_t(socket), level, name, uint32_t(value.size())});
  if (!value.empty()) std::memcpy(Memory::GetPointer(kIn + 16, value.size()), value.data(), value.size());
  return Network_HLE_Ioctl(top, 9, kIn, 16 + uint32_t(value.size()), 0, 0);
}

// The guest's view of an option: result, then the value bytes it was given.
std::pair<int32_t, std::vector<uint8_t>> GetOption(int32_t top, int32_t socket, uint32_t level, uint32_t name,
                                                   uint32_t outLength = 24) {
  Fill(kOut, 32, 0xEE);
  Words(kOut, {uint32_t(socket), level, name});
  // The default 24 bytes leave 8 for the value, enough for the two words of linger, the longest
  // option read here.
  const int32_t r = Network_HLE_Ioctl(top, 8, 0, 0, kOut, outLength);
  if (r != 0) return {r, {}};
  // The length comes from the device under test, so it is capped at 16: together with the 16-byte
  // header that stays inside the 32 bytes filled above.
  const uint32_t n = std::min<uint32_t>(Word(kOut + 12), 16);
  const uint8_t* p = Memory::GetPointer(kOut + 16, n);
  return {r, std::vector<uint8_t>(p, p + n)};
}

// The host's own view of the Linux option, as raw bytes.
std::vector<uint8_t> HostOption(int32_t socket, int level, int name) {
  uint8_t value[32] = {};
  socklen_t length = sizeof value;
  // Goes from the guest's index to the host descriptor and asks the kernel directly, which checks
  // the device's translation without going through it. A failure gives an empty vector, which
  // matches no expected value.
  if (getsockopt(NetworkHle::g_sockets[size_t(socket)].handle, level, name, value, &length) != 0) return {};
  return std::vector<uint8_t>(value, value + length);
}

// The object in the host's own layout, as getsockopt returns it. It copies raw memory, so it suits
// plain structures without padding, such as the int, linger and timeval used here.
template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + sizeof v);
}

}  // namespace

TEST(GuestSockets, OptionsReachTheirLinuxOptionsInTheirOwnForm) {
  const int32_t top = Open("/dev/net/ip/top");
  const int32_t stream = NewSocket(top, 1), datagram = NewSocket(top, 2);
  ASSERT_GE(stream, 0);
  ASSERT_GE(datagram, 0);
  // Taken before any option is set. SO_RCVBUF has no row in the table, so a change in it would
  // mean that some other option was sent to the wrong Linux one.
  const std::vector<uint8_t> rcvbufBefore = HostOption(stream, SOL_SOCKET, SO_RCVBUF);
  const std::vector<uint8_t> loopback = {127, 0, 0, 1};
  struct Row {
    const char* what;
    // Picks the socket the row runs on; the multicast rows use the datagram one.
    bool dgram;
    uint32_t level, name;
    std::vector<uint8_t> value;  // what the guest sets
    int hostLevel, hostName;
    std::vector<uint8_t> host;   // what Linux then reports
    std::vector<uint8_t> back;   // what the guest reads back
  };
  const Row rows[] = {
      {"SO_REUSEADDR", false, 0xFFFF, 0x4, Be({1}), SOL_SOCKET, SO_REUSEADDR, Bytes(1), Be({1})},
      {"SO_KEEPALIVE", false, 0xFFFF, 0x8, Be({1}), SOL_SOCKET, SO_KEEPALIVE, Bytes(1), Be({1})},
      {"SO_BROADCAST", false, 0xFFFF, 0x20, Be({1}), SOL_SOCKET, SO_BROADCAST, Bytes(1), Be({1})},
      {"SO_OOBINLINE", false, 0xFFFF, 0x100, Be({1}), SOL_SOCKET, SO_OOBINLINE, Bytes(1), Be({1})},
      {"SO_LINGER", false, 0xFFFF, 0x80, Be({1, 7}), SOL_SOCKET, SO_LINGER, Bytes(linger{1, 7}), Be({1, 7})},
      // Whole multiples of the kernel's tick stay as they are.
      {"SO_SNDTIMEO", false, 0xFFFF, 0x1005, Be({2200}), SOL_SOCKET, SO_SNDTIMEO, Bytes(timeval{2, 200000}),
       Be({2200})},
      {"SO_RCVTIMEO", false, 0xFFFF, 0x1006, Be({1500}), SOL_SOCKET, SO_RCVTIMEO, Bytes(timeval{1, 500000}),
       Be({1500})},
      // Linux keeps twice what is asked for its own bookkeeping.
      {"SO_SNDBUF", false, 0xFFFF, 0x1001, Be({8192}), SOL_SOCKET, SO_SNDBUF, Bytes(16384), Be({16384})},
      {"TCP_NODELAY", false, 6, 1, Be({1}), IPPROTO_TCP, TCP_NODELAY, Bytes(1), Be({1})},
      {"IP_TOS", false, 0, 3, Be({0x10}), IPPROTO_IP, IP_TOS, Bytes(0x10), Be({0x10})},
      {"IP_TTL", false, 0, 4, Be({33}), IPPROTO_IP, IP_TTL, Bytes(33), Be({33})},
      {"IP_MULTICAST_TTL", true, 0, 10, Be({5}), IPPROTO_IP, IP_MULTICAST_TTL, Bytes(5), Be({5})},
      {"IP_MULTICAST_TTL byte", true, 0, 10, {9}, IPPROTO_IP, IP_MULTICAST_TTL, Bytes(9), Be({9})},
      {"IP_MULTICAST_LOOP byte", true, 0, 11, {0}, IPPROTO_IP, IP_MULTICAST_LOOP, Bytes(0), Be({0})},
      {"IP_MULTICAST_IF", true, 0, 9, loopback, IPPROTO_IP, IP_MULTICAST_IF, loopback, loopback},
  };
  // Each row is checked from both sides: the guest sets the value, Linux must hold its own form of
  // it, and the guest must read back its form. 2200 ms, for instance, is a timeval of 2 s and
  // 200000 us on the host and 2200 again for the guest.
  for (const Row& row : rows) {
    const int32_t s = row.dgram ? datagram : stream;
    EXPECT_EQ(SetOption(top, s, row.level, row.name, row.value), 0) << row.what;
    EXPECT_EQ(HostOption(s, row.hostLevel, row.hostName), row.host) << row.what;
    const auto [r, back] = GetOption(top, s, row.level, row.name);
    EXPECT_EQ(r, 0) << row.what;
    EXPECT_EQ(back, row.back) << row.what;
  }
  EXPECT_EQ(HostOption(stream, SOL_SOCKET, SO_RCVBUF), rcvbufBefore) << "no other option lands on SO_RCVBUF";
  // The receive buffer can be set only now that the comparison above is done; Linux again reports
  // twice the size, 8192 for 4096.
  EXPECT_EQ(SetOption(top, stream, 0xFFFF, 0x1002, Be({4096})), 0);
  EXPECT_EQ(HostOption(stream, SOL_SOCKET, SO_RCVBUF), Bytes(8192));
  // Get only: the pending error (both names) and the type.
  for (const auto& [name, s, want] : {std::tuple{0x1007u, stream, 0u}, std::tuple{0x1009u, stream, 0u},
                                      std::tuple{0x1008u, stream, 1u}, std::tuple{0x1008u, datagram, 2u}}) {
    EXPECT_EQ(GetOption(top, s, 0xFFFF, name), std::make_pair(0, Be({want}))) << name;
    EXPECT_EQ(SetOption(top, s, 0xFFFF, name, Be({0})), -28) << name;
  }
  // Group membership: the two addresses reach the kernel as given.
  const std::vector<uint8_t> group = {239, 1, 2, 3, 127, 0, 0, 1};
  EXPECT_EQ(SetOption(top, datagram, 0, 12, group), 0);
  EXPECT_EQ(SetOption(top, datagram, 0, 13, group), 0);
  EXPECT_EQ(SetOption(top, datagram, 0, 13, group), -1) << "no longer a member";

  // Unknown names, pointer options and wrong sizes never reach the host.
  const std::vector<uint8_t> program(16, 0x41);
  struct Refused {
    uint32_t level, name;
    std::vector<uint8_t> value;
  } refused[] = {
      {0xFFFF, 26, program},     // SO_ATTACH_FILTER's number on Linux
      {0xFFFF, 25, program},     // SO_BINDTODEVICE's
      {0xFFFF, 9, Be({1})},      // not a guest name
      {1, 8, Be({1})},           // Linux's own SOL_SOCKET level
      {41, 1, Be({1})},
      {6, 2, Be({1})},
      {0, 1, Be({1})},
      {0xFFFF, 0x8, {1, 0}},     // a word's option with two bytes
      {0xFFFF, 0x80, Be({1})},   // linger with one word
      {0xFFFF, 0x1006, Be({1, 2})},
      {0, 3, {1}},               // IP_TOS takes no single byte
      {0, 12, loopback},         // membership with one address
      {0, 9, Be({1, 2})},
  };
  for (const Refused& c : refused)
    EXPECT_EQ(SetOption(top, datagram, c.level, c.name, c.value), -28) << c.level << "/" << c.name;
  // After all the refusals the socket's receive buffer still matches that of a datagram socket
  // made just now.
  EXPECT_EQ(HostOption(datagram, SOL_SOCKET, SO_RCVBUF), HostOption(NewSocket(top, 2), SOL_SOCKET, SO_RCVBUF));
  // These can't be read: an unknown name, the two membership requests, which can only be set, and
  // an unknown level.
  for (const auto& [level, name] : {std::pair{0xFFFFu, 26u}, std::pair{0u, 12u}, std::pair{0u, 13u}, std::pair{7u, 1u}})
    EXPECT_EQ(GetOption(top, datagram, level, name).first, -28) << level << "/" << name;
  EXPECT_EQ(GetOption(top, stream, 0xFFFF, 0x80, 20).first, -28) << "linger needs 8 value bytes";
  // The linger value set in the table loop is still in place, so the full buffer returns 1 and 7.
  EXPECT_EQ(GetOption(top, stream, 0xFFFF, 0x80, 24), std::make_pair(0, Be({1, 7})));
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(GuestSockets, SocketsCloseOnExecAndRawOnesAreRefused) {
  LoopbackPeer echo;
  ASSERT_TRUE(echo.StartPython(corvath::testing::kPythonEcho));
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  // Looks at the host descriptor's flag. A socket without it would be inherited by every program
  // this process starts, and the connection would stay open after the guest closed it.
  const auto closesOnExec = [](int32_t s) {
    return (fcntl(NetworkHle::g_sockets[size_t(s)].handle, F_GETFD) & FD_CLOEXEC) != 0;
  };
  const int32_t stream = NewSocket(top, 1), datagram = NewSocket(top, 2);
  EXPECT_TRUE(closesOnExec(stream));
  EXPECT_TRUE(closesOnExec(datagram));
  ASSERT_EQ(Connect(ctx, top, stream, echo.port()), 0);
  const int before = NetworkHle::g_sockets[size_t(stream)].handle;
  // Reconnects to the same echo server. The guest keeps its index while the host handle behind it
  // changes, which the next checks and the send confirm.
  ASSERT_EQ(NetworkHle::ReconnectWiiSocket(NetworkHle::g_sockets[size_t(stream)], echo.port()), 0);
  EXPECT_NE(NetworkHle::g_sockets[size_t(stream)].handle, before);
  EXPECT_TRUE(closesOnExec(stream)) << "the reconnected handle too";
  EXPECT_EQ(Send(top, stream, "still"), 5);

  // Raw sockets are refused before the host is asked (a root run could make
  // them); the other types still go to the host, which refuses them on IPv4.
  testing::internal::CaptureStderr();
  // The log line below carries host=0, meaning that no host call failed because none was made.
  EXPECT_EQ(NewSocket(top, 3), -28);
  const int32_t rdm = NewSocket(top, 4), seqpacket = NewSocket(top, 5);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[net] SO_SOCKET af=2 type=3 proto=0 failed host=0 wii=-28\n"), std::string::npos) << log;
  // Types 4 and 5 have to fail as well, but through the host: the loop cuts each one's log line
  // out and checks that its host error is not 0.
  for (int32_t r : {rdm, seqpacket}) EXPECT_LT(r, 0);
  for (const char* type : {"type=4", "type=5"}) {
    const size_t at = log.find(type);
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_EQ(line.find(" host=0 "), std::string::npos) << "the host answered " << line;
  }
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(GuestSockets, EchoReceiveWaitsAndRefusedConnects) {
  LoopbackPeer echo, silent;
  ASSERT_TRUE(echo.StartPython(corvath::testing::kPythonEcho));
  // This peer accepts and keeps each connection in a list. Without the list python would drop the
  // socket and close it, and the receive below would see the end of the stream instead of silence.
  ASSERT_TRUE(silent.StartPython(R"PY(
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
held = []
while True:
    c, _ = s.accept(); held.append(c)
)PY"));
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  const int32_t s = NewSocket(top);
  EXPECT_EQ(Connect(ctx, top, s, echo.port()), 0);
  EXPECT_EQ(Send(top, s, "ping"), 4);
  Fill(kOut, 16, 0);
  EXPECT_EQ(Receive(top, s, 16), 4);
  EXPECT_EQ(Get(kOut, 4), "ping");
  // Peer and own names.
  Words(kIn, {uint32_t(s)});
  // The answer is a guest socket address: the port at offset 2 is the echo server's, so this
  // command reports the peer's end.
  EXPECT_EQ(Network_HLE_Ioctl(top, 6, kIn, 4, kOut, 8), 0);
  EXPECT_EQ(Memory::Read16(kOut + 2), echo.port());
  EXPECT_EQ(Word(kOut + 4), 0x7F000001u);

  // A blocking receive with nothing coming waits about a second, then -6.
  const int32_t quiet = NewSocket(top);
  EXPECT_EQ(Connect(ctx, top, quiet, silent.port()), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(top, quiet, 16), -6);
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound allows for a little timer slack, and the upper one is wide so that a busy
  // machine doesn't fail the test.
  EXPECT_GE(waited, 0.9);
  EXPECT_LT(waited, 5.0);
  EXPECT_EQ(Receive(top, quiet, 16, 4), -6);  // guest flag 4: no wait

  // Refused at once: -14 at the next pump; the direct form of a non-blocking
  // socket answers in progress or refused, never success.
  const uint16_t closed = LoopbackPeer::FreePort();
  const int32_t refused = NewSocket(top);
  EXPECT_EQ(Connect(ctx, top, refused, closed), -14);
  // The refusal is also kept as the last error, which command 20 reads.
  EXPECT_EQ(Network_HLE_Ioctl(top, 20, 0, 0, 0, 0), -14);
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(DeferredNetwork, PendingConnectsAndPolls) {
  LoopbackPeer hole;
  // Backlog 0 with the queue already full: further SYNs are dropped.
  ASSERT_TRUE(hole.StartPython(R"PY(
import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(0)
port = s.getsockname()[1]
fill = []
for i in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    fill.append(c)
time.sleep(0.3)
print(port, flush=True)
time.sleep(120)
)PY"));
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");

  // Closed while pending: -56, and an asynchronous Pending queues nothing
  // until delivery.
  const int32_t a = NewSocket(top);
  Words(kIn, {uint32_t(a), 0});
  SockAddr(kIn + 8, hole.port());
  // The count is taken before the start, so the check after the first pump sees only what this
  // connect may have queued.
  const size_t queued = PendingNandCallbackCount();
  ASSERT_EQ(Network_HLE_StartIoctlAsync(top, 4, kIn, 16, 0, 0, kCallback, 0x56).state, DeferredStartState::Pending);
  Network_HLE_ProcessCompletions(&ctx);
  EXPECT_EQ(PendingNandCallbackCount(), queued);
  // kIn is rewritten for the close while the connect is still pending, so the pending operation
  // must not depend on its input words any more.
  Words(kIn, {uint32_t(a)});
  EXPECT_EQ(Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0), 0);
  EXPECT_EQ(PumpUntilDelivered(ctx), -56);
  EXPECT_EQ(g_completions.front().second, 0x56u);

  // A poll of 1000 ms on an idle socket answers 0 after a second, no events;
  // one whose slot was reused meanwhile reports it invalid.
  const int32_t idle = NewSocket(top, 2);
  const int32_t gone = NewSocket(top, 2);
  Memory::Write64(kIn, 1000);
  Words(kOut, {uint32_t(idle), 1, 0xEEEEEEEE});
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(Network_HLE_StartIoctlAsync(top, 11, kIn, 8, kOut, 12, kCallback, 1).state, DeferredStartState::Pending);
  EXPECT_EQ(PumpUntilDelivered(ctx), 0);
  // Compares against a time taken before the start, so an answer that came early would fail even
  // with the right result.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(Word(kOut + 8), 0u);
  Memory::Write64(kIn, 5000);
  Words(kOut, {uint32_t(gone), 1, 0xEEEEEEEE});
  ASSERT_EQ(Network_HLE_StartIoctlAsync(top, 11, kIn, 8, kOut, 12, kCallback, 2).state, DeferredStartState::Pending);
  // Placed 16 bytes further on, so the close request leaves the poll's timeout at kIn alone.
  Words(kIn + 16, {uint32_t(gone)});
  Network_HLE_Ioctl(top, 3, kIn + 16, 4, 0, 0);
  // The new socket takes the freed index. The poll must still answer 0x80 for it, so it has to
  // follow the socket it was started with and not just the number.
  EXPECT_EQ(NewSocket(top, 2), gone);
  EXPECT_EQ(PumpUntilDelivered(ctx), 1);
  EXPECT_EQ(Word(kOut + 8), 0x80u);

  // A poll for ever whose guest thread is gone is dropped, never delivered.
  Memory::Write64(kIn, uint64_t(-1));
  Words(kOut, {uint32_t(idle), 1, 0});
  // Makes kThread the guest's current thread for this one start. The word goes back to 0
  // afterwards, so later starts don't see it.
  Memory::Write32(0x800000E4, kThread);
  ASSERT_EQ(Network_HLE_StartIoctlSync(top, 11, kIn, 8, kOut, 12, kWait).state, DeferredStartState::Pending);
  EXPECT_EQ(NetworkHle::GetDeferredNetworkStore().polls.size(), 1u);
  EXPECT_FALSE(Network_HLE_ProcessCompletions(&ctx));
  EXPECT_TRUE(NetworkHle::GetDeferredNetworkStore().polls.empty());
  Memory::Write32(0x800000E4, 0);

  // A destination that never answers: -40 after ten seconds, logged once.
  const int32_t b = NewSocket(top);
  start = std::chrono::steady_clock::now();
  // The answer must come from the device's own limit: the pump waits 15 seconds, so a device that
  // never gave up would return 12345 instead.
  EXPECT_EQ(Connect(ctx, top, b, hole.port()), -40);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(DeferredNetwork, LookUpsRunOnWorkersAndWriteTheirLayouts) {
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  // Host look-up by name: the host entry, read back by a python3 reader.
  Put(kIn, "localhost");
  Fill(kOut, 1200, 0xEE);
  ASSERT_EQ(Network_HLE_StartIoctlAsync(top, 17, kIn, 0, kOut, 1200, kCallback, 17).state,
            DeferredStartState::Pending);
  EXPECT_EQ(PumpUntilDelivered(ctx), 0);
  // Copied out now because the look-ups below write to kOut again.
  const std::string hostent = Get(kOut, 1200);
  // Text to address through a look-up, and a name without IPv4 addresses.
  Put(kIn, "localhost");
  ASSERT_EQ(Network_HLE_StartIoctlAsync(top, 21, kIn, 0, kOut2, 4, kCallback, 21).state,
            DeferredStartState::Pending);
  EXPECT_EQ(PumpUntilDelivered(ctx), 1);
  EXPECT_EQ(Word(kOut2), 0x7F000001u);
  Put(kIn, "10.1.2.3");  // a dotted quad takes the direct path
  // The same command on the same name field is deferred or not depending on the text: only a name
  // that needs a look-up goes to a worker.
  EXPECT_EQ(Network_HLE_StartIoctlAsync(top, 21, kIn, 0, kOut2, 4, kCallback, 21).state,
            DeferredStartState::NotDeferred);
  for (uint32_t command : {17u, 21u}) {
    Put(kIn, "::1");
    ASSERT_EQ(Network_HLE_StartIoctlAsync(top, command, kIn, 0, kOut, 1200, kCallback, 0).state,
              DeferredStartState::Pending);
    // The two commands report failure differently: -1 for the host look-up and 0 for text to
    // address, where 1 means success.
    EXPECT_EQ(PumpUntilDelivered(ctx), command == 17 ? -1 : 0);
  }
  // Address information: hints of family 23 refused without a look-up, a
  // buffer of 1147 bytes all zero, a full one read by the python3 reader.
  Put(kData, "localhost");
  Put(kData + 0x100, "80");
  Words(kData + 0x200, {0, 23, 1, 0});
  // The vectors are the name with its NUL (10 bytes), the service with its NUL (3), the 16-byte
  // hints and the result buffer. The family replaces the second hint word each time, and even the
  // refused family is delivered through the callback.
  const auto addrinfo = [&](uint32_t length, uint32_t family) {
    Words(kData + 0x204, {family});
    Fill(kOut, 1400, 0xEE);
    const auto start = Network_HLE_StartIoctlvAsync(
        top, 24, 3, 1, Table({{kData, 10}, {kData + 0x100, 3}, {kData + 0x200, 16}, {kOut, length}}), kCallback, 24);
    EXPECT_EQ(start.state, DeferredStartState::Pending);
    return PumpUntilDelivered(ctx);
  };
  EXPECT_EQ(addrinfo(1400, 23), -305);
  // A buffer one byte short of what is needed is no error but comes back as zeros; byte 1148 keeps
  // its pattern, so the clearing stops at the given length.
  EXPECT_EQ(addrinfo(1147, 2), 0);
  EXPECT_EQ(Get(kOut, 1148), std::string(1147, '\0') + "\xEE");
  EXPECT_EQ(addrinfo(1400, 0), 0);
  const std::string info = Get(kOut, 1400);

  const fs::path dump = g_tmp / "layouts.bin";
  // The two results lie back to back, 1200 and then 1400 bytes, and the reader splits them at
  // 1200.
  corvath::testing::WriteFile(dump, hostent + info);
  // An independent reader follows the guest pointers in both structures. Its base is the value of
  // kOut, which it subtracts from each pointer, so the two must change together. A failed assert
  // ends it with a non-zero exit code and its message in r.err.
  const auto r = RunProcess({"python3", "-c", R"PY(
import struct, sys
data = open(sys.argv[1], "rb").read()
base = 0x80302000
host, info = data[:1200], data[1200:]
name, aliases, kind, length, addrs = struct.unpack(">IIHHI", host[:16])
at = lambda p: p - base
assert name == base + 16 and kind == 2 and length == 4, (name, kind, length)
print(host[16:host.index(b"\0", 16)].decode(), end=" ")
out = []
p = at(addrs)
while True:
    a = struct.unpack(">I", host[p:p+4])[0]
    if a == 0: break
    out.append(".".join(str(b) for b in host[at(a):at(a)+4])); p += 4
assert aliases == base + p, (aliases, p)
print(",".join(out), end=" ")
entry = 0; got = []
while True:
    flags, fam, typ, proto, alen, canon, addr, nxt = struct.unpack(">8I", info[entry:entry+32])
    sa = info[at(addr):at(addr)+16]
    assert alen == 16 and sa[0] == 16 and sa[1] == 2 and fam == 2 and canon == 0
    port = struct.unpack(">H", sa[2:4])[0]
    got.append("%s:%d/%d" % (".".join(str(b) for b in sa[4:8]), port, typ))
    if nxt == 0: break
    entry = at(nxt)
print(" ".join(sorted(set(got))))
)PY",
                             dump.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "localhost 127.0.0.1 127.0.0.1:80/1\n");
  Network_HLE_Close(top);
}

namespace {

// Separate areas for the TLS calls, so that the table at kTable and the socket requests at kIn do
// not overlap them.
constexpr uint32_t kRet = 0x80305000, kId = 0x80305010, kArg = 0x80305020, kBuf = 0x80306000;

// Holds one open TLS device and wraps its commands. Each method lays out its arguments and returns
// the word at kRet; the session id from New is what the other methods take. The destructor closes
// the device, not the sessions, which tests end with Shutdown.
struct Ssl {
  int32_t fd = Open("/dev/net/ssl");
  ~Ssl() { Network_HLE_Close(fd); }
  // The device call itself must answer 0; the TLS result is the word at kRet. That word is
  // overwritten first, so a command that writes nothing can't pass with the previous result.
  int32_t Call(uint32_t command, uint32_t inCount, uint32_t ioCount, const std::vector<IoVector>& vectors) {
    Memory::Write32(kRet, 0xEEEEEEEE);
    EXPECT_EQ(Network_HLE_Ioctlv(fd, command, inCount, ioCount, Table(vectors)), 0);
    return int32_t(Word(kRet));
  }
  int32_t New(const std::string& host) {
    Put(kArg, host);
    return Call(1, 1, 2, {{kRet, 4}, {kId, 4}, {kArg, uint32_t(host.size() + 1)}});
  }
  int32_t Connect(int32_t id, int32_t socket) {
    Words(kId, {uint32_t(id)});
    Words(kArg, {uint32_t(socket)});
    return Call(2, 1, 2, {{kRet, 4}, {kId, 4}, {kArg, 4}});
  }
  int32_t Handshake(int32_t id) {
    Words(kId, {uint32_t(id)});
    return Call(3, 1, 1, {{kRet, 4}, {kId, 4}});
  }
  // Copies the bytes without a terminator, unlike Put, so that exactly data.size() bytes are sent.
  int32_t Write(int32_t id, const std::string& data) {
    Words(kId, {uint32_t(id)});
    std::memcpy(Memory::GetPointer(kData, data.size()), data.data(), data.size());
    return Call(5, 1, 2, {{kRet, 4}, {kId, 4}, {kData, uint32_t(data.size())}});
  }
  // The buffer comes before the id here, the reverse of Write. It is cleared first, so bytes past
  // the returned count read as 0.
  int32_t Read(int32_t id, uint32_t length) {
    Words(kId, {uint32_t(id)});
    Fill(kBuf, length, 0);
    return Call(4, 2, 1, {{kRet, 4}, {kBuf, length}, {kId, 4}});
  }
  int32_t Shutdown(int32_t id) {
    Words(kId, {uint32_t(id)});
    return Call(6, 1, 1, {{kRet, 4}, {kId, 4}});
  }
};

// The -rev option makes s_server send each line back reversed, which gives the tests a reply they
// can predict. StartListening fills in the port and waits until it accepts.
bool StartServer(LoopbackPeer& peer, const std::string& cert) {
  return peer.StartListening({"openssl", "s_server", "-quiet", "-rev", "-accept", "127.0.0.1:{port}", "-cert",
                              (g_tmp / (cert + ".pem")).string(), "-key", (g_tmp / (cert + ".key")).string()});
}

// A python3 TLS server that reports the sizes of what arrived, at the end.
std::string PythonTlsServer(const std::string& after) {
  // The text in `after` is pasted inside the try block, so it has to be python indented by eight
  // spaces; it can use t, the TLS connection, and c, the socket under it. An exception is printed
  // as a line of its own and the server goes on to the next connection.
  return R"PY(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(")PY" + (g_tmp / "trusted.pem").string() + R"PY(", ")PY" + (g_tmp / "trusted.key").string() +
         R"PY(")
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    try:
        t = ctx.wrap_socket(c, server_side=True)
)PY" + after + R"PY(
    except Exception as e:
        print("error", e, flush=True)
)PY";
}

}  // namespace

TEST(SslSessions, HandshakesVerifyThePeerAndItsName) {
  LoopbackPeer trusted, stranger;
  ASSERT_TRUE(StartServer(trusted, "trusted"));
  ASSERT_TRUE(StartServer(stranger, "stranger"));
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  Ssl ssl;
  struct Case {
    const char* host;
    uint16_t port;
    int32_t handshake;
  };
  // The expected results tell the causes apart: a certificate that isn't trusted gives -1, and a
  // trusted one whose name doesn't match the host gives -9.
  const Case cases[] = {{"localhost", trusted.port(), 0}, {"localhost", stranger.port(), -1},
                        {"otherhost", trusted.port(), -9}, {"", trusted.port(), -9}};
  for (const Case& c : cases) {
    const int32_t s = NewSocket(top);
    ASSERT_EQ(Connect(ctx, top, s, c.port), 0);
    const int32_t id = ssl.New(c.host);
    ASSERT_GE(id, 1);
    EXPECT_EQ(ssl.Connect(id, s), 0);
    // The guest's verification options change nothing.
    Words(kId, {uint32_t(id)});
    EXPECT_EQ(ssl.Call(10, 1, 1, {{kRet, 4}, {kId, 4}}), 0);
    EXPECT_EQ(ssl.Handshake(id), c.handshake) << c.host << " " << c.port;
    if (c.handshake == 0) {
      EXPECT_EQ(ssl.Write(id, "velquor\n"), 8);
      const int32_t n = ssl.Read(id, 64);
      ASSERT_GT(n, 0);
      // "velquor" reversed; the reply can only be right if the bytes went through the session in
      // both directions.
      EXPECT_EQ(Get(kBuf, 7), "rouqlev");
    }
    EXPECT_EQ(ssl.Shutdown(id), 0);
    Words(kIn, {uint32_t(s)});
    Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0);
  }
  // Four sessions at most; bad ids and sockets.
  std::vector<int32_t> ids;
  // The ids 1 to 4 also show that the sessions above gave their slots back, since four more would
  // not fit otherwise.
  for (int i = 0; i < 4; ++i) ids.push_back(ssl.New("localhost"));
  EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3, 4}));
  // A fifth fails; the guest's name reaches the log with its control bytes escaped.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ssl.New("local\x01host\n"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[net] SSL_NEW host=local\\x01host\\x0A FAILED: all 4 session slots in use\n");
  // Each error has its own number: -5 for a socket index that isn't open, -8 for an id that names
  // no session and -1 for an unknown command.
  EXPECT_EQ(ssl.Connect(1, 17), -5);
  EXPECT_EQ(ssl.Handshake(9), -8);
  EXPECT_EQ(ssl.Call(17, 1, 0, {{kRet, 4}}), -1);
  for (int32_t id : ids) ssl.Shutdown(id);
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(SslSessions, PeerCloseAndAuthenticationRequestsInOnePiece) {
  LoopbackPeer closer, recorder;
  // unwrap sends TLS's own closing message, so the client sees an orderly end and not a dropped
  // connection.
  ASSERT_TRUE(closer.StartPython(PythonTlsServer("        t.unwrap(); c.close()")));
  // One recv returns at most one TLS record, so the printed sizes show how the client's writes
  // were grouped.
  ASSERT_TRUE(recorder.StartPython(PythonTlsServer(R"PY(
        sizes = []
        while True:
            d = t.recv(65536)
            if not d: break
            sizes.append(len(d))
        print(" ".join(map(str, sizes)), flush=True)
)PY")));
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  Ssl ssl;
  // Connects and completes a handshake, returning the session id. The socket comes back through
  // the reference because the caller has to close it separately.
  const auto session = [&](uint16_t port, int32_t& socket) {
    socket = NewSocket(top);
    EXPECT_EQ(Connect(ctx, top, socket, port), 0);
    const int32_t id = ssl.New("localhost");
    EXPECT_EQ(ssl.Connect(id, socket), 0);
    EXPECT_EQ(ssl.Handshake(id), 0);
    return id;
  };
  int32_t s = 0;
  int32_t id = session(closer.port(), s);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ssl.Read(id, 64), -6);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FAILED ssl_err=-6 (peer closed)"), std::string::npos);
  ssl.Shutdown(id);
  Words(kIn, {uint32_t(s)});
  Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0);

  // Names the hosts whose writes are gathered; localhost is the host that each session below asks
  // for.
  NetworkHle::CurrentSettings().coalescedHostPrefixes = {"localhost"};
  const std::string big(17000, 'x');
  struct Case {
    std::vector<std::string> writes;
    std::string arrived;
  };
  // The first POST is held until its headers and announced body are complete: 19 + 30 + 4 = 53
  // bytes in one piece. Without Content-Length it is held only to the end of the headers, 19 + 11
  // = 30, and the tail follows alone. A GET is not held, so its 16 and 2 bytes arrive apart.
  const Case cases[] = {
      {{"POST /ac HTTP/1.1\r\n", "Content-Length: 4\r\nHost: a\r\n\r\n", "body"}, "53"},
      {{"POST /ac HTTP/1.1\r\n", "Host: a\r\n\r\n", "tail"}, "30 4"},
      {{"POST /ac HTTP/1.1\r\nContent-Length: 99999\r\n\r\n", big}, "16384 16384 16384 16384 1 ..."},
      {{"GET / HTTP/1.1\r\n", "\r\n"}, "16 2"},
  };
  for (const Case& c : cases) {
    id = session(recorder.port(), s);
    // Each write reports its full size at once, even while its bytes are being held back.
    for (const std::string& w : c.writes) EXPECT_EQ(ssl.Write(id, w), int32_t(w.size()));
    ssl.Shutdown(id);
    Words(kIn, {uint32_t(s)});
    Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0);
    // The recorder prints only when the connection ends, so the shutdown and close above must come
    // first or this read would block.
    const std::string line = recorder.ReadLine();
    // The dots mark the row whose split is not fixed. Its sizes are added up instead and must come
    // to 44 + 17000 = 17044.
    if (c.arrived.find("...") != std::string::npos) {
      // Flushed at once past 16384 bytes: everything arrived, no byte held.
      size_t total = 0;
      for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        total += std::stoul(line.substr(at, end - at));
        at = end + 1;
      }
      EXPECT_EQ(total, c.writes[0].size() + big.size()) << line;
    } else {
      EXPECT_EQ(line, c.arrived);
    }
  }
  NetworkHle::CurrentSettings().coalescedHostPrefixes.clear();
  NetworkHle::CleanupAllWiiSockets();
  Network_HLE_Close(top);
}

TEST(SslSessions, AGreetingSentWithTheLastHandshakeFlightIsReadAtOnce) {
  // The server finishes its handshake in memory and sends its last flight
  // and a greeting in one piece: the greeting is already with the client when
  // its handshake ends, and no further byte comes until the client writes.
  const auto server = [](const char* version) {
    // The server's TLS runs on memory buffers, so the script decides when bytes leave. The
    // greeting is written before the last out.read(), which puts it in the same send as whatever
    // the handshake still had to say. Afterwards the server only reads.
    return R"PY(
import socket, ssl
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(")PY" + (g_tmp / "trusted.pem").string() + R"PY(", ")PY" + (g_tmp / "trusted.key").string() +
           R"PY(")
ctx.minimum_version = ctx.maximum_version = ssl.TLSVersion.)PY" + version + R"PY(
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    into, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    t = ctx.wrap_bio(into, out, server_side=True)
    try:
        while True:
            try:
                t.do_handshake()
                break
            except ssl.SSLWantReadError:
                c.sendall(out.read())
                d = c.recv(65536)
                if not d: raise EOFError
                into.write(d)
        t.write(b"greetings, traveller\n")
        c.sendall(out.read())
        print(t.version(), flush=True)
        while c.recv(65536): pass
    except Exception as e:
        print("error", e, flush=True)
    c.close()
)PY";
  };
  CpuContext ctx{};
  const int32_t top = Open("/dev/net/ip/top");
  Ssl ssl;
  // The first text is python's enum name, used to pin the server to one version; the second is
  // what t.version() prints once the handshake is done.
  for (const auto& [version, name] : {std::pair{"TLSv1_2", "TLSv1.2"}, std::pair{"TLSv1_3", "TLSv1.3"}}) {
    LoopbackPeer peer;
    ASSERT_TRUE(peer.StartPython(server(version))) << version;
    const int32_t s = NewSocket(top);
    ASSERT_EQ(Connect(ctx, top, s, peer.port()), 0);
    const int32_t id = ssl.New("localhost");
    ASSERT_EQ(ssl.Connect(id, s), 0);
    ASSERT_EQ(ssl.Handshake(id), 0) << version;
    // All 21 bytes of the greeting. They may already have been taken off the socket, so a read
    // that first waited for the socket to become readable could wait in vain.
    EXPECT_EQ(ssl.Read(id, 64), 21) << version;
    EXPECT_EQ(Get(kBuf, 21), "greetings, traveller\n") << version;
    EXPECT_EQ(peer.ReadLine(), name);
    ssl.Shutdown(id);
    Words(kIn, {uint32_t(s)});
    Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0);
  }
  Network_HLE_Close(top);
}

namespace {

// A network namespace of this child's own with its loopback up, so ports 80
// and 443 can be bound without touching the machine's.
bool EnterOwnNetworkNamespace() {
  // With enough privilege a network namespace alone will do; otherwise a user namespace is made
  // along with it, in which this process may act as root and so bind low ports and bring the
  // loopback up.
  if (unshare(CLONE_NEWNET) != 0) {
    // Read before the second unshare, because inside a new user namespace the ids read as the
    // overflow id until the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied,
    // so this line must come before that one.
    corvath::testing::WriteFile("/proc/self/setgroups", "deny");
    // Maps one id: "0 1000 1" would make user 1000 outside user 0 inside.
    corvath::testing::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    corvath::testing::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  // A new network namespace starts with its loopback down. The flags are read first and IFF_UP is
  // added to them, so the others keep their values.
  std::strcpy(request.ifr_name, "lo");
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) close(fd);
  return up;
}

// A python3 listener on a fixed port: each connection's bytes until the peer
// closes (or, with `once`, its first arrival) printed as hex, one line each.
std::string FixedPortRecorder(uint16_t port, bool once) {
  // With `once` the listener closes after the first arrival, which ends a TLS client's wait for an
  // answer that a plain listener will not give. A connection that closes without sending prints an
  // empty line.
  return "import socket\n"
         "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(4)\n"
         "print(s.getsockname()[1], flush=True)\n"
         "while True:\n"
         "    c, _ = s.accept(); got = b''\n"
         "    while True:\n"
         "        d = c.recv(65536)\n"
         "        got += d\n"
         "        if not d or " + (once ? "True" : "False") + ": break\n"
         "    print(got.hex(), flush=True); c.close()\n";
}

}  // namespace

TEST(SslSessions, SiblingProductReroutesListedHostsFrom443ToPlainPort80) {
  const auto r = RunInChild([] {
    // 77 is the exit code for an environment that can't run this test; the parent turns it into
    // its namespace notice below. A failed start of either recorder uses it too.
    if (!EnterOwnNetworkNamespace()) return 77;
    LoopbackPeer tlsPort, plainPort;
    if (!tlsPort.StartPython(FixedPortRecorder(443, true)) || !plainPort.StartPython(FixedPortRecorder(80, false)))
      return 77;
    CpuContext ctx{};
    const int32_t top = Open("/dev/net/ip/top");
    Ssl ssl;
    int failures = 0;
    // Counts the failures and prints them to stderr; the count becomes the child's exit code, and
    // the parent shows the text when it isn't 0.
    const auto check = [&](bool ok, const char* what) {
      if (!ok) std::fprintf(stderr, "FAILED: %s\n", what), ++failures;
    };
    // 0: the base product; 1: the sibling product with the reroute's hosts;
    // 2: the sibling product with only the coalescing's hosts, which never reroute.
    for (int kind : {0, 2, 1}) {
      // Kinds 1 and 2 both run as the sibling product and differ only in which host list names
      // localhost, so a reroute in kind 2 would mean that the wrong list was used.
      g_productKind = kind ? 1 : 0;
      const std::vector<std::string> hosts = {"localhost"}, none;
      NetworkHle::CurrentSettings().plainHostFragments = kind == 2 ? none : hosts;
      NetworkHle::CurrentSettings().coalescedHostPrefixes = kind == 2 ? hosts : none;
      const int32_t s = NewSocket(top);
      check(Connect(ctx, top, s, 443) == 0, "connect 443");
      const int32_t id = ssl.New("localhost");
      testing::internal::CaptureStderr();
      check(ssl.Connect(id, s) == 0, "ssl connect");
      const std::string log = testing::internal::GetCapturedStderr();
      const int32_t handshake = ssl.Handshake(id);
      if (kind != 1) {
        // The base product always speaks TLS: a client hello reaches 443.
        check(log.empty(), "no reroute line");
        check(handshake != 0, "handshake against a plain listener fails");
        // 16 is the TLS handshake record type and 03 the major version, in hex as the recorder
        // prints them.
        check(tlsPort.ReadLine().rfind("1603", 0) == 0, "TLS record at 443");
      } else {
        // The captured log doubles as the failure message, so a mismatch shows the text that was
        // printed.
        check(log == "[net] warning: TLS to localhost rerouted to plain text on port 80\n", log.c_str());
        // Succeeds against a listener that speaks no TLS, so no handshake bytes can have been
        // needed.
        check(handshake == 0, "plain-text handshake");
        check(ssl.Write(id, "velquor\n") == 8, "plain write");
      }
      ssl.Shutdown(id);
      // Closing the socket is what makes the port 80 recorder print its line, as it reads until
      // the peer closes; the checks below depend on it.
      Words(kIn, {uint32_t(s)});
      Network_HLE_Ioctl(top, 3, kIn, 4, 0, 0);
      if (kind == 1) {
        check(tlsPort.ReadLine().empty(), "nothing sent to 443 once rerouted");
        // The hex of "velquor" and its newline, 8 bytes, just as they were written.
        check(plainPort.ReadLine() == "76656c71756f720a", "the bytes in the clear at port 80");
      }
    }
    NetworkHle::CurrentSettings().plainHostFragments.clear();
    NetworkHle::CleanupAllWiiSockets();
    Network_HLE_Close(top);
    return failures;
  });
  if (r.exitCode == 77) CORVATH_NAMESPACE_UNAVAILABLE("no network namespace of our own with ports 80 and 443");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}
