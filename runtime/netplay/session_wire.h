// The session datagram ("KXPN", little-endian, at most 1400 bytes): header,
// per-player blocks of encoded frames, and the closing hash and clock fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/input/frame_input.h"

namespace NetplayWire {

inline constexpr size_t kMaxDatagram = 1400;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kClosingSize = 28;
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kTypeHello = 1;
inline constexpr uint8_t kTypeInputs = 2;
inline constexpr uint8_t kTypeLeft = 4;
inline constexpr uint32_t kMaxBlockFrames = 48;
inline constexpr uint8_t kRepeat = 0x80;

// One player's input of one frame as the rings hold it: the remote with a kind
// code (0 Wii Remote, 1 Nunchuk, 2 Classic) and the GameCube pad.
struct Record {
  uint8_t valid = 0;
  uint8_t kindCode = 0;
  WiiRemoteInput::KpadSample sample;
  FrameInput::Pad pad;
};

bool SameRecord(const Record& a, const Record& b);
// Bytes of one encoded frame (never the repeat byte).
size_t EncodedSize(const Record& r);
// Appends the encoded frame; the caller checked the room.
void AppendRecord(std::vector<uint8_t>& out, const Record& r);

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint8_t sender = 0;
  uint64_t session = 0;
};

void AppendHeader(std::vector<uint8_t>& out, uint8_t type, uint8_t sender, uint64_t session);
// False when the datagram is shorter than the header or has another magic.
bool ReadHeader(const uint8_t* data, size_t length, Header& header);

struct Closing {
  int32_t hashedFrame = -1;
  uint64_t hash = 0;
  uint32_t clock = 0;
  uint32_t echo = 0;
  uint32_t hold = 0;
  uint32_t desync = 0;
};

struct Block {
  uint8_t player = 0;
  uint32_t first = 0;
  std::vector<Record> frames;
};

// An inputs datagram taken apart. `complete` is false when a field ran past the
// end or an invalid block ended the parse; the blocks read up to there stay.
struct Inputs {
  int32_t held[4] = {-1, -1, -1, -1};
  bool heldRead = false;
  std::vector<Block> blocks;
  bool closingRead = false;
  Closing closing;
};
Inputs ParseInputs(const uint8_t* data, size_t length);

// A bounds-checked little-endian reader: past the end it reads zero and marks short.
struct Reader {
  const uint8_t* data;
  size_t length;
  size_t at = 0;
  bool shortRead = false;
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  uint64_t U64();
  float F32();
};

void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);
void PutU64(std::vector<uint8_t>& out, uint64_t v);
void PutF32(std::vector<uint8_t>& out, float v);

}  // namespace NetplayWire
