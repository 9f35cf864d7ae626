// Samplers of texture objects, texture resolution and its caches on Null
// textures, and GX pipelines of the fixed-function tables accepted by Dawn.
#include <gtest/gtest.h>

#include <thread>

#include "halden/gfx/texture.h"
#include "halden/gfx/copy_textures.h"
#include "halden/host_memory.h"
#include "halden/webgpu/device_globals.h"
#include "tests/gx/gx_gpu_device.h"

using namespace halden;
using namespace halden::gx;

namespace {

// Fills only the fields a sampler is derived from: the two mode words, the size and the format. No
// texture is attached, so a case that needs one sets it afterwards.
gfx::TextureBind bind(u32 mode0, u32 mode1, u32 width, u32 height, u32 format) {
  gfx::TextureBind b;
  b.texObj.mode0 = mode0;
  b.texObj.mode1 = mode1;
  b.texObj.width = width;
  b.texObj.height = height;
  b.texObj.format = format;
  return b;
}

constexpr u32 kMagLinear = 1 << 4;
// The minification code sits at bit 5, just above the magnification bit. The table expects code 0
// to be nearest without mips, 4 linear without mips, 5 linear with nearest mips and 6 linear with
// linear mips.
u32 min_code(u32 c) { return c << 5; }
// Minimum in the low byte, maximum in the next, both in sixteenths of a level: lods(0, 10) expects
// a maximum of 10 / 16 = 0.625.
u32 lods(u32 lo, u32 hi) { return lo | hi << 8; }

}  // namespace

