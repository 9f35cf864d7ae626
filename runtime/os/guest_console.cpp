/*
 * Formats the guest's printf-style reports on the host, prints them to stdout, and answers the
 * guest's console write. A report enters at OS__Report_801a25d0, which empties the thread's string
 * store, copies the format out of guest memory and passes it to HLE_LogOSReport. FormatOsReport
 * then runs FormatGuestPrintf with callbacks that pull each argument from guest registers or the
 * stack, so arguments must be taken strictly in directive order. The string store, the repeat
 * counter and the dump record are per thread, and copied strings stay valid only until the store
 * is next cleared.
 */
#include "runtime/os/guest_console.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <set>

#include "runtime/core/cpu_context.h"
#include "runtime/core/guest_state_dump.h"
#include "runtime/core/memory.h"

namespace {

struct ReportThreadState {
  std::deque<std::string> strings;  // deque: pointers stay put while it grows
  // The last non-blank text that was printed; blank reports leave it alone.
  std::string lastMessage;
  uint64_t repeatCount = 0;
  // Texts that already triggered a CPU dump. It is only inserted into while dumpCount is below
  // kMaxDumps, so it stays small.
  std::set<std::string> dumped;
  uint64_t dumpCount = 0;
};

// Thread-local, so no lock is needed, and repeat runs and the dump cap count separately on each
// thread.
ReportThreadState& ThreadState() {
  thread_local ReportThreadState state;
  return state;
}

constexpr uint64_t kMaxDumps = 8;

// One directive's output: width and precision are clamped, so this bounds it
// (a %f of 1e308 with precision 4096 needs about 4.4 KB).
constexpr size_t kDirectiveBuffer = 16384;

template <class... V>
void AppendFormatted(std::string& out, uint64_t& written, const std::string& spec, V... value) {
  char buffer[kDirectiveBuffer];
  const int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value...);
  if (n <= 0) return;
  // snprintf returns the full length even when it had to cut the text, so the count is limited to
  // what the buffer really holds. Appending by length also keeps the zero byte that %c of 0
  // produces.
  const size_t len = std::min<size_t>(size_t(n), sizeof buffer - 1);
  out.append(buffer, len);
  written += len;
}

// Pads a converted field (its sign first, when it has one) as the C library
// does for the '0' and '-' flags and a width: '-' pads on the right with
// spaces, '0' puts zeros between the sign and the digits, otherwise spaces go
// first.
void AppendPadded(std::string& out, uint64_t& written, const std::string& flags, int64_t width, const char* text,
                  size_t len) {
  const size_t pad = width > int64_t(len) ? size_t(width) - len : 0;
  written += len + pad;
  if (!pad) {
    out.append(text, len);
    return;
  }
  const bool left = flags.find('-') != std::string::npos, zeros = !left && flags.find('0') != std::string::npos;
  if (left) {
    out.append(text, len);
    out.append(pad, ' ');
  } else if (zeros) {
    // The sign must come before the zeros: "-42" with width 6 has a pad of 3 and becomes "-00042".
    const size_t sign = text[0] == '-' ? 1 : 0;
    out.append(text, sign);
    out.append(pad, '0');
    out.append(text + sign, len - sign);
  } else {
    out.append(pad, ' ');
    out.append(text, len);
  }
}

// An integer conversion with at most the '0' and '-' flags and a width.
void AppendInteger(std::string& out, uint64_t& written, const std::string& flags, int64_t width, bool negative,
                   uint64_t magnitude, char conv) {
  // Room for a sign and the 20 digits of the largest 64-bit value; no terminator is written, as
  // the length is passed on.
  char text[24];
  text[0] = '-';
  char* const digits = text + (negative ? 1 : 0);
  // Octal is not handled here and would come out as decimal, so the caller must keep 'o' away.
  const int base = conv == 'x' || conv == 'X' ? 16 : 10;
  char* end = std::to_chars(digits, text + sizeof text, magnitude, base).ptr;
  if (conv == 'X')
    for (char* d = digits; d < end; ++d)
      if (*d >= 'a') *d = char(*d - 'a' + 'A');
  AppendPadded(out, written, flags, width, text, size_t(end - text));
}

