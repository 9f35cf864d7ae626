/*
 * Serves save files from a card image by keeping the five system blocks in memory and moving save
 * data directly between the caller's buffer and the image file. open() only reads the header, the
 * two directories and the two block tables in file byte order; the first operation that needs them
 * goes through _pumpOpen(), which converts them and picks the current copies. Changes to the set
 * of files are made on copies and published over the older directory and table, so they reach the
 * image only through commit(), which close() calls. A FileHandle carries no more than a directory
 * index and a byte offset, and transfer() turns these into a walk along the block chain.
 */
#include "runtime/disc/card/card_raw_file.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace halden::card {
namespace {

// Block 0 is the header, blocks 1 and 2 the directories, 3 and 4 the tables.
// imageBytesOfSystemBlocks() must append them in this order without gaps.
constexpr uint32_t kDirOffset[2] = {0x2000, 0x4000};
constexpr uint32_t kBatOffset[2] = {0x6000, 0x8000};
// 0xA000 / 0x2000 = 5, the first block number a save may occupy; transfer() and maxAllocBlocks()
// rely on the same 5.
constexpr uint32_t kSystemBlocksEnd = 0xA000;

void NullFile() { std::fputs("Attempted to access null file\n", stderr); }

// Swaps a copy, so the block in memory stays in host order and usable after a commit.
template <typename T>
std::string BigEndianBytes(const T& block) {
  T copy = block;
  copy.swapEndian();
  return std::string(reinterpret_cast<const char*>(&copy), sizeof copy);
}

}  // namespace

// Swapping is its own inverse, so the same call converts from file order and back. The serial, the
// bias and the padding are plain bytes and stay as they are.
void CardRawFile::CardHeader::_swapEndian() {
  m_formatTime = __builtin_bswap64(m_formatTime);
  m_sramLanguage = __builtin_bswap32(m_sramLanguage);
  m_unknown = __builtin_bswap32(m_unknown);
  // Packed: each member is read and written in place, never bound to a reference.
  m_deviceId = __builtin_bswap16(m_deviceId);
  m_sizeMb = __builtin_bswap16(m_sizeMb);
  m_encoding = __builtin_bswap16(m_encoding);
  m_updateCounter = __builtin_bswap16(m_updateCounter);
  m_checksum = __builtin_bswap16(m_checksum);
  m_checksumInv = __builtin_bswap16(m_checksumInv);
}

CardRawFile::CardRawFile() : CardBackend(NullCode::Clears) {
  std::memset(&m_header, 0xFF, sizeof m_header);
  std::memset(&m_tmpHeader, 0xFF, sizeof m_tmpHeader);
}

CardRawFile::~CardRawFile() { close(); }

// m_opened travels with the blocks, so ones already converted are not swapped again by the new
// owner. The source keeps its own m_opened and m_dirty, so its later close() stays quiet only if
// the moved-from file handle tests false.
CardRawFile::CardRawFile(CardRawFile&& o) noexcept
    : CardBackend(o), m_header(o.m_header), m_tmpHeader(o.m_tmpHeader), m_filename(std::move(o.m_filename)),
      m_fileHandle(std::move(o.m_fileHandle)), m_tmpDir(o.m_tmpDir), m_tmpBat(o.m_tmpBat),
      m_currentDir(o.m_currentDir), m_currentBat(o.m_currentBat), m_maxBlock(o.m_maxBlock),
      m_dirty(o.m_dirty), m_opened(o.m_opened) {
  std::memcpy(m_dirs, o.m_dirs, sizeof m_dirs);
  std::memcpy(m_bats, o.m_bats, sizeof m_bats);
}

CardRawFile& CardRawFile::operator=(CardRawFile&& o) noexcept {
  if (this == &o) return *this;
  // Commits this card's pending changes while its blocks and handle are still its own. The
  // self-assignment test has to come first, or this would drop the handle about to be moved.
  close();
  m_header = o.m_header;
  m_tmpHeader = o.m_tmpHeader;
  m_filename = std::move(o.m_filename);
  m_fileHandle = std::move(o.m_fileHandle);
  std::memcpy(m_dirs, o.m_dirs, sizeof m_dirs);
  std::memcpy(m_bats, o.m_bats, sizeof m_bats);
  m_tmpDir = o.m_tmpDir;
  m_tmpBat = o.m_tmpBat;
  m_currentDir = o.m_currentDir;
  m_currentBat = o.m_currentBat;
  m_maxBlock = o.m_maxBlock;
  CardBackend::operator=(o);
  m_dirty = o.m_dirty;
  m_opened = o.m_opened;
  return *this;
}

