/*
 * Produces pipeline configurations for tests by putting the emulated GX state into a known base
 * and then changing parts of it. The common path is make_config, which resets the state, applies
 * the base and the variant's function, and reads the result into a PipelineConfig. The variant
 * list makes small named departures, the random builder overwrites state fields from a seed, and
 * the typical one is a fixed four-stage setup. They share the global g_gxState, so configurations
 * have to be built one after another.
 */
#include "tests/gfx/gx_corpus.h"

#include <array>
#include <random>

#include "halden/gx_api.h"
#include "halden/gx/gx_fifo.h"
#include "halden/gfx/gx_state.h"

namespace gxcorpus {

using namespace halden::gx;

namespace {

// GX enumeration values used below.
constexpr std::uint32_t kTexMtx3x4 = 0, kTexMtx2x4 = 1, kTexSrcPos = 0, kTexSrcNrm = 1, kTexSrcTex0 = 4, kTexSrcColor0 = 19,
  kIdentity = 60, kTexMtx0 = 30, kPtIdentity = 125, kPtTexMtx0 = 64,
  kColor0A0 = 4, kColor1A1 = 5, kColorNull = 0xFF, kAlphaBump = 7, kAlphaBumpN = 8, kColorZero = 6,
  kSrcReg = 0, kSrcVtx = 1, kDfNone = 0, kDfSign = 1, kDfClamp = 2, kAfSpec = 0, kAfSpot = 1, kAfNone = 2;

// Sets up what the variants start from: direct position, normal, colour and texture coordinate,
// one lit channel, two texgens and two TEV stages. A variant that relies on an input or order not
// set in its own function gets it from here.
void base_state() {
  GXClearVtxDesc();
  GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
  GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
  GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
  GXSetVtxDesc(GX_VA_TEX0, GX_DIRECT);
  GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_F32, 0);
  GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_XYZ, GX_S16, 14);
  GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, GX_RGBA8, 0);
  GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_ST, GX_S16, 8);
  GXSetNumChans(1);
  GXSetChanCtrl(4, true, kSrcReg, kSrcVtx, 0x3, kDfClamp, kAfSpot);  // COLOR0A0
  GXSetNumTexGens(2);
  GXSetTexCoordGen2(0, kTexMtx2x4, kTexSrcTex0, kIdentity, false, kPtIdentity);
  GXSetTexCoordGen2(1, kTexMtx2x4, kTexSrcTex0, kTexMtx0, false, kPtIdentity);
  GXSetNumTevStages(2);
  GXSetTevOrder(0, 0, 0, kColor0A0);
  // A stage computes d + (1 - c) * a + c * b from its inputs a, b, c, d; with a and d zero only
  // the product b * c is left.
  GXSetTevColorIn(0, 15, 8, 10, 15);  // texture colour times rasterised colour
  GXSetTevAlphaIn(0, 7, 4, 5, 7);
  GXSetTevColorOp(0, 0, 0, 0, true, 0);
  GXSetTevAlphaOp(0, 0, 0, 0, true, 0);
  GXSetTevOrder(1, 1, 1, kColor0A0);
  GXSetTevColorIn(1, 0, 8, 14, 15);  // mix previous and texture 1 by a konst colour
  GXSetTevAlphaIn(1, 7, 7, 7, 0);
  GXSetTevKColorSel(1, 12);
  GXSetTevColorOp(1, 0, 0, 0, true, 0);
  GXSetTevAlphaOp(1, 0, 0, 0, true, 0);
  GXSetAlphaCompare(7, 0, 0, 7, 0);
  GXSetZMode(true, 3, true);
  GXSetBlendMode(1, 4, 5, 0);
  GXSetCullMode(2);
  GXSetFog(0, 0, 0, 0, 0, GXColor{0, 0, 0, 0});
}

// Pushes out the queued GX commands and waits for them. Needed before the state is read, and
// before a function writes g_gxState directly, since a command still in the queue could overwrite
// such a write later.
void drain() {
  GXFlush();
  GXDrawDone();
}

