// Frame-buffer copy setters.
#include "halden/gx/gx_api_internal.h"

using namespace halden::gx::api;

void GXSetCopyClear(GXColor color, u32 depth) {
  write_bp(0x4F000000u | u32{color.a} << 8 | color.r);
  write_bp(0x50000000u | u32{color.g} << 8 | color.b);
  write_bp(0x51000000u | (depth & 0xFFFFFF));
  __gx->bpSent = 1;
}
