/*
 * Maintains a memory card's directory and block map in memory and stores card data in host files.
 * Directory and map fields are worked on in host byte order, and swapEndian converts a whole block
 * to or from the card's big-endian form. Changing an entry or a chain does not refresh the
 * checksum, so updateChecksum has to follow before valid() can pass. On the host side, content
 * goes to a temporary file that is then renamed or linked into place, so a failed write leaves the
 * existing file as it was.
 */
#include "runtime/disc/card/card_blocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

namespace halden::card {
namespace {

uint16_t Swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Sums over halfwords given in host order, as if read big-endian from the card.
void ChecksumHost(const uint16_t* words, size_t count, uint16_t& checksum, uint16_t& inverse) {
  // Both sums wrap at 16 bits, and a result of 0xFFFF is stored as 0. The words 1 and 2 give 3 and
  // 0xFFFE + 0xFFFD = 0xFFFB; a single word 0xFFFF gives 0 for both.
  uint16_t c = 0, i = 0;
  for (size_t n = 0; n < count; ++n) {
    c = uint16_t(c + words[n]);
    i = uint16_t(i + uint16_t(~words[n]));
  }
  checksum = c == 0xFFFF ? 0 : c;
  inverse = i == 0xFFFF ? 0 : i;
}

bool CodeMatches(const uint8_t* field, const char* code, size_t len) {
  if (!code || std::strlen(code) != len) return true;  // not a full code: not compared
  return std::memcmp(field, code, len) == 0;
}

bool ReadAll(const std::string& path, std::string& out) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; the S_ISREG
  // test below turns folders away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) { ::close(fd); return false; }
  out.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  out.resize(got);
  return true;
}

// write() may accept only part of the data, so the loop resumes after the bytes already taken. A
// zero return counts as failure, which keeps the loop from spinning.
bool WriteAllFd(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += size_t(w);
  }
  return true;
}

// A rename or link is lasting only once its folder is flushed too. This is best effort: failure is
// not reported. An empty parent path means the current folder.
void SyncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) { ::fsync(fd); ::close(fd); }
}

// Writes bytes to a fresh temporary file beside path; returns its name, or empty.
std::filesystem::path WriteTemporary(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::filesystem::path folder = path.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(rng()));
    // The temporary file shares the target's folder because rename() and link() cannot cross file
    // systems.
    std::filesystem::path tmp = folder / ("." + path.filename().string() + suffix);
    // O_EXCL refuses a name already in use, so no other file is overwritten; only that case is
    // retried with a new random suffix.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return {};
    }
    // The data is flushed before callers give the file its real name, so that name does not appear
    // ahead of its content.
    bool ok = WriteAllFd(fd, bytes) && ::fsync(fd) == 0;
    // close() stands first in the expression so that the descriptor is released even when writing
    // has failed.
    ok = ::close(fd) == 0 && ok;
    if (!ok) { ::unlink(tmp.c_str()); return {}; }
    return tmp;
  }
  return {};
}

}  // namespace

const SRAM g_SRAM = {
    {0xFF, 0xFF, 0xFF, 0x40},
    0,
    {{0x43, 0x52, 0x56, 0x54, 0x48, 0x2D, 0x53, 0x4C, 0x4F, 0x54, 0x2D, 0x41},
     {0x43, 0x52, 0x56, 0x54, 0x48, 0x2D, 0x53, 0x4C, 0x4F, 0x54, 0x2D, 0x42}},
};

// Takes card-order halfwords and also returns both sums in card order, so a caller that keeps its
// fields in host order must swap them back.
void calculateChecksumBE(const uint16_t* words, size_t count, uint16_t* checksum, uint16_t* inverse) {
  std::vector<uint16_t> host(count);
  // Copied, not loaded: callers pass the bytes of packed headers as well.
  std::memcpy(host.data(), words, count * 2);
  for (uint16_t& w : host) w = Swap16(w);
  uint16_t c, inv;
  ChecksumHost(host.data(), count, c, inv);
  *checksum = Swap16(c);
  *inverse = Swap16(inv);
}