// Each row pairs a bind with the whole descriptor it must give. The rows come in near neighbours,
// such as 640 against 639 wide or code 6 against code 5, so that one changed input shows which
// condition switches the result.
TEST(Samplers, ModeWordsGiveTheDescriptor) {
  // The anisotropy rows depend on this global: field value 2 expects the full 16 and field value 1
  // expects half of it.
  webgpu::g_graphicsConfig.textureAnisotropy = 16;
  struct Case {
    const char* what;
    gfx::TextureBind b;
    WGPUFilterMode mag, min;
    WGPUMipmapFilterMode mip;
    float lo, hi;
    std::uint16_t aniso;
  } cases[] = {
      {"trilinear", bind(kMagLinear | min_code(6), lods(0, 10), 64, 64, 5), WGPUFilterMode_Linear,
       WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 0, 0.625f, 1},
      {"anisotropy 4x", bind(kMagLinear | min_code(6) | 2 << 19, lods(0, 10), 64, 64, 5), WGPUFilterMode_Linear,
       WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 0, 0.625f, 16},
      {"anisotropy 2x", bind(kMagLinear | min_code(6) | 1 << 19, lods(0, 10), 64, 64, 5), WGPUFilterMode_Linear,
       WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 0, 0.625f, 8},
      {"anisotropy needs linear mips", bind(kMagLinear | min_code(5) | 2 << 19, lods(0, 10), 64, 64, 5),
       WGPUFilterMode_Linear, WGPUFilterMode_Linear, WGPUMipmapFilterMode_Nearest, 0, 0.625f, 1},
      {"frame-buffer sized RGBA8", bind(0, 0, 640, 480, 6), WGPUFilterMode_Linear, WGPUFilterMode_Linear,
       WGPUMipmapFilterMode_Undefined, 0, 0, 1},
      {"639 wide", bind(0, 0, 639, 480, 6), WGPUFilterMode_Nearest, WGPUFilterMode_Nearest,
       WGPUMipmapFilterMode_Undefined, 0, 0, 1},
      {"other format", bind(0, 0, 640, 480, 5), WGPUFilterMode_Nearest, WGPUFilterMode_Nearest,
       WGPUMipmapFilterMode_Undefined, 0, 0, 1},
      {"no mipmaps (code 0)", bind(0, lods(3, 10), 64, 64, 5), WGPUFilterMode_Nearest, WGPUFilterMode_Nearest,
       WGPUMipmapFilterMode_Undefined, 0, 0, 1},
      {"no mipmaps (code 4)", bind(min_code(4), lods(3, 10), 64, 64, 5), WGPUFilterMode_Nearest,
       WGPUFilterMode_Linear, WGPUMipmapFilterMode_Undefined, 0, 0, 1},
      // A minimum above the maximum would be a validation error.
      {"minimum above maximum", bind(min_code(6), lods(12, 4), 64, 64, 5), WGPUFilterMode_Nearest,
       WGPUFilterMode_Linear, WGPUMipmapFilterMode_Linear, 0.25f, 0.25f, 1},
  };
  for (const Case& c : cases) {
    const WGPUSamplerDescriptor d = c.b.get_descriptor();
    EXPECT_EQ(d.magFilter, c.mag) << c.what;
    EXPECT_EQ(d.minFilter, c.min) << c.what;
    EXPECT_EQ(d.mipmapFilter, c.mip) << c.what;
    EXPECT_FLOAT_EQ(d.lodMinClamp, c.lo) << c.what;
    EXPECT_FLOAT_EQ(d.lodMaxClamp, c.hi) << c.what;
    EXPECT_EQ(d.maxAnisotropy, c.aniso) << c.what;
    // The last row exercises this: 12 / 16 = 0.75 lies above 4 / 16 = 0.25, and the minimum is
    // expected to come down to the maximum, giving 0.25 for both.
    EXPECT_LE(d.lodMinClamp, d.lodMaxClamp) << c.what;
  }
  // A replacement texture samples all its levels whatever the mode says.
  gfx::TextureBind r = bind(0, 0, 64, 64, 5);
  r.texture = std::make_shared<gfx::TextureRef>();
  r.texture->isReplacement = true;
  // Levels count from 0, so five of them end at level 4, the maximum expected below. Mode words of
  // 0 would otherwise mean no mipmaps.
  r.texture->mipCount = 5;
  const WGPUSamplerDescriptor d = r.get_descriptor();
  EXPECT_EQ(d.mipmapFilter, WGPUMipmapFilterMode_Linear);
  EXPECT_FLOAT_EQ(d.lodMaxClamp, 4.0f);
  // Wrap modes.
  const WGPUSamplerDescriptor w = bind(1 | 2 << 2, 0, 8, 8, 5).get_descriptor();
  // The wrap codes are two bits each, U lowest: 1 | 2 << 2 puts repeat in U and mirrored repeat in
  // V.
  EXPECT_EQ(w.addressModeU, WGPUAddressMode_Repeat);
  EXPECT_EQ(w.addressModeV, WGPUAddressMode_MirrorRepeat);
  EXPECT_EQ(w.addressModeW, WGPUAddressMode_Repeat);
}

namespace {

// Gives each test a Null-backend device, freshly reset GX state and one 8 x 8 object on map 0, the
// only map marked as sampled. Tests change the object or the caches and then call
// resolve_sampled_textures with info.
class Textures : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = gxtest::GpuDevice::Open(WGPUBackendType_Null, 64, 64);
    gxtest::reset_gx();
    register_renderer_memory(texels, sizeof(texels));
    for (std::size_t i = 0; i < sizeof(texels); ++i) texels[i] = std::uint8_t(i * 7);
    info.sampledTextures.set(0);
    load(0, 1);
  }
  // The texel array dies with the fixture, so its registration has to go first. The generation
  // hook is a global that a test may have set, and leaving it would change how later tests detect
  // writes.
  void TearDown() override {
    unregister_renderer_memory(texels);
    g_guestWriteGenerationHook = nullptr;
    dev.reset();
  }
  // Replaces the whole object, so flags and dataVersion fall back to their defaults. The data
  // pointer is the same 128 bytes whatever size is asked for, which lets a test describe a texture
  // larger than its memory.
  void load(u32 map, u32 id, u32 width = 8, u32 height = 8) {
    GXTexObj_& t = g_gxState.loadedTextures[map];
    t = GXTexObj_{};
    t.data = texels;
    t.width = width;
    t.height = height;
    t.format = 5;  // RGB5A3, 2 bytes a texel
    t.id = id;
  }
  // A running total that is not reset per test, so tests compare differences against a value read
  // beforehand.
  u64 created() const { return gfx::textures_created(); }

  std::unique_ptr<gxtest::GpuDevice> dev;
  ShaderInfo info{};
  // Exactly one 8 x 8 level at 2 bytes a texel: 8 * 8 * 2 = 128.
  alignas(32) std::uint8_t texels[128]{};
};

