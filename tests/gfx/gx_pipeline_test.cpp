// Pipeline configuration records, their validation, shader info, the
// per-draw pipeline-state memo, uniform edge cases and the parts of the
// generated text that are behaviour (bindings, locations, debug rewrites, dumps).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include <xxhash.h>

#include "halden/gfx/pipeline_cache.h"
#include "halden/gfx/shader_gen.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "halden/gx_api.h"
#include "halden/gx/pipeline_state.h"
#include "halden/halden.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gfx/gx_corpus.h"
#include "tests/gfx/gx_gpu.h"
#include "tests/gx/gx_test_device.h"
#include "tests/gfx/log_capture.h"
#include "tests/support/process.h"

using namespace halden;
using namespace halden::gx;

namespace {

// Each test gets a new fixture and so its own `dev`. The tests steer the code through it
// (`sampleCount` ends up in the record's `msaaSamples`) and observe it through its request counter
// and its uniform memory.
class Pipeline : public ::testing::Test {
 protected:
  gxtest::TestDevice dev;
};

// Bundles a function of GX calls with a primitive. A null `fn` is allowed and stands for the
// corpus's base state with nothing changed.
gxcorpus::Variant variant(std::function<void()> fn, GXPrimitive prim = GX_TRIANGLES) {
  gxcorpus::Variant v;
  v.apply = std::move(fn);
  v.primitive = prim;
  return v;
}

// Turns a set of GX calls into the record that would key a draw. The comparisons below rest on
// each call starting from the same base state: `PopulateFieldRules`, for one, sets fog in one
// record and expects none in the next.
PipelineConfig with(std::function<void()> fn, GXPrimitive prim = GX_TRIANGLES) {
  return gxcorpus::make_config(variant(std::move(fn), prim));
}

// Compares raw memory, padding included, rather than field by field. Pipeline ids are a hash over
// these same bytes, so two records that differ only in a padding byte would still get two
// pipelines.
bool same_bytes(const PipelineConfig& a, const PipelineConfig& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Decodes a record without using the C++ struct: the bytes go to a file, a Python script reads
// them by its own offsets, and its output comes back as pairs of name and number. A field moved or
// resized in the struct therefore shows up as wrong values. The process id in the file name keeps
// test processes that run side by side apart.
std::map<std::string, long> read_record(const PipelineConfig& c) {
  const std::string file = std::filesystem::temp_directory_path() / ("pipeline_" + std::to_string(getpid()));
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before the script below opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(&c), sizeof(c));
  auto r = corvath::testing::RunProcess(
      {"python3", std::string(CORVATH_TEST_SOURCE_ROOT) + "/gfx/pipeline_config_reader.py", file});
  std::filesystem::remove(file);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  std::map<std::string, long> fields;
  std::istringstream in(r.out);
  std::string name;
  long value;
  while (in >> name >> value) fields[name] = value;
  return fields;
}

}  // namespace

// Pins the bytes of a default-constructed record, including entries at the far end of each array,
// where a wrong element size or count would shift the offset most. A change to a default also
// changes the hash of records that keep it, so expectations here should move only together with
// the layout or version.
TEST_F(Pipeline, DefaultRecordsHaveTheirPublishedBytes) {
  PipelineConfig c;
  auto f = read_record(c);
  EXPECT_EQ(f["version"], 20);
  EXPECT_EQ(f["msaaSamples"], 1);
  EXPECT_EQ(f["shader.attrs[9].count"], 0xFF);
  EXPECT_EQ(f["shader.attrs[25].littleEndian"], 1);
  EXPECT_EQ(f["shader.tevSwapTable[3].blue"], 2);
  EXPECT_EQ(f["shader.tevStages[15].colorPass.d"], 15);
  EXPECT_EQ(f["shader.tevStages[15].alphaPass.a"], 7);
  EXPECT_EQ(f["shader.tevStages[0].alphaOp.clamp"], 1);
  EXPECT_EQ(f["shader.tevStages[4].channelId"], 0xFF);
  EXPECT_EQ(f["shader.colorChannels[3].attnFn"], 2);
  EXPECT_EQ(f["shader.texGens[7].src"], 21);
  EXPECT_EQ(f["shader.texGens[7].mtx"], 60);
  EXPECT_EQ(f["shader.texGens[0].postMtx"], 125);
  EXPECT_EQ(f["shader.alphaCompare.comp1"], 7);
  // The clear record does not go through the Python reader, so two of its bytes are checked in
  // place.
  gfx::clear::PipelineConfig clear;
  const auto* b = reinterpret_cast<const std::uint8_t*>(&clear);
  EXPECT_EQ(b[0], 3);
  EXPECT_EQ(b[11], 0);
}