// Appends a variant and returns the list, so that a caller can chain back() and set safeFetch or
// debug on the entry just added. The reference from back() must not be kept, because the next add
// may reallocate the list.
std::vector<Variant>& add(std::vector<Variant>& v, std::string name, std::function<void()> fn,
                          GXPrimitive prim = GX_TRIANGLES) {
  v.push_back({std::move(name), std::move(fn), prim});
  return v;
}

}  // namespace

PipelineConfig make_config(const Variant& v) {
  // Clearing the state first makes a configuration depend on its variant alone, not on those built
  // before. The base is drained before the variant's function runs, and that function's commands
  // are drained before the state is read.
  g_gxState = GXState{};
  fifo::init();
  GXInit(nullptr, 0);
  drain();
  base_state();
  drain();
  // The base variant has no function, and calling an empty std::function would throw.
  if (v.apply) v.apply();
  drain();
  PipelineConfig c;
  populate_pipeline_config(c, v.primitive, 0);
  return c;
}

// Lists the variants without building them. Their functions run later, in make_config, so they
// capture the loop variables by value; a reference would dangle by then. The names carry the loop
// values, so that a failing case can be told from its neighbours.
std::vector<Variant> one_at_a_time() {
  std::vector<Variant> v;
  add(v, "base", nullptr);
  // Every TEV input in every position, colour and alpha.
  for (std::uint32_t arg = 0; arg < 16; ++arg)
    for (std::uint32_t slot = 0; slot < 4; ++slot)
      add(v, "color in " + std::to_string(slot) + "=" + std::to_string(arg), [arg, slot] {
        // The other three slots keep the base inputs. Four of the 64 variants, such as slot 1 with
        // 8, therefore equal the base.
        std::uint32_t in[4] = {15, 8, 10, 15};
        in[slot] = arg;
        GXSetTevColorIn(0, in[0], in[1], in[2], in[3]);
      });
  for (std::uint32_t arg = 0; arg < 8; ++arg)
    for (std::uint32_t slot = 0; slot < 4; ++slot)
      add(v, "alpha in " + std::to_string(slot) + "=" + std::to_string(arg), [arg, slot] {
        std::uint32_t in[4] = {7, 4, 5, 7};
        in[slot] = arg;
        GXSetTevAlphaIn(0, in[0], in[1], in[2], in[3]);
      });
  // Operations 0 and 1, then 8 to 15, the same ten values that random_config draws. Bias and scale
  // stay 0 here; the next loop varies them with operations 0 and 1.
  for (std::uint32_t op : {0u, 1u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
    add(v, "color op " + std::to_string(op), [op] { GXSetTevColorOp(0, op, 0, 0, true, 0); });
    add(v, "alpha op " + std::to_string(op), [op] { GXSetTevAlphaOp(0, op, 0, 0, true, 0); });
  }
  for (std::uint32_t bias = 0; bias < 3; ++bias)
    for (std::uint32_t scale = 0; scale < 4; ++scale)
      for (bool clamp : {true, false})
        add(v, "bias/scale/clamp " + std::to_string(bias) + std::to_string(scale) + std::to_string(clamp),
            [=] {
              // Colour runs operation 1 and alpha operation 0, so each of the 24 settings meets
              // both.
              GXSetTevColorOp(0, 1, bias, scale, clamp, 0);
              GXSetTevAlphaOp(0, 0, bias, scale, clamp, 0);
            });
  for (std::uint32_t reg = 1; reg < 4; ++reg)
    add(v, "out reg " + std::to_string(reg), [reg] {
      GXSetTevColorOp(1, 0, 0, 0, true, reg);
      // The alpha register runs the other way, 3, 2, 1 for 1, 2, 3, so colour and alpha go to
      // different registers except at 2.
      GXSetTevAlphaOp(1, 0, 0, 0, true, 4 - reg);
    });
  for (std::uint32_t k : {0u, 1u, 7u, 12u, 13u, 14u, 15u, 16u, 21u, 26u, 31u})
    add(v, "kcsel " + std::to_string(k), [k] { GXSetTevKColorSel(1, k); });
  for (std::uint32_t k : {0u, 3u, 7u, 16u, 22u, 27u, 31u})
    add(v, "kasel " + std::to_string(k), [k] {
      // The base gives this stage's alpha no konst input. The 6 puts konst in the last slot;
      // without it the selection below would have no effect.
      GXSetTevAlphaIn(1, 7, 7, 7, 6);
      GXSetTevKAlphaSel(1, k);
    });
  add(v, "swap tables", [] {
    GXSetTevSwapModeTable(1, 2, 1, 0, 3);
    GXSetTevSwapModeTable(2, 3, 3, 3, 0);
    GXSetTevSwapMode(0, 1, 2);
  });
  for (std::uint32_t ch : {kColorZero, kColorNull, kAlphaBump, kAlphaBumpN, kColor1A1})
    add(v, "channel " + std::to_string(ch), [ch] {
      GXSetNumIndStages(1);
      GXSetIndTexOrder(0, 0, 2);
      GXSetTevIndirect(0, 0, 0, 0, 0, 0, 0, false, false, 1);
      GXSetTevOrder(0, 0, 0, ch);
    });
  add(v, "no texgens", [] { GXSetNumTexGens(0); });
  add(v, "sixteen stages", [] {
    GXSetNumTevStages(16);
    for (std::uint32_t s = 2; s < 16; ++s) {
      // The indices cycle so that later stages differ from each other and can read registers
      // written earlier. Stage 5 takes coordinate and map 5 and channel kColor0A0, has 2 as its
      // last colour input, uses colour operation 1 and writes colour to register 1 and alpha to
      // register 2.
      GXSetTevOrder(s, s % 8, s % 8, s & 1 ? kColor0A0 : kColor1A1);
      GXSetTevColorIn(s, 0, 8, 10, 2 * (s % 4));
      GXSetTevAlphaIn(s, 0, 4, 5, s % 4);
      GXSetTevColorOp(s, s % 2, 0, 0, true, s % 4);
      GXSetTevAlphaOp(s, 0, 0, 0, true, (s + 1) % 4);
    }
    GXSetNumTexGens(8);
  });
  // Indirect texturing.
  for (std::uint32_t format = 0; format < 4; ++format)
    for (std::uint32_t bias : {0u, 3u, 7u})
      add(v, "indirect format/bias " + std::to_string(format) + std::to_string(bias), [=] {
        GXSetNumIndStages(1);
        GXSetIndTexOrder(0, 1, 2);
        GXSetIndTexCoordScale(0, 1, 2);
        // The last argument of GXSetIndTexMtx is a power of two applied to the entries: 0.5 * 2^1
        // = 1 on the diagonal.
        const float m[2][3] = {{0.5f, 0, 0}, {0, 0.5f, 0}};
        GXSetIndTexMtx(1, m, 1);
        GXSetTevIndirect(0, 0, format, bias, 1, 0, 0, false, false, 0);
      });
  for (std::uint32_t mtx : {1u, 2u, 3u, 5u, 6u, 7u, 9u, 10u, 11u})
    add(v, "indirect matrix " + std::to_string(mtx), [mtx] {
      GXSetNumIndStages(2);
      GXSetIndTexOrder(1, 0, 3);
      GXSetTevIndirect(0, 1, 0, 7, mtx, 0, 0, false, false, 0);
    });
  for (std::uint32_t wrap = 1; wrap < 7; ++wrap)
    add(v, "indirect wrap " + std::to_string(wrap), [wrap] {
      // The S and T wraps run opposite ways, from 1 with 5 to 6 with 0, and agree only at 3.
      GXSetTevIndirect(0, 0, 0, 0, 0, wrap, 6 - wrap, false, false, 0);
    });
  add(v, "indirect add previous", [] {
    GXSetNumIndStages(1);
    GXSetIndTexOrder(0, 1, 2);
    GXSetTevIndirect(0, 0, 0, 0, 1, 0, 0, false, false, 0);
    // Stage 1 has no matrix of its own and adds the offset that stage 0 computed.
    GXSetTevIndirect(1, 0, 0, 0, 0, 0, 0, true, false, 0);
  });
  for (std::uint32_t sel = 1; sel < 4; ++sel)
    for (std::uint32_t format : {0u, 1u, 2u, 3u})
      add(v, "bump alpha " + std::to_string(sel) + "/" + std::to_string(format), [=] {
        GXSetNumIndStages(1);
        GXSetIndTexOrder(0, 1, 2);
        GXSetTevIndirect(0, 0, format, 0, 0, 0, 0, false, false, sel);
        GXSetTevOrder(0, 0, 0, sel == 2 ? kAlphaBumpN : kAlphaBump);
      });
  // Fog.
  for (std::uint32_t type : {2u, 4u, 5u, 6u, 7u, 10u, 12u, 13u, 14u, 15u, 8u})
    for (bool range : {false, true})
      add(v, "fog " + std::to_string(type) + (range ? " range" : ""), [=] {
        GXSetFog(type, 10, 1000, 1, 5000, GXColor{0x40, 0x80, 0xC0, 0xFF});
        std::uint16_t table[10] = {0x100, 0x110, 0x120, 0x130, 0x140, 0x150, 0x160, 0x170, 0x180, 0x190};
        // The table is loaded in both cases, so each pair differs only in the enable flag.
        GXSetFogRangeAdj(range, 320, table);
      });
  // Alpha compare.
  for (std::uint32_t comp0 = 0; comp0 < 8; ++comp0)
    for (std::uint32_t op = 0; op < 4; ++op)
      add(v, "alpha compare " + std::to_string(comp0) + " op " + std::to_string(op),
          [=] { GXSetAlphaCompare(comp0, comp0 * 30, op, 7 - comp0, 255 - comp0 * 30); });
  // An 8-bit alpha is at least 0 and at most 255, so both compares hold for any value.
  add(v, "alpha compare folds", [] { GXSetAlphaCompare(6, 0, 0, 3, 255); });
  add(v, "alpha compare never", [] { GXSetAlphaCompare(1, 0, 1, 0, 0); });
  // Z texture.
  for (std::uint32_t op : {1u, 2u})
    for (std::uint32_t format : {0x11u, 0x13u, 0x16u})
      add(v, "ztex " + std::to_string(op) + "/" + std::to_string(format), [=] {
        // A depth taken from a texture is known only after texturing, so the depth compare has to
        // move behind it.
        GXSetZCompLoc(false);
        GXSetZTexture(op, format, 0x1234);
      });
  add(v, "ztex without texturing stage", [] {
    GXSetZCompLoc(false);
    GXSetZTexture(1, 0x11, 5);
    GXSetTevOrder(0, 0, 0xFF, kColor0A0);
    GXSetTevOrder(1, 1, 0xFF, kColor0A0);
  });
  // Texgens.
  for (std::uint32_t type : {0u, 1u, 10u})
    for (std::uint32_t src : {kTexSrcPos, kTexSrcNrm, 2u, 3u, kTexSrcTex0, 7u, kTexSrcColor0, 20u})
      add(v, "texgen " + std::to_string(type) + " src " + std::to_string(src),
          [=] { GXSetTexCoordGen2(1, type, src, type == 10 ? kIdentity : kTexMtx0, false, kPtIdentity); });
  for (std::uint32_t type = 2; type <= 9; ++type)
    add(v, "bump texgen " + std::to_string(type), [type] { GXSetTexCoordGen2(1, type, kTexSrcTex0, kIdentity, false, kPtIdentity); });
  add(v, "texgen matrix above identity", [] { GXSetTexCoordGen2(1, kTexMtx3x4, kTexSrcPos, 63, false, kPtIdentity); });
  add(v, "texgen position matrix", [] { GXSetTexCoordGen2(1, kTexMtx3x4, kTexSrcPos, 9, false, kPtIdentity); });
  for (bool normalize : {false, true})
    add(v, std::string("post-transform") + (normalize ? " normalized" : ""), [normalize] {
      GXSetTexCoordGen2(1, kTexMtx3x4, kTexSrcPos, kTexMtx0, normalize, kPtTexMtx0 + 9);
      GXSetTexCoordGen2(0, kTexMtx2x4, kTexSrcTex0, kIdentity, false, kPtTexMtx0 + 57);
      // This flag is written to the state directly, not through a GX call. The post matrices above
      // are 64 + 9 = 73 and 64 + 57 = 121, both below the identity at 125.
      g_gxState.dualTexTran = 1;
    });
  add(v, "texture matrix indices", [] {
    GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX1MTXIDX, GX_DIRECT);
  });
  // Vertex formats.
  for (std::uint32_t type : {GX_U8, GX_S8, GX_U16, GX_S16, GX_F32})
    for (std::uint32_t cnt : {GX_POS_XY, GX_POS_XYZ})
      add(v, "position " + std::to_string(type) + "/" + std::to_string(cnt),
          [=] { GXSetVtxAttrFmt(0, GX_VA_POS, cnt, type, 5); });
  for (std::uint32_t type = 0; type < 6; ++type)
    add(v, "color format " + std::to_string(type), [type] {
      GXSetVtxDesc(GX_VA_CLR1, GX_DIRECT);
      GXSetVtxAttrFmt(0, GX_VA_CLR0, GX_CLR_RGBA, type, 0);
      // 0 pairs with 5, 1 with 4 and so on, so the two colours never share a format.
      GXSetVtxAttrFmt(0, GX_VA_CLR1, GX_CLR_RGBA, 5 - type, 0);
    });
  // Static, because the functions pass on its address and run after this function has returned.
  static const std::uint8_t kArray[256] = {};
  for (std::uint32_t desc : {GX_INDEX8, GX_INDEX16})
    for (std::uint32_t cnt : {GX_NRM_XYZ, GX_NRM_NBT, GX_NRM_NBT3})
      add(v, "indexed normal " + std::to_string(desc) + "/" + std::to_string(cnt), [=] {
        GXSetVtxDesc(GX_VA_NRM, desc);
        GXSetVtxAttrFmt(0, GX_VA_NRM, cnt, GX_S8, 6);
        GXSetArray(GX_VA_NRM, kArray, sizeof(kArray), 9, cnt == GX_NRM_NBT);
        // GX_INDEX8 is 2 and GX_INDEX16 is 3, so the NBT cases read source 2 with the former and
        // source 3 with the latter.
        GXSetTexCoordGen2(1, kTexMtx3x4, cnt == GX_NRM_XYZ ? kTexSrcNrm : 2 + (desc & 1), kTexMtx0, false,
                          kPtIdentity);
      });
  add(v, "direct nbt", [] {
    GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_NBT, GX_F32, 0);
    GXSetTexCoordGen2(1, kTexMtx3x4, 3, kTexMtx0, false, kPtIdentity);
  });
  for (std::uint32_t desc : {GX_INDEX8, GX_INDEX16})
    add(v, "indexed arrays " + std::to_string(desc), [=] {
      for (std::uint32_t a : {GX_VA_POS, GX_VA_CLR0, GX_VA_TEX0}) {
        GXSetVtxDesc(a, desc);
        GXSetArray(a, kArray, sizeof(kArray), 12, a == GX_VA_CLR0);
      }
    });
  add(v, "one-component texcoord", [] { GXSetVtxAttrFmt(0, GX_VA_TEX0, GX_TEX_S, GX_U8, 0); });
  // The base lighting stays on, so this covers a lit channel without a normal.
  add(v, "no normal", [] { GXSetVtxDesc(GX_VA_NRM, GX_NONE); });
  // Lighting.
  for (std::uint32_t diff : {kDfNone, kDfSign, kDfClamp})
    for (std::uint32_t attn : {kAfSpec, kAfSpot, kAfNone})
      add(v, "lighting " + std::to_string(diff) + "/" + std::to_string(attn), [=] {
        GXSetChanCtrl(0, true, kSrcVtx, kSrcReg, 0x81, diff, attn);
        // Masks 0x81 and 0x10 select lights 0 and 7 for colour and light 4 for alpha. The diffuse
        // function differs between the two in all nine cases, since alpha takes clamp only when
        // colour takes none.
        GXSetChanCtrl(2, true, kSrcReg, kSrcReg, 0x10, diff == kDfNone ? kDfClamp : kDfNone, attn);
      });
  add(v, "unlit channels", [] { GXSetChanCtrl(4, false, kSrcReg, kSrcReg, 0, kDfNone, kAfNone); });
  add(v, "two channels", [] {
    GXSetNumChans(2);
    GXSetChanCtrl(5, true, kSrcVtx, kSrcVtx, 0xF0, kDfSign, kAfSpec);
    GXSetTevOrder(1, 1, 1, kColor1A1);
    GXSetTevColorIn(1, 0, 10, 14, 15);
  });
  add(v, "only channel 1", [] {
    GXSetNumChans(2);
    GXSetTevOrder(0, 0, 0, kColor1A1);
    GXSetTevOrder(1, 1, 1, kColor1A1);
  });
  add(v, "z freeze", [] {
    // These direct writes last because make_config has already drained the base commands.
    g_gxState.zFreeze = true;
    g_gxState.zFreezeRef = {0.5f, 0.25f, 0.125f, 1.0f};
  });
  add(v, "registers loaded", [] {
    // The first stage reads the registers and the previous result before any stage has written
    // them, so their initial values matter.
    GXSetTevColorIn(0, 2, 4, 6, 0);
    GXSetTevAlphaIn(0, 1, 2, 3, 0);
  });
  // Primitives, fetch modes and debug rewrites.
  for (GXPrimitive p : {GX_LINES, GX_LINESTRIP, GX_POINTS}) {
    add(v, "primitive " + std::to_string(p), nullptr, p);
    add(v, "primitive texoffsets " + std::to_string(p), [] {
      GXEnableTexOffsets(0, true, true);
      GXSetLineWidth(12, 3);
      GXSetPointSize(9, 2);
      GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT);
    }, p);
  }
  add(v, "safe fetch", nullptr).back().safeFetch = true;
  add(v, "safe fetch indexed", [] {
    for (std::uint32_t a : {GX_VA_POS, GX_VA_NRM, GX_VA_TEX0}) {
      GXSetVtxDesc(a, GX_INDEX16);
      GXSetArray(a, kArray, sizeof(kArray), 12, false);
    }
  }).back().safeFetch = true;
  add(v, "notex", [] {
    GXSetNumIndStages(1);
    GXSetIndTexOrder(0, 1, 2);
    GXSetTevIndirect(0, 0, 0, 0, 1, 0, 0, false, false, 0);
  }).back().debug = 1;
  add(v, "uvvis", nullptr).back().debug = 2;
  return v;
}