std::uint64_t g_generation = 1;
// Ignores the address and size, so a single counter speaks for all memory. A test reports a write
// by incrementing it.
std::uint64_t generation_hook(const void*, std::uint64_t) { return g_generation; }

}  // namespace

TEST_F(Textures, SameObjectTwiceLooksNothingUp) {
  const u64 before = created();
  resolve_sampled_textures(info);
  ASSERT_TRUE(g_gxState.textures[0].texture);
  EXPECT_EQ(created() - before, 1u);
  // A creation count alone can't tell the memo from a hit further down, since neither makes a
  // texture. The stamp count has to stand still as well.
  const u64 stamps = texture_cache_stats().stamps;
  resolve_sampled_textures(info);
  EXPECT_EQ(created() - before, 1u);
  EXPECT_EQ(texture_cache_stats().stamps, stamps);  // returned at the memo
}

// Runs the same steps with writes reported by the generation hook and then with no hook, where the
// bytes themselves must reveal the change. The second pass starts from the caches the first one
// left, so the baseline is read after its opening resolve.
TEST_F(Textures, ChangedBytesAfterInvalidationUploadOnce) {
  for (bool hook : {true, false}) {
    SCOPED_TRACE(hook ? "generation hook" : "hashing");
    g_guestWriteGenerationHook = hook ? generation_hook : nullptr;
    resolve_sampled_textures(info);
    const u64 before = created();
    // Unchanged bytes survive an invalidation.
    invalidate_static_texture_cache();
    resolve_sampled_textures(info);
    EXPECT_EQ(created(), before);
    // Changed bytes are uploaded again, once.
    texels[5] ^= 0xFF;
    // Goes with the changed byte for the hook pass, which learns of writes through this number.
    // With no hook installed nothing asks for it, so the step is harmless in the hashing pass.
    ++g_generation;
    invalidate_static_texture_cache();
    resolve_sampled_textures(info);
    resolve_sampled_textures(info);
    // Two resolves follow the change but only one upload is allowed: the second must find what the
    // first one made.
    EXPECT_EQ(created() - before, 1u);
  }
}

TEST_F(Textures, InvalidationWithNothingUsedChangesNothing) {
  resolve_sampled_textures(info);
  invalidate_static_texture_cache();
  // Read after the first invalidation, which followed a resolve and so had something to
  // invalidate. Nothing is resolved between here and the second one, which therefore must not move
  // the revision.
  const u64 revision = texture_cache_stats().validationRevision;
  // Cleared by hand so that a needless invalidation would show by setting it again.
  g_gxState.stateDirty = false;
  invalidate_static_texture_cache();
  EXPECT_EQ(texture_cache_stats().validationRevision, revision);
  EXPECT_FALSE(g_gxState.stateDirty);
}

TEST_F(Textures, EvictionMarksTheLoadedObject) {
  load(3, 77);
  // Both maps point at the same bytes with the same size and format; the differing version is what
  // separates them.
  g_gxState.loadedTextures[3].dataVersion = 2;  // its own source entry
  info.sampledTextures.set(3);
  resolve_sampled_textures(info);
  const u64 objects = texture_cache_stats().objectEntries;
  evict_texture_object(77);
  // Only the loaded object with the evicted id gets the 0x80 flag. Map 0 holds id 1 and must stay
  // untouched.
  EXPECT_EQ(g_gxState.loadedTextures[3].flags & 0x80, 0x80);
  EXPECT_EQ(g_gxState.loadedTextures[0].flags & 0x80, 0);
  EXPECT_EQ(texture_cache_stats().objectEntries, objects - 1);
  evict_texture_object(12345);  // held by no cache
  EXPECT_EQ(texture_cache_stats().objectEntries, objects - 1);
}

