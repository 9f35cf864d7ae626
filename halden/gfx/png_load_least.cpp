// Least form until the renderer reads PNG files: none can be read.
#include "halden/halden.h"

std::uint8_t* halden_load_png_rgba(const char*, int*, int*) { return nullptr; }
