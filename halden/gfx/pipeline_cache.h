// Pipelines by id: the id of a configuration is XXH3-64 of its bytes seeded
// with its shader type. This form compiles on request on the asking thread
// (GL back ends have no compile workers anyway).
#pragma once
#include <cstdint>
#include <functional>

#include "halden/gfx/pipeline_config.h"
#include "halden/webgpu/webgpu_abi.h"

namespace halden::gfx {

using PipelineCreate = std::function<WGPURenderPipeline()>;

// Registers the creation closure under the id of (type, bytes) and returns the id.
std::uint64_t find_pipeline(ShaderType type, const void* config, std::size_t size, PipelineCreate create);
// The pipeline of an id, created now when it was not yet; null for an unknown id.
WGPURenderPipeline wait_pipeline(std::uint64_t id);
// Releases every pipeline.
void clear_pipelines();

}  // namespace halden::gfx