// A record of a known GX state, read back through the offset table alone.
TEST_F(Pipeline, PopulatedRecordDecodesToTheGxState) {
  // Has to come before the record is built, because the sample count is taken from the device and
  // not from a GX call.
  dev.sampleCount = 4;
  const PipelineConfig c = with([] {
    GXSetTevOrder(1, 1, 1, 5);
    // The arguments after the stage are operation, bias, scale, clamp and output register. Nearly
    // all differ from one another, so swapped fields would show in the expectations below.
    GXSetTevColorOp(1, 1, 2, 3, false, 2);
    GXSetTevKColorSel(1, 29);
    GXSetTevSwapModeTable(2, 3, 2, 1, 0);
    GXSetAlphaCompare(4, 17, 2, 1, 200);
    GXSetZMode(true, 5, true);
    GXSetBlendMode(2, 1, 7, 9);
    // The two calls that follow depend on this format. With format 0, as `PopulateFieldRules`
    // shows, the destination alpha would be stored as 0xFFFFFFFF and alpha updates as 0, whatever
    // was asked for.
    GXSetPixelFmt(1, 0);
    GXSetDstAlpha(true, 77);
    GXSetAlphaUpdate(true);
    GXSetNumIndStages(1);
    GXSetIndTexOrder(0, 1, 6);
    GXSetIndTexCoordScale(0, 2, 3);
    // Arguments are texgen, type, source, matrix, normalize and post matrix. The expectations for
    // `texGens[1]` below follow from them in that order.
    GXSetTexCoordGen2(1, 0, 1, 33, true, 70);
  });
  auto f = read_record(c);
  EXPECT_EQ(f["msaaSamples"], 4);
  EXPECT_EQ(f["depthFunc"], 5);
  EXPECT_EQ(f["blendMode"], 2);
  EXPECT_EQ(f["blendFacSrc"], 1);
  EXPECT_EQ(f["blendFacDst"], 7);
  EXPECT_EQ(f["blendOp"], 9);
  EXPECT_EQ(f["pixelFormat"], 1);
  EXPECT_EQ(f["dstAlpha"], 77);
  EXPECT_EQ(f["alphaUpdate"], 1);
  EXPECT_EQ(f["cullMode"], 2);
  EXPECT_EQ(f["shader.numTevStages"], 2);
  EXPECT_EQ(f["shader.tevStages[1].texMapId"], 1);
  EXPECT_EQ(f["shader.tevStages[1].channelId"], 5);
  EXPECT_EQ(f["shader.tevStages[1].colorOp.op"], 1);
  EXPECT_EQ(f["shader.tevStages[1].colorOp.bias"], 2);
  EXPECT_EQ(f["shader.tevStages[1].colorOp.scale"], 3);
  EXPECT_EQ(f["shader.tevStages[1].colorOp.clamp"], 0);
  EXPECT_EQ(f["shader.tevStages[1].colorOp.outReg"], 2);
  EXPECT_EQ(f["shader.tevStages[1].kcSel"], 29);
  EXPECT_EQ(f["shader.tevSwapTable[2].red"], 3);
  EXPECT_EQ(f["shader.tevSwapTable[2].alpha"], 0);
  EXPECT_EQ(f["shader.alphaCompare.comp0"], 4);
  EXPECT_EQ(f["shader.alphaCompare.ref0"], 17);
  EXPECT_EQ(f["shader.alphaCompare.op"], 2);
  EXPECT_EQ(f["shader.alphaCompare.ref1"], 200);
  EXPECT_EQ(f["shader.numIndStages"], 1);
  EXPECT_EQ(f["shader.indStages[0].texMapId"], 6);
  EXPECT_EQ(f["shader.indStages[0].scaleT"], 3);
  EXPECT_EQ(f["shader.texGens[1].type"], 0);
  EXPECT_EQ(f["shader.texGens[1].src"], 1);
  EXPECT_EQ(f["shader.texGens[1].mtx"], 33);
  EXPECT_EQ(f["shader.texGens[1].postMtx"], 70);
  EXPECT_EQ(f["shader.texGens[1].normalize"], 1);
  EXPECT_EQ(f["shader.texGens[2].src"], 6);  // unused texgens name their own coordinate
  EXPECT_EQ(f["shader.colorChannels[0].lightingEnabled"], 1);
  EXPECT_EQ(f["shader.colorChannels[0].attnFn"], 1);
  // Offsets run on from one present attribute to the next: 12 bytes of position, 6 of normal
  // (three 16-bit components), 4 of colour and 4 of texture coordinate. That gives 0, 12, 18 and
  // 22, and a vertex of 26 bytes.
  EXPECT_EQ(f["shader.attrs[9].offset"], 0);
  EXPECT_EQ(f["shader.attrs[10].offset"], 12);
  EXPECT_EQ(f["shader.attrs[10].compType"], 3);
  EXPECT_EQ(f["shader.attrs[10].frac"], 14);
  EXPECT_EQ(f["shader.attrs[11].offset"], 18);
  EXPECT_EQ(f["shader.attrs[13].offset"], 22);
  EXPECT_EQ(f["shader.vertexSize"], 26);
}

// States that draw the same must give identical bytes, or one look would be compiled as several
// pipelines. Each row sets up two such states and compares their records. The last check guards
// the other direction: a change to a stage in use has to stay visible.
TEST_F(Pipeline, PopulateNormalisesWhatCannotChangeRendering) {
  const PipelineConfig base = with(nullptr);
  // `a` and `b` differ only in something the draw can't show. A null `b` compares with the base
  // state.
  struct Row {
    const char* name;
    std::function<void()> a, b;
  } rows[] = {
      {"material source of an unlit channel", [] { GXSetChanCtrl(1, false, 0, 0, 0, 0, 2); },
       [] { GXSetChanCtrl(1, false, 1, 0, 0xFF, 2, 0); }},
      {"references of an always-passing alpha test", [] { GXSetAlphaCompare(7, 10, 1, 7, 20); },
       [] { GXSetAlphaCompare(7, 99, 3, 7, 0); }},
      {"stages beyond the count", [] { GXSetTevColorIn(5, 1, 2, 3, 4); }, [] { GXSetTevColorOp(7, 1, 1, 1, false, 3); }},
      {"texgens beyond the count", [] { GXSetTexCoordGen2(5, 0, 0, 30, true, 64); }, nullptr},
      {"cull mode of lines", [] { GXSetCullMode(1); }, [] { GXSetCullMode(3); }},
  };
  for (const Row& r : rows) {
    // The cull mode is dropped only for primitives without faces, so that row alone needs lines.
    // With triangles the two modes would rightly give different records.
    const GXPrimitive p = std::string(r.name) == "cull mode of lines" ? GX_LINES : GX_TRIANGLES;
    const PipelineConfig a = with(r.a, p), b = with(r.b, p);
    // Since the bytes are equal, validating `a` also covers `b`.
    EXPECT_TRUE(same_bytes(a, b)) << r.name;
    EXPECT_TRUE(validate_pipeline_config(a)) << r.name;
  }
  EXPECT_EQ(with(nullptr, GX_POINTS).cullMode, 0u);
  EXPECT_EQ(base.cullMode, 2u);
  EXPECT_FALSE(same_bytes(base, with([] { GXSetTevColorIn(0, 1, 2, 3, 4); })));
}