// Builds a configuration that the seed determines. The draws come from one sequence, so adding,
// removing or moving a call to r changes what every later field gets for the same seed. The fields
// are written past the GX calls, and those not drawn keep their base values.
PipelineConfig random_config(std::uint32_t seed) {
  std::mt19937 rng(seed);
  auto r = [&rng](std::uint32_t n) { return std::uint32_t(rng() % n); };
  Variant v;
  v.primitive = std::array<GXPrimitive, 5>{GX_TRIANGLES, GX_QUADS, GX_LINES, GX_LINESTRIP, GX_POINTS}[r(5)];
  v.apply = [&] {
    GXState& s = g_gxState;
    s.numTevStages = u8(1 + r(16));
    s.numTexGens = u8(r(9));
    s.numIndStages = u8(r(5));
    for (TevStage& t : s.tevStages) {
      t.colorPass = {r(16), r(16), r(16), r(16)};
      t.alphaPass = {r(8), r(8), r(8), r(8)};
      for (TevOp* op : {&t.colorOp, &t.alphaOp}) {
        const std::uint32_t k = r(10);
        // Maps 0 to 9 onto 0, 1 and 8 to 15: 2 becomes 8 and 9 becomes 15. Bias and scale are
        // drawn only for the first two operations and are 0 for the rest.
        op->op = k < 2 ? k : 6 + k;
        op->bias = op->op <= 1 ? r(3) : 0;
        op->scale = op->op <= 1 ? r(4) : 0;
        op->outReg = r(4);
        op->clamp = r(2);
      }
      static constexpr std::uint32_t kK[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 19, 22, 25, 28, 31};
      t.kcSel = kK[r(sizeof(kK) / 4)];
      t.kaSel = r(2) ? r(8) : 16 + r(16);
      t.texCoordId = r(8);
      t.texMapId = r(3) ? r(8) : 0xFF;
      static constexpr std::uint32_t kCh[] = {4, 5, 6, 7, 8, 0xFF};
      t.channelId = kCh[r(6)];
      t.tevSwapRas = r(4);
      t.tevSwapTex = r(4);
      if (r(3) == 0) {
        t.indTexStage = r(4);
        t.indFormat = r(4);
        t.indBiasSel = r(8);
        t.indAlphaSel = r(4);
        t.indMtxId = r(12);
        t.indWrapS = r(7);
        t.indWrapT = r(7);
        t.indAddPrev = r(2);
      }
    }
    for (TevSwap& sw : s.tevSwapTable) sw = {r(4), r(4), r(4), r(4)};
    for (IndStage& st : s.indStages) st = {r(8), r(8), r(9), r(9)};
    for (ColorChannelConfig& c : s.colorChannelConfig) {
      c.lightingEnabled = r(2);
      c.matSrc = r(2);
      c.ambSrc = r(2);
      c.diffFn = r(3);
      c.attnFn = r(3);
    }
    for (TexGen& g : s.texGens) {
      g.type = r(11);
      static constexpr std::uint32_t kSrc[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 19, 20};
      g.src = kSrc[r(14)];
      // Half the draws take the identity; the others run over 0 to 63 and so include indices past
      // it.
      g.mtx = r(2) ? 60 : r(64);
      g.postMtx = r(2) ? 125 : 64 + r(60);
      g.normalize = r(2);
      g.inputFormAB11 = r(2);
    }
    s.dualTexTran = r(2);
    s.fog.type = r(16);
    s.fogRangeRegs[0] = r(2) << 10 | r(1024);
    s.zTexOp = r(3);
    s.zTexFmt = u8(r(4));
    s.zTexBias = r(1 << 24);
    s.zCompLoc = r(2);
    s.alphaCompare = {r(8), r(256), r(4), r(8), r(256)};
    s.zFreeze = r(2);
    s.zFreezeRef[3] = float(r(2));
    s.blendMode = r(4);
    s.blendOp = r(16);
    s.pixelFormat = r(8);
    s.alphaUpdate = r(2);
    // All ones lies outside 0 to 255, so it cannot be mistaken for an alpha value.
    s.dstAlpha = r(2) ? r(256) : 0xFFFFFFFFu;
    s.depthTest = r(2);
    s.cullMode = r(4);
    for (std::uint32_t a = GX_VA_PNMTXIDX; a <= GX_VA_TEX7; ++a) {
      // For the matrix indices r(4) / 3 gives 0, 0, 0 or 1, so they are present one time in four.
      // The position draws 1 to 3 and is never absent; the other attributes draw 0 to 3.
      const std::uint32_t desc = a < GX_VA_POS ? r(4) / 3 : a == GX_VA_POS ? 1 + r(3) : r(4);
      s.vtxDesc[a] = desc;
      VtxAttrFmt& f = s.vtxFmts[0][a];
      if (a >= GX_VA_POS) {
        f.cnt = a == GX_VA_NRM ? r(3) : r(2);
        f.type = (a == GX_VA_CLR0 || a == GX_VA_CLR1) ? r(6) : r(5);
        f.frac = u8(r(32));
      }
      s.arrays[a].stride = u8(r(256));
      s.arrays[a].littleEndian = r(2);
    }
  };
  return make_config(v);
}

// Extends the base to four stages with fog. Stages 0 and 1 come from base_state, and stages 2 and
// 3 reuse coordinates and maps 0 and 1, so the two texgens of the base are enough.
PipelineConfig typical_config() {
  Variant v;
  v.apply = [] {
    GXSetNumTevStages(4);
    for (std::uint32_t s = 2; s < 4; ++s) {
      GXSetTevOrder(s, s % 2, s % 2, kColor0A0);
      GXSetTevColorIn(s, 0, 8, 10, 15);
      GXSetTevAlphaIn(s, 7, 0, 4, 7);
      GXSetTevColorOp(s, 0, 0, 0, true, 0);
      GXSetTevAlphaOp(s, 0, 0, 0, true, 0);
    }
    GXSetFog(4, 10, 1000, 1, 5000, GXColor{0x40, 0x80, 0xC0, 0xFF});
  };
  return make_config(v);
}

}  // namespace gxcorpus
