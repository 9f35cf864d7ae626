// Guest state dumps. This binary links a small symbol map of its own in place
// of the generated one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/guest_symbol_map.h"
#include "runtime/core/memory.h"
#include "runtime/core/translated_function_registry.h"

// The three definitions must agree: the count matches both arrays, and an address and its name
// share an index. The explicit extern gives these constants external linkage, which a
// namespace-scope const lacks by default, so the runtime can link to them.
extern const uint32_t kGuestMapSymbolCount = 2;
extern const uint32_t kGuestMapSymbolAddresses[] = {0x80006000, 0x80008000};
extern const char* const kGuestMapSymbolNames[] = {"SymA", "SymB"};

namespace {

void Noop(CpuContext*) {}

// Sets up guest memory and two known functions once, before the first test. The function at
// 0x80008000 has a symbol at the same address, while the one at 0x80009000 has its nearest symbol
// 0x1000 below, which gives the annotation cases both situations.
class Layout : public ::testing::Environment {
 public:
  void SetUp() override {
    Memory::Init(Memory::Config::WiiDefaults());
    for (uint32_t a : {0x80008000u, 0x80009000u}) {
      // Static, so the c_str() pointers handed to the registry stay valid after SetUp returns. The
      // comparison picks slot 0 for 0x80008000 and slot 1 for 0x80009000, so neither string
      // overwrites the other.
      static std::string names[2];
      std::string& name = names[a == 0x80009000u];
      name = "func_" + Hex32(a);
      TranslatedFunctionRegistry::Register({a, name.c_str(), 0, 0, 0, reinterpret_cast<const void*>(&Noop), &Noop, 0,
                                            kTranslatedKindBase});
    }
  }
};
// Added during static construction, before the tests run; googletest takes ownership of the
// object.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new Layout);

std::string Value(std::string_view label, uint32_t v) {
  std::ostringstream out;
  PrintGuestValue(out, label, v);
  return out.str();
}

}  // namespace

TEST(GuestStateDump, Hex32AndAnnotations) {
  EXPECT_EQ(Hex32(0x1f), "0000001F");
  struct Case {
    const char* label;
    uint32_t value;
    const char* expected;
  };
  // 0x47414D45 is the bytes 47 41 4D 45, which read as GAME, whereas 0x12345678 starts with an
  // unprintable byte and gets no text. The last value is 0x17000 past the function at 0x80009000,
  // beyond the 0x10000 limit.
  const Case cases[] = {
      {"r3", 0x47414D45, " r3=0x47414D45('GAME')"},
      {"", 0x12345678, " 0x12345678"},
      {"x", 0x80006010, " x=0x80006010<SymA+0x10>"},           // a symbol, no function
      {"x", 0x80006000, " x=0x80006000<SymA+0x0>"},
      {"x", 0x80008000, " x=0x80008000<SymB>"},                // function with a symbol at it
      {"x", 0x80009000, " x=0x80009000<func_80009000>"},       // function, symbol lies below it
      {"x", 0x80009010, " x=0x80009010<func_80009000+0x10>"},  // nearest function
      {"x", 0x80008004, " x=0x80008004<SymB+0x4>"},            // nearest function at the symbol
      {"x", 0x80020000, " x=0x80020000"},                      // nothing within 64 KiB
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.label, c.value), c.expected);
}

// Covers a string too short for a hint, a plain one, a long one and one broken by a control byte.
// The 60-character run is printed as its first 48 characters (the alphabet, then A to V) followed
// by dots.
TEST(GuestStateDump, StringHints) {
  std::memcpy(Memory::GetPointer(0x80100000, 3), "ab", 3);
  // The sizes count the terminating zero, so the string ends where intended whatever the memory
  // held before.
  std::memcpy(Memory::GetPointer(0x80100010, 6), "Hello", 6);
  uint8_t* long_run = Memory::GetPointer(0x80100100, 61);
  for (int i = 0; i < 60; ++i) long_run[i] = uint8_t('A' + i % 26);
  long_run[60] = 0;
  std::memcpy(Memory::GetPointer(0x80100200, 5), "ab\x01z", 5);
  EXPECT_EQ(Value("p", 0x80100000), " p=0x80100000");
  EXPECT_EQ(Value("p", 0x80100010), " p=0x80100010(\"Hello\")");
  EXPECT_EQ(Value("p", 0x80100100), " p=0x80100100(\"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUV...\")");
  EXPECT_EQ(Value("p", 0x80100200), " p=0x80100200");
  EXPECT_EQ(Value("p", 0x70000000), " p=0x70000000");  // unreadable
}

