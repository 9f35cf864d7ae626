// Display and texture copies: parameters go to the host GX, the display copy
// ends the guest frame, and every texture copy's guest range is registered so
// that a later write there drops the renderer's copy texture.
#include "runtime/video/gx_copy_replacements.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halden/gx_api.h"
#include "halden/halden.h"
#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"
#include "runtime/video/video_hooks.h"
#include "runtime/video/efb_copy_registry.h"
#include "runtime/video/frame_presentation.h"
#include "runtime/video/vi_hle.h"
#include "runtime/video/vi_state.h"

namespace {

// The guest's latest texture copy settings, cut to 16 bits just as the host receives them.
// GX__CopyTex needs them again to restore the source rectangle and to work out how much guest
// memory the copy covers.
struct TexCopyState {
  uint16_t srcLeft = 0, srcTop = 0, srcWidth = 0, srcHeight = 0;
  uint16_t dstWidth = 0, dstHeight = 0;
  uint32_t format = 0;
  uint32_t mipmap = 0;
};
TexCopyState g_texCopyState;

// Only presence counts: a variable set to 0 still switches its option on.
bool EnvSet(const char* name) { return std::getenv(name) != nullptr; }

// The game's GX record; 0 while GX initialisation has not written it.
uint32_t GuestGxRecord() {
  uint32_t record = 0;
  Memory::TryRead32(0x8027D028, record);
  return record;
}

void ReapplyTexCopySrc() {
  const TexCopyState& s = g_texCopyState;
  GXSetTexCopySrc(s.srcLeft, s.srcTop, s.srcWidth, s.srcHeight);
}

// Link register and the return addresses of the next four frames along the back chain.
std::string CallerChain() {
  char text[64];
  uint32_t lr = 0, frames[4] = {};
  if (const CpuContext* ctx = CurrentCpuContext()) {
    lr = ctx->lr;
    uint32_t sp = ctx->r[1];
    for (uint32_t& f : frames) {
      uint32_t next = 0;
      // The word at sp points to the caller's frame, and the LR saved for that step lies 4 bytes
      // into it. The walk stops at a null or unreadable link, and the remaining entries stay zero.
      if (!sp || !Memory::TryRead32(sp, next) || !next || !Memory::TryRead32(next + 4, f)) break;
      sp = next;
    }
  }
  std::snprintf(text, sizeof text, "%08X %08X %08X %08X %08X", lr, frames[0], frames[1], frames[2], frames[3]);
  return text;
}

}  // namespace

void GX__SetDispCopySrc_8016f438(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  static uint32_t n = 0;
  if (n < 4) {
    ++n;
    std::fprintf(stderr, "[gx] [mode] GXSetDispCopySrc %u %u %u %u\n", left, top, width, height);
  }
  GXSetDispCopySrc(uint16_t(left), uint16_t(top), uint16_t(width), uint16_t(height));
}

void GX__SetDispCopyDst_8016f4b8(uint32_t width, uint32_t height) {
  static uint32_t n = 0;
  if (n < 4) {
    ++n;
    std::fprintf(stderr, "[gx] [mode] GXSetDispCopyDst %u %u\n", width, height);
  }
  GXSetDispCopyDst(uint16_t(width), uint16_t(height));
}

void GX__SetTexCopySrc_8016f478(uint32_t left, uint32_t top, uint32_t width, uint32_t height) {
  GXSetTexCopySrc(uint16_t(left), uint16_t(top), uint16_t(width), uint16_t(height));
  g_texCopyState.srcLeft = uint16_t(left);
  g_texCopyState.srcTop = uint16_t(top);
  g_texCopyState.srcWidth = uint16_t(width);
  g_texCopyState.srcHeight = uint16_t(height);
}

