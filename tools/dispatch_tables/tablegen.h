// Turns a manifest of translated functions into the registration tables and
// the indirect-dispatch table of the translated-code contract, either as C++
// source (for a guest program) or directly in memory (for tests and benchmarks).
//
// Manifest: one function per line, '#' starts a comment:
//   <address> <function> <fpr mask or -> <flags> [native]
// "native" marks an address that a native replacement takes over: the row is
// registered but left out of the dispatch table. "unregistered" marks an entry
// of the dispatch table that something else registers (a runtime function that
// stands where a translated one would): it gets no registration row.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "runtime/core/translated_function_registry.h"

namespace corvath::tablegen {

struct ManifestRow {
  uint32_t address = 0;
  std::string function;
  bool hasFprMask = false;
  uint32_t fprMask = 0;
  uint8_t flags = 0;
  bool nativeOwned = false;
  bool unregistered = false;
};

// Throws std::runtime_error naming the line for a malformed manifest or a
// repeated address. The rows come back sorted by address.
std::vector<ManifestRow> ParseManifest(std::istream& in);

struct GenerateOptions {
  std::string profile = "base";
  unsigned tableCount = 1;        // registration tables, split as evenly as possible
  bool registerAtStartup = true;  // emit the static initialiser
  std::string registerFunction;   // when set, also emit `void <name>()` doing the registration
};

std::string GenerateSource(const std::vector<ManifestRow>& rows, const GenerateOptions& options);

// In-memory tables with the same layout; every row's function is `invoke`
// unless `functions` gives one per row.
struct BuiltTables {
  std::vector<std::vector<BulkTranslatedFunctionRecord>> registration;
  std::vector<RawDispatchRecord> entries;
  std::vector<std::vector<StaticIndirectDispatchPage>> pages;
  std::vector<StaticIndirectDispatchSegment> segments;
  std::vector<std::string> names;
  std::string profile;
  StaticIndirectDispatchTable table{};

  BuiltTables() = default;
  BuiltTables(const BuiltTables&) = delete;
  BuiltTables& operator=(const BuiltTables&) = delete;
};

void BuildTables(const std::vector<ManifestRow>& rows, const std::vector<GuestInvokeFn>& functions,
                 GuestInvokeFn invoke, const std::vector<size_t>& tableSizes, const std::string& profile,
                 BuiltTables& out);

}  // namespace corvath::tablegen
