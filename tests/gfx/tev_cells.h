// TEV cells: one case of tev_reference.py drawn as a cell of flat colour, its
// GX state set straight in the GX state record, its pipeline from
// populate_pipeline_config and its uniform from build_uniform, the cells drawn
// on GL ES and each compared with the reference's bytes.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halden/gfx/gx_state.h"
#include "tests/gfx/gx_gpu.h"

namespace tevcells {

struct Case {
  std::string line;
  std::string kind;
  std::vector<double> in;
  int expected[4];
  // After the colour: the console depth the cell must leave, when it names one.
  std::optional<std::uint32_t> depth;
};

// The cases tev_reference.py prints with these arguments.
std::vector<Case> load_cases(const std::vector<std::string>& args = {});

halden::gx::Vec4 bytes(const std::vector<double>& v, std::size_t at);
// One TEV stage with position and colour 0 per vertex, identity transforms.
void base_state();
void set_stage(std::uint32_t stage, std::uint32_t op, std::uint32_t bias, std::uint32_t scale, bool clamp,
               halden::gx::TevPass color, halden::gx::TevPass alpha, std::uint32_t outReg = 0);

// Draws every case (apply sets its GX state and returns the vertex colour and
// depth; textures, when given, fill texture maps 0, 1, ... of the case;
// normal, when given, follows each position, which apply must describe;
// firstPixelOnly cases vary across their cell and are checked at its top left)
// and fails, naming the case, where a pixel differs from the reference by
// more than tolerance(case).
void draw_and_compare(const std::vector<Case>& cases,
                      const std::function<void(const Case&, std::uint8_t color[4], float& depth)>& apply,
                      const std::function<int(const Case&)>& tolerance,
                      const std::function<std::vector<gxgpu::Image>(const Case&)>& textures = {},
                      const std::function<std::optional<std::array<float, 3>>(const Case&)>& normal = {},
                      const std::function<bool(const Case&)>& firstPixelOnly = {});

}  // namespace tevcells
