// XF loads: matrix and light memory, and the transform unit's registers.
#include "halden/gfx/logical_render_state.h"
#include "halden/gx/command_processor_internal.h"

namespace halden::gx::fifo {
using namespace detail;

namespace {

// Turns words written to the transform unit's address space into fields of g_gxState. Words arrive
// from the command stream through load_xf or from an attribute array through load_indexed_xf, and
// both hand them to copy_xf_data, which covers matrix and light memory. Only load_xf goes on to
// handle_xf, for addresses from 0x1000 that copy_xf_data did not claim. handle_xf shadows the
// registers to drop repeated values, and derives the viewport and the projection once, after the
// last word of a load.
u32 invalidIndexedXfLogCount = 0;

float word_f(const u8* data, u32 i, bool be) { return as_float(rd32(data + 4 * i, be)); }

// Reads row-major words, four to a row. With fewer than three rows the remaining rows of m keep
// their earlier values.
void copy_rows(Mat3x4& m, const u8* data, u32 rows, bool be) {
  for (u32 r = 0; r < rows; ++r)
    for (u32 c = 0; c < 4; ++c) m[r][c] = word_f(data, r * 4 + c, be);
}

// Red is the top byte: 0xFF3300FF gives 1.0, 0.2, 0.0, 1.0.
Vec4 rgba8(u32 v) {
  return {float(v >> 24) * kInv255, float((v >> 16) & 0xFF) * kInv255,
          float((v >> 8) & 0xFF) * kInv255, float(v & 0xFF) * kInv255};
}

// word is the position within a light's 16 words. Word 3 is a packed colour and needs the integer
// v; the other stored words are floats.
void store_light_word(Light& l, u32 word, u32 v) {
  const float f = as_float(v);
  switch (word) {
    case 3:
      l.color = rgba8(v);
      break;
    case 4: case 5: case 6: l.cosAtt[word - 4] = f; break;
    case 7: case 8: case 9: l.distAtt[word - 7] = f; break;
    case 10: case 11: case 12: l.pos[word - 10] = f; break;
    case 13: case 14: case 15: l.dir[word - 13] = f; break;
    default: break;  // words 0-2 are not used
  }
}

void channel_control(u32 c, u32 v) {
  GXState& s = g_gxState;
  ColorChannelConfig& cc = s.colorChannelConfig[c];
  cc.matSrc = v & 1;
  cc.lightingEnabled = (v >> 1) & 1;
  // The light mask is split over two fields: bits 2-5 hold lights 0-3 and bits 11-14 hold lights
  // 4-7. For example, 0x804 gives 0x11, lights 0 and 4.
  s.colorChannelState[c].lightMask = bits(v, 2, 4) | (bits(v, 11, 4) << 4);
  cc.ambSrc = (v >> 6) & 1;
  cc.diffFn = bits(v, 7, 2);
  const u32 attn = bits(v, 9, 2);
  // Field value 1 becomes 0, 3 becomes 1, and both 0 and 2 become 2.
  cc.attnFn = attn == 1 ? 0 : attn == 3 ? 1 : 2;
  if (g_qxmDrawDump) {
    static u32 n = 0;
    if (n++ < 120) Log.report(HALDEN_LOG_WARNING, "[qxmchan] xf chanctrl {} = {:#x}", c, v);
  }
}

void tex_gen(u32 n, u32 v) {
  TexGen& g = g_gxState.texGens[n];
  g.inputFormAB11 = !((v >> 2) & 1);
  // Kind 0 gives type 0 or 1, kind 1 gives 2 to 9 from bits 15-17, kinds 2 and 3 give 10. Kinds 4
  // to 7 leave the previous type in place.
  const u32 kind = bits(v, 4, 3);
  if (kind == 0)
    g.type = ((v >> 1) & 1) ? 0 : 1;
  else if (kind == 1)
    g.type = 2 + bits(v, 15, 3);
  else if (kind == 2 || kind == 3)
    g.type = 10;
  // Maps the register's source row to the source number: row 2 becomes 19 and the later rows move
  // down by one, so row 5 gives 4. Rows above 12 leave src unchanged.
  static constexpr u32 kSrc[13] = {0, 1, 19, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const u32 row = bits(v, 7, 5);
  if (row <= 12) g.src = kSrc[row];
}

void rebuild_projection() {
  GXState& s = g_gxState;
  const auto& p = s.xfProjection;
  float w = 1.0f;
  const float g = g_widePerspectiveAspect;
  // p[0] and p[2] are divisors below, so zero in either skips the widening. Only projections near
  // 16:9 are changed, and orthographic ones only when they span more than 150 units in height.
  // With p[2]/p[0] = 1.78 and g = 2.37, w is about 0.75, which makes the resulting aspect exactly
  // g.
  if (g > 0 && p[0] != 0 && p[2] != 0) {
    const float r = p[2] / p[0];
    const float h = 2.0f / p[2];
    if (r > 1.68f && r < 1.88f && (s.projType != 1 || h > 150.0f)) w = r / g;
  }
  g_qxmProjWiden = w;
  // The two projection kinds fill different cells, so the matrix is cleared first; otherwise cells
  // of the other kind would survive a change of type.
  s.proj = {};
  s.proj[0][0] = p[0] * w;
  s.proj[1][1] = p[2];
  s.proj[2][2] = p[4];
  s.proj[2][3] = p[5];
  if (s.projType == 1) {
    s.proj[0][3] = p[1] * w;
    s.proj[1][3] = p[3];
    s.proj[3][3] = 1.0f;
  } else {
    s.proj[0][2] = p[1] * w;
    s.proj[1][2] = p[3];
    s.proj[3][2] = -1.0f;
  }
  s.stateDirty = true;
}

void handle_xf(u32 address, const u8* data, u32 count, bool be) {
  GXState& s = g_gxState;
  bool viewportChanged = false, projectionChanged = false;
  for (u32 j = 0; j < count; ++j) {
    // The sum is taken in 64 bits so that it cannot wrap, and the load ends past 0xFFFF. The
    // address must be at least 0x1000, or the subtraction for the shadow index would wrap.
    const u64 reg64 = u64{address} + j;
    if (reg64 > 0xFFFF) break;
    const u32 r = static_cast<u32>(reg64);
    const u32 v = rd32(data + 4 * j, be);
    if (r <= 0x105F) {
      const u32 n = r - 0x1000;
      const u64 bit = u64{1} << (n & 63);
      const bool known = s.xfRegsKnown[n >> 6] & bit;
      // Viewport and projection registers are applied even when the value repeats, so that
      // rewriting them always derives the logical viewport and the matrix again.
      const bool alwaysApply = r >= 0x101A && r <= 0x103E;
      const bool same = known && s.xfRegs[n] == v;
      s.xfRegs[n] = v;
      s.xfRegsKnown[n >> 6] |= bit;
      if (same && !alwaysApply) continue;
    }
    switch (r) {
      case 0x1000: s.xfReg1000 = v; break;
      case 0x1009: s.numChans = v & 0xFF; mark_dirty(); break;
      case 0x100A: s.colorChannelState[0].ambColor = s.colorChannelState[2].ambColor = rgba8(v); mark_dirty(); break;
      case 0x100B: s.colorChannelState[1].ambColor = s.colorChannelState[3].ambColor = rgba8(v); mark_dirty(); break;
      case 0x100C: s.colorChannelState[0].matColor = s.colorChannelState[2].matColor = rgba8(v); mark_dirty(); break;
      case 0x100D: s.colorChannelState[1].matColor = s.colorChannelState[3].matColor = rgba8(v); mark_dirty(); break;
      case 0x100E: case 0x100F: case 0x1010: case 0x1011:
        channel_control(r - 0x100E, v);
        mark_dirty_epoch();
        break;
      case 0x1012: s.dualTexTran = v; mark_dirty_epoch(); break;
      case 0x1018:
        // The field counts matrix rows and a position matrix has three, so 30 selects matrix 10.
        // The texture matrix fields are stored undivided.
        s.currentPnMtx = bits(v, 0, 6) / 3;
        for (u32 i = 0; i < 4; ++i) s.texGens[i].mtx = bits(v, 6 + 6 * i, 6);
        mark_dirty_epoch();
        break;
      case 0x1019:
        for (u32 i = 0; i < 4; ++i) s.texGens[4 + i].mtx = bits(v, 6 * i, 6);
        mark_dirty_epoch();
        break;
      case 0x101A: case 0x101B: case 0x101C: case 0x101D: case 0x101E: case 0x101F:
        s.xfViewport[r - 0x101A] = as_float(v);
        viewportChanged = true;
        break;
      case 0x1020: case 0x1021: case 0x1022: case 0x1023: case 0x1024: case 0x1025:
        s.xfProjection[r - 0x1020] = as_float(v);
        projectionChanged = true;
        break;
      case 0x1026: s.projType = v; projectionChanged = true; break;
      case 0x103F: s.numTexGens = v & 0xFF; mark_dirty_epoch(); break;
      default:
        if (r >= 0x1040 && r <= 0x1047) {
          tex_gen(r - 0x1040, v);
          mark_dirty_epoch();
        } else if (r >= 0x1050 && r <= 0x1057) {
          TexGen& g = s.texGens[r - 0x1050];
          // Post-transform indices are kept with 0x40 added, so a field of 61 is stored as 125.
          g.postMtx = bits(v, 0, 6) | 0x40;
          g.normalize = (v >> 8) & 1;
          mark_dirty_epoch();
        }
        break;
    }
  }
  if (viewportChanged) {
    const auto& x = s.xfViewport;  // sx, sy, sz, ox, oy, oz
    // Removes the 340 offset of the register values. With sx 320, sy -240, ox 660 and oy 580 the
    // result is left 0, top 0, width 640, height 480. Depth is scaled down from 24 bits.
    webgpu::Viewport vp{x[3] - x[0] - 340.0f, x[4] + x[1] - 340.0f, 2.0f * x[0], -2.0f * x[1],
                        (x[5] - x[2]) / 16777216.0f, x[5] / 16777216.0f};
    set_logical_viewport(vp);
  }
  if (projectionChanged) rebuild_projection();
}

}  // namespace

// Returns true when the address lies in matrix or light memory, even if the load was rejected, so
// that load_xf does not try it as a register.
bool copy_xf_data(u32 a, const u8* data, u32 n, bool be) {
  GXState& s = g_gxState;
  if (g_qxmDrawDump && a < 120) {
    static u32 dumps = 0;
    if (dumps++ <= 3999) {
      auto w = [&](u32 i) { return i < n ? word_f(data, i, be) : 0.0f; };
      Log.report(HALDEN_LOG_WARNING, "[xfmtx] before draw {} addr {:#x} len {} t=({:.2f},{:.2f},{:.2f})",
                 g_qxmAudit.draws + 1, a, n, w(3), w(7), w(11));
    }
  }
  if (a < 0x078) {
    if (a % 12 != 0 || n != 12) {
      Log.report(HALDEN_LOG_WARNING, "XF: PosMtx sub-copy unsupported: offs={}, len={}", a % 12, n);
      return true;
    }
    copy_rows(s.pnMtx[a / 12].pos, data, 3, be);
  } else if (a <= 0x0EF) {
    const u32 off = (a - 120) % 12;
    if (off != 0 || (n != 8 && n != 12)) {
      Log.report(HALDEN_LOG_WARNING, "XF TexMtx sub-copy unsupported: offs={}, len={}", off, n);
      return true;
    }
    // Eight words fill two rows and twelve fill three; address 132 is texture matrix 1.
    copy_rows(s.texMtxs[(a - 120) / 12], data, n / 4, be);
  } else if (a >= 0x400 && a <= 0x459) {
    const u32 off = (a - 0x400) % 9;
    if (off != 0 || n != 9) {
      Log.report(HALDEN_LOG_WARNING, "XF: NrmMtx sub-copy unsupported: offs={}, len={}", off, n);
      return true;
    }
    Mat3x4& m = s.pnMtx[(a - 0x400) / 9].nrm;
    for (u32 r = 0; r < 3; ++r)
      for (u32 c = 0; c < 3; ++c) m[r][c] = word_f(data, r * 3 + c, be);
  } else if (a >= 0x500 && a <= 0x5EF) {
    const u32 off = (a - 0x500) % 12;
    if (off != 0 || n != 12) {
      Log.report(HALDEN_LOG_WARNING, "XF: PTTexMtx sub-copy unsupported: offs={}, len={}", off, n);
      return true;
    }
    copy_rows(s.postTexMtxs[(a - 0x500) / 12], data, 3, be);
  } else if (a >= 0x600 && a <= 0x67F) {
    // Light loads may be partial but must stay within one light: address 0x613 with one word sets
    // the colour of light 1. The sum is 64-bit so a huge n cannot wrap past the test.
    const u32 o = a % 16;
    if (o + u64{n} > 16) {
      Log.report(HALDEN_LOG_WARNING,
                 "XF: Light copy that crosses across light boundaries unsupported: offs={}, len={}",
                 o, n);
      return true;
    }
    Light& l = s.lights[(a - 0x600) / 16];
    for (u32 j = 0; j < n; ++j) store_light_word(l, o + j, rd32(data + 4 * j, be));
    s.lightsDirty = true;
  } else {
    return false;
  }
  s.stateDirty = true;
  return true;
}

void load_xf(u32 address, const u8* data, u32 count, bool be) {
  if (copy_xf_data(address, data, count, be) || address < 0x1000) return;
  handle_xf(address, data, count, be);
}

void load_indexed_xf(u32 attr, u32 index, u32 count, u32 address, bool be) {
  const ArrayState& a = g_gxState.arrays[attr];
  const u64 offset = u64{index} * a.stride;
  const u64 bytes = u64{count} * 4;
  if (a.data && a.stride != 0 && offset + bytes <= a.size) {
    // Taken before the copy, because copy_xf_data sets stateDirty itself.
    const bool before = g_gxState.stateDirty;
    const u8* src = static_cast<const u8*>(a.data) + offset;
    copy_xf_data(address, src, count, be);
    if (MergeSuspectsOn()) note_write(0x28000 | address, fnv1a(src, bytes), before);
    return;
  }
  ++g_qxmAudit.xfskip;
  if (invalidIndexedXfLogCount <= 15) {
    Log.report(HALDEN_LOG_WARNING,
               "Skipping indexed XF load with invalid source array: array={} idx={} stride={} "
               "offset={} bytes={} size={} dst=0x{:04X}",
               attr, index, a.stride, offset, bytes, a.size, address);
    ++invalidIndexedXfLogCount;
  }
}

}  // namespace halden::gx::fifo