// %f %F %e %E of a finite value with at most the '0' and '-' flags, through
// std::to_chars, which rounds exactly as the C library does while the x87
// rounding control (what glibc's printf consults) is to nearest. False when
// the host library must write it, as for a subnormal: under the guest's
// non-IEEE mode the host reads denormals as zero, and to_chars would print 0
// where the C library, working on the bits, prints the value.
bool AppendFloat(std::string& out, uint64_t& written, const std::string& flags, int64_t width, int64_t precision,
                 char conv, double value) {
  uint16_t control;
  asm volatile("fnstcw %0" : "=m"(control));
  // From the bits: a comparison may see a subnormal as 0.
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  // Exponent 0x7FF is infinity or NaN. Exponent 0 covers both zero and subnormals; shifting out
  // the sign and exponent leaves the fraction, which tells them apart, so plain zero is still
  // written here.
  const uint64_t exponent = bits >> 52 & 0x7FF;
  const bool subnormal = exponent == 0 && (bits << 12) != 0;
  if ((control & 0x0C00) != 0 || exponent == 0x7FF || subnormal) return false;
  char text[RuntimeHle::kMaxFieldWidth + 400];  // 309 integer digits, the point, the precision
  const bool fixed = conv == 'f' || conv == 'F';
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value,
                                       fixed ? std::chars_format::fixed : std::chars_format::scientific, int(precision));
  // Every false return comes before anything is appended, so the caller can let the host library
  // write the same value without doubling output.
  if (ec != std::errc()) return false;
  if (conv == 'E')
    for (char* c = text; c != end; ++c)
      if (*c == 'e') *c = 'E';
  AppendPadded(out, written, flags, width, text, size_t(end - text));
  return true;
}

bool IsFlag(char c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int ClampField(int64_t v) { return int(std::min<int64_t>(v, RuntimeHle::kMaxFieldWidth)); }

}  // namespace