// Runs its conversion once per open(); a second swap would turn the blocks back to file order. It
// is const because queries such as getStatus() can be the first use.
int32_t CardRawFile::_pumpOpen() const {
  if (m_opened) return kCardReady;
  if (!m_fileHandle) return kCardNoCard;
  m_header._swapEndian();
  for (int i = 0; i < 2; ++i) {
    m_dirs[i].swapEndian();
    m_bats[i].swapEndian();
  }
  // Needs the header already swapped. Each size unit is 16 blocks of 8 KiB, so a size of 4 gives
  // 64 blocks.
  m_maxBlock = uint16_t(m_header.m_sizeMb * 16);
  // A damaged copy is replaced by its valid twin.
  if (!m_dirs[0].valid() && m_dirs[1].valid()) m_dirs[0] = m_dirs[1];
  else if (!m_dirs[1].valid() && m_dirs[0].valid()) m_dirs[1] = m_dirs[0];
  // When neither copy is valid both stay as read, and getError() reports the card as broken.
  if (!m_bats[0].valid() && m_bats[1].valid()) m_bats[0] = m_bats[1];
  else if (!m_bats[1].valid() && m_bats[0].valid()) m_bats[1] = m_bats[0];
  // The higher counter marks the newer copy: 7 and 6 choose copy 0, 5 and 6 choose copy 1. A tie,
  // as after a copy was replaced by its twin, goes to copy 1.
  m_currentDir = m_dirs[0].m_updateCounter <= m_dirs[1].m_updateCounter ? 1 : 0;
  m_currentBat = m_bats[0].m_updateCounter <= m_bats[1].m_updateCounter ? 1 : 0;
  m_opened = true;
  return kCardReady;
}

File* CardRawFile::entryFor(const FileHandle& handle) const {
  if (handle.index == kNoFile) {
    NullFile();
    return nullptr;
  }
  File* f = m_dirs[m_currentDir].getFile(handle.index);
  return f && !f->isFree() ? f : nullptr;
}

// Writes over the copy that is not current and then makes it current, so the previous state
// survives as the other copy. With copy 1 current at counter 6, copy 0 receives the change with
// counter 7.
void CardRawFile::updateDirectoryAndTable(const Directory& changedDir, const BlockAllocationTable& changedBat) {
  const uint8_t d = uint8_t(1 - m_currentDir);
  m_dirs[d] = changedDir;
  m_dirs[d].m_updateCounter = uint16_t(changedDir.m_updateCounter + 1);
  m_dirs[d].updateChecksum();
  m_currentDir = d;
  const uint8_t b = uint8_t(1 - m_currentBat);
  m_bats[b] = changedBat;
  m_bats[b].m_updateCounter = uint16_t(changedBat.m_updateCounter + 1);
  m_bats[b].updateChecksum();
  m_currentBat = b;
  // Only memory has changed so far; commit() writes the blocks out.
  m_dirty = true;
}

// Republishes the table unchanged, so directory and table advance their counters together.
void CardRawFile::updateDirectory(const Directory& changed) {
  const BlockAllocationTable unchanged = bat();
  updateDirectoryAndTable(changed, unchanged);
}

// Belongs before open() or format(), which fill the header again. On a card already opened, the
// blank header is what the next commit() would write.
int32_t CardRawFile::InitCard(const char* game, const char* maker) {
  std::memset(&m_header, 0xFF, sizeof m_header);
  adoptCodes(game, maker);
  return kCardReady;
}

// Looks only among files of the current game and maker codes. The handle is written on success
// alone and starts at offset 0.
int32_t CardRawFile::openFile(const char* name, FileHandle& handle) {
  if (int32_t e = _pumpOpen()) return e;
  File* f = m_dirs[m_currentDir].getFile(m_game, m_maker, name ? name : "");
  if (!f) return kCardNoFile;
  handle = {m_dirs[m_currentDir].indexForFile(f), 0};
  return kCardReady;
}

