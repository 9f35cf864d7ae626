/* Stores each double bit pattern given in hex with stfs and prints the word. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    uint64_t bits = strtoull(argv[i], 0, 16);
    double d;
    uint32_t out = 0;
    memcpy(&d, &bits, sizeof d);
    __asm__ volatile("stfs %1,0(%0)" : : "b"(&out), "f"(d) : "memory");
    printf("%08x\n", (unsigned)out);
  }
  return 0;
}