uint64_t getGCTime() { return GCTimeFromUnix(int64_t(std::time(nullptr))); }

// Counts seconds from the start of 2000 in local time; 946684800 is that moment in UTC as Unix
// time. In a zone one hour ahead of UTC, the input 946684800 gives 3600.
uint64_t GCTimeFromUnix(int64_t unixSeconds) {
  const time_t t = time_t(unixSeconds);
  struct tm local{};
  localtime_r(&t, &local);
  // tm_gmtoff already includes daylight saving time: adding an hour for it
  // again would put every save an hour ahead in summer.
  return uint64_t(unixSeconds + local.tm_gmtoff - 946684800);
}

// ---- File ----

File::File() { std::memset(static_cast<void*>(this), 0xFF, sizeof *this); }

File::File(std::string_view name) {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  setName(name);
}

// A name that fills the whole field has no terminator, hence the bounded strnlen.
std::string_view File::name() const {
  return std::string_view(m_filename, strnlen(m_filename, sizeof m_filename));
}

// setName cuts a long name to the field, but the uncut name does not match afterwards: anything
// over 32 characters compares unequal.
bool File::nameEquals(std::string_view n) const { return n.size() <= 32 && name() == n; }

void File::setName(std::string_view n) {
  // Without clearing first, renaming "SAVE10" to "SAVE" would still read back as "SAVE10".
  std::memset(m_filename, 0, sizeof m_filename);
  std::memcpy(m_filename, n.data(), std::min<size_t>(n.size(), sizeof m_filename));
}

// Only the multi-byte numbers are swapped; names, codes and flag bytes have no byte order. Calling
// it twice restores the entry.
void File::swapEndian() {
  m_modifiedTime = Swap32(m_modifiedTime);
  m_iconAddress = Swap32(m_iconAddress);
  m_iconFmt = Swap16(m_iconFmt);
  m_animSpeed = Swap16(m_animSpeed);
  m_firstBlock = Swap16(m_firstBlock);
  m_blockCount = Swap16(m_blockCount);
  m_reserved2 = Swap16(m_reserved2);
  m_commentAddr = Swap32(m_commentAddr);
}

// ---- Directory ----

Directory::Directory() {
  std::memset(static_cast<void*>(this), 0xFF, sizeof *this);
  // The counter is set before the checksum is computed, since a later change would not be
  // reflected in the sums.
  m_updateCounter = 0;
  updateChecksum();
}

bool Directory::hasFreeFile() const { return numFreeFiles() > 0; }

int32_t Directory::numFreeFiles() const {
  int32_t n = 0;
  for (const File& f : m_files) n += f.isFree();
  return n;
}

// More than a query: the slot found is overwritten with the name and any full codes before it is
// returned. A missing or partial code leaves its field zero. Null means the directory is full.
File* Directory::getFirstFreeFile(const char* game, const char* maker, std::string_view name) {
  for (File& f : m_files) {
    if (!f.isFree()) continue;
    f = File(name);
    if (game && std::strlen(game) == 4) std::memcpy(f.m_id, game, 4);
    if (maker && std::strlen(maker) == 2) std::memcpy(f.m_maker, maker, 2);
    return &f;
  }
  return nullptr;
}

// To walk all matches, pass the index after the previous hit as start. Codes that are null or not
// full match every entry.
File* Directory::getFirstNonFreeFile(uint32_t start, const char* game, const char* maker) {
  for (uint32_t i = start; i < kDirectoryEntries; ++i) {
    File& f = m_files[i];
    if (!f.isFree() && CodeMatches(f.m_id, game, 4) && CodeMatches(f.m_maker, maker, 2)) return &f;
  }
  return nullptr;
}

