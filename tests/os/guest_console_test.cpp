// OSReport formatting: against glibc's vsnprintf on PowerPC (the probe records
// the registers and stack area of each call as the SDK's callee would see
// them), the whitelist that keeps guest formats from steering the host
// library, the variable-argument rules, repeat folding and the console write.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/os/guest_console.h"
#include "tests/os/guest_memory_fixture.h"
#include "tests/support/process.h"

using corvath::testing::RunInChild;
using corvath::testing::RunPpc;

namespace {

struct ProbeCase {
  uint32_t r[8];
  uint64_t f[8];
  uint32_t stack[64];
  std::string text;
};

std::string Unhex(const std::string& h) {
  std::string s;
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

std::vector<ProbeCase> ParseProbe(const std::string& out, std::string& area) {
  std::vector<ProbeCase> cases;
  std::istringstream in(out);
  std::string tag;
  while (in >> tag) {
    if (tag == "CASE") {
      cases.emplace_back();
    } else if (tag == "R") {
      for (auto& v : cases.back().r) in >> std::hex >> v;
    } else if (tag == "F") {
      for (auto& v : cases.back().f) in >> std::hex >> v;
    } else if (tag == "S") {
      for (auto& v : cases.back().stack) in >> std::hex >> v;
    } else if (tag == "AREA") {
      std::string hex;
      in >> hex;
      area = Unhex(hex);
    } else if (tag == "T") {
      std::string line;
      std::getline(in, line);
      cases.back().text = Unhex(line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size() : 1));
    }
    in >> std::dec;
  }
  return cases;
}

// The probe keeps its formats and strings at this address, and prints the area.
constexpr uint32_t kProbeArea = 0x80400000;

class GuestConsoleTest : public GuestMemoryTest {};

}  // namespace

TEST_F(GuestConsoleTest, MatchesGlibcOnPowerPc) {
  auto r = RunPpc(PPC_PPC_PRINTF_PROBE_PATH);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string area;
  const auto cases = ParseProbe(r.out, area);
  ASSERT_GT(cases.size(), 20u);
  ASSERT_FALSE(area.empty());
  for (size_t i = 0; i < area.size(); ++i) Memory::Write8(kProbeArea + uint32_t(i), uint8_t(area[i]));
  constexpr uint32_t kStack = 0x80500008;  // the caller's parameter area
  for (const ProbeCase& c : cases) {
    for (int i = 0; i < 8; ++i) ctx.r[3 + i] = c.r[i];
    for (int i = 0; i < 8; ++i) std::memcpy(&ctx.f[1 + i], &c.f[i], 8);
    for (int i = 0; i < 64; ++i) Memory::Write32(kStack + 4 * i, c.stack[i]);
    ctx.r[1] = kStack - 8;
    const char* format = GetGuestString(ctx.r[3]);
    EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, format), c.text) << "format: " << format;
  }
}

// Directives where the runtime's rules, not the C library's, decide.
TEST_F(GuestConsoleTest, WhitelistAndClamps) {
  struct Case {
    const char* format;
    std::vector<uint32_t> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"%zd|%ld|%td|%lu", {0xFFFFFFFF, 0xFFFFFFFE, 0x80000000, 0xFFFFFFFF}, "-1|-2|-2147483648|4294967295"},
      {"%lc%hc|%ls", {'A', 'B', 0x80600000}, "AB|guest"},
      {"%p|%p", {0x1234, 0}, "0x1234|(nil)"},
      {"%q|%Lf|%-", {}, "%q|%Lf|%-"},
      {"%d %s", {7, 0}, "7 (null)"},
      {"%*d", {0xFFFFFFFD, 7}, "7  "},
      {"%.*d|%.*s", {0xFFFFFFFF, 5, 2, 0x80600000}, "5|gu"},
  };
  PutString(0x80600000, "guest");
  for (const Case& c : cases) {
    for (size_t i = 0; i < c.args.size(); ++i) ctx.r[4 + i] = c.args[i];
    EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, c.format), c.expected) << c.format;
  }
  // Widths and precisions beyond 4096, written or taken from '*', are clamped.
  ctx.r[4] = 1;
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%99999999999999999999d").size(), 4096u);
  ctx.r[4] = 0x80000000;  // INT_MIN as a '*' width
  ctx.r[5] = 1;
  const std::string left = RuntimeHle::FormatOsReport(&ctx, "%*d");
  EXPECT_EQ(left.size(), 4096u);
  EXPECT_EQ(left[0], '1');
  ctx.f[1] = 1e308;
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%.9000f").size(), 309u + 1 + 4096);
  ctx.r[4] = 5000;
  ctx.r[5] = 0x80600000;
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%*s").size(), 4096u);
}

