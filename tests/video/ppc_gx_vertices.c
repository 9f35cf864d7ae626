/* Stores immediate-mode vertices to a gather-pipe buffer the way the game's
 * code does on the console (native big-endian stores), in f32, s16 with 4
 * fraction bits and u8 positions, with RGB565, RGBA4 and RGBA8 colours, then
 * prints the stream and what each vertex means. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

static uint8_t buf[1024];
static unsigned pos;

static void u8(uint8_t v) { buf[pos++] = v; }
static void u16(uint16_t v) { memcpy(buf + pos, &v, 2); pos += 2; }
static void u32(uint32_t v) { memcpy(buf + pos, &v, 4); pos += 4; }
static void f32(float v) { memcpy(buf + pos, &v, 4); pos += 4; }
static void s16(int16_t v) { memcpy(buf + pos, &v, 2); pos += 2; }
static void cp(uint8_t reg, uint32_t v) { u8(0x08); u8(reg); u32(v); }

static char meaning[4096];
static unsigned used;

static void said(float x, float y, float z, unsigned r, unsigned g, unsigned b, unsigned a) {
  used += (unsigned)snprintf(meaning + used, sizeof meaning - used, "vertex %.9g %.9g %.9g %u %u %u %u\n", x, y, z, r,
                             g, b, a);
}

int main(void) {
  /* Position and colour 0 direct; format 0 XYZ f32 + RGB565, 1 XYZ s16/16 + RGBA4, 2 XYZ u8 + RGBA8. */
  cp(0x50, 1u << 9 | 1u << 13);
  cp(0x70, 1 | 4u << 1 | 1u << 13 | 0u << 14);
  cp(0x71, 1 | 3u << 1 | 4u << 4 | 1u << 13 | 3u << 14);
  cp(0x72, 1 | 0u << 1 | 1u << 13 | 5u << 14);

  const float fs[2][3] = {{1.5f, -2.25f, 1e-3f}, {-1e6f, 3.0f, 0.0f}};
  const uint16_t rgb565[2] = {0xF800, 0x1234};
  u8(0xB8 | 0);
  u16(2);
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 3; ++i) f32(fs[v][i]);
    u16(rgb565[v]);
    const unsigned c = rgb565[v];
    said(fs[v][0], fs[v][1], fs[v][2], (c >> 11) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31, 255);
  }

  const int16_t ss[2][3] = {{-40, 16, 32767}, {1, -32768, 7}};
  const uint16_t rgba4[2] = {0x1234, 0xF0A5};
  u8(0xB8 | 1);
  u16(2);
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 3; ++i) s16(ss[v][i]);
    u16(rgba4[v]);
    const unsigned c = rgba4[v];
    said(ss[v][0] / 16.0f, ss[v][1] / 16.0f, ss[v][2] / 16.0f, (c >> 12) * 17, ((c >> 8) & 15) * 17,
         ((c >> 4) & 15) * 17, (c & 15) * 17);
  }

  const uint8_t us[2][3] = {{0, 200, 255}, {7, 8, 9}};
  const uint32_t rgba8[2] = {0x11223344, 0xFFFEFDFC};
  u8(0xB8 | 2);
  u16(2);
  for (int v = 0; v < 2; ++v) {
    for (int i = 0; i < 3; ++i) u8(us[v][i]);
    u32(rgba8[v]);
    const uint32_t c = rgba8[v];
    said(us[v][0], us[v][1], us[v][2], c >> 24, (c >> 16) & 255, (c >> 8) & 255, c & 255);
  }

  printf("stream ");
  for (unsigned i = 0; i < pos; ++i) printf("%02x", buf[i]);
  printf("\n%s", meaning);
  return 0;
}