TEST_F(Textures, RevisionWrapEmptiesEverything) {
  resolve_sampled_textures(info);
  ASSERT_GT(texture_cache_stats().sourceEntries, 0u);
  // Puts the revision at its largest value, so the next step would wrap to 0. The resolve above is
  // needed too, because an invalidation with nothing used since the last one leaves the revision
  // alone.
  set_texture_validation_revision(~u64{0});
  invalidate_static_texture_cache();
  const TextureCacheStats s = texture_cache_stats();
  // Counting restarts at 1 with empty caches. Entries kept across the wrap would carry stamps from
  // the old count, which a restarted revision could come to match.
  EXPECT_EQ(s.validationRevision, 1u);
  EXPECT_EQ(s.sourceEntries, 0u);
  EXPECT_EQ(s.objectEntries, 0u);
  const u64 before = created();
  resolve_sampled_textures(info);
  EXPECT_EQ(created() - before, 1u);
}

// The first three cases describe more data than the 128 registered bytes, for example 1024 * 1024
// * 2 = 2 MiB, and the last has a valid size at an unregistered address. Each must bind nothing,
// create nothing and be counted once.
TEST_F(Textures, UntrustedSizesAndPointersLeaveTheMapEmpty) {
  struct Case {
    u32 width, height;
    bool outside;
  } cases[] = {{0x10000, 8, false}, {8, 2000, false}, {1024, 1024, false}, {8, 8, true}};
  for (const Case& c : cases) {
    gxtest::captured_log().clear();
    load(0, 0, c.width, c.height);
    if (c.outside) g_gxState.loadedTextures[0].data = reinterpret_cast<const void*>(0x10);
    // Zeroed for each case so that the expected count of 1 belongs to this resolve alone.
    fifo::g_qxmAudit = {};
    const u64 before = created();
    resolve_sampled_textures(info);
    EXPECT_FALSE(g_gxState.textures[0].texture) << c.width << "x" << c.height;
    EXPECT_EQ(created(), before);
    EXPECT_EQ(fifo::g_qxmAudit.texnull, 1u);
  }
}

TEST_F(Textures, BindGroupsAreReusedWithinAFrame) {
  resolve_sampled_textures(info);
  const BindGroupResult a = build_bind_groups(info);
  EXPECT_NE(a.id, 0u);
  EXPECT_NE(a.handle, nullptr);
  // Taken after the first build, so the second build must be answered without asking the device
  // for a group.
  const int refs = dev->bindGroupRefs;
  EXPECT_EQ(build_bind_groups(info).id, a.id);
  EXPECT_EQ(dev->bindGroupRefs, refs);
  dev->begin_frame();
  build_bind_groups(info);
  // A new frame ends the reuse: the same inputs go to the device once more. The empty ShaderInfo
  // below samples nothing and yields id 0.
  EXPECT_EQ(dev->bindGroupRefs, refs + 1);
  EXPECT_EQ(build_bind_groups(ShaderInfo{}).id, 0u);
  EXPECT_TRUE(dev->take_errors().empty());
}

namespace {

// Constructs the config over zero-filled storage because configs are compared as raw bytes, as the
// memcmp in the two-thread test does, and padding takes part in that.
PipelineConfig config_for_state() {
  alignas(PipelineConfig) unsigned char storage[sizeof(PipelineConfig)] = {};
  PipelineConfig* c = new (storage) PipelineConfig;
  populate_pipeline_config(*c, GX_TRIANGLES, 0);
  return *c;
}

// The smallest drawable state: direct float positions and one TEV stage. 0xFF is GX's null
// coordinate and null map, so the stage reads no texture, and channel 4 is the rasterised colour 0
// with alpha. Assigning a fresh GXState first keeps one case from leaking into the next.
void flat_state() {
  GXState& s = g_gxState;
  s = GXState{};
  s.numTevStages = 1;
  s.numChans = 1;
  s.vtxDesc[GX_VA_POS] = GX_DIRECT;
  s.vtxFmts[0][GX_VA_POS] = {GX_POS_XYZ, GX_F32, 0};
  s.tevStages[0].texCoordId = 0xFF;
  s.tevStages[0].texMapId = 0xFF;
  s.tevStages[0].channelId = 4;
}

}  // namespace

