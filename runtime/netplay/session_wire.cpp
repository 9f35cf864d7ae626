/*
 * Turns input records into datagram bytes and back. Writers append to a byte vector, and
 * ParseInputs walks a received datagram with one Reader in a fixed order: held frames, player
 * blocks, closing fields. A record is a flags byte followed by only the parts those flags
 * announce, so EncodedSize, AppendRecord and ReadRecord must agree on the layout, and SameRecord
 * must compare what it carries. Reader keeps its short mark once set, which lets the parser read
 * several fields and test once afterwards.
 */
#include "runtime/netplay/session_wire.h"

#include <cstring>

namespace NetplayWire {

namespace {

// Bit 0 marks a valid remote, bits 1 and 2 hold the kind code and bit 3 marks a pad, so a valid
// Nunchuk record with a pad starts with 0x0B. The repeat byte 0x80 lies outside these bits and
// cannot be mistaken for flags.
constexpr uint8_t kFlagValid = 0x01;
constexpr uint8_t kFlagKindMask = 0x06;
constexpr uint8_t kFlagPad = 0x08;
constexpr uint8_t kFlagsKnown = kFlagValid | kFlagKindMask | kFlagPad;
constexpr size_t kPadBytes = 12;

bool SamePad(const FrameInput::Pad& a, const FrameInput::Pad& b) {
  if (a.valid != b.valid) return false;
  // Two absent pads are equal whatever their status fields hold, because those are not encoded.
  if (!a.valid) return true;
  const PADStatus& x = a.status;
  const PADStatus& y = b.status;
  return x.button == y.button && x.stickX == y.stickX && x.stickY == y.stickY && x.substickX == y.substickX &&
         x.substickY == y.substickY && x.triggerLeft == y.triggerLeft && x.triggerRight == y.triggerRight &&
         x.analogA == y.analogA && x.analogB == y.analogB && x.err == y.err;
}

// Compares bit patterns rather than values: a NaN equals itself, and 0.0 differs from -0.0. Equal
// records therefore also encode to the same float bytes.
bool Bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

bool SameRecord(const Record& a, const Record& b) {
  if (a.valid != b.valid || a.kindCode != b.kindCode || !SamePad(a.pad, b.pad)) return false;
  if (!a.valid) return true;
  const auto& s = a.sample;
  const auto& t = b.sample;
  // Only the low 16 button bits are sent, so a difference above them must not count.
  if ((s.buttons & 0xFFFF) != (t.buttons & 0xFFFF) || !Bits(s.accelX, t.accelX) || !Bits(s.accelY, t.accelY) ||
      !Bits(s.accelZ, t.accelZ))
    return false;
  if (a.kindCode == 1)
    return Bits(s.nunchukStickX, t.nunchukStickX) && Bits(s.nunchukStickY, t.nunchukStickY) &&
           Bits(s.nunchukAccelX, t.nunchukAccelX) && Bits(s.nunchukAccelY, t.nunchukAccelY) &&
           Bits(s.nunchukAccelZ, t.nunchukAccelZ);
  if (a.kindCode == 2) {
    if ((s.classicButtons & 0xFFFF) != (t.classicButtons & 0xFFFF)) return false;
    if (!Bits(s.classicLeftX, t.classicLeftX) || !Bits(s.classicLeftY, t.classicLeftY) ||
        !Bits(s.classicRightX, t.classicRightX) || !Bits(s.classicRightY, t.classicRightY))
      return false;
    if (s.classicRawLeftX != t.classicRawLeftX || s.classicRawLeftY != t.classicRawLeftY ||
        s.classicRawRightX != t.classicRawRightX || s.classicRawRightY != t.classicRawRightY)
      return false;
    return s.classicTriggerL == t.classicTriggerL && s.classicTriggerR == t.classicTriggerR;
  }
  // Fields of an extension that the kind code does not select are ignored, as they never reach the
  // wire.
  return true;
}

// Must match AppendRecord byte for byte. An empty record takes 1 byte, a bare remote 15, a Nunchuk
// 35 and a Classic 43, with 12 more for a pad. At the largest size of 55, a block of 48 frames
// would need 2640 bytes for records alone, so the frame limit does not ensure that a datagram
// fits.
size_t EncodedSize(const Record& r) {
  size_t n = 1;
  if (r.valid) {
    n += 2 + 12;
    if (r.kindCode == 1) n += 20;
    if (r.kindCode == 2) n += 2 + 16 + 8 + 2;
  }
  if (r.pad.valid) n += kPadBytes;
  return n;
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void PutF32(std::vector<uint8_t>& out, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  PutU32(out, bits);
}

void AppendRecord(std::vector<uint8_t>& out, const Record& r) {
  // A kind code above 2 is sent as a plain remote, which agrees with EncodedSize adding no
  // extension bytes for it.
  const uint8_t code = r.kindCode <= 2 ? r.kindCode : 0;
  out.push_back(uint8_t((r.valid ? kFlagValid : 0) | (code << 1) | (r.pad.valid ? kFlagPad : 0)));
  if (r.valid) {
    const auto& s = r.sample;
    PutU16(out, uint16_t(s.buttons));
    PutF32(out, s.accelX);
    PutF32(out, s.accelY);
    PutF32(out, s.accelZ);
    if (code == 1) {
      PutF32(out, s.nunchukStickX);
      PutF32(out, s.nunchukStickY);
      PutF32(out, s.nunchukAccelX);
      PutF32(out, s.nunchukAccelY);
      PutF32(out, s.nunchukAccelZ);
    } else if (code == 2) {
      PutU16(out, uint16_t(s.classicButtons));
      for (float f : {s.classicLeftX, s.classicLeftY, s.classicRightX, s.classicRightY}) PutF32(out, f);
      for (int16_t v : {s.classicRawLeftX, s.classicRawLeftY, s.classicRawRightX, s.classicRawRightY})
        PutU16(out, uint16_t(v));
      out.push_back(s.classicTriggerL);
      out.push_back(s.classicTriggerR);
    }
  }
  if (r.pad.valid) {
    const PADStatus& p = r.pad.status;
    PutU16(out, p.button);
    out.push_back(uint8_t(p.stickX));
    out.push_back(uint8_t(p.stickY));
    out.push_back(uint8_t(p.substickX));
    out.push_back(uint8_t(p.substickY));
    out.push_back(p.triggerLeft);
    out.push_back(p.triggerRight);
    out.push_back(p.analogA);
    out.push_back(p.analogB);
    out.push_back(uint8_t(p.err));
    // A filler byte that brings the pad to kPadBytes; ReadRecord reads and drops it.
    out.push_back(0);
  }
}

void AppendHeader(std::vector<uint8_t>& out, uint8_t type, uint8_t sender, uint64_t session) {
  // Eight bytes here and eight of session make up kHeaderSize. The last of the first eight is a
  // filler that ReadHeader skips.
  out.insert(out.end(), {'K', 'X', 'P', 'N', kVersion, type, sender, 0});
  PutU64(out, session);
}

bool ReadHeader(const uint8_t* data, size_t length, Header& header) {
  // The length test comes first so that the comparison stays inside the buffer. The version is
  // passed on without being judged, so comparing it with kVersion is left to the caller.
  if (length < kHeaderSize || std::memcmp(data, "KXPN", 4) != 0) return false;
  Reader r{data, length, 4};
  header.version = r.U8();
  header.type = r.U8();
  header.sender = r.U8();
  r.U8();
  header.session = r.U64();
  return true;
}

uint8_t Reader::U8() {
  if (at + 1 > length) {
    shortRead = true;
    // Moving to the end makes each later read fail as well. It also covers a start position beyond
    // the data, as when ParseInputs gets fewer bytes than a header.
    at = length;
    return 0;
  }
  return data[at++];
}
uint16_t Reader::U16() {
  // The low half is read in its own statement because C++ does not fix the order of two calls
  // within one expression. A value cut off halfway keeps its low bytes, so the result means
  // nothing until shortRead has been checked.
  const uint16_t lo = U8();
  return uint16_t(lo | (uint16_t(U8()) << 8));
}
uint32_t Reader::U32() {
  const uint32_t lo = U16();
  return lo | (uint32_t(U16()) << 16);
}
uint64_t Reader::U64() {
  const uint64_t lo = U32();
  return lo | (uint64_t(U32()) << 32);
}
float Reader::F32() {
  const uint32_t bits = U32();
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

// One encoded frame; false ends the parse (short, repeat first, unknown bits).
bool ReadRecord(Reader& r, const Record* previous, Record& out) {
  const uint8_t flags = r.U8();
  if (r.shortRead) return false;
  // Must come before the test for unknown bits, which would reject 0x80. A repeat copies the whole
  // previous record, so eight equal frames of a bare remote can take 15 + 7 = 22 bytes instead of
  // 120.
  if (flags == kRepeat) {
    if (!previous) return false;
    out = *previous;
    return true;
  }
  if (flags & ~kFlagsKnown) return false;
  out = Record{};
  out.valid = flags & kFlagValid;
  out.kindCode = uint8_t((flags & kFlagKindMask) >> 1);
  // Two bits can hold 3, but no such kind exists and the length of what follows would be unknown.
  if (out.kindCode == 3) return false;
  if (out.valid) {
    auto& s = out.sample;
    s.buttons = r.U16();
    s.accelX = r.F32();
    s.accelY = r.F32();
    s.accelZ = r.F32();
    if (out.kindCode == 1) {
      // The presence marks are not sent; they are rebuilt from the kind code.
      s.nunchukPresent = 1;
      s.nunchukStickX = r.F32();
      s.nunchukStickY = r.F32();
      s.nunchukAccelX = r.F32();
      s.nunchukAccelY = r.F32();
      s.nunchukAccelZ = r.F32();
    } else if (out.kindCode == 2) {
      s.classicPresent = 1;
      s.classicButtons = r.U16();
      for (float* f : {&s.classicLeftX, &s.classicLeftY, &s.classicRightX, &s.classicRightY}) *f = r.F32();
      for (int16_t* v : {&s.classicRawLeftX, &s.classicRawLeftY, &s.classicRawRightX, &s.classicRawRightY})
        *v = int16_t(r.U16());
      s.classicTriggerL = r.U8();
      s.classicTriggerR = r.U8();
    }
  }
  if (flags & kFlagPad) {
    PADStatus& p = out.pad.status;
    out.pad.valid = 1;
    p.button = r.U16();
    p.stickX = int8_t(r.U8());
    p.stickY = int8_t(r.U8());
    p.substickX = int8_t(r.U8());
    p.substickY = int8_t(r.U8());
    p.triggerLeft = r.U8();
    p.triggerRight = r.U8();
    p.analogA = r.U8();
    p.analogB = r.U8();
    p.err = int8_t(r.U8());
    r.U8();
  }
  // On false, out may be partly filled and must not be used.
  return !r.shortRead;
}

}  // namespace

// Starts behind the header without looking at it, so ReadHeader has to accept the datagram first.
Inputs ParseInputs(const uint8_t* data, size_t length) {
  Inputs in;
  Reader r{data, length, kHeaderSize};
  for (int32_t& h : in.held) h = int32_t(r.U32());
  if (r.shortRead) {
    // The held frames count all or none: a partial read puts all four back to -1 and leaves
    // heldRead false.
    for (int32_t& h : in.held) h = -1;
    return in;
  }
  in.heldRead = true;
  const uint8_t count = r.U8();
  for (uint32_t b = 0; b < count && !r.shortRead; ++b) {
    Block block;
    block.player = r.U8();
    block.first = r.U32();
    const uint8_t frames = r.U8();
    // A frame count of 0 or above 48 drops this block and ends the parse, while earlier blocks
    // stay.
    if (r.shortRead || frames < 1 || frames > kMaxBlockFrames) return in;
    for (uint32_t i = 0; i < frames; ++i) {
      Record rec;
      if (!ReadRecord(r, block.frames.empty() ? nullptr : &block.frames.back(), rec)) {
        // Records carry no length, so nothing after a bad one can be located. The frames before it
        // are still good: a block of five whose third record fails is kept with two, and the
        // closing fields stay unread.
        if (!block.frames.empty()) in.blocks.push_back(std::move(block));
        return in;
      }
      block.frames.push_back(rec);
    }
    in.blocks.push_back(std::move(block));
  }
  if (r.shortRead) return in;
  // Read into a local and copied only when complete, so closing keeps its defaults, with
  // hashedFrame at -1, unless closingRead is true.
  Closing c;
  c.hashedFrame = int32_t(r.U32());
  c.hash = r.U64();
  c.clock = r.U32();
  c.echo = r.U32();
  c.hold = r.U32();
  c.desync = r.U32();
  if (!r.shortRead) {
    in.closing = c;
    in.closingRead = true;
  }
  return in;
}

}  // namespace NetplayWire
