// The gather-pipe bytes in arrival order, for tests of store routing: the
// test's link wraps the five entry points (corvath_gather_pipe_tap), so the
// bytes collect here instead of reaching the decoder.
#pragma once

#include <cstdint>
#include <vector>

const std::vector<uint8_t>& GxFifoPendingBytes();
void GxFifoClearPendingBytes();