// The Null backend draws nothing but Dawn still validates each descriptor, so a table entry that
// maps to an illegal combination shows up as a device error.
TEST(Pipelines, FixedFunctionTablesAreAccepted) {
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_Null, 64, 64);
  struct Case {
    const char* what;
    std::function<void(GXState&)> set;
  };
  std::vector<Case> cases;
  for (u32 f = 0; f < 8; ++f)
    cases.push_back({"depth", [f](GXState& s) { s.depthTest = true; s.depthFunc = f; }});
  // Factors 6 and 7 read destination alpha. Pixel format 0 stores no alpha and format 1 does, so
  // each pair is tried with both.
  for (u32 src = 0; src < 8; ++src)
    for (u32 dst : {0u, 3u, 6u, 7u})
      for (u32 pf : {0u, 1u})
        cases.push_back({"blend", [=](GXState& s) { s.blendMode = 1; s.blendFacSrc = src; s.blendFacDst = dst; s.pixelFormat = pf; }});
  for (u32 op = 0; op < 16; ++op) cases.push_back({"logic op", [op](GXState& s) { s.blendMode = 2; s.blendOp = op; }});
  cases.push_back({"subtract", [](GXState& s) { s.blendMode = 3; }});
  for (u32 cull = 0; cull < 4; ++cull) cases.push_back({"cull", [cull](GXState& s) { s.cullMode = cull; }});
  for (u32 mode = 0; mode < 4; ++mode)
    cases.push_back({"dst alpha", [mode](GXState& s) { s.blendMode = mode; s.dstAlpha = 0x180; s.pixelFormat = 1; }});
  for (const Case& c : cases) {
    flat_state();
    c.set(g_gxState);
    const PipelineConfig config = config_for_state();
    WGPURenderPipeline p = create_pipeline(config);
    EXPECT_NE(p, nullptr) << c.what;
    if (p) webgpu::LoadedProcs().RenderPipelineRelease(p);
    // A non-null handle is no proof of success, since WebGPU reports invalid descriptors through
    // the error callback and can still return an object. The message below calls front() only when
    // the check fails, when the list has an element.
    const auto errors = dev->take_errors();
    EXPECT_TRUE(errors.empty()) << c.what << ": " << errors.front();
  }
}

// The two configs differ only in depth function, which is pipeline state and not shader state.
// Both are built before the threads start, so the threads share no GX state through this test, and
// the results are read after both joins.
TEST(Pipelines, TwoThreadsShareOneShaderModule) {
  auto dev = gxtest::GpuDevice::Open(WGPUBackendType_Null, 64, 64);
  flat_state();
  g_gxState.depthFunc = 1;
  const PipelineConfig a = config_for_state();
  g_gxState.depthFunc = 6;
  const PipelineConfig b = config_for_state();
  // The premise of the test: with different shader configs, two modules would be the right answer.
  ASSERT_EQ(std::memcmp(&a.shaderConfig, &b.shaderConfig, sizeof(ShaderConfig)), 0);
  const u64 before = shader_modules_generated();
  WGPURenderPipeline pa = nullptr, pb = nullptr;
  std::thread ta([&] { pa = create_pipeline(a); });
  std::thread tb([&] { pb = create_pipeline(b); });
  ta.join();
  tb.join();
  EXPECT_EQ(shader_modules_generated() - before, 1u);
  EXPECT_NE(pa, nullptr);
  EXPECT_NE(pb, nullptr);
  for (auto p : {pa, pb})
    if (p) webgpu::LoadedProcs().RenderPipelineRelease(p);
  EXPECT_TRUE(dev->take_errors().empty());
}