TEST(GuestStateDump, Backchain) {
  auto chain = [](uint32_t sp) {
    std::ostringstream out;
    DumpGuestBackchain(out, sp);
    return out.str();
  };
  EXPECT_EQ(chain(0), "");
  Memory::Write32(0x80200000, 0);
  EXPECT_EQ(chain(0x80200000), "[runtime] Stack backchain:\n[runtime]   #0 sp=0x80200000 prev=(unmapped)\n");
  // The size is the unsigned difference prev - sp, so a chain going down by 0x100 wraps to
  // 0xFFFFFF00.
  Memory::Write32(0x80200100, 0x80200000);  // downwards: printed, then the walk stops
  EXPECT_EQ(chain(0x80200100), "[runtime] Stack backchain:\n[runtime]   #0 sp=0x80200100 prev=0x80200000 size=0xFFFFFF00\n");
  // Twenty ascending frames of 0x40 bytes: only #0 to #11 are printed.
  for (uint32_t k = 0; k < 20; ++k) {
    // The first word of a frame links to the next frame and the second holds a return address.
    Memory::Write32(0x80300000 + 0x40 * k, 0x80300000 + 0x40 * (k + 1));
    Memory::Write32(0x80300000 + 0x40 * k + 4, 0x80009010);
  }
  const std::string text = chain(0x80300000);
  // Frame 11 starts at 0x80300000 + 11 * 0x40 = 0x803002C0. Tail offsets count back from prev:
  // 0x80300300 - 0x40 is the frame's own first word, which holds 0x80300300.
  EXPECT_NE(text.find("[runtime]   #11 sp=0x803002C0 prev=0x80300300 size=0x40 savedLR=0x80009010<func_80009000+0x10>"
                      " tail: -40=0x80300300 -3C=0x80009010"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("#12"), std::string::npos);
  // These words lie at 0x80300300, the prev of the last printed frame, so the dump still shows
  // where the chain would go on.
  EXPECT_NE(text.find(" +00=0x80300340 +04=0x80009010\n"), std::string::npos) << text;
}

TEST(GuestStateDump, CpuStateLayout) {
  std::ostringstream none;
  SystemBridge::DumpCpuState(none, nullptr);
  EXPECT_EQ(none.str(), "[runtime] CPU context unavailable; registers could not be dumped.\n");

  CpuContext ctx{};
  // The low byte of each value is the register number, so a swapped register shows up in the text:
  // r12 prints 0x10C and r31 prints 0x11F.
  for (int k = 0; k < 32; ++k) ctx.r[k] = 0x100 + k;
  // Replaces the loop's value for r1. With the stack unreadable, the stack words stay empty and
  // the chain ends at its first frame, which keeps the expected text short.
  ctx.r[1] = 0x70000000;  // unmapped stack
  ctx.pc = 0x80009000;
  ctx.lr = 0x80006010;
  ctx.cr = 0x22000000;
  std::ostringstream out;
  SystemBridge::DumpCpuState(out, &ctx);
  const std::string text = out.str();
  // rfind with start 0 can match at the very beginning only, so this is a prefix check.
  EXPECT_EQ(text.rfind("[runtime] Guest refs: pc=0x80009000<func_80009000> lr=0x80006010<SymA+0x10> ctr=0x00000000"
                       " r12=0x0000010C r3=0x00000103",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\n[runtime] Stack words:\n[runtime] Stack backchain:\n[runtime]   #0 sp=0x70000000 "
                      "prev=(unmapped)\n[runtime] PC=0x80009000 LR=0x80006010 CTR=0x00000000 CR=0x22000000 "
                      "XER=0x00000000\n[runtime] SRR0=0x00000000 SRR1=0x00000000\n[runtime] SP(r1)=0x70000000 "
                      "R2=0x00000102 R13=0x0000010D\n[runtime] GPR00-07: r00=0x00000100 r01=0x70000000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[runtime] GPR24-31: r24=0x00000118 r25=0x00000119 r26=0x0000011A r27=0x0000011B "
                      "r28=0x0000011C r29=0x0000011D r30=0x0000011E r31=0x0000011F\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Active translated target"), std::string::npos);

  // A running translated function other than pc is named and flagged.
  RecompMod::g_currentTranslatedExecutionAddress = 0x80008000;
  std::ostringstream active;
  SystemBridge::DumpCpuState(active, &ctx);
  // Put back to 0 because the variable is global and would otherwise add the active-target line to
  // later dumps.
  RecompMod::g_currentTranslatedExecutionAddress = 0;
  EXPECT_EQ(active.str().rfind("[runtime] Active translated target:  guest=0x80008000<SymB>\n[runtime] Guest refs:", 0),
            0u)
      << active.str();
  EXPECT_NE(active.str().find("[runtime] Note: active translated target differs from ctx->pc"), std::string::npos);
}

TEST(GuestStateDump, StackHintsAndCodeRefs) {
  const uint32_t sp = 0x80400000;
  // Clears 0x200 words (0x800 bytes), enough to cover the entries at 0x400 and 0x404, so that
  // leftovers cannot appear as code references.
  for (uint32_t k = 0; k < 0x200; ++k) Memory::Write32(sp + 4 * k, 0);
  Memory::Write32(sp + 0x8, 0x80009000);
  Memory::Write32(sp + 0x400, 0x80009ABC);
  Memory::Write32(sp + 0x404, 0x80020000);  // too far from any function
  std::ostringstream out;
  DumpGuestStackHints(out, sp);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("[runtime] Stack words: +00=0x00000000 +04=0x00000000 +08=0x80009000 +0C=0x00000000", 0), 0u);
  // The newline right after the +400 entry matters: it shows that 0x80020000 at +404 was dropped.
  EXPECT_NE(text.find("\n[runtime] Stack code refs: +8: 0x80009000<func_80009000> +400: 0x80009ABC<func_80009000+0xABC>\n"),
            std::string::npos)
      << text;
}