TEST_F(GuestConsoleTest, VarArgSlotsAndStores) {
  // The tenth integer argument comes from r1 + 16; a 64-bit one skips r4.
  for (int i = 0; i < 7; ++i) ctx.r[4 + i] = uint32_t(i);
  Memory::Write32(ctx.r[1] + 8, 7);
  Memory::Write32(ctx.r[1] + 12, 8);
  Memory::Write32(ctx.r[1] + 16, 9);
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%d%d%d%d%d%d%d%d%d%d"), "0123456789");
  ctx.r[4] = 0x12345678;
  ctx.r[5] = 1;
  ctx.r[6] = 2;
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%lld"), "4294967298");
  // A ninth floating argument is not looked for.
  for (int i = 1; i <= 9; ++i) ctx.f[i] = i;
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "%.0f%.0f%.0f%.0f%.0f%.0f%.0f%.0f%.0f"), "123456780");
  // %n stores the characters written so far, big-endian.
  ctx.r[4] = 0x80600100;
  Memory::Write32(0x80600100, 0xFFFFFFFF);
  EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, "abc%n"), "abc");
  EXPECT_EQ(Memory::Read32(0x80600100), 3u);
  // Without a context every integer is 0, with one warning per report.
  auto r = RunInChild([] {
    std::printf("<%s>\n", RuntimeHle::FormatOsReport(nullptr, "%d %x %.1f").c_str());
    return 0;
  });
  EXPECT_EQ(r.out, "[OSReport] warning: missing GPR vararg; defaulting to 0\n<0 0 0.0>\n");
}

TEST_F(GuestConsoleTest, ReportsFoldRepeatsAndDumpWarnings) {
  auto r = RunInChild([this] {
    PutString(0x80600000, "same line");
    PutString(0x80600040, "other %d\n");
    PutString(0x80600080, " Warning: number %d");
    PutString(0x806000C0, "   \n");
    ctx.r[3] = 0x80600000;
    for (int i = 0; i < 3; ++i) OS__Report_801a25d0(&ctx);
    ctx.r[3] = 0x806000C0;
    OS__Report_801a25d0(&ctx);  // blank while a repeat is pending: dropped
    ctx.r[3] = 0x80600040;
    ctx.r[4] = 5;
    OS__Report_801a25d0(&ctx);
    ctx.r[3] = 0x80600080;
    for (uint32_t i = 0; i < 10; ++i) {
      ctx.r[4] = i;
      OS__Report_801a25d0(&ctx);
      OS__Report_801a25d0(&ctx);  // repeats fold and do not dump again
    }
    ctx.r[3] = 0;
    OS__Report_801a25d0(&ctx);
    return 0;
  });
  const std::string head =
      "[OSReport] same line\n"
      "[OSReport] previous message repeated 2 time(s)\n"
      "[OSReport] other 5\n"
      "[OSReport]  Warning: number 0\n"
      "[OSReport] previous message repeated 1 time(s)\n"
      "[OSReport]  Warning: number 1\n";
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_NE(r.out.find("[OSReport] (null fmt)\n"), std::string::npos);
  size_t dumps = 0;
  for (size_t p = 0; (p = r.err.find("r13", p)) != std::string::npos; ++p) ++dumps;
  EXPECT_GE(dumps, 8u);
  EXPECT_NE(r.err.find("[runtime] guest warning context dumps capped at 8; further warnings log the message only.\n"),
            std::string::npos);
  // Exactly eight dumps: the cap line comes after the eighth and nothing after it.
  const std::string afterCap = r.err.substr(r.err.find("capped at 8"));
  EXPECT_EQ(afterCap.find("r13"), std::string::npos);
}

TEST_F(GuestConsoleTest, StringReadsAreBounded) {
  std::vector<uint8_t> big(5000, 'x');
  for (size_t i = 0; i < big.size(); ++i) Memory::Write8(0x80610000 + uint32_t(i), big[i]);
  EXPECT_EQ(std::string(GetGuestString(0x80610000)).size(), 4096u);
  EXPECT_EQ(ReadGuestStringSafe(0x80610000).size(), 512u);
  EXPECT_EQ(GetGuestString(0), nullptr);
  EXPECT_STREQ(GetGuestString(0x7F000000), "<invalid_guest_memory>");
  EXPECT_EQ(ReadGuestStringSafe(0x7F000000), "<invalid_guest_ptr>");
  EXPECT_EQ(ReadGuestStringSafe(0), "");
}

