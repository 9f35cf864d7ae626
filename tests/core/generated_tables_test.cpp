// The generator's output for sample.manifest, registered during static
// construction like a real translation, and the registry before publication.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "runtime/core/contract.h"
#include "tests/support/process.h"
#include "tools/dispatch_tables/tablegen.h"

int g_called = 0;
void func_80003100(CpuContext*) { g_called = 0x3100; }
// Spoils f30 and f31, the two registers its mask 0xC0000000 names (bits 31 and 30), so the test
// below can see whether the call put them back.
void func_80003104(CpuContext* ctx) {
  g_called = 0x3104;
  ctx->f[30] = -1;
  ctx->f[31] = -1;
}
void func_80007FF0(CpuContext*) { g_called = 0x7FF0; }
void func_8000A000(CpuContext*) { g_called = 0xA000; }
void func_81800040(CpuContext*) { g_called = 0x40; }
void StandIn_8000b100(CpuContext*) { g_called = 0xB100; }

namespace {

void Native(CpuContext*) { g_called = 0x4E; }

void RegisterNativeAt(uint32_t address) {
  TranslatedFunctionRegistry::Register({address, "Native_Gc", 0, 0, 0, reinterpret_cast<const void*>(&Native),
                                        &Native, 1, kTranslatedKindNative});
}

// What the runtime registers where the table carries an unregistered row.
void RegisterStandIn() {
  TranslatedFunctionRegistry::Register({0x8000B100, "StandIn_8000b100", 0, 0, 0,
                                        reinterpret_cast<const void*>(&StandIn_8000b100), &StandIn_8000b100, 1,
                                        kTranslatedKindBase});
}

// The parent process just looks at the unfinalized state; Finalize runs in child processes, so the
// registry here stays unpublished for the other tests.
TEST(GeneratedTablesTest, RowsRegisterAndTheTableMatchesAtFinalize) {
  const TranslatedFunctionInfo* masked = TranslatedFunctionRegistry::FindByAddressPtrSlow(0x80003104);
  ASSERT_NE(masked, nullptr);
  EXPECT_STREQ(masked->name, "func_80003104");
  EXPECT_EQ(masked->fprMask, 0xC0000000u);
  EXPECT_EQ(masked->kind, kTranslatedKindBase);
  EXPECT_EQ(TranslatedFunctionRegistry::FindByAddressPtrSlow(0x80007FF0)->flags, 1);
  const StaticIndirectDispatchTable* table = g_publishedStaticIndirectDispatchTable.load();
  ASSERT_NE(table, nullptr);
  EXPECT_STREQ(table->profile, "base");
  // The five are 0x80003100, 0x80003104, 0x80007FF0, 0x8000B100 and 0x81800040; 0x8000A000 is the
  // one left out.
  EXPECT_EQ(table->count, 5u) << "the native-owned row stays out";
  EXPECT_EQ(TranslatedFunctionRegistry::FindByAddressPtrSlow(0x8000B100), nullptr) << "an unregistered row";
  // The table row already points at the function although the registry does not know the address
  // yet.
  EXPECT_EQ(LookupStaticIndirectDispatch(table, 0x8000B100)->invoke, &StandIn_8000b100);
  EXPECT_EQ(LookupStaticIndirectDispatch(table, 0x8000A000), nullptr);
  EXPECT_EQ(LookupStaticIndirectDispatch(table, 0x81800040)->invoke, &func_81800040);
  EXPECT_EQ(TranslatedFunctionRegistry::FindRawByAddressPtrSlow(0x80003100), nullptr) << "not yet published";

  const auto finalized = corvath::testing::RunInChild([table] {
    // Finalize needs both registrations: a native owner for the address the table omits, and a
    // function for the row the manifest marks unregistered. The two children further down each
    // leave one out and expect the matching error.
    RegisterNativeAt(0x8000A000);
    RegisterStandIn();
    TranslatedFunctionRegistry::Finalize();
    CpuContext ctx{};
    // Every register holds its own index, so f30 and f31 reading 30 and 31 after the callee wrote
    // -1 proves they were restored around the call.
    for (int i = 0; i < 32; ++i) ctx.f[i] = i;
    InvokeIndirectCpu(0x80003104, &ctx);
    if (g_called != 0x3104 || ctx.f[31] != 31 || ctx.f[30] != 30) return 2;
    InvokeIndirectCpu(0x8000A000, &ctx);
    if (g_called != 0x4E) return 3;
    InvokeIndirectCpu(0x8000B100, &ctx);
    if (g_called != 0xB100) return 5;
    // Comparing addresses shows that the published lookup hands out the generated table's own
    // entry and not a copy. The distinct exit codes tell which step failed.
    return TranslatedFunctionRegistry::FindRawByAddressPtrSlow(0x80003100) == &table->entries[0] ? 0 : 4;
  });
  EXPECT_EQ(finalized.exitCode, 0) << finalized.err;

  const auto stale = corvath::testing::RunInChild([] {
    RegisterStandIn();
    try {
      TranslatedFunctionRegistry::Finalize();  // nothing owns 0x8000A000 yet the table leaves it out
    } catch (const std::runtime_error& e) {
      std::fputs(e.what(), stderr);
      // 3 means Finalize threw with nothing published; 4 would mean it threw after the lookup had
      // been marked as published.
      return TranslatedFunctionRegistry::lookupPublished_ ? 4 : 3;
    }
    return 0;
  });
  EXPECT_EQ(stale.exitCode, 3);
  EXPECT_NE(stale.err.find("Generated indirect dispatch profile 'base' omits translated winner 0x8000a000"),
            std::string::npos)
      << stale.err;

  // The mirror case: 0x8000A000 has its native owner, but the table row for 0x8000B100 has no
  // registration behind it.
  const auto unowned = corvath::testing::RunInChild([] {
    RegisterNativeAt(0x8000A000);
    try {
      TranslatedFunctionRegistry::Finalize();  // nobody registered the unregistered row's address
    } catch (const std::runtime_error& e) {
      std::fputs(e.what(), stderr);
      return 3;
    }
    return 0;
  });
  EXPECT_EQ(unowned.exitCode, 3);
  EXPECT_NE(unowned.err.find("Generated indirect dispatch target 0x8000b100 is not registered for profile 'base'"),
            std::string::npos)
      << unowned.err;
}

// Runs without Finalize, so calls have to follow the registry as it changes. The native
// registration for 0x80003100 must win over the base row at once, for direct and indirect calls
// alike, even though the direct call has its address fixed at compile time.
TEST(GeneratedTablesTest, BeforePublicationEveryCallAsksTheRegistry) {
  const auto result = corvath::testing::RunInChild([] {
    CpuContext ctx{};
    ctx.r[1] = 0x81700000;
    InvokeIndirectCpu(0x80003100, &ctx);
    if (g_called != 0x3100) return 2;
    if (!IsBaseTranslatedCpuTargetActive<0x80003100u>()) return 3;
    InvokeDirectCpu<0x80003100u>(&ctx);
    if (g_called != 0x3100) return 4;
    RegisterNativeAt(0x80003100);  // a replacement arriving late in static construction
    if (IsBaseTranslatedCpuTargetActive<0x80003100u>()) return 5;
    InvokeDirectCpu<0x80003100u>(&ctx);
    if (g_called != 0x4E) return 6;
    InvokeIndirectCpu(0x80003100, &ctx);
    if (g_called != 0x4E) return 7;
    return 0;
  });
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The first two registrations let Finalize succeed, so the abort can come from the last one alone.
// The child is expected to die by signal, and its return value is not reached.
TEST(GeneratedTablesTest, LateRegistrationThroughTheProcessRegistryAborts) {
  const auto result = corvath::testing::RunInChild([] {
    RegisterNativeAt(0x8000A000);
    RegisterStandIn();
    TranslatedFunctionRegistry::Finalize();
    RegisterNativeAt(0x8000B000);
    return 0;
  });
  EXPECT_EQ(result.signal, SIGABRT);
  EXPECT_NE(result.err.find("[runtime] ERROR: Attempted to register function after registry was finalized: "
                            "0x8000b000 'Native_Gc'\n"),
            std::string::npos)
      << result.err;
}

TEST(GeneratedTablesTest, ManifestErrorsNameTheLine) {
  // Each pair is a manifest and the exact error it must raise. The second line of the first case
  // fails because 0x80000002 leaves 2 when divided by 4; the duplicate case reports the address
  // instead of a line.
  const std::pair<const char*, const char*> cases[] = {
      {"0x80000000 f - 0\n0x80000002 g - 0\n", "manifest line 2: address is not a multiple of 4"},
      {"0x80000000 f\n", "manifest line 1: expected <address> <function> <fpr mask or -> <flags>"},
      {"0x8000000G f - 0\n", "manifest line 1: bad address"},
      {"0x80000000 f 0xZZ 0\n", "manifest line 1: bad fpr mask"},
      {"0x80000000 f - x\n", "manifest line 1: bad number"},
      {"0x80000000 f - 0 extern\n", "manifest line 1: unknown marker (expected \"native\" or \"unregistered\")"},
      {"0x80000000 f - 0\n# again\n0x80000000 g - 0\n", "manifest lists address 0x80000000u twice"},
  };
  for (const auto& [text, error] : cases) {
    std::istringstream in(text);
    try {
      corvath::tablegen::ParseManifest(in);
      // Reached when the parser accepts a bad manifest; the text shows which one.
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), error);
    }
  }
}

}  // namespace
