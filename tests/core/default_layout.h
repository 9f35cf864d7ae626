// Maps the default guest memory layout once for the whole test process.
#pragma once

#include <gtest/gtest.h>

#include "runtime/core/memory.h"

namespace default_layout {
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { Memory::Init(Memory::Config::WiiDefaults()); }
};
inline const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new Environment);
}  // namespace default_layout
