/*
 * Builds and reads the lobby's packets and keeps the rules for what a file bundle may hold. A
 * sender fills a Writer with a body and Packet puts the header before it; a receiver checks the
 * datagram with ReadHeader, then gives the body to the parser for its type. The parsers read
 * fields in wire order through a Reader and judge shortRead afterwards, so on false the output may
 * be partly filled and must not be used.
 */
#include "runtime/netplay/lobby_wire.h"

#include <cstdio>
#include <cstring>

#include "runtime/netplay/lobby_plan.h"

namespace NetplayLobby {

void Writer::Raw(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes.insert(bytes.end(), p, p + size);
}

void Writer::String(std::string_view text, size_t limit) {
  // The length is cut to 255 at most, whatever limit is passed, so the count byte can't wrap.
  const size_t n = std::min({text.size(), limit, kMaxReadString});
  U8(uint8_t(n));
  Raw(text.data(), n);
}

// When the count promises more bytes than are left, the reader is moved to the end, so that
// following fields aren't read from the middle of a cut string.
std::string Reader::String() {
  const size_t n = U8();
  if (shortRead || Left() < n) {
    shortRead = true;
    at = length;
    return {};
  }
  std::string s(reinterpret_cast<const char*>(data + at), n);
  at += n;
  return s;
}

std::vector<uint8_t> Packet(Type type, uint64_t value, const std::vector<uint8_t>& body) {
  Writer w;
  // Layout: magic at 0, version at 4, type at 5, two zero bytes, the value at 8 and the body from
  // 16.
  w.Raw("KXPL", 4);
  w.U8(kVersion);
  w.U8(uint8_t(type));
  w.U16(0);
  w.U64(value);
  w.Raw(body.data(), body.size());
  // The move is needed because bytes is a member of w; a plain return would copy it.
  return std::move(w.bytes);
}

bool ReadHeader(const uint8_t* data, size_t length, Header& header) {
  // The length is tested first, as the magic and version are read straight from the buffer.
  if (length < kHeaderSize || std::memcmp(data, "KXPL", 4) != 0 || data[4] != kVersion) return false;
  Reader r(data, length, 8);
  header.type = Type(data[5]);
  header.value = r.U64();
  return true;
}

// An absent block gives an empty list and a cut one gives the addresses that fit. Addresses beyond
// the limit stay unread, so this block has to be the last in its body.
std::vector<uint32_t> ReadSharedDevices(Reader& r) {
  std::vector<uint32_t> ips;
  if (r.Left() < 1) return ips;
  const size_t n = std::min<size_t>(r.U8(), kMaxSharedDevices);
  for (size_t i = 0; i < n && r.Left() >= 4; ++i) ips.push_back(r.U32());
  return ips;
}

bool ParseRoomInfo(const uint8_t* body, size_t length, RoomInfoFields& out) {
  Reader r(body, length);
  out.roomName = r.String();
  out.hostName = r.String();
  out.maxPlayers = r.U8();
  out.players = r.U8();
  out.open = r.U8();
  const size_t m = r.U8();
  // Each address takes 4 bytes, so the count is checked against what is left before the list is
  // touched. The loop below reads past the surplus ones too, because the shared block starts after
  // them: 10 addresses use 40 bytes and 8 are kept.
  if (r.shortRead || r.Left() < 4 * m) return false;
  out.hostIps.clear();
  // Our writer sends at most 8; more are skipped, not learned.
  for (size_t i = 0; i < m; ++i) {
    const uint32_t ip = r.U32();
    if (i < kMaxHostIps) out.hostIps.push_back(ip);
  }
  out.shared = ReadSharedDevices(r);
  return true;
}

bool ParseRoomState(const uint8_t* body, size_t length, RoomStateFields& out) {
  Reader r(body, length);
  out.maxPlayers = r.U8();
  const size_t k = r.U8();
  out.members.clear();
  // Stopping on a short read keeps a large count in a small body from adding a run of empty
  // members.
  for (size_t i = 0; i < k && !r.shortRead; ++i) {
    Member m;
    m.slot = r.U8();
    m.name = r.String();
    out.members.push_back(std::move(m));
  }
  out.roomName = r.String();
  out.hostClock = r.U32();
  return !r.shortRead;
}

bool ParseMemberStatus(const uint8_t* body, size_t length, MemberStatusFields& out) {
  Reader r(body, length);
  out.echoedClock = r.U32();
  out.held = r.U32();
  out.phase = r.U8();
  const size_t w = r.U8();
  if (r.shortRead || r.Left() < 4 * w) return false;
  out.words.resize(w);
  for (uint32_t& word : out.words) word = r.U32();
  return true;
}

bool IsNandFile(std::string_view path) {
  for (const char* name : kNandFiles)
    if (path == name) return true;
  return false;
}

bool IsCardFileName(std::string_view name) {
  // The prefix takes 5 of the 255 bytes a path may have, leaving 250 for the name. Refusing a
  // leading dot also refuses "..".
  if (name.empty() || name[0] == '.' || name.size() > kMaxReadString - kCardPrefix.size()) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || uint8_t(c) < 0x20) return false;
  return true;
}

