// Arbitrary text as PIRROW_NETPLAY, as a session file and as an address: a
// settings text gives a session only inside its limits.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/config/runtime_config_file.h"
#include "runtime/netplay/netplay_start.h"
#include "runtime/system/nand_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  NetplaySession::Config c;
  if (NetplaySession::ParseConfig(text, c))
    if (c.id == 0 || c.players < 2 || c.players > 4 || c.slot >= c.players || c.delay < 1 || c.delay > 30)
      __builtin_trap();
  Netplay::Address a;
  if (Netplay::ParseAddress(text, 52130, a) && (a.ip == 0 || a.port == 0)) __builtin_trap();

  // A user-data folder of this run's own, from the first input on.
  static const bool ownFolder = (RuntimeConfigFile::UseUserDataFolderForTesting(
                                     std::filesystem::temp_directory_path() /
                                     ("corvath-fuzz-settings-" + std::to_string(getpid()))),
                                 true);
  (void)ownFolder;
  std::filesystem::create_directories(NetplayStart::NetplayDirectory());
  std::ofstream(NetplayStart::SessionFile(), std::ios::binary) << text;
  int file = 0;
  NetplaySession::Config taken;
  if (NetplayStart::TakePendingSession(taken, file)) {
    if (taken.id == 0 || taken.players < 2 || taken.players > 4 || taken.slot >= taken.players || taken.delay < 1 ||
        taken.delay > 30 || (taken.slot != 0) == taken.host.empty())
      __builtin_trap();
    RuntimeNandPath::NandRootOverride().clear();
  }
  if (std::filesystem::exists(NetplayStart::SessionFile())) __builtin_trap();
  return 0;
}
