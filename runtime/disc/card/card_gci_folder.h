// A memory card kept as a folder of .gci save files, one per save: each file
// is the save's 64-byte directory entry followed by its data.
#pragma once

#include <string>
#include <vector>

#include "runtime/disc/card/card_backend.h"
#include "runtime/disc/card/card_blocks.h"

namespace halden::card {

extern const std::filesystem::path g_cardFileNameEmpty;

// Host file name of a save: "{maker}-{game}-{name}.gci", with path separators,
// control bytes, '%' and a leading dot of the guest name percent-escaped.
std::string GciFileName(std::string_view maker, std::string_view game, std::string_view name);

// A null game or maker code leaves the current one.
class CardGciFolder final : public CardBackend {
 public:
  struct GciFile {
    File entry;
    uint64_t fileSize = 0;
    std::string name;
    bool open = false;
  };

  CardGciFolder();
  ~CardGciFolder() override = default;
  CardGciFolder(CardGciFolder&&) noexcept = default;
  CardGciFolder& operator=(CardGciFolder&&) noexcept = default;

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
  void getSerial(uint64_t& serial) override { serial = 0; }
  void getChecksum(uint16_t& checksum, uint16_t& inverse) const override { checksum = inverse = 0; }
  void getFreeBlocks(int32_t& freeBytes, int32_t& freeEntries) const override;
  void getEncoding(uint16_t& encoding) const override { encoding = m_encoding; }
  void format(ECardSlot slot, ECardSize size, EEncoding encoding) override;
  void commit() override;
  bool open(const std::filesystem::path& folder) override;
  void close() override;
  const std::filesystem::path& cardFilename() const override { return g_cardFileNameEmpty; }
  int32_t getError() const override { return kCardReady; }
  ProbeResult probeCardFile(const std::filesystem::path& path) override;

  const std::vector<GciFile>& files() const { return m_files; }

 private:
  GciFile* openItem(uint32_t index);
  const GciFile* openItem(uint32_t index) const;
  std::filesystem::path pathOf(const GciFile& f) const { return m_folder / f.name; }
  void markOpen(GciFile& f);

  std::vector<GciFile> m_files;
  std::filesystem::path m_folder;
  BlockAllocationTable m_bat{2048};
  uint16_t m_encoding = 0;
};

}  // namespace halden::card
