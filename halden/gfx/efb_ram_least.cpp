// Least form of the EFB-to-RAM downloads until the renderer records copies
// for the CPU: nothing is ever pending.
#include "halden/gfx/efb_ram_pending.h"

namespace halden::gfx::efb_ram {
bool has_pending(const void*) { return false; }
bool download_pending(const void*, const char*, const char*) { return false; }
}  // namespace halden::gfx::efb_ram
