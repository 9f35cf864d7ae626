// The lobby packet ("KXPL", little-endian, UDP port 52130): a 16-byte header
// with the room id, then one of eleven bodies. Readers bound every field; a cut
// body reads as not complete and is dropped, except where a tail is optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/netplay/session_wire.h"

namespace NetplayLobby {

inline constexpr uint16_t kLobbyPort = 52130;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kReceiveBuffer = 2048;
inline constexpr size_t kChunkSize = 1024;
inline constexpr size_t kMaxSentString = 63;
// Readers take any count byte; a bundle's file paths are sent up to this.
inline constexpr size_t kMaxReadString = 255;
inline constexpr size_t kMaxSharedDevices = 16;
inline constexpr size_t kMaxHostIps = 8;
// The NAND part of a bundle; the memory-card part may add kMaxCardBytes.
inline constexpr uint64_t kMaxNandBytes = 131072;
inline constexpr uint64_t kMaxCardBytes = 4u << 20;
inline constexpr uint8_t kVersion = 1;

enum class Type : uint8_t {
  Probe = 1,
  RoomInfo = 2,
  JoinRequest = 3,
  JoinReply = 4,
  RoomState = 5,
  MemberStatus = 6,
  Leave = 7,
  SessionStart = 8,
  SaveChunk = 9,
  SaveReady = 10,
  RestartNow = 11,
};

struct Member {
  uint8_t slot = 0;
  std::string name;
  bool operator==(const Member&) const = default;
};

class Writer {
 public:
  void U8(uint8_t v) { bytes.push_back(v); }
  void U16(uint16_t v) { NetplayWire::PutU16(bytes, v); }
  void U32(uint32_t v) { NetplayWire::PutU32(bytes, v); }
  void U64(uint64_t v) { NetplayWire::PutU64(bytes, v); }
  void Raw(const void* data, size_t size);
  // A count byte and at most the first `limit` bytes.
  void String(std::string_view text, size_t limit = kMaxSentString);
  std::vector<uint8_t> bytes;
};

struct Reader : NetplayWire::Reader {
  Reader(const uint8_t* d, size_t n, size_t from = 0) : NetplayWire::Reader{d, n, from} {}
  size_t Left() const { return at < length ? length - at : 0; }
  std::string String();
};

struct Header {
  Type type{};
  uint64_t value = 0;
};
std::vector<uint8_t> Packet(Type type, uint64_t value, const std::vector<uint8_t>& body);
// False for a datagram under 16 bytes, another magic or another version.
bool ReadHeader(const uint8_t* data, size_t length, Header& header);

// A shared-devices block read as far as it goes (at most 16 addresses).
std::vector<uint32_t> ReadSharedDevices(Reader& r);

struct RoomInfoFields {
  std::string roomName;
  std::string hostName;
  uint8_t maxPlayers = 0;
  uint8_t players = 0;
  uint8_t open = 0;
  std::vector<uint32_t> hostIps;
  std::vector<uint32_t> shared;
};
bool ParseRoomInfo(const uint8_t* body, size_t length, RoomInfoFields& out);

struct RoomStateFields {
  uint8_t maxPlayers = 0;
  std::vector<Member> members;
  std::string roomName;
  uint32_t hostClock = 0;
};
bool ParseRoomState(const uint8_t* body, size_t length, RoomStateFields& out);

struct MemberStatusFields {
  uint32_t echoedClock = 0;
  uint32_t held = 0;
  uint8_t phase = 0;
  std::vector<uint32_t> words;
};
bool ParseMemberStatus(const uint8_t* body, size_t length, MemberStatusFields& out);

struct SessionStartFields {
  uint64_t sessionId = 0;
  uint8_t players = 0;
  uint8_t slot = 0;
  uint8_t delay = 0;
  uint8_t file = 0;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, uint32_t>> files;
  uint64_t hash = 0;
};
// Also false when the NAND files or the card files add up to more than their
// limits, or a file is neither a known NAND file nor a plain card file name.
bool ParseSessionStart(const uint8_t* body, size_t length, SessionStartFields& out);
void WriteSessionStart(Writer& w, const SessionStartFields& body);

// Bundle entries: the NAND files, then "card/<name>" for memory-card files.
inline constexpr std::string_view kCardPrefix = "card/";
bool IsNandFile(std::string_view path);
// A card file's own name: no separators, no leading dot, not empty.
bool IsCardFileName(std::string_view name);
bool IsBundlePath(std::string_view path);

// Bit b of word j is chunk 32 j + b.
std::vector<uint32_t> PackBitmap(const std::vector<bool>& chunks);
size_t ChunkCount(size_t bundleSize);

// Packet names, ids and addresses in a log line: control bytes and invalid
// UTF-8 become \xNN.
std::string Printable(std::string_view text);

}  // namespace NetplayLobby
