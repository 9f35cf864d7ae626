// Memory-card backends: shared records, result codes and the backend interface.
#pragma once

#include <cstdint>
#include <filesystem>

namespace halden::card {

// Signed results of the card calls.
enum CardResult : int32_t {
  // Success is zero and every failure is negative, so callers can test the sign first and look at
  // the exact code only when it matters.
  kCardReady = 0,
  kCardNoCard = -3,
  kCardNoFile = -4,
  kCardIoError = -5,
  kCardBroken = -6,
  kCardExists = -7,
  kCardNoEntry = -8,
  kCardInsufficientSpace = -9,
  kCardNameTooLong = -12,
  kCardEncoding = -13,
  kCardFatal = -128,
};

constexpr uint32_t kBlockSize = 0x2000;
constexpr uint32_t kDirectoryEntries = 127;
constexpr uint32_t kNameLength = 32;
// All ones lies far above the highest directory index, 126, so it cannot collide with a real
// entry.
constexpr uint32_t kNoFile = 0xFFFFFFFFu;

// A default-constructed handle refers to no file and sits at offset 0; an open or create call has
// to fill it before it is of use.
struct FileHandle {
  uint32_t index = kNoFile;
  int32_t offset = 0;
};

// The 108-byte status record, host byte order.
struct CardStat {
  // The name may fill all 32 bytes and then has no terminator, so code that reads it must stop at
  // the array's length.
  char fileName[32];
  uint32_t length;
  uint32_t time;
  uint8_t gameName[4];
  uint8_t company[2];
  uint8_t bannerFmt;
  // Brings the byte fields up to offset 48, so iconAddr is aligned without hidden padding from the
  // compiler.
  uint8_t padding;
  uint32_t iconAddr;
  uint16_t iconFmt;
  uint16_t iconSpeed;
  uint32_t commentAddr;
  uint32_t offsetBanner;
  uint32_t offsetBannerTlut;
  uint32_t offsetIcon[8];
  uint32_t offsetIconTlut;
  uint32_t offsetData;
};
// The members add up to 108 with no gaps: iconAddr is at 48, offsetIcon at 68, offsetIconTlut at
// 100 and offsetData at 104. A reordered or resized field that changes the total stops the build
// here.
static_assert(sizeof(CardStat) == 108);

enum ECardSlot : int32_t { SlotA = 0, SlotB = 1 };
enum ECardSize : uint16_t { Card2043Blocks = 0x80 };
enum EEncoding : uint16_t { ASCII = 0, SJIS = 1 };
enum class SeekOrigin : int32_t { Begin = 0, Current = 1, End = 2 };

struct ProbeResult {
  int32_t result;
  uint32_t cardSize;    // megabits
  uint32_t sectorSize;  // bytes
};

// Default image of the console's settings memory: counter bias FF FF FF 40,
// language 0, and one flash identifier per slot (fixed values of our choosing).
struct SRAM {
  uint8_t counterBias[4];
  uint8_t language;
  uint8_t flashId[2][12];
};
// The extern is needed because a const object at namespace scope would otherwise be local to each
// source file.
extern const SRAM g_SRAM;

class ICard {
 public:
  virtual ~ICard() = default;
  virtual int32_t InitCard(const char* game, const char* maker) = 0;
  virtual int32_t openFile(const char* name, FileHandle& handle) = 0;
  virtual int32_t openFile(uint32_t index, FileHandle& handle) = 0;
  virtual int32_t createFile(const char* name, uint64_t size, FileHandle& handle) = 0;
  virtual int32_t closeFile(FileHandle& handle) = 0;
  // Returns nothing, unlike the overloads by name and by index, so a caller that needs the outcome
  // of the deletion should use one of those.
  virtual void deleteFile(const FileHandle& handle) = 0;
  virtual int32_t deleteFile(const char* name) = 0;
  virtual int32_t deleteFile(uint32_t index) = 0;
  virtual int32_t renameFile(const char* oldName, const char* newName) = 0;
  virtual int32_t fileWrite(FileHandle& handle, const void* buffer, uint64_t size) = 0;
  virtual int32_t fileRead(FileHandle& handle, void* buffer, uint64_t size) = 0;
  virtual void seek(FileHandle& handle, int32_t position, SeekOrigin origin) = 0;
  // Forwards only the handle's index, so a backend need implement just the index overload. A
  // default handle arrives there as kNoFile, which that overload must be ready for. A class that
  // overrides one overload hides the others when called through its own type.
  virtual int32_t getStatus(const FileHandle& handle, CardStat& stat) const { return getStatus(handle.index, stat); }
  virtual int32_t getStatus(uint32_t index, CardStat& stat) const = 0;
  virtual int32_t setStatus(const FileHandle& handle, const CardStat& stat) { return setStatus(handle.index, stat); }
  virtual int32_t setStatus(uint32_t index, const CardStat& stat) = 0;
  virtual void setCurrentGame(const char* game) = 0;
  virtual const char* getCurrentGame() const = 0;
  virtual void setCurrentMaker(const char* maker) = 0;
  virtual const char* getCurrentMaker() const = 0;
  virtual void getSerial(uint64_t& serial) = 0;
  virtual void getChecksum(uint16_t& checksum, uint16_t& inverse) const = 0;
  virtual void getFreeBlocks(int32_t& freeBytes, int32_t& freeEntries) const = 0;
  virtual void getEncoding(uint16_t& encoding) const = 0;
  virtual void format(ECardSlot slot, ECardSize size, EEncoding encoding) = 0;
  virtual void commit() = 0;
  virtual bool open(const std::filesystem::path& path) = 0;
  virtual void close() = 0;
  virtual const std::filesystem::path& cardFilename() const = 0;
  virtual int32_t getError() const = 0;
  virtual ProbeResult probeCardFile(const std::filesystem::path& path) = 0;
};

}  // namespace halden::card
