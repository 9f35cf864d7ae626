/* A point's signed distance to a plane {a, b, c, d} as the game's frustum test
 * computes it on the console: a*x, then b*y and c*z added by fused
 * multiply-adds, then d subtracted, all in single precision. Reads lines of
 * seven hexadecimal float bit patterns (a b c d x y z), prints the distance's bits. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static float from_bits(uint32_t v) {
  float f;
  memcpy(&f, &v, 4);
  return f;
}

int main(void) {
  unsigned w[7];
  while (scanf("%x %x %x %x %x %x %x", &w[0], &w[1], &w[2], &w[3], &w[4], &w[5], &w[6]) == 7) {
    float a = from_bits(w[0]), b = from_bits(w[1]), c = from_bits(w[2]), d = from_bits(w[3]);
    float x = from_bits(w[4]), y = from_bits(w[5]), z = from_bits(w[6]);
    float t;
    __asm__("fmuls %0,%1,%2" : "=f"(t) : "f"(a), "f"(x));
    __asm__("fmadds %0,%1,%2,%3" : "=f"(t) : "f"(b), "f"(y), "f"(t));
    __asm__("fmadds %0,%1,%2,%3" : "=f"(t) : "f"(c), "f"(z), "f"(t));
    __asm__("fsubs %0,%1,%2" : "=f"(t) : "f"(t), "f"(d));
    uint32_t bits;
    memcpy(&bits, &t, 4);
    printf("%08x\n", bits);
  }
  return 0;
}