TEST_F(GuestConsoleTest, ConsoleWriteAcceptsAndDiscards) {
  constexpr uint32_t kCount = 0x80620000;
  EXPECT_EQ(ConsoleWrite_HLE_80015500(0, 0x80620100, 0, 0), 1u);
  Memory::Write32(kCount, 16);
  EXPECT_EQ(ConsoleWrite_HLE_80015500(0, 0x80620100, kCount, 0), 0u);
  EXPECT_EQ(Memory::Read32(kCount), 16u);
  Memory::Write32(kCount, 0);
  EXPECT_EQ(ConsoleWrite_HLE_80015500(0, 0x80620100, kCount, 0), 0u);
  Memory::Write32(kCount, 64);
  EXPECT_EQ(ConsoleWrite_HLE_80015500(0, 0x7F000000, kCount, 0), 1u);
  EXPECT_EQ(Memory::Read32(kCount), 0u);
  EXPECT_EQ(ConsoleWrite_HLE_80015500(0, 0x80620100, 0x7F000000, 0), 1u);
}

// Integers and strings without a precision are written without the host
// library: every flag set of '0' and '-', each width class and each integer
// conversion against the host's own snprintf of the same spec.
TEST_F(GuestConsoleTest, DirectIntegersAndStringsMatchTheHostLibrary) {
  const char* const flagSets[] = {"", "0", "-", "-0", "00", "0-"};
  const char* const widths[] = {"", "1", "5", "8", "12", "*"};
  const uint32_t values[] = {0, 1, 7, 42, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xDEADBEEF, 0xFFFFFF85, 1000000};
  const int32_t starWidths[] = {6, -6, 0};
  PutString(0x80600000, "walking");
  for (const char* flags : flagSets)
    for (const char* width : widths)
      for (const char conv : std::string("diuxXs"))
        for (const uint32_t value : values)
          for (const int32_t star : starWidths) {
            if (width[0] != '*' && star != 0) continue;
            const std::string spec = std::string("[%") + flags + width + conv + "]";
            const char* host = spec.c_str();
            int r = 4;
            if (width[0] == '*') ctx.r[r++] = uint32_t(star);
            ctx.r[r] = conv == 's' ? 0x80600000 : value;
            char want[256];
            if (conv == 's') {
              if (width[0] == '*') std::snprintf(want, sizeof want, host, star, "walking");
              else std::snprintf(want, sizeof want, host, "walking");
            } else if (conv == 'd' || conv == 'i') {
              if (width[0] == '*') std::snprintf(want, sizeof want, host, star, int32_t(value));
              else std::snprintf(want, sizeof want, host, int32_t(value));
            } else {
              if (width[0] == '*') std::snprintf(want, sizeof want, host, star, value);
              else std::snprintf(want, sizeof want, host, value);
            }
            EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, host), want) << spec << " of " << value << " star " << star;
          }
}

// Fixed and exponent floats with at most the '0' and '-' flags are written
// without the host library: each flag set, width class, precision class and
// conversion against the host's snprintf of the same spec, over ties, the
// extremes, subnormals, signed zeros, values not finite (left to the host)
// and random bit patterns; then under each x87 rounding mode, which the host
// library follows.
TEST_F(GuestConsoleTest, DirectFloatsMatchTheHostLibrary) {
  auto format = [](const std::string& spec, double value, const std::vector<uint32_t>& stars) {
    size_t s = 0;
    uint64_t written = 0;
    std::string out = RuntimeHle::FormatGuestPrintf(
        spec, written, [&] { return stars.at(s++); }, [] { return uint64_t(0); }, [&] { return value; },
        [](uint32_t) { return "?"; });
    EXPECT_EQ(written, out.size()) << spec;
    return out;
  };
  auto host = [](const std::string& spec, double value, const std::vector<uint32_t>& stars) {
    std::vector<char> buffer(8192);
    const int32_t a = stars.size() > 0 ? int32_t(stars[0]) : 0, b = stars.size() > 1 ? int32_t(stars[1]) : 0;
    if (stars.size() == 2) std::snprintf(buffer.data(), buffer.size(), spec.c_str(), a, b, value);
    else if (stars.size() == 1) std::snprintf(buffer.data(), buffer.size(), spec.c_str(), a, value);
    else std::snprintf(buffer.data(), buffer.size(), spec.c_str(), value);
    return std::string(buffer.data());
  };
  std::vector<double> values = {0.0, -0.0, 1.5, -2.25, 0.125, 0.375, 2.5, -0.5, 1.0 / 3, 0.1, 9.9999996,
                                -0.0049999, 123456789.987654321, 1e21, 1e-310, 5e-324, 1.7976931348623157e308,
                                -1.7976931348623157e308, 2.2250738585072014e-308, HUGE_VAL, -HUGE_VAL, NAN};
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 64; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    double v;
    std::memcpy(&v, &seed, sizeof v);
    values.push_back(v);
  }
  const char* const flagSets[] = {"", "0", "-", "-0", "00"};
  const char* const widths[] = {"", "1", "9", "14", "*"};
  const char* const precisions[] = {"", ".", ".0", ".2", ".5", ".17", ".40", ".*"};
  for (const char* flags : flagSets)
    for (const char* width : widths)
      for (const char* precision : precisions)
        for (const char conv : std::string("fFeE"))
          for (const double value : values) {
            const std::string spec = std::string("<%") + flags + width + precision + conv + ">";
            std::vector<uint32_t> stars;
            if (width[0] == '*') stars.push_back(uint32_t(-12));
            if (precision[1] == '*') stars.push_back(3);
            EXPECT_EQ(format(spec, value, stars), host(spec, value, stars)) << spec << " of " << value;
          }
  // A precision of 4096 (the clamp) on the largest value.
  EXPECT_EQ(format("%.4096f", 1.7976931348623157e308, {}), host("%.4096f", 1.7976931348623157e308, {}));
  EXPECT_EQ(format("%-4096.4096e", -5e-324, {}), host("%-4096.4096e", -5e-324, {}));

  uint16_t saved;
  asm volatile("fnstcw %0" : "=m"(saved));
  for (const uint16_t mode : {0x0400, 0x0800, 0x0C00}) {
    const uint16_t control = uint16_t((saved & ~0x0C00) | mode);
    asm volatile("fldcw %0" : : "m"(control));
    for (const double value : {0.125, 0.375, -2.675, 1.0 / 3, -1e-310})
      for (const char* spec : {"%.2f", "%08.1e", "%-9.0f", "%.17E"})
        EXPECT_EQ(format(spec, value, {}), host(spec, value, {})) << spec << " of " << value << " mode " << mode;
  }
  asm volatile("fldcw %0" : : "m"(saved));
}