TEST_F(Pipeline, PopulateFieldRules) {
  // Logic op other than "or" with z texturing after the test drops fog.
  auto fogged = [](std::uint32_t logicOp) {
    // `logicOp` is captured by value because the returned function runs after `fogged` has
    // returned.
    return [logicOp] {
      GXSetFog(4, 1, 10, 1, 100, GXColor{1, 2, 3, 4});
      GXSetBlendMode(2, 4, 5, logicOp);
      GXSetZCompLoc(false);
      GXSetZTexture(1, 0x11, 5);
    };
  };
  // Mode 2 makes the last blend argument count as a logic operation. Operation 3 drops the fog, so
  // its type reads 0, while operation 7, "or", keeps type 4.
  EXPECT_EQ(with(fogged(3)).shaderConfig.fogType, 0);
  EXPECT_EQ(with(fogged(7)).shaderConfig.fogType, 4);
  // Z-texture operation 3 is reserved: no z texture, so the fog stays.
  const PipelineConfig reserved = with([] {
    GXSetFog(4, 1, 10, 1, 100, GXColor{1, 2, 3, 4});
    GXSetBlendMode(2, 4, 5, 3);
    GXSetZCompLoc(false);
    GXSetZTexture(3, 0x11, 5);
  });
  EXPECT_EQ(reserved.shaderConfig.zTexture, 0u);
  EXPECT_EQ(reserved.shaderConfig.fogType, 4);
  EXPECT_TRUE(validate_pipeline_config(reserved));
  // Orthographic "no fog" draws no fog.
  const PipelineConfig ortho = with([] { GXSetFog(8, 1, 10, 1, 100, GXColor{}); });
  EXPECT_EQ(ortho.shaderConfig.fogType, 0);
  EXPECT_TRUE(validate_pipeline_config(ortho));
  // Range adjustment only with fog.
  std::uint16_t table[10] = {};
  // The flag with value 8 marks range adjustment. Both lines make the same adjustment call, but
  // only the first has a fog type, so only there may the flag survive.
  EXPECT_EQ(with([&] { GXSetFog(2, 1, 10, 1, 100, GXColor{}); GXSetFogRangeAdj(true, 300, table); }).shaderConfig.flags & 8, 8);
  EXPECT_EQ(with([&] { GXSetFogRangeAdj(true, 300, table); }).shaderConfig.flags & 8, 0);

  // Vertex layouts.
  const PipelineConfig simple = with([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_CLR0, GX_DIRECT);
    GXSetVtxDesc(GX_VA_TEX0, GX_INDEX8);
  });
  // A direct position takes 12 bytes and a direct colour 4. The indexed texture coordinate adds
  // just its one-byte index, so the size is 12 + 4 + 1 = 17.
  EXPECT_EQ(simple.shaderConfig.attrs[GX_VA_POS].offset, 0);
  EXPECT_EQ(simple.shaderConfig.attrs[GX_VA_CLR0].offset, 12);
  EXPECT_EQ(simple.shaderConfig.attrs[GX_VA_TEX0].offset, 16);
  EXPECT_EQ(simple.shaderConfig.vertexSize, 17);
  const PipelineConfig nbt3 = with([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_INDEX16);
    GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_NBT3, GX_S16, 0);
  });
  // This normal format carries three separate indices of 2 bytes each, hence 6 bytes in the
  // vertex. `count` still gives the components behind them, 3 vectors of 3, and `groups` the
  // number of indices.
  EXPECT_EQ(nbt3.shaderConfig.vertexSize, 12 + 6);
  EXPECT_EQ(nbt3.shaderConfig.attrs[GX_VA_NRM].groups, 3);
  EXPECT_EQ(nbt3.shaderConfig.attrs[GX_VA_NRM].count, 9);
  const PipelineConfig nbt3Direct = with([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxDesc(GX_VA_NRM, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_NRM, GX_NRM_NBT3, GX_F32, 0);
  });
  // Stored directly, the same normal takes nine floats, 36 bytes, in the vertex itself.
  EXPECT_EQ(nbt3Direct.shaderConfig.vertexSize, 12 + 36);

  // Destination alpha and alpha writes need an RGBA6 frame buffer.
  const PipelineConfig rgb8 = with([] {
    GXSetPixelFmt(0, 0);
    GXSetDstAlpha(true, 5);
    GXSetAlphaUpdate(true);
  });
  EXPECT_EQ(rgb8.dstAlpha, 0xFFFFFFFFu);
  EXPECT_EQ(rgb8.alphaUpdate, 0);
  // Depth writes are asked for here, but with the depth test off they can't happen, so the record
  // stores them as off.
  const PipelineConfig noTest = with([] { GXSetZMode(false, 3, true); });
  EXPECT_EQ(noTest.depthUpdate, 0);
  // The z-freeze flag waits for a captured plane.
  EXPECT_EQ(with([] { g_gxState.zFreeze = true; }).shaderConfig.flags & 16, 0);
  // A non-zero fourth component of `zFreezeRef` stands for the captured plane. With it, the flag
  // of value 16 appears; in the check above, the freeze setting alone leaves it clear.
  EXPECT_EQ(with([] {
              g_gxState.zFreeze = true;
              g_gxState.zFreezeRef[3] = 1.0f;
            }).shaderConfig.flags & 16,
            16);
}

