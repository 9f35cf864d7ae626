// A raw memory-card image: the card's 8 KiB blocks byte for byte, big-endian,
// interchangeable with other tools that read console card images.
#pragma once

#include "runtime/disc/card/card_backend.h"
#include "runtime/disc/card/card_blocks.h"

namespace halden::card {

// A null game or maker code clears the current one.
class CardRawFile final : public CardBackend {
 public:
#pragma pack(push, 1)
  // Matches the image byte for byte, hence the packing: 38 bytes of fields, 468 of padding, 6 for
  // counter and checksums and 0x1E00 of padding make 8192.
  struct CardHeader {
    uint8_t m_serial[12];
    uint64_t m_formatTime;
    uint8_t m_sramBias[4];
    uint32_t m_sramLanguage;
    uint32_t m_unknown;
    uint16_t m_deviceId;
    // In units of 128 KiB, or 16 blocks.
    uint16_t m_sizeMb;
    uint16_t m_encoding;
    // Its length puts m_checksum at byte 508, where the range summed by _updateChecksum() ends.
    uint8_t m_padding1[468];
    uint16_t m_updateCounter;
    uint16_t m_checksum;
    uint16_t m_checksumInv;
    uint8_t m_padding2[0x1E00];
    void _swapEndian();
  };
#pragma pack(pop)
  static_assert(sizeof(CardHeader) == kBlockSize);

  CardRawFile();
  ~CardRawFile() override;
  CardRawFile(CardRawFile&& other) noexcept;
  CardRawFile& operator=(CardRawFile&& other) noexcept;

  int32_t InitCard(const char* game, const char* maker) override;
  int32_t openFile(const char* name, FileHandle& handle) override;
  int32_t openFile(uint32_t index, FileHandle& handle) override;
  int32_t createFile(const char* name, uint64_t size, FileHandle& handle) override;
  int32_t closeFile(FileHandle& handle) override;
  void deleteFile(const FileHandle& handle) override;
  int32_t deleteFile(const char* name) override;
  int32_t deleteFile(uint32_t index) override;
  int32_t renameFile(const char* oldName, const char* newName) override;
  int32_t fileWrite(FileHandle& handle, const void* buffer, uint64_t size) override;
  int32_t fileRead(FileHandle& handle, void* buffer, uint64_t size) override;
  void seek(FileHandle& handle, int32_t position, SeekOrigin origin) override;
  int32_t getStatus(uint32_t index, CardStat& stat) const override;
  int32_t setStatus(uint32_t index, const CardStat& stat) override;
  void getSerial(uint64_t& serial) override;
  void getChecksum(uint16_t& checksum, uint16_t& inverse) const override;
  void getFreeBlocks(int32_t& freeBytes, int32_t& freeEntries) const override;
  void getEncoding(uint16_t& encoding) const override;
  void format(ECardSlot slot, ECardSize size, EEncoding encoding) override;
  void commit() override;
  bool open(const std::filesystem::path& path) override;
  void close() override;
  const std::filesystem::path& cardFilename() const override { return m_filename; }
  int32_t getError() const override;
  ProbeResult probeCardFile(const std::filesystem::path& path) override;

  uint32_t firstFile() const;
  uint32_t nextFile(const FileHandle& handle) const;
  const char* getFilename(const FileHandle& handle) const;
  int32_t tell(const FileHandle& handle) const;
  void setPublic(const FileHandle& handle, bool value);
  bool isPublic(const FileHandle& handle) const;
  // True sets permission bit 0x08, and canCopy() returns that bit as it is, so a true answer there
  // means copying is forbidden. setCanMove() and canMove() treat bit 0x10 the same way.
  void setCanCopy(const FileHandle& handle, bool forbidden);
  bool canCopy(const FileHandle& handle) const;
  void setCanMove(const FileHandle& handle, bool forbidden);
  bool canMove(const FileHandle& handle) const;
  void _updateChecksum();

 private:
  // Has to succeed before dir() or bat() is used, since until then the blocks may be in file order
  // and the current copies not chosen.
  int32_t _pumpOpen() const;
  // The reference stays on the same copy when a publish makes the other one current; call again
  // afterwards.
  const Directory& dir() const { return m_dirs[m_currentDir]; }
  const BlockAllocationTable& bat() const { return m_bats[m_currentBat]; }
  // Null for a null handle or a free entry, so callers must test the result.
  File* entryFor(const FileHandle& handle) const;
  // Publishes a changed directory (and table) into the other copies.
  void updateDirectory(const Directory& changed);
  void updateDirectoryAndTable(const Directory& changedDir, const BlockAllocationTable& changedBat);
  // Leaves out the five system blocks: a card of 64 blocks has 59 for saves.
  uint16_t maxAllocBlocks() const { return uint16_t(m_maxBlock - 5); }
  int32_t transfer(FileHandle& handle, void* buffer, uint64_t size, bool write);
  void freeEntry(Directory& d, BlockAllocationTable& t, File& entry);
  std::string imageBytesOfSystemBlocks();

  // In file order after open() and in host order once m_opened is set.
  mutable CardHeader m_header;
  CardHeader m_tmpHeader;
  std::filesystem::path m_filename;
  FileIO m_fileHandle;
  // Mutable: the first use converts and validates the blocks read by open().
  mutable Directory m_dirs[2];
  mutable BlockAllocationTable m_bats[2];
  Directory m_tmpDir;
  BlockAllocationTable m_tmpBat;
  // Index of the copy in use; a publish writes to 1 minus this and then switches over.
  mutable uint8_t m_currentDir = 1;
  mutable uint8_t m_currentBat = 1;
  // Placeholder until a header is converted or the card formatted; 2048 blocks correspond to a
  // size of 128.
  mutable uint16_t m_maxBlock = 2048;
  // Covers only directory and table changes, because save data goes to the file during the
  // transfer.
  bool m_dirty = false;
  mutable bool m_opened = false;
};

}  // namespace halden::card
