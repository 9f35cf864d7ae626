/*
 * Exercises the table that maps guest addresses to host functions, from registration through
 * Finalize to lookup. Records compete for an address by priority, kind and stamp, and Finalize
 * checks the winners against a generated dispatch table before raw lookups start to answer. Small
 * hand-built sets cover the ranking rules, the duplicate reports and each rejection message, and a
 * synthetic set of about sixty thousand rows covers the full size. Registration must come before
 * Finalize; the last test runs violations in child processes because they abort.
 */
#include "runtime/core/translated_function_registry.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/dispatch_tables/synthetic_set.h"
#include "tools/dispatch_tables/tablegen.h"

namespace {

using corvath::tablegen::BuildTables;
using corvath::tablegen::BuiltTables;
using corvath::tablegen::ManifestRow;

// The three functions serve only as distinct addresses. Checks against &FnNative or &FnB would
// prove nothing if two of them shared one address.
void FnA(CpuContext*) {}
void FnB(CpuContext*) {}
void FnNative(CpuContext*) {}

// A priority of 0 stands for the default of the kind; the cases below show 0 for base, 100 for
// mods and 10000 for natives. The argument order differs from the field order, and fn also serves
// as the host address that FindByHostAddress searches.
TranslatedFunctionInfo Record(uint32_t address, uint8_t kind, uint32_t priority = 0, uint64_t stamp = 0,
                              const char* name = "f", GuestInvokeFn fn = &FnA, uint32_t mask = 0, uint8_t flags = 0) {
  return {address, name, stamp, priority, mask, reinterpret_cast<const void*>(fn), fn, flags, kind};
}

struct WinnerCase {
  const char* what;
  std::vector<TranslatedFunctionInfo> records;  // all at 0x80001000, registered in order
  size_t winner;                                // index into records
  // Counts the times a later record displaced the current winner; a later record that loses adds
  // nothing.
  uint64_t takeOvers;
};

// Effective priority decides first, then the rank of the kind, then the larger stamp within a
// kind; on a full tie the earlier record stays. Example: a mod with its default 100 loses to a
// base record at 200, but wins against a base record at 100 by rank.
TEST(TranslatedFunctionRegistryTest, WinnerRules) {
  constexpr uint32_t a = 0x80001000;
  const std::vector<WinnerCase> cases = {
      {"native over base (10000 > 0)", {Record(a, 0), Record(a, 2)}, 1, 1},
      {"base after native stays out", {Record(a, 2), Record(a, 0)}, 0, 0},
      {"equal priority and rank: first of kinds 0 and 3", {Record(a, 0), Record(a, 3)}, 0, 0},
      {"kind 7 ranks with base: first stays", {Record(a, 7), Record(a, 0)}, 0, 0},
      {"same kind, larger stamp wins", {Record(a, 0, 0, 0), Record(a, 0, 0, 5)}, 1, 1},
      {"same kind, smaller stamp loses", {Record(a, 0, 0, 5), Record(a, 0, 0, 0)}, 0, 0},
      {"explicit priority beats kind rank", {Record(a, 1), Record(a, 0, 200)}, 1, 1},
      {"mod default 100 beats a native at 50", {Record(a, 2, 50), Record(a, 1)}, 1, 1},
      {"equal priority 100: mod's rank beats base", {Record(a, 0, 100), Record(a, 1)}, 1, 1},
      {"priorities compare unsigned", {Record(a, 2), Record(a, 0, 0x80000000u)}, 1, 1},
      {"later stamp cannot beat a native", {Record(a, 0), Record(a, 2), Record(a, 0, 0, 5)}, 1, 1},
  };
  for (const WinnerCase& c : cases) {
    SCOPED_TRACE(c.what);
    TranslatedFunctionTable table;
    for (const auto& r : c.records) table.Register(r);
    // Losing records are still kept and counted; only exact duplicates are dropped, as the next
    // test shows.
    ASSERT_EQ(table.RecordCount(), c.records.size());
    const TranslatedFunctionInfo* w = table.FindByAddress(a);
    ASSERT_NE(w, nullptr);
    // Within a case no two records share both kind and stamp, so this pair identifies the winner.
    EXPECT_EQ(w->kind, c.records[c.winner].kind);
    EXPECT_EQ(w->stamp, c.records[c.winner].stamp);
    EXPECT_EQ(table.PriorityOverrideCount(), c.takeOvers);
    // The rebuild at Finalize must come to the same winner.
    ::testing::internal::CaptureStderr();
    table.Finalize();
    ::testing::internal::GetCapturedStderr();
    const TranslatedFunctionInfo* after = table.FindByAddress(a);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->kind, c.records[c.winner].kind);
    EXPECT_EQ(after->stamp, c.records[c.winner].stamp);
  }
}

