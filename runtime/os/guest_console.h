// The guest's console output: OSReport formatted on the host from the guest's
// own format string and variable arguments, and the C library's console write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CpuContext;

struct OsReportVarArgState {
  const CpuContext* ctx = nullptr;
  uint64_t intIndex = 0;
  uint64_t floatIndex = 0;
  bool warnedMissing = false;
};

namespace RuntimeHle {

// Formats one guest printf string. Every directive goes through a whitelist of
// conversions with the guest's 32-bit types, widths and precisions clamped to
// kMaxFieldWidth, so a format from game data cannot steer the host library.
inline constexpr int kMaxFieldWidth = 4096;
std::string FormatGuestPrintf(const std::string& format, uint64_t& written,
                              const std::function<uint32_t()>& nextU32, const std::function<uint64_t()>& nextU64,
                              const std::function<double()>& nextDouble,
                              const std::function<const char*(uint32_t)>& readString);

// The report's text as OSReport's variable-argument rules give it.
std::string FormatOsReport(const CpuContext* ctx, const char* format);

}  // namespace RuntimeHle

uint32_t NextOsReportU32(OsReportVarArgState& state);

// NUL-terminated copy owned until the next report; null for address 0.
const char* GetGuestString(uint32_t address);
std::string ReadGuestStringSafe(uint32_t address);

void HLE_LogOSReport(CpuContext* ctx, const char* format);
void OS__Report_801a25d0(CpuContext* ctx);
uint32_t ConsoleWrite_HLE_80015500(uint32_t unused, uint32_t buffer, uint32_t countAddress, uint32_t unused2);
