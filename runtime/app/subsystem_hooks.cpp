#include "runtime/app/subsystem_hooks.h"

#include "runtime/app/fatal_report.h"
#include "runtime/core/memory.h"
#include "runtime/overlay/overlay_services.h"
#include "runtime/system/ios_devices.h"
#include "runtime/video/gx_fifo_bridge.h"

namespace {

void SetPresenceActivity(const RuntimeHle::DolphinActivity& a) {
  DiscordPresence::SetActivity({a.details, a.state, a.large_image, a.large_text, a.small_image, a.small_text, a.start,
                                a.end, a.party_size, a.party_max});
}

}  // namespace

void InstallSubsystemHooks() {
  InstallFatalReporting();
  Memory::InstallGatherPipe({&GX_HLE_FIFO_Write8, &GX_HLE_FIFO_Write16, &GX_HLE_FIFO_Write32, &GX_HLE_FIFO_WriteFloat});
  RuntimeHle::InstallPresenceHooks({&DiscordPresence::SetClient, &SetPresenceActivity, &DiscordPresence::Reset});
}