bool IsBundlePath(std::string_view path) {
  if (IsNandFile(path)) return true;
  return path.substr(0, kCardPrefix.size()) == kCardPrefix && IsCardFileName(path.substr(kCardPrefix.size()));
}

bool ParseSessionStart(const uint8_t* body, size_t length, SessionStartFields& out) {
  Reader r(body, length);
  out.sessionId = r.U64();
  out.players = r.U8();
  out.slot = r.U8();
  out.delay = r.U8();
  out.file = r.U8();
  const size_t names = r.U8();
  out.names.clear();
  for (size_t i = 0; i < names && !r.shortRead; ++i) out.names.push_back(r.String());
  const size_t files = r.U8();
  out.files.clear();
  // Sizes are summed in 64 bits: 255 files of 32-bit sizes can't overflow that, so the limits
  // below compare true totals.
  uint64_t nand = 0, card = 0;
  for (size_t i = 0; i < files && !r.shortRead; ++i) {
    std::string path = r.String();
    const uint32_t size = r.U32();
    if (r.shortRead) break;
    if (!IsBundlePath(path)) return false;
    (IsNandFile(path) ? nand : card) += size;
    out.files.emplace_back(std::move(path), size);
  }
  out.hash = r.U64();
  return !r.shortRead && nand <= kMaxNandBytes && card <= kMaxCardBytes;
}

void WriteSessionStart(Writer& w, const SessionStartFields& b) {
  w.U64(b.sessionId);
  w.U8(b.players);
  w.U8(b.slot);
  w.U8(b.delay);
  w.U8(b.file);
  // The count and the loop stop at the same 255, so the reader finds as many names as it was told;
  // the files below follow the same rule.
  w.U8(uint8_t(std::min<size_t>(b.names.size(), 255)));
  for (size_t i = 0; i < b.names.size() && i < 255; ++i) w.String(b.names[i]);
  w.U8(uint8_t(std::min<size_t>(b.files.size(), 255)));
  for (size_t i = 0; i < b.files.size() && i < 255; ++i) {
    w.String(b.files[i].first, kMaxReadString);
    w.U32(b.files[i].second);
  }
  w.U64(b.hash);
}

std::vector<uint32_t> PackBitmap(const std::vector<bool>& chunks) {
  // Rounded up to whole words: 33 chunks need 2 words, and the last chunk, number 32, is bit 0 of
  // word 1.
  std::vector<uint32_t> words((chunks.size() + 31) / 32, 0);
  for (size_t i = 0; i < chunks.size(); ++i)
    if (chunks[i]) words[i / 32] |= 1u << (i % 32);
  return words;
}

// A partial chunk counts as one: 1024 bytes make 1 chunk, 1025 make 2 and an empty bundle makes 0.
size_t ChunkCount(size_t bundleSize) { return (bundleSize + kChunkSize - 1) / kChunkSize; }

std::string Printable(std::string_view text) {
  std::string out;
  auto escape = [&](uint8_t b) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", b);
    out += hex;
  };
  for (size_t i = 0; i < text.size();) {
    const auto b = uint8_t(text[i]);
    if (b < 0x80) {
      // The backslash is escaped as well, so that a name containing the text \x41 can't be taken
      // for an escaped byte.
      if (b < 0x20 || b == 0x7F || b == '\\') escape(b);
      else out += char(b);
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence (no overlongs, surrogates or values past U+10FFFF) is kept.
    size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    bool ok = n != 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (uint8_t(text[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      const auto b1 = uint8_t(text[i + 1]);
      if (b == 0xE0 && b1 < 0xA0) ok = false;
      if (b == 0xED && b1 >= 0xA0) ok = false;
      if (b == 0xF0 && b1 < 0x90) ok = false;
      if (b == 0xF4 && b1 >= 0x90) ok = false;
    }
    // Just the one byte is escaped and reading resumes at the next, so valid text after a bad byte
    // survives: C3 41 becomes \xC3A.
    if (!ok) {
      escape(b);
      ++i;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace NetplayLobby
