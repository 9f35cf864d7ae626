// Least form until the network devices exist: no descriptor is a network one,
// no name opens one, nothing is deferred and nothing ever completes.
#include "runtime/system/completion_pumps.h"
#include "runtime/system/network_devices.h"

// Returns false on each call, so a caller that pumps for finished work sees no progress here.
bool Network_HLE_ProcessCompletions(CpuContext*) { return false; }
bool Network_HLE_IsFd(int32_t) { return false; }
int32_t Network_HLE_OpenDevice(const std::string&) { return 0; }
// Close and both request forms answer -101 and touch no guest memory, so output buffers keep what
// they held.
int32_t Network_HLE_Close(int32_t) { return -101; }
int32_t Network_HLE_Ioctl(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return -101; }
int32_t Network_HLE_Ioctlv(int32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return -101; }
// The empty braces give state NotDeferred, result 0 and token 0; the caller must test the state,
// because a result of 0 on its own would look like success.
DeferredStartResult Network_HLE_StartIoctlSync(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return {};
}
DeferredStartResult Network_HLE_StartIoctlAsync(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                uint32_t) {
  return {};
}
DeferredStartResult Network_HLE_StartIoctlvSync(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return {};
}
DeferredStartResult Network_HLE_StartIoctlvAsync(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                                 uint32_t) {
  return {};
}
// Leaves *result unwritten, so the caller must check the returned false before reading it.
bool Network_HLE_TakeSyncResult(uint64_t, int32_t*) { return false; }
