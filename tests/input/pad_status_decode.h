// The four PADStatus records of 48 guest bytes (hexadecimal), decoded by the
// SDK's own struct under qemu-ppc (pad_status_decoder.c), by port. The test
// that includes this uses the pad_status_decoder program.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "tests/support/process.h"

namespace corvath::testing {

inline std::map<int, std::string> DecodePadRecords(const std::string& hex) {
  const auto r = RunPpc(PPC_PAD_STATUS_DECODER_PATH, {}, hex + "\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::map<int, std::string> ports;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) ports[line[4] - '0'] = line.substr(6);
  return ports;
}

}  // namespace corvath::testing
