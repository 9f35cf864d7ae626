// The SDK's DVD entry points replaced on the host: every request completes at
// once from the disc index, and its guest callback is queued for a safe point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DVDFileEntry;

namespace DvdReadContract {
enum class HostReadFailure : uint8_t { None = 0, Unopenable = 1, OffsetOutsideFile = 2, Incomplete = 3 };
const char* HostReadFailureText(HostReadFailure failure);
bool ReadExact(const std::filesystem::path& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& bytes,
               HostReadFailure& failure);
}  // namespace DvdReadContract

struct AbsReadResult {
  const DVDFileEntry* entry = nullptr;
  uint32_t offset = 0;
  uint32_t length = 0;
};

bool ReadHostFile(const std::filesystem::path& path, uint64_t offset, uint32_t length, std::vector<uint8_t>& bytes,
                  DvdReadContract::HostReadFailure& failure);
bool ResolveAbsRead(uint32_t offset, uint32_t length, AbsReadResult& result);
void SkipIntroMovie(const std::filesystem::path& path, uint64_t offset, std::vector<uint8_t>& bytes);
void CompleteDvdCancelState();
// The 32-bit game code: the word at 0x80000000 when it is four letters or digits.
uint32_t CurrentDiscGameCode();
// The [video] skip_intro setting, taken when the DVD layer initialises.
extern bool g_dvdSkipIntro;

void DVDInit_8015EA1C();
int32_t DVDReadPrio_8015E834(uint32_t fileInfo, uint32_t destination, int32_t length, int32_t offset);
// Present for other targets, not registered for this game.
uint32_t DVDLowInit_80164848();
uint32_t DVDLowUnencryptedRead_80165708(uint32_t destination, uint32_t length, uint32_t discOffset, uint32_t callback);
uint32_t DVDCheckDevice_801643FC();
uint32_t DVDLowClearCoverInterrupt_80166964(uint32_t callback);
uint32_t DVD__ReadAsyncPrio_HLE_8015e74c(uint32_t fileInfo, uint32_t destination, int32_t length, int32_t offset,
                                         uint32_t callback, int32_t priority);
uint32_t DVD__ReadAbsAsyncPrio_HLE_801628cc(uint32_t block, uint32_t destination, int32_t length,
                                            uint32_t discOffset, uint32_t callback, int32_t priority);
uint32_t DVDLowInquiry_80165A30(uint32_t record, uint32_t callback);
uint32_t DVDLowReadDiskID_80164AAC(uint32_t destination, uint32_t callback);
uint32_t DVDInquiryAsync_Gc(uint32_t block, uint32_t record, uint32_t callback);
uint32_t DVDReadDiskID_Gc(uint32_t block, uint32_t destination, uint32_t callback);
uint32_t DVDCheckDisk_Gc();
uint32_t DVDGetDriveStatus_Gc();
uint32_t DVDLowRead_80166330(uint32_t destination, uint32_t length, uint32_t discOffset, uint32_t callback);

// The host file behind a disc path (UTF-8, valid until the next call), or null.
extern "C" const char* DVDResolveHostPathForTest(const char* discPath);
