/* Calls printf-style formats through probe(), which dumps the argument
 * registers and stack area; probe_print formats the same call with glibc's
 * vsnprintf. Formats and string arguments live in a mapping at 0x80400000, so
 * their addresses are valid guest addresses for the runtime's formatter. */
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>

/* Records how variadic calls place their arguments, beside the text glibc makes of them. main
   copies strings into a fixed mapping through G and passes them to probe; probe_print writes a
   CASE block of register words, double bits, stack words and hex text. probe_dump is shared, so it
   must hold the current call's values when probe_print reads it. The closing AREA line dumps the
   mapping, which lets printed addresses be matched to their strings. */
struct Dump {
  uint32_t r[8];
  double f[8];
  uint32_t stack[64];
} probe_dump;

void probe(const char* fmt, ...);

void probe_print(const char* fmt, ...) {
  static char out[16384];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, sizeof out, fmt, ap);
  va_end(ap);
  printf("CASE\nR");
  for (int i = 0; i < 8; ++i) printf(" %08x", probe_dump.r[i]);
  printf("\nF");
  for (int i = 0; i < 8; ++i) {
    uint64_t bits;
    /* Copying the bits keeps the double exact: 1.0 prints as 3ff0000000000000. */
    memcpy(&bits, &probe_dump.f[i], 8);
    printf(" %016llx", (unsigned long long)bits);
  }
  printf("\nS");
  for (int i = 0; i < 64; ++i) printf(" %08x", probe_dump.stack[i]);
  printf("\nT ");
  /* vsnprintf returns the untruncated length, so the second bound stops before the terminator; a
     negative n prints nothing. */
  for (int i = 0; i < n && i < (int)sizeof out - 1; ++i) printf("%02x", (unsigned char)out[i]);
  printf("\n");
}

static char* g_area;
static size_t g_used;

static const char* G(const char* s) {
  char* p = g_area + g_used;
  size_t n = strlen(s) + 1;
  memcpy(p, s, n);
  /* Rounds up to 4 bytes so the next string starts on a word: "hello" takes 6 bytes and advances
     8. */
  g_used += (n + 3) & ~(size_t)3;
  return p;
}

int main(void) {
  g_area = mmap((void*)0x80400000, 0x10000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  /* A failed mmap returns MAP_FAILED, which also ends here with status 2. */
  if (g_area != (char*)0x80400000) return 2;
  const char* hello = G("hello");
  const char* longer = G("a longer string argument");
  const char* empty = G("");

  probe(G("%d %s"), 7, (const char*)0);
  /* 4294967298 is 2^32 + 2, so the high word is 1 and the low word 2; losing or swapping a half
     shows. */
  probe(G("%lld"), 4294967298LL);
  probe(G("%d %lld %d"), 1, -2LL, 3);
  probe(G("%d %d %lld|%d"), 1, 2, 0x123456789abcdefLL, 4);
  probe(G("%d %d %d %d %d %d %d %d %d %d"), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
  probe(G("%d %d %d %d %d %d %lld %d"), 1, 2, 3, 4, 5, 6, -77LL, 8);
  probe(G("%d %d %d %d %d %d %d %d %lld %s"), 1, 2, 3, 4, 5, 6, 7, 8, 99LL, hello);
  probe(G("%5.2f|%e|%g|%a|%.3G|%F|%E"), 3.14159, -1.5e-7, 1e-5, 3.14159, 123456.0, 2.5, 1e300);
  probe(G("%d %f %d %f %s %.1f"), 1, 0.5, 2, -0.25, hello, 9.96);
  probe(G("%f %f %f %f %f %f %f %f"), 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0);
  probe(G("%lf|%hf"), 1.25, 2.5);
  probe(G("%c%c%5c|%-3c|"), 'O', 'K', 'x', 'y');
  probe(G("%hhd %hhu %hd %hu %hx"), 300, 300, 70000, 70000, 0x12345);
  probe(G("%x %X %#x %#o %o %u %i"), 0xdeadbeefu, 0xabcu, 0u, 8u, 511u, 0xffffffffu, -42);
  probe(G("%+d|% d|%-5d|%05d|%-05d|%+05d"), 5, 5, 5, -5, 5, 5);
  /* A negative width left-justifies and a negative precision counts as absent, so -3, 7 gives "7
     " and -1, 12 gives "12". */
  probe(G("%*d|%-*d|%*d|%.*d|%.*d"), 5, 1, 4, 2, -3, 7, 3, 9, -1, 12);
  probe(G("%ld %lu %lx %li"), -5L, 0xffffffffUL, 0xabcdefUL, -1L);
  probe(G("%zd %zu %td %zx"), (ssize_t)-1, (size_t)0xfffffffe, (ptrdiff_t)-100, (size_t)255);
  probe(G("%llu %llx %lld"), 0xffffffffffffffffULL, 0x1122334455667788ULL, -9000000000LL);
  probe(G("[%s] [%10s] [%-10s] [%.3s] [%10.2s] [%s]"), hello, hello, hello, longer, longer, empty);
  probe(G("%.*s|%*s"), 4, longer, -8, hello);
  probe(G("100%% %d%%"), 50);
  probe(G("%.0f %.10f %#.0f %g %g %G"), 2.5, 1.0 / 3.0, 3.0, 100000.0, 1000000.0, 1e-10);
  probe(G("%.0e %+.3e %010.3f %-10.1f|"), 12345.0, -0.000123, -3.14159, 2.0);
  /* A precision cancels the 0 flag, and zero with precision 0 prints no digits. */
  probe(G("%08.3d|%.0d|%5.0d|"), 42, 0, 0);
  probe(G("%#X %#5x %#llx"), 0xffu, 1u, 0x100000000ULL);
  probe(G("%200d|%.100d"), 1, 2);
  probe(G("plain text, no directives"));
  printf("AREA ");
  for (size_t i = 0; i < g_used; ++i) printf("%02x", (unsigned char)g_area[i]);
  printf("\n");
  return 0;
}