// validate is false for any byte populate never writes.
TEST_F(Pipeline, ValidationRejectsWhatPopulateCannotProduce) {
  const PipelineConfig good = gxcorpus::typical_config();
  // An assertion and not an expectation: if the starting record were already invalid, the edits
  // below would be rejected without proving anything about themselves.
  ASSERT_TRUE(validate_pipeline_config(good));
  // One change to a valid record. Each edit should break a single rule and keep the others, or the
  // rejection could come from the wrong check.
  struct Edit {
    const char* name;
    std::function<void(PipelineConfig&)> fn;
  } edits[] = {
      {"version", [](PipelineConfig& c) { c.version = 19; }},
      {"sample count 3", [](PipelineConfig& c) { c.msaaSamples = 3; }},
      {"padding of an op", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].colorOp.pad[1] = 1; }},
      {"stage beyond the count", [](PipelineConfig& c) { c.shaderConfig.tevStages[9].kcSel = 1; }},
      {"konst selector 9", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].kcSel = 9; }},
      {"konst alpha selector 12", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].kaSel = 12; }},
      {"tev op 4", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].colorOp.op = 4; }},
      {"bias 3", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].alphaOp.bias = 3; }},
      {"compare with scale", [](PipelineConfig& c) {
         // Operation 8 is the first of the comparisons, which take no scale, so a scale of 1 next
         // to it must be refused.
         c.shaderConfig.tevStages[0].colorOp.op = 8;
         c.shaderConfig.tevStages[0].colorOp.scale = 1;
       }},
      {"colour input 16", [](PipelineConfig& c) { c.shaderConfig.tevStages[1].colorPass.b = 16; }},
      {"channel 9", [](PipelineConfig& c) { c.shaderConfig.tevStages[0].channelId = 9; }},
      // Stored bytes where a bool lives: 12 is neither false nor true.
      {"lighting flag byte 12", [](PipelineConfig& c) {
         // Assigning 12 to a bool would store 1. Writing the byte with `memset` is the only way
         // here to get a value that is neither 0 nor 1 into the record, and validation has to
         // notice it from the byte.
         std::memset(&c.shaderConfig.colorChannels[3].lightingEnabled, 12, 1);
       }},
      {"clamp byte 2", [](PipelineConfig& c) { std::memset(&c.shaderConfig.tevStages[1].alphaOp.clamp, 2, 1); }},
      {"fog type 8", [](PipelineConfig& c) { c.shaderConfig.fogType = 8; }},
      {"range flag without fog", [](PipelineConfig& c) {
         // The fog type is cleared first so that the flag is wrong whatever fog the typical record
         // has.
         c.shaderConfig.fogType = 0;
         c.shaderConfig.flags |= 8;
       }},
      {"flag bit 5", [](PipelineConfig& c) { c.shaderConfig.flags |= 32; }},
      {"z-texture operation 3", [](PipelineConfig& c) { c.shaderConfig.zTexture = 3u << 26 | 0x11; }},
      {"vertex size", [](PipelineConfig& c) { c.shaderConfig.vertexSize += 1; }},
      {"attribute offset", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_CLR0].offset += 1; }},
      {"no position", [](PipelineConfig& c) {
         // Removing the position alone would also leave wrong offsets and a wrong size. The 12
         // bytes are therefore taken out of the vertex size and of the later offsets, so the
         // missing position is the one thing left to reject.
         c.shaderConfig.vertexSize -= 12;
         c.shaderConfig.attrs[GX_VA_POS] = AttrConfig{};
         // Only attributes that are present move. An absent one must keep its default bytes, since
         // a changed byte there is a fault of its own, as the row on absent attributes shows.
         for (u32 a = GX_VA_NRM; a <= GX_VA_TEX7; ++a)
           if (c.shaderConfig.attrs[a].attrType) c.shaderConfig.attrs[a].offset -= 12;
       }},
      {"direct attribute stride", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_POS].stride = 4; }},
      {"absent attribute bytes", [](PipelineConfig& c) { c.shaderConfig.attrs[GX_VA_TEX5].frac = 1; }},
      {"texgen source 14", [](PipelineConfig& c) { c.shaderConfig.texGens[0].src = 14; }},
      {"post matrix 124", [](PipelineConfig& c) { c.shaderConfig.texGens[0].postMtx = 124; }},
      {"unlit channel ambient", [](PipelineConfig& c) {
         c.shaderConfig.colorChannels[1].ambSrc = 1;
       }},
      {"always alpha test with a reference", [](PipelineConfig& c) { c.shaderConfig.alphaCompare.ref0 = 3; }},
      {"indirect scale 9", [](PipelineConfig& c) {
         // The count is raised so that stage 0 is in use. Otherwise the edit would touch a stage
         // beyond the count, a different reason for rejection.
         c.shaderConfig.numIndStages = 1;
         c.shaderConfig.indStages[0].scaleS = 9;
       }},
      {"depth writes without the test", [](PipelineConfig& c) {
         c.depthCompare = 0;
         c.depthUpdate = 1;
       }},
      {"alpha writes on RGB8", [](PipelineConfig& c) {
         c.pixelFormat = 0;
         c.alphaUpdate = 1;
       }},
      {"cull mode on lines", [](PipelineConfig& c) {
         // The flag of value 1 marks a line draw, for which the cull mode must be 0.
         c.shaderConfig.flags |= 1;
         c.cullMode = 2;
       }},
  };
  for (const Edit& e : edits) {
    PipelineConfig c = good;
    e.fn(c);
    EXPECT_FALSE(validate_pipeline_config(c)) << e.name;
  }
}

// These helpers end the process on a format they can't size, so each call runs in a child process,
// and both its exit code and its message are checked.
TEST_F(Pipeline, UnsupportedVertexFormatsEndTheProcess) {
  struct Row {
    std::function<void()> fn;
    const char* message;
  } rows[] = {
      {[] { comp_cnt_count(GX_VA_POS, GXCompCnt(2)); }, "comp_cnt_count: Unsupported attr/cnt GX_VA_POS"},
      {[] { comp_cnt_count(GXAttr(21), GXCompCnt(0)); }, "comp_cnt_count: Unsupported attr/cnt"},
      {[] { comp_type_size(GX_VA_CLR0, GXCompType(6)); }, "comp_type_size: Unsupported component type"},
      {[] { comp_type_size(GX_VA_TEX3, GXCompType(5)); }, "comp_type_size: Unsupported component type"},
  };
  for (const Row& r : rows) {
    auto res = corvath::testing::RunInChild([&] {
      // With no log callback installed, the message goes to the child's standard error, which
      // `res.err` holds.
      halden::set_log_callback(nullptr);
      r.fn();
      // Reached only if the call came back. The exit code is then 0 and the expectation below
      // fails.
      return 0;
    });
    EXPECT_NE(res.exitCode, 0) << r.message;
    EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
  }
  // The other side of the limit. Three vectors of three components give 9, four 6-bit channels
  // fill 24 bits or 3 bytes, and a matrix index is one byte whatever its component type says.
  EXPECT_EQ(comp_cnt_count(GX_VA_NRM, GX_NRM_NBT3), 9);
  EXPECT_EQ(comp_type_size(GX_VA_CLR1, GX_RGBA6), 3);
  EXPECT_EQ(comp_type_size(GX_VA_PNMTXIDX, GXCompType(7)), 1);
}

