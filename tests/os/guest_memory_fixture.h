// Guest memory mapped once per test process (the flat space allows one
// mapping), with a zeroed context whose stack lies in MEM1.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/core/cpu_context.h"
#include "runtime/core/memory.h"

class GuestMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool mapped = [] {
      Memory::Init(Memory::Config::WiiDefaults());
      return true;
    }();
    (void)mapped;
  }

  void SetUp() override {
    std::memset(&ctx, 0, sizeof ctx);
    ctx.r[1] = 0x80500000;
    ctx.r[13] = 0x8027E0C0;
  }

  static void PutString(uint32_t address, const char* s) {
    do Memory::Write8(address++, uint8_t(*s));
    while (*s++);
  }

  CpuContext ctx;
};
