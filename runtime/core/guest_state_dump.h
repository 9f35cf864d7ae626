// Guest state in the fixed text form of crash reports. Guest memory is read
// only through the fast tables with explicit readability tests: a dump never
// faults, never materialises deferred reads and never throws for a bad address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <string_view>

struct CpuContext;

std::string Hex32(uint32_t value);  // eight upper-case digits
void PrintGuestValue(std::ostream& out, std::string_view label, uint32_t value);
void DumpGuestStackHints(std::ostream& out, uint32_t sp);
void DumpGuestBackchain(std::ostream& out, uint32_t sp);

namespace SystemBridge {
void DumpCpuState(std::ostream& out, const CpuContext* ctx);
void DumpCpuState(const CpuContext* ctx);  // to standard error
void DumpGuestStack(std::ostream& out, const CpuContext* ctx);
void DumpCrashHeuristics(std::ostream& out, const CpuContext* ctx, const uint32_t* target);
// MEM1 to `path`, MEM2 to `path` + ".mem2"; raw guest bytes, no header.
void WriteGuestMemorySnapshot(std::ostream& log, const std::filesystem::path& path);
}  // namespace SystemBridge
