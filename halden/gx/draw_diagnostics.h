// Draw diagnostics of the command processor (see draw_diagnostics.cpp); all
// of them are off unless their switch is set.
#pragma once
#include <cstdint>

#include "halden/gfx/pipeline_config.h"
#include "halden/gfx/gx_state.h"

namespace halden::gx::fifo {

// Traces of one draw while g_qxmDrawDump is set: source "fifo" or "raw".
void qxm_dump_draw(const char* source, u8 opcode, GXVtxFmt fmt, u32 count, u32 vertexSize, const u8* data,
                   bool bigEndian);
// The colour-0 entries of the first vertices while g_qxmDrawDump is set.
void qxm_report_colour_array(u32 fmt, u16 count, u32 vertexSize, const u8* data, bool bigEndian);
// NO100F_IDX_CHECK: bad matrix indices, positions past their array and far
// outliers, on standard error; `bytesAfter` stream bytes follow the draw.
void qxm_index_check(u32 prim, u32 fmt, u16 count, u32 vertexSize, const u8* data, u32 bytesAfter,
                     bool bigEndian);

// Traces of the generation-mode, TEV-order and constant-colour registers while
// g_qxmDrawDump is set.
void qxm_trace_bp(u32 reg, u32 value);

// QXM_FLAT_TEST (0 when unset), read once.
int qxm_flat_test_mode();
// Applies the flat-test override of one draw and restores every overridden
// field when it goes out of scope.
class FlatTestOverride {
 public:
  FlatTestOverride(u32 prim, u32 fmt);
  ~FlatTestOverride();
  FlatTestOverride(const FlatTestOverride&) = delete;
  FlatTestOverride& operator=(const FlatTestOverride&) = delete;
  // The draw is left out.
  bool drop() const { return drop_; }

 private:
  bool saved_ = false, drop_ = false;
  TevStage stage0_{};
  u8 numTevStages_ = 0;
  AlphaCompare alphaCompare_{};
  u32 blendMode_ = 0;
  bool depthTest_ = false, depthUpdate_ = false;
  u32 cullMode_ = 0;
  Mat4x4 proj_{};
  Vec4 konst0_{};
};

}  // namespace halden::gx::fifo

// For outside tools: the low byte of each vertex-descriptor entry, and per
// vertex format the count, type and fraction of each attribute.
void halden_qxm_vtx_state(std::uint8_t desc[26], std::uint8_t formats[8][78]);