// Entries are tried in index order, so the lowest index wins if two match.
File* Directory::getFile(const char* game, const char* maker, std::string_view name) {
  for (File& f : m_files)
    if (!f.isFree() && CodeMatches(f.m_id, game, 4) && CodeMatches(f.m_maker, maker, 2) && f.nameEquals(name))
      return &f;
  return nullptr;
}

File* Directory::getFile(uint32_t index) { return index < kDirectoryEntries ? &m_files[index] : nullptr; }
const File* Directory::getFile(uint32_t index) const {
  return index < kDirectoryEntries ? &m_files[index] : nullptr;
}

// Inverse of getFile(index); a null pointer or one outside this directory's array gives kNoFile.
uint32_t Directory::indexForFile(const File* f) const {
  if (f < m_files || f >= m_files + kDirectoryEntries) return kNoFile;
  return uint32_t(f - m_files);
}

void Directory::swapEndian() {
  for (File& f : m_files) f.swapEndian();
  m_updateCounter = Swap16(m_updateCounter);
  m_checksum = Swap16(m_checksum);
  m_checksumInv = Swap16(m_checksumInv);
}

// The sums run over the card's big-endian halfwords, so convert a copy first.
void Directory::updateChecksum() {
  Directory be = *this;
  be.swapEndian();
  uint16_t c, i;
  calculateChecksumBE(reinterpret_cast<const uint16_t*>(&be), 0xFFE, &c, &i);
  // The sums come back in card order, while the fields stay in host order until swapEndian.
  m_checksum = Swap16(c);
  m_checksumInv = Swap16(i);
}

// Expects host order, so a directory read from a card must go through swapEndian first. The sums
// are recomputed on a copy, leaving this one untouched.
bool Directory::valid() const {
  Directory copy = *this;
  copy.updateChecksum();
  return copy.m_checksum == m_checksum && copy.m_checksumInv == m_checksumInv;
}

// ---- BlockAllocationTable ----

BlockAllocationTable::BlockAllocationTable(uint32_t blockCount) {
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  // The first five blocks are not available to files, so a count of 64 leaves 59 free. Setting the
  // last allocated block to 4 makes the first search begin at block 5.
  m_freeBlocks = uint16_t(blockCount - 5);
  m_lastAllocated = 4;
  updateChecksum();
}

// Entry b - 5 of the map describes block b: 0 means free, 0xFFFF ends a chain, and other values
// name the next block. An out-of-range block also yields 0xFFFF, so a caller following links stops
// there.
uint16_t BlockAllocationTable::getNextBlock(uint16_t block) const {
  if (block < 5 || block > 4086) return 0xFFFF;
  return m_map[block - 5];
}

// Searches from start up to the limit, then wraps to block 5 and covers the part before start.
// Here maxBlock is itself the exclusive upper bound on block numbers.
uint16_t BlockAllocationTable::nextFreeBlock(uint16_t maxBlock, uint16_t start) const {
  if (m_freeBlocks == 0) return 0xFFFF;
  uint16_t limit = std::min<uint16_t>(maxBlock, 4091);
  for (uint32_t b = start; b < limit; ++b)
    if (b >= 5 && m_map[b - 5] == 0) return uint16_t(b);
  for (uint32_t b = 5; b < start && b < limit; ++b)
    if (m_map[b - 5] == 0) return uint16_t(b);
  return 0xFFFF;
}

