/* Prints the bytes the console's own code stores (big-endian) for vertex
 * component values, viewport and fog registers, computed in PowerPC float
 * arithmetic. Each line: kind, inputs as hex floats, then the bytes in hex. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Prints in memory order, so the output is big-endian only because the program runs on a
   big-endian machine. It also ends the line, which makes it the last call for each record. */
static void hex(const void* p, unsigned n) {
  const uint8_t* b = p;
  printf(" ");
  for (unsigned i = 0; i < n; ++i) printf("%02x", b[i]);
  printf("\n");
}

/* Scales by 2^frac, rounds halves away from zero (2.5 gives 3, -2.5 gives -3) and clamps. The
   clamp compares doubles before the cast because 1e10 * 2^31 does not fit a long long. */
static long long quantise(float v, int frac, long long lo, long long hi) {
  double r = round((double)v * ldexp(1.0, frac));
  if (r < (double)lo) return lo;
  if (r > (double)hi) return hi;
  return (long long)r;
}

/* Narrows to the component's own width before printing, so the bytes match a store of that size.
   With 7 fraction bits 1.5 becomes 192: c0 as u8, clamped to 7f as s8, 00c0 as u16. */
static void component(int type, float v, int frac) {
  static const char* names[] = {"u8", "s8", "u16", "s16"};
  static const long long lo[] = {0, -128, 0, -32768}, hi[] = {255, 127, 65535, 32767};
  long long q = quantise(v, frac, lo[type], hi[type]);
  printf("%s %a %d", names[type], v, frac);
  if (type == 0) { uint8_t x = (uint8_t)q; hex(&x, 1); }
  else if (type == 1) { int8_t x = (int8_t)q; hex(&x, 1); }
  else if (type == 2) { uint16_t x = (uint16_t)q; hex(&x, 2); }
  else { int16_t x = (int16_t)q; hex(&x, 2); }
}

static void viewport(float l, float t, float w, float h, float n, float f, int field) {
  printf("vp %a %a %a %a %a %a %d", l, t, w, h, n, f, field);
  /* Comes after the inputs are printed, so the line shows the top as passed in. For field 0 the
     viewport moves up half a line. */
  if (field == 0) t -= 0.5f;
  float v[6];
  v[0] = w * 0.5f;
  v[1] = -h * 0.5f;
  v[2] = f * 16777215.0f - n * 16777215.0f;
  /* 340 is added to both centres: 0, 0, 640, 480 gives 660 and 580. The order of additions differs
     between x and y and affects float rounding, so keep it. */
  v[3] = l + 340.0f + w * 0.5f;
  v[4] = h * 0.5f + (t + 340.0f);
  v[5] = f * 16777215.0f;
  hex(v, sizeof v);
}

static uint32_t bits(float f) { uint32_t u; memcpy(&u, &f, 4); return u; }

/* Equal near and far, or equal start and end, would divide by zero, so the defaults stand. */
static void fog(int type, float s, float e, float n, float f) {
  printf("fog %d %a %a %a %a", type, s, e, n, f);
  float a = 0, b = 0.5f, c = 0;
  int shift = 1;
  if (type & 8) {
    b = 0; shift = 0;
    if (f != n && e != s) { a = (f - n) / (e - s); c = (s - n) / (e - s); }
  } else if (f != n && e != s) {
    a = f * n / ((f - n) * (e - s));
    b = f / (f - n);
    c = s / (e - s);
    int k = 0;
    /* Brings b into 0.5 to 1 and counts the halvings. Near 1 and far 1.5 give b = 3, then 0.75
       with k = 2, so a is divided by 8 and the shift is 3. */
    while (b > 1.0f) { b *= 0.5f; ++k; }
    while (b > 0.0f && b < 0.5f) { b *= 2.0f; --k; }
    a = a / (float)(1 << (k + 1));
    shift = k + 1;
  }
  uint32_t w[4];
  /* The top byte is the register number. Shifting a float right by 12 keeps its sign, exponent and
     top 11 mantissa bits. */
  w[0] = 0xEE000000u | bits(a) >> 12;
  w[1] = 0xEF000000u | ((type & 8) ? 0 : ((uint32_t)(b * 8388638.0f) & 0xFFFFFF));
  w[2] = 0xF0000000u | (shift & 0x1F);
  w[3] = 0xF1000000u | ((bits(c) >> 12) & 0xFFFFF) | (uint32_t)((type >> 3) & 1) << 20 | (uint32_t)(type & 7) << 21;
  hex(w, sizeof w);
}

int main(void) {
  static const float values[] = {1.5f, -2.0f, 0.25f, 0.5f, -0.5f, 2.5f, -2.5f, 127.5f, -128.6f,
                                 300.7f, 1e10f, -1e10f, 0.0019f, 3.99f, -0.0f, 65535.4f, 1.0f / 3};
  static const int fracs[] = {0, 1, 7, 8, 14, 31};
  for (unsigned t = 0; t < 4; ++t)
    for (unsigned i = 0; i < sizeof values / sizeof *values; ++i)
      for (unsigned j = 0; j < sizeof fracs / sizeof *fracs; ++j) component(t, values[i], fracs[j]);
  static const float floats[] = {1.5f, -0.0f, 1e-40f, 3.4e38f, -123.456f, 1.0f / 3};
  for (unsigned i = 0; i < sizeof floats / sizeof *floats; ++i) {
    printf("f32 %a 0", floats[i]);
    hex(&floats[i], 4);
  }
  viewport(0, 0, 640, 480, 0, 1, 1);
  viewport(12.5f, 34, 600, 400, 0.1f, 0.9f, 0);
  viewport(-7, 3.25f, 333.3f, 217.7f, 0, 1, 0);
  fog(2, 0.0f, 1.0f, 0.1f, 0.1f);
  fog(2, 10.0f, 500.0f, 0.1f, 1000.0f);
  fog(4, 50.0f, 80.0f, 1.0f, 1.5f);
  fog(7, 0.3f, 0.9f, 20.0f, 4000.0f);
  fog(10, 0.2f, 0.8f, 0.0f, 1.0f);
  return 0;
}