TEST(TranslatedFunctionRegistryTest, DuplicatesAreReportedAndDropped) {
  TranslatedFunctionTable table;
  table.Register(Record(0x80001000, 2, 0, 0, "OSReport_Gc", &FnNative));
  // Kind 7 has no name of its own: it is reported as "unknown" and gets default priority 0.
  table.Register(Record(0x80002000, 7, 0, 0, "odd"));
  ::testing::internal::CaptureStderr();
  // The first record left its priority at 0, which becomes 10000 for a native, so the explicit
  // 10000 ties with it. Kind and stamp match too, which makes this a duplicate despite the
  // different name and function.
  table.Register(Record(0x80001000, 2, 10000, 0, "Other_Gc", &FnA));  // same effective priority
  table.Register(Record(0x80002000, 7, 0, 0, "odd2"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[runtime] Duplicate native registration for Other_Gc (0x80001000) ignored\n"
            "[runtime] Duplicate unknown registration for odd2 (0x80002000) ignored\n");
  EXPECT_EQ(table.RecordCount(), 2u);
  // The first registration survives, not the function passed with the duplicate.
  EXPECT_EQ(table.FindByAddress(0x80001000)->invoke, &FnNative);
  EXPECT_EQ(table.FindByAddress(0x80002000)->priority, 0u);
}

TEST(TranslatedFunctionRegistryTest, TakeOverCountIsLoggedAtFinalize) {
  TranslatedFunctionTable table;
  table.Register(Record(0x80001000, 0));
  table.Register(Record(0x80001000, 2, 0, 0, "n", &FnNative));
  ::testing::internal::CaptureStderr();
  table.Finalize();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[runtime] 1 registration(s) took over an address by priority\n");
  // Publication does not need a generated table; none was registered here.
  EXPECT_TRUE(table.Published());
}

TEST(TranslatedFunctionRegistryTest, NearestAndHostLookups) {
  TranslatedFunctionTable table;
  // An invented host address that is only compared, never followed. The checks at the end need FnA
  // to lie above it, since FnA must be the highest host function in this table.
  const auto* host = reinterpret_cast<const char*>(0x500000);
  auto at = [&](uint32_t offset) { return static_cast<const void*>(host + offset); };
  TranslatedFunctionInfo translated = Record(0x80001000, 0, 0, 0, "func_80001000");
  translated.hostFunction = at(0);
  TranslatedFunctionInfo native = Record(0x80001000, 2, 0, 0, "Native_Gc");
  native.hostFunction = at(0x100);
  table.Register(translated);
  table.Register(native);
  table.Register(Record(0x80003000, 0, 0, 0, "func_80003000"));  // the test function's host address

  // The nearest start at or below 0x80001FFC is 0x80001000. The translated record is returned
  // although the native wins that address.
  EXPECT_STREQ(table.FindNearestByAddress(0x80001FFC)->name, "func_80001000");
  EXPECT_STREQ(table.FindNearestByAddress(0x80001000)->name, "func_80001000");
  // Nothing starts at or below this address, so the result is empty.
  EXPECT_FALSE(table.FindNearestByAddress(0x80000FFC).has_value());

  // A host function is taken to reach up to the start of the next one: offset 0x80 still belongs
  // to the record at 0, and 0x100 already belongs to the native.
  EXPECT_STREQ(table.FindByHostAddress(at(0x80))->name, "func_80001000");
  EXPECT_STREQ(table.FindByHostAddress(at(0x100))->name, "Native_Gc");
  EXPECT_FALSE(table.FindByHostAddress(host - 1).has_value());
  // The highest host function is taken to span 0x40000 bytes.
  const auto* last = reinterpret_cast<const char*>(&FnA);
  EXPECT_STREQ(table.FindByHostAddress(last + 0x3FFFF)->name, "func_80003000");
  EXPECT_FALSE(table.FindByHostAddress(last + 0x40000).has_value());
}

// A small consistent translation: three base rows, one with a mask, one taken
// over by a native.
struct SmallSet {
  std::vector<ManifestRow> rows;
  BuiltTables built;
  SmallSet() {
    // Registration receives all four rows, but the dispatch table omits 0x80002000, the row marked
    // as taken over. Entries 0, 1 and 2 are therefore 0x80001000, 0x80001010 and 0x81800040, the
    // indexes the rejection cases rely on.
    rows = {{0x80001000, "func_80001000", false, 0, 0, false},
            {0x80001010, "func_80001010", true, 0xC0003FFF, 0, false},
            {0x80002000, "func_80002000", false, 0, 1, true},
            {0x81800040, "func_81800040", false, 0, 0, false}};
    BuildTables(rows, {}, &FnA, {rows.size()}, "base", built);
  }
  // The table refers to built rather than copying it, so the SmallSet has to outlive every use of
  // the table.
  void RegisterInto(TranslatedFunctionTable& table) {
    for (const auto& rows : built.registration) table.RegisterBulk(rows.data(), rows.size());
    table.Register(Record(0x80002000, 2, 0, 0, "Native_Gc", &FnNative, 0xFFFFC000, 1));
    table.RegisterStaticTable(&built.table);
  }
};

TEST(TranslatedFunctionRegistryTest, FinalizeAcceptsConsistentTable) {
  SmallSet set;
  TranslatedFunctionTable table;
  set.RegisterInto(table);
  EXPECT_EQ(table.FindRaw(0x80001000), nullptr) << "raw lookups wait for publication";
  ::testing::internal::CaptureStderr();
  table.Finalize();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(table.Published());
  // Comparing addresses shows that the lookup returns the generated entry itself.
  EXPECT_EQ(table.FindRaw(0x80001010), &set.built.table.entries[1]);
  // The low 14 bits of the mask are dropped: C0003FFF becomes C0000000.
  EXPECT_EQ(table.FindRaw(0x80001010)->fprMask, 0xC0000000u);
  const RawDispatchRecord* native = table.FindRaw(0x80002000);
  ASSERT_NE(native, nullptr);
  // The generated table has no entry for this address, so the raw record comes from the native
  // registration, with its mask and its flag 1 as saveGprs.
  EXPECT_EQ(native->invoke, &FnNative);
  EXPECT_EQ(native->saveGprs, 1);
  EXPECT_EQ(native->fprMask, 0xFFFFC000u);
  EXPECT_EQ(table.FindRaw(0x80001004), nullptr);
  EXPECT_EQ(table.FindByAddress(0x80001010)->fprMask, 0xC0000000u);
}

TEST(TranslatedFunctionRegistryTest, FinalizeRejectsInconsistentTables) {
  struct Case {
    const char* what;
    // Running first lets a case change records before they are registered, or put extra ones in
    // ahead of the set.
    std::function<void(SmallSet&, TranslatedFunctionTable&)> spoil;  // before RegisterInto
    std::string error;
  };
  // Each case breaks one agreement between table and registrations. Lowering the page's entryCount
  // to 1, for instance, leaves entry 1 outside the page that should hold it. The last case shows
  // that a translated winner must be listed, whereas the native at 0x80002000 may be absent.
  const std::vector<Case> cases = {
      {"no profile", [](SmallSet& s, auto&) { s.built.table.profile = nullptr; },
       "[runtime] Invalid generated indirect dispatch table"},
      {"no entries", [](SmallSet& s, auto&) { s.built.table.count = 0; },
       "[runtime] Invalid generated indirect dispatch table"},
      {"unaligned address", [](SmallSet& s, auto&) { s.built.entries[1].address = 0x80001012; },
       "[runtime] Malformed generated indirect dispatch entry 1 for profile 'base'"},
      {"null invoke", [](SmallSet& s, auto&) { s.built.entries[2].invoke = nullptr; },
       "[runtime] Malformed generated indirect dispatch entry 2 for profile 'base'"},
      {"page rows disagree with the entry", [](SmallSet& s, auto&) { s.built.pages[0x80][0].entryCount = 1; },
       "[runtime] Malformed generated indirect dispatch entry 1 for profile 'base'"},
      {"not ascending", [](SmallSet& s, auto&) { s.built.entries[1].address = 0x80001000; },
       "[runtime] Malformed generated indirect dispatch entry 1 for profile 'base'"},
      {"entry without registration",
       [](SmallSet& s, auto&) {
         s.rows[0].address = 0x80000F00;  // registered elsewhere, still listed at 0x80001000 in the table
         s.built.registration[0][0].address = 0x80000F00;
       },
       "[runtime] Generated indirect dispatch target 0x80001000 is not registered for profile 'base'"},
      {"native winner in the table",
       [](SmallSet& s, TranslatedFunctionTable& t) { t.Register(Record(0x80001010, 2, 0, 0, "n", &FnNative)); },
       "[runtime] Stale generated indirect dispatch winner at 0x80001010 for profile 'base'"},
      {"other invoke", [](SmallSet& s, auto&) { s.built.entries[0].invoke = &FnB; },
       "[runtime] Stale generated indirect dispatch winner at 0x80001000 for profile 'base'"},
      {"other mask", [](SmallSet& s, auto&) { s.built.entries[1].fprMask = 0x80000000; },
       "[runtime] Stale generated indirect dispatch winner at 0x80001010 for profile 'base'"},
      {"saves GPRs", [](SmallSet& s, auto&) { s.built.entries[2].saveGprs = 1; },
       "[runtime] Stale generated indirect dispatch winner at 0x81800040 for profile 'base'"},
      {"translated winner missing from the table",
       [](SmallSet& s, TranslatedFunctionTable& t) { t.Register(Record(0x80001020, 1, 0, 0, "mod")); },
       "[runtime] Generated indirect dispatch profile 'base' omits translated winner 0x80001020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SmallSet set;
    TranslatedFunctionTable table;
    c.spoil(set, table);
    set.RegisterInto(table);
    ::testing::internal::CaptureStderr();
    try {
      table.Finalize();
      // Reached only when Finalize returns normally.
      ADD_FAILURE() << "Finalize accepted the table";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    ::testing::internal::GetCapturedStderr();
    // A rejected table stays unpublished, so raw lookups answer null even for addresses that were
    // registered.
    EXPECT_FALSE(table.Published());
    EXPECT_EQ(table.FindRaw(0x80001000), nullptr);
  }
}

TEST(TranslatedFunctionRegistryTest, RealCountSetRegistersAndFinalizes) {
  const std::vector<ManifestRow> rows = corvath::tablegen::SyntheticRealCountRows();
  ASSERT_EQ(rows.size(), 60508u);
  BuiltTables built;
  BuildTables(rows, {}, &FnA,
              std::vector<size_t>(corvath::tablegen::kRealTableSizes.begin(), corvath::tablegen::kRealTableSizes.end()),
              "base", built);
  ASSERT_EQ(built.registration.size(), 16u);
  // The three rows taken over by natives are left out: 60508 - 3 = 60505.
  EXPECT_EQ(built.table.count, 60505u);
  // Segments are indexed by the top address byte. In 0x81 the pages run from 0x800 to 0x800 + 2048
  // - 1 = 0xFFF.
  EXPECT_EQ(built.segments[0x80].firstPage, 15);
  EXPECT_EQ(built.segments[0x80].pageCount, 359);
  EXPECT_EQ(built.segments[0x81].firstPage, 0x800);
  EXPECT_EQ(built.segments[0x81].pageCount, 2048);
  EXPECT_EQ(built.segments[0x82].firstPage, 0);
  EXPECT_EQ(built.segments[0x82].pageCount, 2502);

  TranslatedFunctionTable table;
  for (const auto& t : built.registration) table.RegisterBulk(t.data(), t.size());
  table.RegisterStaticTable(&built.table);
  for (uint32_t address : corvath::tablegen::kSyntheticNativeAddresses)
    table.Register(Record(address, 2, 0, 0, "Native_Gc", &FnNative, 0, 1));
  ::testing::internal::CaptureStderr();
  table.Finalize();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[runtime] 3 registration(s) took over an address by priority\n");
  ASSERT_TRUE(table.Published());
  // All 60508 rows count, including the three that lost, plus the three natives.
  EXPECT_EQ(table.RecordCount(), 60511u);
  // The assertion stops at the first mismatch instead of reporting thousands of them.
  for (uint64_t i = 0; i < built.table.count; ++i)
    ASSERT_EQ(table.FindRaw(built.entries[i].address), &built.entries[i]) << i;
  for (uint32_t address : corvath::tablegen::kSyntheticNativeAddresses) {
    const RawDispatchRecord* raw = table.FindRaw(address);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->invoke, &FnNative);
    // All natives were registered with flag 1, yet the record for kOsLoadContextAddress must not
    // save GPRs.
    EXPECT_EQ(raw->saveGprs, address == kOsLoadContextAddress ? 0 : 1);
  }
}

TEST(TranslatedFunctionRegistryDeathTest, RegistrationAfterPublicationAborts) {
  using corvath::testing::RunInChild;
  // The abort would end the test program, so the code runs in a child whose signal and error
  // output are examined afterwards.
  auto late = RunInChild([] {
    TranslatedFunctionTable table;
    table.Finalize();
    table.Register(Record(0x8000ABC0, 0, 0, 0, "func_8000ABC0"));
    return 0;
  });
  EXPECT_EQ(late.signal, SIGABRT);
  EXPECT_NE(late.err.find("[runtime] ERROR: Attempted to register function after registry was finalized: 0x8000abc0 "
                          "'func_8000ABC0'\n"),
            std::string::npos)
      << late.err;
  EXPECT_NE(late.err.find("translated function registration failed"), std::string::npos);

  // Static storage lets the lambdas use these tables without capturing them. The null contents do
  // no harm here, because no Finalize call sees either table.
  static StaticIndirectDispatchTable one{"base", nullptr, nullptr, 0}, two{"mod", nullptr, nullptr, 0};
  auto lateTable = RunInChild([] {
    TranslatedFunctionTable table;
    table.Finalize();
    table.RegisterStaticTable(&one);
    return 0;
  });
  EXPECT_EQ(lateTable.signal, SIGABRT);
  EXPECT_NE(lateTable.err.find("[runtime] ERROR: Generated indirect dispatch table registered after finalization\n"),
            std::string::npos);

  auto second = RunInChild([] {
    TranslatedFunctionTable table;
    table.RegisterStaticTable(&one);
    table.RegisterStaticTable(&one);  // the same table again is accepted
    // Tables are told apart by address: one was accepted twice, but a second table aborts at
    // registration, before any Finalize.
    table.RegisterStaticTable(&two);
    return 0;
  });
  EXPECT_EQ(second.signal, SIGABRT);
  EXPECT_NE(second.err.find("[runtime] ERROR: Multiple generated indirect dispatch profiles were linked\n"),
            std::string::npos);
  EXPECT_NE(second.err.find("Multiple generated indirect-dispatch profiles were linked into the same product."),
            std::string::npos);
}

}  // namespace
