// Least form of the raw draw: the host declines every preformatted draw, so
// the gather pipe sends its vertices through the immediate-mode calls.
#include "halden/gx/gx_fifo.h"

namespace halden::gx::fifo {
bool submit_raw_draw(std::uint32_t, std::uint32_t, const std::uint8_t*, std::uint16_t, std::uint32_t) { return false; }
}  // namespace halden::gx::fifo
