/* Big-endian PowerPC: prints a word's bytes in memory order and a computed sum. */
#include <stdio.h>
#include <stdint.h>

static uint32_t sum(const uint32_t* v, int n) {
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += v[i] * (uint32_t)(i + 1);
  return s;
}

int main(void) {
  uint32_t word = 0x11223344u;
  const unsigned char* b = (const unsigned char*)&word;
  uint32_t v[4] = {1, 2, 3, 0xFFFFFFFFu};
  printf("bytes %02x %02x %02x %02x\n", b[0], b[1], b[2], b[3]);
  printf("sum %u\n", sum(v, 4));
  return 0;
}