// Builds a linked chain and returns its first block. On a fresh table with room, a count of 3
// takes blocks 5, 6 and 7: their entries become 6, 7 and 0xFFFF, the last allocated block becomes
// 7, and 5 is returned.
uint16_t BlockAllocationTable::allocateBlocks(uint16_t count, uint16_t maxBlocks) {
  if (m_freeBlocks == 0) return 0xFFFF;
  if (count == 0) return 0xFFFF;
  const uint16_t limit = uint16_t(std::min<int>(int(maxBlocks) - 5, 4091));
  auto find = [&](uint32_t start) -> uint16_t {
    for (uint32_t b = std::max<uint32_t>(start, 5); b < limit; ++b)
      if (m_map[b - 5] == 0) return uint16_t(b);
    // The second pass is needed only when the first one skipped blocks; a start of 5 has already
    // covered the range.
    if (start >= 6)
      for (uint32_t b = 5; b < start && b < limit; ++b)
        if (m_map[b - 5] == 0) return uint16_t(b);
    return 0xFFFF;
  };
  uint16_t first = find(uint32_t(m_lastAllocated) + 1);
  if (first == 0xFFFF) return 0xFFFF;
  // Marking the block at once matters because find() can wrap round and would otherwise offer the
  // same block again. It also keeps the chain terminated while it grows.
  m_map[first - 5] = 0xFFFF;
  uint16_t current = first;
  for (uint16_t n = 1; n < count; ++n) {
    uint16_t next = find(uint32_t(current) + 1);
    if (next == 0xFFFF) return 0xFFFF;
    m_map[current - 5] = next;
    m_map[next - 5] = 0xFFFF;
    current = next;
  }
  m_lastAllocated = current;
  m_freeBlocks = uint16_t(m_freeBlocks - count);
  return first;
}

// Frees a chain only if it is intact and exactly count blocks long. The links are collected and
// checked before any entry is zeroed, so a false return leaves the map unchanged: chain 5, 6, 7
// with a count of 2 is refused.
bool BlockAllocationTable::clear(uint16_t first, uint16_t count) {
  std::vector<uint16_t> chain;
  uint16_t b = first;
  // A damaged map can loop; a chain never has more links than the map.
  while (b != 0xFFFF && chain.size() <= 0xFFB) {
    if (b < 5 || b > 4095) return false;
    uint16_t next = m_map[b - 5];
    // A zero link means the chain has run into a block marked free, so the map and the caller
    // disagree.
    if (next == 0) return false;
    chain.push_back(b);
    b = next;
  }
  if (b != 0xFFFF || chain.size() != count) return false;
  for (uint16_t c : chain) m_map[c - 5] = 0;
  m_freeBlocks = uint16_t(m_freeBlocks + count);
  return true;
}

// The lenient counterpart of clear: it frees as it walks, stops at the first free or out-of-range
// link, and returns how many blocks it released. A looping chain ends by itself, because a block
// visited again already reads 0.
uint16_t BlockAllocationTable::freeChain(uint16_t first) {
  uint16_t freed = 0;
  uint16_t b = first;
  while (b >= 5 && b <= 4095 && freed < 0xFFB) {
    uint16_t next = m_map[b - 5];
    if (next == 0) break;
    m_map[b - 5] = 0;
    ++freed;
    b = next;
  }
  m_freeBlocks = uint16_t(m_freeBlocks + freed);
  return freed;
}

// Uses the same block limit as allocateBlocks, so the two must change together: for a maxBlocks of
// 64 both look at blocks 5 to 58. The stored free count caps the result.
uint16_t BlockAllocationTable::reachableFreeBlocks(uint16_t maxBlocks) const {
  const int limit = std::min<int>(int(maxBlocks) - 5, 4091);
  uint16_t n = 0;
  for (int b = 5; b < limit; ++b) n += m_map[b - 5] == 0;
  return std::min(n, m_freeBlocks);
}

// Swaps the block as plain halfwords, checksums included. A field wider than 16 bits would come
// out with its halves in the wrong order.
void BlockAllocationTable::swapEndian() {
  auto* words = reinterpret_cast<uint16_t*>(this);
  for (size_t i = 0; i < kBlockSize / 2; ++i) words[i] = Swap16(words[i]);
}

// No swapped copy is needed as in Directory: the map is already host-order halfwords, and the sum
// starts at the update counter.
void BlockAllocationTable::updateChecksum() {
  ChecksumHost(&m_updateCounter, 0xFFE, m_checksum, m_checksumInv);
}

