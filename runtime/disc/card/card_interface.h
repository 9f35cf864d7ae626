// The console SDK's memory-card calls over two slots (A = channel 0, B = 1),
// each served by a card backend. Works on host records; guest memory is the
// replacements' business.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/disc/card/card_types.h"

struct CARDFileInfo {
  int32_t chan;
  int32_t fileNo;
  int32_t offset;
  int32_t length;
  uint16_t iBlock;
};
using CARDStat = halden::card::CardStat;
using CARDCallback = void (*)(int32_t chan, int32_t result);

void CARDSetBasePath(const char* path, unsigned slot);
void CARDDetectDolphin(unsigned slot);
void CARDSetLoadType(int type);
void CARDInit(const char* game, const char* maker);
void CARDSetGameAndMaker(unsigned slot, const char* game, const char* maker);
int CARDGetFastMode();
int CARDSetFastMode(int enable);

int32_t CARDCheck(int32_t chan);
int32_t CARDCheckEx(int32_t chan, int32_t* xferred);
int32_t CARDCheckAsync(int32_t chan, CARDCallback callback);
int32_t CARDCheckExAsync(int32_t chan, int32_t* xferred, CARDCallback callback);
int32_t CARDCreate(int32_t chan, const char* name, uint32_t size, CARDFileInfo* info);
int32_t CARDCreateAsync(int32_t chan, const char* name, uint32_t size, CARDFileInfo* info, CARDCallback callback);
int32_t CARDDelete(int32_t chan, const char* name);
int32_t CARDDeleteAsync(int32_t chan, const char* name, CARDCallback callback);
int32_t CARDFastDelete(int32_t chan, int32_t fileNo);
int32_t CARDFastDeleteAsync(int32_t chan, int32_t fileNo, CARDCallback callback);
int32_t CARDFastOpen(int32_t chan, int32_t fileNo, CARDFileInfo* info);
int32_t CARDOpen(int32_t chan, const char* name, CARDFileInfo* info);
int32_t CARDClose(CARDFileInfo* info);
int32_t CARDRead(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset);
int32_t CARDReadAsync(CARDFileInfo* info, void* buffer, int32_t length, int32_t offset, CARDCallback callback);
int32_t CARDWrite(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset);
int32_t CARDWriteAsync(CARDFileInfo* info, const void* buffer, int32_t length, int32_t offset, CARDCallback callback);
int32_t CARDFormat(int32_t chan);
int32_t CARDFormatAsync(int32_t chan, CARDCallback callback);
int32_t CARDFreeBlocks(int32_t chan, int32_t* freeBytes, int32_t* freeEntries);
int32_t CARDGetEncoding(int32_t chan, uint16_t* encoding);
int32_t CARDGetSerialNo(int32_t chan, uint64_t* serial);
int32_t CARDGetSectorSize(int32_t chan, int32_t* size);
int32_t CARDGetResultCode(int32_t chan);
int32_t CARDGetStatus(int32_t chan, int32_t fileNo, CARDStat* stat);
int32_t CARDSetStatus(int32_t chan, int32_t fileNo, const CARDStat* stat);
int32_t CARDSetStatusAsync(int32_t chan, int32_t fileNo, const CARDStat* stat, CARDCallback callback);
int32_t CARDRename(int32_t chan, const char* oldName, const char* newName);
int32_t CARDRenameAsync(int32_t chan, const char* oldName, const char* newName, CARDCallback callback);
int32_t CARDProbe(int32_t chan);
int32_t CARDProbeEx(int32_t chan, int32_t* memSize, int32_t* sectorSize);
int32_t CARDMount(int32_t chan);
int32_t CARDMountAsync(int32_t chan);
int32_t CARDUnmount(int32_t chan);
int32_t CARDGetCurrentMode(int32_t chan);
int32_t CARDCancel();
int32_t CARDGetXferredBytes(int32_t chan);
// Accepted and not carried out: each checks the channel and answers ready.
int32_t CARDGetAttributes(int32_t chan, int32_t fileNo, uint8_t* attributes);
int32_t CARDGetMemSize(int32_t chan, uint16_t* size);
int32_t __CARDGetStatusEx(int32_t chan, int32_t fileNo, void* directoryEntry);
int32_t CARDSetAttributes(int32_t chan, int32_t fileNo, uint8_t attributes);
int32_t CARDSetAttributesAsync(int32_t chan, int32_t fileNo, uint8_t attributes, CARDCallback callback);
int32_t __CARDSetStatusEx(int32_t chan, int32_t fileNo, const void* directoryEntry);

// The whole-record copies between the backend's status and the C record
// (CARDGetStatus and CARDSetStatus make the same copies themselves).
void CopyMirelStatsToDolphin(const halden::card::CardStat& from, CARDStat* to);
void CopyDolphinStatsToMirel(halden::card::CardStat& to, const CARDStat* from);

namespace halden::card {
// Dolphin's card location on this system, or empty when none is found.
std::string ResolveDolphinCardPath(ECardSlot slot, const char* region, bool gciFolder);
// Card path of a slot below a base folder.
std::filesystem::path GetCardFullPath(const std::filesystem::path& base, int slot);
// The slot's current path (for callers that report it).
const std::filesystem::path& CardPath(int slot);
// Drops both backends, slot B first (committing raw images), and forgets the set-up.
void ShutdownCards();
}  // namespace halden::card