// Field values a game can write that name nothing key the pipeline of their
// nearest named value, a record the generator supports, with one warning each.
TEST_F(Pipeline, ReservedFieldValuesKeyTheirNearestNamedValue) {
  // Indexed on purpose: the vertex then holds a 2-byte index whatever the component type is, so a
  // reserved type can't alter the vertex layout.
  const auto indexed = [](std::uint32_t attr, std::uint32_t cnt, std::uint32_t type) {
    GXSetVtxDesc(attr, GX_INDEX16);
    GXSetVtxAttrFmt(0, attr, cnt, type, 0);
  };
  // `set(true)` writes the reserved value and `set(false)` the named one it should fall back to.
  // For colour selectors the gap lies between 7 and 12, so 9 goes down to 7 and 10 up to 12. For
  // alpha it lies between 7 and 16, so 11 goes to 7 and 12 to 16. Those rows also feed the konst
  // input to the stage, so that the selector is read.
  const struct Row {
    const char* warning;
    std::function<void(bool reserved)> set;
  } rows[] = {
      {"invalid kcSel 9", [](bool r) { GXSetTevColorIn(0, 15, 15, 15, 14), GXSetTevKColorSel(0, r ? 9 : 7); }},
      {"invalid kcSel 10", [](bool r) { GXSetTevColorIn(0, 15, 15, 15, 14), GXSetTevKColorSel(0, r ? 10 : 12); }},
      {"invalid kaSel 11", [](bool r) { GXSetTevAlphaIn(0, 7, 7, 7, 6), GXSetTevKAlphaSel(0, r ? 11 : 7); }},
      {"invalid kaSel 12", [](bool r) { GXSetTevAlphaIn(0, 7, 7, 7, 6), GXSetTevKAlphaSel(0, r ? 12 : 16); }},
      {"unhandled indirect scale 15",
       [](bool r) {
         GXSetNumIndStages(1);
         GXSetIndTexOrder(0, 0, 1);
         GXSetIndTexCoordScale(0, 3, r ? 15 : 8);
         GXSetTevIndirect(0, 0, 0, 0, 1, 0, 0, false, false, 0);
       }},
      {"invalid indirect matrix 4",
       [](bool r) {
         GXSetNumIndStages(1);
         GXSetTevIndirect(0, 0, 0, 0, r ? 4 : 0, 0, 0, false, false, 0);
       }},
      {"invalid indirect matrix 15",
       [](bool r) { GXSetTevIndirect(0, 0, 0, 0, r ? 15 : 0, 2, 0, false, false, 0); }},
      {"invalid indirect wrap 7", [](bool r) { GXSetTevIndirect(0, 0, 0, 0, 1, 3, r ? 7 : 6, false, false, 0); }},
      {"fetch_attr: Unimplemented GXCompType(7) for GX_VA_POS",
       [&](bool r) { indexed(GX_VA_POS, GX_POS_XYZ, r ? 7 : GX_F32); }},
      {"fetch_attr: Unimplemented GXCompType(5) for GX_VA_NRM",
       [&](bool r) { indexed(GX_VA_NRM, GX_NRM_NBT3, r ? 5 : GX_F32); }},
      {"fetch_attr: Unimplemented GXCompType(6) for GX_VA_TEX3",
       [&](bool r) { indexed(GX_VA_TEX3, GX_TEX_ST, r ? 6 : GX_F32); }},
      {"fetch_color_attr: Unimplemented GXCompType(7) for GX_VA_CLR1",
       [&](bool r) { indexed(GX_VA_CLR1, GX_CLR_RGBA, r ? 7 : GX_RGBA8); }},
      {"invalid post-transform matrix 124",
       [](bool r) {
         GXSetTexCoordGen2(0, 1, 4, 60, false, r ? 124 : 125);
         g_gxState.dualTexTran = 1;
       }},
  };
  for (const Row& row : rows) {
    // Created anew for each row, so warnings from an earlier row can't be counted here.
    corvath::testing::LogCapture log;
    const PipelineConfig reserved = with([&] { row.set(true); });
    // Comparing the whole list checks the number of warnings as well as the text: exactly one,
    // with no repeats.
    EXPECT_EQ(log.warnings(), std::vector<std::string>{row.warning});
    EXPECT_TRUE(validate_pipeline_config(reserved)) << row.warning;
    const PipelineConfig named = with([&] { row.set(false); });
    EXPECT_TRUE(same_bytes(reserved, named)) << row.warning;
    // The capture still covers the named value built above. The count staying at 1 shows that a
    // valid value adds no warning.
    EXPECT_EQ(log.warnings().size(), 1u) << row.warning;
  }
}