// Both the context and the target address must be given, or nothing is printed. The empty stream
// is then reused, so the next message can be checked as a prefix.
TEST(GuestStateDump, CrashHeuristics) {
  CpuContext ctx{};
  const uint32_t zero = 0, bad = 0x41424344;
  std::ostringstream out;
  SystemBridge::DumpCrashHeuristics(out, &ctx, nullptr);
  SystemBridge::DumpCrashHeuristics(out, nullptr, &bad);
  EXPECT_EQ(out.str(), "");
  SystemBridge::DumpCrashHeuristics(out, &ctx, &bad);
  EXPECT_EQ(out.str().rfind("[runtime] The guest jumped to 0x41424344, which is not a translated function entry.", 0), 0u);
  std::ostringstream nul;
  // The context is still zeroed, so r3 is 0 and the null-this note appears; setting r3 to 1 below
  // must remove it.
  SystemBridge::DumpCrashHeuristics(nul, &ctx, &zero);
  EXPECT_NE(nul.str().find("[runtime] The guest jumped to address 0 - almost always"), std::string::npos);
  EXPECT_NE(nul.str().find("[runtime] r3 (the C++ 'this' pointer) is NULL at the call."), std::string::npos);
  ctx.r[3] = 1;
  std::ostringstream withThis;
  SystemBridge::DumpCrashHeuristics(withThis, &ctx, &zero);
  EXPECT_EQ(withThis.str().find("r3 (the C++"), std::string::npos);
}

TEST(GuestStateDump, MemorySnapshots) {
  // The process id keeps runs that share a temporary folder apart.
  const std::filesystem::path root = std::filesystem::path(::testing::TempDir()) / ("dump-" + std::to_string(getpid()));
  const std::filesystem::path file = root / "logs" / "run" / "mem1.bin";
  Memory::Write32(0x80000010, 0x11223344);
  // The last word of MEM2: 0x97FFFFFC - 0x90000000 = 0x7FFFFFC, four bytes short of the
  // 0x8000000-byte file. Reading it back shows that the snapshot reaches the end.
  Memory::Write32(0x97FFFFFC, 0x55667788);
  std::ostringstream log;
  SystemBridge::WriteGuestMemorySnapshot(log, file);
  EXPECT_EQ(log.str(), "[runtime] MEM1 snapshot written to " + file.string() + "\n[runtime] MEM2 snapshot written to " +
                           file.string() + ".mem2\n");
  EXPECT_EQ(std::filesystem::file_size(file), 0x1800000u);
  EXPECT_EQ(std::filesystem::file_size(file.string() + ".mem2"), 0x8000000u);
  std::ifstream mem1(file, std::ios::binary), mem2(file.string() + ".mem2", std::ios::binary);
  char b[4];
  mem1.seekg(0x10);
  mem1.read(b, 4);
  // The file holds guest byte order, so the most significant byte comes first.
  EXPECT_EQ(std::string(b, 4), "\x11\x22\x33\x44");
  mem2.seekg(0x7FFFFFC);
  mem2.read(b, 4);
  EXPECT_EQ(std::string(b, 4), "\x55\x66\x77\x88");
  // The snapshot call had to create these folders itself, and they must be open to their owner
  // alone.
  for (const auto& folder : {root / "logs", root / "logs" / "run"}) {
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  std::filesystem::remove_all(root);
}
