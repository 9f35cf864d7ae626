// The fixed part of every GX shader module.
#pragma once
#include <string>

namespace halden::gx {

// Functions from "bswap32" to "tev_regular_vec3f". With pointer parameters the
// readers take the buffer as "p: ptr<storage, array<u32>>"; without, there is
// one set per buffer, named with the suffix "_vbuf" or "_abuf".
const std::string& wgsl_preamble_functions(bool pointerParameters);

// The word reader(s) the readers call; the safe form reads 0 past the end.
std::string wgsl_load_word(bool pointerParameters, bool safe);

}  // namespace halden::gx
