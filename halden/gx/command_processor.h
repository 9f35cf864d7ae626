// The command processor: decodes GX command streams (the command buffer and
// display lists) into the decoded GX state and into draws.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "halden/gfx/device.h"
#include "halden/gx/gx_state.h"

namespace halden::gx {

// Bumped whenever staged array ranges stop being valid.
extern u32 g_arrayUploadEpoch;

// Where each indexed array of a draw was staged: GX_VA_POS, GX_VA_NRM,
// GX_VA_CLR0, GX_VA_CLR1, GX_VA_TEX0..7; an array not indexed has {0, 0}.
struct BindGroupRanges {
  gfx::Range vaRanges[12]{};
};

// Identity of a draw across frames for frame interpolation; all zero when it is off.
struct FrameInterpolationDrawIdentity {
  u64 combined = 0;
  u64 pipelineHash = 0;
  u64 bindGroupHash = 0;
  u64 matrixIndexHash = 0;
};

// The part of a FIFO draw that the draw recording needs.
struct DrawData {
  u32 primitive = 0;
  u32 vtxFmt = 0;
  u32 vertexCount = 0;
  u32 vertexSize = 0;
  u32 vertRangeOffset = 0;
  u32 vertRangeSize = 0;
};

// Texture and copy caches learn that the game destroyed an object.
void evict_texture_object(u32 id);
void evict_tlut_object(u32 identity);
void invalidate_static_texture_cache();
void evict_copy_texture(const void* dest);

}  // namespace halden::gx

namespace halden::gx::fifo {

struct QxmAudit {
  u32 draws, dropped, nohandle, badtexmap, xfskip, nesteddl, texnull, palnull;
};

extern QxmAudit g_qxmAudit;
extern u32 g_qxmDrawDump;
// Set each presented frame: draws allowed per frame (-1 no limit) and the count so far.
extern std::int32_t g_qxmDrawLimit;
extern std::int32_t g_qxmDrawIdx;
// Written by the map sweep: dump the draws of the frames it samples.
extern u32 g_qxmSweepDump;
extern u32 g_qxmCullOff;
extern u32 g_qxmGameClear;
extern bool g_replayingDisplayList;
extern float g_widePerspectiveAspect;
extern float g_qxmProjWiden;

extern std::atomic<u64> g_statProcessNanos;
extern std::atomic<u64> g_statProcessTotalNanos;
extern std::atomic<u64> g_statLockNanos;
extern std::atomic<u64> g_statDraws;

// Decodes a stream; returns the bytes consumed: size, or the offset of a draw
// that the current staging batch refused (decode again from there after a split).
u32 process(const u8* data, u32 size, bool bigEndian);

std::string read_string(const u8* data, u32& pos, u32 size, bool bigEndian);

// XF (transform unit) writes.
bool copy_xf_data(u32 address, const u8* data, u32 count, bool bigEndian);
void load_xf(u32 address, const u8* data, u32 count, bool bigEndian);
void load_indexed_xf(u32 attr, u32 index, u32 count, u32 address, bool bigEndian);

// CP (vertex format) writes.
void apply_cp_load(u8 reg, u32 value);
void reset_cp_register_cache();
extern u32 s_cpRegisterCache[256];
extern bool s_cpRegisterCacheValid[256];

// BP (pixel side) writes.
void handle_bp(u32 word, bool unused = false);
struct TexBpReg {
  u8 map;
  u8 kind;  // 0 mode0, 1 mode1, 2 image0, 3 image1, 4 image2, 5 image3, 6 tlut
  bool valid;
};
TexBpReg decode_tex_bp_reg(u32 reg);
u32 decode_pixel_fmt(u32 peControl, u32 constantAlpha);
void refresh_copy_filter_flags();

// Vertex size of a format under the current descriptor; caches it in the state.
u32 calculate_last_vtx_size(u32 fmt);

// Register writes that changed a value without dirtying the state.
bool MergeSuspectsOn();
// key = kind << 16 | register (kinds 0 BP, 1 CP, 2 XF).
void note_write(u32 key, u32 value, bool dirtyBefore);
extern std::vector<u32> g_mergeSuspects;

}  // namespace halden::gx::fifo

void GXApplyBPReg(std::uint8_t reg, std::uint32_t value);
