// What the runtime reaches of the command processor directly: the switches of
// its draw traces and of the map sweep, the draw audit, raw vertex draws and
// BP register writes that bypass the command buffer.
#pragma once
#include <cstdint>

namespace halden::gx::fifo {

extern std::uint32_t g_qxmDrawDump;
// Set each presented frame: draws allowed per frame (-1 no limit) and the count so far.
extern std::int32_t g_qxmDrawLimit;
extern std::int32_t g_qxmDrawIdx;
// Written by the map sweep: dump the draws of the frames it samples.
extern std::uint32_t g_qxmSweepDump;
extern std::uint32_t g_qxmCullOff;
extern std::uint32_t g_qxmGameClear;

struct QxmAudit {
  std::uint32_t draws, dropped, nohandle, badtexmap, xfskip, nesteddl, texnull, palnull;
};

extern QxmAudit g_qxmAudit;

// Draws `count` vertices of `fmt` laid out as in a FIFO draw command (big-endian);
// false when an input is empty or byteSize is not count x vertex size (the
// caller then sends the vertices one by one).
bool submit_raw_draw(std::uint32_t prim, std::uint32_t fmt, const std::uint8_t* data, std::uint16_t count,
                     std::uint32_t byteSize);

}  // namespace halden::gx::fifo

// A BP register write applied at once, after the API calls made before it.
void GXApplyBPReg(std::uint8_t reg, std::uint32_t value);
