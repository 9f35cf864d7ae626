/*
 * Owns the one decoded GX state, numbers its epochs and turns GX vertex enums into text for
 * messages. Code elsewhere in gfx reaches the FIFO only through the installed hooks: before
 * installation the pending count is 0 and a drain does nothing. The format_as functions share one
 * table lookup, which prints the type and number of a value that has no name.
 */
#include "halden/gfx/gx_state.h"

#include "halden/gfx/draw_data.h"

#include <string_view>

namespace halden::gx {

u32 next_gx_state_epoch() {
  // A plain 32-bit count: after 4294967295 the next epoch is 0, so 0 is no reserved value in the
  // long run.
  static u32 counter = 0;
  return ++counter;
}

GXState g_gxState;
u32 g_arrayUploadEpoch = 1;

}  // namespace halden::gx

namespace halden::gx::fifo {
QxmAudit g_qxmAudit{};
}

namespace halden::gfx {
namespace {
FifoHooks g_fifo;
}
void install_fifo_hooks(const FifoHooks& hooks) { g_fifo = hooks; }
std::uint32_t fifo_pending_bytes() { return g_fifo.pendingBytes ? g_fifo.pendingBytes() : 0; }
void drain_fifo() {
  if (g_fifo.drain) g_fifo.drain();
}
}  // namespace halden::gfx

namespace {
template <std::size_t N>
std::string name_or_number(const std::string_view (&names)[N], std::uint32_t v, const char* type) {
  // The range test comes first so that a bad value never indexes the table; GXCompType 6, one past
  // its six names, prints as "GXCompType(6)".
  if (v < N && !names[v].empty()) return std::string(names[v]);
  return fmt::format("{}({})", type, v);
}
}  // namespace

std::string format_as(GXAttr v) {
  static const std::string_view names[] = {
      "GX_VA_PNMTXIDX",   "GX_VA_TEX0MTXIDX", "GX_VA_TEX1MTXIDX", "GX_VA_TEX2MTXIDX",
      "GX_VA_TEX3MTXIDX", "GX_VA_TEX4MTXIDX", "GX_VA_TEX5MTXIDX", "GX_VA_TEX6MTXIDX",
      "GX_VA_TEX7MTXIDX", "GX_VA_POS",        "GX_VA_NRM",        "GX_VA_CLR0",
      "GX_VA_CLR1",       "GX_VA_TEX0",       "GX_VA_TEX1",       "GX_VA_TEX2",
      "GX_VA_TEX3",       "GX_VA_TEX4",       "GX_VA_TEX5",       "GX_VA_TEX6",
      "GX_VA_TEX7",       "GX_POS_MTX_ARRAY", "GX_NRM_MTX_ARRAY", "GX_TEX_MTX_ARRAY",
      "GX_LIGHT_ARRAY",   "GX_VA_NBT"};
  // No entry of the table carries this name, so it has to be matched before the lookup.
  if (v == GX_VA_NULL) return "GX_VA_NULL";
  return name_or_number(names, v, "GXAttr");
}

std::string format_as(GXAttrType v) {
  static const std::string_view names[] = {"GX_NONE", "GX_DIRECT", "GX_INDEX8", "GX_INDEX16"};
  return name_or_number(names, v, "GXAttrType");
}

std::string format_as(GXCompType v) {
  // Each of the first five numbers has two names because its meaning depends on the attribute: a
  // number type for coordinates, a packed format for colours. Value 5 is a colour format only.
  static const std::string_view names[] = {"GX_U8|GX_RGB565", "GX_S8|GX_RGB8",
                                           "GX_U16|GX_RGBX8", "GX_S16|GX_RGBA4",
                                           "GX_F32|GX_RGBA6", "GX_RGBA8"};
  return name_or_number(names, v, "GXCompType");
}

std::string format_as(GXCompCnt v) {
  static const std::string_view names[] = {"GX_POS_XY|GX_NRM_XYZ|GX_CLR_RGB|GX_TEX_S",
                                           "GX_POS_XYZ|GX_NRM_NBT|GX_CLR_RGBA|GX_TEX_ST",
                                           "GX_NRM_NBT3"};
  return name_or_number(names, v, "GXCompCnt");
}
