// Replacements of the console SDK's NAND library over the host files of
// nand_host_files.h: the synchronous functions, the safe open and close, and
// the asynchronous forms that queue the guest's callback on the completion
// queue. A Wii game binds them with its own registration rows (typed ones
// through AbiRawCpuThunk); this game binds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CpuContext;

// Guest file-info record.
inline constexpr uint32_t kNandInfoFd = 0;
inline constexpr uint32_t kNandInfoAccess = 136;
inline constexpr uint32_t kNandInfoState = 138;

// Where the SDK build these were written for keeps its current folder and state.
inline constexpr uint32_t kNandCurrentDirText = 0x80522780;
inline constexpr uint32_t kNandLibraryState = 0x8056E030;

int32_t NANDInit_HLE();
int32_t NANDGetCurrentDir_HLE(uint32_t buffer);
int32_t NANDCheck_HLE(uint32_t blockSize, uint32_t blockCount, uint32_t answer);
int32_t NANDOpen_HLE(uint32_t path, uint32_t info, uint32_t access);
int32_t NANDClose_HLE(uint32_t info);
int32_t NANDRead_HLE(uint32_t info, uint32_t buffer, uint32_t length);
int32_t NANDWrite_HLE(uint32_t info, uint32_t buffer, uint32_t length);
int32_t NANDSeek_HLE(uint32_t info, int32_t offset, uint32_t origin);
int32_t NANDGetLength_HLE(uint32_t info, uint32_t lengthOut);
int32_t NANDCreate_HLE(uint32_t path, uint32_t permission, uint32_t attribute);
int32_t NANDDelete_HLE(uint32_t path);
int32_t NANDCreateDir_HLE(uint32_t path);
int32_t NANDMove_HLE(uint32_t path, uint32_t destinationFolder);
int32_t NANDGetStatus_HLE(uint32_t path, uint32_t status);
int32_t NANDGetType_HLE(uint32_t path, uint32_t type);
int32_t contentFastOpenNAND_HLE();
int32_t contentReadNAND_HLE();

int32_t NANDSafeOpen_HLE(uint32_t path, uint32_t info, uint32_t access);
int32_t NANDSafeClose_HLE(uint32_t info);

int32_t NANDOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t callback, uint32_t block);
int32_t NANDPrivateOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t callback, uint32_t block);
int32_t NANDPrivateSafeOpenAsync_HLE(uint32_t path, uint32_t info, uint32_t access, uint32_t buffer,
                                     uint32_t bufferLength, uint32_t callback, uint32_t block);
int32_t NANDCloseAsync_HLE(uint32_t info, uint32_t callback, uint32_t block);
int32_t NANDSafeCloseAsync_HLE(uint32_t info, uint32_t callback, uint32_t block);
int32_t NANDReadAsync_HLE(uint32_t info, uint32_t buffer, uint32_t length, uint32_t callback, uint32_t block);
int32_t NANDWriteAsync_HLE(uint32_t info, uint32_t buffer, uint32_t length, uint32_t callback, uint32_t block);
int32_t NANDSeekAsync_HLE(uint32_t info, int32_t offset, uint32_t origin, uint32_t callback, uint32_t block);
int32_t NANDGetLengthAsync_HLE(uint32_t info, uint32_t lengthOut, uint32_t callback, uint32_t block);
int32_t NANDCreateAsync_HLE(uint32_t path, uint32_t permission, uint32_t attribute, uint32_t callback, uint32_t block);
int32_t NANDPrivateCreateAsync_HLE(uint32_t path, uint32_t permission, uint32_t attribute, uint32_t callback,
                                   uint32_t block);
int32_t NANDPrivateCreateDirAsync_HLE(uint32_t path, uint32_t permission, uint32_t attribute, uint32_t callback,
                                      uint32_t block);
int32_t NANDDeleteAsync_HLE(uint32_t path, uint32_t callback, uint32_t block);
int32_t NANDPrivateDeleteAsync_HLE(uint32_t path, uint32_t callback, uint32_t block);
int32_t NANDPrivateGetStatusAsync_HLE(uint32_t path, uint32_t status, uint32_t callback, uint32_t block);
int32_t NANDPrivateGetTypeAsync_HLE(uint32_t path, uint32_t type, uint32_t callback, uint32_t block);
int32_t NANDCheckAsync_HLE(uint32_t blockSize, uint32_t blockCount, uint32_t answer, uint32_t callback,
                           uint32_t block);
int32_t NANDChangeDirAsync_HLE(uint32_t path, uint32_t callback, uint32_t block);

// The SDK's file-system library start-up: the title's data folder, then the
// SDK's I/O heap set-up through its small-data variables (r13).
void ISFS_OpenLib_Initialize(CpuContext* ctx);
void ISFS_OpenLib_HLE_80169BCC(CpuContext* ctx);

namespace RuntimeNand {
// Whether a registration binds any of the replacements above.
bool AnyReplacementRegistered();
// Whether any of these host functions is bound at a guest address.
bool AnyHostFunctionRegistered(const void* const* hosts, size_t count);
// The text of a guest path: bytes up to a zero byte, at most 1024.
std::string GuestText(uint32_t address);
// The same into `text`, reusing its storage.
void GuestText(uint32_t address, std::string& text);
}  // namespace RuntimeNand