void GX__SetTexCopyDst_8016f4dc(uint32_t width, uint32_t height, uint32_t format, uint32_t mipmap) {
  static uint32_t lw = 0, lh = 0, n = 0;
  // Logs only when the size differs from the previous call, at most 12 times; a change of format
  // alone is not logged.
  if ((width != lw || height != lh) && n < 12) {
    ++n;
    std::fprintf(stderr, "[gx] [band] GXSetTexCopyDst %u %u fmt %u mip %u\n", width, height, format, mipmap);
  }
  lw = width;
  lh = height;
  GXSetTexCopyDst(uint16_t(width), uint16_t(height), format, mipmap != 0);
  g_texCopyState.dstWidth = uint16_t(width);
  g_texCopyState.dstHeight = uint16_t(height);
  g_texCopyState.format = format;
  g_texCopyState.mipmap = mipmap;
}

void GX__SetCopyFilter_8016fa40(uint32_t antiAlias, uint32_t samplePattern, uint32_t verticalFilter,
                                uint32_t filterCoefficients) {
  // Both tables start as zeros, so a null or unreadable guest pointer still gives the host arrays
  // of full length.
  uint8_t pattern[12][2] = {};
  uint8_t coefficients[7] = {};
  if (samplePattern)
    if (const void* p = GuestToHostPtr(samplePattern, sizeof pattern)) std::memcpy(pattern, p, sizeof pattern);
  if (filterCoefficients)
    if (const void* p = GuestToHostPtr(filterCoefficients, sizeof coefficients))
      std::memcpy(coefficients, p, sizeof coefficients);
  GXSetCopyFilter(antiAlias != 0, pattern, verticalFilter != 0, coefficients);
}

void GX__SetDispCopyGamma_8016fc24(uint32_t gamma) { GXSetDispCopyGamma(gamma); }

// The order matters: a frame must be open and its drawing finished before the copy, and the
// presentation comes last because it closes this frame and opens the next.
void GX__CopyDisp_8016fc38(uint32_t destination, uint32_t clear) {
  EnsureHaldenFrameActive();
  IssueQueuedCopyTextureDrops();
  GXDrawDone();
  static const bool redClear = EnvSet("TARVIK_RED_CLEAR");
  // Repeated before every display copy, so a clear colour set by the game in between does not
  // last.
  if (redClear) GXSetCopyClear(GXColor{0xFF, 0x00, 0x00, 0xFF}, 0xFFFFFF);
  GXCopyDisp(GuestToHostPtr(destination, 0), clear != 0);
  // GX__CopyTex compares this count to tell frames apart in its log, so texture copies made before
  // this point belong to the frame ending here.
  g_gxFrameCount += 1;
  VI_HLE_SetXfbReady(destination);
  halden_wait_for_frame_worker();
  VideoHooks::DrawOverlay();
  // Counts as a presentation with a display copy and is paced to the retrace clock.
  VI_HLE_PresentFrame(true, true);
}