namespace RuntimeHle {

// Walks the format once, copying text runs and expanding directives. For each directive the
// arguments are fetched as width star, precision star, then value; changing that order would shift
// every later argument. The count in written grows with the output, because %n stores it midway.
std::string FormatGuestPrintf(const std::string& format, uint64_t& written,
                              const std::function<uint32_t()>& nextU32, const std::function<uint64_t()>& nextU64,
                              const std::function<double()>& nextDouble,
                              const std::function<const char*(uint32_t)>& readString) {
  written = 0;
  std::string out;
  out.reserve(format.size() + 32);
  const size_t n = format.size();
  size_t i = 0;
  while (i < n) {
    if (format[i] != '%') {
      const size_t next = std::min(format.find('%', i), n);
      out.append(format, i, next - i);
      written += next - i;
      i = next;
      continue;
    }
    if (i + 1 < n && format[i + 1] == '%') {
      out += '%';
      ++written;
      i += 2;
      continue;
    }
    // Remembers the '%' so that an unfinished or unknown directive can be copied out exactly as it
    // stands.
    const size_t start = i++;
    std::string flags;
    while (i < n && IsFlag(format[i])) flags += format[i++];

    bool widthStar = false, hasWidth = false;
    int64_t width = 0;
    if (i < n && format[i] == '*') {
      widthStar = true;
      ++i;
    } else {
      while (i < n && IsDigit(format[i])) {
        hasWidth = true;
        // Clamping after each digit keeps a long number from overflowing: 99999 goes 9, 99, 999,
        // 4096, 4096. A leading zero never gets here, since the flag loop has taken it.
        width = std::min<int64_t>(width * 10 + (format[i++] - '0'), kMaxFieldWidth);
      }
    }
    bool precisionStar = false, hasPrecision = false;
    int64_t precision = 0;
    if (i < n && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.f" prints no decimals.
      hasPrecision = true;
      if (i < n && format[i] == '*') {
        precisionStar = true;
        ++i;
      } else {
        while (i < n && IsDigit(format[i])) precision = std::min<int64_t>(precision * 10 + (format[i++] - '0'), kMaxFieldWidth);
      }
    }
    std::string length;
    if (i < n && (format[i] == 'h' || format[i] == 'l')) {
      length += format[i++];
      // Only a doubled letter is joined, giving "hh" or "ll"; "hl" leaves the 'l' to be read as
      // the conversion.
      if (i < n && format[i] == length[0]) length += format[i++];
    } else if (i < n && (format[i] == 'z' || format[i] == 't')) {
      length += format[i++];
    }
    if (i >= n) {  // no conversion: the rest is text
      out.append(format, start, std::string::npos);
      written += n - start;
      break;
    }
    const char conv = format[i++];

    const bool known = std::strchr("aAeEfFgGdiouxXcpsn", conv) != nullptr;
    // An unknown conversion takes no arguments, not even for its stars, which are read further
    // down. "%Lf" comes out unchanged: "%L" is copied here and "f" follows as text.
    if (!known) {
      out.append(format, start, i - start);
      written += i - start;
      continue;
    }
    if (widthStar) {
      // Widened to 64 bits first, so negating the lowest 32-bit value cannot overflow. A star
      // width of -8 means left-justified in 8 columns.
      const int64_t w = int32_t(nextU32());
      if (w < 0) flags += '-';
      width = ClampField(w < 0 ? -w : w);
      hasWidth = true;
    }
    if (precisionStar) {
      const int64_t p = int32_t(nextU32());
      // A negative star precision counts as none given, so a float falls back to 6 decimals.
      if (p < 0) hasPrecision = false;
      else precision = ClampField(p);
    }

    // Plain integers, strings and fixed or exponent floats need no host
    // formatter: written here as it would write them.
    const bool simpleFlags = flags.find_first_not_of("0-") == std::string::npos;
    // Precision sets a minimum digit count for integers and cuts strings short, which the direct
    // writers do not do.
    const bool plain = !hasPrecision && simpleFlags;

    // The spec handed to the host library is ours: only whitelisted flags,
    // clamped numbers and a length modifier chosen for the host value's type.
    std::string spec;
    // Builds the directive anew from the parsed parts: the guest's "%-*.3ld" with a star width of
    // 8 becomes "%-8.3lld". Star values are already resolved, so the host call takes just the one
    // value.
    auto hostSpec = [&](const char* tail) -> const std::string& {
      spec = "%" + flags;
      if (hasWidth) spec += std::to_string(width);
      if (hasPrecision) spec += "." + std::to_string(precision);
      spec += tail;
      return spec;
    };
    const char convText[] = {conv, 0};

    switch (conv) {
      case 'e': case 'E': case 'f': case 'F': {
        const double v = nextDouble();
        if (!simpleFlags || !AppendFloat(out, written, flags, hasWidth ? width : 0, hasPrecision ? precision : 6, conv, v))
          AppendFormatted(out, written, hostSpec(convText), v);
        break;
      }
      case 'a': case 'A': case 'g': case 'G':
        AppendFormatted(out, written, hostSpec(convText), nextDouble());
        break;
      case 'd': case 'i': {
        // The guest's int, long, size_t and ptrdiff_t are 32 bits wide.
        int64_t v;
        // The narrow casts keep the low bits and extend the sign, so 0xFFFF under %hd is -1. A
        // single 'l', 'z' or 't' lands in the 32-bit case; only "ll" takes two slots.
        if (length == "ll") v = int64_t(nextU64());
        else if (length == "h") v = int16_t(nextU32());
        else if (length == "hh") v = int8_t(nextU32());
        else v = int32_t(nextU32());
        // Negating in unsigned arithmetic gives the right magnitude even for the lowest 64-bit
        // value, where negating v itself would overflow.
        if (plain) AppendInteger(out, written, flags, hasWidth ? width : 0, v < 0, v < 0 ? 0 - uint64_t(v) : uint64_t(v), conv);
        else AppendFormatted(out, written, hostSpec(conv == 'd' ? "lld" : "lli"), static_cast<long long>(v));
        break;
      }
      case 'o': case 'u': case 'x': case 'X': {
        uint64_t v;
        if (length == "ll") v = nextU64();
        else if (length == "h") v = uint16_t(nextU32());
        else if (length == "hh") v = uint8_t(nextU32());
        else v = nextU32();
        if (plain && conv != 'o') AppendInteger(out, written, flags, hasWidth ? width : 0, false, v, conv);
        else AppendFormatted(out, written, hostSpec(conv == 'o' ? "llo" : conv == 'u' ? "llu" : conv == 'x' ? "llx" : "llX"),
                             static_cast<unsigned long long>(v));
        break;
      }
      case 'c':
        AppendFormatted(out, written, hostSpec("c"), int(uint8_t(nextU32())));
        break;
      case 'p':
        AppendFormatted(out, written, hostSpec("p"), reinterpret_cast<void*>(uintptr_t(uint64_t(nextU32()))));
        break;
      case 's': {
        const uint32_t address = nextU32();
        const char* text = address ? readString(address) : "(null)";
        if (!text) text = "(null)";
        // A bare %s is copied straight from the source and does not pass through the directive
        // buffer.
        if (plain && !hasWidth) {
          const size_t len = std::strlen(text);
          out.append(text, len);
          written += len;
        } else {
          AppendFormatted(out, written, hostSpec("s"), text);
        }
        break;
      }
      case 'n': {
        const uint32_t address = nextU32();
        // A null address still uses up its argument but stores nothing. A failed store is logged
        // and formatting goes on.
        if (address) {
          try {
            Memory::Write32(address, uint32_t(written));
          } catch (const Memory::AccessViolation& e) {
            LogMemoryError("os", "OSReport %n", e);
          }
        }
        break;
      }
    }
  }
  return out;
}

std::string FormatOsReport(const CpuContext* ctx, const char* format) {
  OsReportVarArgState state;
  state.ctx = ctx;
  uint64_t written = 0;
  return FormatGuestPrintf(
      format, written, [&] { return NextOsReportU32(state); },
      [&] {
        // Slot 0 is r4, so an odd slot is r5, r7 or r9, or an 8-byte aligned offset in the stack
        // area. A lone %lld skips r4 and reads r5 and r6, high word first; after a %d has taken
        // r4, nothing is skipped.
        if ((state.intIndex & 1) == 0) ++state.intIndex;  // 64-bit values start in an odd slot
        const uint64_t high = NextOsReportU32(state);
        return (high << 32) | NextOsReportU32(state);
      },
      [&]() -> double {
        if (!state.ctx || state.floatIndex > 7) return 0.0;
        // Slots 0 to 7 are f1 to f8, counted apart from the integer slots, so a float argument
        // does not shift the integers.
        return state.ctx->f[1 + state.floatIndex++];
      },
      [](uint32_t address) { return GetGuestString(address); });
}

}  // namespace RuntimeHle