TEST_F(Pipeline, ShaderInfoRules) {
  // Nothing read: header, current matrix and its normal matrix.
  const PipelineConfig none = with([] {
    GXSetNumTexGens(0);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0xFF, 0xFF, 0xFF);
    GXSetTevColorIn(0, 15, 15, 15, 12);
    GXSetTevAlphaIn(0, 7, 7, 7, 7);
  });
  ShaderInfo info = build_shader_info(none.shaderConfig);
  // A header of 144 bytes is followed by the current matrix and its normal matrix, each three rows
  // of four floats, 48 bytes. The sum of 240 is then rounded up by `align_uniform`.
  EXPECT_EQ(info.uniformSize, gfx::align_uniform(144 + 48 + 48));
  EXPECT_EQ(info.mtxSlots[0], kCurrentPnMtx);
  EXPECT_FALSE(info.dynamicMtxIndices);
  PipelineConfig lines = none;
  // Setting the line flag on a copy leaves the rest of the record alike, so the size shows the
  // flag's effect alone: the header grows by 16 bytes, from 144 to 160, and the two matrices stay
  // at 96.
  lines.shaderConfig.flags |= 1;
  EXPECT_EQ(build_shader_info(lines.shaderConfig).uniformSize, gfx::align_uniform(160 + 96));

  // A register written before it is read is not loaded; its alpha still is.
  const PipelineConfig regs = with([] {
    // Stage 0 writes its colour to register 1, and stage 1 then reads both colour and alpha of
    // that register. No alpha operation is redirected there, so the alpha must still come from the
    // uniforms.
    GXSetTevColorOp(0, 0, 0, 0, true, 1);
    GXSetTevColorIn(1, 2, 15, 15, 15);
    GXSetTevAlphaIn(1, 1, 7, 7, 7);
  });
  info = build_shader_info(regs.shaderConfig);
  EXPECT_FALSE(info.loadsTevRegColor.test(1));
  EXPECT_TRUE(info.loadsTevRegAlpha.test(1));

  // No texgens: TEXC reads mark nothing.
  info = build_shader_info(with([] { GXSetNumTexGens(0); }).shaderConfig);
  EXPECT_FALSE(info.sampledTexCoords.any());
  EXPECT_FALSE(info.sampledTextures.any());

  // A texgen matrix past the identity uploads everything.
  info = build_shader_info(with([] { GXSetTexCoordGen2(1, 0, 0, 63, false, 125); }).shaderConfig);
  EXPECT_TRUE(info.dynamicMtxIndices);
  // Twenty slots are ten position matrices plus ten texture matrices. Normal matrices exist only
  // for the position ones, hence ten.
  EXPECT_EQ(info.mtxSlotCount, 20);
  EXPECT_EQ(info.nrmMtxSlotCount, 10);
  // The position-matrix index alone: all position matrices, texture matrices as named.
  info = build_shader_info(with([] { GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT); }).shaderConfig);
  EXPECT_TRUE(info.dynamicMtxIndices);
  EXPECT_EQ(info.mtxSlotCount, 11);  // PNMTX0-9 and TEXMTX0 of texgen 1
  // Texture matrices are numbered after the ten position matrices, so number 10 is the first
  // texture matrix. It also lands in slot 10, right behind position slots 0 to 9.
  EXPECT_EQ(info.mtxSlotOf[10], 10);

  // Z texturing marks only the last textured stage.
  info = build_shader_info(with([] {
                             // No stage here takes a texture as a colour input, so sampling comes
                             // from z texturing alone. Stages 1 and 2 both name a texture, and
                             // only the later one, with coordinate 2 and map 6, may be marked.
                             GXSetNumTexGens(3);
                             GXSetNumTevStages(3);
                             GXSetTevOrder(0, 0, 0, 4);
                             GXSetTevColorIn(0, 15, 15, 15, 10);
                             GXSetTevAlphaIn(0, 7, 7, 7, 7);
                             GXSetTevOrder(1, 1, 4, 4);
                             GXSetTevColorIn(1, 15, 15, 15, 0);
                             GXSetTevOrder(2, 2, 6, 4);
                             GXSetTevColorIn(2, 15, 15, 15, 0);
                             GXSetTevAlphaIn(2, 7, 7, 7, 0);
                             GXSetZCompLoc(false);
                             GXSetZTexture(2, 0x11, 0);
                           }).shaderConfig);
  EXPECT_EQ(info.sampledTextures.bits, 1u << 6);
  EXPECT_EQ(info.sampledTexCoords.bits, 1u << 2);

  Light l{};
  // The first three components have length 5 (3, 0, 4), so they become 0.6, 0 and 0.8. The fourth
  // is not part of the direction's length and passes through as 9.
  l.dir = {3, 0, 4, 9};
  Light p = prepare_shader_light(l);
  EXPECT_EQ(p.distAtt[0], 1e-5f);
  EXPECT_FLOAT_EQ(p.dir[0], 0.6f);
  EXPECT_FLOAT_EQ(p.dir[2], 0.8f);
  EXPECT_EQ(p.dir[3], 9.0f);
  // A zero direction must stay zero, not turn into a division by its length. The second
  // coefficient of 2e-5 is enough for the first to stay 0, whereas above, with none set, the first
  // was raised to 1e-5.
  l.dir = {0, 0, 0, 0};
  l.distAtt = {0, 2e-5f, 0, 0};
  p = prepare_shader_light(l);
  EXPECT_EQ(p.dir[0], 0.0f);
  EXPECT_EQ(p.distAtt[0], 0.0f);
}

