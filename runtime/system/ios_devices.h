// Replacements of the console SDK's inter-process calls to the I/O devices.
// One descriptor space serves every device: 1 "/dev/fs", 3 "/dev/es",
// 4 "/dev/dolphin", NAND files 100-1999, network devices from 2000 (passed on
// to network_devices.h), "/dev/sha" handles from 65537. A Wii game binds these
// with its own registration rows (typed ones and whole-context ones alike);
// this game binds none.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/system/network_devices.h"

struct CpuContext;

inline constexpr int32_t kIosFsFd = 1;
inline constexpr int32_t kIosEsFd = 3;
inline constexpr int32_t kIosDolphinFd = 4;
inline constexpr int32_t kIosFirstShaFd = 65537;

int32_t NAND_IOS_Open_HLE(uint32_t path, uint32_t mode);
int32_t NAND_IOS_Close_HLE(int32_t fd);
int32_t NAND_IOS_Read_HLE(int32_t fd, uint32_t buffer, uint32_t length);
int32_t NAND_IOS_Write_HLE(int32_t fd, uint32_t buffer, uint32_t length);
int32_t NAND_IOS_Seek_HLE(int32_t fd, int32_t offset, uint32_t origin);
int32_t NAND_IOS_Ioctl_HLE(int32_t fd, uint32_t command, uint32_t in, uint32_t inLength, uint32_t out,
                           uint32_t outLength);
int32_t NAND_IOS_Ioctlv_HLE(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table);

// Whole-context entries. The open body releases the 32-byte frame the guest's
// own prologue reserved; the two entries park the guest thread while a network
// request is deferred.
void NAND_IOS_OpenBody_HLE_801938FC(CpuContext* ctx);
void NAND_IOS_Ioctl_Entry_HLE(CpuContext* ctx);
void NAND_IOS_Ioctlv_Entry_HLE(CpuContext* ctx);

// Asynchronous forms: r3 = 0 at once; {callback, result, user data} is queued.
void IOS_OpenAsync_HLE(CpuContext* ctx);
void IOS_CloseAsync_HLE(CpuContext* ctx);
void IOS_ReadAsync_HLE(CpuContext* ctx);
void IOS_WriteAsync_HLE(CpuContext* ctx);
void IOS_SeekAsync_HLE(CpuContext* ctx);
void IOS_IoctlAsync_80194158(CpuContext* ctx);
void IOS_IoctlvAsync_HLE(CpuContext* ctx);

namespace RuntimeHle {

// Bytes up to a zero byte, an unmapped byte or maxLength; empty for address 0.
std::string ReadGuestCString(uint32_t address, uint32_t maxLength);
// Copies only when the address is not 0, capacity >= length and the range is mapped.
bool WriteGuestBytes(uint32_t address, uint32_t capacity, const void* data, uint32_t length);
IoVector ReadIosVector(uint32_t table, uint32_t index);
// True when the table address is not 0 and all `count` entries are mapped.
bool VectorTableMapped(uint32_t table, uint32_t count);

struct IosWaitQueueFrame {
  bool valid = false;
  uint32_t savedStackPointer = 0;
  uint32_t frameStackPointer = 0;
  uint32_t queue = 0;  // the wait block: queue head and tail, then 8 bytes of token
};
// Carves 64 bytes below r1 (back chain, zero return slot, an empty queue at +48).
IosWaitQueueFrame InitializeIosWaitQueueFrame(CpuContext* ctx);
int32_t HandleIsfsReadDir(uint32_t inCount, uint32_t ioCount, uint32_t table);

// The devices answering vector commands (io_device_commands.cpp).
int32_t OpenShaHandle();
bool IsShaHandle(int32_t fd);
bool CloseShaHandle(int32_t fd);
size_t ShaHandleCount();
int32_t EsIoctlv(uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table);
int32_t ShaIoctlv(int32_t fd, uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table);
int32_t DolphinIoctlv(uint32_t command, uint32_t inCount, uint32_t ioCount, uint32_t table);

// What "/dev/dolphin" hands Discord presence (the presence record's fields).
struct DolphinActivity {
  std::string details, state, large_image, large_text, small_image, small_text;
  int64_t start = 0;
  int64_t end = 0;
  uint32_t party_size = 0;
  uint32_t party_max = 0;
};
// The activity of command 8 from its ten input vectors.
DolphinActivity BuildDolphinActivity(uint32_t table);

// Presence lives in the overlay above this layer; the shell installs these.
// Until then the Discord commands validate and change nothing.
struct PresenceHooks {
  void (*setClient)(const std::string& applicationId) = nullptr;
  void (*setActivity)(const DolphinActivity& activity) = nullptr;
  void (*reset)() = nullptr;
};
void InstallPresenceHooks(const PresenceHooks& hooks);

}  // namespace RuntimeHle

namespace RuntimeNand {
// Whether a registration binds any of the I/O device replacements above.
bool AnyIosReplacementRegistered();
}  // namespace RuntimeNand
