// The WGSL shader of a GX configuration: vertex fetch from the game's
// big-endian vertex bytes, transform, lighting, texture-coordinate
// generation, the TEV combiner, indirect texturing, z texture, fog and the
// alpha test, every setting of the configuration resolved in the text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "halden/gfx/pipeline_config.h"
#include "halden/webgpu/dawn_loader.h"

namespace halden::gx {

// What the text depends on beyond the configuration.
struct ShaderTarget {
  bool safeVertexFetch = false;
  // The device's WGSL accepts pointers to storage buffers as function
  // parameters; without it every reader exists once per buffer.
  bool pointerParameters = false;
  std::uint32_t debug = 0;  // 1 notex, 2 uvvis, 4 dumpwgsl
};

// The device's settings (halden::webgpu globals and the probed WGSL feature).
ShaderTarget current_shader_target();
void set_wgsl_pointer_parameters(bool supported);
// Asks the instance for unrestricted pointer parameters and remembers the answer.
bool probe_wgsl_pointer_parameters(const webgpu::Procs& wgpu, WGPUInstance instance);

// XXH3-64 (seed 0) of the configuration's bytes: the module cache key and dump name.
std::uint64_t shader_config_hash(const ShaderConfig& config);

// The whole module source, with the "notex" and "uvvis" rewrites of `target.debug` applied.
std::string generate_wgsl(const ShaderConfig& config, const ShaderTarget& target);

// Replaces every four-argument textureSampleBias(...) call: by a grey
// constant (notex) or by the fractional coordinates (uvvis).
std::string apply_shader_debug(std::string source, std::uint32_t debug);

// "<cache>/wgsl/<hash as 16 hex digits>.wgsl".
std::string wgsl_dump_path(std::string_view cacheDir, std::uint64_t hash);

// Generates the source (dumping it when asked) and creates the module on
// halden::webgpu::g_device. The caller owns the returned module.
WGPUShaderModule build_shader(const ShaderConfig& config);

}  // namespace halden::gx