// Goes by position and does not compare the codes, so it can open another game's file.
int32_t CardRawFile::openFile(uint32_t index, FileHandle& handle) {
  if (int32_t e = _pumpOpen()) return e;
  const File* f = dir().getFile(index);
  if (!f || f->isFree()) return kCardNoFile;
  handle = {index, 0};
  return kCardReady;
}

int32_t CardRawFile::createFile(const char* name, uint64_t size, FileHandle& handle) {
  if (int32_t e = _pumpOpen()) return e;
  // From here on a failed creation leaves a null handle, not a stale index.
  handle.index = kNoFile;
  const std::string_view n = name ? name : "";
  if (size == 0) return kCardFatal;
  if (n.size() > kNameLength) return kCardNameTooLong;
  if (m_dirs[m_currentDir].getFile(m_game, m_maker, n)) return kCardExists;
  // Rounds up to whole blocks: 8192 bytes need one block, 8193 need two.
  const uint64_t needed = (size + kBlockSize - 1) / kBlockSize;
  // Only what the allocator can reach counts as free.
  if (needed > bat().reachableFreeBlocks(maxAllocBlocks())) return kCardInsufficientSpace;
  if (!dir().hasFreeFile()) return kCardNoEntry;
  // Entry and chain are taken in copies, so a failure below leaves the live directory and table
  // untouched.
  Directory d = dir();
  BlockAllocationTable t = bat();
  File* e = d.getFirstFreeFile(m_game, m_maker, n);
  const uint16_t first = t.allocateBlocks(uint16_t(needed), maxAllocBlocks());
  if (!e || first == 0xFFFF) return kCardFatal;
  e->m_modifiedTime = uint32_t(getGCTime());
  e->m_firstBlock = first;
  e->m_blockCount = uint16_t(needed);
  // The index found in the copy stays right after publishing, because the directory is copied
  // whole.
  handle.index = d.indexForFile(e);
  updateDirectoryAndTable(d, t);
  return kCardReady;
}

// Only rewinds: the index is kept and nothing is written to the image.
int32_t CardRawFile::closeFile(FileHandle& handle) {
  handle.offset = 0;
  return kCardReady;
}

void CardRawFile::freeEntry(Directory& d, BlockAllocationTable& t, File& entry) {
  // The chain must go first, since resetting the entry loses its first block. A free entry owns no
  // chain to release.
  if (!entry.isFree()) t.freeChain(entry.m_firstBlock);
  entry = File();
}

void CardRawFile::deleteFile(const FileHandle& handle) {
  if (handle.index == kNoFile) { NullFile(); return; }
  deleteFile(handle.index);
}

int32_t CardRawFile::deleteFile(const char* name) {
  FileHandle h;
  if (int32_t e = openFile(name, h)) return e;
  return deleteFile(h.index);
}

// Deleting an entry that is already free still publishes new copies and answers ready.
int32_t CardRawFile::deleteFile(uint32_t index) {
  if (int32_t e = _pumpOpen()) return e;
  if (index >= kDirectoryEntries) return kCardNoFile;
  Directory d = dir();
  BlockAllocationTable t = bat();
  freeEntry(d, t, d.m_files[index]);
  updateDirectoryAndTable(d, t);
  return kCardReady;
}

int32_t CardRawFile::renameFile(const char* oldName, const char* newName) {
  if (int32_t e = _pumpOpen()) return e;
  const std::string_view from = oldName ? oldName : "", to = newName ? newName : "";
  if (to.size() > kNameLength) return kCardNameTooLong;
  Directory d = dir();
  BlockAllocationTable t = bat();
  File* f = d.getFile(m_game, m_maker, from);
  if (!f) return kCardNoFile;
  // Without this test, renaming a file to its own name would find the file itself and delete it.
  // Otherwise a file already holding the new name is removed and its blocks freed, in the same
  // publish as the rename.
  if (from != to) {
    if (File* existing = d.getFile(m_game, m_maker, to)) freeEntry(d, t, *existing);
  }
  f->setName(to);
  updateDirectoryAndTable(d, t);
  return kCardReady;
}