// Unlike the display copy, this leaves the frame open, so a game can make several texture copies
// in one frame.
void GX__CopyTex_8016fd74(uint32_t destination, uint32_t clear) {
  EnsureHaldenFrameActive();
  IssueQueuedCopyTextureDrops();
  GXDrawDone();
  const TexCopyState& s = g_texCopyState;
  static uint32_t n = 0;
  if (n < 40) {
    ++n;
    std::fprintf(stderr, "[gx] [qxmcopy] tex copy src %u,%u %ux%u -> 0x%08X clear=%u\n", s.srcLeft, s.srcTop,
                 s.srcWidth, s.srcHeight, destination, clear);
  }
  // Makes sure the host copies from the rectangle the guest set last, whatever the host's state is
  // by now.
  ReapplyTexCopySrc();

  static const bool logFrames = EnvSet("PIRROW_LOG_COPY_FRAMES");
  if (logFrames) {
    static uint32_t frame = ~0u;
    static std::string current, previous;
    // A frame's copies are printed only when the first copy of a later frame arrives, and only if
    // the list differs from the one printed last. On the very first call both strings are empty,
    // so nothing is printed for the starting value ~0u.
    if (g_gxFrameCount != frame) {
      if (current != previous) {
        const long long ms = ViClock::ToNanos(ViClock::Now()) / 1'000'000;
        std::fprintf(stderr, "[copyframe] t=%lld frame %u:%s\n", ms, frame, current.c_str());
        previous = current;
      }
      current.clear();
      frame = g_gxFrameCount;
    }
    char part[64];
    std::snprintf(part, sizeof part, " %ux%u/%u@%u,%u>%08X", s.dstWidth, s.dstHeight, s.format, s.srcLeft, s.srcTop,
                  destination);
    current += part;
  }
  static const bool logCopies = EnvSet("PIRROW_LOG_COPIES");
  if (logCopies) {
    static std::vector<uint64_t> seen;
    // Four 16-bit sizes fill the 64-bit key without overlap. Format, source position and
    // destination are left out, so a copy that differs only in those is not logged again.
    const uint64_t key = uint64_t(s.dstWidth) << 48 | uint64_t(s.dstHeight) << 32 | uint64_t(s.srcWidth) << 16 |
                         s.srcHeight;
    if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
      seen.push_back(key);
      std::fprintf(stderr, "[copytex] dst %ux%u fmt %u src %u,%u %ux%u dest %08X lr %s\n", s.dstWidth, s.dstHeight,
                   s.format, s.srcLeft, s.srcTop, s.srcWidth, s.srcHeight, destination, CallerChain().c_str());
    }
  }

  GXCopyTex(GuestToHostPtr(destination, 0), clear != 0);

  const uint32_t shift = s.mipmap ? 1 : 0;
  // A mipmap copy halves the source, and the result never exceeds the destination size. A source
  // of 640x448 with mipmap and a 256x256 destination gives 256x224. The lower bound of 1 keeps a
  // source one pixel wide from shrinking to zero.
  const uint32_t width = std::min<uint32_t>(std::max<uint32_t>(s.srcWidth >> shift, 1), s.dstWidth);
  const uint32_t height = std::min<uint32_t>(std::max<uint32_t>(s.srcHeight >> shift, 1), s.dstHeight);
  const uint32_t size = GXGetTexBufferSize(uint16_t(width), uint16_t(height), s.format, false, 0);
  // Registered under the guest address, since later guest writes are reported by guest address and
  // length.
  if (size) RegisterEfbCopyDestination(destination, size);
  ReapplyTexCopySrc();
}

uint32_t GX__SetDispCopyYScale_HLE(float yScale) { return GXSetDispCopyYScale(yScale); }

float GX__GetYScaleFactor_HLE(uint32_t efbHeight, uint32_t xfbHeight) {
  // A target of 0 or 1025 lines gives 1.0 without asking the host; 1024 is still passed on.
  if (efbHeight == 0 || xfbHeight < 1 || xfbHeight > 1024) return 1.0f;
  return GXGetYScaleFactor(uint16_t(efbHeight), uint16_t(xfbHeight));
}

void GX__SetDispCopyFrame2Field_8016f5f8(uint32_t mode) {
  // The host is set first, so it gets the mode even if the guest's record does not exist or cannot
  // be accessed.
  GXSetDispCopyFrame2Field(mode);
  try {
    const uint32_t record = GuestGxRecord();
    if (!record) return;
    // Replaces only bits 12 and 13, because bits 0 and 1 of the same word hold the clamp. With
    // mode 2, 0x3003 becomes 0x2003. The word at 588 has its two mode bits cleared whatever the
    // mode.
    Memory::Write32(record + 572, (Memory::Read32(record + 572) & ~(3u << 12)) | (mode & 3) << 12);
    Memory::Write32(record + 588, Memory::Read32(record + 588) & ~(3u << 12));
  } catch (...) {
  }
}

void GX__SetCopyClamp_8016f618(uint32_t clamp) {
  GXSetCopyClamp(clamp);
  try {
    const uint32_t record = GuestGxRecord();
    if (!record) return;
    // Both words take the clamp in bits 0 and 1 and keep the mode bits written above: clamp 1
    // turns 0x2003 into 0x2001.
    for (uint32_t at : {572u, 588u}) Memory::Write32(record + at, (Memory::Read32(record + at) & ~3u) | (clamp & 3));
  } catch (...) {
  }
}
