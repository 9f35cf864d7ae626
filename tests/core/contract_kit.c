/* The contract kit's reference: small guest functions as the console's
 * compiler sees them. The host test sends the initial 256-byte data block on
 * standard input; each kit runs on it in turn and prints its result, the
 * block and what reached the gather pipe. The hand translations in
 * contract_kit_test.cpp must print the same lines. */
#include <stdio.h>
#include <string.h>

typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

static u8 mem[256] __attribute__((aligned(32)));
static u8 pipe[64];
static int pipe_len;

/* What stores to 0xCC008000 deliver, in order. */
static void pipe_put(const void* p, int n) {
  memcpy(pipe + pipe_len, p, n);
  pipe_len += n;
}
static void pipe8(u8 v) { pipe_put(&v, 1); }
static void pipe16(u16 v) { pipe_put(&v, 2); }
static void pipe32(u32 v) { pipe_put(&v, 4); }
static void pipef(float v) { pipe_put(&v, 4); }

#define NOINLINE __attribute__((noinline))

/* plain direct call */
NOINLINE int scale(int x, int k) { return x * k + 1; }
NOINLINE int sum_scaled(const int* a, int n, int k) {
  int s = 0;
  for (int i = 0; i < n; ++i) s += scale(a[i], k);
  return s;
}

/* a callee whose FPR mask names f14: reached through the guarding stub */
NOINLINE double poly(double x) { return x * x * 0.5 + x; }
NOINLINE void eval_poly(double* out, const double* in, int n) {
  for (int i = 0; i < n; ++i) out[i] = poly(in[i]);
}

/* a function the runtime replaces natively */
NOINLINE int native_checksum(const u8* p, int n) {
  u32 h = 2166136261u;
  for (int i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return (int)h;
}
NOINLINE int checksum_twice(const u8* p, int n) { return native_checksum(p, n) ^ native_checksum(p + 1, n - 1); }

/* indirect calls */
typedef int (*op_fn)(int, int);
NOINLINE int op_add(int a, int b) { return a + b; }
NOINLINE int op_sub(int a, int b) { return a - b; }
NOINLINE int op_mul(int a, int b) { return a * b; }
NOINLINE int fold(const int* v, int n, op_fn f) {
  int acc = v[0];
  for (int i = 1; i < n; ++i) acc = f(acc, v[i]);
  return acc;
}

/* a tail jump through a pointer (bctr) */
NOINLINE int dispatch_tail(op_fn f, int a, int b) { return f(a + 1, b); }

/* a switch through a table that is patched at run time */
NOINLINE int h0(int x) { return x + 100; }
NOINLINE int h1(int x) { return x * 2; }
NOINLINE int h2(int x) { return -x; }
NOINLINE int h3(int x) { return x ^ 0x55; }
NOINLINE int h_other(int x) { return x * 1000; }
static int (*handlers[4])(int) = {h0, h1, h2, h3};
NOINLINE int classify(int x) { return handlers[x & 3](x); }

/* a leaf with a state-free variant */
NOINLINE int mix(int a, int b) { return (a ^ b) + (a >> 3); }
NOINLINE void use_mix(int* v) {
  v[0] = mix(v[1], v[2]);
  v[3] = mix(v[0], v[1]);
}

/* a run of stores off one base */
NOINLINE void store_group(u8* p, int a, short b, u8 c, float f) {
  *(int*)(p + 0) = a;
  *(short*)(p + 4) = b;
  p[6] = c;
  *(float*)(p + 8) = f;
  *(int*)(p + 12) = a ^ b;
}
NOINLINE void store_group_pipe(int a, short b, u8 c, float f) {
  pipe32(a);
  pipe16(b);
  pipe8(c);
  pipef(f);
  pipe32(a ^ b);
}

/* a burst of BP register writes */
NOINLINE void emit_bp(u32 v1, u32 v2) {
  pipe8(0x61);
  pipe32(v1);
  pipe8(0x61);
  pipe32(v2);
}

/* single-precision loads, arithmetic and store */
NOINLINE void dot3(const float* a, const float* b, float* out) { *out = a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

static void report(const char* name, u32 r3) {
  printf("%s %08x ", name, r3);
  for (int i = 0; i < 256; ++i) printf("%02x", mem[i]);
  printf(" ");
  for (int i = 0; i < pipe_len; ++i) printf("%02x", pipe[i]);
  printf("\n");
  pipe_len = 0;
}

int main(void) {
  for (int i = 0; i < 256; ++i) {
    unsigned v;
    if (scanf("%2x", &v) != 1) return 1;
    mem[i] = (u8)v;
  }
  report("sum_scaled", sum_scaled((int*)(mem + 0x00), 8, 3));
  eval_poly((double*)(mem + 0x40), (double*)(mem + 0x20), 4);
  report("eval_poly", 0);
  report("checksum_twice", checksum_twice(mem + 0x60, 16));
  report("fold_add", fold((int*)(mem + 0x80), 6, op_add));
  report("fold_mul", fold((int*)(mem + 0x80), 6, op_mul));
  report("dispatch_tail", dispatch_tail(op_sub, 40, 2));
  u32 c = 0;
  for (int x = 0; x < 8; ++x) c = c * 31 + classify(x);
  report("classify", c);
  handlers[2] = h_other;
  c = 0;
  for (int x = 0; x < 8; ++x) c = c * 31 + classify(x);
  report("classify_patched", c);
  use_mix((int*)(mem + 0xA0));
  report("use_mix", 0);
  store_group(mem + 0xC0, 0x12345678, -2, 0xAB, 1.5f);
  report("store_group", 0);
  store_group_pipe(0x12345678, -2, 0xAB, 1.5f);
  report("store_group_pipe", 0);
  emit_bp(0x45000002, 0x46000001);
  report("emit_bp", 0);
  dot3((float*)(mem + 0xE0), (float*)(mem + 0xEC), (float*)(mem + 0xF8));
  report("dot3", 0);
  return 0;
}
