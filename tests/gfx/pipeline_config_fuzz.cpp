// Pipeline configuration records from arbitrary bytes: a whole record when the
// input is exactly one record long, else the record of a plain GX state (one
// stage, direct positions) with the input applied as (offset high, offset
// low, byte) edits. What validates must give
// shader info, a uniform block and WGSL without reaching a fatal error.
#include <cstdint>
#include <cstring>

#include "halden/gfx/shader_gen.h"
#include "halden/gfx/shader_info.h"
#include "halden/gfx/uniform.h"
#include "halden/log.h"

using namespace halden::gx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halden::set_log_level(HALDEN_LOG_ERROR);
  PipelineConfig config;
  g_gxState = GXState{};
  g_gxState.numTevStages = 1;
  g_gxState.vtxDesc[GX_VA_POS] = GX_DIRECT;
  populate_pipeline_config(config, GX_TRIANGLES, 0);
  if (size == sizeof(config)) {
    std::memcpy(&config, data, size);
  } else {
    auto* bytes = reinterpret_cast<std::uint8_t*>(&config);
    for (size_t i = 0; i + 3 <= size; i += 3) bytes[(data[i] << 8 | data[i + 1]) % sizeof(config)] = data[i + 2];
  }
  if (!validate_pipeline_config(config)) return 0;
  const ShaderInfo info = build_shader_info(config.shaderConfig);
  if (info.uniformSize > MaxUniformSize) __builtin_trap();
  // The block takes the channel settings from the GX state the record came from.
  g_gxState = GXState{};
  for (int i = 0; i < 4; ++i) g_gxState.colorChannelConfig[i] = config.shaderConfig.colorChannels[i];
  build_uniform(info, 0, BindGroupRanges{}, FrameInterpolationDrawIdentity{}, false, 0);
  ShaderTarget target;
  target.safeVertexFetch = size & 1;
  target.pointerParameters = size & 2;
  const std::string source = generate_wgsl(config.shaderConfig, target);
  if (source.find("fn fs_main") == std::string::npos) __builtin_trap();
  return 0;
}
