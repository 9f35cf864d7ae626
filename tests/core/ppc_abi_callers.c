/* Calls one recording callee through several prototypes, so gcc places the
   arguments by the SVR4 PowerPC ABI, and prints what the callee saw:
   name r1 r3..r10 f1..f8 (double bits) and 16 parameter-area words. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

extern void abi_callee(void);
extern unsigned char abi_dump[168];

typedef uint32_t u;
typedef int32_t i;

static void print(const char* name) {
  uint32_t w[42];
  memcpy(w, abi_dump, sizeof w); /* big-endian host: the words as stored */
  printf("%s", name);
  for (int k = 0; k < 9; ++k) printf(" %08x", (unsigned)w[k]);
  for (int k = 0; k < 8; ++k) printf(" %08x%08x", (unsigned)w[10 + 2 * k], (unsigned)w[11 + 2 * k]);
  for (int k = 0; k < 16; ++k) printf(" %08x", (unsigned)w[26 + k]);
  printf("\n");
}

int main(void) {
  ((void (*)(u, float, float, float, float, u))abi_callee)(0x11111111u, 1.5f, -2.25f, 3.0e-30f, 0.1f, 0xDEADBEEFu);
  print("fog");
  ((void (*)(u, u, u, u, u, u, u, u, u, u))abi_callee)(1, 2, 3, 4, 5, 6, 7, 8, 0x99999999u, 0xAAAAAAAAu);
  print("ten");
  ((void (*)(float, u, u, u, u, u, u, u, u, float, u, u))abi_callee)(
      7.0f, 10, 20, 30, 40, 50, 60, 70, 80, -0.5f, 0x0BADF00Du, 0xFEEDFACEu);
  print("floats_then_stack");
  ((i (*)(u, u, i, i, u, i))abi_callee)(0xFFFFFFFFu, 2, -3, -2147483647 - 1, 5, 2147483647);
  print("card_read");
  ((void (*)(i, i))abi_callee)(-1, -1000);
  print("scissor");
  return 0;
}