// Offset 10000 and size 10000 skip one block and start 1808 bytes into the second; 6384 bytes come
// from there and 3616 from the next. The offset then becomes 20000. A file never grows here:
// running past its chain fails.
int32_t CardRawFile::transfer(FileHandle& handle, void* buffer, uint64_t size, bool write) {
  if (int32_t e = _pumpOpen()) return e;
  const File* f = entryFor(handle);
  if (!f) return kCardNoFile;
  // seek() can leave a negative offset, which would turn into a huge unsigned one below.
  if (handle.offset < 0) return kCardFatal;
  const uint64_t offset = uint64_t(handle.offset);
  // Nothing to move: succeeds wherever the offset points, even past the chain.
  if (size == 0) return kCardReady;
  uint16_t block = f->m_firstBlock;
  // A damaged map can loop; no chain is longer than the card.
  for (uint64_t i = 0; i < offset / kBlockSize; ++i) {
    block = bat().getNextBlock(block);
    if (block == 0xFFFF || i > m_maxBlock) return kCardNoFile;
  }
  uint64_t p = offset % kBlockSize, done = 0;
  std::vector<FileIO::Segment> writes;
  uint32_t steps = 0;
  while (block != 0xFFFF && done < size && steps++ <= m_maxBlock) {
    // A damaged entry or map must never lead a transfer into the system blocks
    // (the directories and tables of every save) or past the card.
    if (block < 5 || block >= m_maxBlock) return kCardNoFile;
    const uint64_t chunk = std::min<uint64_t>(size - done, kBlockSize - p);
    const uint64_t at = uint64_t(block) * kBlockSize + p;
    char* bytes = static_cast<char*>(buffer) + done;
    if (write) {
      // Writes are only collected here and issued together once the whole chain has proved long
      // enough, so a bad chain writes nothing. A read that fails midway may already have filled
      // part of the buffer.
      writes.push_back({at, bytes, chunk});
    } else if (!m_fileHandle.fileRead(bytes, chunk, at)) {
      return kCardFatal;
    }
    done += chunk;
    p += chunk;
    if (p == kBlockSize) {
      block = bat().getNextBlock(block);
      p = 0;
    }
  }
  if (done < size) return kCardNoFile;
  if (write && !m_fileHandle.fileWrite(writes)) return kCardFatal;
  handle.offset = int32_t(offset + size);
  return kCardReady;
}

int32_t CardRawFile::fileWrite(FileHandle& handle, const void* buffer, uint64_t size) {
  return transfer(handle, const_cast<void*>(buffer), size, true);
}

int32_t CardRawFile::fileRead(FileHandle& handle, void* buffer, uint64_t size) {
  return transfer(handle, buffer, size, false);
}

// Does no range check; transfer() refuses an offset that ends up negative.
void CardRawFile::seek(FileHandle& handle, int32_t position, SeekOrigin origin) {
  if (handle.index == kNoFile) { NullFile(); return; }
  switch (origin) {
    case SeekOrigin::End: handle.offset = int32_t(uint32_t(m_maxBlock) * kBlockSize) - position; break;
    case SeekOrigin::Current: handle.offset += position; break;
    case SeekOrigin::Begin: handle.offset = position; break;
  }
}

int32_t CardRawFile::getStatus(uint32_t index, CardStat& stat) const {
  if (int32_t e = _pumpOpen()) return e;
  const File* f = dir().getFile(index);
  if (!f || f->isFree()) return kCardNoFile;
  FillCardStat(*f, stat);
  return kCardReady;
}

int32_t CardRawFile::setStatus(uint32_t index, const CardStat& stat) {
  if (int32_t e = _pumpOpen()) return e;
  const File* f = dir().getFile(index);
  if (!f || f->isFree()) return kCardNoFile;
  Directory d = dir();
  ApplyCardStat(d.m_files[index], stat);
  updateDirectory(d);
  return kCardReady;
}

// Folds the header's first 32 bytes, serial through m_unknown, into 64 bits: even words are XORed
// into the high half, odd words into the low.
void CardRawFile::getSerial(uint64_t& serial) {
  _pumpOpen();
  CardHeader be = m_header;
  // An unconverted header is still in file order and must not be swapped.
  if (m_opened) be._swapEndian();
  const auto* b = reinterpret_cast<const uint8_t*>(&be);
  uint32_t hi = 0, lo = 0;
  for (int w = 0; w < 8; ++w) {
    uint32_t v = uint32_t(b[4 * w]) << 24 | uint32_t(b[4 * w + 1]) << 16 | uint32_t(b[4 * w + 2]) << 8 | b[4 * w + 3];
    (w % 2 ? lo : hi) ^= v;
  }
  serial = uint64_t(hi) << 32 | lo;
}

