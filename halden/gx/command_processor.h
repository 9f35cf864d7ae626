// The command processor: decodes GX command streams (the command buffer and
// display lists) into the decoded GX state and into draws.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "halden/command_processor.h"
#include "halden/gfx/device.h"
#include "halden/gfx/draw_data.h"
#include "halden/gfx/gx_state.h"

namespace halden::gx::fifo {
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
// Byte offset of the position inside a vertex: the matrix-index attributes.
u32 matrix_index_prefix_size(u32 fmt);
// Byte offset of an attribute inside a vertex (0 when an attribute before it
// has an unsupported format).
u32 attribute_offset(u32 fmt, u32 attr);

// Vertex positions projected on the CPU (false: the vertex cannot be placed).
bool gx_vertex_ndc(u32 fmt, const u8* vertex, bool bigEndian, float out[3]);
// The depth plane of the draw's last whole primitive, kept for co-planar
// draws; false when the draw gives none (the last plane stays).
bool update_zfreeze_reference(u32 prim, u32 fmt, const u8* data, u16 count, u32 vertexSize, bool bigEndian);
// One vertex as the CPU places it, for the draw traces.
struct ProjectedVertex {
  float model[3];  // the position before its matrix
  u32 matrix;      // the position-matrix index it uses
  u32 index;       // its position index (0 for a direct position)
  float ndc[3];    // x', y', z' without widening
  float w;         // the view depth of a perspective projection, 1 orthographic
  bool pastArray;  // not placed because its position index passes the array
};
bool qxm_project_vertex(u32 fmt, const u8* vertex, bool bigEndian, ProjectedVertex& out);
// Minimum x', y', maximum x', y', minimum and maximum z' of the first 64
// vertices, and 1 when the matrix index is per vertex.
bool qxm_draw_ndc_extent(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian, float out[7]);
// Widens the armed bounding box with every vertex that can be placed.
void qxm_bbox_accumulate(u32 fmt, const u8* data, u32 count, u32 vertexSize, bool bigEndian);
// Nesting depth of timed decode calls on this thread.
extern thread_local u32 t_statDepth;

// Draw submission.
struct IndexTemplate {
  bool valid = false;
  u32 primitive = 0;
  u16 count = 0;
  u32 length = 0;
  std::vector<u16> indices;
};
u32 prepare_idx_template(std::vector<u16>& out, u32 prim, u16 count);
const IndexTemplate& cached_index_template(u32 prim, u16 count);
bool admit_draw(u32 prim, u32 fmt, u16 count, u32 vertexBytes, bool merge);
// False, with a warning, when the vertex descriptor sends no position: no
// vertex of such a draw has a place, and the draw is left out.
bool draw_has_position();
void handle_draw_unmerged(u32 prim, u32 fmt, u16 count, gfx::Range vertRange, u16 pnMask, u64 pnHash,
                          u64 geometrySignature, bool interpolate);
struct PnMtxUsage {
  u16 mask = 0;
  u64 hash = 0;
};
PnMtxUsage pn_mtx_usage(const u8* data, u16 count, u32 vertexSize);
u16 pn_mtx_mask(const u8* data, u16 count, u32 vertexSize);
u64 draw_geometry_signature(u32 fmt, const u8* data, u16 count, u32 vertexSize);
extern bool s_lastDrawRecordedInterpolation;

// Register writes that changed a value without dirtying the state.
bool MergeSuspectsOn();
// key = kind << 16 | register (kinds 0 BP, 1 CP, 2 XF).
void note_write(u32 key, u32 value, bool dirtyBefore);
extern std::vector<u32> g_mergeSuspects;

}  // namespace halden::gx::fifo
