// GX pipeline configurations for tests: a textured, lit, fogged base state
// set through the GX API, variations of it one option at a time, and random
// GX states, each turned into a record by populate_pipeline_config.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "halden/gfx/pipeline_config.h"

namespace gxcorpus {

struct Variant {
  std::string name;
  std::function<void()> apply;  // GX calls (or state edits) after the base state
  GXPrimitive primitive = GX_TRIANGLES;
  bool safeFetch = false;
  std::uint32_t debug = 0;
};

// Fresh GX state and command buffer, the base state, the variant, drained.
halden::gx::PipelineConfig make_config(const Variant& v);

// The base followed by one variation of every option the generator knows.
std::vector<Variant> one_at_a_time();

// A GX state with every field drawn at random from its valid range; the
// record populate makes of it.
halden::gx::PipelineConfig random_config(std::uint32_t seed);

// The configuration of BM_GenerateWgsl/typical: 4 TEV stages, 2 textures,
// lighting, fog.
halden::gx::PipelineConfig typical_config();

}  // namespace gxcorpus