bool BlockAllocationTable::valid() const {
  uint16_t c, i;
  ChecksumHost(&m_updateCounter, 0xFFE, c, i);
  return c == m_checksum && i == m_checksumInv;
}

// ---- status records ----

void FillCardStat(const File& e, CardStat& s) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.fileName, e.m_filename, 32);
  s.length = uint32_t(e.m_blockCount) * kBlockSize;
  s.time = e.m_modifiedTime;
  std::memcpy(s.gameName, e.m_id, 4);
  std::memcpy(s.company, e.m_maker, 2);
  s.bannerFmt = e.m_bannerFlags;
  s.iconAddr = e.m_iconAddress;
  s.iconFmt = e.m_iconFmt;
  s.iconSpeed = e.m_animSpeed;
  s.commentAddr = e.m_commentAddr;
  // This address marks an entry without banner or icons, so the offsets are set to the same marker
  // and the data starts right after the 64-byte comment.
  if (s.iconAddr == 0xFFFFFFFFu) {
    s.offsetBanner = s.offsetBannerTlut = s.offsetIconTlut = 0xFFFFFFFFu;
    for (uint32_t& o : s.offsetIcon) o = 0xFFFFFFFFu;
    s.offsetData = s.commentAddr + 64;
    return;
  }
  // The parts lie back to back from the icon address: banner, banner palette, icons, icon palette,
  // data. With address 0, banner format 2 and two icons of format 1, the icons start at 6144 and
  // 7168, their palette at 8192 and the data at 8704.
  uint32_t offset = s.iconAddr;
  s.offsetBanner = offset;
  switch (s.bannerFmt & 3) {
    case 1: offset += 3584; break;
    case 2: offset += 6144; break;
    default: break;
  }
  s.offsetBannerTlut = offset;
  if ((s.bannerFmt & 3) == 1) offset += 512;
  bool palette = false;
  for (int i = 0; i < 8; ++i) {
    s.offsetIcon[i] = offset;
    // Each icon has two format bits, icon 0 in the lowest. An icon of another format adds no
    // length, so its offset equals that of the next one.
    switch ((s.iconFmt >> (2 * i)) & 3) {
      case 1: offset += 1024; palette = true; break;
      case 2: offset += 2048; break;
      default: break;
    }
  }
  // All icons of format 1 share one 512-byte palette, placed after the last icon.
  if (palette) {
    s.offsetIconTlut = offset;
    offset += 512;
  } else {
    s.offsetIconTlut = 0xFFFFFFFFu;
  }
  s.offsetData = offset;
}

// Copies back only the banner, icon and comment settings. Name, codes, length, time and the
// computed offsets in the record are ignored.
void ApplyCardStat(File& e, const CardStat& s) {
  e.m_bannerFlags = s.bannerFmt;
  e.m_iconAddress = s.iconAddr;
  e.m_iconFmt = s.iconFmt;
  e.m_animSpeed = s.iconSpeed;
  e.m_commentAddr = s.commentAddr;
}

// ---- file access ----

bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  mode_t mode = 0644;
  // lstat looks at the name itself, so a symbolic link is seen as a link and refused below, not
  // followed to its target.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return false;  // never replace a link or a folder
    mode = st.st_mode & 07777;
  }
  std::filesystem::path tmp = WriteTemporary(path, bytes, mode);
  if (tmp.empty()) return false;
  // rename() swaps the file in one step: anyone opening the path finds the old content or the new,
  // not a mixture.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  SyncFolder(path.parent_path());
  return true;
}

