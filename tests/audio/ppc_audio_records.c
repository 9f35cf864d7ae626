/* The SDK's DSP task and ARQ request records as the PowerPC compiler lays
   them out, filled with what the audio start-up and one ARQ request must
   leave in guest memory. The test compares guest bytes with this image. */
#include <stdint.h>

struct DSPTaskInfo {
  uint32_t state, priority, flags;
  uint32_t iram_mmem_addr, iram_length, iram_addr;
  uint32_t dram_mmem_addr, dram_length, dram_addr;
  uint16_t dsp_init_vector, dsp_resume_vector;
  uint32_t init_cb, res_cb, done_cb, req_cb;
  uint32_t next, prev;
};

struct ARQRequest {
  uint32_t next, owner, type, priority, source, dest, length, callback;
};

struct Images {
  struct DSPTaskInfo ax_task;
  struct ARQRequest arq;
};

_Static_assert(sizeof(struct DSPTaskInfo) == 64, "task record");
_Static_assert(sizeof(struct ARQRequest) == 32, "ARQ record");

/* The AX task after __AXOutInitDSP with a 16-byte microcode image (flags untouched). */
struct Images images = {
    {1, 0, 0, 0x801ADBE0, 16, 0, 0x8025FC00, 0x40, 0xCD2, 0x0010, 0x0030, 0x8015C67C, 0x8015C688, 0x8015C6E0, 0,
     0, 0},
    /* ARQPostRequest(request, owner 0x41525131, type 1, priority 7 (not written), source 0x4000,
       destination 0x00300000, length 0x20, callback 0x80400100) */
    {0, 0x41525131, 1, 0, 0x4000, 0x00300000, 0x20, 0x80400100},
};
