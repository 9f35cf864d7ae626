/* Reads guest KPAD status records (132 bytes) and unified WPAD entries
 * (56 bytes) as hexadecimal lines "K <hex>" or "U <hex>" into C structs laid
 * out as the Wii Remote SDK's, and prints their fields. */
#include <stdio.h>
#include <string.h>

typedef unsigned int u32;
typedef unsigned short u16;
typedef signed short s16;
typedef signed char s8;
typedef unsigned char u8;
typedef float f32;

/* Offsets decide everything here: the vertical direction starts at byte 84, devType at 92 and the
   extension at 96, and its 36 bytes bring the total to 132. */
typedef struct KpadStatus {
  u32 hold, trig, release;
  f32 acc[3];
  f32 accValue, accSpeed;
  f32 zero[13];
  f32 vertical[2];
  u8 devType;
  s8 err;
  s8 pad;
  u8 dataFormat;
  /* devType says which member is valid: 2 for cl, 1 for fs. raw keeps the union at 36 bytes. */
  union {
    struct {
      u32 hold, trig, release;
      f32 lstick[2], rstick[2];
      f32 ltrigger, rtrigger;
    } cl;
    struct {
      f32 stick[2];
      f32 acc[3];
      f32 accValue, accSpeed;
    } fs;
    f32 raw[9];
  } ex;
} KpadStatus;

typedef struct Pointer {
  s16 x, y;
  u8 rest[4];
} Pointer;

/* Eight bytes of button and acceleration, 32 of objects, dev and err, a 12-byte union, then format
   and tail: 56 in all. */
typedef struct UnifiedStatus {
  u16 button;
  s16 accX, accY, accZ;
  Pointer obj[4];
  u8 dev;
  s8 err;
  union {
    struct {
      u16 button;
      s16 lx, ly, rx, ry;
      u8 l, r;
    } cl;
    struct {
      u8 sx, sy;
      /* In memory z comes before y; main prints them as x, y, z. */
      s16 ax, az, ay;
    } fs;
  } ex;
  u8 format;
  u8 tail;
} UnifiedStatus;

/* Reads exactly n bytes, two digits each, and returns 0 when the line is too short or holds
   something else. */
static int Hex(const char* text, unsigned char* out, int n) {
  int i;
  for (i = 0; i < n; ++i) {
    unsigned v;
    if (sscanf(text + 2 * i, "%2x", &v) != 1) return 0;
    out[i] = (unsigned char)v;
  }
  return 1;
}

int main(void) {
  /* A "K" line needs 2 + 264 characters plus its newline, well within 600. */
  char line[600];
  /* Exit code 2 means the compiler laid the structs out differently, 3 a bad line. The test
     expects 0. */
  if (sizeof(KpadStatus) != 132 || sizeof(UnifiedStatus) != 56) return 2;
  while (fgets(line, sizeof line, stdin)) {
    if (line[0] == 'K') {
      KpadStatus k;
      /* The bytes go straight into the struct, so the program must run with the guest's byte
         order. */
      if (!Hex(line + 2, (unsigned char*)&k, 132)) return 3;
      printf("hold=%04x trig=%04x release=%04x acc=%.4f,%.4f,%.4f value=%.4f speed=%.4f vertical=%.6f,%.6f "
             "dev=%u err=%d format=%u",
             k.hold, k.trig, k.release, k.acc[0], k.acc[1], k.acc[2], k.accValue, k.accSpeed, k.vertical[0],
             k.vertical[1], k.devType, k.err, k.dataFormat);
      if (k.devType == 2)
        printf(" classic=%04x/%04x/%04x l=%.4f,%.4f r=%.4f,%.4f triggers=%.4f,%.4f", k.ex.cl.hold, k.ex.cl.trig,
               k.ex.cl.release, k.ex.cl.lstick[0], k.ex.cl.lstick[1], k.ex.cl.rstick[0], k.ex.cl.rstick[1],
               k.ex.cl.ltrigger, k.ex.cl.rtrigger);
      else if (k.devType == 1)
        printf(" nunchuk stick=%.4f,%.4f acc=%.4f,%.4f,%.4f value=%.4f speed=%.4f", k.ex.fs.stick[0],
               k.ex.fs.stick[1], k.ex.fs.acc[0], k.ex.fs.acc[1], k.ex.fs.acc[2], k.ex.fs.accValue,
               k.ex.fs.accSpeed);
      printf("\n");
    } else if (line[0] == 'U') {
      UnifiedStatus u;
      if (!Hex(line + 2, (unsigned char*)&u, 56)) return 3;
      /* Of the four objects only the last is printed. */
      printf("button=%04x acc=%d,%d,%d obj=%d,%d dev=%u err=%d format=%u", u.button, u.accX, u.accY, u.accZ,
             u.obj[3].x, u.obj[3].y, u.dev, u.err, u.format);
      if (u.dev == 2)
        printf(" classic=%04x l=%d,%d r=%d,%d lr=%u,%u", u.ex.cl.button, u.ex.cl.lx, u.ex.cl.ly, u.ex.cl.rx,
               u.ex.cl.ry, u.ex.cl.l, u.ex.cl.r);
      else if (u.dev == 1)
        printf(" nunchuk stick=%u,%u acc=%d,%d,%d", u.ex.fs.sx, u.ex.fs.sy, u.ex.fs.ax, u.ex.fs.ay, u.ex.fs.az);
      printf("\n");
    }
  }
  return 0;
}