// Fetches the next 32-bit argument: slots 0 to 6 are r4 to r10 (r3 holds the format), later ones
// are stack words from r1 + 8, so slot 9 is at r1 + 16. The index advances even when the read
// fails, which keeps later arguments in their places.
uint32_t NextOsReportU32(OsReportVarArgState& state) {
  const uint64_t i = state.intIndex++;
  if (state.ctx) {
    if (i <= 6) return state.ctx->r[4 + i];
    try {
      return MemoryInline::ReadResolvedFallback<uint32_t>(state.ctx->r[1] + 8 + 4 * uint32_t(i - 7));
    } catch (const Memory::AccessViolation&) {
    }
  }
  // The flag lives in the state, which FormatOsReport creates afresh, so the warning appears at
  // most once per report.
  if (!state.warnedMissing) {
    state.warnedMissing = true;
    std::fputs("[OSReport] warning: missing GPR vararg; defaulting to 0\n", stdout);
  }
  return 0;
}

namespace {

// Up to `limit` bytes before the first zero; false when a byte is unreadable.
bool ReadGuestText(uint32_t address, uint32_t limit, std::string& text) {
  // On failure text may hold the bytes read so far, so callers replace it with a marker. Reaching
  // the limit counts as success and leaves the string cut.
  try {
    for (uint32_t k = 0; k < limit; ++k) {
      const uint8_t b = MemoryInline::ReadResolvedFallback<uint8_t>(address + k);
      if (b == 0) break;
      text += char(b);
    }
    return true;
  } catch (const Memory::AccessViolation&) {
    return false;
  }
}

}  // namespace

