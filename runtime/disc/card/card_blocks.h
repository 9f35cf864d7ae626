// On-card records shared by the raw-image and save-folder backends: directory
// entries, directory and allocation-table blocks, checksums, the card clock and
// the file accessor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/disc/card/card_types.h"

namespace halden::card {

// Checksum and inverse over `count` big-endian halfwords; both stored big-endian.
void calculateChecksumBE(const uint16_t* words, size_t count, uint16_t* checksum, uint16_t* inverse);

// Seconds since 1 January 2000, local time.
uint64_t getGCTime();
uint64_t GCTimeFromUnix(int64_t unixSeconds);

// Only the entry is packed: the blocks below keep their halfwords aligned, so
// they can be read as uint16_t arrays, and no other declaration inherits the packing.
#pragma pack(push, 1)
struct File {
  uint8_t m_id[4];
  uint8_t m_maker[2];
  uint8_t m_unused1;
  uint8_t m_bannerFlags;
  char m_filename[32];
  uint32_t m_modifiedTime;
  uint32_t m_iconAddress;
  uint16_t m_iconFmt;
  uint16_t m_animSpeed;
  uint8_t m_permissions;
  uint8_t m_copyCounter;
  uint16_t m_firstBlock;
  uint16_t m_blockCount;
  uint16_t m_reserved2;
  uint32_t m_commentAddr;

  File();                               // free entry: all 0xFF
  explicit File(std::string_view name); // zeroed entry with the name
  bool isFree() const { return m_id[0] == 0xFF; }
  std::string_view name() const;        // up to 32 characters
  bool nameEquals(std::string_view name) const;
  void setName(std::string_view name);  // up to 32 characters, NUL-padded
  void swapEndian();
};
#pragma pack(pop)
static_assert(sizeof(File) == 64);

struct Directory {
  File m_files[kDirectoryEntries];
  uint8_t m_padding[0x3a];
  uint16_t m_updateCounter;
  uint16_t m_checksum;
  uint16_t m_checksumInv;

  Directory();  // fresh: all 0xFF, counter 0, checksums computed
  bool hasFreeFile() const;
  int32_t numFreeFiles() const;
  File* getFirstFreeFile(const char* game, const char* maker, std::string_view name);
  File* getFirstNonFreeFile(uint32_t start, const char* game, const char* maker);
  File* getFile(const char* game, const char* maker, std::string_view name);
  File* getFile(uint32_t index);
  const File* getFile(uint32_t index) const;
  uint32_t indexForFile(const File* f) const;
  void swapEndian();
  void updateChecksum();  // on a block in host byte order
  bool valid() const;
};
static_assert(sizeof(Directory) == kBlockSize && offsetof(Directory, m_updateCounter) == 0x1FFA);

struct BlockAllocationTable {
  uint16_t m_checksum;
  uint16_t m_checksumInv;
  uint16_t m_updateCounter;
  uint16_t m_freeBlocks;
  uint16_t m_lastAllocated;
  uint16_t m_map[0xFFB];

  explicit BlockAllocationTable(uint32_t blockCount = 2048);
  uint16_t getNextBlock(uint16_t block) const;
  uint16_t nextFreeBlock(uint16_t maxBlock, uint16_t start) const;
  uint16_t allocateBlocks(uint16_t count, uint16_t maxBlocks);
  bool clear(uint16_t first, uint16_t count);
  uint16_t freeChain(uint16_t first);  // frees a whole chain, returns blocks freed
  // Free blocks the allocator can actually reach with this maxBlocks.
  uint16_t reachableFreeBlocks(uint16_t maxBlocks) const;
  void swapEndian();
  void updateChecksum();
  bool valid() const;
};
static_assert(sizeof(BlockAllocationTable) == kBlockSize && offsetof(BlockAllocationTable, m_map) == 10);

// Fills a status record from an entry, with the banner, icon and data offsets.
void FillCardStat(const File& entry, CardStat& stat);
void ApplyCardStat(File& entry, const CardStat& stat);

// Whole-file access to a card image or save file. Every change is written to a
// temporary file beside the target, flushed and renamed over it, so that a
// crash leaves the old or the new file and never a torn one.
class FileIO {
 public:
  FileIO() = default;
  // truncate: create the file, or empty it, before use.
  FileIO(const std::filesystem::path& path, bool truncate);
  FileIO(FileIO&& other) noexcept;
  FileIO& operator=(FileIO&& other) noexcept;

  // Creates or replaces the file with `bytes`; the result is valid when written.
  static FileIO CreateWith(const std::filesystem::path& path, std::string_view bytes);

  struct Segment {
    uint64_t offset;
    const void* data;
    uint64_t length;
  };
  bool fileRead(void* buffer, uint64_t length, uint64_t offset) const;
  // Patches several ranges in one replacement of the file.
  bool fileWrite(const std::vector<Segment>& segments);
  // Patches bytes at offset; the file must exist (never created or emptied here).
  bool fileWrite(const void* buffer, uint64_t length, uint64_t offset);
  uint64_t fileSize() const;
  bool deleteFile();
  explicit operator bool() const { return m_valid && !m_path.empty(); }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  bool m_valid = false;
};

// Atomically writes `bytes` as the whole content of path (replacing it).
bool WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);
// Creates path with `bytes`, failing when it exists already.
enum class CreateResult { Created, Exists, Failed };
CreateResult CreateNewFile(const std::filesystem::path& path, std::string_view bytes);

void CardLogWarning(const std::string& message);
void CardLogError(const std::string& message);

}  // namespace halden::card