void CardRawFile::getChecksum(uint16_t& checksum, uint16_t& inverse) const {
  checksum = m_header.m_checksum;
  inverse = m_header.m_checksumInv;
}

// Counts as createFile() does, so the two agree on what fits.
void CardRawFile::getFreeBlocks(int32_t& freeBytes, int32_t& freeEntries) const {
  _pumpOpen();
  freeBytes = int32_t(bat().reachableFreeBlocks(maxAllocBlocks())) * int32_t(kBlockSize);
  freeEntries = dir().numFreeFiles();
}

void CardRawFile::getEncoding(uint16_t& encoding) const { encoding = m_header.m_encoding; }

void CardRawFile::_updateChecksum() {
  CardHeader be = m_header;
  be._swapEndian();
  uint16_t c, i;
  // 0xFE halfwords are 508 bytes, everything ahead of m_checksum. The sums come out in file order
  // and are swapped below to match the host-order header.
  calculateChecksumBE(reinterpret_cast<const uint16_t*>(&be), 0xFE, &c, &i);
  m_header.m_checksum = uint16_t((c >> 8) | (c << 8));
  m_header.m_checksumInv = uint16_t((i >> 8) | (i << 8));
}

std::string CardRawFile::imageBytesOfSystemBlocks() {
  _updateChecksum();
  CardHeader be = m_header;
  be._swapEndian();
  std::string bytes(reinterpret_cast<const char*>(&be), sizeof be);
  for (int i = 0; i < 2; ++i) {
    m_dirs[i].updateChecksum();
    bytes += BigEndianBytes(m_dirs[i]);
  }
  for (int i = 0; i < 2; ++i) {
    m_bats[i].updateChecksum();
    bytes += BigEndianBytes(m_bats[i]);
  }
  return bytes;
}

// Builds an empty card in memory and writes it as a full image under the path already held in
// m_filename.
void CardRawFile::format(ECardSlot slot, ECardSize size, EEncoding encoding) {
  std::memset(&m_header, 0xFF, sizeof m_header);
  const uint64_t t = getGCTime();
  uint64_t x = t;
  const int s = slot == SlotB ? 1 : 0;
  for (int i = 0; i < 12; ++i) {
    const uint64_t r = (x * 0x41C64E6Dull + 0x3039) >> 16;
    // Adds a sequence seeded by the format time to the slot's flash ID, wrapping at 256. That time
    // is stored below, so the sequence can be reproduced.
    m_header.m_serial[i] = uint8_t(g_SRAM.flashId[s][i] + r);
    x = ((uint32_t(uint32_t(r) * 0x41C64E6Du + 0x3039u)) >> 16) & 0x7FFF;
  }
  m_header.m_formatTime = t;
  std::memcpy(m_header.m_sramBias, g_SRAM.counterBias, 4);
  m_header.m_sramLanguage = g_SRAM.language;
  m_header.m_unknown = 0;
  m_header.m_deviceId = 0;
  m_header.m_sizeMb = size;
  m_header.m_encoding = encoding;
  m_maxBlock = uint16_t(size * 16);
  for (int i = 0; i < 2; ++i) {
    m_dirs[i] = Directory();
    m_bats[i] = BlockAllocationTable(m_maxBlock);
  }
  m_currentDir = m_currentBat = 1;
  // These blocks were built in host order, so _pumpOpen() must not swap them.
  m_opened = true;
  std::string image = imageBytesOfSystemBlocks();
  // A size of 4 gives 524288 bytes; all past the system blocks is filled with 0xFF.
  image.resize(size_t(size) * 0x20000, char(0xFF));
  // The whole image is written at once so that an existing image is replaced
  // only by a complete new one.
  m_fileHandle = FileIO::CreateWith(m_filename, image);
  m_dirty = false;
}

void CardRawFile::commit() {
  if (!m_dirty || !m_fileHandle) return;
  std::string bytes = imageBytesOfSystemBlocks();
  // A failed write leaves m_dirty set, so a later commit() tries again.
  if (m_fileHandle.fileWrite(bytes.data(), bytes.size(), 0)) m_dirty = false;
}

