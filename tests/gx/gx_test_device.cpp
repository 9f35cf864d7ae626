/*
 * Records what the renderer asks of its device so that tests can inspect it without a GPU. Pushes
 * append to byte buffers and return ranges into them, while draws, clears, resolves, viewports and
 * scissors go into one ordered command list. Stream builds the command bytes and run feeds them to
 * the FIFO processor, which works on the global GX state and reaches the installed device. Call
 * reset_gx before a test's first run, because that state and the captured log outlive a device.
 */
#include "tests/gx/gx_test_device.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "halden/gx/gx_fifo.h"

namespace gxtest {

using namespace halden;

TestDevice::TestDevice() { previous_ = gfx::set_device_services(this); }
// Puts back the device that was installed before, so nested devices must be destroyed in reverse
// order of construction.
TestDevice::~TestDevice() { gfx::set_device_services(previous_); }

// Copies the draws in recorded order. Those from before a split are included, though the staging
// bytes their ranges name are gone.
std::vector<gx::DrawData> TestDevice::draws() const {
  std::vector<gx::DrawData> out;
  for (const Command& c : commands)
    if (c.kind == Command::Draw) out.push_back(c.draw);
  return out;
}

std::uint64_t TestDevice::wait_for_frame_worker_sealed() {
  ++waits;
  return 0;
}
// The need must fit in each of the four buffers, and an exact fit counts as space.
bool TestDevice::staging_has_space(const gfx::StagingNeed& need) {
  return batchUsed + need.vertex <= vertexCapacity && indices.size() + need.index <= indexCapacity &&
         storage.size() + need.storage <= storageCapacity && uniformUsed + need.uniform <= uniformCapacity;
}
// The range is in bytes and an index takes two, so a size of 12 gives six indices. The size must
// be even, and the call must come before a split empties the indices.
std::vector<std::uint16_t> TestDevice::draw_indices(const gx::DrawData& d) const {
  std::vector<std::uint16_t> out(d.idxRange.size / 2);
  std::memcpy(out.data(), indices.data() + d.idxRange.offset, d.idxRange.size);
  return out;
}
gfx::Range TestDevice::push_indices(const std::uint8_t* data, std::uint64_t size) {
  gfx::Range r{std::uint32_t(indices.size()), std::uint32_t(size)};
  indices.insert(indices.end(), data, data + size);
  return r;
}
gfx::Range TestDevice::push_uniform(const std::uint8_t* data, std::uint64_t size) {
  gfx::MappedUniform m = map_uniform(std::uint32_t(size));
  // An empty push may come with a null pointer, which memcpy must not be given.
  if (size) std::memcpy(m.buffer.data, data, size);
  // Counts payload without alignment padding, and leaves out blocks taken straight from
  // map_uniform.
  uniformPushed += size;
  return m.range;
}
gfx::Range TestDevice::push_storage(const std::uint8_t* data, std::uint64_t size) {
  // Rounds up to the alignment, which must be a power of two for the mask to work: with 256, a
  // buffer of 300 bytes gives offset 512.
  const std::uint64_t offset = (storage.size() + gfx::storage_alignment() - 1) & ~std::uint64_t(gfx::storage_alignment() - 1);
  storage.resize(offset);
  // Null data reserves the range and leaves it zeroed.
  if (data) storage.insert(storage.end(), data, data + size);
  else storage.resize(offset + size);
  return {std::uint32_t(offset), std::uint32_t(size)};
}
// Gives null once anything else, even a viewport, follows the draw. The pointer is into the
// recorded list, so edits through it show up in draws().
gx::DrawData* TestDevice::get_last_draw_command() {
  if (commands.empty() || commands.back().kind != Command::Draw) return nullptr;
  return &commands.back().draw;
}
void TestDevice::push_draw_command(const gfx::clear::DrawData& draw) {
  Command c{Command::Clear};
  c.clear = draw;
  commands.push_back(c);
}
void TestDevice::queue_palette_conv(const gfx::tex_palette_conv::ConvRequest& request) {
  Command c{Command::PaletteConv};
  c.palette = request;
  commands.push_back(c);
}
bool TestDevice::bind_pipeline(std::uint64_t id, WGPURenderPassEncoder, std::uint64_t& last, bool) {
  // Counts changes of pipeline, not calls: with last at 0, the ids 5, 5, 7 make two binds.
  if (id != last) ++pipelineBinds;
  last = id;
  return true;
}
std::uint64_t TestDevice::bind_group_ref(const WGPUBindGroupDescriptor& descriptor) {
  ++bindGroupRefs;
  const std::uint64_t id = DeviceServices::bind_group_ref(descriptor);
  // Each id is kept once, in order of first use, because find_bind_group makes the handle from its
  // position.
  if (std::find(bindGroupIds.begin(), bindGroupIds.end(), id) == bindGroupIds.end()) bindGroupIds.push_back(id);
  return id;
}
WGPUBindGroup TestDevice::find_bind_group(std::uint64_t id) {
  // A stand-in handle that is never dereferenced: one per distinct id.
  auto it = std::find(bindGroupIds.begin(), bindGroupIds.end(), id);
  if (it == bindGroupIds.end()) return nullptr;
  // The base keeps the first handle from being null; the third distinct id gives 0x1020.
  return reinterpret_cast<WGPUBindGroup>(std::uintptr_t(0x1000 + 16 * (it - bindGroupIds.begin())));
}
WGPUSampler TestDevice::sampler_ref(const WGPUSamplerDescriptor& d) {
  ++samplerRefs;
  // Compares the sampling fields one by one. The label and chained pointer are left out, so
  // descriptors that differ just there share a handle.
  auto same = [&](const WGPUSamplerDescriptor& o) {
    return o.addressModeU == d.addressModeU && o.addressModeV == d.addressModeV && o.addressModeW == d.addressModeW &&
           o.magFilter == d.magFilter && o.minFilter == d.minFilter && o.mipmapFilter == d.mipmapFilter &&
           o.lodMinClamp == d.lodMinClamp && o.lodMaxClamp == d.lodMaxClamp && o.compare == d.compare &&
           o.maxAnisotropy == d.maxAnisotropy;
  };
  auto it = std::find_if(samplers.begin(), samplers.end(), same);
  // Inserting can move the elements, so the iterator is taken again from the result before the
  // index is worked out.
  if (it == samplers.end()) it = samplers.insert(samplers.end(), d);
  return reinterpret_cast<WGPUSampler>(std::uintptr_t(0x100000 + 16 * (it - samplers.begin())));
}
gfx::Range TestDevice::push_verts(const std::uint8_t* data, std::uint64_t size) {
  gfx::Range r{std::uint32_t(vertices.size()), std::uint32_t(size)};
  vertices.insert(vertices.end(), data, data + size);
  // staging_has_space measures vertex use by this count, which a split sets back to zero.
  batchUsed += size;
  return r;
}
// Starts a new batch: later pushes get offsets from zero again, while the command list stays and
// gains a marker between the batches.
void TestDevice::split_staging_batch() {
  ++splits;
  batchUsed = 0;
  vertices.clear();
  indices.clear();
  storage.clear();
  // The uniform block has a fixed size and handed-out views point into it, so the mark goes back
  // and the bytes stay.
  uniformUsed = 0;
  commands.push_back({Command::Split});
  // Ranges pushed for the current state belong to the batch just emptied, so the next draw must
  // treat the state as changed.
  gx::g_gxState.stateDirty = true;
}
void TestDevice::push_draw_command(const gx::DrawData& draw) {
  Command c{Command::Draw};
  c.draw = draw;
  commands.push_back(c);
}
void TestDevice::set_viewport(const webgpu::Viewport& vp) {
  Command c{Command::Viewport};
  c.viewport = vp;
  commands.push_back(c);
}
void TestDevice::set_scissor(const gfx::ClipRect& rect) {
  Command c{Command::Scissor};
  c.scissor = rect;
  commands.push_back(c);
}
std::uint64_t TestDevice::get_render_target_size() {
  // Height goes in the upper half and width in the lower. The widening must come before the shift,
  // since shifting a 32-bit value by 32 is undefined.
  return std::uint64_t{renderHeight} << 32 | renderWidth;
}
bool TestDevice::is_offscreen() { return offscreen; }

// Records the request and runs nothing; rect is left as the caller passed it. The record shares
// ownership of the texture.
void TestDevice::resolve_pass(std::shared_ptr<halden::gfx::TextureRef> texture, halden::gfx::ClipRect& rect,
                              bool clearColor, bool clearAlpha, bool clearDepth, std::array<float, 4> clearColorValue,
                              float clearDepthValue, std::uint32_t format, const float* exactRect, bool boxFilter,
                              const std::uint32_t* weights, bool opaqueAlpha, float rowRatio, bool clampTop,
                              bool clampBottom, bool persistent) {
  Command c{Command::ResolvePass};
  Resolve& r = c.resolve;
  r.texture = std::move(texture);
  r.rect = rect;
  r.clearColor = clearColor;
  r.clearAlpha = clearAlpha;
  r.clearDepth = clearDepth;
  r.clearColorValue = clearColorValue;
  r.clearDepth_ = clearDepthValue;
  r.format = format;
  r.hasExact = exactRect != nullptr;
  // The pointer is borrowed for the call, so its four floats are copied. Without them hasExact is
  // false and exact keeps its default.
  if (exactRect) std::copy(exactRect, exactRect + 4, r.exact.begin());
  r.boxFilter = boxFilter;
  if (weights) std::copy(weights, weights + 3, r.weights.begin());
  r.opaqueAlpha = opaqueAlpha;
  r.rowRatio = rowRatio;
  r.clampTop = clampTop;
  r.clampBottom = clampBottom;
  r.persistent = persistent;
  commands.push_back(std::move(c));
}
bool TestDevice::add_resolve_patch(const std::shared_ptr<halden::gfx::TextureRef>& copy,
                                   const std::shared_ptr<halden::gfx::TextureRef>& target, std::uint32_t x,
                                   std::uint32_t y, std::uint32_t width, std::uint32_t height) {
  // Refuses a missing texture or an empty area and records nothing.
  if (!copy || !target || !width || !height) return false;
  patches.push_back({copy, target, x, y, width, height});
  return true;
}
// The size is ignored and calls do not nest: one end_offscreen undoes any number of begins.
void TestDevice::begin_offscreen(std::uint32_t, std::uint32_t) { offscreen = true; }
void TestDevice::end_offscreen() { offscreen = false; }
std::vector<Resolve> TestDevice::resolves() const {
  std::vector<Resolve> out;
  for (const Command& c : commands)
    if (c.kind == Command::ResolvePass) out.push_back(c.resolve);
  return out;
}
std::uint64_t TestDevice::configured_fb_size() { return std::uint64_t{fbHeight} << 32 | fbWidth; }
std::uint32_t TestDevice::current_frame() { return frame; }
std::uint32_t TestDevice::get_sample_count() { return sampleCount; }
gfx::MappedUniform TestDevice::map_uniform(std::uint32_t size) {
  const std::uint32_t offset = gfx::align_uniform(uniformUsed);
  // Ends the process when the block is full, since growing it would leave earlier views dangling.
  if (offset + size > uniforms.size()) std::abort();
  uniformUsed = offset + size;
  return {ByteBuffer::view(uniforms.data() + offset, size), gfx::Range{offset, size}};
}
std::uint64_t TestDevice::pipeline_ref(const gx::PipelineConfig& config) {
  ++pipelineRefs;
  // Appends an id on each call, repeats included, so both overloads together give the order of
  // requests.
  pipelineIds.push_back(DeviceServices::pipeline_ref(config));
  return pipelineIds.back();
}
std::uint64_t TestDevice::pipeline_ref(const gfx::clear::PipelineConfig& config) {
  ++pipelineRefs;
  pipelineIds.push_back(DeviceServices::pipeline_ref(config));
  return pipelineIds.back();
}

std::vector<LogLine>& captured_log() {
  static std::vector<LogLine> lines;
  return lines;
}

void install_log_capture() {
  set_log_level(HALDEN_LOG_DEBUG);
  set_log_callback([](HaldenLogLevel level, const char* module, const char* text, std::size_t n) {
    // The text comes with a length, so the string is built from both. The lambda captures nothing,
    // which is why the lines live in a shared static list.
    captured_log().push_back({level, module, std::string(text, n)});
  });
}

std::vector<std::string> log_lines_with(const std::string& needle) {
  std::vector<std::string> out;
  for (const LogLine& l : captured_log())
    if (l.text.find(needle) != std::string::npos) out.push_back(l.text);
  return out;
}

void reset_gx() {
  gx::g_gxState = gx::GXState{};
  gx::fifo::init();
  gx::fifo::g_replayingDisplayList = false;
  gx::fifo::g_qxmAudit = {};
  gx::fifo::g_widePerspectiveAspect = 0.0f;
  gx::fifo::g_qxmCullOff = 0;
  gx::fifo::g_mergeSuspects.clear();
  // This replaces the log level and callback, so a caller that wants its own must set them after
  // the reset.
  install_log_capture();
  // Cleared last, so lines logged during the reset do not reach the test.
  captured_log().clear();
}

Stream& Stream::u8(std::uint8_t v) {
  bytes.push_back(v);
  return *this;
}
// The high byte goes first, and the wider writers are built from this one, so 0x12345678 is
// written as 12 34 56 78.
Stream& Stream::u16(std::uint16_t v) { return u8(v >> 8).u8(v & 0xFF); }
Stream& Stream::u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
Stream& Stream::u64(std::uint64_t v) { return u32(v >> 32).u32(std::uint32_t(v)); }
Stream& Stream::f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
Stream& Stream::bp(std::uint32_t reg, std::uint32_t value) {
  // The register sits in the top byte and the mask keeps the value out of it: register 0x28 with
  // value 5 gives the word 0x28000005.
  return u8(0x61).u32(reg << 24 | (value & 0xFFFFFF));
}
Stream& Stream::cp(std::uint8_t reg, std::uint32_t value) { return u8(0x08).u8(reg).u32(value); }
Stream& Stream::xf(std::uint16_t addr, const std::vector<std::uint32_t>& words) {
  // The upper half holds the word count less one, so twelve words at address 0 give 0x000B0000.
  // The list must not be empty, or the count wraps.
  u8(0x10).u32(std::uint32_t(words.size() - 1) << 16 | addr);
  for (std::uint32_t w : words) u32(w);
  return *this;
}
Stream& Stream::xff(std::uint16_t addr, const std::vector<float>& words) {
  std::vector<std::uint32_t> w;
  for (float f : words) w.push_back(std::bit_cast<std::uint32_t>(f));
  return xf(addr, w);
}
Stream& Stream::ext(std::uint16_t sub) { return u8(0x50).u16(sub); }
Stream& Stream::array_base(std::uint32_t n, const void* p, std::uint32_t size, bool hostOrder) {
  // The stream carries the host address, not the data, so the array must stay alive for as long as
  // draws read it.
  return ext(0x10 + n).u64(reinterpret_cast<std::uintptr_t>(p)).u32(size).u8(hostOrder ? 1 : 0);
}
// vertexBytes is the total for the draw, not per vertex: three vertices of 12 bytes need 36. The
// filler counts up from 0 and wraps after 255.
Stream& Stream::draw(std::uint8_t opcode, std::uint16_t count, std::uint32_t vertexBytes) {
  u8(opcode).u16(count);
  for (std::uint32_t i = 0; i < vertexBytes; ++i) u8(std::uint8_t(i));
  return *this;
}

// State carries over from one run to the next, so set-up and draws may come in separate streams.
std::uint32_t run(const std::vector<std::uint8_t>& bytes) {
  return gx::fifo::process(bytes.data(), std::uint32_t(bytes.size()), true);
}
std::uint32_t run(const Stream& s) { return run(s.bytes); }

}  // namespace gxtest
