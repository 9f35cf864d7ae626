/* AX voice parameter blocks (both layouts) and sample blocks as the PowerPC
   compiler lays them out, with named fields; the interpreter tests load this
   image into guest memory and find every field by the offsets it carries. */
#include <stddef.h>
#include <stdint.h>

struct AXPBMIX {
  uint16_t vL, vDeltaL, vR, vDeltaR;
  uint16_t vAuxAL, vDeltaAuxAL, vAuxAR, vDeltaAuxAR;
  uint16_t vAuxBL, vDeltaAuxBL, vAuxBR, vDeltaAuxBR;
  uint16_t vAuxBS, vDeltaAuxBS, vS, vDeltaS, vAuxAS, vDeltaAuxAS;
};

/* 32-bit values as two halves: the block is an array of 16-bit words. */
#define AXPB_COMMON                                                                     \
  uint16_t nextHi, nextLo, unused2, unused3;                                            \
  uint16_t srcType, coefSelect, mixerCtrl, running, isStream;                           \
  struct AXPBMIX mix;                                                                   \
  uint16_t unused27[7];                                                                 \
  uint16_t updateCounts[5];                                                             \
  uint16_t updateListHi, updateListLo;                                                  \
  int16_t lastL, lastAuxAL, lastAuxBL, lastR, lastAuxAR, lastAuxBR, lastS, lastAuxAS, lastAuxBS; \
  uint16_t envVol;                                                                      \
  int16_t envDelta;                                                                     \
  uint16_t unused52[3];                                                                 \
  uint16_t looping, format;                                                             \
  uint16_t loopHi, loopLo, endHi, endLo, curHi, curLo;                                  \
  int16_t coefs[16];                                                                    \
  uint16_t gain, predScale;                                                             \
  int16_t yn1, yn2;                                                                     \
  uint16_t ratioHi, ratioLo, curFrac;                                                   \
  int16_t lastFour[4];                                                                  \
  uint16_t loopPredScale;                                                               \
  int16_t loopYn1, loopYn2;

struct AXPBGc {
  AXPB_COMMON
  uint16_t lpfOn;
  int16_t lpfYn1;
  uint16_t lpfA0;
  int16_t lpfB0;
  uint16_t loopCounter;
  uint16_t unused98[24];
};

struct AXPBGcOld {
  AXPB_COMMON
  uint16_t loopCounter;
  uint16_t unused98[24];
};

_Static_assert(sizeof(struct AXPBGc) == 244, "voice block");
_Static_assert(sizeof(struct AXPBGcOld) == 236, "older voice block");

struct Fixtures {
  /* Byte offsets the tests check their word numbers against. */
  uint16_t offsets[16];
  /* A 16-bit PCM voice at ARAM word 0x1000, direct, main left only at unity. */
  struct AXPBGc pcm;
  /* The same voice in the older layout: mixer control 0 puts it on main left and right. */
  struct AXPBGcOld older;
  uint8_t afterOlder[8];
  int32_t fives[160];
  int32_t extremes[160];
};

#define PCM_VOICE_FIELDS                                                       \
  .srcType = 2, .mixerCtrl = 0, .running = 1, .mix = {.vL = 0x8000, .vR = 0x4000}, \
  .envVol = 0x7FFF, .envDelta = 0, .looping = 1, .format = 0x000A,          \
  .loopHi = 0, .loopLo = 0x1000, .endHi = 0, .endLo = 0x10FF, .curHi = 0, .curLo = 0x1000, \
  .gain = 0x800

struct Fixtures fixtures = {
    .offsets = {offsetof(struct AXPBGc, running), offsetof(struct AXPBGc, mix.vS),
                offsetof(struct AXPBGc, updateCounts), offsetof(struct AXPBGc, updateListHi),
                offsetof(struct AXPBGc, lastL), offsetof(struct AXPBGc, envVol), offsetof(struct AXPBGc, format),
                offsetof(struct AXPBGc, curHi), offsetof(struct AXPBGc, coefs), offsetof(struct AXPBGc, yn1),
                offsetof(struct AXPBGc, ratioHi), offsetof(struct AXPBGc, lastFour),
                offsetof(struct AXPBGc, lpfOn), offsetof(struct AXPBGc, loopCounter),
                offsetof(struct AXPBGcOld, loopCounter), offsetof(struct Fixtures, pcm)},
    .pcm = {PCM_VOICE_FIELDS, .mixerCtrl = 0x0001},
    .older = {PCM_VOICE_FIELDS, .mixerCtrl = 0x0000},
    .afterOlder = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5},
    .fives = {[0 ... 159] = 5},
    .extremes = {40000, -40000, 32767, -32768, 2147483647, (int32_t)0x80000000, 0, 1, -1},
};
