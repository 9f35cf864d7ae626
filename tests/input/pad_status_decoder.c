/* Reads 96 hexadecimal digits (the four guest controller records) from
 * standard input into the SDK's own PADStatus array, as the game sees it on
 * the console, and prints each port's fields. */
#include <stdio.h>
#include <string.h>

typedef unsigned short u16;
typedef signed char s8;
typedef unsigned char u8;

typedef struct PADStatus {
  u16 button;
  s8 stickX;
  s8 stickY;
  s8 substickX;
  s8 substickY;
  u8 triggerLeft;
  u8 triggerRight;
  u8 analogA;
  u8 analogB;
  s8 err;
} PADStatus;

int main(void) {
  char hex[200];
  unsigned char bytes[48];
  PADStatus status[4];
  int i;
  if (sizeof(PADStatus) != 12 || !fgets(hex, sizeof hex, stdin) || strlen(hex) < 96) return 2;
  for (i = 0; i < 48; ++i) {
    unsigned v;
    if (sscanf(hex + 2 * i, "%2x", &v) != 1) return 3;
    bytes[i] = (unsigned char)v;
  }
  memcpy(status, bytes, sizeof status);
  for (i = 0; i < 4; ++i) {
    const PADStatus* s = &status[i];
    printf("port%d button=0x%04x stick=%d,%d substick=%d,%d trigger=%d,%d analog=%d,%d err=%d pad=%d\n", i, s->button,
           s->stickX, s->stickY, s->substickX, s->substickY, s->triggerLeft, s->triggerRight, s->analogA, s->analogB,
           s->err, bytes[12 * i + 11]);
  }
  return 0;
}