const char* GetGuestString(uint32_t address) {
  if (address == 0) return nullptr;
  std::string text;
  if (!ReadGuestText(address, 4096, text)) text = "<invalid_guest_memory>";
  auto& strings = ThreadState().strings;
  // Short strings may keep their bytes inside the std::string object, so a container that moves
  // its elements would break pointers already handed out, the format's among them.
  strings.push_back(std::move(text));
  return strings.back().c_str();
}

// Returns its own copy and leaves the thread's store alone, so the result outlives the next
// report. Address 0 gives an empty string.
std::string ReadGuestStringSafe(uint32_t address) {
  std::string text;
  if (address == 0) return text;
  if (!ReadGuestText(address, 512, text)) return "<invalid_guest_ptr>";
  return text;
}

void HLE_LogOSReport(CpuContext* ctx, const char* format) {
  if (!format) {
    std::fputs("[OSReport] (null fmt)\n", stdout);
    std::fflush(stdout);
    return;
  }
  ReportThreadState& st = ThreadState();
  // Formatting comes before the repeat check, so a %n store still happens for a report that is
  // then not printed.
  const std::string text = RuntimeHle::FormatOsReport(ctx, format);
  const bool blank = text.find_first_not_of("\t\n\r ") == std::string::npos;
  if (blank) {
    // Blank text is dropped while repeats are being counted and does not end the run: after "A", a
    // newline and "A" again, the second "A" counts as a repeat.
    if (st.repeatCount != 0) return;
  } else {
    if (text == st.lastMessage) {
      ++st.repeatCount;
      return;
    }
    // The summary waits until a different, non-blank message arrives, and is printed ahead of it.
    if (st.repeatCount != 0) {
      std::printf("[OSReport] previous message repeated %" PRIu64 " time(s)\n", st.repeatCount);
      st.repeatCount = 0;
    }
    st.lastMessage = text;
  }
  std::fputs("[OSReport] ", stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);

  const bool notable = text.find(" Warning:") != std::string::npos || text.find(" Panic:") != std::string::npos;
  // The cap is tested before the insert, so no text is recorded once the limit is reached. Each
  // distinct text dumps once, even if other messages came between.
  if (notable && st.dumpCount < kMaxDumps && st.dumped.insert(text).second) {
    ++st.dumpCount;
    SystemBridge::DumpCpuState(ctx);
    if (st.dumpCount == kMaxDumps)
      std::cerr << "[runtime] guest warning context dumps capped at " << kMaxDumps
                << "; further warnings log the message only." << std::endl;
  }
}

void OS__Report_801a25d0(CpuContext* ctx) {
  // Must come before the format is copied, since the format and the %s strings go into this same
  // store. Pointers from this thread's previous report end here.
  ThreadState().strings.clear();
  const char* format = ctx && ctx->r[3] ? GetGuestString(ctx->r[3]) : nullptr;
  HLE_LogOSReport(ctx, format);
}

// Returns 0 for success and 1 for failure. On success the guest's count is left as it was, so all
// bytes read as written; on failure it is set to 0 where it can be.
uint32_t ConsoleWrite_HLE_80015500(uint32_t, uint32_t buffer, uint32_t countAddress, uint32_t) {
  if (countAddress == 0) return 1;
  uint32_t count = 0;
  try {
    count = Memory::Read32(countAddress);
  } catch (const Memory::AccessViolation&) {
    Memory::TryWrite32(countAddress, 0);
    return 1;
  }
  // An empty write succeeds without looking at the buffer address.
  if (count == 0) return 0;
  try {
    // Asks only whether the whole range can be reached; a null result and a thrown violation both
    // end in the failure below.
    if (Memory::GetPointer(buffer, count)) return 0;  // accepted and discarded
  } catch (const Memory::AccessViolation&) {
  }
  Memory::TryWrite32(countAddress, 0);
  return 1;
}