TEST_F(Textures, PaletteAThenB) {
  alignas(32) static std::uint8_t palette[32];
  for (std::size_t i = 0; i < sizeof(palette); ++i) palette[i] = std::uint8_t(i * 13);
  register_renderer_memory(palette, sizeof(palette));
  GXTexObj_& t = g_gxState.loadedTextures[0];
  t.format = 8;  // C4 from the 128 texel bytes: 8 x 8 is 32 bytes
  t.id = 5;
  t.tlut = 0;
  TlutSlot& slot = g_gxState.tluts[0];
  slot.data = palette;
  // Sixteen 2-byte entries fill the 32 palette bytes, one for each value of a 4-bit index.
  slot.numEntries = 16;
  slot.format = 1;  // RGB565
  slot.identity = 100;
  resolve_sampled_textures(info);
  ASSERT_TRUE(g_gxState.textures[0].texture);
  EXPECT_EQ(g_gxState.textures[0].texObj.format, 0x46u);
  EXPECT_EQ(texture_cache_stats().tlutEntries, 1u);
  const u64 before = gfx::textures_created();
  // The same palette bytes under identity B: the source entry serves, the
  // object moves from A's dependents to B's and A's entry goes.
  slot.identity = 200;
  invalidate_static_texture_cache();
  resolve_sampled_textures(info);
  EXPECT_EQ(gfx::textures_created(), before);
  EXPECT_EQ(texture_cache_stats().tlutEntries, 1u);
  const u64 objects = texture_cache_stats().objectEntries;
  evict_tlut_object(100);  // gone already: nothing of B's changes
  EXPECT_EQ(texture_cache_stats().objectEntries, objects);
  // The object now depends on B, so it goes together with B's palette entry, and the loaded slot
  // is flagged with 0x80 as an evicted texture object is.
  evict_tlut_object(200);
  EXPECT_EQ(texture_cache_stats().objectEntries, objects - 1);
  EXPECT_EQ(texture_cache_stats().tlutEntries, 0u);
  EXPECT_EQ(slot.flags & 0x80, 0x80);
  unregister_renderer_memory(palette);
}

TEST_F(Textures, CopyFormatWithoutACopyDecodesTheHardwareFormat) {
  GXTexObj_& t = g_gxState.loadedTextures[0];
  t.format = 0x26;
  // Sizes are stored less one, width in the low ten bits and height from bit 10, so 7 means 8. The
  // format at bit 20 is the one the result must carry, in place of 0x26.
  t.image0 = 5u << 20 | 7 | 7 << 10;  // RGB5A3, 8 x 8
  gxtest::captured_log().clear();
  const u64 before = created();
  resolve_sampled_textures(info);
  ASSERT_TRUE(g_gxState.textures[0].texture);
  EXPECT_EQ(g_gxState.textures[0].texObj.format, 5u);
  // Never memoised or cached: every resolution decodes again, warning once.
  resolve_sampled_textures(info);
  EXPECT_EQ(created() - before, 2u);
  EXPECT_EQ(gxtest::log_lines_with("in a copy format without a copy").size(), 1u);
}

namespace {

// The palette conversions the double recorded since the last call.
std::vector<gfx::tex_palette_conv::ConvRequest> take_conversions(gxtest::GpuDevice& dev) {
  std::vector<gfx::tex_palette_conv::ConvRequest> out;
  for (const gxtest::Command& c : dev.commands)
    if (c.kind == gxtest::Command::PaletteConv) out.push_back(c.palette);
  // Drops the other commands too, so the next call sees just what was queued after this one.
  dev.commands.clear();
  return out;
}

}  // namespace