// Follows a draw through the layers that can answer it: the memo within an epoch, the slot table
// across epochs, and the pipeline cache behind them. `pipelineRefs` tells them apart, since it
// rises only when a request gets through to the last one.
TEST_F(Pipeline, MemoAndSlotsAnswerRepeatedDraws) {
  gxcorpus::make_config(variant(nullptr));
  g_gxState.new_epoch();
  const int before = dev.pipelineRefs;
  const PipelineState* a = fifo::resolve_pipeline_state(GX_TRIANGLES, 0);
  const PipelineState* b = fifo::resolve_pipeline_state(GX_TRIANGLES, 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(dev.pipelineRefs, before + 1);
  // A new epoch with the same state finds the slot.
  g_gxState.new_epoch();
  EXPECT_EQ(fifo::resolve_pipeline_state(GX_TRIANGLES, 0)->pipeline, a->pipeline);
  EXPECT_EQ(dev.pipelineRefs, before + 1);
  // Another primitive or sample count is another configuration.
  const u64 linesId = fifo::resolve_pipeline_state(GX_LINES, 0)->pipeline;
  EXPECT_NE(linesId, a->pipeline);
  dev.sampleCount = 4;
  const PipelineState* msaa = fifo::resolve_pipeline_state(GX_TRIANGLES, 0);
  EXPECT_NE(msaa->pipeline, a->pipeline);
  dev.sampleCount = 1;
  // Three requests so far: triangles, lines, and triangles with 4 samples. The repeated draws
  // added none.
  EXPECT_EQ(dev.pipelineRefs, before + 3);
  // A pipeline cache that shut down knows none of the ids: the next renderer asks again.
  gfx::shutdown_pipeline_cache();
  // The id is the same as before because it comes from the record's bytes, yet the request must be
  // made again: count 4. The repeat after it is answered without another.
  EXPECT_EQ(fifo::resolve_pipeline_state(GX_TRIANGLES, 0)->pipeline, a->pipeline);
  EXPECT_EQ(dev.pipelineRefs, before + 4);
  EXPECT_EQ(fifo::resolve_pipeline_state(GX_TRIANGLES, 0)->pipeline, a->pipeline);
  EXPECT_EQ(dev.pipelineRefs, before + 4);

  // Two configurations sharing a slot evict each other and stay correct.
  PipelineConfig first = gxcorpus::typical_config(), second = first;
  std::map<u64, u32> slots;
  bool found = false;
  // `alpha` packs three fields: 3 bits of source factor, 4 of blend operation and 3 of depth
  // function. 171, for example, gives 3, 5 and 1. The search ends at the first pair of records
  // that share a slot.
  for (u32 alpha = 0; alpha < 4096 && !found; ++alpha) {
    PipelineConfig c = first;
    c.blendFacSrc = alpha & 7;
    c.blendOp = alpha >> 3 & 15;
    c.depthFunc = alpha >> 7 & 7;
    // The same hash as the pipeline id, cut to ten bits for 1024 slots. This must match how the
    // table picks its slot. Otherwise the pair found here would not collide, and the rounds below
    // would no longer test eviction.
    const u64 slot = XXH3_64bits_withSeed(&c, sizeof(c), 1) & 0x3FF;
    if (auto it = slots.find(slot); it != slots.end()) {
      // The map holds only `alpha` for each slot, so the earlier record is rebuilt from its bits.
      second = first;
      second.blendFacSrc = it->second & 7;
      second.blendOp = it->second >> 3 & 15;
      second.depthFunc = it->second >> 7 & 7;
      first = c;
      found = true;
    }
    slots[slot] = alpha;
  }
  ASSERT_TRUE(found);
  // The two records take turns, so each lookup after the first meets the other's entry in the
  // slot. Comparing with a hash computed here shows that the entry is checked against the record
  // and not returned for the slot alone.
  for (int round = 0; round < 3; ++round) {
    // Pipeline ids are XXH3 of the record seeded with its shader type (1).
    EXPECT_EQ(fifo::cached_pipeline_state(first)->pipeline, XXH3_64bits_withSeed(&first, sizeof(first), 1));
    EXPECT_EQ(fifo::cached_pipeline_state(second)->pipeline, XXH3_64bits_withSeed(&second, sizeof(second), 1));
  }
}

TEST_F(Pipeline, UniformEdgeCases) {
  gxcorpus::make_config(variant(nullptr));
  GXState& s = g_gxState;
  // With no texgens and no texture or channel in either stage, the block shrinks to the header and
  // two matrices. That is why fixed byte offsets can be used below.
  PipelineConfig none = with([] {
    GXSetNumTexGens(0);
    GXSetTevOrder(0, 0xFF, 0xFF, 0xFF);
    GXSetTevOrder(1, 0xFF, 0xFF, 0xFF);
    GXSetTevColorIn(1, 15, 15, 15, 0);
  });
  ShaderInfo info = build_shader_info(none.shaderConfig);
  auto build = [&](const ShaderInfo& i) {
    // Rewinds the uniform memory for each build. The result is copied into a vector because the
    // next build may write over the same bytes.
    dev.uniformUsed = 0;
    const UniformResult u = build_uniform(i, 0, BindGroupRanges{}, FrameInterpolationDrawIdentity{}, false, 0);
    return std::vector<float>(reinterpret_cast<float*>(dev.uniforms.data() + u.range.offset),
                              reinterpret_cast<float*>(dev.uniforms.data() + u.range.offset + u.range.size));
  };
  // Current matrix 12 of a static draw: texture matrix 2; its normal clamps to 9.
  s.currentPnMtx = 12;
  // Matrix 12 is texture matrix 12 - 10 = 2. The values 42 and 43 are markers that show which
  // source each matrix was copied from.
  s.texMtxs[2][0][0] = 42.0f;
  s.pnMtx[9].nrm[0][0] = 43.0f;
  s.proj[2] = {1, 2, 3, 4};
  s.proj[3] = {10, 20, 30, 40};
  s.renderViewport.znear = 1;
  s.renderViewport.zfar = 0;
  std::vector<float> u = build(info);
  // Byte offsets divided by 4 index the floats: the current matrix starts after the 144-byte
  // header, and the normal matrix 48 bytes later at 192.
  EXPECT_EQ(u[144 / 4], 42.0f);
  EXPECT_EQ(u[192 / 4], 43.0f);
  // The projection starts at byte 80 and a row takes 16 bytes, so row 2 is at 80 + 32. Its first
  // element is 1 + 10 = 11 here; with near below far, the check further down gets row 2 negated,
  // -1.
  EXPECT_EQ(u[(80 + 32) / 4], 11.0f);  // near > far: row 2 + row 3
  s.renderViewport.znear = 0;
  s.renderViewport.zfar = 1;
  EXPECT_EQ(build(info)[(80 + 32) / 4], -1.0f);
  s.currentPnMtx = 25;
  EXPECT_EQ(build(info)[144 / 4], 1.0f);  // past the matrices: identity

  // Texture sizes from the image register, modulo 1024.
  PipelineConfig textured = with(nullptr);
  info = build_shader_info(textured.shaderConfig);
  s.textures[0].texObj = GXTexObj_{};
  // The register holds width minus 1 in the low ten bits and height minus 1 in the next ten. 127
  // therefore means 128, while 1023 means 1024, which wraps to 0.
  s.textures[0].texObj.image0 = 127 | 1023u << 10;
  u = build(info);
  // Starts one past the end of the block, so the check below fails unless the loop finds the size.
  // The loop moves four floats at a time, the spacing of vec4 values.
  std::size_t at = info.uniformSize / 4;
  for (std::size_t i = 0; i + 4 <= u.size(); i += 4)
    if (u[i] == 128.0f && u[i + 1] == 0.0f) at = i;
  EXPECT_LT(at, u.size()) << "no 128 x 0 texture size";

  // Selectors 6 and 7 fit the register but name no offset: drawn as selector
  // 0, with a warning, never the end of the game.
  PipelineConfig l = textured;
  l.shaderConfig.flags |= 1;
  const ShaderInfo lineInfo = build_shader_info(l.shaderConfig);
  g_gxState.lineTexOffset = 0;
  // Selector 0 gives the reference. The loop compares whole blocks, so a reserved selector may not
  // disturb anything else in the uniforms either.
  const auto noOffset = build(lineInfo);
  for (const u32 selector : {6u, 7u}) {
    corvath::testing::LogCapture log;
    g_gxState.lineTexOffset = selector;
    EXPECT_EQ(build(lineInfo), noOffset) << selector;
    EXPECT_EQ(log.warnings(), std::vector<std::string>{"invalid tex offset " + std::to_string(selector)});
  }
  // `g_gxState` is global and outlives the test, so the reserved selector must not remain in it.
  g_gxState.lineTexOffset = 0;
}

TEST_F(Pipeline, GeneratedTextWhereTextIsTheBehaviour) {
  // As the targets further down show, the first member asks for safe fetches and the second says
  // that buffer pointers may be passed as parameters.
  const ShaderTarget target{false, true, 0};
  // Texture bindings follow the map number.
  const PipelineConfig map5 = with([] {
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 0, 5, 4);
  });
  const std::string src = generate_wgsl(map5.shaderConfig, target);
  // Map n gets binding 2n for the texture and 2n + 1 for the sampler, so map 5 has 10 and 11. The
  // maps not sampled are left out without moving the others up.
  EXPECT_NE(src.find("@group(2) @binding(10)\nvar tex5: texture_2d<f32>;"), std::string::npos);
  EXPECT_NE(src.find("@group(2) @binding(11)\nvar tex5_samp: sampler;"), std::string::npos);
  EXPECT_EQ(src.find("@binding(0)\nvar tex0"), std::string::npos);
  // Only channel 1 and texture coordinate 2: locations 0 and 1.
  const PipelineConfig ch1 = with([] {
    GXSetNumChans(2);
    GXSetNumTexGens(3);
    GXSetNumTevStages(1);
    GXSetTevOrder(0, 2, 0, 5);
  });
  const std::string s1 = generate_wgsl(ch1.shaderConfig, target);
  // Unlike the bindings, locations are dealt out in order to the inputs in use, so channel 1 takes
  // 0 and coordinate 2 takes 1.
  EXPECT_NE(s1.find("@location(0) cc1: vec4f,"), std::string::npos);
  EXPECT_NE(s1.find("@location(1) tex2_uv: vec2f,"), std::string::npos);
  EXPECT_EQ(s1.find("cc0"), std::string::npos);
  // Equal records, equal text.
  EXPECT_EQ(generate_wgsl(ch1.shaderConfig, target), s1);

  // notex keeps a trailing swizzle and leaves three-argument calls alone.
  const std::string text = "a = textureSampleBias(t, s, f(x, y), b).abg; c = textureSampleBias(t, s, uv);";
  EXPECT_EQ(apply_shader_debug(text, 1),
            "a = vec4f(0.6, 0.6, 0.6, 1.0).abg; c = textureSampleBias(t, s, uv);");
  EXPECT_EQ(apply_shader_debug(text, 2), "a = vec4f(fract(f(x, y)), 0.0, 1.0).abg; c = textureSampleBias(t, s, uv);");
  EXPECT_EQ(apply_shader_debug(text, 4), text);

  // Matrix indices from vertex bytes go through the bounded reader.
  const PipelineConfig indexed = with([] { GXSetVtxDesc(GX_VA_PNMTXIDX, GX_DIRECT); });
  const std::string si = generate_wgsl(indexed.shaderConfig, target);
  EXPECT_NE(si.find("* gx_postex(in_pnmtxidx);"), std::string::npos);
  // The bound is the number of uploaded slots, ten position matrices and one texture matrix, as in
  // `ShaderInfoRules`.
  EXPECT_NE(si.find("if (i < 11u) { return ubuf.postex_mtx[i]; }"), std::string::npos);
  // Bump texgens define their matrix result.
  const PipelineConfig bump = with([] { GXSetTexCoordGen2(1, 3, 4, 60, false, 125); });
  EXPECT_NE(generate_wgsl(bump.shaderConfig, target).find("var tc1_tmp = tc1.xyz;"), std::string::npos);
  // Safe fetch splits multi-component fetches.
  const PipelineConfig s16 = with([] {
    GXClearVtxDesc();
    GXSetVtxDesc(GX_VA_POS, GX_DIRECT);
    GXSetVtxAttrFmt(0, GX_VA_POS, GX_POS_XYZ, GX_S16, 6);
  });
  // `vidx * 6u` is the vertex size, three components of 2 bytes. The plain 6 after it is the count
  // of fraction bits set above, so the two only happen to be equal here.
  EXPECT_NE(generate_wgsl(s16.shaderConfig, target).find("fetch_s16_3(&vbuf, ubuf.vtx_start + vidx * 6u + 0u, 6, false)"),
            std::string::npos);
  const std::string safe = generate_wgsl(s16.shaderConfig, ShaderTarget{true, true, 0});
  // Each component is read by its own call, 2 bytes after the one before, so that each read can be
  // checked against the buffer's length by itself.
  EXPECT_NE(safe.find("vec3f(fetch_s16_1(&vbuf, (ubuf.vtx_start + vidx * 6u + 0u) + 0u, 6, false), "
                      "fetch_s16_1(&vbuf, (ubuf.vtx_start + vidx * 6u + 0u) + 2u, 6, false)"),
            std::string::npos);
  EXPECT_NE(safe.find("arrayLength"), std::string::npos);
  // Without pointer parameters every reader exists once per buffer.
  const std::string perBuffer = generate_wgsl(s16.shaderConfig, ShaderTarget{});
  EXPECT_NE(perBuffer.find("fetch_s16_3_vbuf(ubuf.vtx_start + vidx * 6u + 0u, 6, false)"), std::string::npos);
  EXPECT_EQ(perBuffer.find("ptr<storage"), std::string::npos);
}

