// An X window's pixels as the X server holds them (what the player sees),
// read with ImageMagick's import as a binary PPM.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace corvath::testing {

struct Rgb8 {
  int r = -1, g = -1, b = -1;
};

struct WindowPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom, three bytes a pixel

  bool Empty() const { return rgb.empty(); }
  Rgb8 At(int x, int y) const {
    if (x < 0 || y < 0 || x >= width || y >= height) return {};
    const std::uint8_t* p = rgb.data() + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3;
    return {p[0], p[1], p[2]};
  }
  // The pixel a point in window coordinates falls in.
  Rgb8 At(double x, double y) const {
    if (!(x >= 0) || !(y >= 0)) return {};
    return At(int(x), int(y));
  }
};

// Empty when import fails or its output is not a whole 8-bit PPM. `id` is the
// X window id in decimal.
inline WindowPixels GrabWindow(const std::string& id) {
  // import waits for ever on a window that has gone.
  const ProcessResult r = RunProcess({"timeout", "10", "import", "-window", id, "-depth", "8", "ppm:-"});
  WindowPixels w;
  int maxval = 0, consumed = 0;
  if (r.exitCode != 0 ||
      std::sscanf(r.out.c_str(), "P6 %d %d %d%n", &w.width, &w.height, &maxval, &consumed) != 3 || maxval != 255)
    return {};
  const std::size_t start = std::size_t(consumed) + 1;  // one whitespace byte ends the header
  const std::size_t bytes = std::size_t(w.width) * std::size_t(w.height) * 3;
  if (r.out.size() < start + bytes) return {};
  w.rgb.assign(r.out.begin() + std::ptrdiff_t(start), r.out.begin() + std::ptrdiff_t(start + bytes));
  return w;
}
inline WindowPixels GrabWindow(unsigned long id) { return GrabWindow(std::to_string(id)); }

inline bool Near(Rgb8 p, Rgb8 want, int tolerance) {
  auto close = [tolerance](int a, int b) { return a >= 0 && a - b <= tolerance && b - a <= tolerance; };
  return close(p.r, want.r) && close(p.g, want.g) && close(p.b, want.b);
}

inline std::string Text(Rgb8 p) {
  return "(" + std::to_string(p.r) + ", " + std::to_string(p.g) + ", " + std::to_string(p.b) + ")";
}

}  // namespace corvath::testing