// A colour-indexed object over an EFB copy: expanded through its palette on
// the GPU, again only when the copy was resolved again or the palette moved.
TEST_F(Textures, DynamicPalettesQueueOnlyWhenTheirInputsChange) {
  alignas(32) static std::uint8_t palette[512];
  for (std::size_t i = 0; i < sizeof(palette); ++i) palette[i] = std::uint8_t(i * 5);
  register_renderer_memory(palette, sizeof(palette));
  // Only the addresses matter: each row is the destination of one copy and part of its key in
  // copyTextures. The pixels come from the copy's texture.
  alignas(32) static std::uint8_t dests[40][64];
  // Registers a copy as if the EFB had been resolved to dest, and notifies the caches once the
  // entry is complete. The reference points into copyTextures, and c8 is last used before another
  // copy is inserted.
  const auto copy_at = [&](const void* dest, u32 format) -> GXState::CopyTextureRef& {
    GXState::CopyTextureRef& ref = g_gxState.copyTextures[GXState::CopyTextureKey{dest, 8, 8, format}];
    ref.texture = gfx::new_render_texture(8, 8, format, "copy");
    ref.width = ref.height = 8;
    ref.format = format;
    ref.resolveCount = 1;
    notify_copy_texture_created();
    return ref;
  };
  // Builds the object anew on each call, so an unchanged input has to be recognised by its values
  // and not by an untouched object.
  const auto sample = [&](const void* dest, u32 format) {
    GXTexObj_& t = g_gxState.loadedTextures[0];
    t = GXTexObj_{};
    t.data = dest;
    t.width = t.height = 8;
    t.format = format;
    t.tlut = 2;
    resolve_sampled_textures(info);
  };
  TlutSlot& slot = g_gxState.tluts[2];
  slot.data = palette;
  slot.numEntries = 256;
  slot.format = 2;  // RGB5A3
  slot.identity = 300;
  slot.repointId = 1;

  GXState::CopyTextureRef& c8 = copy_at(dests[0], 9);
  sample(dests[0], 9);
  const gfx::TextureBind first = g_gxState.textures[0];
  ASSERT_TRUE(first.texture);
  EXPECT_EQ(first.texObj.format, 6u);
  EXPECT_EQ(first.texture->size.width, 8u);
  auto conv = take_conversions(*dev);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].variant, 1);
  EXPECT_EQ(conv[0].source, c8.texture);
  EXPECT_EQ(conv[0].destination, first.texture);
  ASSERT_TRUE(conv[0].palette);
  EXPECT_EQ(conv[0].palette->size.width, 256u);
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 1u);

  // Unchanged: the same texture, nothing queued.
  sample(dests[0], 9);
  EXPECT_EQ(g_gxState.textures[0].texture, first.texture);
  EXPECT_TRUE(take_conversions(*dev).empty());
  // The copy resolved again: converted into the same texture.
  c8.resolveCount = 2;
  sample(dests[0], 9);
  conv = take_conversions(*dev);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].destination, first.texture);
  // The palette repointed: a new palette texture, the old expansions dropped.
  slot.repointId = 2;
  sample(dests[0], 9);
  conv = take_conversions(*dev);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_NE(conv[0].palette, first.texture);
  // Still one: the expansion through the repointed palette takes the place of the old one instead
  // of joining it.
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 1u);
  // A C4 copy reads its indices from 4-bit floats.
  copy_at(dests[1], 8);
  sample(dests[1], 8);
  conv = take_conversions(*dev);
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].variant, 2);
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 2u);

  // Evicting a copy drops the expansions made from it, and only those.
  evict_copy_texture(dests[1]);
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 1u);
  evict_copy_texture(dests[39]);  // no copy there
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 1u);

  // At 32 entries the unreferenced ones go; the bound one stays.
  for (int i = 2; i < 35; ++i) {
    copy_at(dests[i], 9);
    sample(dests[i], 9);
    // The recorded requests hold references to their destination textures. Without emptying the
    // recorder each round, every expansion would look referenced and none could be dropped.
    take_conversions(*dev);
  }
  // One expansion was left and the loop adds 33, so 34 would remain if nothing were trimmed. A
  // count below 32 shows the trimming ran.
  const u64 kept = texture_cache_stats().dynamicPalettes;
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, 32u);

  // Clearing the copy cache clears every expansion.
  clear_copy_texture_cache();
  EXPECT_EQ(texture_cache_stats().dynamicPalettes, 0u);
  EXPECT_TRUE(dev->take_errors().empty());
  unregister_renderer_memory(palette);
}
