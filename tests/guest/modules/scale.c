/* A code module of the example disc: plain functions, everything in .text. */
typedef unsigned int u32;

void* memcpy(void* dst, const void* src, u32 n);
void* memset(void* dst, int value, u32 n);

u32 module_scale(u32 x) { return x * 3u + 7u; }

/* Keeps the address of a function of its own: an ADDR16_HA/LO pair. */
u32 module_scale_address(void) { return (u32)&module_scale; }

void module_clear(void* dst, u32 n) { memset(dst, 0, n); }

void module_copy(void* dst, const void* src, u32 n) {
  memcpy(dst, src, n);
  module_clear((char*)dst + n, 4);
}