CreateResult CreateNewFile(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st{};
  // This early test spares writing a temporary file; link() below makes the binding decision.
  if (::lstat(path.c_str(), &st) == 0) return CreateResult::Exists;
  std::filesystem::path tmp = WriteTemporary(path, bytes, 0644);
  if (tmp.empty()) return CreateResult::Failed;
  // link() refuses an existing name, so a file that appeared meanwhile survives.
  int rc = ::link(tmp.c_str(), path.c_str());
  // Saved at once because the unlink that follows may change errno.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) return err == EEXIST ? CreateResult::Exists : CreateResult::Failed;
  SyncFolder(path.parent_path());
  return CreateResult::Created;
}

FileIO::FileIO(const std::filesystem::path& path, bool truncate) : m_path(path.string()) {
  if (m_path.empty()) return;
  if (truncate) {
    m_valid = WriteWholeFile(path, {});
    return;
  }
  // Only a probe: without O_CREAT a missing file leaves the object invalid. No descriptor is kept,
  // since each write puts a new file under the path and an old descriptor would still refer to the
  // replaced one.
  int fd = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) {
    m_valid = true;
    ::close(fd);
  }
}

FileIO::FileIO(FileIO&& other) noexcept : m_path(std::move(other.m_path)), m_valid(other.m_valid) {
  other.m_valid = false;
}

FileIO& FileIO::operator=(FileIO&& other) noexcept {
  if (this != &other) {
    m_path = std::move(other.m_path);
    m_valid = other.m_valid;
    other.m_valid = false;
  }
  return *this;
}

// All or nothing in its result: reading past the end returns false, though the buffer may already
// hold the first part.
bool FileIO::fileRead(void* buffer, uint64_t length, uint64_t offset) const {
  if (!*this) return false;
  int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint64_t got = 0;
  while (got < length) {
    ssize_t r = ::pread(fd, static_cast<char*>(buffer) + got, size_t(length - got), off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += uint64_t(r);
  }
  ::close(fd);
  return got == length;
}

bool FileIO::fileWrite(const void* buffer, uint64_t length, uint64_t offset) {
  return fileWrite(std::vector<Segment>{{offset, buffer, length}});
}

// Applies the segments in order to a copy of the whole file and then replaces it once, so a
// failure part way leaves the stored file unchanged. Where segments overlap, the later one wins.
bool FileIO::fileWrite(const std::vector<Segment>& segments) {
  if (!*this) return false;
  std::string content;
  if (!ReadAll(m_path, content)) return false;
  for (const Segment& s : segments) {
    if (s.offset + s.length > (uint64_t(1) << 32)) return false;
    // A gap before the segment is filled with zeros: 4 bytes at offset 16 of a 10-byte file make
    // it 20 bytes long, with bytes 10 to 15 zero.
    if (content.size() < s.offset + s.length) content.resize(size_t(s.offset + s.length), '\0');
    std::memcpy(content.data() + s.offset, s.data, size_t(s.length));
  }
  return WriteWholeFile(m_path, content);
}

// The path is kept even if the write fails; only the valid flag tells the two outcomes apart.
FileIO FileIO::CreateWith(const std::filesystem::path& path, std::string_view bytes) {
  FileIO io;
  io.m_path = path.string();
  io.m_valid = !io.m_path.empty() && WriteWholeFile(path, bytes);
  return io;
}

// An error also gives 0, so a missing file and an empty one look the same here.
uint64_t FileIO::fileSize() const {
  std::error_code ec;
  auto size = std::filesystem::file_size(m_path, ec);
  return ec ? 0 : uint64_t(size);
}

bool FileIO::deleteFile() {
  std::error_code ec;
  // remove() returns false for a file that is already gone, so that case counts as failure and the
  // object keeps its path and state.
  if (!std::filesystem::remove(m_path, ec) || ec) return false;
  m_valid = false;
  m_path.clear();
  return true;
}

void CardLogWarning(const std::string& message) {
  std::fprintf(stderr, "[warning] [halden::card] %s\n", message.c_str());
}
void CardLogError(const std::string& message) {
  std::fprintf(stderr, "[error] [halden::card] %s\n", message.c_str());
}

}  // namespace halden::card