// The blocks stay in file order until first use. A missing file or an image too short for the
// system blocks gives false.
bool CardRawFile::open(const std::filesystem::path& path) {
  m_opened = false;
  m_filename = path;
  m_fileHandle = FileIO(path, false);
  if (!m_fileHandle) return false;
  bool ok = m_fileHandle.fileRead(&m_header, sizeof m_header, 0);
  for (int i = 0; i < 2; ++i) {
    ok = ok && m_fileHandle.fileRead(&m_dirs[i], sizeof(Directory), kDirOffset[i]);
    ok = ok && m_fileHandle.fileRead(&m_bats[i], sizeof(BlockAllocationTable), kBatOffset[i]);
  }
  static_assert(kBatOffset[1] + kBlockSize == kSystemBlocksEnd);
  return ok;
}

void CardRawFile::close() {
  const bool wasOpened = m_opened;
  m_opened = false;
  if (m_fileHandle) {
    // Blocks never converted are still in file order; commit() would swap them and write them
    // wrongly.
    if (wasOpened) commit();
    m_fileHandle = FileIO();
  }
}

int32_t CardRawFile::getError() const {
  if (!m_fileHandle) return kCardNoCard;
  if (int32_t e = _pumpOpen()) return e;
  CardHeader be = m_header;
  be._swapEndian();
  uint16_t c, i;
  calculateChecksumBE(reinterpret_cast<const uint16_t*>(&be), 0xFE, &c, &i);
  // The header has no twin, so its own checksums must match; for directories and tables one valid
  // copy is enough.
  const bool header = be.m_checksum == c && be.m_checksumInv == i;
  const bool dirs = m_dirs[0].valid() || m_dirs[1].valid();
  const bool bats = m_bats[0].valid() || m_bats[1].valid();
  return header && dirs && bats ? kCardReady : kCardBroken;
}

// Looks at the path alone and leaves the open card as it is. A file of 524288 bytes reports size
// 4; if the size can't be read, it reports 0 but still ready.
ProbeResult CardRawFile::probeCardFile(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {kCardNoCard, 0, 0};
  const auto size = std::filesystem::file_size(path, ec);
  return {kCardReady, ec ? 0u : uint32_t(size / 0x20000), kBlockSize};
}

// Starts a walk over the current game's files; nextFile() continues it until kNoFile.
uint32_t CardRawFile::firstFile() const {
  const File* f = m_dirs[m_currentDir].getFirstNonFreeFile(0, m_game, m_maker);
  return f ? dir().indexForFile(f) : kNoFile;
}

uint32_t CardRawFile::nextFile(const FileHandle& handle) const {
  if (handle.index == kNoFile) { NullFile(); return kNoFile; }
  const File* f = m_dirs[m_currentDir].getFirstNonFreeFile(handle.index + 1, m_game, m_maker);
  return f ? dir().indexForFile(f) : kNoFile;
}

// The pointer leads into the current directory copy, which the second publish from now overwrites,
// so copy a name that must last.
const char* CardRawFile::getFilename(const FileHandle& handle) const {
  const File* f = entryFor(handle);
  return f ? f->m_filename : nullptr;
}

int32_t CardRawFile::tell(const FileHandle& handle) const {
  if (handle.index == kNoFile) { NullFile(); return 0; }
  return handle.offset;
}

namespace {
// Ignores a null entry, so the setters below do nothing for a null handle or a free entry.
void SetBit(File* f, uint8_t bit, bool on) {
  if (!f) return;
  f->m_permissions = on ? uint8_t(f->m_permissions | bit) : uint8_t(f->m_permissions & ~bit);
}
bool GetBit(const File* f, uint8_t bit) { return f && (f->m_permissions & bit); }
}  // namespace

void CardRawFile::setPublic(const FileHandle& h, bool v) { SetBit(entryFor(h), 0x04, v); }
bool CardRawFile::isPublic(const FileHandle& h) const { return GetBit(entryFor(h), 0x04); }
void CardRawFile::setCanCopy(const FileHandle& h, bool v) { SetBit(entryFor(h), 0x08, v); }
bool CardRawFile::canCopy(const FileHandle& h) const { return GetBit(entryFor(h), 0x08); }
void CardRawFile::setCanMove(const FileHandle& h, bool v) { SetBit(entryFor(h), 0x10, v); }
bool CardRawFile::canMove(const FileHandle& h) const { return GetBit(entryFor(h), 0x10); }

}  // namespace halden::card
