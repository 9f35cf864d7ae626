/* Writes a GX command stream the way the game's code does on the console,
 * with native (big-endian) stores, then prints the state it means to set. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint8_t buf[4096];
static unsigned pos;

static void u8(uint8_t v) { buf[pos++] = v; }
static void u32(uint32_t v) { memcpy(buf + pos, &v, 4); pos += 4; }
static void f32(float v) { memcpy(buf + pos, &v, 4); pos += 4; }
static void bp(uint32_t reg, uint32_t v) { u8(0x61); u32(reg << 24 | (v & 0xFFFFFF)); }
static void cp(uint8_t reg, uint32_t v) { u8(0x08); u8(reg); u32(v); }
static void xf_header(uint16_t addr, unsigned count) { u8(0x10); u32((uint32_t)(count - 1) << 16 | addr); }

int main(void) {
  /* Position matrix 4 (XF address 48). */
  float m[12];
  xf_header(48, 12);
  for (int i = 0; i < 12; ++i) { m[i] = (float)i * 0.5f - 1.0f; f32(m[i]); }
  /* Matrix index A: position matrix 7, texture matrix 1 (id 33) for generator 0. */
  xf_header(0x1018, 1);
  u32(7 * 3 | 33u << 6);
  /* GXSetViewport(12, 34, 600, 400, 0, 1). */
  float left = 12, top = 34, wd = 600, ht = 400;
  xf_header(0x101A, 6);
  f32(wd / 2); f32(-ht / 2); f32(16777215.0f); f32(left + wd / 2 + 340); f32(top + ht / 2 + 340); f32(16777215.0f);
  /* Light 2: colour and position. */
  xf_header(0x600 + 2 * 16 + 3, 1);
  u32(0x11223344);
  xf_header(0x600 + 2 * 16 + 10, 3);
  f32(1.5f); f32(-2.25f); f32(100.0f);
  /* Blend on, source factor 6, destination factor 7, colour and alpha update. */
  bp(0x41, 1 | 1u << 3 | 1u << 4 | 7u << 5 | 6u << 8);
  /* TEV colour stage 3: a=8 b=9 c=10 d=15, subtract, scale 2, clamp, out register 1. */
  bp(0xC6, 15 | 10u << 4 | 9u << 8 | 8u << 12 | 1u << 18 | 1u << 19 | 2u << 20 | 1u << 22);
  /* Scissor (10, 20) size 300 x 200. */
  bp(0x20, (20 + 342) | (uint32_t)(10 + 342) << 12);
  bp(0x21, (20 + 200 - 1 + 342) | (uint32_t)(10 + 300 - 1 + 342) << 12);
  /* Vertex descriptor: position direct, colour 0 by 8-bit index; format 2: XYZ s16 with 5 fraction bits. */
  cp(0x50, 1u << 9 | 2u << 13);
  cp(0x72, 1 | 3u << 1 | 5u << 4);

  printf("stream ");
  for (unsigned i = 0; i < pos; ++i) printf("%02x", buf[i]);
  printf("\n");
  for (int i = 0; i < 12; ++i) printf("pnmtx4.%d %.9g\n", i, m[i]);
  printf("currentPnMtx 7\ntexgen0.mtx 33\n");
  printf("viewport %.9g %.9g %.9g %.9g\n", left, top, wd, ht);
  /* Colour bytes scale by the float nearest 1/255. */
  const float k = 1.0f / 255.0f;
  printf("light2.color %.9g %.9g %.9g %.9g\n", 0x11 * k, 0x22 * k, 0x33 * k, 0x44 * k);
  printf("light2.pos 1.5 -2.25 100\n");
  printf("blend 1 6 7\n");
  printf("tev3 8 9 10 15 1 2 1 1\n");
  printf("scissor 10 20 300 200\n");
  printf("desc 1 2\n");
  printf("fmt2 1 3 5\n");
  return 0;
}