// Under the guest's non-IEEE mode the host flushes denormals to zero and reads
// them as zero; the guest's printf still writes subnormals, and the normals
// beside them, as the C library does in the default mode: every float
// conversion of the smallest and largest subnormal, others of both signs, the
// smallest normals and values past them, against the host's snprintf run
// before the mode is set (which prints the same in it). Then one report
// through OSReport itself.
TEST_F(GuestConsoleTest, FloatsUnderTheNonIeeeModeMatchTheHostLibrary) {
  const double values[] = {0x1p-1074, -0x1p-1074, 0x1.ffffffffffffep-1023, 1e-310, -1e-310, 1e-308, 0x1.8p-1050,
                           0x1p-1022, -0x1p-1022, 0x1.0000000000001p-1022, 0x1p-1021, 1e-300, 0.0, -0.0};
  const char* const specs[] = {"%e",    "%E",     "%.3f",   "%.320f",  "%.1074f", "%.0e",  "%.17e", "%-14.2E",
                               "%030.17e", "%12f", "%g",    "%.17G",   "%a",      "%+e",   "% .5f"};
  std::vector<std::string> want;
  for (const double v : values)
    for (const char* spec : specs) {
      std::vector<char> buffer(2048);
      std::snprintf(buffer.data(), buffer.size(), spec, v);
      want.emplace_back(buffer.data());
    }
  char report[512];
  std::snprintf(report, sizeof report, "[OSReport] %e|%.3f|%E|%.320f\n", 0x1p-1074, -1e-310, 1e-308, 0x1p-1060);

  constexpr uint32_t kFpscrNi = 4, kMxcsrFtzDaz = 0x8040;
  ctx.fpscr = kFpscrNi;
  {
    CpuContextScope scope(&ctx);
    ASSERT_EQ(_mm_getcsr() & kMxcsrFtzDaz, kMxcsrFtzDaz);
    volatile double smallest = 0x1p-1074;
    ASSERT_EQ(smallest * 2.0, 0.0);  // the host reads it as zero now
    size_t k = 0;
    for (const double v : values)
      for (const char* spec : specs) {
        ctx.f[1] = v;
        EXPECT_EQ(RuntimeHle::FormatOsReport(&ctx, spec), want[k]) << spec << " of " << v;
        // What the formatter relies on: the C library is exact in this mode too.
        std::vector<char> host(2048);
        std::snprintf(host.data(), host.size(), spec, v);
        EXPECT_EQ(host.data(), want[k++]) << spec << " of " << v;
      }
  }

  auto r = RunInChild([this] {
    PutString(0x80600000, "%e|%.3f|%E|%.320f");
    ctx.r[3] = 0x80600000;
    ctx.f[1] = 0x1p-1074, ctx.f[2] = -1e-310, ctx.f[3] = 1e-308, ctx.f[4] = 0x1p-1060;
    CpuContextScope scope(&ctx);
    OS__Report_801a25d0(&ctx);
    return 0;
  });
  EXPECT_EQ(r.out, report);
}