TEST_F(Pipeline, DumpWritesTheSourceUnderTheCacheFolder) {
  // The hash is written as 16 hex digits with leading zeros, so file names have a fixed length.
  EXPECT_EQ(wgsl_dump_path("/c", 0x1f), "/c/wgsl/000000000000001f.wgsl");
  // The null backend needs no graphics hardware.
  auto gpu = gxgpu::Gpu::Open(WGPUBackendType_Null);
  const std::filesystem::path cache = std::filesystem::temp_directory_path() / ("gx_dump_" + std::to_string(getpid()));
  // The configuration keeps only a raw pointer to these characters, so the string must stay alive
  // until the old path is put back.
  const std::string cachePath = cache.string();
  const char* saved = halden::g_config.cachePath;
  halden::g_config.cachePath = cachePath.c_str();
  webgpu::g_shaderDebug = 4;
  const PipelineConfig c = gxcorpus::typical_config();
  gxgpu::Compiled compiled = gpu->Compile(c);
  // Both globals are restored before the first check. `ASSERT_TRUE` below returns on failure, and
  // a later test would otherwise run with dumping on and a path pointing into a destroyed string.
  webgpu::g_shaderDebug = 0;
  halden::g_config.cachePath = saved;
  EXPECT_EQ(compiled.errors, "");
  // The name comes from the shader part of the record alone, so pipelines that differ only in
  // blending or depth state share one file.
  const std::string file = wgsl_dump_path(cachePath, shader_config_hash(c.shaderConfig));
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string dumped((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Binary reading keeps line ends as written, which an exact comparison needs. The target must be
  // the one the compile used, as safe fetches and pointer parameters change the text.
  EXPECT_EQ(dumped, generate_wgsl(c.shaderConfig, current_shader_target()));
  std::filesystem::remove_all(cache);
}
