// What a started room hands to the restart: the session's numbers, the
// players' names and the host's save files.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace NetplayLobby {

// The NAND files a room copies from the host, NAND-relative, in bundle order.
inline constexpr std::array<const char*, 3> kNandFiles = {
    "title/00010000/4b4c5a50/data/plorvik.sav",
    "title/00010000/4b4c5a50/data/banner.bin",
    "title/00000001/00000002/data/setting.txt",
};

struct Plan {
  uint64_t sessionId = 0;
  uint8_t slot = 0;
  uint8_t players = 0;
  uint32_t delay = 3;
  std::string host;  // empty on the host
  int32_t file = 0;
  std::vector<std::string> names;
  std::map<std::string, std::vector<uint8_t>> files;
};

}  // namespace NetplayLobby
